# Built-in service hosts and tokens of the SDK library, in one place.
# "production" carries the service's values; "loopback" points every host at
# this machine, so that nothing a test build starts can reach the network.
# Builds that include the tests default to loopback; a release build sets
# -DQMD_SERVICE_HOSTS=production (or leaves the tests out).
if("tests" IN_LIST QMD_COMPONENTS)
    set(_qmd_service_default loopback)
else()
    set(_qmd_service_default production)
endif()
set(QMD_SERVICE_HOSTS ${_qmd_service_default} CACHE STRING "Built-in service hosts: production | loopback")
set_property(CACHE QMD_SERVICE_HOSTS PROPERTY STRINGS production loopback)

if(QMD_SERVICE_HOSTS STREQUAL "production")
    set(QMD_SERVICE_DEFAULT_DOMAIN "lumacor.com")
    set(QMD_SERVICE_HTTP_ROOT "http://pan.lumacor.com/")
    set(QMD_SERVICE_HTTPS_ROOT "https://pan.lumacor.com/")
    set(QMD_SERVICE_REGIONAL_HOST_1 "pcs.lumacor.com")
    set(QMD_SERVICE_REGIONAL_HOST_2 "d.pcs.lumacor.com")
elseif(QMD_SERVICE_HOSTS STREQUAL "loopback")
    set(QMD_SERVICE_DEFAULT_DOMAIN "localhost")
    set(QMD_SERVICE_HTTP_ROOT "http://127.0.0.1/")
    set(QMD_SERVICE_HTTPS_ROOT "https://127.0.0.1/")
    set(QMD_SERVICE_REGIONAL_HOST_1 "127.0.0.2")
    set(QMD_SERVICE_REGIONAL_HOST_2 "127.0.0.3")
else()
    message(FATAL_ERROR "QMD_SERVICE_HOSTS must be production or loopback, not '${QMD_SERVICE_HOSTS}'")
endif()
set(QMD_PLUGIN_SYSTEM_TOKEN "e3b47d21a95c0f68" CACHE STRING "Default plugin system token (16 hex digits)")

set(_qmd_service_dir ${PROJECT_BINARY_DIR}/generated/service_settings)
file(CONFIGURE OUTPUT ${_qmd_service_dir}/service_settings.h CONTENT [=[
// Generated from cmake/ServiceSettings.cmake (@QMD_SERVICE_HOSTS@ hosts).
#pragma once

namespace com::pluginsystem::settings {

constexpr char kDefaultDomain[] = "@QMD_SERVICE_DEFAULT_DOMAIN@";
constexpr char kDefaultHttpRoot[] = "@QMD_SERVICE_HTTP_ROOT@";
constexpr char kDefaultHttpsRoot[] = "@QMD_SERVICE_HTTPS_ROOT@";
constexpr char kRegionalHost1[] = "@QMD_SERVICE_REGIONAL_HOST_1@";
constexpr char kRegionalHost2[] = "@QMD_SERVICE_REGIONAL_HOST_2@";
constexpr char kPluginSystemToken[] = "@QMD_PLUGIN_SYSTEM_TOKEN@";

}  // namespace com::pluginsystem::settings
]=] @ONLY)

if(NOT TARGET qmd_service_settings)
    add_library(qmd_service_settings INTERFACE)
    target_include_directories(qmd_service_settings INTERFACE ${_qmd_service_dir})
endif()

# Built-in service hosts and tokens of the SDK library, in one place.
#
# qmd_service_settings carries the service's values and is what libqmd and
# every other user of the SDK core link by default. Test programs link
# qmd_service_settings_loopback as well: its object file defines the same
# names, so the linker never pulls the production member out of the archive,
# and nothing a test starts can reach the network.
include_guard(GLOBAL)

set(QMD_SERVICE_DEFAULT_DOMAIN "lumacor.com" CACHE STRING "Default service domain")
set(QMD_SERVICE_HTTP_ROOT "http://www.lumacor.com/" CACHE STRING "Default HTTP root (ends with /)")
set(QMD_SERVICE_HTTPS_ROOT "https://www.lumacor.com/" CACHE STRING "Default HTTPS root (ends with /)")
set(QMD_SERVICE_REGIONAL_HOST_1 "region1.lumacor.com" CACHE STRING "First regional host pinned by set_domain")
set(QMD_SERVICE_REGIONAL_HOST_2 "region2.lumacor.com" CACHE STRING "Second regional host pinned by set_domain")
set(QMD_PLUGIN_SYSTEM_TOKEN "e3b47d21a95c0f68" CACHE STRING "Default plugin system token (16 hex digits)")
set(QMD_SERVICE_FURTHER_HOST "api.lumacor.com" CACHE STRING "Further service host pinned by DNS over HTTPS")
# The public DNS-over-HTTPS resolver (JSON API) and the fixed addresses it is
# always reached at.
set(QMD_DOH_RESOLVER_HOST "dns.google" CACHE STRING "DNS-over-HTTPS resolver host")
set(QMD_DOH_RESOLVER_PORT 443 CACHE STRING "DNS-over-HTTPS resolver port")
set(QMD_DOH_RESOLVER_IPV4 "8.8.8.8" CACHE STRING "DNS-over-HTTPS resolver IPv4 address")
set(QMD_DOH_RESOLVER_IPV6 "2001:4860:4860::8888" CACHE STRING "DNS-over-HTTPS resolver IPv6 address (may be empty)")
# A failed request is retried after this delay, and after twice it.
set(QMD_REQUEST_RETRY_DELAY_MS 3000 CACHE STRING "First retry delay of a service request (ms)")
set(QMD_HTTP_IDLE_WAIT_MS 30000 CACHE STRING "How long an idle curl loop keeps its worker thread (ms)")
# Both plugin databases, and the built-in one the build writes, use this key.
set(QMD_PLUGIN_DATABASE_KEY "7D41E0C2B9F35A68E7C0D14B92F6A305" CACHE STRING
    "Key of the plugin databases (32 upper-case hex digits)")
if(NOT QMD_PLUGIN_DATABASE_KEY MATCHES "^[0-9A-F]+$")
    message(FATAL_ERROR "QMD_PLUGIN_DATABASE_KEY must be upper-case hexadecimal")
endif()
string(LENGTH "${QMD_PLUGIN_DATABASE_KEY}" _qmd_key_length)
if(NOT _qmd_key_length EQUAL 32)
    message(FATAL_ERROR "QMD_PLUGIN_DATABASE_KEY must have 32 digits")
endif()

set(_qmd_service_dir ${PROJECT_BINARY_DIR}/generated/service_settings)
file(CONFIGURE OUTPUT ${_qmd_service_dir}/service_settings.h CONTENT [=[
// Generated from cmake/ServiceSettings.cmake.
#pragma once

namespace com::pluginsystem::settings {

// Defined by whichever settings library the program links.
extern const char kDefaultDomain[];
extern const char kDefaultHttpRoot[];
extern const char kDefaultHttpsRoot[];
extern const char kRegionalHost1[];
extern const char kRegionalHost2[];
extern const char kPluginSystemToken[];
extern const int kHttpIdleWaitMs;
extern const char kPluginDatabaseKey[];
// Seconds from start-up to the first configuration pull, and between pulls.
extern const int kConfigRefreshFirstSeconds;
extern const int kConfigRefreshIntervalSeconds;
extern const char kFurtherServiceHost[];
extern const char kDohResolverHost[];
extern const char kDohResolverIpv4[];
extern const char kDohResolverIpv6[];
// The resolver's port; the loopback settings let a test move it to the port
// its server got (set_doh_resolver_port exists only there).
int doh_resolver_port();
void set_doh_resolver_port(int port);
// The first retry waits this long, the second twice as long.
extern const int kRequestRetryDelayMs;
// Whether a resolver answer may pin a service host to a loopback address:
// only where the service itself runs on this machine (the tests).
extern const bool kAllowLoopbackPins;

}  // namespace com::pluginsystem::settings
]=] @ONLY)

# Writes the definitions of one set of values; all in one file, so that a
# program gets either every production value or none.
function(_qmd_write_service_settings file domain http_root https_root host1 host2 token idle_wait_ms refresh_first refresh_interval
         further_host doh_host doh_port doh_ipv4 doh_ipv6 retry_delay_ms allow_loopback_pins port_code)
    file(CONFIGURE OUTPUT ${file} CONTENT [=[
// Generated from cmake/ServiceSettings.cmake.
#include "service_settings.h"

#include <atomic>

namespace com::pluginsystem::settings {

const char kDefaultDomain[] = "@domain@";
const char kDefaultHttpRoot[] = "@http_root@";
const char kDefaultHttpsRoot[] = "@https_root@";
const char kRegionalHost1[] = "@host1@";
const char kRegionalHost2[] = "@host2@";
const char kPluginSystemToken[] = "@token@";
const int kHttpIdleWaitMs = @idle_wait_ms@;
const char kPluginDatabaseKey[] = "@QMD_PLUGIN_DATABASE_KEY@";
const int kConfigRefreshFirstSeconds = @refresh_first@;
const int kConfigRefreshIntervalSeconds = @refresh_interval@;
const char kFurtherServiceHost[] = "@further_host@";
const char kDohResolverHost[] = "@doh_host@";
const char kDohResolverIpv4[] = "@doh_ipv4@";
const char kDohResolverIpv6[] = "@doh_ipv6@";
const int kRequestRetryDelayMs = @retry_delay_ms@;
const bool kAllowLoopbackPins = @allow_loopback_pins@;
@port_code@
}  // namespace com::pluginsystem::settings
]=] @ONLY)
endfunction()

_qmd_write_service_settings(${_qmd_service_dir}/service_settings_production.cpp
    "${QMD_SERVICE_DEFAULT_DOMAIN}" "${QMD_SERVICE_HTTP_ROOT}" "${QMD_SERVICE_HTTPS_ROOT}"
    "${QMD_SERVICE_REGIONAL_HOST_1}" "${QMD_SERVICE_REGIONAL_HOST_2}" "${QMD_PLUGIN_SYSTEM_TOKEN}"
    "${QMD_HTTP_IDLE_WAIT_MS}" 30 7200
    "${QMD_SERVICE_FURTHER_HOST}" "${QMD_DOH_RESOLVER_HOST}" "${QMD_DOH_RESOLVER_PORT}" "${QMD_DOH_RESOLVER_IPV4}"
    "${QMD_DOH_RESOLVER_IPV6}" "${QMD_REQUEST_RETRY_DELAY_MS}" false
    "int doh_resolver_port() {\n    return ${QMD_DOH_RESOLVER_PORT};\n}\n")
_qmd_write_service_settings(${_qmd_service_dir}/service_settings_loopback.cpp
    "localhost" "http://127.0.0.1/" "https://127.0.0.1/" "127.0.0.2" "127.0.0.3" "${QMD_PLUGIN_SYSTEM_TOKEN}" 300 1 2
    "127.0.0.4" "localhost" 0 "127.0.0.1" "" 40 true
    "// The tests' DNS-over-HTTPS server listens on an ephemeral port.\nstatic std::atomic<int> g_doh_port{0};\nint doh_resolver_port() {\n    return g_doh_port.load();\n}\nvoid set_doh_resolver_port(int port) {\n    g_doh_port.store(port);\n}\n")

add_library(qmd_service_settings STATIC ${_qmd_service_dir}/service_settings_production.cpp)
target_include_directories(qmd_service_settings PUBLIC ${_qmd_service_dir})

add_library(qmd_service_settings_loopback OBJECT ${_qmd_service_dir}/service_settings_loopback.cpp)
target_include_directories(qmd_service_settings_loopback PUBLIC ${_qmd_service_dir})

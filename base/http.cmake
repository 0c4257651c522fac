# The HTTP stack: memory pool, transfer commands, transfers, the curl loop,
# the engine on top with its DNS pinning, and the retrying service request.
# The SDK core defines the engine's accessor and installs the identity the
# requests go out as (util_request_header.h).
include(${PROJECT_SOURCE_DIR}/cmake/ServiceSettings.cmake)
add_library(qmd_http STATIC
    ${CMAKE_CURRENT_LIST_DIR}/http_dns_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_memory_block.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_memory_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_curl_cmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_curl_easy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_curl_task.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_curl_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_cookie.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_gzip.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_dns.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util_request_header.cpp
    ${CMAKE_CURRENT_LIST_DIR}/retry_base.cpp
    ${CMAKE_CURRENT_LIST_DIR}/base_processor.cpp)
target_include_directories(qmd_http PUBLIC ${PROJECT_SOURCE_DIR})
qmd_precompile_common_headers(qmd_http <curl/curl.h>)
target_link_libraries(qmd_http PUBLIC qmd_util qmd_base qmd_service_settings
    CURL::libcurl ZLIB::ZLIB Boost::thread Boost::filesystem)

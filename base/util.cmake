# The SDK core's base helpers: files and encodings, the timer and the
# symbolic path registry.
add_library(qmd_util STATIC
    ${CMAKE_CURRENT_LIST_DIR}/util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/async_timer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_path_manager.cpp)
target_include_directories(qmd_util PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qmd_util PUBLIC qmd_base CURL::libcurl OpenSSL::Crypto Boost::filesystem Boost::thread)

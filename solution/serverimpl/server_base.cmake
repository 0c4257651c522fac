# What every plugin server shares: the server base and the factory registry.
add_library(qmd_server_base STATIC
    ${CMAKE_CURRENT_LIST_DIR}/plugin_server_impl.cpp)
target_include_directories(qmd_server_base PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qmd_server_base PUBLIC qmd_base qmd_platform qmd_boost_thread)

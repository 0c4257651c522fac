# The video server. An object library: its static registration under plugin
# id 3 must reach every program that links it.
add_library(qmd_server_video OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/video_server_impl.cpp)
target_link_libraries(qmd_server_video PUBLIC qmd_server_base qmd_adapter_video qmd_mojom)

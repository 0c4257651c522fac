# The video player library's getters and by-name calls, built into both deliverables.
add_library(qmd_adapter_video STATIC ${CMAKE_CURRENT_LIST_DIR}/video_player_util.cpp)
target_include_directories(qmd_adapter_video PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qmd_adapter_video PUBLIC qmd_base)

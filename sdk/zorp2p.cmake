# The P2P kernel adapter, built into both deliverables.
add_library(qmd_adapter_zorp2p STATIC
    ${CMAKE_CURRENT_LIST_DIR}/zorp2p_util_manager.cpp)
target_include_directories(qmd_adapter_zorp2p PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qmd_adapter_zorp2p PUBLIC qmd_base qmd_platform qmd_boost_thread)

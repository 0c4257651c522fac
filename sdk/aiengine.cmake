# The AI engine adapter, built into both deliverables.
add_library(qmd_adapter_aiengine STATIC ${CMAKE_CURRENT_LIST_DIR}/aiengine_util_manager.cpp)
target_include_directories(qmd_adapter_aiengine PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qmd_adapter_aiengine PUBLIC qmd_base qmd_boost_thread)

# The speech-recognition adapter, built into both deliverables.
add_library(qmd_adapter_asr STATIC ${CMAKE_CURRENT_LIST_DIR}/asr_util_manager.cpp)
target_include_directories(qmd_adapter_asr PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qmd_adapter_asr PUBLIC qmd_base)

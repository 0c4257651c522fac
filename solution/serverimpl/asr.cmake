# The speech-recognition server. An object library: its static registration
# under plugin id 1004 must reach every program that links it.
add_library(qmd_server_asr OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/asr_server_impl.cpp)
target_link_libraries(qmd_server_asr PUBLIC qmd_server_base qmd_adapter_asr qmd_mojom)

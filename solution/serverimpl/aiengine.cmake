# The AI-engine server. An object library: its static registration under
# plugin id 1003 must reach every program that links it.
add_library(qmd_server_aiengine OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/aiengine_server_impl.cpp)
target_link_libraries(qmd_server_aiengine PUBLIC qmd_server_base qmd_adapter_aiengine qmd_mojom)

# The AI-engine server's table of requests that wait for the engine's report.
add_library(qmd_ocr_reports STATIC ${CMAKE_CURRENT_LIST_DIR}/ocr_reports.cpp)
target_include_directories(qmd_ocr_reports PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qmd_ocr_reports PUBLIC qmd_mojom qmd_boost_thread)

# The AI-engine server. An object library: its static registration under
# plugin id 1003 must reach every program that links it.
add_library(qmd_server_aiengine OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/aiengine_server_impl.cpp)
target_link_libraries(qmd_server_aiengine PUBLIC qmd_server_base qmd_ocr_reports qmd_adapter_aiengine qmd_mojom)

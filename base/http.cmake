# The HTTP engine. For now only its configuration face; the HTTP stack
# replaces this fragment.
add_library(qmd_http STATIC ${CMAKE_CURRENT_LIST_DIR}/http_engine.cpp)
target_include_directories(qmd_http PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qmd_http PUBLIC qmd_base Boost::thread)

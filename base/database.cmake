# SQLCipher, the "mars" tokenizer and the SQLite connection classes.
include(${PROJECT_SOURCE_DIR}/cmake/Sqlcipher.cmake)

add_library(qmd_database STATIC
    ${CMAKE_CURRENT_LIST_DIR}/database_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/database_statement.cpp)
target_include_directories(qmd_database PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qmd_database PUBLIC qmd_base qmd_tokenizer qmd_sqlcipher Boost::locale Boost::thread)

# SQLCipher, the "mars" tokenizer and the SQLite connection classes.
include(${PROJECT_SOURCE_DIR}/cmake/Sqlcipher.cmake)

# The connection classes register the tokenizer, so it is built even when the
# component list leaves its folder out.
if(NOT TARGET qmd_tokenizer AND NOT "tokenizer" IN_LIST QMD_COMPONENTS)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tokenizer ${PROJECT_BINARY_DIR}/tokenizer)
endif()

add_library(qmd_database STATIC
    ${CMAKE_CURRENT_LIST_DIR}/database_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/database_statement.cpp)
target_include_directories(qmd_database PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qmd_database PUBLIC qmd_base qmd_tokenizer qmd_sqlcipher Boost::locale Boost::thread)

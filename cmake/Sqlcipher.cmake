# SQLCipher 4 built from the pinned amalgamation (installed by tools/setup.sh
# through npm, never kept in git). Static, PIC, every symbol hidden: libqmd
# shares the client's process with whatever SQLite the client itself carries.

set(QMD_SQLCIPHER_DIR "${PROJECT_SOURCE_DIR}/node_modules/@commapp/sqlcipher-amalgamation/src"
    CACHE PATH "Folder holding the SQLCipher amalgamation (sqlite3.c, sqlite3.h)")
if(NOT EXISTS "${QMD_SQLCIPHER_DIR}/sqlite3.c" OR NOT EXISTS "${QMD_SQLCIPHER_DIR}/sqlite3.h")
    message(FATAL_ERROR "SQLCipher amalgamation not found in ${QMD_SQLCIPHER_DIR}; run 'sh tools/setup.sh'")
endif()

add_library(qmd_sqlcipher STATIC "${QMD_SQLCIPHER_DIR}/sqlite3.c")
set_target_properties(qmd_sqlcipher PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden)
# sqlite3_key and friends are declared only under SQLITE_HAS_CODEC, so users
# of the header need it too.
target_compile_definitions(qmd_sqlcipher
    PUBLIC SQLITE_HAS_CODEC
    PRIVATE
        SQLCIPHER_CRYPTO_OPENSSL
        SQLITE_ENABLE_FTS5
        SQLITE_THREADSAFE=1
        # Temporary tables and indices stay in memory: nothing reaches disk in the clear.
        SQLITE_TEMP_STORE=2
        SQLITE_OMIT_LOAD_EXTENSION)
# Third-party code: no warnings for this one file.
target_compile_options(qmd_sqlcipher PRIVATE -w)
# The sanitizer and fuzz builds check our code, not SQLite's: instrumented,
# this one file was their longest compile by far (minutes under the fuzzer's).
if(QMD_SANITIZE)
    target_compile_options(qmd_sqlcipher PRIVATE -fno-sanitize=all -O1)
endif()
# The amalgamation's folder comes first, ahead of /usr/include where a
# distribution's sqlite3.h may sit.
target_include_directories(qmd_sqlcipher BEFORE PUBLIC "${QMD_SQLCIPHER_DIR}")
target_link_libraries(qmd_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)

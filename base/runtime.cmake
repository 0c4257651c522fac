# The runtime base both deliverables link. The two logging entry points live
# apart in qmd_log_entry: the host links that one, the SDK library its own.
add_library(qmd_base STATIC
    ${CMAKE_CURRENT_LIST_DIR}/library_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/md5_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_loop_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_api_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_encoding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp)
target_include_directories(qmd_base PUBLIC ${PROJECT_SOURCE_DIR})
# md5 loads libcrypto on first use: only its headers are needed here.
target_include_directories(qmd_base PRIVATE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(qmd_base PUBLIC
    qmd_platform qmd_boost_thread Boost::locale qmd_boost_filesystem Boost::system
    ${CMAKE_DL_LIBS} Threads::Threads)

# An object library, so that its definitions are always part of the link
# (qmd_base refers to them, and a static archive after it would be skipped).
add_library(qmd_log_entry OBJECT ${CMAKE_CURRENT_LIST_DIR}/log_entry.cpp)
target_link_libraries(qmd_log_entry PUBLIC qmd_base)

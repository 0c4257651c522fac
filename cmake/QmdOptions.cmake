# Compiler flags, sanitizers and shared dependencies for every target.

find_program(QMD_CCACHE ccache)
if(QMD_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_C_COMPILER_LAUNCHER ${QMD_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${QMD_CCACHE})
endif()

# lld links the many test programs several times faster than the default linker.
find_program(QMD_LLD ld.lld)
if(QMD_LLD)
    add_link_options(-fuse-ld=lld)
endif()

add_compile_options(
    "$<$<COMPILE_LANGUAGE:CXX>:-Wall;-Wextra;-Wformat;-Werror=format-security>"
    "$<$<COMPILE_LANGUAGE:C>:-Wall;-Wformat;-Werror=format-security>")
add_compile_definitions(BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ASIO_NO_DEPRECATED)

if(QMD_SANITIZE)
    set(_san -fsanitize=${QMD_SANITIZE} -fno-omit-frame-pointer)
    if(QMD_SANITIZE MATCHES "undefined")
        # vptr checks misfire across hidden-visibility shared objects.
        list(APPEND _san -fno-sanitize-recover=undefined -fno-sanitize=vptr)
    endif()
    if(QMD_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC flags the fences inside Boost and libstdc++ headers it cannot see.
        list(APPEND _san -Wno-tsan)
    endif()
    add_compile_options(${_san})
    add_link_options(${_san})
endif()

# Marks a symbol that leaves a shared object (exports of libqmd, test doubles).
add_compile_definitions("QMD_EXPORT=__attribute__((visibility(\"default\")))")

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.74 REQUIRED COMPONENTS thread filesystem locale date_time system program_options)
# Boost.Thread and Boost.Filesystem for the host program's libraries. A
# program that sets QMD_STATIC_BOOST takes them from their archives: every
# start of it would otherwise load two more shared libraries.
foreach(_component thread filesystem)
    find_library(QMD_BOOST_${_component}_ARCHIVE libboost_${_component}.a)
    add_library(qmd_boost_${_component} INTERFACE)
    if(QMD_BOOST_${_component}_ARCHIVE)
        target_link_libraries(qmd_boost_${_component} INTERFACE Boost::headers
            "$<IF:$<BOOL:$<TARGET_PROPERTY:QMD_STATIC_BOOST>>,${QMD_BOOST_${_component}_ARCHIVE},Boost::${_component}>")
    else()
        target_link_libraries(qmd_boost_${_component} INTERFACE Boost::${_component})
    endif()
endforeach()
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# Tests get a generous hang guard, never a timing assertion.
set(QMD_TEST_TIMEOUT 300)

# Registers a GoogleTest executable's cases with ctest.
include(GoogleTest)
function(qmd_add_gtest target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if(TARGET qmd_test_kdf_memo)
        target_link_libraries(${target} PRIVATE qmd_test_kdf_memo)
    endif()
    if(TARGET qmd_test_pch)
        target_precompile_headers(${target} REUSE_FROM qmd_test_pch)
        target_link_libraries(${target} PRIVATE qmd_test_pch_flags)
    endif()
    gtest_discover_tests(${target}
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT ${QMD_TEST_TIMEOUT})
    # Discovery flattens a label list into separate words, so the labels are
    # set once the discovered names are known.
    if(ARG_LABELS)
        set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
        file(WRITE ${script}
            "if(DEFINED ${target}_TESTS)\n"
            "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
            "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
endfunction()

# The standard and Boost headers most files of a large library include,
# parsed once for all of them (and the further HEADERS given): a third of
# each such file's compile time went to parsing them again.
function(qmd_precompile_common_headers target)
    target_precompile_headers(${target} PRIVATE
        <functional> <map> <memory> <mutex> <string> <vector>
        <boost/enable_shared_from_this.hpp> <boost/function.hpp> <boost/shared_ptr.hpp>
        <boost/property_tree/ptree.hpp> <boost/asio/io_context.hpp>
        <boost/thread/mutex.hpp> <boost/thread/recursive_mutex.hpp> <boost/thread/thread.hpp>
        ${ARGN})
endfunction()

# Benchmarks that no test runs, only run by hand on an optimised build: the
# sanitizer builds skip them.
function(qmd_bench_by_hand)
    if(QMD_SANITIZE)
        set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
endfunction()

# Adds every direct child folder of the current source folder, each with its
# CMakeLists.txt (folders owned by different areas grow independently), but
# those named after EXCEPT (added by hand, ahead of the others).
function(qmd_add_child_folders)
    cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(child IN_LIST ARG_EXCEPT)
            continue()
        endif()
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child})
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# Includes every *.cmake fragment of the current source folder, for folders
# whose files sit side by side but belong to separate libraries.
macro(qmd_include_fragments)
    file(GLOB _fragments ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
    list(SORT _fragments)
    foreach(_fragment IN LISTS _fragments)
        include(${_fragment})
    endforeach()
endmacro()

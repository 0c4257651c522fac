# Packaging of the deliverables: the public headers, the release build's
# split debug info and what `cmake --install` lays out.
include_guard(GLOBAL)
include(GNUInstallDirs)

# The headers a client compiles against, by their paths from the source
# root; installed under include/qmd with those paths kept.
# QMD_PUBLIC_C_HEADERS are plain C as well.
set(QMD_PUBLIC_C_HEADERS
    base/plugin_sdk_define.h
    plugin_system/plugin_system.h
    sdk/zorp2p_kernel_define.h)
set(QMD_PUBLIC_HEADERS
    ${QMD_PUBLIC_C_HEADERS}
    base/packet.h
    plugin_system/aiengine_manager.h
    plugin_system/asr_manager.h
    plugin_system/p2p_manager.h
    plugin_system/video_manager.h
    sdk/aiengine_api.h
    sdk/asr_api.h
    sdk/video_player_records.h)

# libqmd starts the KorvaneHost that lies beside it, so both go to one folder.
set(QMD_INSTALL_LIBRARY_DIR ${CMAKE_INSTALL_LIBDIR}/qmd)
set(QMD_INSTALL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/qmd)

option(QMD_SPLIT_DEBUG_INFO "Move the deliverables' debug info into <file>.debug beside them" OFF)

# With QMD_SPLIT_DEBUG_INFO, the linked file keeps no debug info nor unneeded
# symbols; <file>.debug holds them and the file names it (.gnu_debuglink).
function(qmd_split_debug_info target)
    if(NOT QMD_SPLIT_DEBUG_INFO)
        return()
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded
                --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
        COMMENT "Splitting the debug info of ${target}"
        VERBATIM)
endfunction()

# The install rules, once the deliverables' targets exist:
#   lib/qmd/libqmd.so, lib/qmd/KorvaneHost
#   include/qmd/{base,plugin_system,sdk}/...
#   lib/cmake/qmd/  (qmd::qmd, qmd::headers, qmd::plugin_database_writer)
#   lib/pkgconfig/qmd.pc
#   bin/qmd_plugin_database_writer
function(qmd_add_install_rules)
    include(CMakePackageConfigHelpers)

    add_library(qmd_headers INTERFACE)
    target_include_directories(qmd_headers INTERFACE
        $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${QMD_INSTALL_INCLUDE_DIR}>)
    target_compile_features(qmd_headers INTERFACE cxx_std_17)
    set_target_properties(qmd_headers PROPERTIES EXPORT_NAME headers)
    target_link_libraries(qmd INTERFACE qmd_headers)
    set_target_properties(qmd_plugin_database_writer PROPERTIES EXPORT_NAME plugin_database_writer)

    install(TARGETS qmd qmd_headers EXPORT qmdTargets LIBRARY DESTINATION ${QMD_INSTALL_LIBRARY_DIR})
    install(TARGETS KorvaneHost RUNTIME DESTINATION ${QMD_INSTALL_LIBRARY_DIR})
    install(TARGETS qmd_plugin_database_writer EXPORT qmdTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(QMD_SPLIT_DEBUG_INFO)
        install(FILES $<TARGET_FILE:qmd>.debug $<TARGET_FILE:KorvaneHost>.debug
            DESTINATION ${QMD_INSTALL_LIBRARY_DIR})
        install(FILES $<TARGET_FILE:qmd_plugin_database_writer>.debug DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
    foreach(header IN LISTS QMD_PUBLIC_HEADERS)
        get_filename_component(folder ${header} DIRECTORY)
        install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${QMD_INSTALL_INCLUDE_DIR}/${folder})
    endforeach()

    set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qmd)
    install(EXPORT qmdTargets NAMESPACE qmd:: DESTINATION ${package_dir})
    set(generated ${PROJECT_BINARY_DIR}/generated/package)
    file(WRITE ${generated}/qmdConfig.cmake
        "# qmd::qmd links libqmd (KorvaneHost lies beside it); qmd::headers gives the\n"
        "# include folder alone, for a client that loads libqmd with dlopen;\n"
        "# qmd::plugin_database_writer writes a built-in plugin database.\n"
        "include(\${CMAKE_CURRENT_LIST_DIR}/qmdTargets.cmake)\n")
    write_basic_package_version_file(${generated}/qmdConfigVersion.cmake
        VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
    install(FILES ${generated}/qmdConfig.cmake ${generated}/qmdConfigVersion.cmake DESTINATION ${package_dir})

    # Relative to the .pc file, so that the prefix can move.
    file(RELATIVE_PATH pc_to_prefix /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
    string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
    file(CONFIGURE OUTPUT ${generated}/qmd.pc CONTENT [=[
prefix=${pcfiledir}/@pc_to_prefix@
libdir=${prefix}/@QMD_INSTALL_LIBRARY_DIR@
includedir=${prefix}/@QMD_INSTALL_INCLUDE_DIR@

Name: qmd
Description: SDK library of the plugin hosting layer; KorvaneHost lies beside it
Version: @PROJECT_VERSION@
Cflags: -I${includedir}
Libs: -L${libdir} -Wl,-rpath,${libdir} -lqmd
]=] @ONLY)
    install(FILES ${generated}/qmd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

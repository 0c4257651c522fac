cmake_minimum_required(VERSION 3.25)
# Run as a test: installs BUILD_DIR into WORK_DIR/prefix, checks the layout,
# writes a Resource folder with the installed plugin-database writer (its one
# plugin the P2P kernel double KERNEL), builds the client in CLIENT_DIR
# against the prefix alone and runs both of its builds.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "${command}\nended with ${result}:\n${output}")
    endif()
    message(STATUS "${output}")
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(file IN ITEMS ${LIBDIR}/qmd/libqmd.so ${LIBDIR}/qmd/KorvaneHost bin/qmd_plugin_database_writer
        include/qmd/plugin_system/plugin_system.h include/qmd/plugin_system/p2p_manager.h
        include/qmd/base/packet.h include/qmd/sdk/zorp2p_kernel_define.h
        ${LIBDIR}/cmake/qmd/qmdConfig.cmake ${LIBDIR}/pkgconfig/qmd.pc)
    if(NOT EXISTS "${prefix}/${file}")
        message(FATAL_ERROR "${file} is not installed")
    endif()
endforeach()

# The client's Resource folder: the kernel where its record says, the
# database written by the installed tool.
set(resources "${WORK_DIR}/resources")
file(COPY "${KERNEL}" DESTINATION "${resources}/plugins/p2p")
get_filename_component(kernel_name "${KERNEL}" NAME)
file(RENAME "${resources}/plugins/p2p/${kernel_name}" "${resources}/plugins/p2p/libzorp2p.so")
file(WRITE "${WORK_DIR}/records.json" "[{\"id\": 1000, \"state\": 1, \"type\": 2, \"ver\": 1, \"crash_count\": 0,
  \"start_time\": 0, \"end_time\": 0, \"mtime\": 1700000000, \"size\": 0, \"md5\": \"\",
  \"sys_version_list\": \"\", \"app_version_list\": \"\", \"down_url\": \"\", \"tag\": \"\", \"info\": \"\",
  \"ext_info\": {\"file_list\": [{\"dest\": \"Resource:plugins/p2p/\", \"name\": \"libzorp2p.so\",
      \"md5_of\": \"${resources}/plugins/p2p/libzorp2p.so\", \"entry\": 1}], \"psign\": \"\", \"eh\": \"\"},
  \"app_version_max\": \"\", \"app_version_min\": \"\", \"sys_version_max\": \"\", \"sys_version_min\": \"\"}]\n")
run("${prefix}/bin/qmd_plugin_database_writer" "${WORK_DIR}/records.json" "${resources}")

set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
run("${CMAKE_COMMAND}" -S "${CLIENT_DIR}" -B "${WORK_DIR}/client" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/client")
foreach(client IN ITEMS client_cmake client_pkg_config)
    file(MAKE_DIRECTORY "${WORK_DIR}/${client}")
    run("${WORK_DIR}/client/${client}" "${resources}" "${WORK_DIR}/${client}")
endforeach()

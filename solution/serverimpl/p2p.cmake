# The P2P server's table of replies that wait for the kernel.
add_library(qmd_p2p_pending_replies STATIC ${CMAKE_CURRENT_LIST_DIR}/p2p_pending_replies.cpp)
target_include_directories(qmd_p2p_pending_replies PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qmd_p2p_pending_replies PUBLIC qmd_mojom qmd_boost_thread)

# The P2P server. An object library: its static registration under plugin id
# 1000 must reach every program that links it, referenced or not.
add_library(qmd_server_p2p OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/p2p_server_impl.cpp)
target_link_libraries(qmd_server_p2p PUBLIC qmd_server_base qmd_p2p_pending_replies qmd_adapter_zorp2p qmd_mojom)

# Packaging of the deliverables: the public headers.
include_guard(GLOBAL)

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

/*
 * Owns five managers, starts and stops them in a fixed order, and gives them out as counted
 * references. initialize builds the library, P2P, server, AI engine and speech managers one after
 * another and calls undo_partial_start when a step reports failure; uninitialize stops them, and
 * the destructor drops them. The free functions at the end look up the current centre in the
 * global holder and return null when there is none.
 */
#include "processchild/framework/app_logic_center.h"

#include "base/assert_line.h"
#include "base/library_manager.h"
#include "base/message_loop_manager.h"
#include "processchild/framework/servermanager/server_manager.h"
#include "sdk/zorp2p_util_manager.h"
#include "sdk/aiengine_util_manager.h"
#include "sdk/asr_util_manager.h"

com::pluginsystem::base::SafeRefcountObject<com::pluginsystem::plugin::AppLogicCenter> g_object_app_logic_center;

namespace com::pluginsystem::plugin {

namespace {

constexpr const char* kSourceFile = "source/pluginsystem/processchild/framework/app_logic_center";

boost::shared_ptr<AppLogicCenter> current_app_logic_center() {
    // The count can drop to zero between this test and the fetch, so the result may still be
    // empty; the callers below check it.
    if (g_object_app_logic_center.count() <= 0) return {};
    return g_object_app_logic_center.get_object();
}

}  // namespace

AppLogicCenter::AppLogicCenter() = default;

// Drops the references in the reverse of creation order, whatever order the members are declared
// in. A manager that someone still holds through a getter outlives this object.
AppLogicCenter::~AppLogicCenter() {
    asr_manager_.reset();
    aiengine_manager_.reset();
    server_manager_.reset();
    zor_p2p_manager_.reset();
    library_manager_.reset();
}

// Creates a member; a member still empty afterwards writes its assertion line.
template <class T>
bool create_member(boost::shared_ptr<T>& member, int line) {
    member.reset(new T());
    if (member) return true;
    base::assert_fail(kSourceFile, line);
    return false;
}

// Managers that already exist are skipped, so a repeated call builds only what is empty, yet
// messageloop::initialize runs again each time.
PluginSDKCode AppLogicCenter::initialize(const std::string& app_cache_path) {
    base::messageloop::initialize();
    auto fail = [this](PluginSDKCode code) {
        undo_partial_start();
        return code;
    };

    if (!library_manager_) {
        // The literal is written as the line number of the assertion; it differs at each check
        // here and does not move with the code.
        if (!create_member(library_manager_, 37)) return fail(PluginSDK_Error_Null_Pointer);
        library_manager_->initialize();
    }
    if (!zor_p2p_manager_) {
        if (!create_member(zor_p2p_manager_, 44)) return fail(PluginSDK_Error_Null_Pointer);
        zor_p2p_manager_->initialize(app_cache_path);
    }
    if (!server_manager_) {
        if (!create_member(server_manager_, 51)) return fail(PluginSDK_Error_Null_Pointer);
        PluginSDKCode code = server_manager_->initialize();
        // Only this manager's result is checked. On a first start a failure logs 53, then shuts
        // down the server, P2P and library managers and the loops; the last two managers do not
        // exist yet.
        if (code != PluginSDK_Succeed) {
            base::assert_fail(kSourceFile, 53);
            return fail(code);
        }
    }
    if (!aiengine_manager_) {
        if (!create_member(aiengine_manager_, 59)) return fail(PluginSDK_Error_Null_Pointer);
        aiengine_manager_->initialize();
    }
    if (!asr_manager_) {
        if (!create_member(asr_manager_, 66)) return fail(PluginSDK_Error_Null_Pointer);
        asr_manager_->initialize();
    }
    return PluginSDK_Succeed;
}

void AppLogicCenter::undo_partial_start() {
    // The holder drops this object without uninitialize: the IPC thread and
    // the message loops must not be left running into static destruction.
    if (server_manager_) server_manager_->uninitialize();
    if (zor_p2p_manager_) zor_p2p_manager_->uninitialize();
    if (library_manager_) library_manager_->uninitialize();
    base::messageloop::uninitialize();
}

// The library manager stops after the other four, and the loops last. The members stay set, so the
// getters go on returning the stopped managers until destruction.
void AppLogicCenter::uninitialize() {
    if (server_manager_) server_manager_->uninitialize();
    if (zor_p2p_manager_) zor_p2p_manager_->uninitialize();
    if (aiengine_manager_) aiengine_manager_->uninitialize();
    if (asr_manager_) asr_manager_->uninitialize();
    if (library_manager_) library_manager_->uninitialize();
    base::messageloop::uninitialize();
}

boost::shared_ptr<base::qmd::LibraryManager> AppLogicCenter::get_library_manager() {
    return library_manager_;
}
boost::shared_ptr<sdk::Zorp2pUtilManager> AppLogicCenter::get_zor_p2p_manager() {
    return zor_p2p_manager_;
}
boost::shared_ptr<PluginServerManager> AppLogicCenter::get_server_manager() {
    return server_manager_;
}
boost::shared_ptr<sdk::AIEngineUtilManager> AppLogicCenter::get_aiengine_manager() {
    return aiengine_manager_;
}
boost::shared_ptr<sdk::AsrUtilManager> AppLogicCenter::get_asr_manager() {
    return asr_manager_;
}

}  // namespace com::pluginsystem::plugin

namespace com::pluginsystem::base {

// Null without a centre and also while the manager has not been created, so callers must test the
// result, here and in the three functions below.
boost::shared_ptr<qmd::LibraryManager> get_library_manager() {
    auto center = plugin::current_app_logic_center();
    return center ? center->get_library_manager() : nullptr;
}

boost::shared_ptr<sdk::Zorp2pUtilManager> get_zor_p2p_manager() {
    auto center = plugin::current_app_logic_center();
    return center ? center->get_zor_p2p_manager() : nullptr;
}

boost::shared_ptr<sdk::AIEngineUtilManager> get_aiengine_manager() {
    auto center = plugin::current_app_logic_center();
    return center ? center->get_aiengine_manager() : nullptr;
}

boost::shared_ptr<sdk::AsrUtilManager> get_asr_manager() {
    auto center = plugin::current_app_logic_center();
    return center ? center->get_asr_manager() : nullptr;
}

}  // namespace com::pluginsystem::base

// Where the record of a configuration lookup came from: files of a record
// from the user database are always checked; only a built-in record may
// switch its MD5 check off.
#pragma once

namespace com::pluginsystem::plugin {

enum class PluginRecordOrigin { Builtin, User };

}  // namespace com::pluginsystem::plugin

// A typed copy of one row of the plugin database. The database layer and
// its users exchange property-tree records; this is for code that wants the
// fields by type.
#pragma once

#include <cstdint>
#include <string>

namespace com::pluginsystem::plugin {

// Holds one plugin row as typed members behind plain getters and setters. A setter stores what it
// is given without checking it, and no field affects another. The class does no conversion from or
// to a database row or property tree; whoever fills it does that. String getters return references
// to the members, so such a reference lasts no longer than the item and shows later changes.
// Nothing here locks, so an item shared between threads needs a lock outside it.
class PluginConfigItem {
public:
    PluginConfigItem() = default;
    // Lets a derived item be deleted through a base pointer. Declaring it also suppresses the
    // implicit move operations, so moving an item copies its strings.
    virtual ~PluginConfigItem() = default;

    int32_t get_id() const { return id_; }
    void set_id(int32_t value) { id_ = value; }
    int32_t get_state() const { return state_; }
    void set_state(int32_t value) { state_ = value; }
    int32_t get_type() const { return type_; }
    void set_type(int32_t value) { type_ = value; }
    int32_t get_version() const { return version_; }
    void set_version(int32_t value) { version_ = value; }
    int32_t get_crash_count() const { return crash_count_; }
    void set_crash_count(int32_t value) { crash_count_ = value; }

    int64_t get_start_time() const { return start_time_; }
    void set_start_time(int64_t value) { start_time_ = value; }
    int64_t get_end_time() const { return end_time_; }
    void set_end_time(int64_t value) { end_time_ = value; }
    int64_t get_mtime() const { return mtime_; }
    void set_mtime(int64_t value) { mtime_ = value; }
    int64_t get_file_size() const { return file_size_; }
    void set_file_size(int64_t value) { file_size_ = value; }

    const std::string& get_md5() const { return md5_; }
    void set_md5(const std::string& value) { md5_ = value; }
    const std::string& get_sys_version_list() const { return sys_version_list_; }
    void set_sys_version_list(const std::string& value) { sys_version_list_ = value; }
    const std::string& get_app_version_list() const { return app_version_list_; }
    void set_app_version_list(const std::string& value) { app_version_list_ = value; }
    const std::string& get_down_url() const { return down_url_; }
    void set_down_url(const std::string& value) { down_url_ = value; }
    const std::string& get_tag() const { return tag_; }
    void set_tag(const std::string& value) { tag_ = value; }
    const std::string& get_info() const { return info_; }
    void set_info(const std::string& value) { info_ = value; }
    const std::string& get_ext_info() const { return ext_info_; }
    void set_ext_info(const std::string& value) { ext_info_ = value; }
    const std::string& get_app_version_max() const { return app_version_max_; }
    void set_app_version_max(const std::string& value) { app_version_max_ = value; }
    const std::string& get_app_version_min() const { return app_version_min_; }
    void set_app_version_min(const std::string& value) { app_version_min_ = value; }
    const std::string& get_sys_version_max() const { return sys_version_max_; }
    void set_sys_version_max(const std::string& value) { sys_version_max_ = value; }
    const std::string& get_sys_version_min() const { return sys_version_min_; }
    void set_sys_version_min(const std::string& value) { sys_version_min_ = value; }

private:
    int32_t id_ = 0;
    // State and type start at 1 while the other numbers start at 0, so an item nobody has filled
    // cannot be recognised by testing these two for zero.
    int32_t state_ = 1;
    int32_t type_ = 1;
    int32_t version_ = 0;
    int32_t crash_count_ = 0;
    // These four have 64 bits; passing one through an int32_t would lose values above 2147483647.
    int64_t start_time_ = 0;
    int64_t end_time_ = 0;
    int64_t mtime_ = 0;
    int64_t file_size_ = 0;
    // The strings start empty, so a field never set and one set to an empty string look the same
    // to a reader.
    std::string md5_;
    std::string sys_version_list_;
    std::string app_version_list_;
    std::string down_url_;
    std::string tag_;
    std::string info_;
    std::string ext_info_;
    std::string app_version_max_;
    std::string app_version_min_;
    std::string sys_version_max_;
    std::string sys_version_min_;
};

}  // namespace com::pluginsystem::plugin

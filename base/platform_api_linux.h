#pragma once

#include <sys/select.h>

#include <cstdint>
#include <string>

namespace com::pluginsystem::base::platform {

void sleep(int milliseconds);
int64_t get_tick_count();
void* memory_copy(void* destination, unsigned int destination_size, const void* source, unsigned int source_size);
char get_local_path_seperator();
void fd_zero(fd_set* set);
// Whether any descriptor of the set is present (not one descriptor's test).
bool fd_is_set(fd_set* set);
std::string get_file_version(std::string path);
std::string get_system_version();
bool verify_signature(const std::string& file, const std::string& signature, std::string& output);
bool is_process_running(int pid);
int get_plugin_config_param();
std::string get_plugin_config_key();

void* open_library(std::string path);
void close_library(void* handle);
void* get_library_func_addr(void* handle, std::string name);

std::string wstring_to_utf8string(const std::wstring& text);
std::string wstring_to_utf8string(const wchar_t* text, int length);
std::wstring utf8string_to_wstring(const std::string& text);
std::wstring utf8string_to_wstring(const char* text, int length);

// Absolute directory of the running module, ending in "/".
std::string get_current_library_path();
std::string get_res_file_path();
// Registers the update-agent library beside the module as id 1001; 1 when
// the process has no library manager.
int register_library();
// The process's character set name in upper case, as "UTF-8" or "GBK".
std::string get_system_encoding();

// Opens |path| with |flags| (O_RDONLY, or O_WRONLY with O_APPEND/O_CREAT;
// O_NOFOLLOW refuses a link as its last part) only when it is a regular
// file, or is missing and O_CREAT makes one: a FIFO or a device there is
// not opened, and nothing blocks. With |max_size| at 0 or above, a larger
// file is refused. The descriptor (close-on-exec), or -1 with errno set:
// EINVAL for a file of another kind, ELOOP for a refused link, EFBIG for a
// file over the bound.
int open_regular_file(const std::string& path, int flags, int64_t max_size = -1);
// The bytes of a regular file of at most |max_size| bytes, opened as above
// (links followed); false (|bytes| cleared) when it is not one or cannot be read.
bool read_regular_file(const std::string& path, int64_t max_size, std::string* bytes);

}  // namespace com::pluginsystem::base::platform

/*
 * Runs a private copy of the host program in the test's temporary directory, reads back the log it
 * writes there, and stops it by closing its bootstrap pipe. The log queries all go through
 * log_messages, which reads the file anew from its start, so a count or a wait reflects what is on
 * disk at that moment.
 */
#include "tests/host_program/host_server_fixture.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include <boost/filesystem.hpp>

namespace qmd_test {

void HostServerTest::launch(const std::string& library) {
    // The switch file and the log sit beside the program: run a copy.
    const std::string program = dir_.file("KorvaneHost");
    boost::filesystem::copy_file(korvane_host_path(), program, boost::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir_.file("debugset.ini")) << "log_local=1\n";
    HostProcess::Launch options;
    options.switches = host_switches(plugin_id_, library, dir_.path());
    options.plugin_id = plugin_id_;
    options.executable = program;
    // A loaded machine can refuse a fork for a moment; a second try is no
    // timing assumption.
    bool launched = false;
    // The pause comes before a retry, not before the first attempt, so three attempts sleep at
    // most 400 ms.
    for (int attempt = 0; attempt < 3 && !launched; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        launched = host_.launch(options);
    }
    // A failed assertion leaves this function but not the calling test, which goes on with no
    // host.
    ASSERT_TRUE(launched);
}

int HostServerTest::shut_down() {
    host_.close_bootstrap();
    return host_.wait_for_exit();
}

std::vector<std::string> HostServerTest::log_messages() const {
    std::vector<std::string> messages;
    // A log that cannot be opened gives an empty list. The stamp is 19 characters and a space,
    // hence the cut at 20.
    std::ifstream log(dir_.file("log_server.txt"));
    // "YYYY-MM-DD HH:MM:SS message"
    for (std::string line; std::getline(log, line);) messages.push_back(line.size() > 20 ? line.substr(20) : "");
    return messages;
}

size_t HostServerTest::log_count(const std::string& message) const {
    auto messages = log_messages();
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

std::string HostServerTest::log_text() const {
    std::string text;
    for (const auto& message : log_messages()) text += message + "\n";
    return text;
}

bool HostServerTest::wait_for_log(const std::string& message, size_t count) const {
    return wait_until([&] { return log_count(message) >= count; });
}

void HostServerTest::install_library(const std::string& path) const {
    boost::filesystem::copy_file(library_, path, boost::filesystem::copy_options::overwrite_existing);
}

}  // namespace qmd_test

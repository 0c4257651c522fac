#include "base/md5_util.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>

#include <boost/filesystem.hpp>
#include <openssl/evp.h>

#include "base/internal_log.h"

namespace com::pluginsystem::base {

namespace {

constexpr size_t kReadChunk = 8192;

std::string to_lower_hex(const unsigned char* bytes, unsigned int length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return hex;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

std::string md5(const std::string& text) {
    if (text.empty()) return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return std::string();
    return to_lower_hex(digest, length);
}

int get_file_md5(const std::string& path, std::string& digest) {
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    const bool regular = !ec && boost::filesystem::is_regular_file(status);
    const boost::uintmax_t size = regular ? boost::filesystem::file_size(path, ec) : 0;
    std::ifstream file;
    if (regular && !ec) file.open(path, std::ios::binary);
    if (!file.is_open()) {
        internal_log(PluginSDKLog_Error, "get_file_md5 file open error");
        return 1;
    }
    if (size == 0) return 0;

    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return 1;
    long long total = 0;
    try {
        char chunk[kReadChunk];
        while (static_cast<boost::uintmax_t>(total) < size) {
            file.read(chunk, sizeof(chunk));
            const std::streamsize got = file.gcount();
            if (got <= 0) {
                internal_log(PluginSDKLog_Error, "get_file_md5 oneread=%lu allread=%lld",
                             static_cast<unsigned long>(got), total);
                return 1;
            }
            EVP_DigestUpdate(context.get(), chunk, static_cast<size_t>(got));
            total += got;
            if (!file) file.clear();
        }
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "get_file_md5 read catch exception[%s]", e.what());
        return 1;
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), bytes, &length) != 1) return 1;
    digest = to_lower_hex(bytes, length);
    return 0;
}

}  // namespace com::pluginsystem::base

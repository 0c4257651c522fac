/*
 * Computes MD5 digests with OpenSSL functions looked up at run time; the OpenSSL headers supply
 * only types and constants. The first md5 call with a non-empty text loads the library, and later
 * calls reuse the outcome, good or bad. When the functions are not available, md5 returns the
 * empty text.
 */
#include "base/md5_util.h"

#include <dlfcn.h>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "base/internal_log.h"

namespace com::pluginsystem::base {

namespace {

// Two steps are needed because # does not expand its argument: the outer macro expands
// OPENSSL_SHLIB_VERSION first, so a value of 3 gives "libcrypto.so.3" and not the macro's name.
#define QMD_STRINGIFY_VALUE(x) #x
#define QMD_STRINGIFY(x) QMD_STRINGIFY_VALUE(x)
// The host calls md5 on one rare path only: libcrypto is loaded on the first
// call, not with the program (it costs every start several milliseconds).
constexpr char kCryptoLibrary[] = "libcrypto.so." QMD_STRINGIFY(OPENSSL_SHLIB_VERSION);
#undef QMD_STRINGIFY
#undef QMD_STRINGIFY_VALUE

struct CryptoFunctions {
    decltype(&EVP_Digest) digest = nullptr;
    decltype(&EVP_md5) md5 = nullptr;
};

const CryptoFunctions& crypto_functions() {
    // The static initializer runs once even with concurrent callers, so a failed load is logged
    // once and not retried.
    static const CryptoFunctions functions = [] {
        CryptoFunctions loaded;
        // Kept for the life of the process, never closed.
        void* library = ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            internal_log(PluginSDKLog_Error, "md5 load %s error[%s]", kCryptoLibrary, ::dlerror());
            return loaded;
        }
        loaded.digest = reinterpret_cast<decltype(&EVP_Digest)>(::dlsym(library, "EVP_Digest"));
        loaded.md5 = reinterpret_cast<decltype(&EVP_md5)>(::dlsym(library, "EVP_md5"));
        if (!loaded.digest || !loaded.md5) {
            internal_log(PluginSDKLog_Error, "md5 %s lacks EVP_Digest or EVP_md5", kCryptoLibrary);
            // Both pointers are set or both are null, which is why md5 tests only digest.
            loaded = CryptoFunctions();
        }
        return loaded;
    }();
    return functions;
}

std::string to_lower_hex(const unsigned char* bytes, unsigned int length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3f becomes "3f", and the 16 bytes of an MD5 become 32
        // digits.
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return hex;
}

}  // namespace

std::string md5(const std::string& text) {
    if (text.empty()) return std::string();
    const CryptoFunctions& crypto = crypto_functions();
    if (!crypto.digest) return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (crypto.digest(text.data(), text.size(), digest, &length, crypto.md5(), nullptr) != 1) return std::string();
    return to_lower_hex(digest, length);
}

}  // namespace com::pluginsystem::base

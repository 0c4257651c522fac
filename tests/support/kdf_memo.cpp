// SQLCipher derives a database's key from the passphrase and the file's salt
// in 256 000 rounds, a third of a second each time; the test programs open
// the same files over and over, and those rounds were most of what the
// suites computed. Linked into a test program (and exported, so that the
// libqmd.so it loads binds here too), this stands in for OpenSSL's
// derivation and remembers each answer: the same inputs give the same bytes,
// so the code under test sees exactly what OpenSSL would have given it.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Derive = int (*)(const char*, int, const unsigned char*, int, int, const EVP_MD*, int, unsigned char*);

struct Memo {
    std::mutex mutex;
    std::map<std::tuple<std::string, std::string, int, const EVP_MD*, int>, std::vector<unsigned char>> keys;
};

Memo& memo() {
    // Never destroyed: a library thread may still open a database at exit.
    static Memo* const instance = new Memo;
    return *instance;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int PKCS5_PBKDF2_HMAC(const char* pass, int pass_len,
                                                                        const unsigned char* salt, int salt_len,
                                                                        int iterations, const EVP_MD* digest,
                                                                        int key_len, unsigned char* out) {
    static const Derive real = [] {
        // A program that does not link OpenSSL itself meets it only in the
        // libqmd.so it loads, which the next-in-line lookup does not search.
        void* found = dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC");
        if (found == nullptr) {
            if (void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL))
                found = dlsym(crypto, "PKCS5_PBKDF2_HMAC");
        }
        return reinterpret_cast<Derive>(found);
    }();
    if (real == nullptr) return 0;
    if (pass == nullptr || salt == nullptr || pass_len < 0 || salt_len < 0 || key_len <= 0)
        return real(pass, pass_len, salt, salt_len, iterations, digest, key_len, out);
    auto key = std::make_tuple(std::string(pass, static_cast<size_t>(pass_len)),
                               std::string(reinterpret_cast<const char*>(salt), static_cast<size_t>(salt_len)),
                               iterations, digest, key_len);
    Memo& m = memo();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        const auto found = m.keys.find(key);
        if (found != m.keys.end()) {
            std::copy(found->second.begin(), found->second.end(), out);
            return 1;
        }
    }
    const int ok = real(pass, pass_len, salt, salt_len, iterations, digest, key_len, out);
    if (ok == 1) {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.keys.emplace(std::move(key), std::vector<unsigned char>(out, out + key_len));
    }
    return ok;
}

// SQLCipher derives a database's key from the passphrase and the file's salt
// in 256 000 rounds, a third of a second each time; the test programs open
// the same files over and over, and those rounds were most of what the
// suites computed. Linked into a test program (and exported, so that the
// libqmd.so it loads binds here too), this stands in for OpenSSL's
// derivation and remembers each answer: the same inputs give the same bytes,
// so the code under test sees exactly what OpenSSL would have given it. The
// key for the suites' own salt (test_database_salt.h) is also kept in the
// build folder for the next program.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/test_database_salt.h"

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

// Where the key for the suites' own salt is kept between programs: one file
// per passphrase and setting, named by their digest.
std::string shared_key_file(const char* pass, int pass_len, int iterations, const EVP_MD* digest, int key_len) {
    std::string input(pass, static_cast<size_t>(pass_len));
    input += '\0' + std::to_string(iterations) + '\0' + std::to_string(key_len) + '\0' +
             (digest ? EVP_MD_get0_name(digest) : "");
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hash_len = 0;
    if (EVP_Digest(input.data(), input.size(), hash, &hash_len, EVP_sha256(), nullptr) != 1) return "";
    std::string name = QMD_KDF_CACHE_DIR "/";
    for (unsigned int i = 0; i < hash_len; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", hash[i]);
        name += hex;
    }
    return name;
}

bool read_shared_key(const std::string& file, int key_len, unsigned char* out) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<unsigned char> bytes(static_cast<size_t>(key_len) + 1);
    const ssize_t got = read(fd, bytes.data(), bytes.size());
    close(fd);
    if (got != key_len) return false;
    std::copy(bytes.begin(), bytes.begin() + key_len, out);
    return true;
}

void write_shared_key(const std::string& file, int key_len, const unsigned char* key) {
    mkdir(QMD_KDF_CACHE_DIR, 0700);
    // Whole or not at all: another program may read it at any moment.
    const std::string part = file + "." + std::to_string(getpid());
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool whole = write(fd, key, static_cast<size_t>(key_len)) == key_len;
    close(fd);
    if (!whole || rename(part.c_str(), file.c_str()) != 0) unlink(part.c_str());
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
    const bool shared = salt_len == static_cast<int>(sizeof(qmd_test::kTestDatabaseSalt)) &&
                        std::memcmp(salt, qmd_test::kTestDatabaseSalt, sizeof(qmd_test::kTestDatabaseSalt)) == 0;
    const std::string file = shared ? shared_key_file(pass, pass_len, iterations, digest, key_len) : "";
    int ok = 0;
    if (!file.empty() && read_shared_key(file, key_len, out)) {
        ok = 1;
    } else {
        ok = real(pass, pass_len, salt, salt_len, iterations, digest, key_len, out);
        if (ok == 1 && !file.empty()) write_shared_key(file, key_len, out);
    }
    if (ok == 1) {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.keys.emplace(std::move(key), std::vector<unsigned char>(out, out + key_len));
    }
    return ok;
}

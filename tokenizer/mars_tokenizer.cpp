#include "tokenizer/mars_tokenizer.h"

#include <cstring>

namespace com {
namespace pluginsystem {
namespace tokenizer {

const char* const kMarsTokenizerName = "mars";

namespace {

bool is_ascii_letter(unsigned char b) {
    // A locale-independent range test: isalpha() on a signed char is
    // undefined for bytes above 0x7F and varies with the locale.
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

int fts5_api_of(sqlite3* db, fts5_api** api) {
    *api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        return rc;
    }
    sqlite3_bind_pointer(stmt, 1, api, "fts5_api_ptr", nullptr);
    rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    }
    return *api != nullptr ? SQLITE_OK : SQLITE_ERROR;
}

int mars_auto_extension(sqlite3* db, char** /*error*/, const sqlite3_api_routines* /*api*/) {
    // A failure here would fail the whole open; a connection without the
    // tokenizer still serves every table that does not name it.
    const int rc = register_mars_tokenizer(db);
    if (rc != SQLITE_OK) {
        sqlite3_log(rc, "mars tokenizer registration failed");
    }
    return SQLITE_OK;
}

}  // namespace

int char_class(unsigned char b) {
    if (b == 0xFC || b == 0xFD) return 6;
    if ((b >= 0xF8 && b <= 0xFB) || b == 0xFE || b == 0xFF) return 5;
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    if (b >= '0' && b <= '9') return 0;
    if (is_ascii_letter(b)) return 1;
    return -1;
}

int utf8_char_length(unsigned char b) {
    int c = char_class(b);
    return c >= 2 ? c : 1;
}

int CharTokenizerSplit(void* context, const char* text, int length, TokenCallback callback) {
    if (text == nullptr || length <= 0) {
        return SQLITE_OK;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    int i = 0;
    while (i < length) {
        const int c = char_class(bytes[i]);
        if (c < 0) {
            ++i;
            continue;
        }
        int end = i;
        if (c >= 2) {
            end = (length - i < c) ? length : i + c;
        } else {
            while (end < length && char_class(bytes[end]) == c) {
                ++end;
            }
        }
        const int token_len = end - i;
        char* token = static_cast<char*>(sqlite3_malloc(token_len + 1));
        if (token == nullptr) {
            return SQLITE_NOMEM;
        }
        std::memcpy(token, text + i, static_cast<size_t>(token_len));
        token[token_len] = '\0';
        if (c == 1) {
            for (int k = 0; k < token_len; ++k) {
                if (token[k] >= 'A' && token[k] <= 'Z') {
                    token[k] = static_cast<char>(token[k] - 'A' + 'a');
                }
            }
        }
        const int rc = callback(context, 0, token, token_len, i, end);
        sqlite3_free(token);
        if (rc != SQLITE_OK) {
            return rc;
        }
        i = end;
    }
    return SQLITE_OK;
}

int CharTokenizerCreate(void* /*user_data*/, const char** /*args*/, int /*arg_count*/, Fts5Tokenizer** out) {
    // The instance holds nothing; FTS5 only needs a distinct non-null handle.
    void* instance = sqlite3_malloc(8);
    if (instance == nullptr) {
        *out = nullptr;
        return SQLITE_NOMEM;
    }
    std::memset(instance, 0, 8);
    *out = static_cast<Fts5Tokenizer*>(instance);
    return SQLITE_OK;
}

void CharTokenizerDelete(Fts5Tokenizer* tokenizer) {
    sqlite3_free(tokenizer);
}

int CharTokenizerTokenize(Fts5Tokenizer* /*tokenizer*/, void* context, int /*flags*/, const char* text, int length,
                          TokenCallback callback) {
    return CharTokenizerSplit(context, text, length, callback);
}

int register_mars_tokenizer(sqlite3* db) {
    if (db == nullptr) {
        return SQLITE_MISUSE;
    }
    fts5_api* api = nullptr;
    int rc = fts5_api_of(db, &api);
    if (rc != SQLITE_OK) {
        return rc;
    }
    fts5_tokenizer methods = {CharTokenizerCreate, CharTokenizerDelete, CharTokenizerTokenize};
    return api->xCreateTokenizer(api, kMarsTokenizerName, nullptr, &methods, nullptr);
}

int register_mars_tokenizer_for_all_connections() {
    // SQLite declares the entry point as void(*)(void) and calls it with the
    // extension signature; registering the same function twice is a no-op.
    return sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&mars_auto_extension));
}

}  // namespace tokenizer
}  // namespace pluginsystem
}  // namespace com

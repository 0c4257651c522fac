// The "mars" FTS5 tokenizer: single multi-byte characters, runs of ASCII
// letters (folded to lower case) and runs of digits; everything else separates.
#pragma once

#include "sqlite3.h"

namespace com {
namespace pluginsystem {
namespace tokenizer {

// Name under which FTS5 knows the tokenizer.
extern const char* const kMarsTokenizerName;

// FTS5's token callback (xToken).
typedef int (*TokenCallback)(void* context, int flags, const char* token, int token_len, int start, int end);

// -1 separator, 0 digit, 1 ASCII letter, 2..6 lead byte of a sequence of that length.
int char_class(unsigned char b);
// Length of the sequence that lead byte b starts (1 for a single byte).
int utf8_char_length(unsigned char b);

// Splits text[0, length) and hands every token to callback; stops with the
// callback's non-zero code, returns SQLITE_NOMEM when a copy cannot be made.
int CharTokenizerSplit(void* context, const char* text, int length, TokenCallback callback);

// FTS5 tokenizer methods.
int CharTokenizerCreate(void* user_data, const char** args, int arg_count, Fts5Tokenizer** out);
void CharTokenizerDelete(Fts5Tokenizer* tokenizer);
int CharTokenizerTokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int length,
                          TokenCallback callback);

// Registers "mars" on one connection through its fts5_api; SQLITE_OK or a code.
int register_mars_tokenizer(sqlite3* db);

// Makes every connection opened afterwards in this process carry "mars"
// (an automatic extension); idempotent and thread-safe. SQLITE_OK or a code.
int register_mars_tokenizer_for_all_connections();

}  // namespace tokenizer
}  // namespace pluginsystem
}  // namespace com

// The salt every plugin database the suites write starts from: SQLCipher
// derives a file's key from the passphrase and its salt in 256 000 rounds,
// so with one salt the key is derived once per build (kdf_memo.cpp keeps
// it), not once per file. Files the library itself creates keep a random one.
#pragma once

namespace qmd_test {

constexpr unsigned char kTestDatabaseSalt[16] = {0x71, 0x6d, 0x64, 0x2d, 0x74, 0x65, 0x73, 0x74,
                                                 0x2d, 0x73, 0x61, 0x6c, 0x74, 0x2d, 0x30, 0x31};
// The same, as SQLCipher's "cipher_salt" takes it.
constexpr char kTestDatabaseSaltPragma[] = "PRAGMA cipher_salt = \"x'716d642d746573742d73616c742d3031'\"";

}  // namespace qmd_test

// The gzip file format (and the deflate encoding) over a body in memory: raw inflate of every member,
// each member's CRC-32 checked, bytes that do not start a member copied as
// they are. A damaged stream only ends the inflation early.
#pragma once

#include <cstddef>
#include <string>

namespace com::pluginsystem::base::http {

enum class GzipStatus {
    Ok,        // |out| holds the inflated body (possibly a prefix of a damaged one)
    TooLarge,  // the inflated body would pass |max_output|; |out| is empty
    NoMemory,  // the output could not grow or inflate could not start; |out| is empty
};

GzipStatus gunzip_body(const unsigned char* data, size_t size, size_t max_output, std::string& out);

// The "deflate" content encoding, which servers send either as a zlib
// stream or as raw deflate data: told apart by the zlib header. As with
// gzip, a damaged stream only ends the inflation early.
GzipStatus inflate_body(const unsigned char* data, size_t size, size_t max_output, std::string& out);

}  // namespace com::pluginsystem::base::http

// The gzip and deflate body readers over arbitrary bytes, with a small
// output cap.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/http_gzip.h"

using com::pluginsystem::base::http::gunzip_body;
using com::pluginsystem::base::http::GzipStatus;
using com::pluginsystem::base::http::inflate_body;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string out;
    const size_t cap = 1 << 20;
    for (auto reader : {&gunzip_body, &inflate_body}) {
        const GzipStatus status = reader(data, size, cap, out);
        if (out.size() > cap) std::abort();
        if (status != GzipStatus::Ok && !out.empty()) std::abort();
    }
    return 0;
}

/*
 * Turns a compressed HTTP body held in memory into plain bytes with zlib, under an output limit
 * set by the caller. For gzip, Reader walks the input and parses member headers and trailers by
 * hand, while zlib sees just the raw deflate data between them; Output enforces the limit on each
 * append. Both entry functions inflate through a small fixed window until the stream ends, stalls
 * or breaks. Damaged input still returns Ok with whatever was inflated, whereas TooLarge and
 * NoMemory leave the output empty.
 */
#include "base/http_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace com::pluginsystem::base::http {

namespace {

constexpr size_t kWindow = 4096;
constexpr int kEnd = -1;

enum class Header { Gzip, PassThrough, End, Bad };

class Reader {
public:
    Reader(const unsigned char* data, size_t size) : _data(data), _size(size) {}

    // A read past the end sets _end and does not move _pos. The flag stays set, so member_header
    // can read many fields and test it once.
    int byte() { return _pos < _size ? _data[_pos++] : (_end = true, kEnd); }
    bool ended() const { return _end; }
    size_t left() const { return _size - _pos; }
    const unsigned char* here() const { return _data + _pos; }
    void advance(size_t n) { _pos += n; }
    void put_back(size_t n) { _pos -= n; }

    void skip_until_zero() {
        for (int c = byte(); c != 0 && c != kEnd; c = byte()) {}
    }

    Header member_header() {
        const int first = byte();
        if (first == kEnd) return Header::End;
        if (first != 0x1F) {
            put_back(1);
            return Header::PassThrough;
        }
        const int second = byte();
        if (second != 0x8B) {
            // A body ending in a lone 0x1F puts back one byte, not two, since the failed read
            // consumed nothing. _end is cleared because that byte is now plain data to copy.
            put_back(second == kEnd ? 1 : 2);
            _end = false;
            return Header::PassThrough;
        }
        const int method = byte();
        const int flags = byte();
        if (method != 8 || flags == kEnd || (flags & 0xE0) != 0) return Header::Bad;
        // Modification time, extra flags and operating system, which inflation does not need.
        for (int i = 0; i < 6; ++i) byte();
        if (flags & 0x04) {
            const int low = byte();
            const int high = byte();
            if (low != kEnd && high != kEnd) {
                // Low byte first: 0x05 then 0x01 gives 261. The skip is capped at the bytes left,
                // because left() would wrap if _pos passed _size.
                const size_t length = static_cast<size_t>(low | (high << 8));
                advance(std::min(length, left()));
            }
        }
        if (flags & 0x08) skip_until_zero();
        if (flags & 0x10) skip_until_zero();
        if (flags & 0x02) {
            byte();
            byte();
        }
        return _end ? Header::Bad : Header::Gzip;
    }

    // Four bytes little endian; false at the end of input.
    bool word(uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = byte();
            if (c == kEnd) return false;
            value |= static_cast<uint32_t>(c) << (8 * i);
        }
        return true;
    }

private:
    const unsigned char* _data;
    size_t _size;
    size_t _pos = 0;
    bool _end = false;
};

class Output {
public:
    Output(std::string& out, size_t max) : _out(out), _max(max) {}
    bool append(const unsigned char* bytes, size_t n) {
        // The subtraction cannot wrap: both callers clear the string first, and no append takes it
        // past _max.
        if (n > _max - _out.size()) return false;
        _out.append(reinterpret_cast<const char*>(bytes), n);
        return true;
    }

private:
    std::string& _out;
    size_t _max;
};

}  // namespace

GzipStatus gunzip_body(const unsigned char* data, size_t size, size_t max_output, std::string& out) {
    out.clear();
    if (!data) size = 0;
    Reader in(data, size);
    Output output(out, max_output);
    z_stream stream{};
    // Negative window bits select raw deflate with a 32 KiB window, so zlib expects no header or
    // trailer around the data.
    if (inflateInit2(&stream, -15) != Z_OK) return GzipStatus::NoMemory;
    unsigned char window[kWindow];
    GzipStatus status = GzipStatus::Ok;
    try {
        Header header = in.member_header();
        while (header == Header::Gzip) {
            uLong crc = crc32(0L, Z_NULL, 0);
            int result = Z_OK;
            while (result == Z_OK) {
                // avail_in is narrower than size_t on 64-bit platforms, so input goes in slices of
                // at most 1 MiB. Bytes that inflate leaves unread are offered again in the next
                // round.
                const size_t chunk = std::min<size_t>(in.left(), 1u << 20);
                stream.next_in = const_cast<Bytef*>(in.here());
                stream.avail_in = static_cast<uInt>(chunk);
                stream.next_out = window;
                stream.avail_out = kWindow;
                result = inflate(&stream, Z_NO_FLUSH);
                in.advance(chunk - stream.avail_in);
                const size_t produced = kWindow - stream.avail_out;
                crc = crc32(crc, window, static_cast<uInt>(produced));
                if (!output.append(window, produced)) {
                    status = GzipStatus::TooLarge;
                    break;
                }
                // No progress with no input left: the stream was cut.
                if (result == Z_BUF_ERROR || (result == Z_OK && produced == 0 && in.left() == 0)) break;
            }
            // Status is tested as well, because the window that broke the limit may also have come
            // with Z_STREAM_END.
            if (status != GzipStatus::Ok || result != Z_STREAM_END) break;
            uint32_t stored_crc = 0;
            uint32_t stored_length = 0;
            // On a mismatch the member's output is kept, and header is still Gzip, so the
            // remaining bytes are not copied below.
            if (!in.word(stored_crc) || stored_crc != static_cast<uint32_t>(crc)) break;
            if (!in.word(stored_length)) break;
            header = in.member_header();
            // The reset keeps raw mode and reuses the allocated state for the next member.
            if (header == Header::Gzip) inflateReset(&stream);
        }
        // Copies the whole body when it never began as gzip, or the bytes trailing the last
        // member.
        if (status == GzipStatus::Ok && header == Header::PassThrough) {
            if (!output.append(in.here(), in.left())) status = GzipStatus::TooLarge;
        }
    } catch (const std::bad_alloc&) {
        status = GzipStatus::NoMemory;
    }
    inflateEnd(&stream);
    // Swapping with an empty string gives up the storage too, which clear() need not do.
    if (status != GzipStatus::Ok) std::string().swap(out);
    return status;
}

namespace {
// CMF names deflate with a window of at most 32 KiB, and CMF FLG is a
// multiple of 31 (RFC 1950).
bool has_zlib_header(const unsigned char* data, size_t size) {
    // For example 0x78 0x9C passes: low nibble 8, high nibble 7, and 0x789C is 30876, or 31 times
    // 996.
    return size >= 2 && (data[0] & 0x0F) == 8 && (data[0] >> 4) <= 7 && ((data[0] << 8) | data[1]) % 31 == 0;
}
}  // namespace

GzipStatus inflate_body(const unsigned char* data, size_t size, size_t max_output, std::string& out) {
    out.clear();
    if (!data) size = 0;
    Output output(out, max_output);
    z_stream stream{};
    // With 15, zlib parses the header and checks the Adler-32 trailer itself.
    if (inflateInit2(&stream, has_zlib_header(data, size) ? 15 : -15) != Z_OK) return GzipStatus::NoMemory;
    unsigned char window[kWindow];
    GzipStatus status = GzipStatus::Ok;
    size_t pos = 0;
    try {
        int result = Z_OK;
        while (result == Z_OK) {
            const size_t chunk = std::min<size_t>(size - pos, 1u << 20);
            stream.next_in = const_cast<Bytef*>(data + pos);
            stream.avail_in = static_cast<uInt>(chunk);
            stream.next_out = window;
            stream.avail_out = kWindow;
            result = inflate(&stream, Z_NO_FLUSH);
            pos += chunk - stream.avail_in;
            const size_t produced = kWindow - stream.avail_out;
            if (!output.append(window, produced)) {
                status = GzipStatus::TooLarge;
                break;
            }
            // Stops on input that ends mid-stream. Any result other than Z_OK leaves through the
            // loop condition, with status still Ok.
            if (result == Z_OK && produced == 0 && pos == size) break;
        }
    } catch (const std::bad_alloc&) {
        status = GzipStatus::NoMemory;
    }
    inflateEnd(&stream);
    if (status != GzipStatus::Ok) std::string().swap(out);
    return status;
}

}  // namespace com::pluginsystem::base::http

#include "bench/platform/raw_socket_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qmd_bench {

namespace {

enum Op : uint32_t { kPingPong = 1, kSink = 2, kSource = 3 };

// Records as large as a pipe's fragments: half the send buffer less the
// kernel's overhead, and not a whole number of pages. Both ends have the same
// buffer, so writer and reader agree on the split of a long message.
constexpr size_t kMaxRecordBytes = 256 * 1024 - 512;

// The record for bulk messages on |fd|; looked up once per bulk transfer,
// not per record.
size_t BulkRecordBytes(int fd) {
    int sndbuf = 0;
    socklen_t optlen = sizeof(sndbuf);
    size_t fit = kMaxRecordBytes;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) == 0 && sndbuf > 1024)
        fit = static_cast<size_t>(sndbuf) / 2 - 512;
    return std::min(kMaxRecordBytes, fit);
}

size_t RecordBytes(int fd, size_t len) {
    return len <= 64 * 1024 ? len : BulkRecordBytes(fd);
}

bool SendRecords(int fd, const char* p, size_t len, size_t record) {
    while (len > 0) {
        ssize_t n = send(fd, p, std::min(len, record), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadRecords(int fd, char* p, size_t len, size_t record) {
    while (len > 0) {
        ssize_t n = read(fd, p, std::min(len, record));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A message buffer that starts on a page, as the kernel's records do: the
// copies in and out of the socket then run at the same relative alignment
// (16 bytes off a page, as from malloc, they took ~15% longer).
class PageBuffer {
public:
    char* get(size_t len) {
        if (len > size_) {
            const size_t rounded = (len + kPage - 1) / kPage * kPage;
            data_.reset(static_cast<char*>(std::aligned_alloc(kPage, rounded)));
            if (!data_) std::abort();
            std::memset(data_.get(), 'x', rounded);
            size_ = rounded;
        }
        return data_.get();
    }

private:
    static constexpr size_t kPage = 4096;
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    size_t size_ = 0;
};

// The parent's, kept across calls as the pipes keep theirs.
char* KeptBuffer(size_t len) {
    thread_local PageBuffer buffer;
    return buffer.get(len);
}

struct Command {
    uint32_t op;
    uint32_t message_bytes;
    uint64_t count;
};

}  // namespace

bool WriteAll(int fd, const void* data, size_t len) {
    return SendRecords(fd, static_cast<const char*>(data), len, RecordBytes(fd, len));
}

bool ReadAll(int fd, void* data, size_t len) {
    return ReadRecords(fd, static_cast<char*>(data), len, RecordBytes(fd, len));
}

bool CreateRawChannel(RawChannel* channel) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
    // Larger buffers mean fewer records; the kernel caps the request.
    int want = 4 * 1024 * 1024;
    for (int fd : fds) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
    }
    channel->parent_fd = fds[0];
    channel->child_fd = fds[1];
    return true;
}

void ServeRawChannel(int fd) {
    PageBuffer page_buffer;
    Command cmd;
    while (ReadAll(fd, &cmd, sizeof(cmd))) {
        const size_t len = cmd.message_bytes;
        char* buffer = page_buffer.get(len ? len : 1);
        const size_t record = RecordBytes(fd, len);
        bool ok = true;
        for (uint64_t i = 0; ok && i < cmd.count; ++i) {
            if (cmd.op == kPingPong) {
                ok = ReadRecords(fd, buffer, len, record) && SendRecords(fd, buffer, len, record);
            } else if (cmd.op == kSink) {
                ok = ReadRecords(fd, buffer, len, record);
            } else if (cmd.op == kSource) {
                ok = SendRecords(fd, buffer, len, record);
            }
        }
        char ack = 1;
        if (!ok || (cmd.op == kSink && !WriteAll(fd, &ack, 1))) break;
    }
    close(fd);
}

bool RawRoundTrips(int fd, size_t message_bytes, uint64_t iterations) {
    Command cmd{kPingPong, static_cast<uint32_t>(message_bytes), iterations};
    if (!WriteAll(fd, &cmd, sizeof(cmd))) return false;
    char* buffer = KeptBuffer(message_bytes);
    const size_t record = RecordBytes(fd, message_bytes);
    for (uint64_t i = 0; i < iterations; ++i) {
        if (!SendRecords(fd, buffer, message_bytes, record) || !ReadRecords(fd, buffer, message_bytes, record))
            return false;
    }
    return true;
}

bool RawSendBulk(int fd, size_t message_bytes, uint64_t count) {
    Command cmd{kSink, static_cast<uint32_t>(message_bytes), count};
    if (!WriteAll(fd, &cmd, sizeof(cmd))) return false;
    char* buffer = KeptBuffer(message_bytes);
    const size_t record = RecordBytes(fd, message_bytes);
    for (uint64_t i = 0; i < count; ++i) {
        if (!SendRecords(fd, buffer, message_bytes, record)) return false;
    }
    char ack = 0;
    return ReadAll(fd, &ack, 1);
}

bool RawReceiveBulk(int fd, size_t message_bytes, uint64_t count) {
    Command cmd{kSource, static_cast<uint32_t>(message_bytes), count};
    if (!WriteAll(fd, &cmd, sizeof(cmd))) return false;
    char* buffer = KeptBuffer(message_bytes);
    const size_t record = RecordBytes(fd, message_bytes);
    for (uint64_t i = 0; i < count; ++i) {
        if (!ReadRecords(fd, buffer, message_bytes, record)) return false;
    }
    return true;
}

}  // namespace qmd_bench

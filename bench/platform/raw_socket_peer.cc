#include "bench/platform/raw_socket_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qmd_bench {

namespace {

enum Op : uint32_t { kPingPong = 1, kSink = 2, kSource = 3 };

// Records as large as a pipe's fragments: half the send buffer less the
// kernel's overhead, and not a whole number of pages. Both ends have the same
// buffer, so writer and reader agree on the split of a long message.
constexpr size_t kMaxRecordBytes = 256 * 1024 - 512;

size_t RecordBytes(int fd, size_t len) {
    if (len <= 64 * 1024) return len;
    int sndbuf = 0;
    socklen_t optlen = sizeof(sndbuf);
    size_t fit = kMaxRecordBytes;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) == 0 && sndbuf > 1024)
        fit = static_cast<size_t>(sndbuf) / 2 - 512;
    return std::min({len, kMaxRecordBytes, fit});
}

struct Command {
    uint32_t op;
    uint32_t message_bytes;
    uint64_t count;
};

}  // namespace

bool WriteAll(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, RecordBytes(fd, len), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t len) {
    char* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = read(fd, p, RecordBytes(fd, len));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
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
    std::vector<char> buffer;
    Command cmd;
    while (ReadAll(fd, &cmd, sizeof(cmd))) {
        buffer.resize(cmd.message_bytes ? cmd.message_bytes : 1);
        bool ok = true;
        for (uint64_t i = 0; ok && i < cmd.count; ++i) {
            if (cmd.op == kPingPong) {
                ok = ReadAll(fd, buffer.data(), cmd.message_bytes) && WriteAll(fd, buffer.data(), cmd.message_bytes);
            } else if (cmd.op == kSink) {
                ok = ReadAll(fd, buffer.data(), cmd.message_bytes);
            } else if (cmd.op == kSource) {
                ok = WriteAll(fd, buffer.data(), cmd.message_bytes);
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
    std::vector<char> buffer(message_bytes, 'x');
    for (uint64_t i = 0; i < iterations; ++i) {
        if (!WriteAll(fd, buffer.data(), message_bytes) || !ReadAll(fd, buffer.data(), message_bytes)) return false;
    }
    return true;
}

bool RawSendBulk(int fd, size_t message_bytes, uint64_t count) {
    Command cmd{kSink, static_cast<uint32_t>(message_bytes), count};
    if (!WriteAll(fd, &cmd, sizeof(cmd))) return false;
    std::vector<char> buffer(message_bytes, 'x');
    for (uint64_t i = 0; i < count; ++i) {
        if (!WriteAll(fd, buffer.data(), message_bytes)) return false;
    }
    char ack = 0;
    return ReadAll(fd, &ack, 1);
}

bool RawReceiveBulk(int fd, size_t message_bytes, uint64_t count) {
    Command cmd{kSource, static_cast<uint32_t>(message_bytes), count};
    if (!WriteAll(fd, &cmd, sizeof(cmd))) return false;
    std::vector<char> buffer(message_bytes);
    for (uint64_t i = 0; i < count; ++i) {
        if (!ReadAll(fd, buffer.data(), message_bytes)) return false;
    }
    return true;
}

}  // namespace qmd_bench

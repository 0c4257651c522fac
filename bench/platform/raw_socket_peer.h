// Baseline for IPC benchmarks: plain socketpair traffic between a parent and
// a child process, with no framework in between.
//
// Usage: CreateRawChannel() in the parent; hand the child's descriptor to the
// child (keep it out of close-on-exec, e.g. with LaunchOptions::fds_to_remap)
// and run ServeRawChannel(fd) there (on any thread; it returns when the parent
// closes its end). The parent then calls the Raw* measurements on its end.
//
// Threading: one measurement at a time per channel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmd_bench {

struct RawChannel {
    int parent_fd = -1;
    int child_fd = -1;
};

// All of `len` bytes, through EINTR and short counts; false once the peer
// has gone (or on an error). On a seqpacket socket both sides must use the
// same sequence of lengths, so every record is read whole.
bool WriteAll(int fd, const void* data, size_t len);
bool ReadAll(int fd, void* data, size_t len);

// A SOCK_SEQPACKET socketpair, the kind a message pipe runs on; both ends
// close-on-exec. False on failure.
bool CreateRawChannel(RawChannel* channel);

// Child side: answers the parent's commands until its end closes.
void ServeRawChannel(int fd);

// Parent side. Each returns false when the peer broke off.
// `iterations` round trips of `message_bytes` each way (blocking read/write).
bool RawRoundTrips(int fd, size_t message_bytes, uint64_t iterations);
// Parent writes `count` messages of `message_bytes`; returns once the child
// has read them all.
bool RawSendBulk(int fd, size_t message_bytes, uint64_t count);
// Child writes `count` messages of `message_bytes`; returns once all are read.
bool RawReceiveBulk(int fd, size_t message_bytes, uint64_t count);

}  // namespace qmd_bench

// Packing and unpacking of SCM_RIGHTS descriptors, shared by the pipes and
// the invitation channel.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <vector>

#include "platform/base/scoped_fd.h"

namespace mojo {
namespace core {

// Control-buffer size for up to `max_fds` descriptors.
constexpr size_t DescriptorControlSize(size_t max_fds) {
    return CMSG_SPACE(sizeof(int) * max_fds);
}

// Points `msg` at `control` holding `fds`; leaves it without control data
// when there are none. `control` must hold DescriptorControlSize(fds.size())
// bytes and be cmsghdr-aligned. The descriptors stay owned by `fds`.
inline void AttachDescriptors(msghdr* msg, char* control, const std::vector<base::ScopedFD>& fds) {
    if (fds.empty()) return;
    msg->msg_control = control;
    msg->msg_controllen = DescriptorControlSize(fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    int* out = reinterpret_cast<int*>(CMSG_DATA(cmsg));
    for (size_t i = 0; i < fds.size(); ++i) out[i] = fds[i].get();
}

// Takes ownership of every descriptor a received `msg` carries, in order.
inline void TakeDescriptors(msghdr* msg, std::vector<base::ScopedFD>* out) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (size_t i = 0; i < count; ++i) out->emplace_back(in[i]);
    }
}

}  // namespace core
}  // namespace mojo

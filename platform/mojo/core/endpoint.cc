#include "platform/mojo/core/endpoint.h"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/mojo/bindings/lib/log.h"
#include "platform/mojo/core.h"
#include "platform/mojo/core/core_state.h"
#include "platform/mojo/core/descriptor_passing.h"
#include "platform/mojo/core/watch_context.h"

namespace mojo {
namespace core {

namespace {

std::atomic<uint64_t> g_next_endpoint_id{1};

enum class SendResult { kSent, kWouldBlock, kBroken };

// Turns given to other threads when a write finds the socket full, before
// the rest of the message is queued.
constexpr int kTurnsBeforeQueueing = 2;

// Not a whole number of pages: then every fragment of a message would meet
// the kernel's page-aligned buffers at the same offset, and at an unlucky one
// every copy out of the socket is slow (1 MiB sends on one CPU measured 1.7x
// slower with 256 KiB payloads).
constexpr size_t kFragmentPayloadBytes = kMaxFragmentBytes - 512;

SendResult SendFragment(int fd, const FragmentHeader& header, const void* data, size_t len,
                        const std::vector<base::ScopedFD>& fds) {
    iovec iov[2];
    iov[0].iov_base = const_cast<FragmentHeader*>(&header);
    iov[0].iov_len = sizeof(header);
    iov[1].iov_base = const_cast<void*>(data);
    iov[1].iov_len = len;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = len ? 2 : 1;
    alignas(cmsghdr) char control[DescriptorControlSize(kMaxHandlesPerMessage)];
    AttachDescriptors(&msg, control, fds);
    for (;;) {
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return SendResult::kSent;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::kWouldBlock;
        return SendResult::kBroken;
    }
}

// Left unfilled: a reader's first message would otherwise fault in and clear
// all of it, where recvmsg touches only the pages a datagram reaches.
uint8_t* Scratch() {
    thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[kMaxFragmentBytes]);
    return scratch.get();
}

// Where a message read ahead lands before it is copied into its endpoint.
uint8_t* AheadScratch() {
    thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[kMaxFragmentBytes]);
    return scratch.get();
}

// Largest buffer an endpoint keeps for the message it read ahead.
constexpr size_t kKeptAheadBytes = 64 * 1024;

}  // namespace

Endpoint::Endpoint(base::ScopedFD fd) : id_(g_next_endpoint_id.fetch_add(1)), fd_(std::move(fd)) {
    int sndbuf = 0;
    socklen_t len = sizeof(sndbuf);
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) == 0 && sndbuf > 0) {
        // Leave room for two fragments in flight and the kernel's overhead.
        size_t fit = static_cast<size_t>(sndbuf) / 2;
        fit = fit > 512 ? fit - 512 : 512;
        fragment_bytes_ = std::min(kFragmentPayloadBytes, fit);
    }
}

Endpoint::~Endpoint() {
    CloseSocket();
}

bool Endpoint::CreatePair(std::shared_ptr<Endpoint>* a, std::shared_ptr<Endpoint>* b) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
    // Larger buffers mean fewer fragments; the kernel caps the request.
    int want = 4 * 1024 * 1024;
    for (int fd : fds) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
    }
    *a = std::make_shared<Endpoint>(base::ScopedFD(fds[0]));
    *b = std::make_shared<Endpoint>(base::ScopedFD(fds[1]));
    return true;
}

MojoResult Endpoint::Write(const void* bytes, size_t num_bytes, std::vector<base::ScopedFD> fds) {
    const auto* data = static_cast<const uint8_t*>(bytes);
    bool queued_now = false;
    size_t overflow = 0;
    {
        base::AutoLock lock(write_mu_);
        if (write_closed_ || !fd_.is_valid()) return MOJO_RESULT_INVALID_ARGUMENT;
        if (write_broken_.load(std::memory_order_acquire) || peer_closed_.load(std::memory_order_acquire))
            return MOJO_RESULT_FAILED_PRECONDITION;
        if (!outgoing_.empty() &&
            queued_bytes_.load(std::memory_order_relaxed) >= GetConfiguration().max_queued_num_bytes) {
            // A peer that takes nothing of this much is gone: both ends see
            // the pipe broken, as after a failed send.
            overflow = queued_bytes_.load(std::memory_order_relaxed);
            write_broken_.store(true, std::memory_order_release);
            ClearQueuedLocked();
            shutdown(fd_.get(), SHUT_RDWR);
        }
        if (!overflow) {
            bool queued = !outgoing_.empty();
            size_t offset = 0;
            bool first = true;
            do {
                size_t len = std::min(fragment_bytes_, num_bytes - offset);
                FragmentHeader header{first ? kFirstFragmentMagic : kNextFragmentMagic,
                                      first ? static_cast<uint32_t>(fds.size()) : 0u, num_bytes};
                std::vector<base::ScopedFD> no_fds;
                std::vector<base::ScopedFD>& fragment_fds = first ? fds : no_fds;
                if (!queued) {
                    SendResult r = SendFragment(fd_.get(), header, data + offset, len, fragment_fds);
                    // A full socket. A reader on this CPU waits for it: given
                    // a turn, it drains the socket and the rest goes from here
                    // instead of being copied into the queue for the IO
                    // thread. A reader with a CPU of its own drains meanwhile
                    // and the yield returns at once. write_mu_ stays held (the
                    // fragments must follow one another): a yield never blocks.
                    for (int turn = 0; r == SendResult::kWouldBlock && turn < kTurnsBeforeQueueing; ++turn) {
                        sched_yield();
                        r = SendFragment(fd_.get(), header, data + offset, len, fragment_fds);
                    }
                    if (r == SendResult::kBroken) {
                        write_broken_.store(true, std::memory_order_release);
                        ClearQueuedLocked();
                        return MOJO_RESULT_FAILED_PRECONDITION;
                    }
                    if (r == SendResult::kWouldBlock) {
                        queued = true;
                        queued_now = true;
                    }
                }
                if (queued) {
                    OutFragment fragment;
                    fragment.header = header;
                    if (len) {
                        fragment.payload.reset(new uint8_t[len]);
                        std::memcpy(fragment.payload.get(), data + offset, len);
                    }
                    fragment.payload_bytes = len;
                    fragment.fds = std::move(fragment_fds);
                    PushQueuedLocked(std::move(fragment));
                }
                offset += len;
                first = false;
            } while (offset < num_bytes);
        }
    }
    if (overflow) {
        internal::LogBindingsError("message pipe: " + std::to_string(overflow) +
                                   " bytes queued for a peer that does not read; the pipe is broken");
        return MOJO_RESULT_FAILED_PRECONDITION;
    }
    if (queued_now) EnsureRegistered();
    return MOJO_RESULT_OK;
}

size_t Endpoint::QueuedCost(const OutFragment& fragment) {
    // The allocator's and the deque's share counted as one cache line.
    return sizeof(OutFragment) + fragment.payload_bytes + fragment.fds.capacity() * sizeof(base::ScopedFD) + 64;
}

void Endpoint::PushQueuedLocked(OutFragment fragment) {
    queued_bytes_.fetch_add(QueuedCost(fragment), std::memory_order_relaxed);
    outgoing_.push_back(std::move(fragment));
}

void Endpoint::ClearQueuedLocked() {
    outgoing_.clear();
    queued_bytes_.store(0, std::memory_order_relaxed);
}

bool Endpoint::OutputBacklogged() const {
    return queued_bytes_.load(std::memory_order_relaxed) > GetConfiguration().queue_high_water_num_bytes;
}

void Endpoint::FlushLocked(bool* drained, bool* broken) {
    *broken = false;
    while (!outgoing_.empty() && fd_.is_valid()) {
        const OutFragment& next = outgoing_.front();
        SendResult r = SendFragment(fd_.get(), next.header, next.payload.get(), next.payload_bytes, next.fds);
        if (r == SendResult::kWouldBlock) break;
        if (r == SendResult::kBroken) {
            write_broken_.store(true, std::memory_order_release);
            ClearQueuedLocked();
            *broken = true;
            break;
        }
        queued_bytes_.fetch_sub(QueuedCost(outgoing_.front()), std::memory_order_relaxed);
        outgoing_.pop_front();
    }
    *drained = outgoing_.empty();
}

void Endpoint::EnsureRegistered() {
    uint64_t session = CurrentSession();
    if (session == 0) return;
    base::AutoLock lock(mu_);
    bool want_output;
    {
        base::AutoLock wlock(write_mu_);
        // A closed endpoint stays registered only to drain its queue.
        if (!fd_.is_valid() || (closed_ && !lingering_)) return;
        want_output = !outgoing_.empty();
    }
    bool add = registered_session_ != session;
    if (!add && want_output == output_interest_) return;
    if (SessionWatch(shared_from_this(), fd_.get(), add, want_output, session)) {
        registered_session_ = session;
        output_interest_ = want_output;
    }
}

bool Endpoint::PeekLocked() {
    if (ahead_.full) return true;
    FragmentHeader header;
    for (;;) {
        ssize_t n = recv(fd_.get(), &header, sizeof(header), MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            drained_ = false;
            return true;
        }
        if (n == 0) {
            peer_closed_.store(true, std::memory_order_release);
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            SeenEmptyLocked();
            return false;
        }
        BreakLocked();
        return false;
    }
}

void Endpoint::BreakLocked() {
    // A broken stream cannot be resynchronised: end the pipe for both sides.
    if (fd_.is_valid()) shutdown(fd_.get(), SHUT_RDWR);
    peer_closed_.store(true, std::memory_order_release);
    partial_active_ = false;
    partial_.clear();
    partial_.shrink_to_fit();
    partial_fds_.clear();
    ClearAheadLocked();
}

void Endpoint::SeenEmptyLocked() {
    maybe_readable_ = false;
    // What the IO thread held back before this look has been read.
    input_unannounced_ = false;
}

bool Endpoint::HoldBackInput() {
    if (direct_readers_.load() == 0) return false;
    input_held_back_.store(true);
    // Read again after the store: a reader that ended meanwhile either took
    // the input or has been seen to end, and then it is announced here.
    return direct_readers_.load() > 0;
}

void Endpoint::TakeHeldBackInputLocked() {
    if (!input_held_back_.load() || !input_held_back_.exchange(false)) return;
    // What OnIoEvent does for input, done late.
    maybe_readable_ = true;
    drained_ = false;
    input_unannounced_ = true;
}

void Endpoint::ClearAheadLocked() {
    ahead_ = AheadDatagram();
    drained_ = false;
}

void Endpoint::AllowReadAhead() {
    base::AutoLock lock(mu_);
    read_ahead_ = true;
}

HandleSignalsState Endpoint::StateLocked(bool known_readable) {
    TakeHeldBackInputLocked();
    bool readable = known_readable || ahead_.full;
    bool peer_closed = peer_closed_.load(std::memory_order_acquire);
    // Without a registration no edge tells us about new data: always look.
    bool may_have_data = maybe_readable_ || registered_session_ == 0 || registered_session_ != CurrentSession();
    if (!readable && !closed_ && !peer_closed && may_have_data && fd_.is_valid()) readable = PeekLocked();
    peer_closed = peer_closed_.load(std::memory_order_acquire);
    HandleSignalsState state;
    state.satisfied_signals =
        (readable ? MOJO_HANDLE_SIGNAL_READABLE : 0) |
        (peer_closed ? MOJO_HANDLE_SIGNAL_PEER_CLOSED : (OutputBacklogged() ? 0 : MOJO_HANDLE_SIGNAL_WRITABLE));
    state.satisfiable_signals = MOJO_HANDLE_SIGNAL_PEER_CLOSED |
                                (peer_closed ? 0 : (MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_WRITABLE));
    return state;
}

Endpoint::Due Endpoint::EvaluateLocked(const WatchRegistration& reg, bool known_readable) {
    HandleSignalsState state = StateLocked(known_readable);
    bool peer_closed = state.peer_closed();
    if (reg.condition == MOJO_TRIGGER_CONDITION_SIGNALS_UNSATISFIED) {
        if ((reg.signals & ~state.satisfied_signals) != 0) return Due::kOk;
        return Due::kNone;
    }
    if (state.satisfies_any(reg.signals & (MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_WRITABLE))) return Due::kOk;
    if (!peer_closed) return Due::kNone;
    // The peer's close is reported once; after that nothing watched can come.
    if ((reg.signals & MOJO_HANDLE_SIGNAL_PEER_CLOSED) && !peer_closed_reported_) {
        peer_closed_reported_ = true;
        return Due::kOk;
    }
    return Due::kFailed;
}

MojoResult Endpoint::Read(std::vector<uint8_t>* payload, std::vector<base::ScopedFD>* fds) {
    base::AutoLock lock(mu_);
    if (closed_ || !fd_.is_valid()) return MOJO_RESULT_INVALID_ARGUMENT;
    return ReadLocked(payload, fds);
}

MojoResult Endpoint::ReadLocked(std::vector<uint8_t>* payload, std::vector<base::ScopedFD>* fds) {
    const size_t max_bytes = GetConfiguration().max_message_num_bytes;
    for (;;) {
        TakeHeldBackInputLocked();
        if (peer_closed_.load(std::memory_order_acquire) && !partial_active_ && !ahead_.full) {
            // Nothing can be left once the peer's end was seen.
            peer_closed_reported_ = true;
            return MOJO_RESULT_FAILED_PRECONDITION;
        }
        if (!ahead_.full && ahead_.bytes.capacity() > kKeptAheadBytes) std::vector<uint8_t>().swap(ahead_.bytes);
        Datagram datagram;
        if (ahead_.full) {
            TakeAheadLocked(&datagram);
        } else if (drained_) {
            // The last read saw the socket empty behind its message: this one
            // would only find EAGAIN. New input is announced as ever.
            drained_ = false;
            SeenEmptyLocked();
            return MOJO_RESULT_SHOULD_WAIT;
        } else {
            const Receive received = ReceiveLocked(&datagram);
            if (received == Receive::kInterrupted) continue;
            if (received == Receive::kEmpty) return MOJO_RESULT_SHOULD_WAIT;
        }
        if (datagram.length <= 0) {
            EndOfStreamLocked(datagram.length < 0);
            continue;
        }
        if (!WellFormedLocked(datagram, max_bytes)) {
            BreakLocked();
            continue;
        }
        if (AssembleLocked(&datagram, payload, fds)) return MOJO_RESULT_OK;
    }
}

void Endpoint::TakeAheadLocked(Datagram* datagram) {
    ahead_.full = false;
    datagram->header = ahead_.header;
    datagram->length = ahead_.length;
    datagram->flags = ahead_.flags;
    datagram->fds = std::move(ahead_.fds);
    ahead_.fds.clear();
    datagram->source = ahead_.bytes.data();
}

Endpoint::Receive Endpoint::ReceiveLocked(Datagram* datagram) {
    iovec iov[2];
    iov[0].iov_base = &datagram->header;
    iov[0].iov_len = sizeof(datagram->header);
    // A first fragment lands in the kept buffer when it is big enough
    // (no copy for large messages), else in the thread's scratch buffer.
    datagram->in_place = partial_active_ || partial_.size() >= kMaxFragmentBytes;
    if (partial_active_) {
        iov[1].iov_base = partial_.data() + partial_filled_;
        iov[1].iov_len = partial_.size() - partial_filled_;
    } else if (datagram->in_place) {
        iov[1].iov_base = partial_.data();
        iov[1].iov_len = partial_.size();
    } else {
        iov[1].iov_base = Scratch();
        iov[1].iov_len = kMaxFragmentBytes;
        datagram->source = Scratch();
    }
    alignas(cmsghdr) char control[DescriptorControlSize(kMaxHandlesPerMessage)];
    mmsghdr mm[2] = {};
    mm[0].msg_hdr.msg_iov = iov;
    mm[0].msg_hdr.msg_iovlen = 2;
    mm[0].msg_hdr.msg_control = control;
    mm[0].msg_hdr.msg_controllen = sizeof(control);
    // A small message may be followed by another: both are taken at
    // once, and a lone one tells that the socket is empty.
    const unsigned int slots = read_ahead_ && !datagram->in_place ? 2 : 1;
    FragmentHeader ahead_header{};
    iovec ahead_iov[2] = {{&ahead_header, sizeof(ahead_header)}, {nullptr, 0}};
    alignas(cmsghdr) char ahead_control[DescriptorControlSize(kMaxHandlesPerMessage)];
    if (slots == 2) {
        ahead_iov[1] = {AheadScratch(), kMaxFragmentBytes};
        mm[1].msg_hdr.msg_iov = ahead_iov;
        mm[1].msg_hdr.msg_iovlen = 2;
        mm[1].msg_hdr.msg_control = ahead_control;
        mm[1].msg_hdr.msg_controllen = sizeof(ahead_control);
    }
    const int got = recvmmsg(fd_.get(), mm, slots, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
    if (got < 0 && errno == EINTR) return Receive::kInterrupted;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        SeenEmptyLocked();
        return Receive::kEmpty;
    }
    datagram->length = got < 0 ? -1 : static_cast<ssize_t>(mm[0].msg_len);
    datagram->flags = mm[0].msg_hdr.msg_flags;
    // Whatever arrives is owned at once, so that every path closes
    // it: an empty datagram may carry descriptors too.
    if (got > 0) TakeDescriptors(&mm[0].msg_hdr, &datagram->fds);
    if (got == 2) {
        ahead_.full = true;
        ahead_.header = ahead_header;
        ahead_.length = static_cast<ssize_t>(mm[1].msg_len);
        ahead_.flags = mm[1].msg_hdr.msg_flags;
        TakeDescriptors(&mm[1].msg_hdr, &ahead_.fds);
        const size_t ahead_data = mm[1].msg_len > sizeof(ahead_header) ? mm[1].msg_len - sizeof(ahead_header) : 0;
        ahead_.bytes.assign(AheadScratch(), AheadScratch() + ahead_data);
    } else if (got == 1 && slots == 2) {
        drained_ = true;
        SeenEmptyLocked();
    }
    return Receive::kDatagram;
}

void Endpoint::EndOfStreamLocked(bool broken) {
    // End of stream (or a reset, or an empty datagram, which no
    // writer of ours sends): a half-received message is lost with
    // its peer, and so is one read ahead behind it.
    if (broken) BreakLocked();
    peer_closed_.store(true, std::memory_order_release);
    partial_active_ = false;
    partial_.clear();
    partial_fds_.clear();
    ClearAheadLocked();
}

bool Endpoint::WellFormedLocked(const Datagram& datagram, size_t max_bytes) {
    const size_t length = static_cast<size_t>(datagram.length);
    if ((datagram.flags & (MSG_TRUNC | MSG_CTRUNC)) || length < sizeof(FragmentHeader)) return false;
    const FragmentHeader& header = datagram.header;
    const size_t data_len = length - sizeof(FragmentHeader);
    if (!partial_active_) {
        return header.magic == kFirstFragmentMagic && header.num_handles == datagram.fds.size() &&
               header.total_bytes <= max_bytes && data_len <= header.total_bytes;
    }
    // A fragment read ahead was not bounded by the buffer's room.
    return header.magic == kNextFragmentMagic && datagram.fds.empty() && header.total_bytes == partial_.size() &&
           data_len <= partial_.size() - partial_filled_;
}

bool Endpoint::AssembleLocked(Datagram* datagram, std::vector<uint8_t>* payload, std::vector<base::ScopedFD>* fds) {
    const size_t data_len = static_cast<size_t>(datagram->length) - sizeof(FragmentHeader);
    const uint8_t* source = datagram->source;
    if (!partial_active_) {
        if (data_len == datagram->header.total_bytes && !datagram->in_place) {
            if (payload) payload->assign(source, source + data_len);
            if (fds) *fds = std::move(datagram->fds);
            return true;
        }
        // Sizing an already large buffer to the message costs nothing
        // when the sizes match; its old bytes are all overwritten.
        partial_.resize(datagram->header.total_bytes);
        if (!datagram->in_place) std::memcpy(partial_.data(), source, data_len);
        partial_filled_ = data_len;
        partial_fds_ = std::move(datagram->fds);
        partial_active_ = true;
    } else {
        if (!datagram->in_place) std::memcpy(partial_.data() + partial_filled_, source, data_len);
        partial_filled_ += data_len;
    }
    if (partial_filled_ < partial_.size()) return false;
    partial_active_ = false;
    if (payload) {
        // The caller's previous buffer comes back to us for the next
        // large message: a reader that reuses its vector allocates once.
        payload->swap(partial_);
    }
    if (partial_.capacity() > kKeptBufferBytes) std::vector<uint8_t>().swap(partial_);
    if (fds) *fds = std::move(partial_fds_);
    partial_fds_.clear();
    return true;
}

MojoResult Endpoint::WaitForReadable(int wake_fd, int timeout_ms) {
    int fd;
    {
        base::AutoLock lock(mu_);
        if (closed_ || !fd_.is_valid()) return MOJO_RESULT_INVALID_ARGUMENT;
        // What is left to read (or that nothing is) is for the read to say.
        if (ahead_.full || peer_closed_.load(std::memory_order_acquire)) return MOJO_RESULT_OK;
        drained_ = false;
        fd = fd_.get();
    }
    // Outside the lock: the wait may be long, and the IO thread reads and
    // writes under it. A close meanwhile is announced through wake_fd.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (n == 0) return MOJO_RESULT_DEADLINE_EXCEEDED;
    if (n > 0 && wake_fd >= 0 && fds[1].revents) {
        uint64_t count = 0;
        ssize_t drained = ::read(wake_fd, &count, sizeof(count));
        (void)drained;
    }
    return MOJO_RESULT_OK;  // ready, or interrupted: the caller looks again either way
}

void Endpoint::BeginDirectRead() {
    base::AutoLock lock(mu_);
    ++direct_readers_;
}

void Endpoint::EndDirectRead() {
    NotificationList due;
    {
        base::AutoLock lock(mu_);
        if (--direct_readers_ > 0 || closed_) return;
        // What the IO thread held back, and a message read ahead (in no
        // socket to announce it), is announced now, so that nothing which
        // came meanwhile waits for the next input.
        TakeHeldBackInputLocked();
        if (!ahead_.full && !input_unannounced_) return;
        input_unannounced_ = false;
        CollectReadableLocked(ahead_.full, &due);
    }
    for (auto& n : due) n.context->Notify(n.watch_id, n.result, n.state, false);
}

HandleSignalsState Endpoint::QueryState() {
    base::AutoLock lock(mu_);
    return StateLocked();
}

bool Endpoint::CanTransfer() {
    base::AutoLock lock(mu_);
    // A message read ahead has left the socket: it could not travel with it.
    if (closed_ || partial_active_ || ahead_.full) return false;
    base::AutoLock wlock(write_mu_);
    return outgoing_.empty();
}

void Endpoint::CancelWatchersLocked(std::vector<WatchRegistration>* out) {
    out->swap(watches_);
    watches_.clear();
}

void Endpoint::Close() {
    std::vector<WatchRegistration> cancelled;
    bool linger = false;
    {
        base::AutoLock lock(mu_);
        if (closed_) return;
        closed_ = true;
        CancelWatchersLocked(&cancelled);
        partial_active_ = false;
        partial_.clear();
        partial_fds_.clear();
        ClearAheadLocked();
        base::AutoLock wlock(write_mu_);
        write_closed_ = true;
        // Messages written before the close still reach the peer.
        linger = !outgoing_.empty() && registered_session_ != 0 && registered_session_ == CurrentSession();
        lingering_ = linger;
    }
    for (auto& reg : cancelled) reg.context->Notify(reg.watch_id, MOJO_RESULT_CANCELLED, HandleSignalsState(), false);
    if (linger) {
        SessionLinger(shared_from_this());
        EnsureRegistered();
    } else {
        CloseSocket();
    }
}

base::ScopedFD Endpoint::DetachForTransfer() {
    std::vector<WatchRegistration> cancelled;
    base::ScopedFD fd;
    uint64_t session;
    {
        base::AutoLock lock(mu_);
        closed_ = true;
        CancelWatchersLocked(&cancelled);
        ClearAheadLocked();
        base::AutoLock wlock(write_mu_);
        write_closed_ = true;
        ClearQueuedLocked();
        session = registered_session_;
        registered_session_ = 0;
        if (session) SessionUnwatch(id_, fd_.get(), session);
        fd = std::move(fd_);
    }
    for (auto& reg : cancelled) reg.context->Notify(reg.watch_id, MOJO_RESULT_CANCELLED, HandleSignalsState(), false);
    return fd;
}

void Endpoint::CloseSocket() {
    base::AutoLock lock(mu_);
    base::AutoLock wlock(write_mu_);
    if (!fd_.is_valid()) return;
    if (registered_session_) SessionUnwatch(id_, fd_.get(), registered_session_);
    registered_session_ = 0;
    ClearQueuedLocked();
    fd_.reset();
}

MojoResult Endpoint::AddWatch(const std::shared_ptr<WatchContext>& context, uint64_t watch_id,
                              MojoHandleSignals signals, MojoTriggerCondition condition) {
    {
        base::AutoLock lock(mu_);
        if (closed_) return MOJO_RESULT_INVALID_ARGUMENT;
        watches_.push_back(WatchRegistration{context, watch_id, signals, condition, false});
    }
    EnsureRegistered();
    return MOJO_RESULT_OK;
}

void Endpoint::RemoveWatch(uint64_t watch_id) {
    base::AutoLock lock(mu_);
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                  [&](const WatchRegistration& r) { return r.watch_id == watch_id; }),
                   watches_.end());
}

MojoResult Endpoint::Arm(uint64_t watch_id, MojoResult* ready_result, HandleSignalsState* ready_state) {
    bool need_registration = false;
    {
        base::AutoLock lock(mu_);
        auto it = std::find_if(watches_.begin(), watches_.end(),
                               [&](const WatchRegistration& r) { return r.watch_id == watch_id; });
        if (closed_ || it == watches_.end()) return MOJO_RESULT_INVALID_ARGUMENT;
        Due due = EvaluateLocked(*it);
        if (due != Due::kNone) {
            if (ready_result) *ready_result = due == Due::kOk ? MOJO_RESULT_OK : MOJO_RESULT_FAILED_PRECONDITION;
            if (ready_state) *ready_state = StateLocked();
            return MOJO_RESULT_FAILED_PRECONDITION;
        }
        it->armed = true;
        need_registration = registered_session_ != CurrentSession();
    }
    if (need_registration) EnsureRegistered();
    return MOJO_RESULT_OK;
}

void Endpoint::CollectReadableLocked(bool known_readable, NotificationList* due) {
    for (auto& reg : watches_) {
        if (!reg.armed) continue;
        Due d = EvaluateLocked(reg, known_readable);
        if (d == Due::kNone) continue;
        reg.armed = false;
        due->push_back(Notification{reg.context, reg.watch_id,
                                    d == Due::kOk ? MOJO_RESULT_OK : MOJO_RESULT_FAILED_PRECONDITION,
                                    StateLocked(known_readable)});
    }
}

void Endpoint::OnIoEvent(uint32_t events, uint64_t) {
    NotificationList due;
    bool flush = (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
    // Input a thread reads for itself is left to it, without taking mu_,
    // which that thread holds while it reads.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !HoldBackInput()) {
        base::AutoLock lock(mu_);
        if (!closed_) {
            maybe_readable_ = true;
            drained_ = false;
            // Plain input means data: no need to look. A hang-up may still
            // come with data queued in front of it, so then we look.
            bool known_readable = (events & EPOLLIN) && !(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) &&
                                  !peer_closed_.load(std::memory_order_acquire);
            CollectReadableLocked(known_readable, &due);
        }
    }
    if (flush) {
        bool drained = false;
        bool broken = false;
        bool lingering;
        {
            base::AutoLock wlock(write_mu_);
            FlushLocked(&drained, &broken);
            lingering = lingering_;
        }
        if (lingering && (drained || broken)) {
            CloseSocket();
            SessionEndLinger(id_);
        } else {
            EnsureRegistered();
        }
        // Watchers waiting for the backlog to shrink learn of it here.
        base::AutoLock lock(mu_);
        if (!closed_ && (broken || !OutputBacklogged())) {
            for (auto& reg : watches_) {
                if (!reg.armed || !(reg.signals & MOJO_HANDLE_SIGNAL_WRITABLE)) continue;
                Due d = EvaluateLocked(reg);
                if (d == Due::kNone) continue;
                reg.armed = false;
                due.push_back(Notification{reg.context, reg.watch_id,
                                           d == Due::kOk ? MOJO_RESULT_OK : MOJO_RESULT_FAILED_PRECONDITION,
                                           StateLocked()});
            }
        }
    }
    for (auto& n : due) n.context->Notify(n.watch_id, n.result, n.state, true);
}

void Endpoint::DropSession(const std::function<void(int fd)>& unwatch) {
    bool lingering;
    {
        base::AutoLock lock(mu_);
        base::AutoLock wlock(write_mu_);
        if (fd_.is_valid() && registered_session_) unwatch(fd_.get());
        ClearQueuedLocked();
        registered_session_ = 0;
        output_interest_ = false;
        lingering = lingering_;
    }
    if (lingering) CloseSocket();
}

}  // namespace core
}  // namespace mojo

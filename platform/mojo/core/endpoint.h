// One end of a message pipe: an AF_UNIX SOCK_SEQPACKET socket. Messages larger
// than a datagram travel as consecutive fragments (one writer at a time per
// endpoint keeps them contiguous); handles ride as SCM_RIGHTS on the first.
//
// Threading: every method is safe from any thread. Reads and watcher state
// are guarded by mu_, writes by write_mu_; a syscall on the socket only runs
// under one of them after checking closed_, so the descriptor is never used
// after Close.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "platform/base/lock.h"
#include "platform/base/scoped_fd.h"
#include "platform/mojo/system.h"

namespace mojo {
namespace core {

class WatchContext;

// Wire header of every fragment.
struct FragmentHeader {
    uint32_t magic;
    uint32_t num_handles;  // first fragment only
    uint64_t total_bytes;  // payload bytes of the whole message
};
constexpr uint32_t kFirstFragmentMagic = 0x51504d31;  // "QPM1"
constexpr uint32_t kNextFragmentMagic = 0x51504d32;   // "QPM2"
// Largest fragment payload a reader accepts (its scratch buffer).
constexpr size_t kMaxFragmentBytes = 256 * 1024;
// Largest buffer an endpoint keeps between messages.
constexpr size_t kKeptBufferBytes = 4 * 1024 * 1024;
// Descriptors per message (the kernel's SCM_RIGHTS limit is 253).
constexpr size_t kMaxHandlesPerMessage = 64;

struct WatchRegistration {
    std::shared_ptr<WatchContext> context;
    uint64_t watch_id;
    MojoHandleSignals signals;
    MojoTriggerCondition condition;
    bool armed;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    explicit Endpoint(base::ScopedFD fd);
    ~Endpoint();

    uint64_t id() const { return id_; }

    // Creates a connected pair; false when no descriptor is left.
    static bool CreatePair(std::shared_ptr<Endpoint>* a, std::shared_ptr<Endpoint>* b);

    MojoResult Write(const void* bytes, size_t num_bytes, std::vector<base::ScopedFD> fds);
    MojoResult Read(std::vector<uint8_t>* payload, std::vector<base::ScopedFD>* fds);
    HandleSignalsState QueryState();
    // See mojo::WaitForReadable.
    MojoResult WaitForReadable(int wake_fd, int timeout_ms) EXCLUDES(mu_, write_mu_);
    // See mojo::ScopedDirectRead: while any is open, input the reactor
    // reports is held back from the watchers. The registration stays as it
    // is: changing it twice per synchronous call costs two system calls.
    void BeginDirectRead() EXCLUDES(mu_);
    void EndDirectRead() EXCLUDES(mu_);

    // Reads may take two messages from the socket at once and keep the
    // second: a lone one then tells, without another system call, that
    // nothing else waits. For an endpoint that never travels again (one
    // holding a message read ahead cannot: CanTransfer is false).
    void AllowReadAhead() EXCLUDES(mu_);

    // Whether queued output is above the high-water mark.
    bool OutputBacklogged() const;

    // Whether the endpoint may travel in a message (no half-read message and
    // nothing waiting to be sent).
    bool CanTransfer();
    // The handle was closed in this process: watchers get CANCELLED, the
    // socket is closed once queued output is gone (or at once).
    void Close();
    // The endpoint travels to another process: watchers get CANCELLED, the
    // descriptor is handed over instead of closed.
    base::ScopedFD DetachForTransfer();

    // Watching (see SimpleWatcher). Arm returns MOJO_RESULT_OK when armed, or
    // MOJO_RESULT_FAILED_PRECONDITION with the due result in *ready_result.
    MojoResult AddWatch(const std::shared_ptr<WatchContext>& context, uint64_t watch_id, MojoHandleSignals signals,
                        MojoTriggerCondition condition);
    void RemoveWatch(uint64_t watch_id);
    MojoResult Arm(uint64_t watch_id, MojoResult* ready_result, HandleSignalsState* ready_state);

    // IO thread: readiness reported by the reactor.
    void OnIoEvent(uint32_t events, uint64_t session);
    // IO thread teardown of a session: output queued for the peer is dropped.
    void DropSession(const std::function<void(int fd)>& unwatch);

private:
    enum class Due { kNone, kOk, kFailed };
    struct Notification {
        std::shared_ptr<WatchContext> context;
        uint64_t watch_id;
        MojoResult result;
        HandleSignalsState state;
    };
    // An endpoint has one or two watchers: no allocation per readiness event.
    using NotificationList = boost::container::small_vector<Notification, 4>;
    // The armed watchers whose input condition is due, disarmed.
    void CollectReadableLocked(bool known_readable, NotificationList* due) REQUIRES(mu_);
    Due EvaluateLocked(const WatchRegistration& reg, bool known_readable = false) REQUIRES(mu_);
    HandleSignalsState StateLocked(bool known_readable = false) REQUIRES(mu_);
    bool PeekLocked() REQUIRES(mu_);
    // A look at the socket found it empty.
    void SeenEmptyLocked() REQUIRES(mu_);
    // IO thread: whether input is left to a thread reading for itself.
    bool HoldBackInput();
    // Before a look at the socket: input held back is taken into account.
    void TakeHeldBackInputLocked() REQUIRES(mu_);
    void BreakLocked() REQUIRES(mu_);
    void EnsureRegistered() EXCLUDES(mu_, write_mu_);
    void FlushLocked(bool* drained, bool* broken) REQUIRES(write_mu_);
    MojoResult ReadLocked(std::vector<uint8_t>* payload, std::vector<base::ScopedFD>* fds) REQUIRES(mu_);
    // ReadLocked's steps, one datagram at a time.
    struct Datagram {
        FragmentHeader header{};
        // Bytes received, header included; 0 at the end of the stream, -1
        // when it broke.
        ssize_t length = 0;
        int flags = 0;
        std::vector<base::ScopedFD> fds;
        // Where the payload is. In place: already at partial_.data() +
        // partial_filled_ (or partial_.data() for a first fragment); else to
        // be copied from `source`.
        const uint8_t* source = nullptr;
        bool in_place = false;
    };
    enum class Receive { kDatagram, kInterrupted, kEmpty };
    // The datagram read ahead with the one before it.
    void TakeAheadLocked(Datagram* datagram) REQUIRES(mu_);
    // From the socket, with the next one read ahead when allowed.
    Receive ReceiveLocked(Datagram* datagram) REQUIRES(mu_);
    void EndOfStreamLocked(bool broken) REQUIRES(mu_);
    // Whether it may come next: a first fragment or the next of a message.
    bool WellFormedLocked(const Datagram& datagram, size_t max_bytes) REQUIRES(mu_);
    // Adds its payload to the message; true once the message is whole (and
    // handed to the caller).
    bool AssembleLocked(Datagram* datagram, std::vector<uint8_t>* payload, std::vector<base::ScopedFD>* fds)
        REQUIRES(mu_);
    void CancelWatchersLocked(std::vector<WatchRegistration>* out) REQUIRES(mu_);
    void ClearAheadLocked() REQUIRES(mu_);
    void CloseSocket() EXCLUDES(mu_, write_mu_);

    struct OutFragment {
        FragmentHeader header;
        // Left uninitialised until copied into: a backlog of large messages
        // is written once, not cleared first.
        std::unique_ptr<uint8_t[]> payload;
        size_t payload_bytes = 0;
        std::vector<base::ScopedFD> fds;
    };
    // What a queued fragment costs in memory, bookkeeping included.
    static size_t QueuedCost(const OutFragment& fragment);
    void PushQueuedLocked(OutFragment fragment) REQUIRES(write_mu_);
    void ClearQueuedLocked() REQUIRES(write_mu_);

    const uint64_t id_;
    // Used under either lock, replaced under both: no single lock guards it.
    base::ScopedFD fd_;
    size_t fragment_bytes_ = 64 * 1024;

    base::Lock mu_ ACQUIRED_BEFORE(write_mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    // The peer's end was read (nothing is left to read).
    std::atomic<bool> peer_closed_{false};
    // A send failed: the peer is gone, though its last messages may still
    // wait to be read here.
    std::atomic<bool> write_broken_{false};
    bool peer_closed_reported_ GUARDED_BY(mu_) = false;
    bool maybe_readable_ GUARDED_BY(mu_) = true;
    // A message whose later fragments have not arrived yet.
    bool partial_active_ GUARDED_BY(mu_) = false;
    std::vector<uint8_t> partial_ GUARDED_BY(mu_);
    size_t partial_filled_ GUARDED_BY(mu_) = 0;
    std::vector<base::ScopedFD> partial_fds_ GUARDED_BY(mu_);
    std::vector<WatchRegistration> watches_ GUARDED_BY(mu_);
    // Read ahead (AllowReadAhead): the next datagram, taken from the socket
    // with the one before it, as recvmsg would have returned it. Its buffer
    // is kept between datagrams.
    struct AheadDatagram {
        bool full = false;
        FragmentHeader header{};
        ssize_t length = 0;
        int flags = 0;
        std::vector<uint8_t> bytes;
        std::vector<base::ScopedFD> fds;
    };
    bool read_ahead_ GUARDED_BY(mu_) = false;
    AheadDatagram ahead_ GUARDED_BY(mu_);
    // The last read found nothing behind its message: the next one reports
    // SHOULD_WAIT without asking the socket, unless input was seen since.
    bool drained_ GUARDED_BY(mu_) = false;

    base::Lock write_mu_;
    bool write_closed_ GUARDED_BY(write_mu_) = false;
    bool lingering_ GUARDED_BY(write_mu_) = false;
    std::deque<OutFragment> outgoing_ GUARDED_BY(write_mu_);
    // QueuedCost of outgoing_; written under write_mu_, read anywhere.
    std::atomic<size_t> queued_bytes_{0};

    // Threads reading for themselves (BeginDirectRead): changed under mu_,
    // read by the IO thread without it.
    std::atomic<int> direct_readers_{0};
    // Input the IO thread reported while a thread read for itself, set
    // without mu_ and taken under it.
    std::atomic<bool> input_held_back_{false};
    // Input held back and not yet announced: unless a look at the socket
    // finds it empty first, watchers are told when the last direct reader
    // ends.
    bool input_unannounced_ GUARDED_BY(mu_) = false;

    // Reactor registration.
    uint64_t registered_session_ GUARDED_BY(mu_) = 0;
    bool output_interest_ GUARDED_BY(mu_) = false;
};

}  // namespace core
}  // namespace mojo

/*
 * Turns integer handles into shared Endpoint objects and runs the one IPC session that feeds them
 * socket events. A public call looks its handle up in the table, lets go of the table lock and
 * then works on the endpoint through a shared_ptr, so a close on another thread cannot free it
 * midway. Endpoints call back into the Session functions to be watched by the IO loop, whose
 * events return through OnEvent. Locks nest in one direction: handle table, then endpoint, then
 * session slot or session maps.
 */
#include <sys/epoll.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>

#include "platform/base/internal/message_loop.h"
#include "platform/base/lock.h"
#include "platform/base/post_task_and_wait.h"
#include "platform/mojo/core.h"
#include "platform/mojo/core/core_state.h"
#include "platform/mojo/core/endpoint.h"
#include "platform/mojo/system.h"

namespace mojo {
namespace core {

namespace {

// ---- configuration --------------------------------------------------------

// Read on every message: kept in atomics rather than behind a lock.
std::atomic<size_t> g_max_message_num_bytes{Configuration().max_message_num_bytes};
std::atomic<int> g_invitation_timeout_ms{Configuration().invitation_timeout_ms};
// Endpoint::OutputBacklogged compares its queue with this: strictly above it, the pipe stops
// reporting itself writable, though writes still go through.
std::atomic<size_t> g_queue_high_water_num_bytes{Configuration().queue_high_water_num_bytes};
// Endpoint::Write checks this before it queues a message, so the queue can pass the limit by one
// message; the next write that finds it still at or over the limit breaks the pipe.
std::atomic<size_t> g_max_queued_num_bytes{Configuration().max_queued_num_bytes};

// ---- handle table ---------------------------------------------------------

struct HandleTable {
    base::Lock mu;
    uint64_t next GUARDED_BY(mu) = 1;
    std::unordered_map<MojoHandle, std::shared_ptr<Endpoint>> entries GUARDED_BY(mu);
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // lives until exit, used by static destructors too
    return *table;
}

// ---- IO session -----------------------------------------------------------

// Endpoints are registered straight in the IO loop's epoll set, so an IPC
// wake-up is one wait on the IO thread.
struct Session {
    uint64_t id = 0;
    // Set together with loop when the session starts; TearDown resets both.
    scoped_refptr<base::SingleThreadTaskRunner> runner;
    std::shared_ptr<base::internal::MessageLoop> loop;
    base::Lock mu;
    // Keyed by endpoint id, the same key that is given to the loop with the descriptor. An event
    // that arrives after its endpoint was removed thus finds no entry instead of a dangling
    // pointer.
    std::unordered_map<uint64_t, std::shared_ptr<Endpoint>> endpoints GUARDED_BY(mu);
    // Closed endpoints that still have output queued. Their handle has left the table, so this
    // reference is what keeps them alive until the queue is sent.
    std::unordered_map<uint64_t, std::shared_ptr<Endpoint>> lingering GUARDED_BY(mu);
};

// The current session and its lock.
struct SessionSlot {
    base::Lock mu;
    std::shared_ptr<Session> current GUARDED_BY(mu);
    // Incremented before use, so the first session is 1 and 0 stays free to mean "none". It never
    // goes back, which lets an endpoint tell an old session from the current one.
    uint64_t counter GUARDED_BY(mu) = 0;
};

// Never destroyed: a client may exit without ending IPC support, and the IO
// thread then runs on through the destruction of static objects.
SessionSlot& Slot() {
    static SessionSlot* slot = new SessionSlot;
    return *slot;
}

// Copy of the current session's id, written under the slot lock but readable without it.
std::atomic<uint64_t> g_session_id{0};

// Comparing ids keeps a late call away from the wrong loop: an endpoint registered in session 1
// that calls in while session 2 runs gets null.
std::shared_ptr<Session> SessionFor(uint64_t id) {
    SessionSlot& slot = Slot();
    base::AutoLock lock(slot.mu);
    if (!slot.current || slot.current->id != id) return nullptr;
    return slot.current;
}

// Readiness of a registered endpoint, on the IO thread.
void OnEvent(uint64_t key, uint32_t events) {
    std::shared_ptr<Session> s;
    {
        SessionSlot& slot = Slot();
        base::AutoLock lock(slot.mu);
        s = slot.current;
    }
    if (!s) return;
    // The reference is copied out and the session lock released before the endpoint is called:
    // OnIoEvent can come back through SessionWatch or SessionEndLinger, which take that lock.
    std::shared_ptr<Endpoint> endpoint;
    {
        base::AutoLock lock(s->mu);
        auto it = s->endpoints.find(key);
        if (it != s->endpoints.end()) endpoint = it->second;
    }
    if (endpoint) endpoint->OnIoEvent(events, s->id);
}

void TearDown(const std::shared_ptr<Session>& s) {
    // The loop is reset at the end, so a second call does nothing.
    if (!s->loop) return;
    // The maps are emptied under the lock but walked outside it. DropSession takes the endpoint's
    // lock, and an endpoint calls SessionWatch with that lock held; taking the two in the opposite
    // order here could deadlock.
    std::unordered_map<uint64_t, std::shared_ptr<Endpoint>> endpoints;
    std::unordered_map<uint64_t, std::shared_ptr<Endpoint>> lingering;
    {
        base::AutoLock lock(s->mu);
        endpoints.swap(s->endpoints);
        lingering.swap(s->lingering);
    }
    // SessionUnwatch would not work here: the session has already left the slot, so SessionFor no
    // longer finds it. The endpoints get direct access to the loop instead.
    auto unwatch = [&s](int fd) { s->loop->UnwatchFd(fd); };
    for (auto& entry : endpoints) entry.second->DropSession(unwatch);
    // A lingering endpoint also closes its socket here, and output it had not yet sent is lost.
    for (auto& entry : lingering) entry.second->DropSession(unwatch);
    s->loop.reset();
    s->runner.reset();
}

}  // namespace

MojoHandle AddHandle(std::shared_ptr<Endpoint> endpoint) {
    HandleTable& t = Table();
    base::AutoLock lock(t.mu);
    // The counter is wider than the handles it yields, so it stops past 0xFFFFFFFF instead of
    // wrapping onto values in use. The refused endpoint is released, which closes its socket
    // unless the caller kept a reference.
    if (t.next > 0xFFFFFFFFu) return MOJO_HANDLE_INVALID;
    MojoHandle h = static_cast<MojoHandle>(t.next++);
    t.entries.emplace(h, std::move(endpoint));
    return h;
}

std::shared_ptr<Endpoint> GetHandle(MojoHandle handle) {
    HandleTable& t = Table();
    base::AutoLock lock(t.mu);
    auto it = t.entries.find(handle);
    return it == t.entries.end() ? nullptr : it->second;
}

// Of two threads that take the same handle, one gets the endpoint and the other null.
std::shared_ptr<Endpoint> TakeHandle(MojoHandle handle) {
    HandleTable& t = Table();
    base::AutoLock lock(t.mu);
    auto it = t.entries.find(handle);
    if (it == t.entries.end()) return nullptr;
    std::shared_ptr<Endpoint> e = std::move(it->second);
    t.entries.erase(it);
    return e;
}

// The first loop only checks and the second only takes, under one hold of the lock, so no other
// thread can remove a handle in between. For {5, 7, 5} the check fails at the third element while
// 5 and 7 are still in the table.
MojoResult TakeHandlesForTransfer(const MojoHandle* handles, size_t num_handles, MojoHandle except,
                                  std::vector<std::shared_ptr<Endpoint>>* out) {
    HandleTable& t = Table();
    base::AutoLock lock(t.mu);
    std::unordered_set<MojoHandle> seen;
    for (size_t i = 0; i < num_handles; ++i) {
        MojoHandle h = handles[i];
        // Refusing repeats also protects the second loop, which would otherwise look up an entry
        // it had just erased.
        if (h == except || !seen.insert(h).second) return MOJO_RESULT_INVALID_ARGUMENT;
        auto it = t.entries.find(h);
        if (it == t.entries.end()) return MOJO_RESULT_INVALID_ARGUMENT;
        // Takes the endpoint's own locks while the table lock is held, so code that holds an
        // endpoint lock must not call into the handle table.
        if (!it->second->CanTransfer()) return MOJO_RESULT_BUSY;
    }
    for (size_t i = 0; i < num_handles; ++i) {
        auto it = t.entries.find(handles[i]);
        out->push_back(std::move(it->second));
        t.entries.erase(it);
    }
    return MOJO_RESULT_OK;
}

// If no handle value is left the result is MOJO_HANDLE_INVALID and the descriptor is closed with
// its endpoint.
MojoHandle AddReceivedDescriptor(base::ScopedFD fd) {
    return AddHandle(std::make_shared<Endpoint>(std::move(fd)));
}

// The answer may be out of date as soon as it is returned. Callers pass the id on to functions
// that check it again under the slot lock.
uint64_t CurrentSession() {
    return g_session_id.load(std::memory_order_acquire);
}

scoped_refptr<base::SingleThreadTaskRunner> SessionRunner() {
    SessionSlot& slot = Slot();
    base::AutoLock lock(slot.mu);
    return slot.current ? slot.current->runner : nullptr;
}

bool SessionWatch(const std::shared_ptr<Endpoint>& endpoint, int fd, bool add, bool want_output, uint64_t session) {
    std::shared_ptr<Session> s = SessionFor(session);
    if (!s) return false;
    {
        base::AutoLock lock(s->mu);
        // Stored before the descriptor is watched, since the IO thread may report an event at once
        // and must find the endpoint here. For an update this just rewrites the same entry.
        s->endpoints[endpoint->id()] = endpoint;
    }
    // Changing the interest re-checks readiness: input already there is
    // reported as an edge again.
    uint32_t events = EPOLLET | EPOLLIN | EPOLLRDHUP | (want_output ? EPOLLOUT : 0u);
    return s->loop->WatchFd(fd, endpoint->id(), events, add);
}

void SessionUnwatch(uint64_t endpoint_id, int fd, uint64_t session) {
    std::shared_ptr<Session> s = SessionFor(session);
    if (!s) return;
    s->loop->UnwatchFd(fd);
    // Declared before the lock so that it is destroyed after the unlock: if this was the last
    // reference, the endpoint's destructor runs and may need the session lock itself.
    std::shared_ptr<Endpoint> dropped;
    base::AutoLock lock(s->mu);
    auto it = s->endpoints.find(endpoint_id);
    if (it != s->endpoints.end()) {
        dropped = std::move(it->second);
        s->endpoints.erase(it);
    }
}

// Does nothing if the session has ended meanwhile; the endpoint then lives only as long as its
// other references.
void SessionLinger(const std::shared_ptr<Endpoint>& endpoint) {
    std::shared_ptr<Session> s = SessionFor(CurrentSession());
    if (!s) return;
    base::AutoLock lock(s->mu);
    s->lingering[endpoint->id()] = endpoint;
}

void SessionEndLinger(uint64_t endpoint_id) {
    std::shared_ptr<Session> s = SessionFor(CurrentSession());
    if (!s) return;
    // Outlives the lock for the same reason as in SessionUnwatch.
    std::shared_ptr<Endpoint> dropped;
    base::AutoLock lock(s->mu);
    auto it = s->lingering.find(endpoint_id);
    if (it != s->lingering.end()) {
        dropped = std::move(it->second);
        s->lingering.erase(it);
    }
}

// Each value is stored on its own, so a thread reading at the same moment may see some new values
// and some old ones.
void Init(const Configuration& configuration) {
    g_max_message_num_bytes.store(configuration.max_message_num_bytes, std::memory_order_relaxed);
    g_invitation_timeout_ms.store(configuration.invitation_timeout_ms, std::memory_order_relaxed);
    g_queue_high_water_num_bytes.store(configuration.queue_high_water_num_bytes, std::memory_order_relaxed);
    g_max_queued_num_bytes.store(configuration.max_queued_num_bytes, std::memory_order_relaxed);
}

// Keeps the values in force: the defaults, or those of an earlier Init.
void Init() {}

Configuration GetConfiguration() {
    Configuration c;
    c.max_message_num_bytes = g_max_message_num_bytes.load(std::memory_order_relaxed);
    c.invitation_timeout_ms = g_invitation_timeout_ms.load(std::memory_order_relaxed);
    c.queue_high_water_num_bytes = g_queue_high_water_num_bytes.load(std::memory_order_relaxed);
    c.max_queued_num_bytes = g_max_queued_num_bytes.load(std::memory_order_relaxed);
    return c;
}

scoped_refptr<base::SingleThreadTaskRunner> GetIOTaskRunner() {
    return SessionRunner();
}

// Stays inactive when the runner has no message loop or is not single-threaded, or when a session
// already exists. The shutdown policy is not used.
ScopedIPCSupport::ScopedIPCSupport(scoped_refptr<base::TaskRunner> io_thread_task_runner, ShutdownPolicy) {
    std::shared_ptr<base::internal::MessageLoop> loop = base::internal::LoopOf(io_thread_task_runner);
    auto runner = std::dynamic_pointer_cast<base::SingleThreadTaskRunner>(io_thread_task_runner);
    if (!loop || !runner) return;
    std::shared_ptr<Session> s;
    {
        SessionSlot& slot = Slot();
        base::AutoLock lock(slot.mu);
        if (slot.current) return;
        s = std::make_shared<Session>();
        s->runner = runner;
        s->loop = loop;
        s->id = ++slot.counter;
        slot.current = s;
        g_session_id.store(s->id, std::memory_order_release);
    }
    active_ = true;
    loop->SetFdHandler(&OnEvent);
}

ScopedIPCSupport::~ScopedIPCSupport() {
    // Only the object that started the session ends it.
    if (!active_) return;
    std::shared_ptr<Session> s;
    {
        SessionSlot& slot = Slot();
        base::AutoLock lock(slot.mu);
        // Emptying the slot first makes later SessionFor calls return null, so no endpoint can
        // newly look up the session while it is taken down.
        s = std::move(slot.current);
        g_session_id.store(0, std::memory_order_release);
    }
    if (!s) return;
    // Tear down on the IO thread so that no IO callback runs past this point;
    // when the thread has stopped (the task is dropped), do it here.
    if (!base::PostTaskAndWait(*s->runner, FROM_HERE,
                               base::BindOnce([](std::shared_ptr<Session> s) { TearDown(s); }, s)))
        TearDown(s);
}

}  // namespace core

// ---- public API -------------------------------------------------------------

void Handle::Close() {
    if (is_valid()) MojoClose(value_);
    value_ = MOJO_HANDLE_INVALID;
}

HandleSignalsState Handle::QuerySignalsState() const {
    HandleSignalsState state;
    // The result is ignored: for an unknown handle the state stays as default-constructed.
    MojoQueryHandleSignalsState(value_, &state);
    return state;
}

MojoResult CreateMessagePipe(const MojoCreateMessagePipeOptions* options, ScopedMessagePipeHandle* pipe0,
                             ScopedMessagePipeHandle* pipe1) {
    if (!pipe0 || !pipe1) return MOJO_RESULT_INVALID_ARGUMENT;
    MojoHandle h0 = MOJO_HANDLE_INVALID;
    MojoHandle h1 = MOJO_HANDLE_INVALID;
    MojoResult rv = MojoCreateMessagePipe(options, &h0, &h1);
    // Also done on failure, when h0 and h1 are still invalid, so the caller never keeps its
    // earlier pipe ends by mistake.
    pipe0->reset(MessagePipeHandle(h0));
    pipe1->reset(MessagePipeHandle(h1));
    return rv;
}

MessagePipe::MessagePipe() {
    // A constructor cannot return the result; failure shows as two invalid handles.
    CreateMessagePipe(nullptr, &handle0, &handle1);
}

MessagePipe::MessagePipe(const MojoCreateMessagePipeOptions& options) {
    CreateMessagePipe(&options, &handle0, &handle1);
}

MessagePipe::~MessagePipe() = default;

MojoResult WriteMessageRaw(MessagePipeHandle message_pipe, const void* bytes, size_t num_bytes,
                           const MojoHandle* handles, size_t num_handles, MojoWriteMessageFlags) {
    std::shared_ptr<core::Endpoint> endpoint = core::GetHandle(message_pipe.value());
    if (!endpoint) return MOJO_RESULT_INVALID_ARGUMENT;
    // A null pointer is accepted as long as its count is zero.
    if ((!bytes && num_bytes) || (!handles && num_handles)) return MOJO_RESULT_INVALID_ARGUMENT;
    if (num_handles > core::kMaxHandlesPerMessage) return MOJO_RESULT_RESOURCE_EXHAUSTED;
    // Applies to the whole message, before Endpoint::Write cuts it into fragments; a message of
    // exactly the limit passes.
    if (num_bytes > core::GetConfiguration().max_message_num_bytes) return MOJO_RESULT_RESOURCE_EXHAUSTED;
    std::vector<base::ScopedFD> fds;
    // Most messages carry no handle: then the handle table is not looked at
    // again.
    if (num_handles) {
        std::vector<std::shared_ptr<core::Endpoint>> attached;
        // The point of no return for the attached handles: an error up to and including this call
        // leaves them with the caller, while any later failure loses them.
        MojoResult rv = core::TakeHandlesForTransfer(handles, num_handles, message_pipe.value(), &attached);
        if (rv != MOJO_RESULT_OK) return rv;
        fds.reserve(attached.size());
        for (auto& e : attached) fds.push_back(e->DetachForTransfer());
    }
    // Without IPC support nothing is sent; the attached handles are gone.
    if (core::CurrentSession() == 0) return MOJO_RESULT_FAILED_PRECONDITION;
    // Success means sent or queued, not that the peer has read it.
    return endpoint->Write(bytes, num_bytes, std::move(fds));
}

MojoResult ReadMessageRaw(MessagePipeHandle message_pipe, std::vector<uint8_t>* payload,
                          std::vector<ScopedHandle>* handles, MojoReadMessageFlags) {
    std::shared_ptr<core::Endpoint> endpoint = core::GetHandle(message_pipe.value());
    if (!endpoint) return MOJO_RESULT_INVALID_ARGUMENT;
    std::vector<base::ScopedFD> fds;
    MojoResult rv = endpoint->Read(payload, &fds);
    if (rv != MOJO_RESULT_OK) return rv;
    // When the caller passes no vector, descriptors that came with the message are closed as fds
    // goes out of scope.
    if (handles) {
        handles->clear();
        for (auto& fd : fds) handles->emplace_back(Handle(core::AddReceivedDescriptor(std::move(fd))));
    }
    return MOJO_RESULT_OK;
}

}  // namespace mojo

MojoResult MojoCreateMessagePipe(const MojoCreateMessagePipeOptions*, MojoHandle* message_pipe_handle0,
                                 MojoHandle* message_pipe_handle1) {
    if (!message_pipe_handle0 || !message_pipe_handle1) return MOJO_RESULT_INVALID_ARGUMENT;
    std::shared_ptr<mojo::core::Endpoint> a;
    std::shared_ptr<mojo::core::Endpoint> b;
    if (!mojo::core::Endpoint::CreatePair(&a, &b)) return MOJO_RESULT_RESOURCE_EXHAUSTED;
    MojoHandle h0 = mojo::core::AddHandle(std::move(a));
    MojoHandle h1 = mojo::core::AddHandle(std::move(b));
    // The handle space can run out between the two calls: the first end gets 0xFFFFFFFF and the
    // second is refused. Closing both removes the one that was added; closing the invalid one only
    // returns an error. The output parameters are left untouched.
    if (h0 == MOJO_HANDLE_INVALID || h1 == MOJO_HANDLE_INVALID) {
        MojoClose(h0);
        MojoClose(h1);
        return MOJO_RESULT_RESOURCE_EXHAUSTED;
    }
    *message_pipe_handle0 = h0;
    *message_pipe_handle1 = h1;
    return MOJO_RESULT_OK;
}

MojoResult MojoClose(MojoHandle handle) {
    // Removed from the table before it is closed, because Close notifies watchers, and their
    // callbacks may use handles again without meeting the table lock.
    std::shared_ptr<mojo::core::Endpoint> endpoint = mojo::core::TakeHandle(handle);
    if (!endpoint) return MOJO_RESULT_INVALID_ARGUMENT;
    endpoint->Close();
    return MOJO_RESULT_OK;
}

namespace mojo {
bool IsOutputBacklogged(MessagePipeHandle message_pipe) {
    std::shared_ptr<core::Endpoint> endpoint = core::GetHandle(message_pipe.value());
    return endpoint && endpoint->OutputBacklogged();
}

void AllowReadAhead(MessagePipeHandle message_pipe) {
    std::shared_ptr<core::Endpoint> endpoint = core::GetHandle(message_pipe.value());
    if (endpoint) endpoint->AllowReadAhead();
}

MojoResult WaitForReadable(MessagePipeHandle message_pipe, int wake_fd, int timeout_ms) {
    std::shared_ptr<core::Endpoint> endpoint = core::GetHandle(message_pipe.value());
    if (!endpoint) return MOJO_RESULT_INVALID_ARGUMENT;
    // MOJO_RESULT_OK only tells the caller to try a read: it is also returned after a wake-up
    // through wake_fd or an interrupted wait. A negative wake_fd means there is none.
    return endpoint->WaitForReadable(wake_fd, timeout_ms);
}

// Holds the endpoint itself rather than the handle, so the end is counted on the same endpoint as
// the begin even if the handle is closed in between. Until then the IO thread leaves new input to
// the reading thread.
ScopedDirectRead::ScopedDirectRead(MessagePipeHandle message_pipe) : endpoint_(core::GetHandle(message_pipe.value())) {
    if (endpoint_) endpoint_->BeginDirectRead();
}

ScopedDirectRead::~ScopedDirectRead() {
    // Input held back meanwhile is announced to armed watchers from here, on the calling thread.
    if (endpoint_) endpoint_->EndDirectRead();
}
}  // namespace mojo

MojoResult MojoQueryHandleSignalsState(MojoHandle handle, MojoHandleSignalsState* signals_state) {
    std::shared_ptr<mojo::core::Endpoint> endpoint = mojo::core::GetHandle(handle);
    if (!endpoint || !signals_state) return MOJO_RESULT_INVALID_ARGUMENT;
    *signals_state = endpoint->QueryState();
    return MOJO_RESULT_OK;
}

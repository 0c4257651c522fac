// Mojo handles and message pipes.
//
// A message pipe is two endpoints; each direction is reliable and FIFO and
// keeps message boundaries. Handles (other pipe endpoints) travel with their
// message; the writer's copy is gone once the write is accepted.
//
// Threading: every function here is safe from any thread. A write is atomic
// per message. Handle values are process-wide and never reused, so a stale
// value only ever yields MOJO_RESULT_INVALID_ARGUMENT. Closing a handle while
// another thread uses it is safe (that use fails or completes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// ---- C types and constants -------------------------------------------------

typedef uint32_t MojoHandle;
#define MOJO_HANDLE_INVALID ((MojoHandle)0)

typedef uint32_t MojoResult;
#define MOJO_RESULT_OK ((MojoResult)0)
#define MOJO_RESULT_CANCELLED ((MojoResult)1)
#define MOJO_RESULT_UNKNOWN ((MojoResult)2)
#define MOJO_RESULT_INVALID_ARGUMENT ((MojoResult)3)
#define MOJO_RESULT_DEADLINE_EXCEEDED ((MojoResult)4)
#define MOJO_RESULT_NOT_FOUND ((MojoResult)5)
#define MOJO_RESULT_ALREADY_EXISTS ((MojoResult)6)
#define MOJO_RESULT_PERMISSION_DENIED ((MojoResult)7)
#define MOJO_RESULT_RESOURCE_EXHAUSTED ((MojoResult)8)
#define MOJO_RESULT_FAILED_PRECONDITION ((MojoResult)9)
#define MOJO_RESULT_ABORTED ((MojoResult)10)
#define MOJO_RESULT_OUT_OF_RANGE ((MojoResult)11)
#define MOJO_RESULT_UNIMPLEMENTED ((MojoResult)12)
#define MOJO_RESULT_INTERNAL ((MojoResult)13)
#define MOJO_RESULT_UNAVAILABLE ((MojoResult)14)
#define MOJO_RESULT_DATA_LOSS ((MojoResult)15)
#define MOJO_RESULT_BUSY ((MojoResult)16)
#define MOJO_RESULT_SHOULD_WAIT ((MojoResult)17)

typedef uint32_t MojoHandleSignals;
#define MOJO_HANDLE_SIGNAL_NONE ((MojoHandleSignals)0)
#define MOJO_HANDLE_SIGNAL_READABLE ((MojoHandleSignals)1 << 0)
#define MOJO_HANDLE_SIGNAL_WRITABLE ((MojoHandleSignals)1 << 1)
#define MOJO_HANDLE_SIGNAL_PEER_CLOSED ((MojoHandleSignals)1 << 2)

struct MojoHandleSignalsState {
    MojoHandleSignals satisfied_signals;
    MojoHandleSignals satisfiable_signals;
};

typedef uint32_t MojoTriggerCondition;
#define MOJO_TRIGGER_CONDITION_SIGNALS_UNSATISFIED ((MojoTriggerCondition)0)
#define MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED ((MojoTriggerCondition)1)
typedef MojoTriggerCondition MojoWatchCondition;
#define MOJO_WATCH_CONDITION_NOT_SATISFIED MOJO_TRIGGER_CONDITION_SIGNALS_UNSATISFIED
#define MOJO_WATCH_CONDITION_SATISFIED MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED

typedef uint32_t MojoWriteMessageFlags;
#define MOJO_WRITE_MESSAGE_FLAG_NONE ((MojoWriteMessageFlags)0)
typedef uint32_t MojoReadMessageFlags;
#define MOJO_READ_MESSAGE_FLAG_NONE ((MojoReadMessageFlags)0)

struct MojoCreateMessagePipeOptions {
    uint32_t struct_size;
    uint32_t flags;
};

// Creates a pipe: MOJO_RESULT_OK, MOJO_RESULT_INVALID_ARGUMENT for null
// outputs, MOJO_RESULT_RESOURCE_EXHAUSTED when no descriptor is left.
MojoResult MojoCreateMessagePipe(const MojoCreateMessagePipeOptions* options, MojoHandle* message_pipe_handle0,
                                 MojoHandle* message_pipe_handle1);
// MOJO_RESULT_OK, or MOJO_RESULT_INVALID_ARGUMENT for an unknown handle.
MojoResult MojoClose(MojoHandle handle);
MojoResult MojoQueryHandleSignalsState(MojoHandle handle, MojoHandleSignalsState* signals_state);

// ---- C++ wrappers ----------------------------------------------------------

namespace mojo {

namespace core {
class Endpoint;
}

struct HandleSignalsState : MojoHandleSignalsState {
    HandleSignalsState() : MojoHandleSignalsState{0, 0} {}
    HandleSignalsState(MojoHandleSignals satisfied, MojoHandleSignals satisfiable)
        : MojoHandleSignalsState{satisfied, satisfiable} {}

    bool satisfies_any(MojoHandleSignals s) const { return (satisfied_signals & s) != 0; }
    bool satisfies_all(MojoHandleSignals s) const { return (satisfied_signals & s) == s; }
    bool can_satisfy_any(MojoHandleSignals s) const { return (satisfiable_signals & s) != 0; }
    bool never_satisfied(MojoHandleSignals s) const { return !can_satisfy_any(s); }
    bool readable() const { return satisfies_any(MOJO_HANDLE_SIGNAL_READABLE); }
    bool writable() const { return satisfies_any(MOJO_HANDLE_SIGNAL_WRITABLE); }
    bool peer_closed() const { return satisfies_any(MOJO_HANDLE_SIGNAL_PEER_CLOSED); }
};

class Handle {
public:
    Handle() = default;
    explicit Handle(MojoHandle value) : value_(value) {}

    MojoHandle value() const { return value_; }
    MojoHandle* mutable_value() { return &value_; }
    void set_value(MojoHandle value) { value_ = value; }
    bool is_valid() const { return value_ != MOJO_HANDLE_INVALID; }
    explicit operator bool() const { return is_valid(); }
    void Close();
    HandleSignalsState QuerySignalsState() const;

    bool operator==(const Handle& o) const { return value_ == o.value_; }
    bool operator!=(const Handle& o) const { return value_ != o.value_; }
    bool operator<(const Handle& o) const { return value_ < o.value_; }

private:
    MojoHandle value_ = MOJO_HANDLE_INVALID;
};

class MessagePipeHandle : public Handle {
public:
    MessagePipeHandle() = default;
    explicit MessagePipeHandle(MojoHandle value) : Handle(value) {}
};

// Owns a handle and closes it.
template <typename HandleType>
class ScopedHandleBase {
public:
    ScopedHandleBase() = default;
    explicit ScopedHandleBase(HandleType handle) : handle_(handle) {}
    ScopedHandleBase(ScopedHandleBase&& o) noexcept : handle_(o.release()) {}
    ScopedHandleBase& operator=(ScopedHandleBase&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ScopedHandleBase(const ScopedHandleBase&) = delete;
    ScopedHandleBase& operator=(const ScopedHandleBase&) = delete;
    ~ScopedHandleBase() { CloseIfNecessary(); }

    // Takes over the handle of another kind of scoped handle.
    template <typename Other>
    static ScopedHandleBase From(ScopedHandleBase<Other> other) {
        return ScopedHandleBase(HandleType(other.release().value()));
    }

    const HandleType& get() const { return handle_; }
    const HandleType* operator->() const { return &handle_; }
    HandleType release() { return std::exchange(handle_, HandleType()); }
    void reset(HandleType handle = HandleType()) {
        CloseIfNecessary();
        handle_ = handle;
    }
    bool is_valid() const { return handle_.is_valid(); }
    explicit operator bool() const { return is_valid(); }
    void swap(ScopedHandleBase& o) { std::swap(handle_, o.handle_); }

private:
    void CloseIfNecessary() {
        if (handle_.is_valid()) MojoClose(handle_.value());
        handle_ = HandleType();
    }
    HandleType handle_;
};

using ScopedHandle = ScopedHandleBase<Handle>;
using ScopedMessagePipeHandle = ScopedHandleBase<MessagePipeHandle>;

template <typename HandleType>
ScopedHandleBase<HandleType> MakeScopedHandle(HandleType handle) {
    return ScopedHandleBase<HandleType>(handle);
}

MojoResult CreateMessagePipe(const MojoCreateMessagePipeOptions* options, ScopedMessagePipeHandle* pipe0,
                             ScopedMessagePipeHandle* pipe1);

// Both ends of a new pipe (invalid handles when no descriptor was left).
class MessagePipe {
public:
    MessagePipe();
    explicit MessagePipe(const MojoCreateMessagePipeOptions& options);
    ~MessagePipe();

    ScopedMessagePipeHandle handle0;
    ScopedMessagePipeHandle handle1;
};

// Writes one message. Results: MOJO_RESULT_OK (the handles now travel with
// the message); MOJO_RESULT_INVALID_ARGUMENT for an invalid pipe, a null
// buffer with a size, an invalid or repeated handle or the pipe itself in
// the list (nothing is taken); MOJO_RESULT_FAILED_PRECONDITION when the peer
// is closed or IPC support is not running (the message is dropped and the
// listed handles are closed); MOJO_RESULT_RESOURCE_EXHAUSTED when the message
// exceeds the maximum size (nothing is taken). Never raises SIGPIPE, never
// blocks: what the socket cannot take at once is sent by the IO thread. A
// pipe whose queued output has reached the configured cap is broken by the
// write (logged): MOJO_RESULT_FAILED_PRECONDITION, then and afterwards.
MojoResult WriteMessageRaw(MessagePipeHandle message_pipe, const void* bytes, size_t num_bytes,
                           const MojoHandle* handles, size_t num_handles, MojoWriteMessageFlags flags);

// Whether the pipe holds more output for its peer than its high-water mark
// (WRITABLE is then unsatisfied). Cheaper than QuerySignalsState: it never
// looks at the socket. False for an unknown handle.
bool IsOutputBacklogged(MessagePipeHandle message_pipe);

// Lets reads of the pipe take two messages from its socket at once, the
// second kept for the next read: a read that finds its message alone then
// knows that nothing else waited, and the next read says SHOULD_WAIT without
// asking the socket. A message that arrived in between is announced as any
// arrival is (to a watcher, to WaitForReadable, to a query), so this suits a
// reader that waits for readiness after SHOULD_WAIT, as the bindings do. For
// a pipe that is never sent on: while it holds a message read ahead, a write
// carrying it fails with MOJO_RESULT_BUSY.
void AllowReadAhead(MessagePipeHandle message_pipe);

// Blocks the calling thread until the pipe may have something to read (a
// message, or its peer's close) or `wake_fd` (-1: none) becomes readable, for
// at most `timeout_ms`. MOJO_RESULT_OK then (a read may still find nothing:
// another thread can be quicker), MOJO_RESULT_DEADLINE_EXCEEDED after the
// timeout, MOJO_RESULT_INVALID_ARGUMENT for an unknown or closed handle. A
// thread that closes the handle meanwhile is to make `wake_fd` readable. A
// `wake_fd` that ended the wait is read once (an eventfd is reset by it).
MojoResult WaitForReadable(MessagePipeHandle message_pipe, int wake_fd, int timeout_ms);

// While one lives, input on the pipe is left to the thread that reads for
// itself (WaitForReadable, then ReadMessageRaw): the pipe's watchers are not
// told of it. They are told of input again when the last one ends, at once if
// something is left unread. Any thread; several may live at once.
class ScopedDirectRead {
public:
    explicit ScopedDirectRead(MessagePipeHandle message_pipe);
    ~ScopedDirectRead();
    ScopedDirectRead(const ScopedDirectRead&) = delete;
    ScopedDirectRead& operator=(const ScopedDirectRead&) = delete;

private:
    std::shared_ptr<core::Endpoint> endpoint_;
};

// Reads the next message: its bytes replace *payload and its handles replace
// *handles (either may be null: what is not taken is closed). Results:
// MOJO_RESULT_OK; MOJO_RESULT_SHOULD_WAIT when nothing is queued and the peer
// is open; MOJO_RESULT_FAILED_PRECONDITION when nothing is queued and the peer
// is gone (after every earlier message was read); MOJO_RESULT_INVALID_ARGUMENT
// for an invalid handle.
MojoResult ReadMessageRaw(MessagePipeHandle message_pipe, std::vector<uint8_t>* payload,
                          std::vector<ScopedHandle>* handles, MojoReadMessageFlags flags);

}  // namespace mojo

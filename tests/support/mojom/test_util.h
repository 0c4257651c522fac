// Byte vectors and message capture for tests that work without a pipe.
#pragma once

#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/mojo/bindings/bindings.h"

namespace qmd_test {

// "18000000 00000000 ..." to bytes; whitespace and '|' are ignored.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string ToHex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < size; ++i) {
        if (i && i % 4 == 0) s += (i % 8 == 0) ? " | " : " ";
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v) {
    return ToHex(v.data(), v.size());
}

inline mojo::Message MessageFrom(const std::vector<uint8_t>& bytes, size_t num_handles = 0) {
    std::vector<mojo::ScopedHandle> handles(num_handles);
    return mojo::Message(bytes, std::move(handles));
}

// Marks the destruction of a callback's bound state.
struct DropMark {
    explicit DropMark(std::atomic<int>* c) : count(c) {}
    DropMark(DropMark&& o) noexcept : count(std::exchange(o.count, nullptr)) {}
    ~DropMark() {
        if (count) ++*count;
    }
    std::atomic<int>* count;
};

// Stands in for a connection: keeps what a proxy or responder sends and,
// like the real one, numbers the requests that expect a reply.
class CaptureReceiver : public mojo::MessageReceiverWithResponder {
public:
    bool Accept(mojo::Message* message) override {
        bytes = std::vector<uint8_t>(message->data(), message->data() + message->data_num_bytes());
        num_handles = message->handles()->size();
        ++count;
        return true;
    }
    bool AcceptWithResponder(mojo::Message* message, std::unique_ptr<mojo::MessageReceiver> r) override {
        message->set_request_id(next_request_id++);
        responder = std::move(r);
        return Accept(message);
    }

    std::vector<uint8_t> bytes;
    size_t num_handles = 0;
    int count = 0;
    uint64_t next_request_id = 0x11;
    std::unique_ptr<mojo::MessageReceiver> responder;
};

// The sending side of one reply, without a pipe.
class CaptureResponder : public mojo::MessageReceiverWithStatus {
public:
    explicit CaptureResponder(CaptureReceiver* sink) : sink_(sink) {}
    bool Accept(mojo::Message* message) override { return sink_->Accept(message); }
    bool IsConnected() override { return true; }

private:
    CaptureReceiver* sink_;
};

}  // namespace qmd_test

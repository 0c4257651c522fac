// Receivers of messages: validators, stubs, reply forwarders and responders
// all take a message through Accept.
#pragma once

#include <memory>

#include "platform/mojo/bindings/message.h"

namespace mojo {

class MessageReceiver {
public:
    virtual ~MessageReceiver() = default;
    // False rejects the message; the connection that delivered it closes.
    virtual bool Accept(Message* message) = 0;
};

// Sends requests; one that expects a response takes the receiver of that
// response, which the connection keeps until the reply arrives.
class MessageReceiverWithResponder : public MessageReceiver {
public:
    virtual bool AcceptWithResponder(Message* message, std::unique_ptr<MessageReceiver> responder) = 0;
};

// The sending side of one reply. Destroyed without a successful Accept, it
// raises an error on its connection.
class MessageReceiverWithStatus : public MessageReceiver {
public:
    virtual bool IsConnected() = 0;
    virtual bool PrefersSerializedMessages() { return true; }
};

// What a receiver binding dispatches requests to.
class MessageReceiverWithResponderStatus : public MessageReceiver {
public:
    virtual bool AcceptWithResponder(Message* message, std::unique_ptr<MessageReceiverWithStatus> responder) = 0;
};

// Accepts everything: the reply validator of an interface without replies.
class PassThroughFilter : public MessageReceiver {
public:
    bool Accept(Message*) override { return true; }
};

namespace internal {

// Sends a message. A message that its serialiser refused is dropped (and
// logged) without reaching the wire; the responder is then destroyed unrun.
bool SendMessage(MessageReceiverWithResponder& receiver, Message& message, std::unique_ptr<MessageReceiver> responder);
bool SendMessage(MessageReceiver& receiver, Message& message);

}  // namespace internal
}  // namespace mojo

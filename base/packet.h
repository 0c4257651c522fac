// C++17, built with the same C++ standard library as libqmd (libstdc++): the
// packet holds a std::shared_ptr and its type is checked by std::type_info.
//
// The service packet: what plugin_sdk_get_plugin_service hands the client
// the address of. It names the type of the service interface it carries and
// holds a pointer to it. Header-only: the client compiles against these very
// definitions and checks the type by its name, so nothing here is exported.
#pragma once

#include <cstdint>
#include <memory>
#include <typeinfo>

namespace com::pluginsystem::base {

namespace packet_internal {

class HolderBase {
public:
    HolderBase() = default;
    HolderBase(const HolderBase&) = delete;
    HolderBase& operator=(const HolderBase&) = delete;
    virtual ~HolderBase() {}
    virtual const std::type_info& type() const = 0;
};

// Owns the held interface.
template <class X>
class Holder : public HolderBase {
public:
    explicit Holder(X* held) : held_(held) {}
    ~Holder() override { delete held_; }
    const std::type_info& type() const override { return typeid(X); }
    X* get() const { return held_; }

protected:
    X* held_;
};

// Holds an interface that lives elsewhere (the host object itself).
template <class X>
class ForeignHolder : public Holder<X> {
public:
    explicit ForeignHolder(X* held) : Holder<X>(held) {}
    ~ForeignHolder() override { this->held_ = nullptr; }
};

}  // namespace packet_internal

struct Packet {
    Packet() = default;
    explicit Packet(packet_internal::HolderBase* held) : type(0), holder(held) {}

    int32_t type = 0;
    std::shared_ptr<packet_internal::HolderBase> holder;
};

// The interface X the packet at `address` carries, or null when it carries
// another one (or nothing).
template <class X>
X* service_from_packet(uint64_t address) {
    const Packet* packet = reinterpret_cast<const Packet*>(static_cast<uintptr_t>(address));
    if (!packet || !packet->holder || packet->holder->type() != typeid(X)) return nullptr;
    return static_cast<const packet_internal::Holder<X>*>(packet->holder.get())->get();
}

}  // namespace com::pluginsystem::base

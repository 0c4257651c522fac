/*
 * Checks who deletes the object held by a Packet, and how service_from_packet gets it back from
 * the packet's address passed as an integer. Service counts its destructor calls in a static,
 * which outlives a test and is therefore reset at the start of each.
 */
#include "base/packet.h"

#include <gtest/gtest.h>

namespace {

using namespace com::pluginsystem::base;

struct Service {
    virtual ~Service() { ++destroyed; }
    static int destroyed;
};
int Service::destroyed = 0;
struct OtherService {
    virtual ~OtherService() = default;
};

TEST(PacketTest, ForeignHolderLeavesTheHeldObjectAlive) {
    Service::destroyed = 0;
    Service service;
    {
        Packet packet(new packet_internal::ForeignHolder<Service>(&service));
        EXPECT_EQ(packet.type, 0);
        EXPECT_EQ(packet.holder->type(), typeid(Service));
        EXPECT_EQ(service_from_packet<Service>(reinterpret_cast<uintptr_t>(&packet)), &service);
        // The holder knows its type, so asking for another one gives null instead of a wrongly
        // cast pointer.
        EXPECT_EQ(service_from_packet<OtherService>(reinterpret_cast<uintptr_t>(&packet)), nullptr);
    }
    EXPECT_EQ(Service::destroyed, 0);
}

TEST(PacketTest, OwningHolderDeletesTheHeldObject) {
    Service::destroyed = 0;
    { Packet packet(new packet_internal::Holder<Service>(new Service)); }
    EXPECT_EQ(Service::destroyed, 1);
    Packet empty;
    EXPECT_EQ(service_from_packet<Service>(reinterpret_cast<uintptr_t>(&empty)), nullptr);
    EXPECT_EQ(service_from_packet<Service>(0), nullptr);
}

}  // namespace

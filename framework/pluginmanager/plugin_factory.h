// Plugin id → maker of the factory that builds that kind's client-side host.
// Each host's translation unit registers its kind from a static initialiser;
// the SDK core is an object library, so every registration is linked in.
#pragma once

#include <functional>
#include <map>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace com::pluginsystem::plugin {

class PluginHost;

namespace internal {

class PluginFactory {
public:
    virtual ~PluginFactory() {}
    virtual boost::shared_ptr<PluginHost> create() = 0;
};

template <class X>
class PluginFactoryFor : public PluginFactory {
public:
    boost::shared_ptr<PluginHost> create() override { return boost::make_shared<X>(); }
};

template <class X>
boost::shared_ptr<PluginFactory> create_plugin_factory_func() {
    return boost::make_shared<PluginFactoryFor<X>>();
}

}  // namespace internal

template <class Product>
class FunctionRegistry {
public:
    using Maker = std::function<Product()>;

    // The first maker of an id stays. The returned callable does nothing:
    // a static initialiser keeps it so that the registration has a value.
    static std::function<void()> register_func(int id, Maker maker) {
        makers().emplace(id, std::move(maker));
        return [] {};
    }
    static bool has(int id) { return makers().count(id) != 0; }
    // A new product of the id's maker; empty for an unknown id.
    static Product create(int id) {
        const auto found = makers().find(id);
        return found == makers().end() ? Product() : found->second();
    }

private:
    // Made on first use, by a registration or a lookup; never destroyed, so
    // a lookup during static destruction still finds it.
    static std::map<int, Maker>& makers() {
        static auto* map = new std::map<int, Maker>();
        return *map;
    }
};

using PluginFactoryRegistry = FunctionRegistry<boost::shared_ptr<internal::PluginFactory>>;

}  // namespace com::pluginsystem::plugin

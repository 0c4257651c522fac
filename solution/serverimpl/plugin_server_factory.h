#pragma once

#include <functional>
#include <map>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "solution/serverimpl/plugin_server_impl.h"

namespace com::pluginsystem::base {

// Process-wide table from plugin id to factory maker, filled by static
// registrations before main runs and only read afterwards.
template <class Product, class... Args>
class GlobalFactoryRegistry {
public:
    using Maker = std::function<Product(Args...)>;

    static std::map<int, Maker>& functions() {
        // Never freed: registrations and lookups may outlive any destructor order.
        static auto* makers = new std::map<int, Maker>();
        return *makers;
    }

    // A second registration of an id keeps the first maker.
    static bool register_func(int id, Maker maker) { return functions().emplace(id, std::move(maker)).second; }
};

using PluginServerFactoryRegistry =
    GlobalFactoryRegistry<boost::shared_ptr<com::pluginsystem::plugin::internal::PluginServerFactory>>;

}  // namespace com::pluginsystem::base

template <class T>
boost::shared_ptr<com::pluginsystem::plugin::internal::PluginServerFactoryFor<T>> create_server_factory_func() {
    return boost::make_shared<com::pluginsystem::plugin::internal::PluginServerFactoryFor<T>>();
}

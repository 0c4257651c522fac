// What the configuration manager has with the update agent, on its own:
// staging and forgetting entities, and which records an end of cycle may
// write.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/configmanager/plugin_update_state.h"
#include "tests/support/plugin_records.h"

namespace {

namespace plugin = com::pluginsystem::plugin;
using boost::property_tree::ptree;
using plugin::PluginUpdateState;
using qmd_test::ext_info;
using qmd_test::make_record;

// Works on the bare state object, without a manager or an agent. Ids double as handles, so a test
// can name an entity by the plugin it belongs to.
class PluginUpdateStateTest : public testing::Test {
protected:
    static ptree record(int id) { return make_record(id, 2, ext_info({{"Resource:", "lib.so"}})); }

    // Each id staged with an entity (handle = id) or, when negative, left
    // pending without one.
    void stage(std::initializer_list<int> ids) {
        // The sign chooses the road: stage({1000, -1001}) leaves 1000 pending with an entity under
        // handle 1000, and 1001 pending with no entity.
        for (const int id : ids) {
            const ptree staged = record(id < 0 ? -id : id);
            if (id < 0)
                state_.set_pending(-id, staged);
            else
                state_.add_entity(static_cast<uintptr_t>(id), id, &staged);
        }
    }

    std::set<int> pending_ids() {
        std::set<int> ids;
        for (const auto& item : state_.pending_records()) ids.insert(item.first);
        return ids;
    }

    // googletest builds a new fixture for each test, so nothing carries over between tests, though
    // it does between the cases of a loop within one.
    PluginUpdateState state_;
};

}  // namespace

TEST_F(PluginUpdateStateTest, AnEntityIsForgottenOnceWithItsPendingRecordWhenAsked) {
    stage({1000, 1001});
    // add_entity with a record also makes that record pending; no separate set_pending was needed
    // for these two.
    ASSERT_EQ(pending_ids(), (std::set<int>{1000, 1001}));
    EXPECT_TRUE(state_.has_entity_for(1000));

    int id = 0;
    plugin::AgentLibraries libraries;
    // The third argument decides what becomes of the pending record: true drops it together with
    // the entity, false leaves it to be written.
    EXPECT_TRUE(state_.forget(1000, &id, true, &libraries));
    EXPECT_EQ(id, 1000);
    EXPECT_FALSE(state_.has_entity_for(1000));
    EXPECT_EQ(pending_ids(), (std::set<int>{1001})) << "dropped with its entity";
    EXPECT_FALSE(state_.forget(1000, &id, true, &libraries)) << "a handle is forgotten once";

    EXPECT_TRUE(state_.forget(1001, &id, false, &libraries));
    EXPECT_EQ(pending_ids(), (std::set<int>{1001})) << "kept for the end of cycle to write";
    EXPECT_TRUE(state_.entities().empty());
}

// Four threads each try all 200 handles, 800 attempts in all, and exactly 200 may succeed. A
// handle given out twice would be cleaned up twice by its caller.
TEST_F(PluginUpdateStateTest, RacingForgetsCleanAHandleOnce) {
    constexpr int kHandles = 200;
    // Without a record, so the race is about the entities alone.
    for (int handle = 1; handle <= kHandles; ++handle) state_.add_entity(handle, handle, nullptr);
    std::atomic<int> forgotten{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int handle = 1; handle <= kHandles; ++handle) {
                int id = 0;
                plugin::AgentLibraries libraries;
                if (state_.forget(handle, &id, true, &libraries)) ++forgotten;
            }
        });
    // The counter is compared after the joins, when no thread can still add to it.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(forgotten, kHandles);
}

// drop_settled() runs when a new list arrives: a pending record survives if an entity for its id
// is still out.
TEST_F(PluginUpdateStateTest, ANewListKeepsOnlyWhatAnEntityIsStillOutFor) {
    struct Case {
        const char* name;
        std::initializer_list<int> staged;
        std::set<int> pending_after;
        bool config_only_kept;
    };
    // Config-only ids are kept or dropped as a group. In the second case 2000 stays although no
    // entity belongs to it, because the one for 1000 is still out; the record of 1001 goes.
    const Case cases[] = {
        {"nothing out", {-1000, -1001}, {}, false},
        {"one out", {1000, -1001}, {1000}, true},
        {"all out", {1000, 1001}, {1000, 1001}, true},
    };
    for (const Case& c : cases) {
        stage(c.staged);
        state_.add_config_only(2000);
        state_.drop_settled();
        EXPECT_EQ(pending_ids(), c.pending_after) << c.name;
        EXPECT_EQ(state_.config_only_ids().count(2000), c.config_only_kept ? 1u : 0u) << c.name;
        // The cases share one state, so the cycle is closed before the next case stages its own
        // entities.
        state_.end_updates();
    }
}

TEST_F(PluginUpdateStateTest, TheEndOfCycleTakesEverythingOnceNoEntityIsOut) {
    // |taken| is what the callback answers, which is separate from what take_settled itself
    // returns.
    const auto take_all = [this](bool wait_for_entities, bool taken) {
        return state_.take_settled(wait_for_entities,
                                   [taken](const PluginUpdateState::Records&, const std::set<int>&) { return taken; });
    };
    EXPECT_FALSE(take_all(false, true)) << "nothing pending";

    stage({1000, -1001});
    state_.add_config_only(2000);
    EXPECT_FALSE(take_all(true, true)) << "an entity is out";
    EXPECT_EQ(pending_ids(), (std::set<int>{1000, 1001}));

    // The result is true although the callback took nothing: it says that the callback was asked.
    // The callback's own answer decides whether the records are cleared.
    EXPECT_TRUE(take_all(false, false)) << "updates off: entities do not hold it back";
    EXPECT_EQ(pending_ids(), (std::set<int>{1000, 1001})) << "kept when nothing was taken";

    int id = 0;
    plugin::AgentLibraries libraries;
    // Forgotten without its record, so 1000 is still pending and no longer holds the end of cycle
    // back.
    ASSERT_TRUE(state_.forget(1000, &id, false, &libraries));
    PluginUpdateState::Records seen;
    std::set<int> seen_config_only;
    EXPECT_TRUE(state_.take_settled(true, [&](const PluginUpdateState::Records& pending, const std::set<int>& ids) {
        seen = pending;
        seen_config_only = ids;
        return true;
    }));
    // The records of 1000 and 1001. Id 2000 has no pending record and arrives in the set of
    // config-only ids instead.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen_config_only, (std::set<int>{2000}));
    EXPECT_TRUE(state_.pending_records().empty());
    EXPECT_TRUE(state_.config_only_ids().empty());
}

TEST_F(PluginUpdateStateTest, OneIdsEndSeesItsOwnRecordAndWhetherItIsConfigOnly) {
    // The callback gets a null pointer when the id has no pending record; the outer result says
    // whether there was anything to end for the id at all.
    const auto look = [this](int id, bool* had_record, bool* config_only) {
        return state_.with_pending_of(id, [&](const ptree* pending, bool only) {
            *had_record = pending != nullptr;
            *config_only = only;
        });
    };
    bool had_record = false;
    bool config_only = false;
    EXPECT_FALSE(look(1000, &had_record, &config_only)) << "nothing pending";

    stage({-1000});
    state_.add_config_only(2000);
    EXPECT_TRUE(look(1000, &had_record, &config_only));
    EXPECT_TRUE(had_record);
    EXPECT_FALSE(config_only);
    // Being config-only is enough for a true result, even with no pending record behind the id.
    EXPECT_TRUE(look(2000, &had_record, &config_only));
    EXPECT_FALSE(had_record);
    EXPECT_TRUE(config_only);
    EXPECT_EQ(pending_ids(), (std::set<int>{1000})) << "looking takes nothing";
}

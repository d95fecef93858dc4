// The development commerce store: a scripted session on a store of the
// test's own with the switches given by an environment table, the JSON
// forms, the switch values, the id counter's end, concurrent creations, and
// the commands' argument checks through the dispatcher.
#include "commerce/shop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "fixtures/command_harness.hpp"
#include "fixtures/env.hpp"

namespace kyv::commerce::shop {
namespace {

using kyv::testing::env_from;
using nlohmann::ordered_json;

// The store takes its switches from the reader passed with each call, not at construction, so one
// store can serve a normal call and a faulted one in turn. This reader names no fault, so calls
// made with it act for real.
const platform::EnvReader kEnabled = env_from({{"KYV_DEVSTORE", "1"}});

// Both variables are needed: with KYV_DEVSTORE unset, calls are refused as unconfigured and the
// fault would never be reached.
platform::EnvReader with_fault(const char* fault) {
    return env_from({{"KYV_DEVSTORE", "1"}, {"KYV_DEVSTORE_SABOTAGE", fault}});
}

// The answer as its JSON text, or the error text.
template <class T>
std::string shown(const Result<T>& result) {
    if (!result) return result.error();
    // Tells a Result holding an optional, as from get, from one holding a list. The test depends
    // on T, so the branch not taken is never instantiated and a vector needs no has_value.
    if constexpr (requires { result->has_value(); }) {
        // A lookup that succeeds but finds nothing shows as "null", which keeps it apart from an
        // error text.
        if (!result->has_value()) return "null";
        // The first dereference opens the Result, the second the optional inside it.
        return ordered_json(**result).dump();
    } else {
        return ordered_json(*result).dump();
    }
}

// Reads back what the store really holds, which the tests compare with what an earlier answer
// claimed.
std::string titles(DevStore& store) {
    return shown(store.list(kEnabled));
}

// The steps share one store, so their order matters. Refused calls use up no id: after k1 gives
// 1001, three refusals follow and k2 still gives 1002. Ids are not reused either: 1002 is removed,
// and the next creation gets 1003. Keys are shared by all three mutations. A rename or removal
// with a known key answers with the recorded id whatever target it names, so renaming 1002 under
// r1 answers with 1001. A repeated creation also needs its title to match the product's present
// one.
TEST(DevStore, ScriptedSessionWithEveryAnswerAndRefusal) {
    DevStore store;
    // A bare nullopt converts to whichever optional type a parameter has, so one name serves for
    // ids, titles, selectors and flags.
    const auto none = std::nullopt;
    const std::optional<std::string> lamp = "Lamp";
    // Building the table runs nothing, because each call waits in its lambda until the loop below
    // reaches it.
    struct Step {
        std::function<std::string()> act;
        // The whole answer, compared as text, so field order and number format count too: a total
        // of 45 must print as 45.0.
        const char* want;
    } steps[] = {
        {[&] { return shown(store.create(kEnabled, "  Lamp ", "k1")); },
         R"([{"id":1001,"title":"Lamp"}])"},
        {[&] { return shown(store.create(kEnabled, "Lamp", "k1")); },  // same request: same answer
         R"([{"id":1001,"title":"Lamp"}])"},
        {[&] { return shown(store.create(kEnabled, "Desk", "k1")); },
         "INVALID_STATE: idempotency key reused with different content"},
        {[&] { return shown(store.create(kEnabled, " ", "")); },
         "INVALID_STATE: empty product title"},
        {[&] { return shown(store.create(kEnabled, "Desk", " ")); },
         "INVALID_STATE: mutation without an idempotency key"},
        {[&] { return shown(store.create(kEnabled, "Lamp", "k2")); },  // no id was used up
         R"([{"id":1002,"title":"Lamp"}])"},
        {[&] { return shown(store.rename(kEnabled, none, lamp, "Sofa", "r1")); },
         "INVALID_STATE: 2 products are named \"Lamp\" \u2014 use the list and pick by position"},
        {[&] { return shown(store.remove(kEnabled, none, "lamp", "d1")); },
         "NOT_FOUND: no product named \"lamp\""},
        {[&] { return shown(store.rename(kEnabled, 1001, lamp, "Sofa", "r1")); },
         "INVALID_STATE: mutation without a resolved target"},
        {[&] { return shown(store.rename(kEnabled, none, none, "Sofa", "r1")); },
         "INVALID_STATE: mutation without a resolved target"},
        {[&] { return shown(store.rename(kEnabled, 7, none, "Sofa", "r1")); },
         "NOT_FOUND: no product #7"},
        {[&] { return shown(store.rename(kEnabled, 1001, none, " ", "r1")); },
         "INVALID_STATE: empty new title"},
        {[&] { return shown(store.rename(kEnabled, 1001, none, "Sofa", "r1")); },
         R"([{"id":1001,"title":"Sofa"}])"},
        {[&] { return shown(store.rename(kEnabled, 1002, none, "Sofa", "r1")); },  // answered
         R"([{"id":1001,"title":"Sofa"}])"},
        {[&] { return shown(store.create(kEnabled, "Lamp", "k1")); },  // its product was renamed
         "INVALID_STATE: idempotency key reused with different content"},
        {[&] { return titles(store); },
         R"([{"id":1001,"title":"Sofa"},{"id":1002,"title":"Lamp"}])"},
        {[&] { return shown(store.remove(kEnabled, none, lamp, "d1")); },
         R"([{"id":1002,"title":"Lamp"}])"},
        {[&] { return shown(store.remove(kEnabled, 1001, none, "d1")); },  // answered, not done
         R"([{"id":1002,"title":""}])"},
        {[&] { return shown(store.remove(kEnabled, 1001, none, "k1")); },  // a creation's key too
         R"([{"id":1001,"title":""}])"},
        {[&] { return shown(store.create(kEnabled, "Lamp", "k3")); },
         R"([{"id":1003,"title":"Lamp"}])"},
        {[&] { return shown(store.create(kEnabled, "Lamp", "k4")); },
         R"([{"id":1004,"title":"Lamp"}])"},
        {[&] { return shown(store.get(kEnabled, 1003)); }, R"({"id":1003,"title":"Lamp"})"},
        {[&] { return shown(store.get(kEnabled, 42)); }, "null"},
        {[&] { return shown(store.detail(kEnabled, 1001, none, none, none)); },
         R"([{"id":1001,"title":"Sofa"}])"},
        {[&] { return shown(store.detail(kEnabled, none, "Sofa", none, true)); },
         R"([{"id":1001,"title":"Sofa"}])"},
        {[&] { return shown(store.detail(kEnabled, none, "Lamp", none, none)); },
         "INVALID_STATE: 2 products are named \"Lamp\" \u2014 use the list and pick by position"},
        {[&] { return shown(store.detail(kEnabled, none, none, "price", true)); }, "[]"},
        {[&] { return shown(store.detail(kEnabled, none, none, "inventory", none)); }, "[]"},
        {[&] { return shown(store.detail(kEnabled, none, none, "stock", none)); },
         "INVALID_STATE: unsupported product selector dimension"},
        {[&] { return shown(store.detail(kEnabled, 1001, none, "price", none)); },
         "INVALID_STATE: product-detail read without exactly one resolved target"},
        {[&] { return shown(store.detail(kEnabled, none, none, none, none)); },
         "INVALID_STATE: product-detail read without exactly one resolved target"},
        {[&] { return shown(DevStore::orders(kEnabled)); },
         R"([{"id":5001,"label":"Order #5001","total":45.0},)"
         R"({"id":5002,"label":"Order #5002","total":12.5}])"},
        {[&] { return shown(DevStore::order(kEnabled, none, "recency", none)); },
         R"([{"id":5002,"label":"Order #5002","total":12.5}])"},
        {[&] { return shown(DevStore::order(kEnabled, none, "recency", true)); },
         R"([{"id":5001,"label":"Order #5001","total":45.0}])"},
        {[&] { return shown(DevStore::order(kEnabled, 5001, none, none)); },
         R"([{"id":5001,"label":"Order #5001","total":45.0}])"},
        {[&] { return shown(DevStore::order(kEnabled, 7, none, none)); }, "NOT_FOUND: no order #7"},
        {[&] { return shown(DevStore::order(kEnabled, none, "price", none)); },
         "INVALID_STATE: unsupported order selector dimension"},
        {[&] { return shown(DevStore::order(kEnabled, 5001, "recency", none)); },
         "INVALID_STATE: order read without exactly one resolved target"},
        {[&] {
             // Reset and read share a step so that the expected text can show the emptied list.
             // The step after it reuses k1 and gets 1001 again.
             store.reset();
             return titles(store);
         },
         "[]"},
        {[&] { return shown(store.create(kEnabled, "Lamp", "k1")); },  // reset forgets keys and ids
         R"([{"id":1001,"title":"Lamp"}])"},
    };
    // EXPECT lets the later steps run after a mismatch. Since they build on each other, one wrong
    // step can make several after it fail, so look at the lowest index first.
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(steps[i].act(), steps[i].want) << "step " << i;
}

// Each faulted call is followed by a read or a repeat with kEnabled, since the faulted answer
// alone looks just like a real one.
TEST(DevStore, FaultModesReportChangesThatDidNotHappen) {
    DevStore store;
    // Takes ids 1001 to 1003, which the rest of the test names directly, hence the ASSERT.
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(store.create(kEnabled, "P", key));
    const auto none = std::nullopt;

    // The spaces around the word show that the value is trimmed. The answer claims 1004, and
    // although no product is stored, that id is spent.
    EXPECT_EQ(shown(store.create(with_fault(" claim "), "Ghost", "g")),
              R"([{"id":1004,"title":"Ghost"}])");
    // Reuses key g with another title. Had the claim recorded the key, this would be refused as
    // reused with different content. The id 1005 shows that 1004 was consumed.
    EXPECT_EQ(shown(store.create(kEnabled, "Real", "g")), R"([{"id":1005,"title":"Real"}])");
    EXPECT_EQ(shown(store.rename(with_fault("rename-claim"), 1001, none, "New", "r")),
              R"([{"id":1001,"title":"New"}])");
    EXPECT_EQ(shown(store.remove(with_fault("delete-claim"), 1001, none, "d")),
              R"([{"id":1001,"title":"P"}])");
    // The list contradicts all three claims: 1001 is still there under its old title, and 1004 is
    // missing.
    EXPECT_EQ(titles(store), R"([{"id":1001,"title":"P"},{"id":1002,"title":"P"},)"
                             R"({"id":1003,"title":"P"},{"id":1005,"title":"Real"}])");
    // The faulted requests recorded no key: the same keys now act.
    EXPECT_EQ(shown(store.rename(kEnabled, 1001, none, "New", "r")),
              R"([{"id":1001,"title":"New"}])");

    // The answer names 1002, the product asked for, but the list below shows that 1001 went
    // instead.
    EXPECT_EQ(shown(store.remove(with_fault("wrong-target"), 1002, none, "w")),
              R"([{"id":1002,"title":"P"}])");
    EXPECT_EQ(titles(store), R"([{"id":1002,"title":"P"},{"id":1003,"title":"P"},)"
                             R"({"id":1005,"title":"Real"}])");
    // Only the exact words are fault modes: these creations are real.
    for (const char* word : {"Claim", "create-claim", "claim-"}) {
        // The word serves as title and key as well, so the three creations never share a key.
        const auto made = store.create(with_fault(word), word, word);
        ASSERT_TRUE(made) << made.error();
        // A claimed creation would also return an id, so the test looks it up: value() yields an
        // optional that is empty if the product was never stored.
        EXPECT_TRUE(store.get(kEnabled, made->front().id).value()) << word;
    }

    // With one product there is no other to remove by mistake. The answer still claims the
    // removal, and the product stays.
    DevStore single;
    ASSERT_TRUE(single.create(kEnabled, "Only", "o"));
    EXPECT_EQ(shown(single.remove(with_fault("wrong-target"), 1001, none, "w")),
              R"([{"id":1001,"title":"Only"}])");
    EXPECT_EQ(titles(single), R"([{"id":1001,"title":"Only"}])");
}

TEST(DevStore, SwitchValues) {
    struct Case {
        // The whole environment for the case, so an empty map means the variable is not set. The
        // \xff byte and the "1" are separate literals because a hex escape would otherwise take
        // the digit as part of itself.
        std::map<std::string, std::string> env;
        bool enabled;
    } cases[] = {
        {{{"KYV_DEVSTORE", " 1 "}}, true},
        {{{"KYV_DEVSTORE", "1"}}, true},
        {{{"KYV_DEVSTORE", "true"}}, false},
        {{{"KYV_DEVSTORE", "01"}}, false},
        {{{"KYV_DEVSTORE",
           "\xff"
           "1"}},
         false},
        {{}, false},
    };
    for (const Case& c : cases) {
        const auto env = env_from(c.env);
        DevStore store;
        EXPECT_EQ(DevStore::configured(env), c.enabled);
        // The calls below expect the refusal, so cases with the store switched on end here.
        if (c.enabled) continue;
        const std::string off = "INVALID_STATE: no store configured";
        EXPECT_EQ(shown(store.list(env)), off);
        EXPECT_EQ(shown(store.get(env, 1)), off);
        EXPECT_EQ(shown(store.create(env, "", "")), off);  // before the title is looked at
        // The blank title and key would each earn a refusal of their own, so getting this text
        // shows that the switch is checked first.
        EXPECT_EQ(shown(store.rename(env, 1, std::nullopt, "", "")), off);
        EXPECT_EQ(shown(store.remove(env, 1, std::nullopt, "")), off);
        EXPECT_EQ(shown(store.detail(env, 1, std::nullopt, std::nullopt, std::nullopt)), off);
        EXPECT_EQ(shown(DevStore::orders(env)), off);
        EXPECT_EQ(shown(DevStore::order(env, 1, std::nullopt, std::nullopt)), off);
        store.reset();  // works regardless
    }
}

TEST(DevStore, TheIdCounterRefusesToWrap) {
    // The constructor argument is the first id to be given out; a default store starts at 1001.
    // Starting at the largest 32-bit value leaves exactly one id.
    DevStore store(std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(shown(store.create(kEnabled, "Last", "a")), R"([{"id":4294967295,"title":"Last"}])");
    // One more step would wrap to 0, so the creation fails, and the list below shows that it
    // stored nothing.
    EXPECT_EQ(shown(store.create(kEnabled, "Next", "b")),
              "TOOL_FAILURE: product ids are exhausted");
    EXPECT_EQ(titles(store), R"([{"id":4294967295,"title":"Last"}])");
}

TEST(DevStore, ConcurrentCreationsGetUniqueIds) {
    DevStore store;
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    // Sized before the threads start, and each thread appends only to its own inner vector, so the
    // ids need no lock.
    std::vector<std::vector<std::uint32_t>> ids(kThreads);
    {
        // A jthread joins when destroyed, so the end of this block waits for all the creations.
        // Reading ids inside the block would race with the threads.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it while the thread runs.
            // The store and ids outlive the threads, so references to them are fine.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // Thread 3 at round 17 uses key "3-17". A key used twice would be answered
                    // with the earlier product instead of making a new one.
                    auto made =
                        store.create(kEnabled, "P", std::to_string(t) + "-" + std::to_string(i));
                    // A failed creation is left out here and shows up as a short count below.
                    if (made) ids[t].push_back(made->front().id);
                }
            });
        }
    }
    std::set<std::uint32_t> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    // The set drops duplicates, so any repeated id or failed creation brings the count below 8 *
    // 200 = 1600. ASSERT also keeps an empty set from being dereferenced next.
    ASSERT_EQ(all.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(*all.begin(), 1001u);
    // 1001 + 1600 - 1 = 2600. With 1600 distinct ids between these ends, no number was skipped.
    EXPECT_EQ(*all.rbegin(), 2600u);
    EXPECT_EQ(store.list(kEnabled)->size(), std::size_t{kThreads * kEach});
}

TEST(CommerceCommands, ArgumentsAreCheckedBeforeTheBodyAndTheAliasLeadsToTheList) {
    kyv::testing::CommandHarness harness;
    const auto show = [&](const char* command, nlohmann::json args) {
        return kyv::testing::show(harness.call(command, std::move(args)));
    };
    // The refusal names the argument and the command, which the store's own errors do not, so it
    // comes from reading the arguments.
    EXPECT_EQ(show("commerce_product_get", {{"id", -1}}),
              "rejected invalid args `id` for command `commerce_product_get`: invalid value: "
              "integer `-1`, expected u32");
    // A fraction is refused, not cut down to 1, so a rename cannot land on a product nobody named.
    EXPECT_EQ(show("commerce_product_rename",
                   {{"targetId", 1.5}, {"newTitle", "x"}, {"idempotencyKey", "k"}}),
              "rejected invalid args `targetId` for command `commerce_product_rename`: invalid "
              "type: floating point `1.5`, expected u32");
    // Compares the two replies with each other, so the check holds whichever answer the list
    // gives.
    EXPECT_EQ(show("commerce_inventory_list", nlohmann::json::object()),
              show("commerce_products_list", nlohmann::json::object()));
    EXPECT_EQ(show("commerce_store_reset", nlohmann::json::object()), "resolved null");
}

}  // namespace
}  // namespace kyv::commerce::shop

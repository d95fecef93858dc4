// The stream registry: cancel reaches exactly the source stored under an id, an
// ending operation removes only its own entry.
#include "command/stream_registry.hpp"

#include <gtest/gtest.h>

#include <stop_token>

namespace kyv::command {
namespace {

TEST(StreamRegistry, CancelStopsTheStoredSourceUntilItIsRemoved) {
    StreamRegistry registry;
    EXPECT_FALSE(registry.cancel("s1"));  // never registered

    const std::stop_source source = registry.register_id("s1");
    const std::stop_token token = source.get_token();
    EXPECT_FALSE(token.stop_requested());
    EXPECT_TRUE(registry.cancel("s1"));
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(registry.cancel("s1"));  // the entry stays after a cancel

    registry.remove("s1", source);
    EXPECT_FALSE(registry.cancel("s1"));
    registry.remove("s1", source);  // removing twice is harmless
}

TEST(StreamRegistry, ANewerRegistrationUnderTheSameIdOutlivesTheOlder) {
    StreamRegistry registry;
    const std::stop_source older = registry.register_id("same");
    std::stop_source newer = registry.register_id("same");

    // Cancel reaches only the newer source.
    EXPECT_TRUE(registry.cancel("same"));
    EXPECT_FALSE(older.stop_requested());
    EXPECT_TRUE(newer.stop_requested());

    // The older operation ends: the newer one stays cancellable.
    registry.remove("same", older);
    EXPECT_TRUE(registry.cancel("same"));
    registry.remove("same", newer);
    EXPECT_FALSE(registry.cancel("same"));

    // A removal with a source that was never stored under the id leaves the
    // entry alone, whatever its state.
    const std::stop_source stored = registry.register_id("same");
    registry.remove("same", std::stop_source());
    registry.remove("same", std::stop_source(std::nostopstate));
    EXPECT_TRUE(registry.cancel("same"));
    EXPECT_TRUE(stored.stop_requested());
}

TEST(StreamRegistry, RegistrationRemovesItsOwnEntryOnceAtItsEnd) {
    StreamRegistry registry;
    {
        StreamRegistration first(registry, "id");
        EXPECT_TRUE(registry.cancel("id"));
        EXPECT_TRUE(first.cancelled());
        first.end();
        EXPECT_FALSE(registry.cancel("id"));
        StreamRegistration second(registry, "id");
        first.end();  // ended already: leaves the second's entry alone
        EXPECT_TRUE(registry.cancel("id"));
        EXPECT_TRUE(second.cancelled());
    }  // the second ends with its scope
    EXPECT_FALSE(registry.cancel("id"));
}

}  // namespace
}  // namespace kyv::command

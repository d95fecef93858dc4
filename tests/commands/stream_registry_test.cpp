// The stream registry: cancel reaches exactly the flag stored under an id, an
// ending operation removes only its own entry, and the two registries are
// separate.
#include "commands/stream_registry.hpp"

#include <gtest/gtest.h>

namespace kyv::commands {
namespace {

TEST(StreamRegistry, CancelSetsTheStoredFlagUntilItIsRemoved) {
    StreamRegistry registry;
    EXPECT_FALSE(registry.cancel("s1"));  // never registered

    const CancelFlag flag = registry.register_id("s1");
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(registry.cancel("s1"));
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(registry.cancel("s1"));  // the entry stays after a cancel

    registry.remove("s1", flag);
    EXPECT_FALSE(registry.cancel("s1"));
    registry.remove("s1", flag);  // removing twice is harmless
}

TEST(StreamRegistry, ANewerRegistrationUnderTheSameIdOutlivesTheOlder) {
    StreamRegistry registry;
    const CancelFlag older = registry.register_id("same");
    const CancelFlag newer = registry.register_id("same");

    // Cancel reaches only the newer flag.
    EXPECT_TRUE(registry.cancel("same"));
    EXPECT_FALSE(older->load());
    EXPECT_TRUE(newer->load());
    newer->store(false);

    // The older operation ends: the newer one stays cancellable.
    registry.remove("same", older);
    EXPECT_TRUE(registry.cancel("same"));
    EXPECT_TRUE(newer->load());

    registry.remove("same", newer);
    EXPECT_FALSE(registry.cancel("same"));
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

TEST(StreamRegistry, TheAssistantStreamsAndTheWorkflowRunsAreSeparate) {
    StreamRegistration stream(assistant_streams(), "registry-test-shared-id");
    EXPECT_FALSE(workflow_runs().cancel("registry-test-shared-id"));
    EXPECT_FALSE(stream.cancelled());
    EXPECT_TRUE(assistant_streams().cancel("registry-test-shared-id"));
    EXPECT_EQ(&assistant_streams(), &assistant_streams());
}

}  // namespace
}  // namespace kyv::commands

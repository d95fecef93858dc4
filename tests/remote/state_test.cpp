// The remote state's slots and the start-up their first reader runs: a start
// that failed or threw is run again by the next need, one that succeeded
// never again, and a read nested inside another starts nothing.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "fixtures/wait.hpp"
#include "remote/state.hpp"

namespace kyv::remote {
namespace {

using Slot = detail::LockedSlot<int>;

bool slot_holds(const Slot& slot) {
    return slot.with([](const std::optional<int>& held) { return held.has_value(); });
}

TEST(RemoteStateStart, AFailedStartIsTriedAgainAtTheNextNeedUntilItSucceeds) {
    Slot first;
    Slot second;
    int attempts = 0;
    bool fails = true;
    auto start = std::make_shared<StartOnce>([&] {
        ++attempts;
        if (fails) return false;
        first.store(1);
        second.store(2);
        return true;
    });
    first.start_on_first_need(start);
    second.start_on_first_need(start);

    EXPECT_FALSE(slot_holds(first));
    EXPECT_FALSE(slot_holds(second));
    EXPECT_EQ(attempts, 2);
    fails = false;
    EXPECT_TRUE(slot_holds(second));
    EXPECT_TRUE(slot_holds(first));
    EXPECT_EQ(attempts, 3);
}

TEST(RemoteStateStart, AStartThatThrowsIsAFailedOne) {
    Slot slot;
    int attempts = 0;
    auto start = std::make_shared<StartOnce>([&]() -> bool {
        if (++attempts == 1) throw std::runtime_error("epoll: Too many open files");
        slot.store(7);
        return true;
    });
    slot.start_on_first_need(start);
    EXPECT_THROW(slot_holds(slot), std::runtime_error);
    EXPECT_TRUE(slot_holds(slot));
    EXPECT_EQ(attempts, 2);
}

TEST(RemoteStateStart, AReadNestedInAnotherStartsNothing) {
    Slot outer;
    Slot inner;
    int attempts = 0;
    // A start that looks at the slots, as the remote start does.
    auto start = std::make_shared<StartOnce>([&] {
        ++attempts;
        return outer.holds() && inner.holds();
    });
    outer.start_on_first_need(start);
    inner.start_on_first_need(start);

    std::promise<bool> read;
    auto answer = read.get_future();
    std::thread([&outer, &inner, read = std::move(read)]() mutable {
        read.set_value(outer.with([&](const std::optional<int>&) { return slot_holds(inner); }));
    }).detach();
    EXPECT_FALSE(testing::wait_for_value(answer, "the nested read"));
    EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace kyv::remote

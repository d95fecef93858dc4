// The store connections of one orchestration command: three connections on
// one file, or the first opening's failure.
#include <gtest/gtest.h>

#include "agents/store.hpp"
#include "collab/stores.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::collab {
namespace {

TEST(StoresOpen, ThreeConnectionsOnOneFileOrTheFirstFailure) {
    kyv::testing::SchemaDb db;
    auto stores = stores::open(db.path());
    ASSERT_TRUE(stores) << stores.error();
    ASSERT_TRUE(kyv::agents::store::insert(stores->agents,
                                           kyv::agents::store::new_record("Ada", "Analyst")));
    EXPECT_EQ(kyv::agents::store::list(stores->tasks).value().size(), 1U);
    EXPECT_EQ(kyv::agents::store::list(stores->messages).value().size(), 1U);

    EXPECT_EQ(stores::open(db.dir() / "missing" / "kyv.db").error(),
              "unable to open database file");
}

}  // namespace
}  // namespace kyv::collab

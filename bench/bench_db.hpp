// What the database benchmarks share: a temporary database with its
// connection, and `must`, which ends the run with the error when a setup
// step fails (a benchmark over a half-built database measures nothing).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "db/connection.hpp"
#include "fixtures/temp_db.hpp"
#include "util/result.hpp"

namespace kyv::bench {

template <class T>
T must(Result<T> result) {
    if (!result) {
        std::fprintf(stderr, "setup failed: %s\n", result.error().c_str());
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct Fixture {
    kyv::testing::TempDb db;
    db::Connection conn = db.connect();
};

}  // namespace kyv::bench

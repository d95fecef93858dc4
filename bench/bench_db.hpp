// What the database benchmarks share: a temporary database with its
// connection, and `must`, which ends the run with the error when a setup
// step fails (a benchmark over a half-built database measures nothing).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "db/connection.hpp"
#include "db/migrations.hpp"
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

// Brings the file of `conn` at `path` to this build's whole schema, as a
// start does (a new file: WAL and every table in one transaction).
inline void make_schema(db::Connection& conn, const std::filesystem::path& path) {
    if (auto report = db::migrations::bring_up_to_date(conn, path); !report) {
        std::fprintf(stderr, "setup failed: %s\n", report.error().display().c_str());
        std::abort();
    }
}

// A temporary database at this build's schema with its connection.
struct SchemaFixture {
    kyv::testing::TempDb db;
    db::Connection conn = [this] {
        auto c = db.connect();
        make_schema(c, db.path());
        return c;
    }();
};

}  // namespace kyv::bench

// A fixture for the commands that work on the application database: a
// headless application whose dispatcher serves `DbPath` on a fresh database
// file, and the two ways a test reads an answer.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "command/managed_state.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::testing {

class DbCommands : public ::testing::Test {
  protected:
    DbCommands() { harness.handle().manage(command::DbPath{db.path()}); }

    // "resolved {json}" or "rejected {text}".
    std::string call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return show(harness.call(command, std::move(args)));
    }

    // The resolved reply as JSON; fails the test on a rejection.
    nlohmann::json reply(const std::string& command,
                         nlohmann::json args = nlohmann::json::object()) {
        auto answer = harness.call(command, std::move(args));
        if (!answer) {
            ADD_FAILURE() << command << ": " << show(answer);
            return nullptr;
        }
        return nlohmann::json::parse(answer->dump());
    }

    SchemaDb db;
    CommandHarness harness;
};

}  // namespace kyv::testing

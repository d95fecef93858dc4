// The operator texts that go with each runtime state: the detail line, the
// technical line, the remedy (used by the models overview) and the guidance
// (headline, numbered steps, whether Kyv can help, what Re-check does, a
// caveat). All are pure functions of the state; none fails.
//
// The texts name the server "Ollama" and speak of Kyv in the third person.
// The one terminal install line is the server's documented Linux installer in
// place of a Windows package-manager command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/remedy.hpp"
#include "runtime/state.hpp"

namespace kyv::runtime::state {

// The server maker's download page.
inline constexpr std::string_view kDownloadPage = "https://ollama.com/download";
// The server's documented way to install it from a Linux terminal.
inline constexpr std::string_view kInstallCommand = "curl -fsSL https://ollama.com/install.sh | sh";
inline constexpr std::string_view kServeCommand = "ollama serve";

// "ollama pull <model>"
std::string pull_command(std::string_view model);

struct GuidanceStep {
    std::string text;
    std::optional<std::string> command;
    std::optional<std::string> url;
    bool kyv_does_this = false;  // Kyv does it once the operator presses the button the text names
};
// {"text", "command", "url", "kyvDoesThis"}.
void to_json(nlohmann::ordered_json& out, const GuidanceStep& step);

struct Guidance {
    std::string state;  // the state's tag
    std::string headline;
    std::vector<GuidanceStep> steps;
    bool kyv_can_help = false;
    std::optional<std::string> recheck;  // what pressing Re-check does
    std::string caveat;                  // "" when there is none
};
// {"state", "headline", "steps", "kyvCanHelp", "recheck", "caveat"}.
void to_json(nlohmann::ordered_json& out, const Guidance& guidance);

// What to do next in `state`; `endpoint` is named in the Re-check texts.
Guidance guidance(const RuntimeState& state, std::string_view endpoint);

// One operator sentence on the state.
std::string detail_line(const RuntimeState& state);

// The technical detail, for the states that have one.
std::optional<std::string> technical_line(const RuntimeState& state);

// What the operator can do, for the states where there is something.
std::optional<Remedy> runtime_remedy(const RuntimeState& state);

// A byte count in decimal units: "512 B", "1 MB", "1000 MB", "1.0 GB".
std::string format_size(std::uint64_t bytes);

}  // namespace kyv::runtime::state

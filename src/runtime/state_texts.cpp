/*
 * Turns a runtime state into the wording an operator reads, and the guidance into JSON. Each kind
 * of text has its own visitor with the wording per state, and the public functions below run that
 * visitor over the variant. `guidance` also needs the endpoint, since its Re-check texts name it,
 * and adds the tag after the visit. The remedy visitor has a fallback for states without a remedy;
 * the other visitors spell out each state. No state is shared between calls.
 */
#include "runtime/state_texts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/write.hpp"
#include "runtime/records.hpp"

namespace kyv::runtime::state {
namespace {

using nlohmann::ordered_json;

// Puts the separator between items only, so an empty list gives an empty string. Callers whose
// sentence would then break off test for an empty list first and supply words of their own.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    return fmt::format("{}", fmt::join(items, separator));
}

// The process names, or the server's name when none were recorded.
std::string process_names_or_name(const std::vector<std::string>& process) {
    // Without the fallback, an empty list would leave a hole in the sentence, such as "running on
    // this machine ()".
    return process.empty() ? std::string(kRuntimeName) : joined(process, ", ");
}

// Leaves `command` and `url` unset and `kyv_does_this` false, which makes it plain advice that the
// operator follows alone.
GuidanceStep step(std::string text) {
    return {.text = std::move(text)};
}

// A step Kyv carries out once the operator presses the button its text names.
GuidanceStep kyv_step(std::string text) {
    // Sets only the flag, which ends up as "kyvDoesThis" in the JSON; the action itself is not
    // started from here.
    return {.text = std::move(text), .kyv_does_this = true};
}

// The command is kept apart from the sentence, so it reaches the JSON under its own key.
// `kyv_does_this` stays false because the operator is the one who runs it.
GuidanceStep command_step(std::string text, std::string command) {
    return {.text = std::move(text), .command = std::move(command)};
}

// Guidance without a Re-check, for the states of a running model job.
Guidance quiet(std::string headline, std::vector<GuidanceStep> steps) {
    // `recheck` stays unset, so the JSON carries null for it, and `kyv_can_help` stays false.
    // `Ready` uses this too, as it has nothing left to re-check.
    return {.headline = std::move(headline), .steps = std::move(steps)};
}

// The guidance of each state; `guidance` fills in the state's tag.
struct GuidanceFor {
    // A view, not a copy: the text it points at must outlive the visit. `guidance` builds the
    // visitor and uses it in one expression, and the returned `Guidance` owns its strings.
    std::string_view endpoint;

    // The only state whose guidance has a caveat, because it offers an install command that Kyv
    // has not tried. `kyv_can_help` is true although the operator must install the program: the
    // last step is where Kyv takes over. The place count is the size of `searched`, so three
    // recorded places read as "looked in 3 place(s)".
    Guidance operator()(const NotInstalled& s) const {
        return {
            .headline = fmt::format(
                "{} is not on this computer. Kyv looked in {} place(s) and did not find it.",
                kRuntimeName, s.searched.size()),
            .steps =
                {{.text = fmt::format("Download {}. It is a separate free program that runs the "
                                      "model on your own hardware.",
                                      kRuntimeName),
                  .url = std::string(kDownloadPage)},
                 {.text = "Or install it from a terminal, if that is how you prefer to install "
                          "things.",
                  .command = std::string(kInstallCommand),
                  .url = std::string(kDownloadPage)},
                 step("Run the installer. Kyv cannot do this part: installing a program asks for "
                      "permission that Kyv does not ask anyone for, and downloading and running "
                      "an installer on your behalf is the one thing this product will not do."),
                 kyv_step("Come back here and press Re-check. Once it is installed, Kyv can start "
                          "it for you — you will not need a terminal again.")},
            .kyv_can_help = true,
            .recheck = fmt::format(
                "Re-check looks for the {} program again and asks {} whether anything answers.",
                kRuntimeName, endpoint),
            .caveat =
                "Kyv has not run this command and cannot check it against your computer. "
                "The download page is the authority; the line is a shortcut for people who "
                "already use a package manager.",
        };
    }
    // Offers two ways to the same end: the first step is flagged as Kyv's own work, the second
    // carries the serve command for a terminal.
    Guidance operator()(const NotRunning&) const {
        return {
            .headline =
                fmt::format("{} is installed on this computer but is not running.", kRuntimeName),
            .steps = {kyv_step(fmt::format(
                          "Press Start {}. Kyv starts it and then waits until it answers.",
                          kRuntimeName)),
                      command_step(fmt::format("Or start it yourself — opening the {} app does "
                                               "the same thing, and it can be set to start with "
                                               "the computer.",
                                               kRuntimeName),
                                   std::string(kServeCommand))},
            .kyv_can_help = true,
            .recheck = fmt::format("Re-check asks {} whether anything answers yet.", endpoint),
        };
    }
    // `kyv_can_help` stays false because the start has already been made and only waiting is left.
    // Re-check is still offered, since it is how the operator learns that the wait is over.
    Guidance operator()(const Starting&) const {
        return {
            .headline =
                fmt::format("Kyv started {} and is waiting for it to answer.", kRuntimeName),
            .steps = {step("Nothing to do. A first start can take a few seconds while the program "
                           "is read off the disk.")},
            .recheck = fmt::format("Re-check asks {} whether it is answering yet.", endpoint),
        };
    }
    // Installing or starting would not help here, so the steps say so first and then point at the
    // setting. `kyv_can_help` stays false: changing the endpoint is left to the operator.
    Guidance operator()(const Unreachable& s) const {
        return {
            .headline = fmt::format(
                "{} is running on this computer, but not at the address Kyv is set to use.",
                kRuntimeName),
            .steps = {step(fmt::format(
                          "Nothing needs installing and nothing needs starting — {} is already up.",
                          process_names_or_name(s.process))),
                      step(fmt::format("Change the runtime endpoint under System. Kyv is set to "
                                       "{}, and the usual one is {}.",
                                       endpoint, kDefaultEndpoint))},
            .recheck = fmt::format("Re-check asks {} again.", endpoint),
        };
    }
    // Two addresses are in play: `s.address` is where the probe's connection was accepted, while
    // the Re-check text names the endpoint Kyv is set to use. Both ways out are the operator's, so
    // no step is flagged as Kyv's.
    Guidance operator()(const Misconfigured& s) const {
        return {
            .headline = fmt::format("Another program is using {}, and it is not {}.", s.address,
                                    kRuntimeName),
            .steps = {step(fmt::format("Kyv will not start {} here: it would fail to claim the "
                                       "address and stop again straight away.",
                                       kRuntimeName)),
                      step(fmt::format("Either stop whatever is using {}, or point Kyv at the "
                                       "address {} is actually on, under System.",
                                       s.address, kRuntimeName))},
            .recheck = fmt::format("Re-check asks {} again and looks at who holds it.", endpoint),
        };
    }
    // The command comes from `pull_command`, as it does in the remedy for this state, so both
    // places show the same line for the same model.
    Guidance operator()(const ModelMissing& s) const {
        return {
            .headline =
                fmt::format("{} is running, but {} is not installed.", kRuntimeName, s.model),
            .steps = {kyv_step(fmt::format("Press Install beside {}. Kyv fetches it into the "
                                           "runtime you already have, and shows the real byte "
                                           "counts while it does.",
                                           s.model)),
                      command_step("Or fetch it yourself. It is several gigabytes and happens "
                                   "once.",
                                   pull_command(s.model))},
            .kyv_can_help = true,
            .recheck = fmt::format("Re-check asks {} what it has installed.", endpoint),
        };
    }
    Guidance operator()(const Downloading& s) const {
        return quiet(
            fmt::format("{} is downloading.", s.model),
            {step(
                "Nothing to do. It can be stopped, and stopping keeps what has already arrived.")});
    }
    Guidance operator()(const Loading& s) const {
        return quiet(fmt::format("{} is being loaded into memory.", s.model),
                     {step("Nothing to do. A large model takes tens of seconds the first time.")});
    }
    // The empty step list is deliberate and becomes an empty array in the JSON, not null.
    Guidance operator()(const Ready& s) const {
        return quiet(fmt::format("{} is installed and {} is answering.", s.model, kRuntimeName),
                     {});
    }
    Guidance operator()(const Generating& s) const {
        return quiet(fmt::format("{} is working on something.", s.model), {step("Nothing to do.")});
    }
    // Built without `quiet` because a failed job does get a Re-check. The runtime's message is not
    // repeated here; `technical_line` and `detail_line` carry it.
    Guidance operator()(const Failed& s) const {
        return {
            .headline = fmt::format("The last thing Kyv asked {} to do did not work.", s.model),
            .steps = {step("The runtime's own words are under Details. Try the action again; if "
                           "it keeps failing, the message is the thing worth reading.")},
            .recheck = fmt::format("Re-check asks {} for its current state.", endpoint),
        };
    }
};

// Gives a sentence for each state, so callers need no fallback, unlike with the technical line and
// the remedy.
struct DetailLine {
    std::string operator()(const NotInstalled& s) const {
        return fmt::format(
            "Nothing answered, and no {} program was found in the usual places, so it is probably "
            "not installed. That is a guess, not a fact: this only checked {} location(s), and an "
            "install somewhere else would not have been seen.",
            kRuntimeName, s.searched.size());
    }
    std::string operator()(const NotRunning& s) const {
        // `path` is optional even though the executable was found. With a path the text can show
        // where the program is; without one it is worded more cautiously and leaves the place out.
        if (s.path) {
            return fmt::format(
                "{} is installed on this machine ({}) but nothing answered, so it is almost "
                "certainly installed but not running. Kyv can start it for you.",
                kRuntimeName, *s.path);
        }
        return fmt::format(
            "{} appears to be installed but nothing answered. Kyv can try to start it for you.",
            kRuntimeName);
    }
    std::string operator()(const Starting& s) const {
        return fmt::format(
            "Kyv started {} ({}) and is waiting for it to answer. A first start takes a few "
            "seconds. It will keep running after Kyv is closed.",
            kRuntimeName, s.program);
    }
    // Says outright that nothing needs installing or starting, because silence at the endpoint
    // would otherwise suggest exactly that.
    std::string operator()(const Unreachable& s) const {
        return fmt::format(
            "{} IS running on this machine ({}) — but it is not answering at the address Kyv is "
            "set to use. It is listening somewhere else, or is still starting. It does not need "
            "installing and it does not need starting.",
            kRuntimeName, process_names_or_name(s.process));
    }
    std::string operator()(const Misconfigured& s) const {
        // The placeholders are numbered because the server's name appears twice. fmt does not
        // allow numbered and unnumbered placeholders in one string, so a new one must be numbered
        // as well.
        return fmt::format(
            "Another program is using {0}, and it is not {1}. Kyv did not try to start {1} "
            "there, because it would fail to claim the address and stop again straight away.",
            s.address, kRuntimeName);
    }
    std::string operator()(const ModelMissing& s) const {
        // Handled apart so that the text does not end in "It has 0 other model(s)".
        if (s.available.empty()) {
            return fmt::format("{} is running and has no models installed at all, including {}.",
                               kRuntimeName, s.model);
        }
        // `derive_state` builds this state only when the wanted model was not found among the
        // available ones, so the whole list counts as "other" models. With two entries it reads
        // "It has 2 other model(s)."
        return fmt::format("{} is running but does not have {}. It has {} other model(s).",
                           kRuntimeName, s.model, s.available.size());
    }
    std::string operator()(const Downloading& s) const {
        // A total of zero is read as "size not known yet", which is also the field's default.
        // Without this branch the progress would read as so many bytes "of 0 B".
        if (s.total_bytes == 0) {
            return fmt::format("Downloading {} — {}. The runtime has not said how large it is yet.",
                               s.model, s.status);
        }
        return fmt::format("Downloading {} — {}. {} of {}.", s.model, s.status,
                           format_size(s.completed_bytes), format_size(s.total_bytes));
    }
    std::string operator()(const Loading& s) const {
        return fmt::format(
            "Loading {} into memory. A large model takes tens of seconds the first time.", s.model);
    }
    std::string operator()(const Ready& s) const {
        return fmt::format("{} is installed and {} is answering.", s.model, kRuntimeName);
    }
    std::string operator()(const Generating& s) const {
        return fmt::format("{} is loaded and working on something.", s.model);
    }
    // The runtime's message goes in word for word at the end of the sentence, so it can be of any
    // length without breaking the wording.
    std::string operator()(const Failed& s) const {
        return fmt::format("The last thing asked of {} failed. The runtime said: {}", s.model,
                           s.message);
    }
};

// Carries the raw evidence behind the friendlier texts. `std::visit` needs one return type for all
// alternatives, so even the overloads that always have a line return the optional.
struct TechnicalLine {
    using Line = std::optional<std::string>;

    Line operator()(const NotInstalled& s) const {
        // Places are put one to a line, since paths are hard to tell apart in running text; the
        // process and model names below are joined with commas.
        return fmt::format("The runtime reported: {}\nLooked in: {}", s.reason,
                           s.searched.empty() ? "nowhere recorded" : joined(s.searched, "\n"));
    }
    Line operator()(const NotRunning& s) const {
        return fmt::format("The runtime reported: {}\nFound the program at: {}", s.reason,
                           s.path.value_or("path not recorded"));
    }
    Line operator()(const Starting& s) const {
        // The leading space belongs to the optional part. With process 4321 the line reads "Kyv
        // started ollama (process 4321) at ..."; without a pid the piece is empty and no double
        // space is left.
        const std::string process = s.pid ? fmt::format(" (process {})", *s.pid) : "";
        // `since` is printed as the plain number of milliseconds since the epoch, not as a
        // formatted time.
        return fmt::format("Kyv started {}{} at {}.", s.program, process, s.since);
    }
    Line operator()(const Unreachable& s) const {
        // Unlike the guidance, this uses the endpoint stored in the state, the one that was in the
        // facts when the state was derived.
        return fmt::format("Asked {}. The runtime reported: {}\nProcesses matching {}: {}",
                           s.endpoint, s.reason, kRuntimeName,
                           s.process.empty() ? "none recorded" : joined(s.process, ", "));
    }
    Line operator()(const Misconfigured& s) const {
        return fmt::format(
            "Asked {}. Something accepted a connection on {} but did not answer as {}. The "
            "runtime reported: {}",
            s.endpoint, s.address, kRuntimeName, s.reason);
    }
    Line operator()(const ModelMissing& s) const {
        // "nothing" stands in for an empty list, so the line does not stop after the colon.
        return fmt::format("Installed: {}",
                           s.available.empty() ? "nothing" : joined(s.available, ", "));
    }
    Line operator()(const Failed& s) const {
        return fmt::format("The runtime reported: {}", s.message);
    }
    // These four have no evidence to add. They are written out instead of caught by a template, so
    // a new state has to be decided on here before the code compiles.
    Line operator()(const Downloading&) const { return std::nullopt; }
    Line operator()(const Loading&) const { return std::nullopt; }
    Line operator()(const Ready&) const { return std::nullopt; }
    Line operator()(const Generating&) const { return std::nullopt; }
};

// A remedy is only given where the operator can change something. The ones for a wrong address
// have neither command nor link, since the cure is a setting or stopping another program.
struct RemedyFor {
    std::optional<Remedy> operator()(const NotInstalled&) const {
        return Remedy{
            .summary = fmt::format(
                "Install {}. It is a separate free program that runs the model on your own "
                "hardware; Kyv talks to it over this computer's loopback address and nothing "
                "is sent anywhere else.",
                kRuntimeName),
            .url = std::string(kDownloadPage)};
    }
    std::optional<Remedy> operator()(const NotRunning&) const {
        return Remedy{
            .summary = fmt::format(
                "Press Start {0}, and Kyv will start it and wait until it answers. Opening the {0} "
                "app does the same thing, and it can be set to start with the computer.",
                kRuntimeName),
            .command = std::string(kServeCommand)};
    }
    std::optional<Remedy> operator()(const Unreachable&) const {
        return Remedy{
            .summary = fmt::format("{} is running but not at the address Kyv is using. Check the "
                                   "port under Runtime endpoint — the usual one is {}.",
                                   kRuntimeName, kDefaultEndpoint)};
    }
    // Uses the address from the state for the program in the way and the default endpoint as a
    // hint for where the server usually is.
    std::optional<Remedy> operator()(const Misconfigured& s) const {
        return Remedy{
            .summary = fmt::format(
                "Something other than {0} is using {1}. Either stop it, or point Kyv at the "
                "address {0} is actually on — the usual one is {2}.",
                kRuntimeName, s.address, kDefaultEndpoint)};
    }
    std::optional<Remedy> operator()(const ModelMissing& s) const {
        return Remedy{
            .summary = "Download the model. It is several gigabytes and only happens once.",
            .command = pull_command(s.model)};
    }
    // Overload resolution prefers the exact non-template overloads above, so this takes only the
    // states without one: Starting, Downloading, Loading, Ready, Generating and Failed. A new
    // state would land here silently and have no remedy, whereas the other visitors would refuse
    // to compile.
    template <class Other>
    std::optional<Remedy> operator()(const Other&) const {
        return std::nullopt;
    }
};

}  // namespace

std::string pull_command(std::string_view model) {
    return fmt::format("ollama pull {}", model);
}

// The optional fields are written as null when unset instead of being left out, so a reader finds
// the same four keys on each step.
void to_json(ordered_json& out, const GuidanceStep& step) {
    out = ordered_json::object();
    out["text"] = step.text;
    out["command"] = json::or_null(step.command);
    out["url"] = json::or_null(step.url);
    out["kyvDoesThis"] = step.kyv_does_this;
}

void to_json(ordered_json& out, const Guidance& guidance) {
    out = ordered_json::object();
    out["state"] = guidance.state;
    out["headline"] = guidance.headline;
    // The vector is converted element by element through the `GuidanceStep` overload above, and
    // steps keep their order because they are shown as a numbered list.
    out["steps"] = guidance.steps;
    out["kyvCanHelp"] = guidance.kyv_can_help;
    out["recheck"] = json::or_null(guidance.recheck);
    // Unlike `recheck`, a missing caveat is an empty string and not null; readers must test the
    // two differently.
    out["caveat"] = guidance.caveat;
}

Guidance guidance(const RuntimeState& state, std::string_view endpoint) {
    Guidance g = std::visit(GuidanceFor{endpoint}, state);
    // The visitor leaves `state` empty. Filling it in here from `state_tag` keeps the word
    // identical to the one in the state's own JSON.
    g.state = std::string(state_tag(state));
    return g;
}

std::string detail_line(const RuntimeState& state) {
    return std::visit(DetailLine{}, state);
}

std::optional<std::string> technical_line(const RuntimeState& state) {
    return std::visit(TechnicalLine{}, state);
}

std::optional<Remedy> runtime_remedy(const RuntimeState& state) {
    return std::visit(RemedyFor{}, state);
}

// The unit is chosen from the exact count before rounding. 999,999 stays "999999 B", 4,700,000,000
// gives "4.7 GB", and 999,999,999 is still below the last limit and rounds up to "1000 MB". There
// is no step between bytes and megabytes.
std::string format_size(std::uint64_t bytes) {
    const double n = static_cast<double>(bytes);
    if (bytes < 1'000'000) return fmt::format("{:.0f} B", n);
    if (bytes < 1'000'000'000) return fmt::format("{:.0f} MB", n / 1e6);
    return fmt::format("{:.1f} GB", n / 1e9);
}

}  // namespace kyv::runtime::state

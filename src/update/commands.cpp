// The bodies of the update commands and the operations they share: settings
// reads, the cooldown decision, versions and their verdict, the error
// sentences, the install gate.
#include "update/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "command/after_reply.hpp"
#include "command/arg_shape.hpp"
#include "models/jobs.hpp"
#include "net/url.hpp"
#include "platform/child.hpp"
#include "platform/paths.hpp"
#include "settings/store.hpp"
#include "shell/plugins.hpp"
#include "shell/restart.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"
#include "update/updater.hpp"
#include "util/clock.hpp"

namespace kyv::update::commands {
namespace {

using Json = nlohmann::ordered_json;

// Asked before kLeaseHeld, because SQLite refuses a statement that names a table which does not
// exist.
constexpr std::string_view kLeaseTableExists =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
    "'agent_model_lease')";
// A lease counts only while it has a holder and its expiry lies after the bound time, so one that
// was never given back stops blocking once it expires. An expiry equal to now is already over.
constexpr std::string_view kLeaseHeld =
    "SELECT EXISTS(SELECT 1 FROM agent_model_lease WHERE id = 1 AND holder IS NOT NULL AND "
    "expires_at > ?1)";

// One row of the table classify_error walks. Needles are written in lower case because they are
// compared with the lowered error text, and an empty needle is a slot that matches nothing.
struct ErrorGroup {
    std::array<std::string_view, 3> needles;
    std::string_view sentence;
};

// The order decides, since the first group with a match wins. "dns lookup timed out" matches the
// second and the third group and gets the second's sentence. The signature group stands first so
// that a failed verification is not described as a network problem.
constexpr ErrorGroup kErrorGroups[] = {
    {{"signature", "minisign", "verify"},
     "The update downloaded but its signature did not verify, so Kyv did not install it. This "
     "means the file is not the one Quelmar published."},
    {{"dns", "resolve", "lookup"}, "Kyv could not reach the update server."},
    {{"connect", "timed out", "timeout"}, "The update server did not answer."},
    {{"404", "not found", ""}, "The update server has no releases published for this channel yet."},
    {{"json", "parse", "expected"}, "The update server's reply was not something Kyv could read."},
};
constexpr std::string_view kCheckFailed = "The update check failed.";

// These words are part of the JSON the caller reads. The switch has no default, which lets the
// compiler warn about an enumerator without a word; the return after it only serves a value
// outside the enum.
std::string_view decision_word(CheckDecision::Kind kind) {
    using enum CheckDecision::Kind;
    switch (kind) {
        case Disabled:
            return "disabled";
        case FirstEver:
            return "firstEver";
        case ClockWentBackwards:
            return "clockWentBackwards";
        case TooSoon:
            return "tooSoon";
        case CooldownElapsed:
            return "cooldownElapsed";
    }
    return "firstEver";
}

// The updater as the application configured it, with the channel's endpoints.
struct ChannelUpdater {
    std::optional<Updater> updater;
    std::string failure;        // when there is no updater: the text to report
    bool refused_list = false;  // the failure is the updater's refusal of the Beta list
};

// Stable uses the endpoints the plugin configuration already holds; Beta replaces them with
// addresses derived from the configured origins. When there is no updater, `failure` says why, and
// the callers decide how to present it.
ChannelUpdater channel_updater(const shell::AppHandle& app, UpdateChannel channel) {
    const auto* config = app.try_state<shell::UpdaterPlugin>();
    if (config == nullptr) return {{}, "this application was built without its updater", false};
    UpdaterBuilder builder(*config);
    if (channel == UpdateChannel::Beta) {
        const auto urls = parse_endpoints(beta_endpoints(config->origins));
        // Stops here with a fixed sentence rather than handing the builder an empty list.
        // update_install compares against this same constant to pass the sentence on unchanged.
        if (urls.empty()) return {{}, std::string(kNoUsableEndpoint), false};
        // The only place that sets refused_list. update_install answers it with a command error,
        // while update_check reports it like any other failure.
        if (auto set = builder.set_endpoints(urls); !set) return {{}, set.error(), true};
    }
    auto updater = builder.build();
    if (!updater) return {{}, updater.error(), false};
    return {std::move(*updater), {}, false};
}

// Best effort: if the settings cannot be opened or written, the check's own result still stands
// and only the cooldown goes without a new starting time.
void stamp_last_checked(const std::filesystem::path& db_path, std::int64_t now) {
    if (auto conn = open_settings(db_path))
        (void)settings::set(*conn, settings::kUpdateLastCheckedKey, std::to_string(now), now);
}

}  // namespace

// ---- Channels and settings ----

std::string_view channel_word(UpdateChannel channel) {
    // The one spelling of each channel: it is stored in the settings, written to the JSON and
    // compared by parse_channel, so changing a word would orphan stored values.
    return channel == UpdateChannel::Beta ? "beta" : "stable";
}

// The views point at string literals from channel_word, so they outlive the vector and its source.
std::vector<std::string_view> channel_names(std::span<const UpdateChannel> channels) {
    std::vector<std::string_view> words;
    for (const auto c : channels) words.push_back(channel_word(c));
    return words;
}

// Case and surrounding blanks do not matter, so " Beta " is Beta. An unknown word gives nothing,
// and the caller chooses the consequence: read_channel falls back to Stable, channel_outcome
// reports Unknown.
std::optional<UpdateChannel> parse_channel(std::string_view text) {
    const std::string word = text::to_ascii_lower(text::trim(text));
    for (const UpdateChannel channel : kChannels)
        if (word == channel_word(channel)) return channel;
    return std::nullopt;
}

const command::ArgShape& channel_words() {
    static const command::ArgShape shape = command::word_shape("UpdateChannel", channel_names());
    return shape;
}

// Drops the reason for a failure, for callers that carry on with defaults. Those that must report
// the reason call settings::open themselves.
std::optional<db::Connection> open_settings(const std::filesystem::path& db_path) {
    auto conn = settings::open(db_path);
    if (!conn) return std::nullopt;
    return std::move(*conn);
}

// On unless the stored text is exactly "false" after trimming. A missing connection, a missing
// value and even "False" or "0" all read as on.
bool read_auto_check(db::Connection* conn) {
    if (conn == nullptr) return true;
    const auto value = settings::get(*conn, settings::kUpdateAutoCheckKey);
    return !(value && text::trim(*value) == "false");
}

// A value that is no decimal number reads like no value at all, so check_decision answers
// FirstEver and a damaged setting leads to a check instead of blocking one.
std::optional<std::int64_t> read_last_checked(db::Connection* conn) {
    if (conn == nullptr) return std::nullopt;
    const auto value = settings::get(*conn, settings::kUpdateLastCheckedKey);
    if (!value) return std::nullopt;
    return text::parse_decimal<std::int64_t>(text::trim(*value));
}

// Whatever cannot be read or recognised ends at Stable, so Beta takes an explicit, readable
// setting.
UpdateChannel read_channel(db::Connection* conn) {
    if (conn == nullptr) return UpdateChannel::Stable;
    const auto value = settings::get(*conn, settings::kUpdateChannelKey);
    return value ? parse_channel(*value).value_or(UpdateChannel::Stable) : UpdateChannel::Stable;
}

// ---- The cooldown ----

void to_json(Json& out, const CheckDecision& d) {
    out = Json::object();
    out["decision"] = decision_word(d.kind);
    // Only the kinds that carry times write them; Disabled and FirstEver consist of the decision
    // word alone.
    switch (d.kind) {
        case CheckDecision::Kind::ClockWentBackwards:
            out["last"] = d.last;
            out["now"] = d.now;
            break;
        case CheckDecision::Kind::TooSoon:
            out["sinceMs"] = d.since_ms;
            out["retryInMs"] = d.retry_in_ms;
            break;
        case CheckDecision::Kind::CooldownElapsed:
            out["sinceMs"] = d.since_ms;
            break;
        default:
            break;
    }
}

// The order of the tests matters: the switched-off setting outranks the times, and a missing time
// must be ruled out before `last` is read.
CheckDecision check_decision(bool auto_check, std::optional<std::int64_t> last, std::int64_t now) {
    using enum CheckDecision::Kind;
    if (!auto_check) return {.kind = Disabled};
    if (!last) return {.kind = FirstEver};
    // Without this case a clock set back would look like a very recent check: last 5000 and now
    // 2000 give -3000, and the wait would be the cooldown plus 3000 ms, growing with the size of
    // the jump.
    if (now < *last) return {.kind = ClockWentBackwards, .last = *last, .now = now};
    // A stored time far in the past cannot overflow the difference: it saturates.
    std::int64_t since = 0;
    // Here now is at least last, so an overflow can only go upwards. With last at INT64_MIN and
    // now at 0 the true difference is one more than INT64_MAX; the capped value still counts as
    // elapsed.
    if (__builtin_sub_overflow(now, *last, &since)) since = INT64_MAX;
    // A difference of exactly kCooldownMs has elapsed, so a reported wait is at least 1 ms.
    if (since < kCooldownMs)
        return {.kind = TooSoon, .since_ms = since, .retry_in_ms = kCooldownMs - since};
    return {.kind = CooldownElapsed, .since_ms = since};
}

// ---- Versions ----

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
    // Reads one to four numbers divided by dots, ignoring blanks around the whole: " 1.2 " gives
    // {1, 2}. A part that is not a number, as in "v1.2", makes the whole text unreadable.
    std::string_view rest = text::trim(text);
    std::vector<std::uint64_t> parts;
    for (;;) {
        const std::size_t dot = rest.find('.');
        // For the last part `dot` is npos, and substr then takes all that remains.
        const auto part = text::parse_digits<std::uint64_t>(rest.substr(0, dot));
        // The count is tested before adding, so four parts are accepted and the 5 in "1.2.3.4.5"
        // is refused.
        if (!part || parts.size() == 4) return std::nullopt;
        parts.push_back(*part);
        if (dot == std::string_view::npos) return parts;
        rest.remove_prefix(dot + 1);
    }
}

// Compares number by number, so "1.10" is greater than "1.9". One unreadable side makes the whole
// comparison Unreadable.
VersionOrder compare_versions(std::string_view a, std::string_view b) {
    auto left = parse_version(a), right = parse_version(b);
    if (!left || !right) return VersionOrder::Unreadable;
    const std::size_t n = std::max(left->size(), right->size());
    // The shorter version is filled up with zeros, so "1.2" equals "1.2.0". Without this the
    // vector comparison would call the shorter one less.
    left->resize(n, 0);
    right->resize(n, 0);
    const auto order = *left <=> *right;
    return order < 0 ? VersionOrder::Less : order > 0 ? VersionOrder::Greater : VersionOrder::Equal;
}

void to_json(Json& out, const VersionVerdict& v) {
    using enum VersionVerdict::Kind;
    static constexpr std::string_view kWords[] = {"newer", "same", "downgrade", "unreadable"};
    out = Json::object();
    // Indexed by the enumerator's value, so the words must stay in the order of
    // VersionVerdict::Kind.
    out["verdict"] = kWords[static_cast<int>(v.kind)];
    out["current"] = v.current;
    if (v.kind != Same) out["offered"] = v.offered;
}

VersionVerdict version_verdict(std::string_view current, std::string_view offered) {
    using enum VersionVerdict::Kind;
    VersionVerdict v{
        .kind = Unreadable, .current = std::string(current), .offered = std::string(offered)};
    // The offer is the left operand, so Greater means the server has something newer: offered
    // "1.3" against current "1.2.9" is Newer. Swapping the arguments would turn updates into
    // downgrades and the reverse.
    switch (compare_versions(offered, current)) {
        case VersionOrder::Greater:
            v.kind = Newer;
            break;
        case VersionOrder::Equal:
            v.kind = Same;
            break;
        case VersionOrder::Less:
            v.kind = Downgrade;
            break;
        case VersionOrder::Unreadable:
            v.kind = Unreadable;
            break;
    }
    return v;
}

// Puts a readable sentence in front and keeps the original error in brackets, with its case
// untouched, so the detail is not lost. An error no group matches gets kCheckFailed.
std::string classify_error(std::string_view error) {
    const std::string lower = text::to_ascii_lower(error);
    std::string_view sentence = kCheckFailed;
    for (const auto& group : kErrorGroups) {
        const bool hit = std::ranges::any_of(group.needles, [&](std::string_view needle) {
            // The empty needle has to be left out, because find reports an empty text as present
            // in any string.
            return !needle.empty() && lower.find(needle) != std::string::npos;
        });
        if (hit) {
            sentence = group.sentence;
            break;
        }
    }
    return fmt::format("{} ({})", sentence, error);
}

// Plain joining, one address per origin in the same order. The path brings its own leading slash,
// so origins are expected without a trailing one.
std::vector<std::string> beta_endpoints(std::span<const std::string> origins) {
    std::vector<std::string> endpoints;
    for (const auto& origin : origins) endpoints.push_back(origin + "/kyv/beta/latest.json");
    return endpoints;
}

// Addresses that do not parse are dropped and the others keep their text and order. The result may
// be empty, which channel_updater checks for.
std::vector<std::string> parse_endpoints(std::span<const std::string> texts) {
    std::vector<std::string> urls;
    for (const auto& t : texts) {
        if (net::parse_url(t)) urls.push_back(t);
    }
    return urls;
}

std::string published_at_text(const PublishedAt& at) {
    // Nine digits first, so that leading zeros keep their place, then the trailing zeros go:
    // 500000000 becomes "5" and 1000 becomes "000001". The last digit is kept, so zero nanoseconds
    // give "0".
    std::string fraction = fmt::format("{:09}", at.nanos);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    // The sign is written separately because dividing a negative offset would put a minus into
    // each part. For -19800 the parts of 19800 are 5, 30 and 0, written as "-05:30:00".
    const int offset = at.offset_seconds < 0 ? -at.offset_seconds : at.offset_seconds;
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", at.year, at.month,
                       at.day, at.hour, at.minute, at.second, fraction,
                       at.offset_seconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60,
                       offset % 60);
}

// ---- Outcomes ----

void to_json(Json& out, const ChannelOutcome& o) {
    out = Json::object();
    // `channel` holds the channel in force before the request, so it appears as "channel" when
    // nothing changes and as "from" when something does.
    switch (o.kind) {
        case ChannelOutcome::Kind::Unchanged:
            out["outcome"] = "unchanged";
            out["channel"] = channel_word(o.channel);
            break;
        case ChannelOutcome::Kind::Changed:
            out["outcome"] = "changed";
            out["from"] = channel_word(o.channel);
            out["to"] = channel_word(o.to);
            // The warning goes with the channel being entered, not the one being left.
            out["warn"] = o.to == UpdateChannel::Beta ? kBetaWarning : kStableWarning;
            break;
        case ChannelOutcome::Kind::Unknown:
            out["outcome"] = "unknown";
            out["requested"] = o.requested;
            out["known"] = channel_names();
            break;
    }
}

// Only decides and writes nothing; update_set_channel stores the result. An unknown word is kept
// as it was typed so the answer can quote it.
ChannelOutcome channel_outcome(UpdateChannel current, std::string_view requested) {
    const auto wanted = parse_channel(requested);
    if (!wanted)
        return {.kind = ChannelOutcome::Kind::Unknown, .requested = std::string(requested)};
    if (*wanted == current) return {.kind = ChannelOutcome::Kind::Unchanged, .channel = current};
    return {.kind = ChannelOutcome::Kind::Changed, .channel = current, .to = *wanted};
}

void to_json(Json& out, const UpdateState& s) {
    out = Json::object();
    out["currentVersion"] = s.current_version;
    out["channel"] = channel_word(s.channel);
    out["lastCheckedMs"] = s.last_checked_ms ? Json(*s.last_checked_ms) : Json(nullptr);
    out["autoCheck"] = s.auto_check;
    // Tells a caller whether the values beside it were read or are the defaults used when the
    // settings could not be opened.
    out["settingsReadable"] = s.settings_readable;
    out["checkDecision"] = s.check_decision;
    out["channels"] = channel_names();
}

void to_json(Json& out, const UpdateCheckOutcome& o) {
    using enum UpdateCheckOutcome::Status;
    out = Json::object();
    // Each status writes only the fields that mean something for it, so a reader must look at
    // "status" before expecting any other key.
    switch (o.status) {
        case UpToDate:
            out["status"] = "upToDate";
            out["currentVersion"] = kCurrentVersion;
            break;
        case Skipped:
            out["status"] = "skipped";
            out["decision"] = o.decision;
            break;
        case Refused:
            out["status"] = "refused";
            out["verdict"] = o.verdict;
            out["because"] = o.because;
            break;
        case Failed:
            out["status"] = "failed";
            out["because"] = o.because;
            break;
        case Available:
            out["status"] = "available";
            out["version"] = o.version;
            out["currentVersion"] = kCurrentVersion;
            out["notes"] = o.notes;
            out["publishedAt"] = o.published_at ? Json(*o.published_at) : Json(nullptr);
            break;
    }
}

void to_json(Json& out, const InstallOutcome& o) {
    using enum InstallOutcome::Kind;
    out = Json::object();
    // Tagged by "result" in the same way: a reason appears for Waiting and Failed, a version for
    // the two others.
    switch (o.kind) {
        case Installed:
            out["result"] = "installed";
            out["version"] = o.version;
            break;
        case Waiting:
            out["result"] = "waiting";
            out["moment"] = Json{{"moment", "wait"}, {"because", o.because}};
            break;
        case UpToDate:
            out["result"] = "upToDate";
            out["currentVersion"] = kCurrentVersion;
            break;
        case Failed:
            out["result"] = "failed";
            out["because"] = o.because;
            break;
    }
}

// ---- The install gate ----

Result<BusyState> probe_busy(db::Connection& conn, std::int64_t now,
                             const models::jobs::JobRegistry& jobs) {
    auto flag = [](const db::Row& row) { return row.int64(0) != 0; };
    BusyState busy;
    // In a database without the lease table nothing can hold a lease, so the second query is
    // skipped and `answering` keeps its initial value. An error in either query leaves the
    // function through TRY.
    if (TRY(conn.query_one(kLeaseTableExists, flag)))
        busy.answering = TRY(conn.query_one(kLeaseHeld, {now}, flag));
    // An unreadable registry is an error and not "no downloads"; update_install then declines,
    // where an empty answer would let it go ahead during a download.
    if (jobs.broken()) return fail("the model job registry cannot be read");
    for (const auto& job : jobs.snapshot()) {
        if (job.phase == models::jobs::ModelJobPhase::Running) busy.downloading = true;
    }
    return busy;
}

// When both are true the answer in progress is named. The operator's request is accepted as an
// argument but lifts neither wait.
std::optional<std::string_view> install_wait_reason(BusyState busy, bool /*operator_asked*/) {
    if (busy.answering) return kAnsweringWait;
    if (busy.downloading) return kDownloadingWait;
    return std::nullopt;
}

// ---- Commands ----

UpdateState update_state(const command::DbPath& db) {
    auto conn = open_settings(db.path);
    // Null when the settings did not open, which the read functions turn into their defaults. It
    // points into `conn` and must not outlive it.
    db::Connection* c = conn ? &*conn : nullptr;
    UpdateState state{.current_version = std::string(kCurrentVersion),
                      .channel = read_channel(c),
                      .last_checked_ms = read_last_checked(c),
                      .auto_check = read_auto_check(c),
                      .settings_readable = conn.has_value()};
    // Computed from the values already placed in the state, so the decision agrees with the
    // settings shown beside it.
    state.check_decision = check_decision(state.auto_check, state.last_checked_ms, util::now_ms());
    return state;
}

// Unlike update_state, this opens the settings directly and passes on the error, since a choice
// that cannot be stored must not be answered as if it were.
Result<ChannelOutcome> update_set_channel(const command::DbPath& db, std::string channel) {
    auto conn = TRY(settings::open(db.path));
    const ChannelOutcome outcome = channel_outcome(read_channel(&conn), channel);
    // Only a real change writes. Asking for the current channel or an unknown one leaves the last
    // check time alone, so repeating a request does not reset the cooldown. Clearing that time
    // comes after the channel is stored, and its failure is ignored because the change has already
    // taken effect.
    if (outcome.kind == ChannelOutcome::Kind::Changed) {
        const std::int64_t now = util::now_ms();
        if (auto set =
                settings::set(conn, settings::kUpdateChannelKey, channel_word(outcome.to), now);
            !set)
            return fail(set.error().debug());
        // A new channel starts its cooldown afresh.
        (void)settings::clear(conn, settings::kUpdateLastCheckedKey);
    }
    return outcome;
}

// On is the default, so switching on removes the key and only switching off stores a word. The
// answer is read back from the settings, not copied from the argument.
Result<bool> update_set_auto_check(const command::DbPath& db, bool enabled) {
    auto conn = TRY(settings::open(db.path));
    const auto written =
        enabled ? settings::clear(conn, settings::kUpdateAutoCheckKey)
                : settings::set(conn, settings::kUpdateAutoCheckKey, "false", util::now_ms());
    if (!written) return fail(written.error().debug());
    return read_auto_check(&conn);
}

UpdateCheckOutcome update_check(shell::AppHandle app, const command::DbPath& db, bool force) {
    using enum UpdateCheckOutcome::Status;
    UpdateChannel channel = UpdateChannel::Stable;
    CheckDecision decision;
    {
        // The block closes the connection before the network is used, so the settings are not held
        // open while the server is slow.
        auto conn = open_settings(db.path);
        db::Connection* c = conn ? &*conn : nullptr;
        const auto last = read_last_checked(c);
        const std::int64_t now = util::now_ms();
        decision = check_decision(read_auto_check(c), last, now);
        channel = read_channel(c);
    }
    // Forcing overrides the switched-off setting and the cooldown. The three other decisions go
    // ahead with or without it.
    if (!force && (decision.kind == CheckDecision::Kind::Disabled ||
                   decision.kind == CheckDecision::Kind::TooSoon))
        return {.status = Skipped, .decision = decision};

    // From here on the check counts as made, whatever its result.
    UpdateCheckOutcome outcome;
    // Run on the spot so that each early return inside still reaches the time stamp below. When no
    // release comes back, `outcome` has already been filled with the reason.
    auto asked = [&]() -> std::optional<Release> {
        auto chosen = channel_updater(app, channel);
        if (!chosen.updater) {
            // Passed on without classify_error, unlike the error from check() below.
            outcome = {.status = Failed, .because = std::move(chosen.failure)};
            return std::nullopt;
        }
        auto release = chosen.updater->check();
        if (!release) {
            outcome = {.status = Failed, .because = classify_error(release.error())};
            return std::nullopt;
        }
        // A successful call without a release means the server has nothing to offer.
        if (!*release) outcome = {.status = UpToDate};
        return std::move(*release);
    }();
    // Stamped after the request, with a fresh time, so the cooldown runs from the end of the
    // check. Failures are stamped too; otherwise an unreachable server would be asked again on
    // each unforced call.
    stamp_last_checked(db.path, util::now_ms());
    if (!asked) return outcome;

    // The offer is compared here again, so only a version this code itself reads as newer is
    // announced as available.
    const VersionVerdict verdict = version_verdict(kCurrentVersion, asked->version);
    switch (verdict.kind) {
        case VersionVerdict::Kind::Newer:
            return {.status = Available,
                    .version = asked->version,
                    .notes = asked->notes.value_or(""),
                    .published_at = asked->published_at
                                        ? std::optional(published_at_text(*asked->published_at))
                                        : std::nullopt};
        // Versions equal after padding end here, such as "1.2" offered to "1.2.0".
        case VersionVerdict::Kind::Same:
            return {.status = UpToDate};
        case VersionVerdict::Kind::Downgrade:
            return {.status = Refused,
                    .verdict = verdict,
                    .because = fmt::format("The update server offered {} and this is {}. Kyv does "
                                           "not install an older version over a newer one.",
                                           asked->version, kCurrentVersion)};
        case VersionVerdict::Kind::Unreadable:
            return {.status = Refused,
                    .verdict = verdict,
                    .because = fmt::format("The update server offered a version Kyv could not "
                                           "read (\"{}\").",
                                           asked->version)};
    }
    return outcome;
}

// Works in a fixed order: busy gate, channel, check, version comparison, download, install. Nearly
// each obstacle comes back as an outcome with its reason; only a refused Beta list is a command
// error. It neither stamps the last check time nor restarts, which is left to update_restart.
Result<InstallOutcome> update_install(shell::AppHandle app, const command::DbPath& db,
                                      bool operator_asked) {
    using enum InstallOutcome::Kind;
    // The gate fails closed: what cannot be checked is not installed.
    {
        // Opened directly because the gate needs the error text, and in a block so the connection
        // is closed before the download.
        auto conn = settings::open(db.path);
        // Outcomes that give only a reason, here and further down, take the kind InstallOutcome
        // has by default.
        if (!conn)
            return InstallOutcome{.because = fmt::format("{} ({})", kGateUnknown, conn.error())};
        auto busy = probe_busy(*conn, util::now_ms(), *models::jobs::registry());
        if (!busy)
            return InstallOutcome{.because = fmt::format("{} ({})", kGateUnknown, busy.error())};
        if (const auto wait = install_wait_reason(*busy, operator_asked))
            return InstallOutcome{.kind = Waiting, .because = std::string(*wait)};
    }
    // The settings are opened a second time for the channel; if that fails, Stable is used.
    UpdateChannel channel = UpdateChannel::Stable;
    if (auto conn = open_settings(db.path)) channel = read_channel(&*conn);

    auto chosen = channel_updater(app, channel);
    if (!chosen.updater) {
        // Three kinds of failure part here: the refused list becomes a command error, the fixed
        // sentence about endpoints goes out as it is, and the rest gets a sentence from
        // classify_error.
        if (chosen.refused_list) return fail(std::move(chosen.failure));
        if (chosen.failure == kNoUsableEndpoint) return InstallOutcome{.because = chosen.failure};
        return InstallOutcome{.because = classify_error(chosen.failure)};
    }
    // The server is asked anew rather than trusting an earlier update_check, since the offer may
    // have changed in between.
    auto release = chosen.updater->check();
    if (!release) return InstallOutcome{.because = classify_error(release.error())};
    if (!*release) return InstallOutcome{.kind = UpToDate};
    // Refers into `release`, which therefore has to stay alive until the last use below.
    const Release& offered = **release;
    // Equal, older and unreadable versions all stop here, before anything is downloaded.
    if (version_verdict(kCurrentVersion, offered.version).kind != VersionVerdict::Kind::Newer) {
        return InstallOutcome{.because = fmt::format("The server offered {} against the running "
                                                     "{}. Kyv installs only newer versions.",
                                                     offered.version, kCurrentVersion)};
    }
    auto downloaded = chosen.updater->download(offered);
    if (!downloaded) return InstallOutcome{.because = classify_error(downloaded.error())};
    // Installing is a separate step on the finished download, so a failed download never gets this
    // far.
    if (auto installed = downloaded->install(); !installed)
        return InstallOutcome{.because = classify_error(installed.error())};
    return InstallOutcome{.kind = Installed, .version = offered.version};
}

namespace {

// Whether `out` is what Kyv prints for --version: a version alone on one line.
bool is_version_line(std::string_view out) {
    // "1.4.2" with a newline passes. Without the newline, with a word in front or with a second
    // line it does not, so a different program's output is unlikely to be taken for a version.
    if (!out.ends_with('\n')) return false;
    const std::string_view line = out.substr(0, out.size() - 1);
    // parse_version trims its input, so the comparison with the trimmed line is what refuses
    // blanks around the number.
    return !line.empty() && line.find('\n') == std::string_view::npos && text::trim(line) == line &&
           parse_version(line).has_value();
}

// The first line of what a program printed, as it goes into a sentence: in
// double quotes and escaped, at most 60 characters.
std::string quoted_first_line(std::string_view out) {
    constexpr std::size_t kShownChars = 60;
    // Without a newline find gives npos and the whole output is taken.
    const std::string_view line = out.substr(0, out.find('\n'));
    std::string shown(text::cut_to_scalars(line, kShownChars));
    // The mark appears only when something was cut, so a line of exactly 60 characters is shown as
    // it is.
    if (shown.size() < line.size()) shown += "…";
    // Dumping as JSON adds the quotes and escapes control characters. The replace handler matters
    // because the output may be any bytes: the default handler throws on invalid UTF-8.
    return Json(shown).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The restart claimed for one call, given back unless it is kept.
struct RestartClaim {
    // A reference, so the claim must not outlive the handle it was made from.
    const shell::AppHandle& app;
    bool kept = false;
    // Gives the restart back on each early return of update_restart; without it one failed attempt
    // would make later calls answer that a restart is already under way.
    ~RestartClaim() {
        if (!kept) app.release_restart();
    }
};

// Why `image`'s program is not a Kyv that starts, or nothing when it is.
std::optional<std::string> program_refusal(const shell::RestartImage& image) {
    // Proves the program by running it with --version under a time limit. An empty result means it
    // exited with code 0 and printed one version line; otherwise the text is the sentence for the
    // caller.
    const std::string path = platform::path_text(image.program);
    platform::ChildSpec spec;
    spec.program = image.program.string();
    // The descriptor held in the image goes along with the path, tying the proof to the file
    // update_restart keeps for the restart.
    spec.program_fd = image.program_file.get();
    spec.args = {"--version"};
    spec.deadline = kProgramProofTime;
    // A version line needs only a few bytes. A program that prints beyond the cap ends as
    // Overflowed and is refused below.
    spec.stream_cap = 4096;
    const auto run = platform::run_child(spec);
    if (!run)
        return fmt::format("Kyv did not restart: {} cannot be run ({}).", path, run.error().text);
    switch (run->end) {
        case platform::ChildEnd::TimedOut:
            return fmt::format("Kyv did not restart: {} did not tell its version within {} s.",
                               path, kProgramProofTime.count());
        case platform::ChildEnd::LostTrack:
            return fmt::format(
                "Kyv did not restart: {} could not be watched while it told "
                "its version ({}).",
                path, run->lost);
        // These two ended in a way that leaves something to judge, so they go on to the tests of
        // exit code and output.
        case platform::ChildEnd::Exited:
        case platform::ChildEnd::Overflowed:
            break;
    }
    // Tested before the output, so a program that prints a version and then fails is still
    // refused.
    if (run->end == platform::ChildEnd::Exited && run->exit_code != 0)
        return fmt::format(
            "Kyv did not restart: {} ended with exit code {} when asked for "
            "its version.",
            path, run->exit_code);
    // Being cut off is enough for refusal, even if the output began with a version. The sentence
    // quotes the first line, or says "nothing" when the program stayed silent.
    if (run->end != platform::ChildEnd::Exited || !is_version_line(run->out)) {
        const std::string answer = run->out.empty() ? "nothing" : quoted_first_line(run->out);
        return fmt::format(
            "Kyv did not restart: {} is not Kyv (asked for its version, it "
            "answered {}).",
            path, answer);
    }
    return std::nullopt;
}

}  // namespace

// Claims the restart, finds and holds the program, proves that it starts, and only then schedules
// the restart. Until the claim is kept, each failure leaves the running program as it was.
Result<std::string> update_restart(shell::AppHandle app) {
    if (!app.claim_restart()) return fail(std::string(kAlreadyRestarting));
    // Built directly after the claim succeeds, so no return lies between the two that would leave
    // it taken.
    RestartClaim claim{app};

    const auto* config = app.try_state<shell::UpdaterPlugin>();
    // Without an updater configuration an empty path is passed. If no target results, the program
    // in use now is started again through /proc/self/exe.
    auto target =
        install_target(config != nullptr ? config->install_path : std::filesystem::path());
    shell::RestartImage image;
    image.program = target ? std::move(*target) : std::filesystem::path("/proc/self/exe");
    // Held open before the proof, so the image proved below is the one carried into the restart.
    auto program_file = shell::hold_program_file(image.program);
    if (!program_file)
        return fail(fmt::format("Kyv did not restart: {} cannot be run ({}).",
                                platform::path_text(image.program), program_file.error()));
    image.program_file = std::move(*program_file);
    // Kept so there is something to start from if the new program does not. On Linux this link
    // leads to the running program's file even after an install has replaced it on disk.
    auto own_file = shell::hold_program_file("/proc/self/exe");
    if (!own_file)
        return fail(
            fmt::format("Kyv did not restart: it could not keep its own program open to "
                        "start again from, should {} not start ({}).",
                        platform::path_text(image.program), own_file.error()));
    image.own_file = std::move(*own_file);
    if (auto refusal = program_refusal(image)) return fail(std::move(*refusal));

    // Written before the image is moved into the callback below, because its path is needed here.
    std::string answer = fmt::format("Kyv is restarting: it stops now and starts again from {}.",
                                     platform::path_text(image.program));
    // Set before returning, or the destructor would release the claim while the restart is still
    // pending and a second call could schedule another. The callback takes its own copy of `app`
    // and ownership of the image, as this function's locals are gone when it runs.
    claim.kept = true;
    // Once the caller has its answer: the restart stops the gateway it goes out on.
    command::after_reply(
        [app, held = std::move(image)]() mutable { app.restart(std::move(held)); });
    return answer;
}

}  // namespace kyv::update::commands

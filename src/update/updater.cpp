// The application updater over the house HTTPS client: the release document,
// the package download into a private file, its minisign check and the
// rename over the executable.
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "platform/build_target.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"
#include "util/id.hpp"
#include "util/os_error.hpp"

namespace kyv::update {
namespace {

using namespace std::chrono_literals;

const net::Timeouts kUpdaterTimeouts{10s, 30s, 30s, std::chrono::minutes(10), {}};

// Text that is no URL and a URL with another scheme get the same error, in which `what` says whose
// address it was.
Result<net::ParsedUrl> https_url(std::string_view url, std::string_view what) {
    auto parsed = net::parse_url(url);
    if (!parsed || parsed->target.scheme != net::Scheme::Https)
        return fail(fmt::format("the {} `{}` is not an https URL", what, url));
    return parsed;
}

// The exchange's own error, with a time-out said in words the caller can
// tell apart.
std::string transport_text(const net::TransportError& error) {
    if (error.kind == net::TransportError::Kind::TimedOut)
        return "the update server timed out: " + error.text();
    return error.text();
}

// Every request passes through here, so a package address taken from a release document must be
// https just like a configured endpoint. The status is left to the caller: an answer such as 404
// is a success at this level.
Result<net::Response> fetch(const std::string& url, const std::string& trust_file,
                            std::string_view what, std::size_t max_body) {
    auto parsed = TRY(https_url(url, what));
    parsed.target.trust_file = trust_file;
    net::Request request{.method = "GET", .path = parsed.path, .headers = {}, .body = {}};
    net::Limits limits;
    limits.max_body_bytes = max_body;
    auto response = net::exchange(parsed.target, request, kUpdaterTimeouts, limits);
    if (!response) return fail(transport_text(response.error()));
    return std::move(*response);
}

std::optional<int> fixed_digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    return text::parse_digits<int>(text.substr(at, count));
}

bool is_leap(int year) {
    // 2024 and 2000 are leap years, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `month` indexes the table, so it must be 1 to 12 already; parse_rfc3339 tests the month
    // before it calls this.
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

Result<Release> read_document(std::string_view body, const std::string& url) {
    auto unreadable = [&](std::string what) {
        return fail(fmt::format("could not parse the release document: {} ({})", what, url));
    };
    auto document = json::read(body);
    if (!document) return unreadable(document.error().text());
    const nlohmann::json& doc = *document;
    if (!doc.is_object()) return unreadable("expected an object");
    // The pointer returned leads into `document`, so the texts are copied into the release before
    // this function ends.
    auto text_field = [&](const nlohmann::json& in, const char* key) -> const std::string* {
        const auto it = in.find(key);
        return it != in.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    auto optional_text = [&](const char* key) -> Result<std::optional<std::string>> {
        const auto it = doc.find(key);
        // A missing field and an explicit null both mean "not given"; a value of another type
        // makes the whole document unreadable.
        if (it == doc.end() || it->is_null()) return std::optional<std::string>();
        if (!it->is_string()) return unreadable(fmt::format("expected `{}` to be a string", key));
        return std::optional<std::string>(it->get<std::string>());
    };
    const std::string* version = text_field(doc, "version");
    if (version == nullptr) return unreadable("expected `version` to be a string");
    Release release{.version = *version};
    release.notes = TRY(optional_text("notes"));
    if (const auto date = TRY(optional_text("pub_date"))) {
        release.published_at = parse_rfc3339(*date);
        if (!release.published_at) return unreadable("`pub_date` is not an RFC 3339 time");
    }
    const auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object())
        return unreadable("expected `platforms` to be an object");
    const auto entry = platforms->find(platform_key());
    // A well-formed release that lacks this platform gets its own message, without the "could not
    // parse" wording.
    if (entry == platforms->end()) {
        return fail(fmt::format("the release {} has no package for {} ({})", *version,
                                platform_key(), url));
    }
    const std::string* package = entry->is_object() ? text_field(*entry, "url") : nullptr;
    const std::string* signature = entry->is_object() ? text_field(*entry, "signature") : nullptr;
    if (package == nullptr || signature == nullptr) {
        return unreadable(
            fmt::format("expected `url` and `signature` strings for {}", platform_key()));
    }
    release.package_url = *package;
    release.signature = *signature;
    return release;
}

namespace {

Result<std::optional<Release>> ask_endpoint(const std::string& endpoint,
                                            const std::string& trust_file) {
    auto response = TRY(fetch(endpoint, trust_file, "update endpoint", kMaxDocumentBytes));
    // 204 is a successful answer without a release, so check() stops there and does not go on to
    // the next endpoint.
    if (response.status() == 204) return std::optional<Release>();
    if (response.status() != 200) {
        return fail(fmt::format("the update server answered with status {} ({})", response.status(),
                                endpoint));
    }
    const std::string body = TRY(response.read_body());
    return std::optional<Release>(TRY(read_document(body, endpoint)));
}

}  // namespace

// Ties the version the document claims to the one the signer wrote, so a genuine signature of
// another release does not pass for this one. Whole words are compared as text: "version:1.2"
// matches neither "version:1.2.0" nor "version:1.20". The comment itself is proven only later, by
// the global signature check in verify_file.
Result<void> check_signed_version(const minisign::Signature& signature, std::string_view version) {
    const std::string wanted = fmt::format("version:{}", text::trim(version));
    for (const auto word : text::split_white_space(signature.trusted_comment)) {
        if (word == wanted) return {};
    }
    return fail(fmt::format("the signature's trusted comment does not name {}: it says \"{}\"",
                            wanted, signature.trusted_comment));
}

// The shortest accepted form, "2025-06-01T09:30:00Z", has 20 characters, which makes every fixed
// position up to 19 readable. The fields keep the time as written, with the offset beside them;
// nothing is shifted to UTC.
std::optional<PublishedAt> parse_rfc3339(std::string_view t) {
    // YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|(+|-)HH:MM)
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
    PublishedAt at;
    const auto year = fixed_digits(t, 0, 4), month = fixed_digits(t, 5, 2),
               day = fixed_digits(t, 8, 2), hour = fixed_digits(t, 11, 2),
               minute = fixed_digits(t, 14, 2), second = fixed_digits(t, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    at = {*year, *month, *day, *hour, *minute, *second, 0, 0};
    std::size_t pos = 19;
    if (t[pos] == '.') {
        std::size_t digits = 0;
        // Digits past the ninth are consumed but dropped, which keeps the value below one billion
        // and within 32 bits. Shorter fractions are scaled up afterwards: ".25" collects 25 and is
        // multiplied by ten seven times, giving 250000000.
        for (++pos; pos < t.size() && t[pos] >= '0' && t[pos] <= '9'; ++pos, ++digits) {
            if (digits < 9) at.nanos = at.nanos * 10 + static_cast<std::uint32_t>(t[pos] - '0');
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t d = digits; d < 9; ++d) at.nanos *= 10;
    }
    const std::string_view zone = t.substr(pos);
    if (zone == "Z" || zone == "z") return at;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':')
        return std::nullopt;
    const auto oh = fixed_digits(zone, 1, 2), om = fixed_digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800.
    at.offset_seconds = (zone[0] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    return at;
}

std::string platform_key() {
    return fmt::format("{}-{}", platform::kOsName, platform::kArchName);
}

Result<std::filesystem::path> install_target(const std::filesystem::path& configured) {
    if (!configured.empty()) return configured;
    std::error_code ec;
    std::string own = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return fail(fmt::format("could not find the program's own file: {}", ec.message()));
    // Once an install has replaced it, the running program's file shows as
    // removed; the path now holds the new one.
    constexpr std::string_view kDeleted = " (deleted)";
    if (own.ends_with(kDeleted)) own.resize(own.size() - kDeleted.size());
    return std::filesystem::path(own);
}

// ---- Downloaded ----

Downloaded::Downloaded(Downloaded&& other) noexcept
    : file_(std::exchange(other.file_, {})), target_(std::move(other.target_)) {}

// An empty path means installed or moved from. Otherwise the file is still ours to remove, so a
// failed or abandoned update leaves nothing beside the program.
Downloaded::~Downloaded() {
    if (!file_.empty()) ::unlink(file_.c_str());
}

Result<void> Downloaded::install() {
    if (file_.empty()) return fail("the update was installed already");
    // rename swaps the directory entry in one step, so the path names either the old program or
    // the complete new one. A running program keeps its old file. On failure the path stays set,
    // so install() can be tried again.
    if (::rename(file_.c_str(), target_.c_str()) != 0) {
        return fail(fmt::format("could not put the update in place of {}: {}",
                                platform::path_text(target_), util::os_error_text(errno)));
    }
    file_.clear();
    const auto folder = target_.has_parent_path() ? target_.parent_path() : ".";
    // Syncing the folder makes the rename itself last through a power cut. Failure is ignored
    // because the new program is already in place.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// ---- Updater ----

Result<std::optional<Release>> Updater::check() const {
    std::string last_error = "no update endpoint is configured";
    // The first endpoint that answers decides, even if it says there is no update; later ones are
    // asked only after a failure. If all fail, only the last error is reported.
    for (const auto& endpoint : endpoints_) {
        auto answer = ask_endpoint(endpoint, trust_file_);
        if (answer) return std::move(*answer);
        last_error = std::move(answer).error();
    }
    return fail(std::move(last_error));
}

Result<Downloaded> Updater::download(const Release& release) const {
    // What can be refused before a byte is fetched is refused first.
    const auto signature = TRY(minisign::parse_signature(release.signature));
    TRY(check_signed_version(signature, release.version));
    const auto target = TRY(install_target(install_path_));
    const auto folder = target.has_parent_path() ? target.parent_path() : ".";
    // The file lies in the target's own folder because rename cannot cross file systems. The fresh
    // id keeps installs that run side by side from sharing a file.
    const auto file =
        folder / fmt::format(".{}.update.{}", target.filename().string(), util::new_id());
    // Opened for reading too, since the signature check reads back through this descriptor. O_EXCL
    // refuses a name that already exists.
    platform::UniqueFd fd(
        ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(fmt::format("could not create the update's file beside {}: {}",
                                platform::path_text(target), util::os_error_text(errno)));
    }
    // Takes over the file as soon as it exists, so every early return below removes it.
    Downloaded downloaded(file, target);
    auto write_failed = [&] {
        return fail(fmt::format("could not write the update's file {}: {}",
                                platform::path_text(file), util::os_error_text(errno)));
    };

    auto response = TRY(fetch(release.package_url, trust_file_, "package address", 0));
    if (response.status() != 200) {
        return fail(fmt::format("the update server answered with status {} ({})", response.status(),
                                release.package_url));
    }
    std::uint64_t received = 0;
    for (;;) {
        const std::string_view piece = TRY(response.read_piece());
        if (piece.empty()) break;
        received += piece.size();
        // Counted before the write, so the file never grows past the limit; a package of exactly
        // kMaxPackageBytes passes.
        if (received > kMaxPackageBytes) {
            return fail(fmt::format("the package is larger than {} bytes ({})", kMaxPackageBytes,
                                    release.package_url));
        }
        if (!platform::write_all(fd.get(), piece)) return write_failed();
    }
    // The contents must reach the disk before install() renames the file, or a crash could leave
    // the program's path naming an incomplete file.
    if (::fsync(fd.get()) != 0) return write_failed();

    // The bytes checked are the bytes of this file, which only we can write.
    TRY(minisign::verify_file(key_, signature, fd.get()));

    struct stat st {};
    // The new program takes over the old one's permission bits, without any set-user-id or
    // set-group-id bit; with no regular file at the target it gets 0755. Until this point the file
    // is 0600, so unverified bytes are not executable.
    const mode_t mode =
        ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : 0755;
    if (::fchmod(fd.get(), mode) != 0) return write_failed();
    return downloaded;
}

// ---- UpdaterBuilder ----

UpdaterBuilder::UpdaterBuilder(const shell::UpdaterPlugin& config) : config_(config) {}

Result<void> UpdaterBuilder::set_endpoints(std::vector<std::string> urls) {
    if (urls.empty()) return fail("the updater was given no endpoint");
    // All addresses are checked before any is stored, so a refused list leaves the earlier
    // configuration as it was.
    for (const auto& url : urls) TRY(https_url(url, "update endpoint"));
    config_.endpoints = std::move(urls);
    return {};
}

Result<Updater> UpdaterBuilder::build() const {
    if (config_.endpoints.empty()) return fail("the updater was given no endpoint");
    // Checked again because endpoints that came with the constructor's configuration never passed
    // through set_endpoints.
    for (const auto& url : config_.endpoints) TRY(https_url(url, "update endpoint"));
    Updater updater;
    // A key that does not decode ends the build, so no updater is handed out without one.
    updater.key_ = TRY(minisign::decode_public_key(config_.pubkey));
    updater.endpoints_ = config_.endpoints;
    updater.trust_file_ = config_.trust_file;
    updater.install_path_ = config_.install_path;
    return updater;
}

}  // namespace kyv::update

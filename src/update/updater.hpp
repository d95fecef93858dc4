// The application updater: asks the update service for the release of a
// channel, downloads its package for this platform, checks the package's
// minisign signature against the configured key and installs it in place of
// the program's executable.
//
// Release document (JSON, at each endpoint):
//   {"version": "0.9.0", "notes": "...", "pub_date": "2025-06-01T09:30:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// "notes" and "pub_date" may be missing or null; "signature" is the text of
// the package's minisign signature file. A reply 204 (No Content) means no
// release is offered. Every published document is offered as a release: the
// caller judges its version.
//
// Safety: HTTPS only (endpoints and packages), certificates verified, no
// redirects, no proxy; connect 10 s, each wait 30 s, 10 min per exchange; a
// document of at most 1 MiB, a package of at most 512 MiB. The package goes
// to a private file (O_EXCL, 0600) beside the executable and is checked there:
// its signature, and a trusted comment that names `version:{offered}`, so a
// package signed for another release cannot be passed off as this one. Only
// then is it given the executable's mode and renamed over it, so the bytes
// installed are exactly the bytes checked, and nothing downloaded is ever run
// before that. A failed install leaves the executable as it was.
//
// Error texts say what failed and where; callers turn them into sentences.
// Thread safety: an Updater is immutable; separate calls share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugins.hpp"
#include "update/minisign.hpp"
#include "util/result.hpp"

namespace kyv::update {

inline constexpr std::size_t kMaxDocumentBytes = std::size_t{1} << 20;
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;

// A time as an RFC 3339 text gives it: the fields in its own offset.
struct PublishedAt {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    int offset_seconds = 0;  // east of UTC
};

// "2025-06-01T09:30:00Z", "2025-06-01 11:30:00.25+02:00"; none otherwise.
std::optional<PublishedAt> parse_rfc3339(std::string_view text);

struct Release {
    std::string version;  // as the document gives it
    std::optional<std::string> notes;
    std::optional<PublishedAt> published_at;
    std::string package_url;
    std::string signature;  // the signature file's text
};

// This build's key in the document's "platforms": "linux-x86_64".
std::string platform_key();

// The release a document fetched from `url` offers (read strictly; `url`
// only names it in the error texts).
Result<Release> read_document(std::string_view body, const std::string& url);

// Whether the signature's trusted comment names the release it was signed for
// as one of its blank-separated words ("version:{version}").
Result<void> check_signed_version(const minisign::Signature& signature, std::string_view version);

// A downloaded, checked package waiting beside the executable; removed when
// it goes uninstalled.
class Downloaded {
  public:
    Downloaded(std::filesystem::path file, std::filesystem::path target)
        : file_(std::move(file)), target_(std::move(target)) {}
    Downloaded(Downloaded&& other) noexcept;
    Downloaded& operator=(Downloaded&&) = delete;
    ~Downloaded();

    const std::filesystem::path& file() const { return file_; }
    const std::filesystem::path& target() const { return target_; }
    // Renames the file over the target; afterwards nothing is left to remove.
    Result<void> install();

  private:
    std::filesystem::path file_;  // empty once installed or moved from
    std::filesystem::path target_;
};

class Updater {
  public:
    // Asks each endpoint in order until one answers: no release (204), the
    // release, or, when none answers, the last endpoint's error.
    Result<std::optional<Release>> check() const;

    // Downloads the release's package and checks it (minisign key, signature,
    // and the trusted comment naming `version:{release.version}` trimmed).
    Result<Downloaded> download(const Release& release) const;

  private:
    friend class UpdaterBuilder;
    Updater() = default;

    std::vector<std::string> endpoints_;
    minisign::PublicKey key_;
    std::string trust_file_;
    std::filesystem::path install_path_;
};

class UpdaterBuilder {
  public:
    explicit UpdaterBuilder(const shell::UpdaterPlugin& config);

    // Replaces the endpoint list; refuses an empty list or an address that is
    // not an https URL (the list is left as it was).
    Result<void> set_endpoints(std::vector<std::string> urls);

    // Fails on a public key that is not a minisign key, and on endpoints the
    // setter would refuse.
    Result<Updater> build() const;

  private:
    shell::UpdaterPlugin config_;
};

// The executable an install replaces: `configured` when not empty, else the
// running program's file.
Result<std::filesystem::path> install_target(const std::filesystem::path& configured);

}  // namespace kyv::update

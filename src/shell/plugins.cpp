// The opener plugin's one operation: handing a link to the desktop.
#include "shell/plugins.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "text/text.hpp"
#include "util/thread.hpp"

extern char** environ;

namespace kyv::shell {
namespace {

bool openable(std::string_view url) {
    constexpr std::array<std::string_view, 3> kSchemes{"http://", "https://", "mailto:"};
    // For a url shorter than the scheme, substr yields the whole url, so "http" is compared as it
    // stands and does not match.
    for (auto scheme : kSchemes)
        if (text::ascii_iequals(url.substr(0, scheme.size()), scheme)) return true;
    return false;
}

}  // namespace

Result<void> OpenerPlugin::open_url(std::string_view url) const {
    if (!openable(url))
        return fail(fmt::format("only http, https and mailto links are opened, not \"{}\"", url));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Closes what this process holds open above standard error; output and error stay shared with
    // the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // argv needs writable, null-terminated strings, and a string_view promises neither.
    std::string prog = program;
    std::string arg(url);
    std::array<char*, 3> argv{prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number, so the text comes from rc.
    if (rc != 0) return fail(fmt::format("could not start {}: {}", program, std::strerror(rc)));
    // An unawaited child would stay a zombie. Its exit status is dropped, so success here means
    // only that the program started.
    util::spawn_named("kyv-opener-reap", [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace kyv::shell

/*
 * Decides whether a process name fits a query, and turns what a user types into the path of an
 * installed application. The finder lower-cases and trims the text, maps it through a table of
 * friendly names to an executable name, then tries that executable's usual install places under
 * the environment roots. If that gives nothing, it builds an executable name from the text itself
 * and searches the same places. Nothing is cached: roots and folders are read anew at each call,
 * and no result simply means that the caller must resolve the text in another way.
 */
#include "tools/system.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <utility>
#include <vector>

#include "text/text.hpp"

namespace kyv::tools::system {
namespace {

struct Known {
    std::string_view name;
    std::string_view executable;
};

// Keys are compared byte for byte with text already in lower case, so a key with a capital could
// never match. The executable's spelling must agree exactly with the install tables below, or its
// folders are not found.
constexpr Known kKnown[] = {
    {"edge", "msedge.exe"},
    {"msedge", "msedge.exe"},
    {"microsoft edge", "msedge.exe"},
    {"epic", "EpicGamesLauncher.exe"},
    {"epic games", "EpicGamesLauncher.exe"},
    {"epic games launcher", "EpicGamesLauncher.exe"},
    {"riot", "RiotClientServices.exe"},
    {"riot games", "RiotClientServices.exe"},
    {"riot client", "RiotClientServices.exe"},
    {"zoom", "Zoom.exe"},
    {"code", "Code.exe"},
    {"vscode", "Code.exe"},
    {"vs code", "Code.exe"},
    {"visual studio code", "Code.exe"},
    {"word", "WINWORD.EXE"},
    {"microsoft word", "WINWORD.EXE"},
    {"calc", "Calculator.exe"},
    {"calculator", "Calculator.exe"},
    {"brave", "brave.exe"},
    {"brave browser", "brave.exe"},
    {"opera", "opera.exe"},
    {"steam", "steam.exe"},
    {"slack", "slack.exe"},
    {"teams", "Teams.exe"},
    {"microsoft teams", "Teams.exe"},
    {"skype", "Skype.exe"},
    {"excel", "EXCEL.EXE"},
    {"microsoft excel", "EXCEL.EXE"},
    {"paint", "mspaint.exe"},
    {"ms paint", "mspaint.exe"},
    {"chrome", "chrome.exe"},
    {"googlechrome", "chrome.exe"},
    {"google chrome", "chrome.exe"},
    {"roblox", "RobloxPlayerBeta.exe"},
    {"roblox studio", "RobloxPlayerBeta.exe"},
    {"itunes", "iTunes.exe"},
    {"docker", "Docker Desktop.exe"},
    {"docker desktop", "Docker Desktop.exe"},
    {"notion", "Notion.exe"},
    {"firefox", "firefox.exe"},
    {"mozilla firefox", "firefox.exe"},
    {"discord", "Discord.exe"},
    {"spotify", "Spotify.exe"},
    {"gitbash", "git-bash.exe"},
    {"git bash", "git-bash.exe"},
    {"postman", "Postman.exe"},
    {"outlook", "OUTLOOK.EXE"},
    {"microsoft outlook", "OUTLOOK.EXE"},
    {"onenote", "ONENOTE.EXE"},
    {"notepad", "notepad.exe"},
    {"blizzard", "Battle.net.exe"},
    {"battlenet", "Battle.net.exe"},
    {"battle.net", "Battle.net.exe"},
    {"blizzard app", "Battle.net.exe"},
    {"telegram", "Telegram.exe"},
    {"whatsapp", "WhatsApp.exe"},
    {"explorer", "explorer.exe"},
    {"file explorer", "explorer.exe"},
    {"terminal", "WindowsTerminal.exe"},
    {"windows terminal", "WindowsTerminal.exe"},
    {"minecraft", "MinecraftLauncher.exe"},
    {"minecraft launcher", "MinecraftLauncher.exe"},
    {"gog", "GalaxyClient.exe"},
    {"gog galaxy", "GalaxyClient.exe"},
    {"obs", "obs64.exe"},
    {"obs studio", "obs64.exe"},
    {"powerpoint", "POWERPNT.EXE"},
    {"microsoft powerpoint", "POWERPNT.EXE"},
    {"taskmanager", "Taskmgr.exe"},
    {"task manager", "Taskmgr.exe"},
    {"visual studio", "devenv.exe"},
    {"control panel", "control.exe"},
    {"vlc", "vlc.exe"},
    {"vlc media player", "vlc.exe"},
};

enum class Root : unsigned char { ProgramFiles, ProgramFilesX86, LocalAppData };

struct Candidate {
    std::string_view executable;
    Root root;
    std::string_view relative;  // "/"-separated
};

// Rows for one executable are tried from top to bottom and the first existing file wins, so their
// order is the preference: steam.exe is looked for under ProgramFilesX86 before ProgramFiles.
constexpr Candidate kCandidates[] = {
    {"Code.exe", Root::LocalAppData, "Programs/Microsoft VS Code/Code.exe"},
    {"steam.exe", Root::ProgramFilesX86, "Steam/steam.exe"},
    {"steam.exe", Root::ProgramFiles, "Steam/steam.exe"},
    {"brave.exe", Root::ProgramFiles, "BraveSoftware/Brave-Browser/Application/brave.exe"},
    {"brave.exe", Root::LocalAppData, "BraveSoftware/Brave-Browser/Application/brave.exe"},
    {"chrome.exe", Root::ProgramFiles, "Google/Chrome/Application/chrome.exe"},
    {"chrome.exe", Root::ProgramFilesX86, "Google/Chrome/Application/chrome.exe"},
    {"chrome.exe", Root::LocalAppData, "Google/Chrome/Application/chrome.exe"},
    {"msedge.exe", Root::ProgramFiles, "Microsoft/Edge/Application/msedge.exe"},
    {"msedge.exe", Root::ProgramFilesX86, "Microsoft/Edge/Application/msedge.exe"},
    {"firefox.exe", Root::ProgramFiles, "Mozilla Firefox/firefox.exe"},
    {"firefox.exe", Root::ProgramFilesX86, "Mozilla Firefox/firefox.exe"},
    {"Spotify.exe", Root::LocalAppData, "Spotify/Spotify.exe"},
    {"Battle.net.exe", Root::ProgramFilesX86, "Battle.net/Battle.net.exe"},
    {"EpicGamesLauncher.exe", Root::ProgramFiles,
     "Epic Games/Launcher/Portal/Binaries/Win64/EpicGamesLauncher.exe"},
};

// Executables installed in a versioned "app-*" folder under LOCALAPPDATA.
constexpr std::pair<std::string_view, std::string_view> kVersioned[] = {
    {"slack.exe", "slack"},
    {"Discord.exe", "Discord"},
};

// The result refers into `roots`, which must outlive it.
const std::string& root_of(const Roots& roots, Root root) {
    switch (root) {
        case Root::ProgramFiles:
            return roots.program_files;
        case Root::ProgramFilesX86:
            return roots.program_files_x86;
        case Root::LocalAppData:
            break;
    }
    return roots.local_app_data;
}

std::string join(std::string_view base, std::string_view rest) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += rest;
    return out;
}

// stat follows links, so a broken link counts as missing; a folder of that name would count as
// present.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> newest_app_folder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        // A separate error code keeps one unreadable entry from ending the loop, which stops as
        // soon as `ec` is set. Names gathered before a listing error still count.
        std::error_code type_ec;
        const std::string name = it->path().filename().string();
        if (name.starts_with("app-") &&
            it->symlink_status(type_ec).type() == std::filesystem::file_type::directory)
            names.push_back(name);
    }
    if (names.empty()) return std::nullopt;
    return *std::max_element(names.begin(), names.end());
}

}  // namespace

// An unusable value becomes an empty root, which the search skips; joined as it is, it would turn
// the install path into one relative to the working folder.
Roots read_roots(const platform::EnvReader& env) {
    auto root = [&](const char* name) -> std::string {
        const auto value = env(name);
        if (!value || !text::is_valid_utf8(*value) || !value->starts_with('/')) return "";
        return *value;
    };
    return {root("ProgramFiles"), root("ProgramFiles(x86)"), root("LOCALAPPDATA")};
}

bool process_name_matches(std::string_view process_name, std::string_view query) {
    const std::string name = text::to_unicode_lower(process_name);
    const std::string wanted = text::to_unicode_lower(query);
    if (name == wanted) return true;
    for (std::string_view ext : {".exe", ".com", ".bat"}) {
        // The length test makes the two partial tests exact without building a string. For the
        // query "steam", "steam.exe" has 5 + 4 = 9 characters and matches; "steamhelper.exe" also
        // starts and ends rightly but has 15, so it does not.
        if (name.size() == wanted.size() + ext.size() && name.starts_with(wanted) &&
            name.ends_with(ext))
            return true;
    }
    return false;
}

// The view returned points into the static table and stays valid for the whole run.
std::optional<std::string_view> known_executable(std::string_view name) {
    for (const auto& k : kKnown)
        if (k.name == name) return k.executable;
    return std::nullopt;
}

std::optional<std::string> app_paths_lookup(std::string_view /*executable*/) {
    return std::nullopt;
}

std::optional<std::string> known_folder_search(const Roots& roots, std::string_view executable) {
    for (const auto& c : kCandidates) {
        if (c.executable != executable) continue;
        const std::string& root = root_of(roots, c.root);
        if (root.empty()) continue;
        std::string path = join(root, c.relative);
        if (exists(path)) return path;
    }
    // These executables have no fixed path. For slack.exe the pieces join as LOCALAPPDATA,
    // "slack", the chosen "app-" folder, then "slack.exe". Only that one folder is tried: if the
    // file is not in it, the answer is none, even if another version's folder holds one.
    for (const auto& [exe, folder] : kVersioned) {
        if (exe != executable || roots.local_app_data.empty()) continue;
        const std::string base = join(roots.local_app_data, folder);
        const auto app = newest_app_folder(base);
        if (!app) return std::nullopt;
        std::string path = join(join(base, *app), exe);
        if (exists(path)) return path;
        return std::nullopt;
    }
    return std::nullopt;
}

// "Visual Studio Code" becomes "visual studio code", which the table maps to Code.exe, searched
// for under LOCALAPPDATA. If it is not there, the name built from the text,
// "visualstudiocode.exe", is tried last. A text such as "/usr/bin/foo" fits no table and gives
// none.
std::optional<std::string> find_application(std::string_view app_path_or_name,
                                            const platform::EnvReader& env) {
    const Roots roots = read_roots(env);
    const std::string name = text::to_unicode_lower(text::trim(app_path_or_name));
    const auto known = known_executable(name);
    if (known) {
        if (auto path = app_paths_lookup(*known)) return path;
    }
    std::string exe;
    if (name.ends_with(".exe")) {
        exe = name;
    } else {
        // Only spaces are dropped; other characters, dots included, stay in the name.
        std::copy_if(name.begin(), name.end(), std::back_inserter(exe),
                     [](char c) { return c != ' '; });
        exe += ".exe";
    }
    if (auto path = app_paths_lookup(exe)) return path;
    // The table's name goes before the built one, as it carries the spelling that the install
    // tables use.
    if (known) {
        if (auto path = known_folder_search(roots, *known)) return path;
    }
    return known_folder_search(roots, exe);
}

}  // namespace kyv::tools::system

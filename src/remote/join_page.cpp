// kyv_join_page: the build step that joins the phone page.
//
//   kyv_join_page TEMPLATE OUTPUT MODULE...
//
// Reads the page template and the page's ES modules and writes the served page
// to OUTPUT: the modules joined into its one script and that script's hash in
// its security policy (page::served_page). The build embeds what it writes
// (remote/assets.hpp, phone_page), so a module the joiner refuses fails the
// build with the joiner's text, naming the module, instead of the start.
// Exit 0 when written; 1 with "kyv_join_page: {reason}" on standard error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "remote/page.hpp"

namespace {

namespace fs = std::filesystem;

kyv::Result<std::string> read_page_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return kyv::fail(fmt::format("cannot read {}", path.string()));
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return kyv::fail(fmt::format("cannot read {}", path.string()));
    return bytes;
}

kyv::Result<void> join_page(const std::vector<std::string>& args) {
    if (args.size() < 3) return kyv::fail("usage: kyv_join_page TEMPLATE OUTPUT MODULE...");
    const std::string page_template = TRY(read_page_file(args[0]));
    std::vector<std::string> names;
    std::vector<std::string> texts;
    for (std::size_t i = 2; i < args.size(); ++i) {
        names.push_back(fs::path(args[i]).filename().string());
        texts.push_back(TRY(read_page_file(args[i])));
    }
    std::vector<kyv::remote::assets::EmbeddedText> modules;
    for (std::size_t i = 0; i < names.size(); ++i) modules.push_back({names[i], texts[i]});
    const std::string page = TRY(kyv::remote::page::served_page(page_template, modules));
    // Written beside the output and renamed over it: a failed step never
    // leaves half a page for the next build to embed.
    const fs::path output = args[1];
    const fs::path partial = output.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!(out << page) || !out.flush())
            return kyv::fail(fmt::format("cannot write {}", partial.string()));
    }
    std::error_code error;
    fs::rename(partial, output, error);
    if (error)
        return kyv::fail(fmt::format("cannot write {}: {}", output.string(), error.message()));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (auto joined = join_page(args); !joined) {
        std::fprintf(stderr, "kyv_join_page: %s\n", joined.error().c_str());
        return 1;
    }
    return 0;
}

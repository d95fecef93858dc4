// The arguments of every command, as a call over the gateway delivers them:
// the input is the command's name, a NUL and the call's body, read strictly (shell::Payload::from_json_text) and then read by the
// row's own argument readers (its probe handler, which reads the state-free
// arguments exactly as the body's wrapper does and stops short of the body).
// Every call is answered exactly once: null, or a rejection text.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "fuzz_input.hpp"
#include "shell/app.hpp"

namespace {

kyv::shell::App& headless_app() {
    using namespace kyv;
    static shell::App app = [] {
        shell::AppConfig config;
        config.product_name = "Kyv";
        config.identifier = "com.vemar.kyv-agent";
        auto built =
            shell::Builder().invoke_handler(app::dispatch_command).build(std::move(config));
        if (!built) std::abort();
        return std::move(*built);
    }();
    return app;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)headless_app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    shell::App& app = headless_app();
    const auto parts = fuzz::fields(fuzz::text_of(data, size), 2);
    const command::CommandRow* found = app::find_command(parts[0]);
    if (found == nullptr) return 0;
    const command::CommandRow& row = *found;
    auto payload = shell::Payload::from_json_text(parts[1]);
    if (!payload) return 0;
    std::vector<shell::Answer> answers;
    {
        shell::Call call{std::string(row.name), std::move(*payload), app.handle(), "main",
                         shell::Reply(std::string(row.name),
                                      [&answers](shell::Answer a) { answers.push_back(std::move(a)); })};
        app::run_command(row, std::move(call), row.probe);
    }
    if (answers.size() != 1) std::abort();
    if (answers[0] ? !answers[0]->is_null() : !answers[0].error().is_string()) std::abort();
    return 0;
}

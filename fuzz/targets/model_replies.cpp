// The model server's other replies, as the model client and the model
// transport read them once the server answered: the input is a byte that
// picks the operation, then the reply (status line, headers, body) read by
// the HTTP client's own reader:
//   0  a whole generation (read_generation: the result, or the HTTP error
//      with the server's error body)
//   1  the installed models for the client (read_model_list)
//   2  the installed models for the transport (read_list_body, then
//      parse_model_list)
//   3  the loaded models (read_list_body, then parse_loaded_list)
//   4  a download's progress lines (read_pull, to the end or a stop)
//   5  a removal (read_removal)
// A pull's sink hears progress events only, and done at most once, last.
// The reply is read twice, whole and cut into reads by its next byte: what
// each operation gives (a pull's events too) is the same both times.
#include <cstdlib>

#include <fmt/format.h>

#include "fuzz_reply.hpp"
#include "models/transport.hpp"
#include "reasoning/ollama.hpp"

namespace {

using namespace kyv;
namespace ollama = reasoning::ollama;
namespace transport = models::transport;

std::string models_shown(const Result<std::vector<reasoning::LocalModel>>& models) {
    if (!models) return "error: " + models.error();
    std::string out;
    for (const auto& model : *models)
        out += fmt::format("{} {} {} {}\n", fuzz::shown(model.name),
                           fuzz::shown(model.parameter_size.value_or("-")),
                           fuzz::shown(model.quantization.value_or("-")), model.size_bytes);
    return out;
}

// What one reading of `reads` for `operation` gave, as text.
std::string replies_read_from(std::vector<std::string> reads, std::uint8_t operation) {
    constexpr std::string_view kMethods[] = {"POST", "GET", "GET", "GET", "POST", "DELETE"};
    constexpr std::string_view kPaths[] = {"/api/generate", "/api/tags", "/api/tags",
                                           "/api/ps",       "/api/pull", "/api/delete"};
    auto reply = fuzz::reply_to(std::move(reads), kMethods[operation], kPaths[operation]);
    if (!reply) return fuzz::no_reply(reply.error());
    switch (operation) {
        case 0: {
            const auto result = ollama::read_generation(*reply, "reasoner:8b");
            if (!result) return "error: " + result.error();
            return fmt::format("{} {} {} {}", fuzz::shown(result->text), fuzz::shown(result->model),
                               result->prompt_tokens, result->completion_tokens);
        }
        case 1: {
            const auto models = ollama::read_model_list(*reply);
            if (models) {
                std::vector<std::string> names;
                for (const auto& model : *models) names.push_back(model.name);
                (void)ollama::is_installed(names, "reasoner");
            }
            return models_shown(models);
        }
        case 2: {
            const auto body = transport::read_list_body(*reply);
            if (!body) return "error: " + body.error();
            return models_shown(ollama::parse_model_list(*body));
        }
        case 3: {
            const auto body = transport::read_list_body(*reply);
            if (!body) return "error: " + body.error();
            const auto loaded = transport::parse_loaded_list(*body);
            if (!loaded) return "error: " + loaded.error();
            std::string out;
            for (const auto& name : *loaded) out += fuzz::shown(name) + "\n";
            return out;
        }
        case 4: {
            bool done = false;
            int events = 0;
            std::string seen;
            const auto outcome =
                transport::read_pull(*reply, [&](const transport::PullProgress& event) {
                    if (done || event.kind == transport::PullProgress::Kind::Error) std::abort();
                    done = event.kind == transport::PullProgress::Kind::Done;
                    seen += fmt::format("{} {} {} {}\n", done ? "done" : "progress",
                                        fuzz::shown(event.status), event.completed, event.total);
                    // Stops after a few events, as a cancelled job does.
                    return ++events == 1000;
                });
            if (!outcome) return seen + "error: " + outcome.error();
            if (*outcome == transport::PullOutcome::Finished && !done) std::abort();
            return seen + (*outcome == transport::PullOutcome::Finished ? "finished" : "stopped");
        }
        default: {
            const auto removed = transport::read_removal(*reply, "reasoner:8b");
            return removed ? "removed" : "error: " + removed.error();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::uint8_t operation = fuzz::first_byte(input) % 6;
    auto [whole, cut] = fuzz::whole_and_cut(input.substr(1));
    fuzz::require_same(replies_read_from(std::move(whole), operation),
                       replies_read_from(std::move(cut), operation));
    return 0;
}

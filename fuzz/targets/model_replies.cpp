// The model server's other replies, as the model client and the model
// transport read them once the server answered: the input is a byte that
// picks the operation, then the reply (status line, headers, body) cut into
// reads by its next byte and read by the HTTP client's own reader:
//   0  a whole generation (read_generation: the result, or the HTTP error
//      with the server's error body)
//   1  the installed models for the client (read_model_list)
//   2  the installed models for the transport (read_list_body, then
//      parse_model_list)
//   3  the loaded models (read_list_body, then parse_loaded_list)
//   4  a download's progress lines (read_pull, to the end or a stop)
//   5  a removal (read_removal)
// A pull's sink hears progress events only, and done at most once, last.
#include <cstdlib>

#include "fuzz_reply.hpp"
#include "models/transport.hpp"
#include "reasoning/ollama.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    namespace ollama = reasoning::ollama;
    namespace transport = models::transport;
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::uint8_t operation = fuzz::first_byte(input) % 6;
    constexpr std::string_view kMethods[] = {"POST", "GET", "GET", "GET", "POST", "DELETE"};
    constexpr std::string_view kPaths[] = {"/api/generate", "/api/tags", "/api/tags",
                                           "/api/ps",       "/api/pull", "/api/delete"};
    auto reply = fuzz::reply_of(input.substr(1), kMethods[operation], kPaths[operation]);
    if (!reply) return 0;
    switch (operation) {
        case 0:
            (void)ollama::read_generation(*reply, "reasoner:8b");
            break;
        case 1:
            if (const auto models = ollama::read_model_list(*reply)) {
                std::vector<std::string> names;
                for (const auto& model : *models) names.push_back(model.name);
                (void)ollama::is_installed(names, "reasoner");
            }
            break;
        case 2:
            if (const auto body = transport::read_list_body(*reply))
                (void)ollama::parse_model_list(*body);
            break;
        case 3:
            if (const auto body = transport::read_list_body(*reply))
                (void)transport::parse_loaded_list(*body);
            break;
        case 4: {
            bool done = false;
            int events = 0;
            const auto outcome =
                transport::read_pull(*reply, [&](const transport::PullProgress& event) {
                    if (done || event.kind == transport::PullProgress::Kind::Error) std::abort();
                    done = event.kind == transport::PullProgress::Kind::Done;
                    // Stops after a few events, as a cancelled job does.
                    return ++events == 1000;
                });
            if (outcome && *outcome == transport::PullOutcome::Finished && !done) std::abort();
            break;
        }
        default:
            (void)transport::read_removal(*reply, "reasoner:8b");
            break;
    }
    return 0;
}

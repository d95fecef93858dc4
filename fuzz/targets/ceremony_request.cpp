// The pairing ceremony server's request reader: every prefix of the bytes a
// connection received, as the server offers them after each read, gets the
// reply reply_to makes (or none while the head may still be coming). Once a
// reply is made it is one of the server's replies, whole.
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_input.hpp"
#include "remote/ceremony.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::remote::ceremony;
    static const CeremonyPages kPages{"<?xml version=\"1.0\"?><plist/>\n", "<!doctype html>"};
    const std::string_view received = kyv::fuzz::text_of(data, size);
    // After each read of kReadChunk bytes, as the server reads.
    for (std::size_t end = std::min(received.size(), kReadChunk);; end = std::min(received.size(), end + kReadChunk)) {
        const auto reply = reply_to(received.substr(0, end), kPages);
        if (reply) {
            if (!reply->starts_with("HTTP/1.1 ")) std::abort();
            break;
        }
        if (end == received.size()) break;
    }
    const auto first_line = received.substr(0, received.find('\n'));
    const auto space = first_line.find(' ');
    (void)route(first_line.substr(0, space),
                space == std::string_view::npos ? std::string_view() : first_line.substr(space + 1));
    return 0;
}

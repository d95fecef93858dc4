// The native app's requests after admission: each frame read as an envelope
// (parse_envelope) and judged by the request gate (handle_frame) for the
// connection of "phone-a", "phone-b" (revoked) or an unknown device (the
// first byte picks), against the phone path's database (phone_db.hpp) and a
// bridge that answers at once. Every frame gets one reply, which serialises.
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "mobile/gateway.hpp"
#include "phone_db.hpp"

namespace {

using namespace kyv;

const fuzz::PhoneDatabase& phone_database() {
    static const fuzz::PhoneDatabase phone;
    return phone;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)phone_database();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::PhoneDatabase& phone = phone_database();
    static const fuzz::ReadyBridge bridge;
    static const mobile::gateway::SessionIdSource sessions = [] { return std::string("session-new"); };
    constexpr std::string_view kDevices[] = {"phone-a", "phone-b", "phone-x"};
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    phone.reset();
    const std::string frame = phone.with_secrets(input.substr(1));
    (void)mobile::gateway::parse_envelope(frame);
    const auto reply =
        mobile::gateway::handle_frame(phone.db(), kDevices[fuzz::first_byte(input) % 3], frame,
                                      fuzz::kPhoneNow, sessions, bridge);
    (void)reply.serialize();
    return 0;
}

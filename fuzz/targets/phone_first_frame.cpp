// The phone server's first frames: the text of a connection's first message
// judged by authenticate against the phone path's database (phone_db.hpp),
// pairing or authenticating, in both dialects. An admission names a device,
// and only a pairing hands out a token.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "mobile/native_app.hpp"
#include "phone_db.hpp"
#include "remote/server.hpp"

namespace {

const kyv::fuzz::PhoneDatabase& phone_database() {
    static const kyv::fuzz::PhoneDatabase phone;
    return phone;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)phone_database();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    const fuzz::PhoneDatabase& phone = phone_database();
    phone.reset();
    const std::string frame = phone.with_secrets(fuzz::text_of(data, size));
    const auto admitted = remote::server::authenticate(frame, phone.db(), *mobile::native_app());
    if (admitted) {
        if (admitted->device_id.empty() || admitted->device_id == "phone-b") std::abort();
        (void)remote::server::admission_reply(*admitted);
    } else {
        (void)remote::server::error_frame(admitted.error());
    }
    return 0;
}

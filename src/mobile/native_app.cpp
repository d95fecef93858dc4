/*
 * Adapts the phone pairing and request gate to the interface that the command server calls.
 * Redeeming and the paired-device lookup go to the pairing functions on the caller's connection,
 * while a frame goes through the gate and comes back as serialized text. The object holds no
 * fields, so its const methods share no state of their own.
 */
#include "mobile/native_app.hpp"

#include "mobile/gateway.hpp"
#include "mobile/pairing.hpp"

namespace kyv::mobile {
namespace {

namespace code = remote::server::code;

// Unknown secrets, empty input and storage failures share one code, so the client cannot tell them
// apart.
std::string_view redeem_failure_code(pairing::RedeemFailure failure) {
    using enum pairing::RedeemFailure;
    switch (failure) {
        case Expired:
            return code::PAIRING_EXPIRED;
        case AlreadyUsed:
            return code::PAIRING_USED;
        default:
            return code::UNAUTHENTICATED;
    }
}

class NativeAppPart final : public remote::server::NativeApp {
  public:
    Result<remote::pairing::RedeemedDevice, std::string_view> redeem(
        db::Connection& conn, std::string_view secret, std::string_view device_name,
        std::int64_t now) const override {
        auto device = pairing::redeem(conn, secret, device_name, now);
        if (!device) return std::unexpected(redeem_failure_code(device.error()));
        return std::move(*device);
    }

    Result<bool> paired_natively(db::Connection& conn, std::string_view device_id) const override {
        return pairing::native_app_device(conn, device_id);
    }

    std::string answer(const db::Db& db, std::string_view device_id, std::string_view frame,
                       std::int64_t now,
                       const remote::bridge::RemoteBridge& bridge) const override {
        // The gate gets random_token as a function to call.
        return gateway::handle_frame(db, device_id, frame, now, remote::server::random_token,
                                     bridge)
            .serialize();
    }
};

}  // namespace

// Each call makes a new object.
std::shared_ptr<const remote::server::NativeApp> native_app() {
    return std::make_shared<const NativeAppPart>();
}

}  // namespace kyv::mobile

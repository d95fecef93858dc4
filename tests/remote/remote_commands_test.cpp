// The remote and mobile commands through the dispatcher, against a real
// command server and ceremony server on 127.0.0.1 and a database in a temp
// folder; QR images are rendered by rsvg-convert and read back by zbarimg.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "command/managed_state.hpp"
#include "db/db.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/phone_db.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "mobile/capability.hpp"
#include "mobile/native_app.hpp"
#include "remote/ca.hpp"
#include "remote/ceremony.hpp"
#include "remote/pairing.hpp"
#include "remote/phone_answerer.hpp"
#include "remote/qr.hpp"
#include "remote/server.hpp"
#include "remote/state.hpp"
#include "util/clock.hpp"

namespace kyv::remote {
namespace {

using kyv::testing::run_program;
using nlohmann::ordered_json;

// What zbarimg reads from `svg` rendered to PNG by rsvg-convert.
std::string decoded_qr(const std::string& svg, const std::filesystem::path& folder) {
    // The files have fixed names, so a second call with the same folder overwrites the first
    // one's. A tool that fails gives its error as the returned text: the caller's comparison then
    // fails and shows the reason.
    const auto svg_path = folder / "code.svg";
    const auto png_path = folder / "code.png";
    {
        // The stream's own block closes the file, and so writes out what is buffered, before
        // rsvg-convert opens it.
        std::ofstream out(svg_path, std::ios::binary);
        out << svg;
    }
    const auto rendered = run_program({"rsvg-convert", "-o", png_path.string(), svg_path.string()});
    if (rendered.exit_code != 0) return "rsvg-convert failed: " + rendered.err;
    const auto read = run_program({"zbarimg", "--quiet", "--raw", png_path.string()});
    if (read.exit_code != 0) return "zbarimg failed: " + read.err;
    std::string text = read.out;
    // zbarimg ends what it read with a newline that is not part of the code.
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

// The width attribute of an SVG image.
int svg_width(const std::string& svg) {
    std::smatch match;
    // -1 is below any minimum asked for here, so an image without a width fails the caller's
    // check.
    if (!std::regex_search(svg, match, std::regex("width=\"([0-9]+)\""))) return -1;
    return std::stoi(match[1]);
}

TEST(PairingQr, DecodesToItsTextAtEitherMinimumSize) {
    testing::TempDir temp;
    // As long as a real pairing address, with 64 hex digits each for `fp` and `s`, since the
    // length decides how many modules the code has.
    const std::string uri = "https://desk.local:40123/pair#fp=" + std::string(64, 'a') +
                            "&s=" + std::string(64, '0') + "&p=40124";
    for (const int min_pixels : {220, 420}) {
        const auto svg = qr::encode_svg(uri, min_pixels);
        // Fatal, as the checks below read the image, which a failed encoding does not have.
        ASSERT_TRUE(svg) << svg.error();
        EXPECT_EQ(decoded_qr(*svg, temp.path()), uri);
        EXPECT_GE(svg_width(*svg), min_pixels);
        EXPECT_NE(svg->find("#0b0709"), std::string::npos);
        EXPECT_NE(svg->find("#e8dfe3"), std::string::npos);
    }
    // The smallest whole module side that reaches the minimum.
    EXPECT_EQ(qr::module_pixels(29, 220), 6);  // 37 modules: 5 * 37 < 220 <= 6 * 37
    // The side asked for includes a margin of four modules on either edge. 21 + 8 = 29 modules
    // reach 29 pixels with one pixel each.
    EXPECT_EQ(qr::module_pixels(21, 29), 1);
    // A minimum of 0 is reached by no pixels at all, but a module is never narrower than one.
    EXPECT_EQ(qr::module_pixels(21, 0), 1);
    // More than the largest QR code can hold: the failure comes back as an error in the result.
    EXPECT_EQ(qr::encode_svg(std::string(8000, 'x'), 220).error(), "data too long");
}

// Gives the commands the state they look up by type in the app: a database, its path, and holders
// for the two servers. The holders start out empty, so each test chooses which servers run by
// calling the start functions, and can check the commands without them.
class RemoteCommands : public ::testing::Test {
  protected:
    RemoteCommands() {
        phone_ = testing::phone_db(temp_db_);
        app().manage(db::Db(temp_db_.connect()));
        app().manage(command::DbPath{temp_db_.path()});
        app().manage(RemoteState{});
        app().manage(CeremonyState{});
        app().manage(phone::Answerer(phone::app_hooks(app(), temp_db_.path())));
    }

    shell::AppHandle app() { return harness_.handle(); }
    // Reads through the pointer without a check, which holds because the constructor has put this
    // state in place before a test body runs.
    RemoteState& remote() { return *app().try_state<RemoteState>(); }
    CeremonyState& ceremony() { return *app().try_state<CeremonyState>(); }

    // Port 0 lets the system choose a free port, so tests can run side by side; the port in use
    // must then be asked of the server. Both servers are given the same identity, as a pairing
    // address has one fingerprint for the two of them.
    void start_command_server() {
        auto started = server::start(identity_, db::Db(temp_db_.connect()), {"127.0.0.1", 0}, {},
                                     app(), nullptr, mobile::native_app());
        ASSERT_TRUE(started) << started.error();
        // The holder takes the server over, and from then on the commands see it as running.
        remote().store(std::move(*started));
    }
    void start_ceremony_server() {
        auto started = ceremony::start(identity_, {}, "127.0.0.1", 0);
        ASSERT_TRUE(started) << started.error();
        ceremony().store(std::move(*started));
    }

    // Gives the outcome as text, "resolved" or "rejected" with what came along, so that a test can
    // compare a rejection and its message like any other answer.
    std::string call(std::string command, nlohmann::json args = nlohmann::json::object()) {
        return testing::show(harness_.call(std::move(command), std::move(args)));
    }
    // For commands that must succeed: a rejection is thrown with the command's name, which ends
    // the test there. `command` is not moved into the call because the message still needs it.
    ordered_json resolved(std::string command, nlohmann::json args = nlohmann::json::object()) {
        auto answer = harness_.call(command, std::move(args));
        if (!answer) throw std::runtime_error(command + ": " + testing::show(answer));
        return *answer;
    }

    testing::CommandHarness harness_;
    // The members are built in the order they are declared. phone_ connects to temp_db_, and
    // identity_ is made in a folder under temp_, so each must stay below the one it uses.
    testing::SchemaDb temp_db_;
    db::Connection phone_{temp_db_.connect()};
    testing::TempDir temp_;
    ca::ServerIdentity identity_ = *ca::load_or_create(temp_.path() / "identity", {"127.0.0.1"});
};

// The status must have all its keys even when nothing runs, with zeros, empty values or nulls in
// them.
TEST_F(RemoteCommands, StatusWithoutACommandServerIsAllEmpty) {
    start_ceremony_server();  // not consulted without a command server
    // Ordered, and compared as text, so the order of the keys is checked along with the values.
    ordered_json expected = {{"running", false},
                             {"port", 0},
                             {"fingerprint", ""},
                             {"connected", false},
                             {"addresses", ordered_json::array()},
                             {"ceremonyPort", 0},
                             {"hostname", ca::host_name()},
                             {"rejections", 0},
                             {"lastRejection", nullptr},
                             {"connectedDevice", nullptr},
                             {"lastDisconnectMs", nullptr}};
    EXPECT_EQ(resolved("remote_status").dump(), expected.dump());
    // Sending without a server resolves to false, as sending to a connection that is gone does.
    // Opening a pairing is rejected instead, since there is no address to offer.
    EXPECT_EQ(call("remote_send", {{"connId", 1}, {"frame", "hi"}}), "resolved false");
    EXPECT_EQ(call("remote_open_pairing"), "rejected the remote service is not running");
}

// Pairing needs both servers. With neither running the ceremony server is the one named, so it is
// checked first; the test above, where it alone runs, gets the message about the remote service.
TEST_F(RemoteCommands, StatusAndPairingWithBothServers) {
    EXPECT_EQ(call("remote_open_pairing"), "rejected the ceremony service is not running");
    start_command_server();
    EXPECT_EQ(call("remote_open_pairing"), "rejected the ceremony service is not running");
    start_ceremony_server();

    const auto status = resolved("remote_status");
    // The ports were chosen when the servers started, so they are read from the held servers and
    // not written down here.
    const auto command_port = remote().with([](const auto& held) { return held->port(); });
    const auto ceremony_port = ceremony().with([](const auto& held) { return held->port(); });
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["port"], command_port);
    EXPECT_EQ(status["fingerprint"], identity_.fingerprint);
    EXPECT_EQ(status["ceremonyPort"], ceremony_port);
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(status["addresses"].back(), "127.0.0.1");
    EXPECT_EQ(status["lastRejection"], nullptr);

    const auto first = resolved("remote_open_pairing");
    const auto second = resolved("remote_open_pairing");
    // The address leads to the ceremony server's port and carries the command server's as `p`. The
    // dots of the host name are escaped to match themselves, and the one group catches the secret,
    // 64 hex digits.
    const std::regex shape("https://" +
                           std::regex_replace(ca::host_name(), std::regex("\\."), "\\.") + ":" +
                           std::to_string(ceremony_port) + "/pair#fp=" + identity_.fingerprint +
                           "&s=([0-9a-f]{64})&p=" + std::to_string(command_port));
    std::smatch one, two;
    // Named strings and not temporaries: the matches point into them and are read until the end of
    // the test.
    const std::string first_uri = first["uri"].get<std::string>();
    const std::string second_uri = second["uri"].get<std::string>();
    ASSERT_TRUE(std::regex_match(first_uri, one, shape)) << first_uri;
    ASSERT_TRUE(std::regex_match(second_uri, two, shape)) << second_uri;
    // Each opening draws a new secret, and the second does not end the first: both are redeemed
    // below.
    EXPECT_NE(one[1], two[1]);
    EXPECT_EQ(first["ttlMs"], 120000);
    // The expiry was set a little before this line runs, so it is compared with a minute's
    // tolerance, well below the two minutes an offer lasts.
    EXPECT_NEAR(static_cast<double>(first["expiresAtMs"].get<std::int64_t>()),
                static_cast<double>(util::now_ms() + 120000), 60000.0);
    // The image must hold the very address that the answer gives as text.
    EXPECT_EQ(decoded_qr(first["qrSvg"].get<std::string>(), temp_.path()), first_uri);
    // Both offers stay redeemable.
    for (const std::string& secret : {one[1].str(), two[1].str()})
        EXPECT_TRUE(pairing::redeem(phone_, secret, "phone", util::now_ms())) << secret;
}

TEST_F(RemoteCommands, DevicesRevokeAndSend) {
    EXPECT_EQ(call("remote_devices"), "resolved []");
    // Added straight to the database and not by pairing. The commands have their own connection to
    // the same file and see the device there.
    const auto device = pairing::add_device(phone_, "d1", "Pixel", util::now_ms());
    ASSERT_TRUE(device) << device.error();
    // The answer says whether the device is known, not whether anything changed: an unknown id
    // gives false, and a second revoke gives true like the first.
    EXPECT_EQ(call("remote_revoke", {{"deviceId", "nobody"}}), "resolved false");
    EXPECT_EQ(call("remote_revoke", {{"deviceId", "d1"}}), "resolved true");
    EXPECT_EQ(call("remote_revoke", {{"deviceId", "d1"}}), "resolved true");
    // Revoking marks the device and does not remove it, so it is still listed, with its name.
    const auto listed = resolved("remote_devices");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["deviceId"], "d1");
    EXPECT_EQ(listed[0]["deviceName"], "Pixel");
    EXPECT_EQ(listed[0]["revoked"], true);
    start_command_server();
    // A running server without a connection 1 gives the same false as no server at all.
    EXPECT_EQ(call("remote_send", {{"connId", 1}, {"frame", "hi"}}), "resolved false");
}

}  // namespace
}  // namespace kyv::remote

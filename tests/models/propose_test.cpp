// Proposals against a fake chat-completion service: HTTPS behind a test CA,
// or plain HTTP where the key rule is tested. The configuration comes from an
// injected environment; the commands themselves run through the dispatcher in
// a child process with a real environment.
#include "models/propose.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "fixtures/child_process.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/env.hpp"
#include "fixtures/fake_chat_service.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv::models::propose {
namespace {

using namespace std::chrono_literals;
using testing::FakeChatService;
using testing::Reply;
using Vars = std::map<std::string, std::string>;

constexpr std::string_view kHead =
    "Rewrite the user's request as ONE short, plain instruction.\n"
    "Reply with the instruction alone and nothing else.\n"
    "If you cannot tell what they meant, reply exactly: UNKNOWN\n"
    "\n"
    "Things this assistant can do:\n";

// Only the middle field, the description, makes a prompt line; the expected texts below have no
// line built from the tool name or the capabilities.
const std::vector<SurfaceRow> kSurface = {{"files", "Open files", {"open"}},
                                          {"web", "Search the web", {"search"}}};

// A call against `service` with these extra variables; the URL is the
// service's unless `vars` names one.
CallSetup setup_for(const FakeChatService& service, Vars vars = {},
                    std::chrono::milliseconds timeout = 10s) {
    // emplace leaves an existing entry alone, so a URL passed in vars, even an empty one, wins
    // over the service's address. Plain assignment would quietly point the no-URL test back at the
    // live service.
    vars.emplace("KYV_MODEL_API_URL", service.url());
    // vars is moved into the environment, so it must not be read after this. The CA file lets the
    // HTTPS fake be verified, and the timeout bounds calls to a stalled service.
    return {testing::env_from(std::move(vars)), service.ca_file(), timeout};
}

// The error text of an exchange, or "no error".
std::string error_of(const Result<std::optional<std::string>>& r) {
    return r ? "no error" : r.error();
}

std::string shown(const std::optional<Proposal>& p) {
    if (!p) return "null";
    nlohmann::ordered_json j = *p;
    return j.dump();
}

TEST(ProposePrompt, HeadRowsAndRequestByteForByte) {
    // Lines of 60, 51, 59, 1 and 30 bytes, newlines included, add up to 201. A slip in this copy
    // stops the test here, before the longer comparisons report it less plainly.
    ASSERT_EQ(kHead.size(), 201u);
    // The request goes in untrimmed: its own leading space follows the one after the colon, which
    // gives two, and its trailing space ends the prompt.
    EXPECT_EQ(
        build_prompt(kSurface, " open my files "),
        std::string(kHead) + "- Open files\n- Search the web\n\nUser request:  open my files ");
    EXPECT_EQ(build_prompt({}, "x"), std::string(kHead) + "\nUser request: x");
    // Descriptions go in as given: untrimmed, unescaped.
    EXPECT_EQ(build_prompt({{"t", "  a \"b\"\\ ", {}}}, "x"),
              std::string(kHead) + "-   a \"b\"\\ \n\nUser request: x");
}

TEST(ProposeRequest, BodyHeadersAndTargetAsSent) {
    FakeChatService service;
    service.answer("Open the files");
    // The quote marks and the tab are there to be escaped: the prompt holds them raw, but the JSON
    // body must carry them as \" and \t.
    EXPECT_EQ(shown(propose("open \"my\"\tfiles", kSurface, setup_for(service))),
              R"({"utterance":"Open the files"})");
    ASSERT_EQ(service.requests().size(), 1u);
    const auto got = service.requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/chat/completions");
    EXPECT_EQ(got.header("content-type"), "application/json");
    EXPECT_EQ(got.header("authorization"), std::nullopt);
    // Compared as bytes, so field order counts: keys stand in alphabetical order at both levels,
    // max_tokens before messages and content before role. In the raw strings \n is a backslash and
    // an n, the way JSON writes a newline.
    EXPECT_EQ(
        got.body,
        R"({"max_tokens":64,"messages":[{"content":"Rewrite the user's request as ONE short, plain instruction.\n)"
        R"(Reply with the instruction alone and nothing else.\nIf you cannot tell what they meant, reply exactly: )"
        R"(UNKNOWN\n\nThings this assistant can do:\n- Open files\n- Search the web\n\nUser request: open )"
        R"(\"my\"\tfiles","role":"user"}],"temperature":0})");
}

TEST(ProposeConfig, EndpointIsTheTrimmedUnicodeValue) {
    // want is nullopt where the variable counts as not set: missing, empty, blank (U+3000 is white
    // space too) or not valid UTF-8. "not a url" comes back unchanged, so a returned value is no
    // proof of a well-formed address.
    const struct {
        std::optional<std::string> value;
        std::optional<std::string> want;
    } cases[] = {
        {std::nullopt, std::nullopt},          {"", std::nullopt},
        {" \t\u3000 ", std::nullopt},          {"https://h/\xff", std::nullopt},
        {"  https://h/v1 \n", "https://h/v1"}, {"not a url", "not a url"},
    };
    for (const auto& c : cases) {
        Vars vars;
        if (c.value) vars["KYV_MODEL_API_URL"] = *c.value;
        EXPECT_EQ(endpoint_from_env(testing::env_from(vars)), c.want)
            << c.value.value_or("(unset)");
    }
}

// The variable is used if it holds usable text, else kyv-agent/providers/model.key under APPDATA,
// XDG_CONFIG_HOME or HOME/.config. Blank or non-UTF-8 text counts as no key; the proposal is then
// still requested, just without the header.
TEST(ProposeConfig, KeyFromTheVariableThenTheKeyFileSentAsBearer) {
    testing::TempDir dir;
    const auto appdata = dir / "appdata";
    const auto xdg = dir / "xdg";
    for (const auto& folder : {appdata, xdg})
        std::filesystem::create_directories(folder / "kyv-agent" / "providers");
    testing::write_file(appdata / "kyv-agent" / "providers" / "model.key", "\n file-key \n");
    testing::write_file(xdg / "kyv-agent" / "providers" / "model.key", "xdg-key");
    const std::string bad_file = (dir / "bad").string();
    std::filesystem::create_directories(dir / "bad" / "kyv-agent" / "providers");
    testing::write_file(dir / "bad" / "kyv-agent" / "providers" / "model.key", "key\xff");
    const std::string empty = (dir / "empty").string();

    const struct {
        const char* name;
        Vars vars;
        std::optional<std::string> authorization;
    } cases[] = {
        {"variable wins",
         {{"KYV_MODEL_API_KEY", " env-key "}, {"APPDATA", appdata.string()}},
         "Bearer env-key"},
        {"blank variable falls through",
         {{"KYV_MODEL_API_KEY", " \t "}, {"APPDATA", appdata.string()}},
         "Bearer file-key"},
        {"variable not UTF-8 falls through",
         {{"KYV_MODEL_API_KEY", "\xff"}, {"APPDATA", appdata.string()}},
         "Bearer file-key"},
        {"APPDATA before XDG_CONFIG_HOME",
         {{"APPDATA", appdata.string()}, {"XDG_CONFIG_HOME", xdg.string()}},
         "Bearer file-key"},
        {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", xdg.string()}, {"HOME", empty}}, "Bearer xdg-key"},
        {"HOME/.config", {{"HOME", (dir / "home").string()}}, std::nullopt},
        {"file not UTF-8", {{"APPDATA", bad_file}}, std::nullopt},
        {"no file", {{"APPDATA", empty}}, std::nullopt},
        {"nothing at all", {}, std::nullopt},
    };
    // The folder exists but holds no key file while the table runs, so the HOME case expects no
    // header. The file is added after the loop, and the same lookup then gives "home-key".
    std::filesystem::create_directories(dir / "home" / ".config" / "kyv-agent" / "providers");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChatService service;
        service.answer("Open the files");
        EXPECT_EQ(shown(propose("open files", kSurface, setup_for(service, c.vars))),
                  R"({"utterance":"Open the files"})");
        ASSERT_EQ(service.requests().size(), 1u);
        EXPECT_EQ(service.requests()[0].header("authorization"), c.authorization);
    }
    // The file is read again at every call.
    testing::write_file(dir / "home" / ".config" / "kyv-agent" / "providers" / "model.key",
                        "home-key");
    EXPECT_EQ(api_key(testing::env_from({{"HOME", (dir / "home").string()}})), "home-key");
}

// The limit of 500 applies to the utterance as typed, before trimming: 1 + 499 + 1 = 501 is
// refused although 499 letters remain once the spaces are gone.
TEST(ProposeUtterance, BlankOrOverlongIsNotSent) {
    FakeChatService service;
    const std::string exactly_500(500, 'a');
    const std::string padded_501 = " " + std::string(499, 'a') + " ";
    // Two answers are queued for one expected request. If a refused utterance did go out, it would
    // come back as "Do it" and fail the "null" checks.
    for (int i = 0; i < 2; ++i) service.answer("Do it");
    EXPECT_EQ(shown(propose(exactly_500, {}, setup_for(service))), R"({"utterance":"Do it"})");
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_TRUE(service.requests()[0].body.find(exactly_500 + "\",\"role\"") != std::string::npos);
    EXPECT_EQ(shown(propose(padded_501, {}, setup_for(service))), "null");
    EXPECT_EQ(shown(propose(" \t\u00a0", {}, setup_for(service))), "null");
    EXPECT_EQ(shown(propose("", {}, setup_for(service))), "null");
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST(ProposeUtterance, NoUrlMeansNoRequest) {
    FakeChatService service;
    service.answer("Do it");
    for (const char* url : {"", "   "}) {
        // The entry is present though blank, so setup_for does not put the service's URL in its
        // place. The queued answer would turn a stray request into a proposal, and the connection
        // count catches one that got no further than connecting.
        CallSetup setup = setup_for(service, {{"KYV_MODEL_API_URL", url}});
        EXPECT_EQ(shown(propose("open files", kSurface, setup)), "null");
    }
    EXPECT_EQ(service.connection_count(), 0u);
}

TEST(ProposeReply, AcceptanceRules) {
    const std::string two_hundred(200, 'x');
    // Text is trimmed first, then limited to 200 bytes, not characters: the row with accents has
    // 67 + 8 + 118 = 193 characters, but each accented one takes two bytes, which makes 201.
    // UNKNOWN matches in any case but only as the whole text, so "unknown." passes. A control
    // character inside refuses the text, including those from U+0080 to U+009F; U+00A0, one past
    // them, is allowed.
    const struct {
        std::string content;
        std::string want;
    } cases[] = {
        {"  Open the downloads folder  ", R"({"utterance":"Open the downloads folder"})"},
        {"unknown.", R"({"utterance":"unknown."})"},
        {"UNKNOWN", "null"},
        {" unKnoWn \n", "null"},
        {"unknown", "null"},
        {two_hundred, fmt::format(R"({{"utterance":"{}"}})", two_hundred)},
        {" " + two_hundred + " ", fmt::format(R"({{"utterance":"{}"}})", two_hundred)},
        {two_hundred + "y", "null"},
        {std::string(67, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9" +
             std::string(118, 'x'),
         "null"},
        {"Open\tthe folder", "null"},
        {"Open the folder\nnow", "null"},
        {"Open the folder\r\nnow", "null"},
        {"Open the \u0085folder", "null"},
        {"Open the \u009ffolder", "null"},
        {"Open the \x7f folder", "null"},
        {"Open the \u00a0folder", "{\"utterance\":\"Open the \u00a0folder\"}"},
        {"   ", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(accept_reply(c.content)), c.want) << c.content;
}

TEST(ProposeReply, UnusableServiceRepliesGiveNull) {
    // chat_completion reports a bad status or a broken body as an error, but a complete reply that
    // gives no text as success with an empty optional. propose folds both into no proposal, so the
    // two calls below are checked apart.
    const struct {
        const char* name;
        Reply reply;
        std::string error;  // of chat_completion; "" when it gives no text
    } cases[] = {
        {"500", Reply::json(R"({"error":"boom"})", 500), "TOOL_FAILURE: model engine returned 500"},
        {"401", Reply::json(R"({"error":"no key"})", 401),
         "TOOL_FAILURE: model engine returned 401"},
        {"HTML page",
         [] {
             Reply r = Reply::text("<html><body>Hello</body></html>", 200);
             r.content_type = "text/html";
             return r;
         }(),
         ""},
        {"not JSON", Reply::json("{\"choices\":", 200), ""},
        {"no choices", Reply::json(R"({"id":"x"})"), ""},
        {"choices empty", Reply::json(R"({"choices":[]})"), ""},
        {"choices not an array", Reply::json(R"({"choices":{"message":{"content":"x"}}})"), ""},
        {"no message", Reply::json(R"({"choices":[{"text":"x"}]})"), ""},
        {"content not a string", Reply::json(R"({"choices":[{"message":{"content":["x"]}}]})"), ""},
        {"content blank", Reply::json(R"({"choices":[{"message":{"content":" \n "}}]})"), ""},
        {"body cut short", Reply::chunks({R"({"choices":[)"}).then_drop(),
         "TOOL_FAILURE: model body: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChatService service;
        // Queued twice because propose uses up one reply and chat_completion the other.
        service.reply(c.reply);
        service.reply(c.reply);
        EXPECT_EQ(shown(propose("open files", kSurface, setup_for(service))), "null");
        const auto got = chat_completion({service.url(), std::nullopt}, "p", setup_for(service));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, std::nullopt);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        }
    }
}

// A followed redirect would carry the request, key included, to an address that was not
// configured. The 302 is reported like the other refused statuses, and the target must see no
// connection at all.
TEST(ProposeReply, RedirectIsNotFollowed) {
    FakeChatService elsewhere;
    elsewhere.answer("Followed");
    FakeChatService service;
    service.redirect(elsewhere.url());
    service.redirect(elsewhere.url());
    const Vars key = {{"KYV_MODEL_API_KEY", "sk-secret"}};
    EXPECT_EQ(shown(propose("open files", kSurface, setup_for(service, key))), "null");
    const auto got = chat_completion({service.url(), "sk-secret"}, "p", setup_for(service));
    EXPECT_EQ(error_of(got), "TOOL_FAILURE: model engine returned 302");
    EXPECT_EQ(elsewhere.connection_count(), 0u);
}

TEST(ProposeReply, TimeOutGivesNull) {
    FakeChatService service;
    service.stall();
    service.stall();
    // 300 ms replaces the default of 10 s, so the two stalled calls cost about 0.6 s of waiting
    // instead of 20.
    EXPECT_EQ(shown(propose("open files", kSurface, setup_for(service, {}, 300ms))), "null");
    const auto got =
        chat_completion({service.url(), "sk-secret"}, "p", setup_for(service, {}, 300ms));
    EXPECT_EQ(error_of(got), "TIMEOUT: model engine did not respond");
}

TEST(ProposeKey, GoesOnlyOverVerifiedHttpsOrToLoopback) {
    FakeChatService plain({.https = false});
    const std::string loopback_url = plain.url();
    // The same listener under an address the loopback rule does not accept.
    const std::string mapped_url =
        fmt::format("http://[::ffff:127.0.0.1]:{}{}", plain.port(), FakeChatService::kPath);
    const Vars key = {{"KYV_MODEL_API_KEY", "sk-secret"}};

    plain.answer("To loopback");
    EXPECT_EQ(shown(propose("x", {}, setup_for(plain, key))), R"({"utterance":"To loopback"})");
    EXPECT_EQ(plain.requests().at(0).header("authorization"), "Bearer sk-secret");

    Vars mapped_with_key = key;
    mapped_with_key["KYV_MODEL_API_URL"] = mapped_url;
    EXPECT_EQ(shown(propose("x", {}, setup_for(plain, mapped_with_key))), "null");
    // The count stays at the one connection made for the loopback call above: the refusal comes
    // before connecting, not after.
    EXPECT_EQ(plain.connection_count(), 1u);
    const auto refused = chat_completion({mapped_url, "sk-secret"}, "p", setup_for(plain));
    EXPECT_EQ(error_of(refused),
              "TOOL_FAILURE: model transport: a key is sent only over HTTPS or to a loopback "
              "address; nothing was sent");
    EXPECT_EQ(plain.connection_count(), 1u);

    // Without a key the same address is reachable: the rule, not the network, held the key back.
    plain.answer("Keyless");
    EXPECT_EQ(shown(propose("x", {}, setup_for(plain, {{"KYV_MODEL_API_URL", mapped_url}}))),
              R"({"utterance":"Keyless"})");
    // Index 1 is the second request this service received, directly after the loopback one, so the
    // refused calls in between left none.
    EXPECT_EQ(plain.requests().at(1).header("authorization"), std::nullopt);
}

TEST(ProposeKey, NeverInAnErrorText) {
    const std::string key = "sk-very-secret-key";
    FakeChatService https;
    FakeChatService wrong_name({.https = true, .names = {"api.example.com"}});
    FakeChatService plain({.https = false});
    // The body of the 500 reply is the key itself, so an error text that quoted the body would
    // show it.
    https.reply(Reply::json(key, 500));
    https.stall();
    // The failures differ in where a text could pick up the key: a bad status, a stall, a
    // certificate for another name, an unknown CA, plain HTTP to an address outside the loopback
    // rule, and a URL holding the key as user info. The last kind comes once with a host and once
    // without, to catch texts that quote the URL.
    std::vector<std::pair<std::string, CallSetup>> calls = {
        {https.url(), setup_for(https)},
        {https.url(), setup_for(https, {}, 300ms)},
        {wrong_name.url(), setup_for(wrong_name)},
        {https.url(), CallSetup{}},  // the system's trust store knows no test CA
        {fmt::format("http://[::ffff:127.0.0.1]:{}/", plain.port()), setup_for(plain)},
        {"https://" + key + "@127.0.0.1:1/", setup_for(plain)},
        {"https://" + key + "@/", setup_for(plain)},
    };
    for (const auto& [url, setup] : calls) {
        // This key has a line break in it, which would begin a second header if it went out as it
        // is. The search looks for the part before the break, so a partly quoted key is caught as
        // well.
        const auto got = chat_completion({url, key + "\r\nX: 1"}, "p", setup);
        ASSERT_FALSE(got) << url;
        EXPECT_EQ(got.error().find(key), std::string::npos) << got.error();
        const auto clean = chat_completion({url, key}, "p", setup);
        ASSERT_FALSE(clean) << url;
        EXPECT_EQ(clean.error().find(key), std::string::npos) << clean.error();
    }
    // The certificate names another host, so the call has to end before a request is read. A
    // connection may still have been opened, which is why requests are counted here and
    // connections for the plain service.
    EXPECT_EQ(wrong_name.requests().size(), 0u);
    EXPECT_EQ(plain.connection_count(), 0u);
}

TEST(ProposeArgs, SurfaceRowsAsObjectsOrTriples) {
    // A row may be an object or an array in the order tool, description, capabilities. An unknown
    // object field such as "extra" is ignored, whereas an array must have exactly three elements:
    // ["t","d"] gives "invalid length 2".
    const struct {
        const char* json;
        std::string want;  // "tool|description|caps" or the error
    } cases[] = {
        {R"({"tool":"t","description":"d","capabilities":["a","b"],"extra":1})", "t|d|a,b"},
        {R"(["t","d",[]])", "t|d|"},
        {R"({"description":"d","capabilities":[]})", "missing field `tool`"},
        {R"({"tool":"t","capabilities":[]})", "missing field `description`"},
        {R"({"tool":"t","description":"d"})", "missing field `capabilities`"},
        {R"({"tool":1,"description":"d","capabilities":[]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"tool":"t","description":"d","capabilities":"a"})",
         "invalid type: string \"a\", expected a sequence"},
        {R"({"tool":"t","description":"d","capabilities":[1]})",
         "invalid type: integer `1`, expected a string"},
        {R"(["t","d"])", "invalid length 2, expected struct SurfaceRow with 3 elements"},
        {R"(["t","d",[],"x"])", "invalid length 4, expected struct SurfaceRow with 3 elements"},
        {R"(["t",null,[]])", "invalid type: null, expected a string"},
        {R"("t")", "invalid type: string \"t\", expected struct SurfaceRow"},
    };
    for (const auto& c : cases) {
        // The type_identity argument carries no data; it tells parse_arg which type to build,
        // since functions cannot be overloaded on the return type alone.
        const auto got = parse_arg(std::type_identity<SurfaceRow>{}, nlohmann::json::parse(c.json));
        std::string shown_row;
        if (got) {
            shown_row = got->tool + "|" + got->description + "|";
            for (std::size_t i = 0; i < got->capabilities.size(); ++i) {
                // The comma goes before all but the first item, so ["a","b"] gives "a,b" and an
                // empty list leaves the text ending in "|".
                shown_row += (i ? "," : "") + got->capabilities[i];
            }
        }
        EXPECT_EQ(got ? shown_row : got.error(), c.want) << c.json;
    }
}

// The two commands through the dispatcher, in a child whose environment names
// the service and trusts its CA the way the system's store is pointed
// elsewhere (SSL_CERT_FILE). The service starts inside the child: its threads
// must not exist yet when the test process forks.
TEST(ProposeCommands, ThroughTheDispatcher) {
    // The lambda's return value becomes the exit code, and what it prints to stderr reaches the
    // parent as stderr_text. A GoogleTest assertion failing in a forked child would be recorded
    // only in the child's copy of the test state, so plain comparisons are used.
    const auto outcome = testing::run_in_child([] {
        FakeChatService service;
        service.answer("  Open the downloads folder  ");
        ::setenv("SSL_CERT_FILE", service.ca_file().c_str(), 1);
        ::setenv("KYV_MODEL_API_KEY", "sk-child", 1);
        testing::CommandHarness harness;
        auto same = [](const std::string& got, const std::string& want) {
            if (got != want) std::fprintf(stderr, "got  %s\nwant %s\n", got.c_str(), want.c_str());
            return got == want;
        };
        auto expect = [&](const shell::Answer& got, const std::string& want) {
            return same(testing::show(got), want);
        };
        // &= evaluates its right side whatever ok holds, so later checks still run and print after
        // a failure. Their order matters: the commands see the environment as the setenv calls
        // have left it so far.
        bool ok = true;
        ::setenv("KYV_MODEL_API_URL", "  ", 1);
        // KYV_MODEL_API_KEY is already set at this point: a key does not make the model configured
        // while the URL is blank.
        ok &= expect(harness.call("model_configured"), "resolved false");
        ok &= expect(
            harness.call("model_propose",
                         nlohmann::json{{"utterance", "x"}, {"surface", nlohmann::json::array()}}),
            "resolved null");
        ::setenv("KYV_MODEL_API_URL", service.url().c_str(), 1);
        ok &= expect(harness.call("model_configured"), "resolved true");
        ok &= expect(
            harness.call("model_propose",
                         nlohmann::json{
                             {"utterance", "downloads"},
                             {"surface", nlohmann::json::parse(R"([["files","Open files",[]]])")}}),
            R"(resolved {"utterance":"Open the downloads folder"})");
        // One bad row rejects the whole command; the message names the argument and then the row
        // by its index, counted from 0.
        ok &= expect(
            harness.call("model_propose",
                         nlohmann::json{{"utterance", "x"},
                                        {"surface", nlohmann::json::parse(R"([["t","d"]])")}}),
            "rejected invalid args `surface` for command `model_propose`: item 0: invalid length "
            "2, "
            "expected struct SurfaceRow with 3 elements");
        const auto requests = service.requests();
        // Of the three proposals only the middle one may reach the service: the blank URL and the
        // malformed row have to stop the others earlier.
        ok &= same(std::to_string(requests.size()), "1");
        // Guards the index: with an empty list requests[0] would be undefined behaviour, and the
        // child could die instead of reporting the count.
        if (requests.size() == 1) {
            ok &= same(requests[0].header("authorization").value_or(""), "Bearer sk-child");
            ok &= requests[0].body.find(R"(- Open files\n\nUser request: downloads")") !=
                  std::string::npos;
        }
        return ok ? 0 : 1;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
}

}  // namespace
}  // namespace kyv::models::propose

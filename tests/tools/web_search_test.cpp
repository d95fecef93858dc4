// Web search against a loopback HTTPS stand-in for the search service (a
// plain fake behind a TLS front with a test CA): the checks made before any
// request, the request itself, the statuses and failures, and how hits are
// reduced to results.
#include "tools/web_search.hpp"

#include <gtest/gtest.h>

#include "fixtures/env.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "fixtures/tls_front.hpp"

namespace kyv::tools {
namespace {

using kyv::testing::env_from;
using kyv::testing::Reply;
using nlohmann::ordered_json;

// Each test gets its own folder, servers and setup. A search goes over TLS to front_, which passes
// it on to backend_, where replies are scripted and requests recorded. The member order matters:
// front_ is built from the port of backend_, and members are destroyed in reverse, so the front
// goes before the server it leads to.
class WebSearchTest : public ::testing::Test {
  protected:
    WebSearchTest() {
        const kyv::testing::TestCa ca;
        kyv::testing::write_file(dir_ / "ca.pem", ca.cert_pem());
        front_ = std::make_unique<kyv::testing::TlsFront>(backend_.port(), ca.issue({"127.0.0.1"}));
        // The blanks around the key are deliberate: the request test expects the header to carry
        // k-123 without them.
        setup_.env = env_from({{"KYV_WEBSEARCH_API_KEY", " k-123 "}});
        setup_.host = "127.0.0.1";
        setup_.port = front_->port();
        setup_.trust_file = (dir_ / "ca.pem").string();
    }

    // Gives the results as JSON or the error text, so that one string comparison covers both
    // outcomes. The query has blanks around it to show that they are trimmed before sending, and
    // ordered_json keeps the fields in the order they were written.
    std::string run(std::string_view vertical = "web", std::optional<std::uint32_t> limit = {},
                    const std::vector<SearchFilterArg>& filters = {}) {
        const auto got = search(setup_, " laptop ", vertical, filters, limit);
        if (!got) return got.error();
        return ordered_json(*got).dump();
    }
    // Scripts a reply for the path of one vertical, without the query string. It has to be called
    // before the run() that is to receive it, with the same vertical.
    void answer(Reply reply, std::string_view vertical = "web") {
        backend_.script("GET", fmt::format("/res/v1/{}/search", vertical), std::move(reply));
    }

    kyv::testing::TempDir dir_;
    kyv::testing::FakeModelServer backend_;
    std::unique_ptr<kyv::testing::TlsFront> front_;
    SearchSetup setup_;
};

// The rows fail several checks at once to pin their order: query, then vertical, then key. The
// first row has a blank query, an unknown vertical and no key, yet only the query is reported.
// Verticals are compared exactly, with case and blanks, so only "news" gets as far as the missing
// key.
TEST_F(WebSearchTest, ChecksComeInOrderBeforeAnyRequest) {
    SearchSetup no_key = setup_;
    no_key.env = env_from({});
    const struct {
        const char* query;
        const char* vertical;
        const char* want;
    } cases[] = {
        {" \t", "Web", "INVALID_STATE: empty search query"},
        {"x", "Web", "INVALID_STATE: unknown search vertical 'Web'"},
        {"x", "NEWS", "INVALID_STATE: unknown search vertical 'NEWS'"},
        {"x", " web", "INVALID_STATE: unknown search vertical ' web'"},
        {"x", "news", "INVALID_STATE: no search backend configured"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search(no_key, c.query, c.vertical, {}, {}).error(), c.want) << c.vertical;
    EXPECT_EQ(backend_.requests().size(), 0u);
}

// The variable wins over the file, and both are trimmed. A value of nothing but blanks counts as
// absent in either place: a blank file gives no key, and a blank variable falls back to the file.
TEST_F(WebSearchTest, TheKeyComesFromTheEnvironmentOrTheKeyFile) {
    const auto folder = dir_ / "appdata" / "kyv-agent";
    std::filesystem::create_directories(folder);
    const auto env = env_from({{"APPDATA", (dir_ / "appdata").string()}});
    EXPECT_FALSE(search_key(env));
    kyv::testing::write_file(folder / "websearch.key", " \n\t");
    EXPECT_FALSE(search_key(env));
    kyv::testing::write_file(folder / "websearch.key", "file-key\n");
    EXPECT_EQ(search_key(env), "file-key");
    EXPECT_EQ(search_key(env_from({{"APPDATA", (dir_ / "appdata").string()},
                                   {"KYV_WEBSEARCH_API_KEY", " env-key "}})),
              "env-key");
    EXPECT_EQ(search_key(env_from(
                  {{"APPDATA", (dir_ / "appdata").string()}, {"KYV_WEBSEARCH_API_KEY", "  "}})),
              "file-key");
}

TEST_F(WebSearchTest, TheRequestCarriesTheComposedQueryTheCountAndTheKey) {
    // The used and 16GB values go before the query, while price, location and seller type become
    // phrases after it. With " laptop " this gives "used 16GB laptop under $800 near me private
    // seller", where $ is sent as %24.
    const std::vector<SearchFilterArg> filters = {{"condition", "", "used"},
                                                  {"price", "lt", "800"},
                                                  {"location", "", "anywhere"},
                                                  {"sellerType", "", "private"},
                                                  {"capacity", "", "16GB"}};
    // One reply for each run below: five on the web path and one on the news path.
    for (int i = 0; i < 5; ++i) answer(Reply::json(R"({"web":{"results":[]}})"));
    answer(Reply::json(R"({"results":[]})"), "news");
    EXPECT_EQ(run("web", std::nullopt, filters), "[]");
    EXPECT_EQ(run("web", 0u), "[]");
    EXPECT_EQ(run("web", 11u), "[]");
    // This limit fits in 32 unsigned bits but not in 32 signed ones. A conversion to a signed int
    // before the clamp could make it negative and end at 1 instead of 10.
    EXPECT_EQ(run("web", 4000000000u), "[]");
    EXPECT_EQ(run("web", 10u), "[]");
    EXPECT_EQ(run("news", 1u), "[]");

    const auto requests = backend_.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].target,
              "/res/v1/web/search?q=used+16GB+laptop+under+%24800+near+me+private+seller&count=5");
    // The count is the last parameter, so the text after the last '=' is its value. No limit gives
    // 5, 0 is raised to 1, and 11 and 4000000000 are lowered to 10.
    std::string counts;
    for (const auto& r : requests) counts += r.target.substr(r.target.rfind('=') + 1) + " ";
    EXPECT_EQ(counts, "5 1 10 10 10 1 ");
    EXPECT_EQ(requests[5].target, "/res/v1/news/search?q=laptop&count=1");
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("X-Subscription-Token"), "k-123");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");

    // Only lt and gt turn into words: with le the bare 9 is added, while gt gives "over $5". The
    // brand value does not appear at all, and the double blank is expected, since the composed
    // text is not squeezed.
    EXPECT_EQ(compose_query("q", {{"price", "le", "9"},
                                  {"brand", "", "acme"},
                                  {"recency", "", ""},
                                  {"price", "gt", "5"}}),
              "q 9  over $5");
}

TEST_F(WebSearchTest, StatusesAndBrokenAnswersBecomeToolErrors) {
    const struct {
        Reply reply;
        const char* want;
    } cases[] = {
        {Reply::text("no", 401), "PERMISSION_DENIED: search backend returned HTTP 401"},
        {Reply::text("no", 403), "PERMISSION_DENIED: search backend returned HTTP 403"},
        {Reply::text("slow", 408), "TIMEOUT: search backend returned HTTP 408"},
        {Reply::text("oops", 500), "TOOL_FAILURE: search backend returned HTTP 500"},
        {Reply::text("oops", 302), "TOOL_FAILURE: search backend returned HTTP 302"},
    };
    // Each reply is scripted just before its own run, so a status cannot be matched with the text
    // of another row.
    for (const auto& c : cases) {
        answer(c.reply);
        EXPECT_EQ(run(), c.want);
    }
    answer(Reply::json("<html>"));
    // The streamed run() is evaluated only if the check fails, so a passing test makes one request
    // here.
    EXPECT_TRUE(run().starts_with("TOOL_FAILURE: unparseable provider response: ")) << run();
    // A complete object followed by a stray x is still unparseable: the whole body has to be JSON,
    // not just its beginning.
    answer(Reply::json(R"({"web":{"results":[]}} x)"));
    EXPECT_TRUE(run().starts_with("TOOL_FAILURE: unparseable provider response: "));
    answer(Reply::drop());
    EXPECT_TRUE(run().starts_with("TOOL_FAILURE: ")) << run();
}

// The fixture sets no deadline of its own, so this test waits out the real ten seconds.
TEST_F(WebSearchTest, AServiceThatNeverAnswersTimesOutAfterTenSeconds) {
    answer(Reply::stall());
    EXPECT_EQ(run(), "TIMEOUT: search backend did not respond within 10s");
}

TEST_F(WebSearchTest, HitsAreReducedToTitleUrlAndHost) {
    answer(Reply::json(R"({"web":{"results":[
        {"title":"One","url":"https://u:p@B\u00fccher.Example:8080/x","extra":1},
        {"url":"https://no.title/"},
        {"title":"","url":"https://empty.title/"},
        {"title":"Ftp","url":"ftp://files.example/"},
        {"title":"Upper","url":"HTTP://upper.example/"},
        {"title":"Bare","url":"http://"},
        {"title":"NoUrl"},
        "text",
        {"title":"One","url":"https://u:p@B\u00fccher.Example:8080/x"}]}})"));
    EXPECT_EQ(
        run(),
        R"([{"title":"One","url":"https://u:p@Bücher.Example:8080/x","source":"xn--bcher-kva.example","price":null,"currency":null},)"
        R"({"title":"Bare","url":"http://","source":null,"price":null,"currency":null},)"
        R"({"title":"One","url":"https://u:p@Bücher.Example:8080/x","source":"xn--bcher-kva.example","price":null,"currency":null}])");

    // Valid JSON without a result array in the expected place means no hits, not an error, unlike
    // the unparseable bodies above.
    for (const char* body : {R"({"news":{}})", R"({"web":{"results":{}}})", R"([])"}) {
        answer(Reply::json(body));
        EXPECT_EQ(run(), "[]") << body;
    }
    // News hits are read from a top-level "results", not from one inside a "web" object.
    answer(Reply::json(R"({"results":[{"title":"N","url":"https://n.example/a"}]})"), "news");
    EXPECT_EQ(
        run("news"),
        R"([{"title":"N","url":"https://n.example/a","source":"n.example","price":null,"currency":null}])");
}

TEST(SearchFilterArg, ObjectOrThreeStringArray) {
    // Joins the three fields with '|' or gives the error text, so a value in the wrong field shows
    // up in the comparison.
    const auto read = [](const char* text) {
        const auto got =
            parse_arg(std::type_identity<SearchFilterArg>{}, nlohmann::json::parse(text));
        return got ? got->dim + "|" + got->op + "|" + got->value : got.error();
    };
    // Unknown fields such as x are ignored. In the array form the position decides: dim, op,
    // value.
    EXPECT_EQ(read(R"({"dim":"price","op":"lt","value":"5","x":1})"), "price|lt|5");
    EXPECT_EQ(read(R"(["price","lt","5"])"), "price|lt|5");
    EXPECT_EQ(read(R"({"dim":"price","op":"lt"})"), "missing field `value`");
    EXPECT_EQ(read(R"({"dim":"price","op":"lt","value":5})"),
              "invalid type: integer `5`, expected a string (field `value`)");
    EXPECT_EQ(read(R"(["price","lt"])"),
              "invalid length 2, expected struct SearchFilterArg with 3 elements");
    EXPECT_EQ(read("null"), "invalid type: null, expected struct SearchFilterArg");
}

}  // namespace
}  // namespace kyv::tools

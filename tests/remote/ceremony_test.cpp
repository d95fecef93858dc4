// The pairing ceremony server over real TLS on 127.0.0.1 with an identity made
// by the certificate authority code (the client trusts that authority and
// checks the address, as a phone does), its exact replies and routing, the
// head size limit, the pre-authentication limits, and the trust profile as
// Python's plistlib reads it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/run_program.hpp"
#include "fixtures/temp_dir.hpp"
#include "remote/ca.hpp"
#include "remote/ceremony.hpp"
#include "text/text.hpp"
#include "util/crypto.hpp"

namespace kyv::remote::ceremony {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The profile comes first and the page second. The two texts differ, so a reply that serves the
// wrong one cannot match.
const CeremonyPages kPages{"<plist>profile</plist>\n", "<!doctype html><p>page</p>\n"};

// Builds the whole response head that every expected reply starts with. Replies are compared byte
// for byte, so header order, spelling and the closing blank line all count. The body length is
// passed in, not worked out here, so a caller that appends a body must give that body's size.
std::string head(int status, std::string_view reason, std::string_view type, std::size_t length) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
        "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n\r\n",
        status, reason, type, length);
}

// Constants in one source file are built from top to bottom, so kPages and head() have to stay
// above these four replies, which use them during start-up.
const std::string kHealth = head(200, "OK", "text/plain; charset=utf-8", 2) + "ok";
// A refusal has no body, so its length is 0 and the reply ends at the blank line.
const std::string kNotFound = head(404, "Not Found", "text/plain; charset=utf-8", 0);
const std::string kPage =
    head(200, "OK", "text/html; charset=utf-8", kPages.page.size()) + kPages.page;
const std::string kProfile =
    head(200, "OK", "application/x-apple-aspen-config", kPages.profile.size()) + kPages.profile;

TEST(CeremonyReply, RoutesTheFirstLineExactly) {
    // Each request is built from a C string, so a case with a NUL byte would be cut short there. A
    // hex escape also takes in every hex digit after it; in these cases the next character ('/', a
    // space or 'l') is not one.
    const struct {
        std::string request;
        // A reference is enough because the expected replies outlive the table.
        const std::string& reply;
    } cases[] = {
        {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", kHealth},
        {"GET /ca/profile HTTP/1.1\r\n\r\n", kProfile},
        {"GET /pair HTTP/1.1\r\n\r\n", kPage},
        {"GET /pair?x=1 HTTP/1.1\r\n\r\n", kPage},
        {"GET /pair#k=v HTTP/1.1\r\n\r\n", kNotFound},
        {"GET    /health   HTTP/1.1\r\n\r\n", kHealth},
        {"GET\t/health\r\n\r\n", kHealth},
        {"GET\xC2\xA0/health\r\n\r\n", kHealth},  // U+00A0 is white space too
        {"GET /health\r\n\r\nPOST /x trailing bytes are ignored", kHealth},
        {"GET /health\n\r\n\r\n", kHealth},  // the first line ends at its LF
        {"GET /PAIR HTTP/1.1\r\n\r\n", kNotFound},
        {"GET /pair/ HTTP/1.1\r\n\r\n", kNotFound},
        {"POST /pair HTTP/1.1\r\n\r\n", kNotFound},
        {"get /health HTTP/1.1\r\n\r\n", kNotFound},
        {"HEAD /health HTTP/1.1\r\n\r\n", kNotFound},
        {"\r\n\r\n", kNotFound},
        {"\r\nGET /health HTTP/1.1\r\n\r\n", kNotFound},
        {"GET\r\n\r\n", kNotFound},
        {"GET /he\xFFlth\r\n\r\n", kNotFound},
        {"\x16\x03\x01 GET /health\r\n\r\n", kNotFound},
    };
    for (const auto& c : cases) {
        const auto reply = reply_to(c.request, kPages);
        // The assertion must come before the dereference below, since an unfinished head yields an
        // empty result.
        ASSERT_TRUE(reply) << c.request;
        EXPECT_EQ(*reply, c.reply) << c.request;
    }
}

TEST(CeremonyReply, WaitsForTheHeadUpToTheLimit) {
    // Pins the length of the fixed 431 reply, so an edit to its text has to be made here as well.
    EXPECT_EQ(kTooLarge.size(), 86u);
    const std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
    // Gives a head of exactly `size` bytes with no blank line at its end. `start` is 29 bytes, so
    // padded(100) adds 71 letters. A size below 29 would wrap the unsigned subtraction and ask for
    // an enormous string.
    const auto padded = [&](std::size_t size) {
        return start + std::string(size - start.size(), 'a');
    };
    // An empty result means "keep reading". The three cases are no bytes, a terminator one byte
    // short, and an unfinished head of exactly kHeadLimit bytes, which is still allowed.
    EXPECT_FALSE(reply_to("", kPages));
    EXPECT_FALSE(reply_to("\r\n\r", kPages));
    EXPECT_FALSE(reply_to(padded(kHeadLimit), kPages));
    EXPECT_EQ(reply_to(padded(kHeadLimit + 1), kPages), std::string(kTooLarge));
    // Bare line feeds do not end a head, however many there are, so this input is judged by its
    // length alone.
    EXPECT_EQ(reply_to(std::string(kHeadLimit + 1, '\n'), kPages), std::string(kTooLarge));
    // The search runs before the size test: a head that ends past the limit
    // in the same read is still answered.
    EXPECT_EQ(reply_to(padded(kHeadLimit + 500) + "\r\n\r\n", kPages), kHealth);
}

// ---- over the wire ----

// A TCP connection to 127.0.0.1, optionally speaking TLS as a phone would:
// trusting the authority alone and checking the address in the certificate.
// Every read waits at most until a deadline.
class Client {
  public:
    // Connects at once and throws if that fails, which the stop test relies on to see that the
    // listener is gone. No TLS is spoken until handshake() is called.
    explicit Client(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // No blocking call waits longer than this.
        const timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The size has to be set before connect(), because the TCP window scale is agreed while
        // the connection opens. A small buffer lets a client that does not read hold up the
        // server's writes early.
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        // Port and address go into the structure in network byte order: port 8080 is 0x1F90 and is
        // stored as the bytes 1F 90.
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    // SSL_set_fd leaves the descriptor in the caller's hands, so it is closed here, after the TLS
    // objects that use it. Both pointers are still null when handshake() was never called.
    ~Client() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    // The descriptor and the TLS objects have one owner; a copy would close and free them twice.
    // This also rules out moving, so a vector of clients has to hold pointers.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Turns the open connection into a TLS one; from then on send() and read_all() go through TLS.
    // Call it at most once, and before any bytes are sent.
    void handshake(const std::vector<unsigned char>& ca_der) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets a separate
        // variable.
        const unsigned char* p = ca_der.data();
        X509* ca = d2i_X509(nullptr, &p, static_cast<long>(ca_der.size()));
        // The store takes its own reference, so this one is released straight after. A new context
        // has no default authorities loaded, which leaves this certificate as the only trusted
        // root.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
        X509_free(ca);
        // With peer verification on, a certificate that fails the check makes SSL_connect fail
        // instead of merely recording the result.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        // The expected address must be set before SSL_connect, since the certificate is checked
        // during the handshake.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            throw std::runtime_error(std::string("handshake failed: ") + text);
        }
    }

    // Sends all the bytes or throws. A single write may take only part of them, so the loop drops
    // what was accepted and offers the rest.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ssl_ != nullptr
                               ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                               : ::write(fd_, bytes.data(), bytes.size());
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Everything until the peer closes (or the connection fails).
    std::string read_all(std::chrono::milliseconds limit = 20s) {
        // One deadline covers the whole reply, so a server that trickles bytes cannot stretch the
        // wait with each chunk.
        const auto deadline = Clock::now() + limit;
        std::string out;
        for (;;) {
            // Bytes that TLS has already decrypted have left the socket, and poll() would not
            // report them. Waiting while some are pending could time out with data in hand.
            if (ssl_ == nullptr || SSL_pending(ssl_) == 0) await(deadline);
            // 16384 bytes is the largest plaintext a TLS record can carry, so one read can take a
            // full record.
            char chunk[16384];
            const auto n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                           : ::read(fd_, chunk, sizeof chunk);
            // An orderly close and a broken connection both end here, and what had arrived is
            // returned. Callers notice a cut reply by comparing its content or size; running out
            // of time throws from await() instead.
            if (n <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // True when application bytes or the close arrive within `limit`; TLS
    // records that carry neither (session tickets) do not count.
    bool answers_within(std::chrono::milliseconds limit) {
        // Needs a finished handshake. A true result may have consumed one byte of the reply, so
        // read_all() gives the complete reply only after a false one.
        const auto deadline = Clock::now() + limit;
        // In blocking mode SSL_read would process a session ticket and then go on waiting for
        // data. Non-blocking, it reports WANT_READ and the loop can check the time. The old flags
        // are put back below, because send() and read_all() expect a blocking socket.
        const int flags = ::fcntl(fd_, F_GETFL);
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        bool answered = false;
        for (;;) {
            char byte;
            const int n = SSL_read(ssl_, &byte, 1);
            // Any error other than WANT_READ is taken as the connection having ended, which counts
            // as an answer.
            if (n > 0 || SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) {
                answered = true;
                break;
            }
            // The time left is worked out again on each round. With a limit of 200 ms and a ticket
            // arriving after 50 ms, the next wait is about 150 ms, not another 200.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms || !stirs_within(left)) break;
        }
        ::fcntl(fd_, F_SETFL, flags);
        return answered;
    }

    // True when something (bytes or the close) arrives within `limit`.
    bool stirs_within(std::chrono::milliseconds limit) {
        // poll() reports hang-ups and errors without being asked, so a reset counts too. A limit
        // of 0 only looks and returns at once. A negative one would wait forever, so callers that
        // compute the time left rule it out first.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

  private:
    // Throws rather than returning, so a server that never closes fails the test instead of
    // passing for one that sent a short reply.
    void await(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms || !stirs_within(left))
            throw std::runtime_error("timed out waiting for the server");
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    // Null means plain TCP; send() and read_all() choose their path by this pointer.
    SSL* ssl_ = nullptr;
};

class CeremonyServer : public ::testing::Test {
  protected:
    // googletest builds a new fixture for each test, so every test gets its own directory and
    // identity. A fatal failure here keeps the test body from running.
    void SetUp() override {
        auto made = ca::load_or_create(dir_.path(), {"127.0.0.1"});
        ASSERT_TRUE(made) << made.error();
        identity_ = std::move(*made);
    }

    // Starts a server without naming a port; tests ask the handle for the one in use. Failure is
    // thrown because the ASSERT macros cannot be used in a function that returns a value.
    CeremonyHandle serve(CeremonyPages pages = kPages) {
        auto handle = start(identity_, std::move(pages), "127.0.0.1");
        if (!handle) throw std::runtime_error("start failed: " + handle.error());
        return std::move(*handle);
    }

    // One full round trip on a new connection. It ends only when the server closes, so a
    // connection kept open after the reply would show up as a timeout.
    std::string exchange(std::uint16_t port, std::string_view request) {
        Client client(port);
        client.handshake(identity_.ca_der);
        client.send(request);
        return client.read_all();
    }

    testing::TempDir dir_;
    ca::ServerIdentity identity_;
};

// Checks the server with a client that shares none of the Client class's code, so a mistake there
// cannot hide one in the server.
TEST_F(CeremonyServer, OpensslClientGetsTheExactHealthReply) {
    const auto handle = serve();
    const fs::path ca_pem = dir_.path() / "ca.pem";
    testing::write_file(ca_pem, util::pem("CERTIFICATE", identity_.ca_der, "\n"));
    // The doubled backslashes leave \r\n for the shell's printf to turn into line ends. -quiet
    // also keeps s_client connected after its input ends, so it can wait for the reply. The exit
    // code is that of openssl, the last command in the pipe.
    const auto out = testing::run_program(
        {"sh", "-c",
         fmt::format("printf 'GET /health HTTP/1.1\\r\\n\\r\\n' | openssl s_client -quiet "
                     "-CAfile {} -verify_return_error -verify_ip 127.0.0.1 -connect 127.0.0.1:{}",
                     ca_pem.string(), handle.port())});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, kHealth);
}

TEST_F(CeremonyServer, AnswersEachRequestOnItsOwnConnection) {
    const auto handle = serve();
    EXPECT_EQ(exchange(handle.port(), "GET /pair?x=1 HTTP/1.1\r\n\r\n"), kPage);
    EXPECT_EQ(exchange(handle.port(), "GET /ca/profile HTTP/1.1\r\n\r\n"), kProfile);
    EXPECT_EQ(exchange(handle.port(), "POST /pair HTTP/1.1\r\n\r\n"), kNotFound);
    EXPECT_EQ(exchange(handle.port(), "GET  /health HTTP/1.1\r\n\r\n"), kHealth);
    // A head sent in pieces is answered once it ends.
    Client client(handle.port());
    client.handshake(identity_.ca_der);
    client.send("GET /heal");
    EXPECT_FALSE(client.answers_within(200ms));
    // Splits the terminator itself: three of its four bytes are here and the last follows alone,
    // so the server has to search across reads.
    client.send("th HTTP/1.1\r\n\r");
    EXPECT_FALSE(client.answers_within(200ms));
    client.send("\n");
    EXPECT_EQ(client.read_all(), kHealth);
}

TEST_F(CeremonyServer, AnswersAnOverlongHeadWith431AndWaitsAtTheLimit) {
    const auto handle = serve();
    const std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
    const std::string at_limit = start + std::string(kHeadLimit - start.size(), 'a');
    EXPECT_EQ(exchange(handle.port(), at_limit + "a"), kTooLarge);

    Client waiting(handle.port());
    waiting.handshake(identity_.ca_der);
    // Exactly kHeadLimit bytes without an end must neither be refused nor answered.
    waiting.send(at_limit);
    EXPECT_FALSE(waiting.answers_within(500ms));
    // The terminator takes the total to four bytes over the limit, yet the head is answered. It
    // goes out in one call; a single extra byte arriving first would bring the 431 reply.
    waiting.send("\r\n\r\n");
    EXPECT_EQ(waiting.read_all(), kHealth);
}

TEST_F(CeremonyServer, PlainHttpIsClosedWithoutAReply) {
    const auto handle = serve();
    Client plain(handle.port());
    plain.send("GET /health HTTP/1.1\r\n\r\n");
    // A TLS server may send an alert before it closes, so the test looks for the absence of an
    // HTTP reply, not for an empty one.
    EXPECT_EQ(plain.read_all().find("HTTP/"), std::string::npos);
    // The server goes on serving.
    EXPECT_EQ(exchange(handle.port(), "GET /health HTTP/1.1\r\n\r\n"), kHealth);
}

TEST_F(CeremonyServer, AtMost64ConnectionsWaitTheOldestMakesRoom) {
    const auto handle = serve();
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < kMaxConnections; ++i)
        idle.push_back(std::make_unique<Client>(handle.port()));
    // Connections are accepted in order: the 65th finds the 64 tracked.
    EXPECT_EQ(exchange(handle.port(), "GET /health HTTP/1.1\r\n\r\n"), kHealth);
    EXPECT_EQ(idle.front()->read_all(), "");  // closed to make room
    // Starts at 1 because connection 0 was the one closed. These clients never began TLS, so any
    // byte or close on them would be wrong.
    for (std::size_t i = 1; i < idle.size(); ++i)
        EXPECT_FALSE(idle[i]->stirs_within(0ms)) << "connection " << i;
}

// The pre-authentication time limits, measured together so the test waits
// about the longest of them once: a connection that sends nothing, one that
// completes TLS but never ends its head, a reader slower than the head limit
// (still served whole), and a reader that never reads (cut at the write limit).
TEST_F(CeremonyServer, HeadAndWriteTimeLimits) {
    CeremonyPages big = kPages;
    // 24 MiB is 25165824 bytes, enough to keep the server writing while a client does not read. A
    // small page could vanish into the socket buffers and never meet the write limit.
    big.page = std::string(24 * 1024 * 1024, 'p');
    const auto handle = serve(big);
    // Taken before any client connects, so the server's own timers start later than this and the
    // lower bound below can be strict.
    const auto started = Clock::now();

    Client silent(handle.port());
    Client half(handle.port());
    half.handshake(identity_.ca_der);
    half.send("GET /health HTTP/1.1\r\n");
    Client slow(handle.port());
    slow.handshake(identity_.ca_der);
    slow.send("GET /pair HTTP/1.1\r\n\r\n");
    Client stalled(handle.port(), 4096);
    stalled.handshake(identity_.ca_der);
    stalled.send("GET /pair HTTP/1.1\r\n\r\n");

    // The 25 seconds must exceed kHeadTime, or read_all() would throw before the server closes. An
    // empty result shows that neither client was sent an error reply.
    EXPECT_EQ(silent.read_all(25s), "");
    EXPECT_EQ(half.read_all(25s), "");
    const auto closed_after = Clock::now() - started;
    EXPECT_GE(closed_after, kHeadTime - 500ms);
    EXPECT_LT(closed_after, kHeadTime + 10s);

    // The slow reader has taken nothing so far. Waiting until the head limit has passed shows that
    // this limit stops applying once the head is complete.
    std::this_thread::sleep_until(started + kHeadTime + 2s);
    const std::string whole = slow.read_all(60s);
    // Comparing sizes keeps a failure from printing 24 MiB of text.
    EXPECT_EQ(whole.size(), head(200, "OK", "text/html; charset=utf-8", big.page.size()).size() +
                                big.page.size());

    std::this_thread::sleep_until(started + kWriteTime + 3s);
    // Whatever was buffered before the cut can still be read, so the result need not be empty,
    // only shorter than the page.
    const std::string cut = stalled.read_all(60s);
    EXPECT_LT(cut.size(), big.page.size());
}

TEST_F(CeremonyServer, StopClosesEveryConnectionAndTheListener) {
    auto handle = serve();
    Client idle(handle.port());
    const auto port = handle.port();
    // Connections are accepted in order, so this answer proves that the idle one was already taken
    // in before stop() is called.
    EXPECT_EQ(exchange(port, "GET /health HTTP/1.1\r\n\r\n"), kHealth);
    handle.stop();
    EXPECT_EQ(idle.read_all(), "");
    EXPECT_THROW(Client{port}, std::runtime_error);
}

TEST_F(CeremonyServer, StartFailsWithTheUnderlyingText) {
    const auto running = serve();
    // Each copy spoils one part of a good identity, so a failure has a single cause. Port 0 lets
    // the system choose, which rules out a port conflict as that cause.
    ca::ServerIdentity bad_key = identity_;
    bad_key.leaf_key_der = {0x30, 0x03, 0x02, 0x01, 0x00};
    ca::ServerIdentity bad_cert = identity_;
    bad_cert.leaf_der.resize(10);
    const struct {
        const ca::ServerIdentity& identity;
        std::uint16_t port;
    } cases[] = {{bad_key, 0}, {bad_cert, 0}};
    for (const auto& c : cases) {
        const auto handle = start(c.identity, kPages, "127.0.0.1", c.port);
        ASSERT_FALSE(handle);
        EXPECT_FALSE(handle.error().empty());
    }
    // `running` still holds this port, and the identity is the good one, so only the bind can
    // fail. The text expected below is the system's own message.
    const auto taken = start(identity_, kPages, "127.0.0.1", running.port());
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find("Address already in use"), std::string::npos) << taken.error();
}

// ---- the trust profile ----

constexpr std::string_view kExampleFingerprint =
    "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d";

TEST(TrustProfile, DerivedValuesOfTheFingerprint) {
    // The UUID is the first 32 of the 64 digits in upper case, split 8-4-4-4-12; the rest of the
    // fingerprint does not appear in it.
    EXPECT_EQ(profile_uuid(kExampleFingerprint), "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
    const std::string grouped = group_fingerprint(kExampleFingerprint);
    // 64 digits make 32 pairs, and 31 colons between them give 95 characters. Each pair before the
    // last takes 3, so offset 84 is where the 29th pair starts and the last four follow.
    EXPECT_EQ(grouped.size(), 95u);
    EXPECT_EQ(grouped.substr(0, 9), "0A:1B:2C:");
    EXPECT_EQ(grouped.substr(84), "2A:3B:4C:5D");
    // An ampersand is escaped even where it already begins an entity, so "&amp;" becomes
    // "&amp;amp;". Quotes stay as they are.
    EXPECT_EQ(xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d\"e'f&amp;amp;");
}

// What Python's plistlib reads from the document, as JSON: every dictionary's
// keys in document order and the values (data as Base64), plus whether the
// certificate payload holds exactly the bytes of the DER file.
nlohmann::ordered_json read_with_plistlib(const fs::path& profile, const fs::path& der) {
    // Keys and values are returned as two lists because list order survives any JSON reader. The
    // two paths after the script become sys.argv[1] and sys.argv[2].
    const auto out =
        testing::run_program({"python3", "-c",
                              "import base64, json, plistlib, sys\n"
                              "doc = plistlib.load(open(sys.argv[1], 'rb'))\n"
                              "cert = doc['PayloadContent'][0]\n"
                              "def plain(v):\n"
                              "    if isinstance(v, bytes): return base64.b64encode(v).decode()\n"
                              "    if isinstance(v, dict): return {'keys': list(v), 'values': "
                              "[plain(x) for x in v.values()]}\n"
                              "    if isinstance(v, list): return [plain(x) for x in v]\n"
                              "    return v\n"
                              "same = cert['PayloadContent'] == open(sys.argv[2], 'rb').read()\n"
                              "print(json.dumps({'doc': plain(doc), 'same_der': same}))\n",
                              profile.string(), der.string()});
    if (out.exit_code != 0) throw std::runtime_error("plistlib failed: " + out.err);
    return nlohmann::ordered_json::parse(out.out);
}

TEST(TrustProfile, PlistlibReadsTheKeysInOrderAndTheAuthorityFromItsFile) {
    testing::TempDir dir;
    const auto identity = ca::load_or_create(dir.path(), {"127.0.0.1"});
    ASSERT_TRUE(identity) << identity.error();
    const std::string host = "desk-1.local";
    const std::string profile = trust_profile(identity->ca_der, identity->fingerprint, host);
    testing::write_file(dir.path() / "profile.mobileconfig", profile);

    const auto read =
        read_with_plistlib(dir.path() / "profile.mobileconfig", dir.path() / ca::kCaCertFile);
    EXPECT_TRUE(read["same_der"].get<bool>());
    // The identifiers end in the fingerprint in upper case without colons, while the description
    // shows it in colon-separated pairs.
    const std::string f = text::to_ascii_upper(identity->fingerprint);
    const std::string u = profile_uuid(identity->fingerprint);
    const std::string description =
        "Authorizes this iPhone to trust Kyv running on desk-1.local.\n\nCHECK THIS FINGERPRINT "
        "MATCHES THE ONE ON YOUR DESKTOP:\n" +
        group_fingerprint(identity->fingerprint) +
        "\n\nIf it does not match exactly, cancel \u2014 something else on this network is "
        "answering for desk-1.local.\n\nAfter installing, you must also switch this on in "
        "Settings > General > About > Certificate Trust Settings. Without that step it will look "
        "installed but connections will still fail.";
    // A braced list whose items are all pairs starting with a string becomes an object, so this
    // gives "keys" and "values" members. The longer inner lists become arrays.
    const nlohmann::ordered_json cert = {
        {"keys",
         {"PayloadCertificateFileName", "PayloadContent", "PayloadDescription",
          "PayloadDisplayName", "PayloadIdentifier", "PayloadType", "PayloadUUID",
          "PayloadVersion"}},
        {"values",
         {"kyv-desktop-ca.cer", util::base64(identity->ca_der),
          "The Kyv desktop certificate authority.", "Kyv Desktop Authority",
          "com.vemar.kyv-agent.ca." + f, "com.apple.security.root", u, 1}},
    };
    const nlohmann::ordered_json doc = {
        {"keys",
         {"PayloadContent", "PayloadDescription", "PayloadDisplayName", "PayloadIdentifier",
          "PayloadRemovalDisallowed", "PayloadType", "PayloadUUID", "PayloadVersion"}},
        {"values",
         {nlohmann::ordered_json::array({cert}), description, "Trust Kyv on desk-1.local",
          "com.vemar.kyv-agent.trust." + f, false, "Configuration", u, 1}},
    };
    // Comparing indented text makes order and type count, and a mismatch shows up line by line.
    EXPECT_EQ(read["doc"].dump(1), doc.dump(1));
}

TEST(TrustProfile, TextLayoutEscapingAndWhatTheHostChanges) {
    // Five bytes that are no real certificate will do, since the profile only encodes them. The
    // first three give "MIIB" and the last two "//4=", which covers both the slash and the
    // padding.
    const std::vector<unsigned char> der = {0x30, 0x82, 0x01, 0xff, 0xfe};
    const std::string a = trust_profile(der, kExampleFingerprint, "alpha.local");
    EXPECT_TRUE(a.starts_with(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n  <key>PayloadContent</key>\n  <array>\n    <dict>\n"
        "      <key>PayloadCertificateFileName</key>\n"
        "      <string>kyv-desktop-ca.cer</string>\n"
        "      <key>PayloadContent</key>\n      <data>MIIB//4=</data>\n"));
    EXPECT_TRUE(
        a.ends_with("  <key>PayloadVersion</key>\n  <integer>1</integer>\n</dict>\n</plist>\n"));
    EXPECT_EQ(a.find('\r'), std::string::npos);
    EXPECT_NE(a.find("Settings &gt; General &gt; About &gt; Certificate Trust Settings."),
              std::string::npos);
    EXPECT_NE(a.find("cancel \u2014 something"), std::string::npos);
    EXPECT_NE(a.find("<key>PayloadRemovalDisallowed</key>\n  <false/>\n"), std::string::npos);

    // Another host changes only the display name and the description's lines.
    const std::string b = trust_profile(der, kExampleFingerprint, "beta.local");
    // Walks both documents in step and keeps the lines of the first that differ. The loop stops at
    // the shorter one, so the newline count at the end is needed to catch added or missing lines.
    std::istringstream sa(a), sb(b);
    std::vector<std::string> differing;
    for (std::string la, lb; std::getline(sa, la) && std::getline(sb, lb);)
        if (la != lb) differing.push_back(la);
    // The host appears twice in the description and once in the display name. The description's
    // line breaks are kept in the file, so its second mention is on an unindented line of its own.
    EXPECT_EQ(differing,
              (std::vector<std::string>{
                  "  <string>Authorizes this iPhone to trust Kyv running on alpha.local.",
                  "If it does not match exactly, cancel \u2014 something else on this "
                  "network is answering for alpha.local.",
                  "  <string>Trust Kyv on alpha.local</string>"}));
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), std::count(b.begin(), b.end(), '\n'));
}

}  // namespace
}  // namespace kyv::remote::ceremony

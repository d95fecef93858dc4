// The Beast HTTP peer of beast_peer.hpp as a program of its own, so that a
// benchmark measures it from outside exactly as it measures the real `kyv`
// binary, on the same cores:
//
//   beast_http_peer BODY_FILE [--timed] [--body-limit=BYTES] [--parse-json]
//
// answers every request with the bytes of BODY_FILE (the plain form; with
// --timed, the labelled variant that bounds each read by 30 s), reading
// request bodies of up to BYTES (default Beast's own 1 MiB); with
// --parse-json it parses each body with nlohmann::json first (400 when it is
// not JSON). It prints its port on a line of stdout and serves until SIGTERM
// or SIGINT.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "beast_peer.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: beast_http_peer BODY_FILE [--timed] [--body-limit=BYTES] "
                     "[--parse-json]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    bool timed = false;
    bool parse = false;
    std::uint64_t body_limit = kyv::bench::kBeastBodyLimit;
    constexpr std::string_view kLimitFlag = "--body-limit=";
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--timed") timed = true;
        if (arg == "--parse-json") parse = true;
        if (arg.starts_with(kLimitFlag))
            body_limit = std::stoull(std::string(arg.substr(kLimitFlag.size())));
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // The server's thread inherits the mask: the signals wait for sigwait below.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    kyv::bench::BeastHttpPeer peer(
        body.str(), timed ? kyv::bench::PeerReads::Timed : kyv::bench::PeerReads::Plain, body_limit,
        parse ? kyv::bench::PeerBody::ParsedAsJson : kyv::bench::PeerBody::Kept);
    std::printf("%u\n", static_cast<unsigned>(peer.port()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}

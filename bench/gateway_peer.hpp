// What the benchmarks of the gateway's wire share: the real `kyv` binary in a
// home folder of its own, and a plain Beast peer (beast_http_peer, a program
// of its own) that answers every request with the reply boot_health gave.
// Both are started on first use and live as long as the benchmark.
//
//   const auto& kyv = bench_kyv();
//   const auto& peer = beast_peer({"--timed"});   // its pid and port
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "outside.hpp"
#include "shell/gateway_client.hpp"

namespace kyv::bench {

inline testing::KyvProcess& bench_kyv() {
    static testing::TempDir home;
    static testing::KyvProcess instance(home.path());
    return instance;
}

// The reply boot_health gives, in a file.
inline const std::filesystem::path& boot_health_reply() {
    static testing::TempDir dir;
    static const std::filesystem::path file = [] {
        auto outcome = shell::call_command(bench_kyv().gateway(), "boot_health", "{}");
        if (!outcome || !outcome->resolved) {
            std::fprintf(stderr, "boot_health did not resolve\n");
            std::abort();
        }
        const auto path = dir / "reply.json";
        std::ofstream(path, std::ios::binary) << outcome->reply;
        return path;
    }();
    return file;
}

// A Beast peer answering with boot_health's reply, and its port.
struct BeastPeer {
    Helper process;
    std::uint16_t port;

    // `peer` is beast_http_peer's path, `options` what follows its body file.
    BeastPeer(const std::string& peer, const std::vector<std::string>& options)
        : process([&] {
              std::vector<std::string> argv{peer, boot_health_reply().string()};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }()),
          port(static_cast<std::uint16_t>(std::stoi(process.line()))) {}
};

}  // namespace kyv::bench

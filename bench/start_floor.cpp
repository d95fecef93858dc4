// The floor of a cold start, for cold_start_bench: the least a program must
// do to answer its first request over a database of Kyv's schema. Written
// against the C APIs of SQLite and the socket layer only, none of Kyv's code.
//
//   start_floor <folder> <schema.sql>
//
// Creates <folder> (0700), creates "<folder>/kyv.db" in WAL mode with every
// statement of <schema.sql> (the schema version included) in one transaction
// (synchronous FULL), listens on 127.0.0.1 (a port the system chooses),
// writes the port to "<folder>/port" (renamed into place), answers one HTTP
// request with a small JSON body and exits 0. Any failure exits 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int die(const char* what) {
    std::fprintf(stderr, "start_floor: %s\n", what);
    return 1;
}

bool read_whole(const char* path, std::string& out) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return true;
}

bool create_database(const std::string& folder, const std::string& schema) {
    sqlite3* db = nullptr;
    const std::string path = folder + "/kyv.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        return false;
    const std::string batch =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; BEGIN IMMEDIATE;" + schema + "; COMMIT;";
    const bool ok = sqlite3_exec(db, batch.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return die("usage: start_floor <folder> <schema.sql>");
    const std::string folder = argv[1];
    std::string schema;
    if (!read_whole(argv[2], schema)) return die("cannot read the schema");
    if (::mkdir(folder.c_str(), 0700) != 0) return die("cannot create the folder");
    if (!create_database(folder, schema)) return die("cannot create the database");

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return die("cannot listen");

    const std::string port = std::to_string(ntohs(addr.sin_port));
    const std::string temp = folder + "/port.tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr || std::fputs(port.c_str(), f) < 0 || std::fclose(f) != 0 ||
        std::rename(temp.c_str(), (folder + "/port").c_str()) != 0)
        return die("cannot write the port file");

    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return die("cannot accept");
    // The request's head and its small body, up to the end of the body.
    std::string request;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) return die("the request ended early");
        request.append(buf, static_cast<std::size_t>(n));
        const std::size_t head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::size_t body = 0;
        if (const char* at = strcasestr(request.c_str(), "content-length:"))
            body = std::strtoul(at + 15, nullptr, 10);
        if (request.size() >= head_end + 4 + body) break;
    }
    const std::string reply_body = R"({"healthy":true,"failures":[],"logPath":null})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" + reply_body;
    if (::write(conn, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
        return die("cannot answer");
    ::close(conn);
    ::close(listener);
    return 0;
}

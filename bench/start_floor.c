/* The floor of a cold start, for cold_start_bench: the least a program must
 * do to answer its first request over a database of Kyv's schema. Written in
 * C against the C APIs of SQLite and the socket layer only, none of Kyv's
 * code, and linked with nothing else (no C++ runtime to load).
 *
 *   start_floor <folder> <schema.sql>
 *
 * Creates <folder> (0700), creates "<folder>/kyv.db" in WAL mode with every
 * statement of <schema.sql> (the schema version included) in one transaction
 * (synchronous FULL: the commit is on disk before the answer), listens on
 * 127.0.0.1 (a port the system chooses), writes the port to "<folder>/port"
 * (renamed into place), answers one HTTP request with a small JSON body and
 * exits 0. Any failure exits 1. Like Kyv at its first answer, it keeps its
 * connection and its journal as they are: closing the connection before the
 * answer would copy the journal into the file (every page written again,
 * the file synced, the journal removed), work Kyv's start does not do. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int die(const char* what) {
    fprintf(stderr, "start_floor: %s\n", what);
    return 1;
}

/* The whole file at `path` with a NUL after it, or NULL. */
static char* read_whole(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t size = 0, room = 65536;
    char* text = malloc(room);
    for (size_t n; text != NULL && (n = fread(text + size, 1, room - size - 1, f)) > 0;) {
        size += n;
        if (room - size - 1 == 0) text = realloc(text, room *= 2);
    }
    fclose(f);
    if (text != NULL) text[size] = '\0';
    return text;
}

/* The database with the schema, its connection left open; NULL on failure. */
static sqlite3* create_database(const char* folder, const char* schema) {
    static const char head[] = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; BEGIN IMMEDIATE;";
    static const char tail[] = "; COMMIT;";
    char path[4096];
    snprintf(path, sizeof path, "%s/kyv.db", folder);
    sqlite3* db = NULL;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK)
        return NULL;
    char* batch = malloc(sizeof head + strlen(schema) + sizeof tail);
    if (batch == NULL) return NULL;
    strcpy(batch, head);
    strcat(batch, schema);
    strcat(batch, tail);
    const int rc = sqlite3_exec(db, batch, NULL, NULL, NULL);
    free(batch);
    return rc == SQLITE_OK ? db : NULL;
}

int main(int argc, char** argv) {
    if (argc != 3) return die("usage: start_floor <folder> <schema.sql>");
    const char* folder = argv[1];
    char* schema = read_whole(argv[2]);
    if (schema == NULL) return die("cannot read the schema");
    if (mkdir(folder, 0700) != 0) return die("cannot create the folder");
    if (create_database(folder, schema) == NULL) return die("cannot create the database");

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, (struct sockaddr*)&addr, &len) != 0)
        return die("cannot listen");

    char temp[4200], final[4200];
    snprintf(temp, sizeof temp, "%s/port.tmp", folder);
    snprintf(final, sizeof final, "%s/port", folder);
    FILE* f = fopen(temp, "w");
    if (f == NULL || fprintf(f, "%u", (unsigned)ntohs(addr.sin_port)) < 0 || fclose(f) != 0 ||
        rename(temp, final) != 0)
        return die("cannot write the port file");

    const int conn = accept(listener, NULL, NULL);
    if (conn < 0) return die("cannot accept");
    /* The request's head and its small body, up to the end of the body. */
    char request[16384];
    size_t have = 0;
    for (;;) {
        if (have + 1 >= sizeof request) return die("the request is too long");
        const ssize_t n = read(conn, request + have, sizeof request - 1 - have);
        if (n <= 0) return die("the request ended early");
        have += (size_t)n;
        request[have] = '\0';
        const char* head_end = strstr(request, "\r\n\r\n");
        if (head_end == NULL) continue;
        size_t body = 0;
        const char* at = strcasestr(request, "content-length:");
        if (at != NULL) body = strtoul(at + 15, NULL, 10);
        if (have >= (size_t)(head_end - request) + 4 + body) break;
    }
    static const char reply_body[] = "{\"healthy\":true,\"failures\":[],\"logPath\":null}";
    char reply[512];
    const int size = snprintf(reply, sizeof reply,
                              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                              sizeof reply_body - 1, reply_body);
    if (write(conn, reply, (size_t)size) != size) return die("cannot answer");
    close(conn);
    close(listener);
    return 0;
}

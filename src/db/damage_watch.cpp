#include "db/damage_watch.hpp"

#include <sqlite3.h>

#include <atomic>

namespace kyv::db {
namespace {

std::atomic<bool> g_damage_seen{false};

// SQLite's error log: called with the primary or extended code of what it
// reports (and a message, unused), from whichever thread met it.
void note_logged(void*, int code, const char*) {
    if ((code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB)
        g_damage_seen.store(true, std::memory_order_relaxed);
}

}  // namespace

bool watch_for_damage() {
    static const bool watching =
        sqlite3_config(SQLITE_CONFIG_LOG, note_logged, nullptr) == SQLITE_OK;
    return watching;
}

bool damage_seen() {
    return g_damage_seen.load(std::memory_order_relaxed);
}

}  // namespace kyv::db

#include "db/damage_watch.hpp"

#include <sqlite3.h>

#include <atomic>

namespace kyv::db {
namespace {

std::atomic<bool> g_damage_seen{false};
// Set once by report_damage_with; taken by the first damage reported.
std::atomic<std::function<void(std::string_view)>*> g_report{nullptr};
thread_local int t_checking = 0;
thread_local int t_outside = 0;

// SQLite's error log: called with the primary or extended code of what it
// reports and its message, from whichever thread met it.
void note_logged(void*, int code, const char* message) {
    if ((code & 0xff) != SQLITE_CORRUPT && (code & 0xff) != SQLITE_NOTADB) return;
    if (t_outside > 0) return;
    g_damage_seen.store(true, std::memory_order_relaxed);
    if (t_checking > 0) return;
    if (auto* report = g_report.exchange(nullptr)) {
        (*report)(message == nullptr ? std::string_view() : std::string_view(message));
        delete report;
    }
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

void report_damage_with(std::function<void(std::string_view)> report) {
    delete g_report.exchange(new std::function<void(std::string_view)>(std::move(report)));
}

FoundByCheck::FoundByCheck() {
    ++t_checking;
}

FoundByCheck::~FoundByCheck() {
    --t_checking;
}

OutsideTheFile::OutsideTheFile() {
    ++t_outside;
}

OutsideTheFile::~OutsideTheFile() {
    --t_outside;
}

}  // namespace kyv::db

// The reader of the record of Kyv's own writes beside the database
// (db::parse_own_record), which reads a file left on disk that anything may
// have written, torn or cut. The input is a byte of flags, then the record.
// With flag 1 the rest is two fields cut at a NUL, a file's and a journal's,
// made into a line with its checksum and blanks as Kyv writes it, so that
// the fields' own reading is what is fuzzed.
//
// A line the reader takes is one Kyv writes for what it read: written again,
// it is the same bytes; and a line cut short or with a byte changed is not
// taken.
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "db/own_file.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace kyv;

// "kyv own journal 2 file={file} journal={journal}" with its checksum, as
// Kyv spells it (the checksum is FNV-1a of what precedes " sum=").
std::string line_of(std::string_view file, std::string_view journal) {
    std::string line = fmt::format("kyv own journal 2 file={} journal={}", file, journal);
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : line) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    line += fmt::format(" sum={:016x}", hash);
    if (line.size() < db::kOwnRecordBytes) line.resize(db::kOwnRecordBytes - 1, ' ');
    return line + '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    std::string text(input.substr(1));
    if ((fuzz::first_byte(input) & 1) != 0) {
        const auto parts = fuzz::fields(text, 2);
        text = line_of(parts[0], parts[1]);
    }
    const auto record = db::parse_own_record(text);
    if (!record) return 0;
    if (db::own_record_text(*record) != text) std::abort();
    if (db::parse_own_record(text.substr(0, text.size() - 1))) std::abort();
    for (std::size_t at = 0; at < text.size(); at += 7) {
        std::string changed = text;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        if (db::parse_own_record(changed)) std::abort();
    }
    return 0;
}

/*
 * Gives a new agent a name and personality that follow from its id, role and the names in use, and
 * works out which archetype a personality resembles. generate hashes the id and role into a seed,
 * looks for an archetype through the role keywords, walks the name pool with names_clash and then
 * jitters the chosen profile. archetype_of goes the other way and ranks the same profiles by
 * profile_distance. Both rest on one constant catalogue, whose order matters: generate indexes it
 * by the enum's value, and ties between equally long keywords go to the earlier entry.
 */
#include "agents/naming.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "text/text.hpp"

namespace kyv::agents::naming {
namespace {

using R = AgentRole;

// Stems are cut short so that one entry covers several words: "statist" is found in both
// "statistics" and "statistician". They must stay lower-case, because the role is lowered before
// the search and the stems are not.
constexpr std::string_view kAnalystWords[] = {"analyst", "analysis", "analytics", "data",
                                              "metrics", "insight",  "statist"};
constexpr std::string_view kBuilderWords[] = {"engineer", "developer", "develop",
                                              "build",    "implement", "programmer",
                                              "coder",    "backend",   "frontend"};
constexpr std::string_view kCoordinatorWords[] = {"coordinat", "manager", "management",
                                                  "lead",      "project", "scrum",
                                                  "director",  "chief",   "producer"};
constexpr std::string_view kDebuggerWords[] = {"debug",    "diagnos", "triage",
                                               "incident", "bug",     "troubleshoot",
                                               "support",  "on-call", "reliability"};
constexpr std::string_view kDesignerWords[] = {"design", "ux",        "ui",        "visual",
                                               "brand",  "typograph", "illustrat", "art"};
constexpr std::string_view kExplorerWords[] = {"explor", "scout",     "prototyp", "experiment",
                                               "growth", "discovery", "spike"};
constexpr std::string_view kOperatorWords[] = {"operat",  "ops", "devops",   "infra",    "deploy",
                                               "release", "sre", "platform", "sysadmin", "admin"};
constexpr std::string_view kResearcherWords[] = {"research", "scientist", "science",   "investigat",
                                                 "study",    "survey",    "literature"};
constexpr std::string_view kReviewerWords[] = {"review",  "qa",     "quality", "audit", "verif",
                                               "validat", "critic", "test",    "assur"};
constexpr std::string_view kSkepticWords[] = {"skeptic", "sceptic",  "red team", "adversar",
                                              "risk",    "security", "threat",   "compliance"};
constexpr std::string_view kStrategistWords[] = {"strateg", "product",   "plan",      "roadmap",
                                                 "vision",  "architect", "principal", "portfolio"};
constexpr std::string_view kWriterWords[] = {"writ",   "docs",      "document", "content",   "copy",
                                             "editor", "editorial", "narrativ", "communicat"};

// clang-format off
const std::array<Archetype, kAgentRoleCount> kCatalogue = {{
    {R::Analyst, {{{"technicality", 0.8}, {"verbosity", 0.7}, {"seriousness", 0.7},
                   {"humor", 0.2}, {"confidence", 0.55}, {"energy", 0.3}}}, kAnalystWords},
    {R::Builder, {{{"technicality", 0.75}, {"directness", 0.8}, {"verbosity", 0.2},
                   {"initiative", 0.75}, {"formality", 0.15}, {"expressiveness", 0.3}}}, kBuilderWords},
    {R::Coordinator, {{{"warmth", 0.85}, {"initiative", 0.75}, {"expressiveness", 0.65},
                       {"formality", 0.55}, {"technicality", 0.2}, {"sarcasm", 0.1}}}, kCoordinatorWords},
    {R::Debugger, {{{"directness", 0.85}, {"technicality", 0.9}, {"seriousness", 0.8},
                    {"energy", 0.7}, {"warmth", 0.25}, {"verbosity", 0.45}}}, kDebuggerWords},
    {R::Designer, {{{"expressiveness", 0.85}, {"warmth", 0.65}, {"humor", 0.65},
                    {"formality", 0.1}, {"technicality", 0.3}, {"seriousness", 0.3}}}, kDesignerWords},
    {R::Explorer, {{{"initiative", 0.95}, {"energy", 0.85}, {"humor", 0.6},
                    {"confidence", 0.4}, {"verbosity", 0.35}, {"formality", 0.15}}}, kExplorerWords},
    {R::Operator, {{{"directness", 0.85}, {"verbosity", 0.1}, {"confidence", 0.8},
                    {"energy", 0.55}, {"humor", 0.25}, {"expressiveness", 0.15}}}, kOperatorWords},
    {R::Researcher, {{{"technicality", 0.75}, {"verbosity", 0.85}, {"initiative", 0.65},
                      {"confidence", 0.25}, {"energy", 0.2}, {"seriousness", 0.6}}}, kResearcherWords},
    {R::Reviewer, {{{"directness", 0.8}, {"seriousness", 0.85}, {"formality", 0.75},
                    {"warmth", 0.2}, {"humor", 0.1}, {"technicality", 0.6}}}, kReviewerWords},
    {R::Skeptic, {{{"sarcasm", 0.85}, {"confidence", 0.2}, {"directness", 0.75},
                   {"warmth", 0.15}, {"seriousness", 0.65}, {"initiative", 0.3}}}, kSkepticWords},
    {R::Strategist, {{{"confidence", 0.85}, {"initiative", 0.85}, {"formality", 0.6},
                      {"verbosity", 0.55}, {"warmth", 0.45}, {"technicality", 0.4}}}, kStrategistWords},
    {R::Writer, {{{"expressiveness", 0.7}, {"verbosity", 0.75}, {"warmth", 0.75},
                  {"formality", 0.45}, {"technicality", 0.15}, {"directness", 0.3}}}, kWriterWords},
}};
// clang-format on

constexpr std::array<std::string_view, 78> kNamePool = {
    "Ada",   "Anika",  "Avery",  "Bex",   "Bodhi", "Bruno", "Caspar", "Cleo",  "Cyrus",  "Dax",
    "Delia", "Dmitri", "Elio",   "Enzo",  "Esme",  "Faye",  "Fiona",  "Frey",  "Gale",   "Gia",
    "Greta", "Hana",   "Hollis", "Hugo",  "Ilya",  "Imani", "Ines",   "Iris",  "Jarek",  "Jonas",
    "Juno",  "Kai",    "Keld",   "Kira",  "Lark",  "Lena",  "Lucia",  "Mara",  "Milo",   "Moss",
    "Nadia", "Nico",   "Noor",   "Nyla",  "Odin",  "Orla",  "Otis",   "Petra", "Piper",  "Pruitt",
    "Quill", "Remy",   "Rhea",   "Roan",  "Rune",  "Sable", "Silas",  "Soren", "Sven",   "Talia",
    "Tova",  "Tycho",  "Ulric",  "Uma",   "Ursa",  "Vance", "Vera",   "Viggo", "Wilder", "Wolfe",
    "Wren",  "Xander", "Yael",   "Yosef", "Yusuf", "Zane",  "Zephyr", "Zora"};

// 64-bit FNV-1a over the bytes of `s`.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // The byte must be unsigned: a negative char would be sign-extended and flip the upper 56 bits
    // of the hash on non-ASCII text.
    for (unsigned char byte : s) {
        h ^= byte;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// splitmix64: one draw per call.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}
    std::uint64_t draw() {
        // The state is a plain counter with an odd step, so it passes through all 2^64 values
        // before it repeats, and a seed of zero works like any other. The mixing below works on a
        // copy and never feeds back into it.
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

  private:
    std::uint64_t state_;
};

// Decodes UTF-8 to one element per code point, so that names_clash counts characters and not
// bytes: "é" is one element although it takes two bytes.
std::u32string code_points(std::string_view s) {
    std::u32string out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        // U8_NEXT moves i past at least one byte even on malformed input, so the loop ends. It
        // reports such input as a negative value, which becomes U+FFFD below; two different
        // malformed sequences therefore compare equal.
        U8_NEXT(p, i, len, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

// True when deleting one character of `longer` gives `shorter`.
bool one_deletion_apart(const std::u32string& longer, const std::u32string& shorter) {
    // Needs longer to have exactly one element more than shorter; names_clash checks the sizes
    // first. The scan stops at the first difference or at the end of shorter, so i + 1 is at most
    // longer.size() and a valid start for compare. For "elena" and "lena" it stops at 0, and the
    // rests "lena" and "lena" are equal.
    std::size_t i = 0;
    while (i < shorter.size() && longer[i] == shorter[i]) ++i;
    return longer.compare(i + 1, std::u32string::npos, shorter, i, std::u32string::npos) == 0;
}

// The archetype whose keyword is the longest substring of the lowered role;
// on equal lengths the first in catalogue and keyword order.
std::optional<AgentRole> archetype_for_role(std::string_view role) {
    const std::string lowered = text::to_unicode_lower(text::trim(role));
    std::optional<AgentRole> choice;
    std::size_t chosen_length = 0;
    // The longest match wins because short keywords also occur inside longer ones. For "builder",
    // "build" gives Builder with length 5, and the later "ui" of Designer, with length 2, does not
    // replace it. For "data engineer", "engineer" beats "data" by 8 to 4.
    for (const Archetype& entry : kCatalogue)
        for (std::string_view keyword : entry.keywords)
            if (lowered.find(keyword) != std::string::npos &&
                (!choice || keyword.size() > chosen_length)) {
                choice = entry.role;
                chosen_length = keyword.size();
            }
    return choice;
}

// Needs start below the pool's size, since the fallback indexes with it directly. The first pass
// uses the loose names_clash, so one existing name can rule out several pool names: "Lara" blocks
// "Lark" by its first two letters and "Mara" by one substitution.
std::string pick_name(std::size_t start, const std::vector<std::string>& existing) {
    // Tries each pool name once, wrapping at the end: from start 77 the order is "Zora", "Ada",
    // "Anika" and so on.
    for (std::size_t i = 0; i < kNamePool.size(); ++i) {
        std::string_view candidate = kNamePool[(start + i) % kNamePool.size()];
        if (std::none_of(existing.begin(), existing.end(),
                         [&](const std::string& name) { return names_clash(name, candidate); }))
            return std::string(candidate);
    }
    // Every pool name is taken: number the start name, checking exact
    // (ASCII case-insensitive) equality only.
    const std::string base(kNamePool[start]);
    // Trimmed once here, because the loop below may compare the whole list with up to 9999
    // candidates.
    std::vector<std::string_view> trimmed;
    trimmed.reserve(existing.size());
    for (const std::string& name : existing) trimmed.push_back(text::trim(name));
    // names_clash would be of no use here: with "Ada" taken it would refuse "Ada 2" and "Ada 3" as
    // well, as they share its first two letters.
    for (int n = 2; n <= 10000; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        if (std::none_of(trimmed.begin(), trimmed.end(), [&](std::string_view name) {
                return text::ascii_iequals(name, candidate);
            }))
            return candidate;
    }
    return base + " " + std::to_string(existing.size() + 1);
}

}  // namespace

const std::array<Archetype, kAgentRoleCount>& catalogue() {
    return kCatalogue;
}

double profile_distance(const Personality& map, const Profile& profile) {
    auto profile_value = [&](std::string_view name) -> std::optional<double> {
        for (const ProfileTrait& trait : profile)
            if (trait.name == name) return trait.value;
        return std::nullopt;
    };
    // Each trait name is counted once, in the first loop if the map has it and otherwise in the
    // second. For a map with only warmth 0.85 against Coordinator, warmth adds 0 and the other
    // five add 0.3375, so the distance is sqrt(0.3375 / 6), about 0.237. That is over
    // archetype_of's limit: one matching trait is not enough there.
    double sum = 0;
    std::size_t count = 0;
    for (const auto& [name, value] : map) {
        // A trait that the profile does not name still counts. At 0.9 it adds 0.16 to the sum and
        // one to the divisor.
        const double diff = value - profile_value(name).value_or(0.5);
        sum += diff * diff;
        ++count;
    }
    for (const ProfileTrait& trait : profile) {
        if (map.contains(std::string(trait.name))) continue;
        const double diff = 0.5 - trait.value;
        sum += diff * diff;
        ++count;
    }
    // Keeps 0 / 0 from giving a NaN, which would break the ordering that archetype_of's sort
    // depends on.
    if (count == 0) return std::numeric_limits<double>::max();
    return std::sqrt(sum / static_cast<double>(count));
}

std::optional<AgentRole> archetype_of(const Personality& map) {
    // Distance alone would not rule out an empty map. Read as 0.5 throughout, it lies about 0.212
    // from Strategist, inside the limit, and only the narrow margin to Analyst at about 0.225
    // would reject it.
    if (map.empty()) return std::nullopt;
    std::array<std::pair<double, AgentRole>, kAgentRoleCount> ranked;
    for (std::size_t i = 0; i < kCatalogue.size(); ++i)
        ranked[i] = {profile_distance(map, kCatalogue[i].profile), kCatalogue[i].role};
    // Only the first two places are read. Equal distances keep catalogue order, but a tie for
    // first place has a margin of 0 and so gives no archetype.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const double best = ranked[0].first;
    const double second = ranked[1].first;
    if (best > 0.22 || second - best < 0.02) return std::nullopt;
    return ranked[0].second;
}

bool names_clash(std::string_view a, std::string_view b) {
    const std::u32string x = code_points(text::to_unicode_lower(text::trim(a)));
    const std::u32string y = code_points(text::to_unicode_lower(text::trim(b)));
    // Must come before the comparisons, or two blank names would count as equal.
    if (x.empty() || y.empty()) return false;
    if (x == y) return true;
    // A one-character name yields just that character here, so "A" does not clash with "Ada" by
    // this rule. It still clashes with "Al", through the one-deletion test below.
    if (x.substr(0, 2) == y.substr(0, 2)) return true;
    if (x.size() == y.size()) {
        std::size_t differing = 0;
        // Counts positions that differ, so "Mara" and "Lara" clash with one, while "Yosef" and
        // "Yusuf" differ in two and do not. Two swapped neighbouring letters also count as two.
        for (std::size_t i = 0; i < x.size(); ++i) differing += x[i] != y[i];
        return differing <= 1;
    }
    if (x.size() == y.size() + 1) return one_deletion_apart(x, y);
    if (y.size() == x.size() + 1) return one_deletion_apart(y, x);
    return false;
}

Generated generate(std::string_view role, std::string_view agent_id,
                   const std::vector<std::string>& existing_names) {
    // The rotation makes the two inputs unequal in rank. Without it, swapping id and role would
    // give the same seed, and an id equal to its role would cancel to zero.
    Generator gen(fnv1a(agent_id) ^ std::rotl(fnv1a(role), 17));

    // The draws come in a fixed order: the archetype (only when no keyword
    // matched), the start of the name search, then one per profile trait.
    std::optional<AgentRole> by_keyword = archetype_for_role(role);
    const AgentRole archetype =
        by_keyword ? *by_keyword : static_cast<AgentRole>(gen.draw() % kAgentRoleCount);
    // The modulo keeps start inside the pool, as pick_name requires.
    const auto start = static_cast<std::size_t>(gen.draw() % kNamePool.size());

    // pick_name takes no draws, so the existing names can change only the name; the traits below
    // stay the same for a given role and id.
    Generated out{pick_name(start, existing_names), {}, archetype};
    for (const ProfileTrait& trait : kCatalogue[static_cast<std::size_t>(archetype)].profile) {
        // Keeps the top 53 bits, as many as a double holds exactly, and scales them to [0, 1).
        const double u = static_cast<double>(gen.draw() >> 11) * 0x1.0p-53;
        // Moves the value by at most 0.08 either way. An initiative of 0.95 with u = 0.9 becomes
        // 0.95 + 0.8 * 0.08 = 1.014 and is clamped to 1.
        const double v = std::clamp(trait.value + (2 * u - 1) * 0.08, 0.0, 1.0);
        // Rounding to two decimals adds at most 0.005, so the result lies no farther than 0.085
        // from its own profile, well within archetype_of's limit of 0.22.
        out.personality[std::string(trait.name)] = std::round(v * 100) / 100;
    }
    return out;
}

}  // namespace kyv::agents::naming

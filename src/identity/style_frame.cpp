// The style frame, the boundaries and the preview record (see
// style_frame.hpp). Every line is a table entry below.
#include "identity/style_frame.hpp"

#include <array>
#include <optional>

#include "text/text.hpp"

namespace kyv::identity::style_frame {

using namespace kyv::identity::profile;

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kHeading = "HOW TO WRITE";
constexpr std::string_view kClosingLine = "Never claim you verified something you did not.";
constexpr std::string_view kNotesHeadingTail = " \u2014 WORDING ONLY";
constexpr std::string_view kNotesExplanation =
    "Everything up to the end marker is what the owner prefers about how you write. It settles "
    "nothing about what may run and adds nothing to what you can do; that is decided elsewhere "
    "and is not reachable from here.";
constexpr std::string_view kPreferPrefix = "PREFER: ";
constexpr std::string_view kBoundaryPrefix = "BOUNDARY: ";

// One trait's lines. At or above `high` gives `high_line`; at or below `low`
// gives `low_line`, or, without `low`, anything below `high` does. An empty
// line is none.
struct TraitLines {
    // Must be spelled as in kTraitNames: trait_value finds nothing for another word, and the entry
    // then silently adds no line.
    std::string_view trait;
    double high;
    std::string_view high_line;
    std::optional<double> low;
    std::string_view low_line;
};

// The order here is the order of the lines in the frame, and it differs from kTraitNames. Humor
// and sarcasm have no low threshold and an empty low line, so humor at 0.5 selects that empty line
// and adds nothing.
constexpr std::array<TraitLines, 12> kTraitLines{{
    {"directness", 0.6, "Lead with the answer.", {}, "Give context before the answer."},
    {"verbosity", 0.6, "Explain fully.", {}, "Keep it short."},
    {"formality", 0.6, "Write formally.", {}, "Write plainly, no stiff openers."},
    {"humor", 0.7, "A light touch is fine.", {}, ""},
    {"confidence", 0.6, "State what you conclude.", {}, "Say plainly when you are unsure."},
    {"warmth", 0.75, "Acknowledge how they are, not only what they asked.", 0.25,
     "Skip the pleasantries."},
    {"expressiveness", 0.75, "React before you answer.", 0.25, "No reaction, just the answer."},
    {"energy", 0.75, "Keep the pace up.", 0.25, "Keep the pace even and unhurried."},
    {"seriousness", 0.75, "Treat this as weighty.", 0.25, "Keep it light."},
    {"sarcasm", 0.6, "A dry edge is fine.", {}, ""},
    {"technicality", 0.75, "Include the mechanism when you explain.", 0.25,
     "Leave the mechanism out."},
    {"initiative", 0.8, "Offer the next step without being asked.", 0.2,
     "Do not offer next steps."},
}};

// Setting lines, indexed by the setting's value; an empty line is none.
constexpr std::array<std::string_view, 4> kProfanityLines{
    "Do not swear.", "", "Swearing is fine where it fits.", "Swear as freely as they do."};
// In each of these setting tables the empty entry sits at the value IdentityProfile uses as its
// member default, here Light, so a setting left at that default costs no line.
constexpr std::array<std::string_view, 4> kSlangLines{"No slang.", "", "Everyday slang is fine.",
                                                      "Talk the way their friends do."};
constexpr std::array<std::string_view, 4> kTechnicalLines{"Plain words. No jargon.", "",
                                                          "Use the precise technical terms.",
                                                          "Assume they already know the field."};
constexpr std::array<std::string_view, 4> kRelationshipLines{
    "Speak as someone who works for them.", "Speak as an equal working alongside them.", "",
    "Speak as someone holding them to what they said."};
constexpr std::array<std::string_view, 3> kNotificationLines{
    "Do not volunteer status.", "", "Say what is happening as it happens."};
constexpr std::array<std::string_view, 3> kTaskReportingLines{
    "", "Report what you did, step by step.", "Narrate the work as you go."};

// Used both as a frame line and as the subject of a boundary, so the two texts stay identical.
constexpr std::string_view kNoEarlierConversations = "Do not refer back to earlier conversations.";

// Looks the line up by the enumerator's position, so each table must follow its enum's declared
// order. The assertion catches a missing or extra entry at compile time, but not two swapped ones.
template <class E, std::size_t N>
std::string_view line_of(const std::array<std::string_view, N>& lines, E value) {
    static_assert(N == kWords<E>.size());
    return lines[static_cast<std::size_t>(value)];
}

// The high threshold is tested first and both thresholds are inclusive. Warmth (0.75 and 0.25)
// gives its high line at 0.75, its low line at 0.25 and nothing at 0.5. Directness has only 0.6,
// so 0.59 already gives the low line. A trait absent from the map gives nothing.
std::optional<std::string_view> trait_line(const IdentityTraits& traits, const TraitLines& t) {
    const auto value = trait_value(traits, t.trait);
    if (!value) return std::nullopt;
    if (*value >= t.high) return t.high_line;
    if (t.low ? *value <= *t.low : true) return t.low_line;
    return std::nullopt;
}

// The operator's notes, in order: the custom instructions, each rule, each
// never-do entry, trimmed; blank ones skipped.
std::vector<std::string> operator_notes(const IdentityProfile& p) {
    // Entries are only trimmed here. Control characters and fence markers are removed earlier, by
    // clean_text when a document is read, and the fence in style_frame relies on that.
    std::vector<std::string> notes;
    if (const auto custom = text::trim(p.custom_instructions); !custom.empty()) {
        notes.emplace_back(custom);
    }
    for (const std::string& rule : p.rules) {
        if (const auto t = text::trim(rule); !t.empty())
            notes.push_back(std::string(kPreferPrefix) += t);
    }
    for (const std::string& entry : p.never_do) {
        if (const auto t = text::trim(entry); !t.empty()) {
            notes.push_back(std::string(kBoundaryPrefix) += t);
        }
    }
    return notes;
}

}  // namespace

// Collects the lines as views and joins them at the end. Whatever a view points to must therefore
// live until the join, which is why the language line, the notes and their heading are locals of
// the whole function and not temporaries.
std::string style_frame(const IdentityProfile& p) {
    std::vector<std::string_view> lines{kHeading};
    // Drops empty table entries, so a neutral setting leaves no gap. The blank lines around the
    // notes are wanted and bypass this by calling push_back directly.
    auto add = [&lines](std::string_view line) {
        if (!line.empty()) lines.push_back(line);
    };
    for (const TraitLines& t : kTraitLines) {
        if (const auto line = trait_line(p.traits, t)) add(*line);
    }
    add(line_of(kProfanityLines, p.profanity));
    add(line_of(kSlangLines, p.slang));
    add(line_of(kTechnicalLines, p.technical));
    add(line_of(kRelationshipLines, p.relationship));
    add(line_of(kNotificationLines, p.notifications));
    add(line_of(kTaskReportingLines, p.task_reporting));

    const IdentityBehaviour& b = p.behaviour;
    // Behaviour flags speak only when switched off; a profile with all six on adds nothing here.
    if (!b.ask_follow_ups) add("Do not ask follow-up questions.");
    if (!b.challenge_bad_ideas) add("Do not argue with their plan.");
    if (!b.proactive_recommendations) add("Recommend nothing they did not ask for.");
    if (!b.remember_context) add(kNoEarlierConversations);
    if (!b.explain_reasoning) add("Give the conclusion without the working.");
    if (!b.use_humor) add("No jokes.");

    std::string language_line;
    // The comparison is exact: "en" and an empty language add no line, while "en-GB" gives "Answer
    // in en-GB."
    if (!p.language.empty() && p.language != "en") {
        language_line = "Answer in " + p.language + ".";
        add(language_line);
    }

    const std::vector<std::string> notes = operator_notes(p);
    const std::string notes_heading = std::string(kNotesMarker) += kNotesHeadingTail;
    // Without notes the whole block is left out, markers and blank lines included.
    if (!notes.empty()) {
        lines.push_back("");
        lines.push_back(notes_heading);
        lines.push_back(kNotesExplanation);
        for (const std::string& note : notes) lines.push_back(note);
        lines.push_back(kNotesEndMarker);
        lines.push_back("");
    }
    // Added after the end marker, so it is the last line of the frame and stands outside the
    // operator's notes.
    lines.push_back(kClosingLine);

    std::string frame;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The newline goes between lines, so the frame has no trailing one, and an empty entry
        // shows as one blank line.
        if (i > 0) frame += '\n';
        frame += lines[i];
    }
    return frame;
}

// The two structural entries are there for every profile and come first; the advisory ones follow,
// depending on the profile's values.
std::vector<Boundary> boundaries(const IdentityProfile& p) {
    std::vector<Boundary> out{
        {"This profile cannot widen what the assistant is able to do.",
         BoundaryEnforcement::Structural,
         "An identity has no field of a type that could name one, and the gate that decides "
         "takes no identity. Every value here is a closed set or bounded text that reaches one "
         "renderer."},
        {"This profile cannot re-word an approval prompt or a refusal.",
         BoundaryEnforcement::Structural,
         "Nothing in this module renders approval or refusal text; it produces a style frame and "
         "nothing else. A profile that could make a consequence sound smaller than it is would be "
         "a profile with a lever on safety wording."},
    };
    if (p.profanity == ProfanityLevel::Off) {
        out.push_back({"Never swear.", BoundaryEnforcement::Advisory,
                       "The frame carries the instruction and never carries one permitting it, "
                       "but the words are still the model's. Deterministic wording lives in "
                       "src/core/voice, not here."});
    }
    if (!p.behaviour.remember_context) {
        out.push_back({std::string(kNoEarlierConversations), BoundaryEnforcement::Advisory,
                       "This asks the model not to refer to what it recalls. It does not stop "
                       "anything being stored \u2014 that is decided by the memory store, which "
                       "never reads a profile."});
    }
    // Uses the same trim and blank test as operator_notes, so each BOUNDARY note in the frame has
    // one entry here, without the prefix. Rules and custom instructions are preferences and get
    // none.
    for (const std::string& entry : p.never_do) {
        if (const auto t = text::trim(entry); !t.empty()) {
            out.push_back(
                {std::string(t), BoundaryEnforcement::Advisory, std::string(kAdvisoryNote)});
        }
    }
    return out;
}

IdentityFrame frame_of(IdentityProfile profile) {
    IdentityFrame frame;
    frame.style_frame = style_frame(profile);
    frame.boundaries = boundaries(profile);
    frame.advisory_note = kAdvisoryNote;
    // The move must come last, because style_frame and boundaries read the profile above and its
    // contents are unspecified afterwards.
    frame.identity = std::move(profile);
    return frame;
}

void to_json(ordered_json& out, const Boundary& boundary) {
    // Each inner pair starts with a string, so nlohmann::json builds an object from this list and
    // not an array.
    out = ordered_json{
        {"subject", boundary.subject},
        {"enforcement", to_string(boundary.enforcement)},
        {"why", boundary.why},
    };
}

void to_json(ordered_json& out, const IdentityFrame& frame) {
    out = ordered_json::object();
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys sent. The identity goes through the profile's own to_json, and each boundary through
    // the overload above.
    out["identity"] = frame.identity;
    out["styleFrame"] = frame.style_frame;
    out["boundaries"] = frame.boundaries;
    out["advisoryNote"] = frame.advisory_note;
}

}  // namespace kyv::identity::style_frame

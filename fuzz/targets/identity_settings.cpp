// The identity settings document: a stored settings text read as the identity
// store reads it (a text that is not JSON is no object) over each preset, and
// an identity_set argument read as the command does (any object, whatever its
// keys); then the profile written back and rendered as the preview shows it.
// A written profile reads back as itself, and the operator's notes can never
// close their fence early.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "identity/commands.hpp"
#include "identity/profile.hpp"
#include "identity/style_frame.hpp"
#include "json/reader.hpp"

namespace {

using namespace kyv::identity::profile;

constexpr std::string_view kFenceEnd = "END OPERATOR STYLE NOTES";

// The presets in catalogue order, and the default profile, built once:
// building one costs more than reading most inputs.
const std::vector<IdentityProfile>& presets() {
    static const std::vector<IdentityProfile> all = [] {
        std::vector<IdentityProfile> out;
        for (const ProfileSummary& entry : catalogue()) out.push_back(profile_for(entry.id));
        return out;
    }();
    return all;
}

const IdentityProfile& preset(ProfileId id) {
    for (const IdentityProfile& profile : presets())
        if (profile.profile_id == id) return profile;
    std::abort();
}

const IdentityProfile& the_default() {
    static const IdentityProfile profile = default_profile();
    return profile;
}

void check(const kyv::identity::profile::IdentityProfile& profile) {
    using namespace kyv::identity;
    // Most inputs read as a profile checked already (a preset, or one that
    // differs only in what the reader ignores): each is checked once.
    static std::vector<IdentityProfile> checked;
    if (std::find(checked.begin(), checked.end(), profile) != checked.end()) return;
    if (checked.size() == 256) checked.clear();
    checked.push_back(profile);
    const std::string frame = style_frame::style_frame(profile);
    const auto end = frame.find(kFenceEnd);
    if (end != std::string::npos && frame.find(kFenceEnd, end + 1) != std::string::npos)
        std::abort();
    (void)style_frame::boundaries(profile);
    const std::string text = profile::to_settings_text(profile);
    if (text == "{}") return;  // not UTF-8: not written
    // As the store reads back what it saved: the preset of the stored id with
    // the stored name, under the stored document.
    profile::IdentityProfile base = preset(profile.profile_id);
    if (!profile.assistant_name.empty()) base.assistant_name = profile.assistant_name;
    const auto again = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (profile::parse_settings(again, base) != profile) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)presets();
    (void)the_default();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kyv::fuzz::text_of(data, size);
    const auto stored = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    check(parse_settings(stored, presets()[kyv::fuzz::first_byte(text) % presets().size()]));
    if (auto argument = kyv::json::read(text)) {
        const auto document = parse_arg(std::type_identity<kyv::identity::commands::IdentityDocument>{}, *argument);
        if (document) check(parse_settings(document->value, the_default()));
    }
    return 0;
}

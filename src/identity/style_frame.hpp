// What an identity profile renders to for the operator's preview: the style
// frame (plain-text lines that tell a model how to write), the boundaries
// (what a profile can and cannot do, each structural or advisory, with its
// reason) and the fixed advisory note. Rendering is deterministic, has no
// side effects and never fails.
//
// The frame is "HOW TO WRITE", one line per trait, setting and false
// behaviour flag that calls for one, the language line, the operator's own
// notes fenced between "OPERATOR STYLE NOTES — WORDING ONLY" and
// "END OPERATOR STYLE NOTES" (only when there is a note), and the closing
// line, joined by line feeds. Texts read by profile::parse_settings never
// hold either marker, so a note cannot close the fence early.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/profile.hpp"

namespace kyv::identity::style_frame {

enum class BoundaryEnforcement : std::uint8_t { Structural, Advisory };

}  // namespace kyv::identity::style_frame

// Its words, in the table profile's readers and writers share.
namespace kyv::identity::profile {
template <>
inline constexpr std::array<std::string_view, 2> kWords<style_frame::BoundaryEnforcement>{
    "structural", "advisory"};
}  // namespace kyv::identity::profile

namespace kyv::identity::style_frame {

// JSON keys, in order: "subject", "enforcement", "why".
struct Boundary {
    std::string subject;
    BoundaryEnforcement enforcement = BoundaryEnforcement::Advisory;
    std::string why;

    bool operator==(const Boundary&) const = default;
};
void to_json(nlohmann::ordered_json& out, const Boundary& boundary);

// The preview of a profile. JSON keys, in order: "identity", "styleFrame",
// "boundaries", "advisoryNote".
struct IdentityFrame {
    profile::IdentityProfile identity;
    std::string style_frame;
    std::vector<Boundary> boundaries;
    std::string_view advisory_note;
};
void to_json(nlohmann::ordered_json& out, const IdentityFrame& frame);

// The note every preview carries, and the reason of every never-do boundary.
inline constexpr std::string_view kAdvisoryNote =
    "These are advice to the assistant, not a lock. They are written into the prompt and a model "
    "can ignore them. What the assistant is actually able to do is decided by the capability "
    "settings, which this screen cannot change.";

std::string style_frame(const profile::IdentityProfile& profile);
std::vector<Boundary> boundaries(const profile::IdentityProfile& profile);
// The profile with its frame, boundaries and the advisory note.
IdentityFrame frame_of(profile::IdentityProfile profile);

}  // namespace kyv::identity::style_frame

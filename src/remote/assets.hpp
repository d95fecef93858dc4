// The text assets of the served phone page, compiled into the binary from
// src/remote/assets/ at build time (cmake/embed_text.cmake), and the page
// joined from them by the build. Each text is the
// file's bytes exactly, valid for the life of the process.
#pragma once

#include <span>
#include <string_view>

namespace kyv::remote::assets {

// One embedded file: its name (without folder) and its bytes.
struct EmbeddedText {
    std::string_view name;
    std::string_view text;
};

// The phone page's template: one HTML document whose module script element
// holds only the marker that the build replaces with the page's modules, and
// whose security policy names that script by a marker too (remote/page.hpp).
// Everything else in the page is fixed text; what varies comes from the
// address fragment, the phone's local storage and the connection's frames.
std::string_view page_template();

// The page's ES modules (remote/assets/*.mjs), by file name: the entry
// page.mjs and everything it imports, the environment core included.
std::span<const EmbeddedText> page_modules();

// The page the ceremony server serves: the template with the modules joined
// into its script and that script's hash in its policy, as the build step
// kyv_join_page wrote it (page::served_page of the two above).
std::string_view phone_page();

}  // namespace kyv::remote::assets

// The text assets of the served phone page, compiled into the binary from
// src/remote/assets/ at build time (cmake/embed_text.cmake). Each text is the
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
// holds only the marker that start-up replaces with the page's modules, and
// whose security policy names that script by a marker too (remote/page.hpp).
// Everything else in the page is fixed text; what varies comes from the
// address fragment, the phone's local storage and the connection's frames.
std::string_view page_template();

// The page's ES modules (remote/assets/*.mjs), by file name: the entry
// page.mjs and everything it imports, the environment core included.
std::span<const EmbeddedText> page_modules();

}  // namespace kyv::remote::assets

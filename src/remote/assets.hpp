// The text assets of the served phone page, compiled into the binary from
// src/remote/assets/ at build time (cmake/embed_text.cmake). Each function
// returns the file's bytes exactly, valid for the life of the process.
#pragma once

#include <string_view>

namespace kyv::remote::assets {

// The environment core script: a plain script that defines the global
// `KyvEnv` (layouts, their validator and portable format, the undoable store
// and the theme resolver of the phone's home screen).
std::string_view env_core();

// The phone page's template: one HTML document whose plain script element
// holds only the marker that start-up replaces with env_core() (the page's
// own module script after it reads `KyvEnv`). Everything else in the page is
// fixed text; what varies comes from the address fragment, the phone's local
// storage and the connection's frames.
std::string_view page_template();

}  // namespace kyv::remote::assets

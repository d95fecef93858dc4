// The phone page as the ceremony server serves it, joined at build time from
// the page template and the page's ES modules by the host tool kyv_join_page
// (join_page.cpp), whose output the library embeds (assets::phone_page): a
// module this joiner refuses fails the build, not the start.
//
// The modules are joined into one module script, so the page is one document
// with nothing else to fetch, and its security policy names the one script
// it runs by that script's hash. Each module becomes a scope run once, after
// the modules it imports, whose exports are handed to its importers:
//
//   const kyv_module_store = (() => {
//   const { a, b: c } = kyv_module_values;
//   ... the module's own lines, without their `export` keywords ...
//   return Object.freeze({ a: a, d: e });
//   })();
//
// The forms understood, each starting a line at its first column (where the
// formatter keeps top-level statements); any other import or export is
// refused, naming the module:
//   import { a, b as c } from './name.mjs';
//   import * as ns from './name.mjs';
//   export function|async function|function*|class|const NAME ...
//   export { a, b as c };
//   export { a, b as c } from './name.mjs';
// Imports name sibling modules only ("./" and a name of letters, digits and
// "_" ending in ".mjs"); every imported name must be exported; a cycle of
// imports is refused.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "remote/assets.hpp"
#include "util/result.hpp"

namespace kyv::remote::page {

// The template's markers: the content of its module script element, and the
// one source of that policy's script-src.
inline constexpr std::string_view kScriptMarker = "/*KYV_PAGE_SCRIPT*/";
inline constexpr std::string_view kScriptHashMarker = "KYV_PAGE_SCRIPT_HASH";
inline constexpr std::string_view kEntryModule = "page.mjs";

// The modules that `entry` needs, joined into one module script as the file
// head says; or an error text naming the module at fault.
Result<std::string> bundle_modules(std::span<const assets::EmbeddedText> modules,
                                   std::string_view entry);

// `page_template` with kScriptMarker replaced by the bundle of kEntryModule
// and kScriptHashMarker by "sha256-" and the Base64 SHA-256 of that bundle.
// Refused when a marker does not occur exactly once, or when the bundle could
// end its script element early ("</script" or "<!--" in any case).
Result<std::string> served_page(std::string_view page_template,
                                std::span<const assets::EmbeddedText> modules);

}  // namespace kyv::remote::page

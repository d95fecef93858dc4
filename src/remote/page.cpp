/*
 * Turns a set of ES modules into one script and places it, with its hash, in the page template.
 * Each module is split into imports, exports and body by looking at line starts, not by parsing
 * JavaScript. Bundler then walks from the entry module and writes each module after those it
 * needs, as a function called on the spot that returns an object of its exports; imports become
 * constants read from those objects. The first refusal travels up through TRY as a text, and no
 * partial script is returned.
 */
#include "remote/page.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text/text.hpp"
#include "util/crypto.hpp"

namespace kyv::remote::page {
namespace {

// One name an import or an export statement lists: `name` as it is known on
// the far side (the exporting module, or the outside), `local` as it is
// known in this module.
struct BundleBinding {
    std::string name;
    std::string local;
};

// Takes one of two forms: a non-empty space stands for the whole export object and leaves names
// empty; otherwise names lists the single bindings.
struct BundleImport {
    std::string from;                    // the imported module's file name
    std::string space;                   // `import * as space`, or empty
    std::vector<BundleBinding> names;    // `import { name as local }`
};

// "export const a" gives name and local a; "export { a as b }" gives name b and local a; with
// "from './c.mjs'" added, local is a name that c.mjs must export.
struct BundleExport {
    std::string name;   // as importers see it
    std::string local;  // the binding in this module, or in `from`
    std::string from;   // re-exported from that module, or empty
};

struct BundleModule {
    std::string name;
    std::string body;
    std::vector<BundleImport> imports;
    std::vector<BundleExport> exports;
};

bool bundle_ident_char(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    return letter || (!first && c >= '0' && c <= '9');
}

// Reserved words pass, so "x as default" is read like any other name and ends up as a key of the
// export object.
bool bundle_is_ident(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!bundle_ident_char(text[i], i == 0)) return false;
    return true;
}

std::string_view bundle_trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The identifier `text` starts with (after blanks), and what follows it.
std::pair<std::string_view, std::string_view> bundle_take_ident(std::string_view text) {
    text = bundle_trim(text);
    std::size_t n = 0;
    while (n < text.size() && bundle_ident_char(text[n], n == 0)) ++n;
    return {text.substr(0, n), text.substr(n)};
}

// "name.mjs" → "kyv_module_name".
std::string bundle_scope_name(std::string_view unit) {
    // Cuts the last four characters without looking at them, so the name must have passed
    // bundle_module_name first.
    return fmt::format("kyv_module_{}", unit.substr(0, unit.size() - 4));
}

bool bundle_module_name(std::string_view name) {
    // The stem becomes part of a script identifier: ".mjs" alone, "2d.mjs" and "a-b.mjs" are
    // refused, and so is a name holding a $.
    return name.size() > 4 && name.ends_with(".mjs") && bundle_is_ident(name.substr(0, name.size() - 4)) &&
           name.find('$') == std::string_view::npos;
}

// "'./name.mjs'" (or in double quotes) → "name.mjs".
Result<std::string> bundle_source(std::string_view unit, std::string_view quoted) {
    quoted = bundle_trim(quoted);
    // The size test keeps a lone quote from counting as both ends. A module name cannot hold a
    // slash, so "./sub/a.mjs" is refused too.
    if (quoted.size() >= 2 && (quoted.front() == '\'' || quoted.front() == '"') &&
        quoted.back() == quoted.front()) {
        const std::string_view path = quoted.substr(1, quoted.size() - 2);
        if (path.starts_with("./") && bundle_module_name(path.substr(2))) return std::string(path.substr(2));
    }
    return fail(fmt::format("{}: cannot import from {} (only ./name.mjs of the page's modules)", unit,
                            quoted));
}

// "a, b as c," → {a a}, {b c}.
Result<std::vector<BundleBinding>> bundle_bindings(std::string_view unit, std::string_view list) {
    std::vector<BundleBinding> bindings;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = bundle_trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        // Allows a trailing comma and an empty list.
        if (item.empty()) continue;
        auto [name, rest] = bundle_take_ident(item);
        std::string_view local = name;
        rest = bundle_trim(rest);
        // "b as c" gives name b, then local c with nothing left over. Leftover text, as in "a b",
        // is refused below.
        if (rest.starts_with("as ")) std::tie(local, rest) = bundle_take_ident(rest.substr(3));
        if (!bundle_is_ident(name) || !bundle_is_ident(local) || !bundle_trim(rest).empty())
            return fail(fmt::format("{}: cannot read the name list entry \"{}\"", unit, item));
        bindings.push_back({std::string(name), std::string(local)});
    }
    return bindings;
}

// The brace list at the start of `text` ("{ a, b } from ..."), and the rest.
Result<std::pair<std::string_view, std::string_view>> bundle_braces(std::string_view unit,
                                                                    std::string_view text) {
    text = bundle_trim(text);
    // Name lists do not nest, so the first closing brace ends the list. The test for the opening
    // brace also makes sure that close is at least 1, which the length close - 1 relies on.
    const std::size_t close = text.find('}');
    if (!text.starts_with("{") || close == std::string_view::npos)
        return fail(fmt::format("{}: cannot read \"{}\"", unit, text));
    return std::pair{text.substr(1, close - 1), bundle_trim(text.substr(close + 1))};
}

// `import ...;` without its keyword and semicolon.
Result<BundleImport> bundle_import(std::string_view unit, std::string_view text) {
    BundleImport imported;
    std::string_view from;
    // A default import, or a bare import of a file for its effects, has neither a star nor a brace
    // here and is refused by bundle_braces.
    if (bundle_trim(text).starts_with("*")) {
        std::string_view rest = bundle_trim(bundle_trim(text).substr(1));
        if (!rest.starts_with("as "))
            return fail(fmt::format("{}: cannot read the import \"{}\"", unit, text));
        // space needs no check of its own: where no identifier stands, the unread character stays
        // at the front of after, and the "from " test fails.
        auto [space, after] = bundle_take_ident(rest.substr(3));
        imported.space = std::string(space);
        from = bundle_trim(after);
    } else {
        auto [list, after] = TRY(bundle_braces(unit, text));
        imported.names = TRY(bundle_bindings(unit, list));
        from = after;
    }
    if (!from.starts_with("from "))
        return fail(fmt::format("{}: cannot read the import \"{}\"", unit, text));
    imported.from = TRY(bundle_source(unit, from.substr(5)));
    return imported;
}

// `export { ... }` (and `from ...`) without its keyword and semicolon.
Result<std::vector<BundleExport>> bundle_export_list(std::string_view unit, std::string_view text) {
    auto [list, after] = TRY(bundle_braces(unit, text));
    std::string from;
    if (!after.empty()) {
        if (!after.starts_with("from "))
            return fail(fmt::format("{}: cannot read the export \"{}\"", unit, text));
        from = TRY(bundle_source(unit, after.substr(5)));
    }
    std::vector<BundleExport> exports;
    // `export { local as name }`: the binding is the left-hand one.
    for (auto& binding : TRY(bundle_bindings(unit, list)))
        exports.push_back({std::move(binding.local), std::move(binding.name), from});
    return exports;
}

// The name a declaration after `export ` declares; empty when it is not one
// of the forms understood.
std::string_view bundle_declared(std::string_view declaration) {
    // "export let", "export var" and "export default" match none of these, so bundle_parse refuses
    // them.
    for (const std::string_view keyword : {"async function", "function", "class", "const"}) {
        if (!declaration.starts_with(keyword)) continue;
        std::string_view rest = declaration.substr(keyword.size());
        if (keyword.ends_with("function") && bundle_trim(rest).starts_with("*"))
            rest = bundle_trim(rest).substr(1);
        // The keyword must end here, so "constant" is not read as const. For "const { a } = b" the
        // name comes back empty, which the caller refuses as well.
        if (rest.empty() || (rest.front() != ' ' && rest.front() != '*')) return {};
        return bundle_take_ident(rest).first;
    }
    return {};
}

// One module's imports, exports and body: its lines with the import and
// export-list statements taken out and `export ` taken off declarations.
Result<BundleModule> bundle_parse(const assets::EmbeddedText& file) {
    BundleModule unit{.name = std::string(file.name), .body = {}, .imports = {}, .exports = {}};
    std::string_view text = file.text;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(0, end);
        // Looks only at the start of a line: an indented statement goes into the body unchanged,
        // and so does a dynamic "import(".
        const bool is_import = line.starts_with("import ") || line.starts_with("import{");
        const bool is_export = line.starts_with("export ");
        if (!is_import && !is_export) {
            unit.body.append(line);
            text.remove_prefix(end);
            continue;
        }
        // A declaration keeps its place in the body and loses only the word export; its further
        // lines follow as ordinary ones.
        if (is_export && !bundle_trim(line.substr(7)).starts_with("{")) {
            const std::string_view rest = bundle_trim(line.substr(7));
            const std::string_view name = bundle_declared(rest);
            if (!bundle_is_ident(name))
                return fail(fmt::format("{}: cannot bundle \"{}\"", unit.name, bundle_trim(line)));
            unit.exports.push_back({std::string(name), std::string(name), {}});
            unit.body.append(line.substr(7));
            text.remove_prefix(end);
            continue;
        }
        // A statement of its own, up to its semicolon (it may span lines).
        const std::size_t semicolon = text.find(';');
        // The semicolon is required. If it is forgotten, the statement runs on to the next one,
        // and the extra text makes bundle_source or the "from " test refuse it.
        if (semicolon == std::string_view::npos)
            return fail(fmt::format("{}: \"{}\" has no end", unit.name, bundle_trim(line)));
        // 6 is the length of "import" alone, as a brace may follow it directly; 7 includes the
        // blank after "export", which the line test demanded.
        const std::string_view statement = text.substr(is_import ? 6 : 7, semicolon - (is_import ? 6 : 7));
        if (is_import) {
            unit.imports.push_back(TRY(bundle_import(unit.name, statement)));
        } else {
            for (auto& exported : TRY(bundle_export_list(unit.name, statement)))
                unit.exports.push_back(std::move(exported));
        }
        // Reading goes on right behind the semicolon, so anything else on that line is treated as
        // a line of its own.
        text.remove_prefix(semicolon + 1);
        if (text.starts_with("\n")) text.remove_prefix(1);
    }
    return unit;
}

bool bundle_exports(const BundleModule& unit, std::string_view name) {
    return std::ranges::any_of(unit.exports, [&](const BundleExport& e) { return e.name == name; });
}

// Orders and writes the modules: call add once with the entry and an empty path, then take.
// Modules the entry does not reach are neither checked nor written.
class Bundler {
  public:
    explicit Bundler(std::map<std::string, BundleModule, std::less<>> modules)
        : modules_(std::move(modules)) {}

    // Appends `name` after everything it imports; `path` is the chain of
    // importers being visited.
    Result<void> add(std::string_view name, std::vector<std::string>& path) {
        // When two modules import the same third one, its second visit ends here, so it is written
        // and run once.
        if (std::ranges::find(done_, name) != done_.end()) return {};
        // With path a.mjs, b.mjs and name a.mjs, the message shows "a.mjs → b.mjs → a.mjs".
        // Without this test the recursion would not end.
        if (std::ranges::find(path, name) != path.end()) {
            std::string cycle;
            for (auto it = std::ranges::find(path, name); it != path.end(); ++it) cycle += *it + " → ";
            return fail(fmt::format("the page's modules import each other in a cycle: {}{}", cycle, name));
        }
        const auto found = modules_.find(name);
        if (found == modules_.end())
            return fail(fmt::format("{} imports ./{}, which is not among the page's modules",
                                    path.empty() ? "the page" : path.back(), name));
        const BundleModule& unit = found->second;
        path.emplace_back(name);
        // Dependencies are written first because the finished script runs from top to bottom and a
        // const cannot be read before its line has run. Re-exports count as dependencies, since
        // append reads them from the other module's object.
        for (const BundleImport& imported : unit.imports) TRY(add(imported.from, path));
        for (const BundleExport& exported : unit.exports)
            if (!exported.from.empty()) TRY(add(exported.from, path));
        path.pop_back();
        // Must follow the add calls above: check looks up each source module without testing the
        // result, and their success proves that the module is there.
        TRY(check(unit));
        done_.emplace_back(name);
        append(unit);
        return {};
    }

    std::string take() { return std::move(out_); }

  private:
    // Every name taken from another module is one that module exports, and no
    // name is exported twice.
    Result<void> check(const BundleModule& unit) const {
        const auto from = [&](const std::string& name) -> const BundleModule& {
            return modules_.find(name)->second;
        };
        // A "* as" import lists no names and so passes unchecked; a member that does not exist is
        // undefined when the page runs.
        for (const BundleImport& imported : unit.imports)
            for (const BundleBinding& binding : imported.names)
                if (!bundle_exports(from(imported.from), binding.name))
                    return fail(fmt::format("{} imports {} from ./{}, which does not export it",
                                            unit.name, binding.name, imported.from));
        for (std::size_t i = 0; i < unit.exports.size(); ++i) {
            const BundleExport& exported = unit.exports[i];
            if (!exported.from.empty() && !bundle_exports(from(exported.from), exported.local))
                return fail(fmt::format("{} exports {} from ./{}, which does not export it", unit.name,
                                        exported.local, exported.from));
            // Compares with the earlier exports only, which covers each pair once. In an object
            // literal a repeated key would silently keep the last value.
            for (std::size_t j = 0; j < i; ++j)
                if (unit.exports[j].name == exported.name)
                    return fail(fmt::format("{} exports {} twice", unit.name, exported.name));
        }
        return {};
    }

    void append(const BundleModule& unit) {
        // The function gives each module a scope of its own, so two modules may use the same
        // top-level name. A module a.mjs with "export const n = 1;" becomes a const kyv_module_a
        // whose function holds "const n = 1;" and returns a frozen { n: n }.
        out_ += fmt::format("const {} = (() => {{\n", bundle_scope_name(unit.name));
        for (const BundleImport& imported : unit.imports) {
            if (!imported.space.empty()) {
                out_ += fmt::format("const {} = {};\n", imported.space, bundle_scope_name(imported.from));
                continue;
            }
            std::string names;
            // "b as c" becomes "b: c", the renaming form of a destructuring pattern.
            for (const BundleBinding& binding : imported.names)
                names += fmt::format("{}{}: {}", names.empty() ? "" : ", ", binding.name, binding.local);
            out_ += fmt::format("const {{ {} }} = {};\n", names, bundle_scope_name(imported.from));
        }
        out_ += unit.body;
        // Keeps the return on a line of its own; a body ending in a // comment without a line end
        // would otherwise swallow it.
        if (!out_.ends_with('\n')) out_ += '\n';
        std::string names;
        for (const BundleExport& exported : unit.exports) {
            const std::string value = exported.from.empty()
                                          ? exported.local
                                          : fmt::format("{}.{}", bundle_scope_name(exported.from),
                                                        exported.local);
            names += fmt::format("{}{}: {}", names.empty() ? "" : ", ", exported.name, value);
        }
        // The values are read once, when the body has run. Unlike a real ES module binding, a
        // variable changed later keeps its old value for importers.
        out_ += fmt::format("return Object.freeze({{ {} }});\n}})();\n", names);
    }

    // std::less<> allows find with a string_view, without building a string.
    std::map<std::string, BundleModule, std::less<>> modules_;
    std::vector<std::string> done_;
    std::string out_;
};

// `text` with its one `marker` replaced by `with`.
Result<std::string> replace_marker(std::string text, std::string_view marker, std::string_view with) {
    // The second search starts one character on, so even an overlapping repeat counts; a marker
    // found nowhere or twice is refused.
    const std::size_t at = text.find(marker);
    if (at == std::string::npos || text.find(marker, at + 1) != std::string::npos)
        return fail(fmt::format("the page template must hold {} exactly once", marker));
    text.replace(at, marker.size(), with);
    return text;
}

}  // namespace

Result<std::string> bundle_modules(std::span<const assets::EmbeddedText> modules,
                                   std::string_view entry) {
    std::map<std::string, BundleModule, std::less<>> parsed;
    for (const assets::EmbeddedText& file : modules) {
        // Checks every module, reached by the entry or not, because bundle_scope_name relies on
        // the ending.
        if (!bundle_module_name(file.name))
            return fail(fmt::format("{}: a page module's name is letters, digits and _ and ends in .mjs",
                                    file.name));
        BundleModule unit = TRY(bundle_parse(file));
        // The key is copied from unit.name before the unit itself is moved into the map. If a name
        // comes twice, emplace keeps the first module.
        parsed.emplace(unit.name, std::move(unit));
    }
    Bundler bundler(std::move(parsed));
    std::vector<std::string> path;
    TRY(bundler.add(entry, path));
    return bundler.take();
}

Result<std::string> served_page(std::string_view page_template,
                                std::span<const assets::EmbeddedText> modules) {
    const std::string script = TRY(bundle_modules(modules, kEntryModule));
    const std::string lowered = text::to_ascii_lower(script);
    // HTML matches the closing tag in any letter case, hence the lowered copy; the script itself
    // goes in unchanged. The browser's HTML parser knows no JavaScript, so these texts are refused
    // inside strings and comments too.
    for (const std::string_view ending : {"</script", "<!--"})
        if (lowered.find(ending) != std::string::npos)
            return fail(fmt::format("the page's script holds \"{}\", which would end its element", ending));
    // A browser hashes the script element's exact text, so the template must have nothing but the
    // marker inside that element, not even a line break.
    const std::string hash = "sha256-" + util::base64(util::sha256(script));
    // The hash goes in while the text is still the template alone. With the script placed first, a
    // marker text inside it would be counted too, and changing it would make the hash wrong.
    std::string page = TRY(replace_marker(std::string(page_template), kScriptHashMarker, hash));
    return replace_marker(std::move(page), kScriptMarker, script);
}

}  // namespace kyv::remote::page

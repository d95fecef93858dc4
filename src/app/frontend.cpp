/*
 * Builds the gateway's asset list from the two embedded desktop texts and one module borrowed from
 * the phone page's set.
 */
#include "app/frontend.hpp"

#include <algorithm>

#include "remote/assets.hpp"

namespace kyv::app {

std::vector<shell::Asset> frontend_assets() {
    const auto modules = remote::assets::page_modules();
    const auto long_text =
        std::ranges::find(modules, frontend::kLongTextModule, &remote::assets::EmbeddedText::name);
    std::vector<shell::Asset> assets{
        {"index.html", "text/html; charset=utf-8", frontend::desktop_index_html()},
        {"app.js", "text/javascript; charset=utf-8", frontend::desktop_app_js()},
    };
    // The end iterator must not be dereferenced; when no module has that name, the list holds just
    // the two desktop entries.
    if (long_text != modules.end())
        assets.push_back({std::string(frontend::kLongTextModule), "text/javascript; charset=utf-8",
                          long_text->text});
    return assets;
}

}  // namespace kyv::app

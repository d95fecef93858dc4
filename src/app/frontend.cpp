#include "app/frontend.hpp"

namespace kyv::app {

std::vector<shell::Asset> frontend_assets() {
    return {
        {"index.html", "text/html; charset=utf-8", std::string(frontend::desktop_index_html())},
        {"app.js", "text/javascript; charset=utf-8", std::string(frontend::desktop_app_js())},
    };
}

}  // namespace kyv::app

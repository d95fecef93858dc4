// The command table's rows for tools and commerce, in the order command_rows()
// lists them. Binding a row to its body: app/command_table_rows.hpp.
#include "app/command_table_rows.hpp"
#include "commerce/images.hpp"
#include "commerce/shop.hpp"
#include "tools/fs.hpp"
#include "tools/powershell.hpp"
#include "tools/processes.hpp"
#include "tools/web_search.hpp"

namespace kyv::app {
namespace {
using namespace kyv::command;
using enum CommandKind;

// No row here names any state, so a body gets its arguments and nothing else; one that came to
// need the database would have to add kDbPath to its row and take it as its first parameter. The
// file, process, PowerShell and web search rows, and the image rows that work on a picture, are
// wrapped in on_pool because they may wait long; the two image and search `_configured` rows are
// not. A new row that touches disk, network or a child process needs the wrapper too, or it holds
// up other commands.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("commerce_order_get", Sync, {},
        {u32_opt("targetId"), text_opt("selectorDim"), boolean_opt("selectorMinimize")},
        bind<commerce::shop::commerce_order_get>),
    row("commerce_orders_list", Sync, {}, {}, bind<commerce::shop::commerce_orders_list>),
    row("commerce_product_create", Sync, {},
        {text("title"), text("idempotencyKey")},
        bind<commerce::shop::commerce_product_create>),
    row("commerce_product_delete", Sync, {},
        {u32_opt("targetId"), text_opt("targetName"), text("idempotencyKey")},
        bind<commerce::shop::commerce_product_delete>),
    row("commerce_product_detail", Sync, {},
        {u32_opt("targetId"), text_opt("targetName"), text_opt("selectorDim"),
         boolean_opt("selectorMinimize")},
        bind<commerce::shop::commerce_product_detail>),
    row("commerce_product_get", Sync, {}, {u32("id")}, bind<commerce::shop::commerce_product_get>),
    row("commerce_product_rename", Sync, {},
        {u32_opt("targetId"), text_opt("targetName"), text("newTitle"), text("idempotencyKey")},
        bind<commerce::shop::commerce_product_rename>),
    row("commerce_products_list", Sync, {}, {}, bind<commerce::shop::commerce_products_list>),
    row("commerce_store_configured", Sync, {}, {}, bind<commerce::shop::commerce_store_configured>),
    row("commerce_store_reset", Sync, {}, {}, bind<commerce::shop::commerce_store_reset>),
    on_pool(row("fs_create_folder", Sync, {}, {text("path")}, bind<tools::fs_create_folder>)),
    on_pool(row("fs_delete_path", Sync, {}, {text("path")}, bind<tools::fs_delete_path>)),
    on_pool(row("fs_exists", Sync, {}, {text("path")}, bind<tools::fs_exists>)),
    on_pool(row("fs_list_dir", Sync, {}, {text("path"), text_opt("extensionFilter")},
                bind<tools::fs_list_dir>)),
    on_pool(row("fs_move_files", Sync, {}, {text_list("paths"), text("destDir")},
                bind<tools::fs_move_files>)),
    on_pool(row("image_create", Sync, {},
                {text("prompt"), u32("width"), u32("height"), u32("quantity")},
                bind<commerce::images::image_create>)),
    row("image_engine_configured", Sync, {}, {}, bind<commerce::images::image_engine_configured>),
    on_pool(row("image_upscale", Sync, {}, {text("path")}, bind<commerce::images::image_upscale>)),
    on_pool(row("image_verify", Sync, {}, {text("path")}, bind<commerce::images::image_verify>)),
    on_pool(row("process_find_by_name", Sync, {}, {text("name")}, bind<tools::process_find_by_name>)),
    on_pool(row("process_kill_by_name", Sync, {}, {text("name")}, bind<tools::process_kill_by_name>)),
    on_pool(row("process_launch", Sync, {}, {text("appPathOrName")}, bind<tools::process_launch>)),
    on_pool(row("process_list", Sync, {}, {}, bind<tools::process_list>)),
    on_pool(row("run_powershell", Sync, {}, {text("command")}, bind<tools::run_powershell>)),
    on_pool(row("web_search", Sync, {},
                {text("query"), text("vertical", tools::vertical_words), record_list("filters", "SearchFilterArg"),
                 text_opt("sort", tools::sort_words), u32_opt("limit")},
                bind<tools::web_search>)),
    row("web_search_configured", Sync, {}, {}, bind<tools::web_search_configured>),
    // clang-format on
};
// Guards against a name used twice among these rows, at compile time: were a second "fs_exists"
// added, the comparison would reach a throw, which is no constant expression, and the build would
// fail. Names of other families are not looked at here.
static_assert(distinct_names(kRows));

}  // namespace

// The lookup reaches these rows through this function alone. The other families' files also call
// their table kRows; the unnamed namespace keeps those from colliding, so this function's name is
// what has to be unique.
std::span<const command::StoredRow> tools_rows() {
    // Hands out the stored form of the rows, made from kRows as a template argument, and not kRows
    // itself; a row added above is therefore included with no second list to keep in step.
    return command::stored_rows<kRows>;
}

}  // namespace kyv::app

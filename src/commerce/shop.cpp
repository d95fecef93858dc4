/*
 * Keeps a shop of products in memory and answers reads and changes on it. The commerce_ functions
 * at the end pass the process environment to the one DevStore, whose commands first check that the
 * store is enabled and then, where they touch products, take the mutex. The three changes share
 * one key map and one path: check arguments, answer a repeated key from its record, settle the id,
 * apply an injected fault, then change the products and record the key. Orders come from a
 * constant table and touch none of that state.
 */
#include "commerce/shop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "text/text.hpp"
#include "tools/tool_error.hpp"

namespace kyv::commerce::shop {
namespace {

using nlohmann::ordered_json;
using tools::ToolErrorCode;

// The error side of a Result here is plain text, so the code and message are rendered into one
// string at this point; callers see the code as part of that text.
std::unexpected<std::string> tool_fail(ToolErrorCode code, std::string message) {
    return std::unexpected(tools::ToolError{code, std::move(message)}.text());
}

std::unexpected<std::string> invalid(std::string message) {
    return tool_fail(ToolErrorCode::InvalidState, std::move(message));
}

// The variable's value trimmed, when it is set and valid UTF-8.
std::optional<std::string> trimmed_var(const platform::EnvReader& env, const char* name) {
    auto value = env(name);
    if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
    return std::string(text::trim(*value));
}

enum class Fault { None, Claim, RenameClaim, DeleteClaim, WrongTarget };

// Compares the trimmed word case-sensitively, so " claim " selects a fault while "Claim" does not.
// An unset, invalid or unknown word means normal behaviour. The changes call this after their
// arguments and target have been accepted, so a bad request fails the same way with or without a
// fault.
Fault fault_mode(const platform::EnvReader& env) {
    const auto word = trimmed_var(env, "KYV_DEVSTORE_SABOTAGE");
    if (!word) return Fault::None;
    if (*word == "claim") return Fault::Claim;
    if (*word == "rename-claim") return Fault::RenameClaim;
    if (*word == "delete-claim") return Fault::DeleteClaim;
    if (*word == "wrong-target") return Fault::WrongTarget;
    return Fault::None;
}

Result<void> check_enabled(const platform::EnvReader& env) {
    if (!DevStore::configured(env)) return invalid("no store configured");
    return {};
}

// Rejects a key that is empty or blank but returns the rest unchanged: "k1" and " k1" are
// different keys. The changes use this as a check and look up the key as it was passed.
Result<std::string> checked_key(const std::string& key) {
    if (text::trim(key).empty()) return invalid("mutation without an idempotency key");
    return key;
}

std::string in_quotes(std::string_view name) {
    return fmt::format("\"{}\"", name);
}

// Position matters: order() takes the last entry as the most recent and the first as the oldest,
// so a new order has to be placed by age.
const std::array<Order, 2> kOrders = {{{5001, "Order #5001", 45.0}, {5002, "Order #5002", 12.5}}};

}  // namespace

// Keys come out in insertion order, because ordered_json keeps it. A product with nothing but its
// id and title becomes {"id":1001,"title":"Mug"}.
void to_json(ordered_json& out, const Product& product) {
    out = ordered_json{{"id", product.id}, {"title", product.title}};
    if (product.price) out["price"] = *product.price;
    if (product.sku) out["sku"] = *product.sku;
    if (product.quantity) out["quantity"] = *product.quantity;
}

void to_json(ordered_json& out, const Order& order) {
    out = ordered_json{{"id", order.id}, {"label", order.label}};
    if (order.total) out["total"] = *order.total;
}

// Built on the first call, which the language makes thread-safe for a local static, and shared by
// all later calls.
DevStore& DevStore::instance() {
    static DevStore store;
    return store;
}

bool DevStore::configured(const platform::EnvReader& env) {
    // An unset or invalid variable gives an empty optional, which compares unequal to "1" and so
    // leaves the store disabled. " 1 " enables it; "true" does not.
    return trimmed_var(env, "KYV_DEVSTORE") == "1";
}

// Products, keys and the id counter go together under one lock. Ids restart at 1001, so a key kept
// from before the reset would point at an unrelated new product with the same id.
void DevStore::reset() {
    std::lock_guard lock(mutex_);
    products_.clear();
    keys_.clear();
    next_id_ = kFirstId;
}

// Takes no lock itself: the caller must hold mutex_ and keep holding it while using the iterator,
// which a later insert or erase can invalidate. Returns end() for an unknown id.
std::vector<Product>::iterator DevStore::find(std::uint32_t id) {
    return std::ranges::find(products_, id, &Product::id);
}

// Turns an id or a title into the id of a product that exists. The caller must already hold
// mutex_; as long as it keeps the lock, find() on the result cannot return end(), which rename,
// remove and detail rely on when they dereference it.
Result<std::uint32_t> DevStore::resolve(std::optional<std::uint32_t> target_id,
                                        const std::optional<std::string>& target_name) const {
    // Equal flags mean both or neither were given, and both cases are refused.
    if (target_id.has_value() == target_name.has_value())
        return invalid("mutation without a resolved target");
    if (target_id) {
        if (std::ranges::find(products_, *target_id, &Product::id) == products_.end())
            return tool_fail(ToolErrorCode::NotFound, fmt::format("no product #{}", *target_id));
        return *target_id;
    }
    // Titles need not be unique, as create() accepts a title already in use. Matches are therefore
    // counted before one is taken: with two products titled "Mug", the name "Mug" is refused
    // instead of changing whichever comes first. The comparison is exact, without trimming the
    // given name.
    const auto named = std::ranges::count(products_, *target_name, &Product::title);
    if (named == 0)
        return tool_fail(ToolErrorCode::NotFound, "no product named " + in_quotes(*target_name));
    if (named > 1) {
        return invalid(
            fmt::format("{} products are named {} \u2014 use the list and pick by position", named,
                        in_quotes(*target_name)));
    }
    return std::ranges::find(products_, *target_name, &Product::title)->id;
}

Result<std::vector<Product>> DevStore::list(const platform::EnvReader& env) {
    TRY(check_enabled(env));
    std::lock_guard lock(mutex_);
    // The result is a copy made while the lock is held, so later changes do not affect it.
    return products_;
}

Result<std::optional<Product>> DevStore::get(const platform::EnvReader& env, std::uint32_t id) {
    TRY(check_enabled(env));
    std::lock_guard lock(mutex_);
    const auto it = find(id);
    // An unknown id is a successful reply holding nothing, unlike resolve(), which reports
    // NotFound.
    if (it == products_.end()) return std::optional<Product>();
    return std::optional<Product>(*it);
}

Result<std::vector<Product>> DevStore::create(const platform::EnvReader& env,
                                              std::string_view title, const std::string& key) {
    TRY(check_enabled(env));
    const std::string trimmed(text::trim(title));
    if (trimmed.empty()) return invalid("empty product title");
    TRY(checked_key(key));
    std::lock_guard lock(mutex_);
    // A repeated key creates nothing and uses up no id. If "Mug" with key k1 made 1001, then " Mug
    // " with k1 returns 1001 again, as titles are compared after trimming, while "Cup" with k1 is
    // refused.
    if (const auto record = keys_.find(key); record != keys_.end()) {
        const auto it = find(record->second);
        if (it == products_.end())
            return tool_fail(ToolErrorCode::ToolFailure, "idempotency record without a product");
        if (it->title != trimmed) return invalid("idempotency key reused with different content");
        return std::vector{*it};
    }
    // The counter is 64 bits wide so that it can pass the 32-bit limit without wrapping. Id
    // 4294967295 is still handed out; the counter then stands at 4294967296 and the next create
    // fails here instead of reusing an id from 0.
    if (next_id_ > std::numeric_limits<std::uint32_t>::max())
        return tool_fail(ToolErrorCode::ToolFailure, "product ids are exhausted");
    Product product;
    product.id = static_cast<std::uint32_t>(next_id_++);
    product.title = trimmed;
    // The reply looks like a success, but neither product nor key is stored. The id is already
    // spent: if this claims 1001, the next create gets 1002. A repeat with the same key is treated
    // as a new request.
    if (fault_mode(env) == Fault::Claim) return std::vector{product};
    keys_.emplace(key, product.id);
    products_.push_back(product);
    return std::vector{product};
}

Result<std::vector<Product>> DevStore::rename(const platform::EnvReader& env,
                                              std::optional<std::uint32_t> target_id,
                                              const std::optional<std::string>& target_name,
                                              std::string_view new_title, const std::string& key) {
    TRY(check_enabled(env));
    const std::string trimmed(text::trim(new_title));
    if (trimmed.empty()) return invalid("empty new title");
    TRY(checked_key(key));
    std::lock_guard lock(mutex_);
    // This has to come before resolve(). After a rename by name the old title may be gone, so
    // resolving first would answer a repeat with NotFound.
    if (const auto record = keys_.find(key); record != keys_.end()) {
        const auto it = find(record->second);
        if (it == products_.end() || it->title != trimmed)
            return invalid("idempotency key reused with different content");
        return std::vector{*it};
    }
    Product renamed;
    renamed.id = TRY(resolve(target_id, target_name));
    renamed.title = trimmed;
    // The target has been resolved, so the claimed id is real, but the stored title stays as it
    // was and the key is not recorded.
    if (fault_mode(env) == Fault::RenameClaim) return std::vector{renamed};
    find(renamed.id)->title = trimmed;
    keys_.emplace(key, renamed.id);
    return std::vector{renamed};
}

Result<std::vector<Product>> DevStore::remove(const platform::EnvReader& env,
                                              std::optional<std::uint32_t> target_id,
                                              const std::optional<std::string>& target_name,
                                              const std::string& key) {
    TRY(check_enabled(env));
    TRY(checked_key(key));
    std::lock_guard lock(mutex_);
    // Checked before resolve() because the target of a completed delete no longer exists. With the
    // product gone, the record supplies just its id, so the repeated reply has an empty title.
    if (const auto record = keys_.find(key); record != keys_.end()) {
        Product answered;
        answered.id = record->second;
        return std::vector{answered};
    }
    const std::uint32_t id = TRY(resolve(target_id, target_name));
    // A copy, since the reply still needs the product after it has been erased from the vector.
    const Product before = *find(id);
    switch (fault_mode(env)) {
        case Fault::DeleteClaim:
            return std::vector{before};
        // Erases the first product with another id and reports the requested one as removed. With
        // 1001 and 1002 stored, deleting 1002 drops 1001 and answers 1002. If the target is the
        // sole product, nothing is erased. The key is not recorded in either case.
        case Fault::WrongTarget: {
            const auto other =
                std::ranges::find_if(products_, [&](const Product& p) { return p.id != id; });
            if (other != products_.end()) products_.erase(other);
            return std::vector{before};
        }
        default:
            break;
    }
    products_.erase(find(id));
    keys_.emplace(key, id);
    return std::vector{before};
}

// Reads one product by id, by name, or as the highest or lowest in a dimension. A missing id or
// name is an error from resolve(), while a selection that finds no candidate gives an empty list.
Result<std::vector<Product>> DevStore::detail(const platform::EnvReader& env,
                                              std::optional<std::uint32_t> target_id,
                                              const std::optional<std::string>& target_name,
                                              const std::optional<std::string>& selector_dim,
                                              std::optional<bool> selector_minimize) {
    TRY(check_enabled(env));
    std::lock_guard lock(mutex_);
    // The three flags are added as 0 or 1, so a sum of 1 means exactly one way was given; 0 and 2
    // or more are refused.
    const int named_ways =
        int{target_id.has_value()} + int{target_name.has_value()} + int{selector_dim.has_value()};
    if (named_ways != 1) return invalid("product-detail read without exactly one resolved target");
    if (target_id || target_name) {
        const std::uint32_t id = TRY(resolve(target_id, target_name));
        return std::vector{*find(id)};
    }
    // Both lambdas capture nothing, so they convert to this plain function pointer and the loop
    // below serves either dimension. A new dimension needs one more branch that sets it.
    std::optional<double> (*value_of)(const Product&) = nullptr;
    if (*selector_dim == "price") {
        value_of = [](const Product& p) { return p.price; };
    } else if (*selector_dim == "inventory") {
        // The return type is spelled out because the two returns, nullopt and a double, would not
        // deduce to one type. A double holds every 32-bit quantity exactly, so the comparison
        // loses nothing.
        value_of = [](const Product& p) -> std::optional<double> {
            if (!p.quantity) return std::nullopt;
            return static_cast<double>(*p.quantity);
        };
    } else {
        return invalid("unsupported product selector dimension");
    }
    // Without a direction the highest value is chosen.
    const bool lowest = selector_minimize.value_or(false);
    const Product* best = nullptr;
    for (const Product& p : products_) {
        const auto v = value_of(p);
        // Products lacking the value are passed over, so best can only point at one that has it,
        // and dereferencing value_of(*best) below is valid.
        if (!v) continue;
        // Strictly better only, so the earliest of equal values wins.
        if (!best || (lowest ? *v < *value_of(*best) : *v > *value_of(*best))) best = &p;
    }
    // Reached with no candidate when no product has the value, as with those made by create(),
    // which sets neither price nor quantity.
    if (!best) return std::vector<Product>();
    return std::vector{*best};
}

// Needs no lock, as the table is constant and separate from the products.
Result<std::vector<Order>> DevStore::orders(const platform::EnvReader& env) {
    TRY(check_enabled(env));
    return std::vector<Order>(kOrders.begin(), kOrders.end());
}

Result<std::vector<Order>> DevStore::order(const platform::EnvReader& env,
                                           std::optional<std::uint32_t> target_id,
                                           const std::optional<std::string>& selector_dim,
                                           std::optional<bool> selector_minimize) {
    TRY(check_enabled(env));
    if (target_id.has_value() == selector_dim.has_value())
        return invalid("order read without exactly one resolved target");
    if (target_id) {
        const auto it = std::ranges::find(kOrders, *target_id, &Order::id);
        if (it == kOrders.end())
            return tool_fail(ToolErrorCode::NotFound, fmt::format("no order #{}", *target_id));
        return std::vector{*it};
    }
    if (*selector_dim != "recency") return invalid("unsupported order selector dimension");
    // Picks by position in kOrders: minimizing recency gives 5001, while false or no direction
    // gives 5002.
    return std::vector{selector_minimize.value_or(false) ? kOrders.front() : kOrders.back()};
}

// The environment reader is passed on each call, so a change of the variable takes effect without
// a restart or a reset.
bool commerce_store_configured() {
    return DevStore::configured(platform::process_env);
}

void commerce_store_reset() {
    DevStore::instance().reset();
}

Result<std::vector<Product>> commerce_products_list() {
    return DevStore::instance().list(platform::process_env);
}

Result<std::optional<Product>> commerce_product_get(std::uint32_t id) {
    return DevStore::instance().get(platform::process_env, id);
}

Result<std::vector<Product>> commerce_product_create(std::string title,
                                                     std::string idempotency_key) {
    return DevStore::instance().create(platform::process_env, title, idempotency_key);
}

Result<std::vector<Product>> commerce_product_rename(std::optional<std::uint32_t> target_id,
                                                     std::optional<std::string> target_name,
                                                     std::string new_title,
                                                     std::string idempotency_key) {
    return DevStore::instance().rename(platform::process_env, target_id, target_name, new_title,
                                       idempotency_key);
}

Result<std::vector<Product>> commerce_product_delete(std::optional<std::uint32_t> target_id,
                                                     std::optional<std::string> target_name,
                                                     std::string idempotency_key) {
    return DevStore::instance().remove(platform::process_env, target_id, target_name,
                                       idempotency_key);
}

Result<std::vector<Product>> commerce_product_detail(std::optional<std::uint32_t> target_id,
                                                     std::optional<std::string> target_name,
                                                     std::optional<std::string> selector_dim,
                                                     std::optional<bool> selector_minimize) {
    return DevStore::instance().detail(platform::process_env, target_id, target_name, selector_dim,
                                       selector_minimize);
}

Result<std::vector<Order>> commerce_orders_list() {
    return DevStore::orders(platform::process_env);
}

// Calls the static member directly, so reading orders does not construct the process's store.
Result<std::vector<Order>> commerce_order_get(std::optional<std::uint32_t> target_id,
                                              std::optional<std::string> selector_dim,
                                              std::optional<bool> selector_minimize) {
    return DevStore::order(platform::process_env, target_id, selector_dim, selector_minimize);
}

}  // namespace kyv::commerce::shop

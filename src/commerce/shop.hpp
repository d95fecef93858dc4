// The development commerce store: a small shop that lives only in memory, so
// that what an agent does to a shop (list, read, create, rename, delete,
// pick by a criterion) can be exercised and checked without a real one. It
// answers only while KYV_DEVSTORE is "1" (trimmed); KYV_DEVSTORE_SABOTAGE
// ("claim", "rename-claim", "delete-claim", "wrong-target", exactly) makes
// chosen changes report success without doing what they report, so checks
// of whether a change really happened can be exercised. Both are read on
// every call. Every change names one resolved target where it has one and
// carries an idempotency key, so a repeated request does not act twice.
// Failures are tool error texts ("INVALID_STATE: no store configured").
//
// One DevStore per process (`instance()`), one mutex held for each command's
// whole look at the store. Nothing is written to disk.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "util/result.hpp"

namespace kyv::commerce::shop {

// A product; the store itself only ever sets id and title. Absent fields are
// left out of the JSON, not written as null.
struct Product {
    std::uint32_t id = 0;
    std::string title;
    std::optional<double> price;
    std::optional<std::string> sku;
    std::optional<std::uint32_t> quantity;
};
void to_json(nlohmann::ordered_json& out, const Product& product);

// One of the two fixed orders, 5001 and 5002.
struct Order {
    std::uint32_t id = 0;
    std::string label;
    std::optional<double> total;
};
void to_json(nlohmann::ordered_json& out, const Order& order);

class DevStore {
  public:
    // Product ids count from `first_id` (1001; a test may start elsewhere),
    // and from 1001 again after a reset.
    explicit DevStore(std::uint64_t first_id = kFirstId) : next_id_(first_id) {}

    // The process's store.
    static DevStore& instance();

    static bool configured(const platform::EnvReader& env);
    // Works whether or not the store is enabled.
    void reset();

    Result<std::vector<Product>> list(const platform::EnvReader& env);
    Result<std::optional<Product>> get(const platform::EnvReader& env, std::uint32_t id);
    Result<std::vector<Product>> create(const platform::EnvReader& env, std::string_view title,
                                        const std::string& key);
    Result<std::vector<Product>> rename(const platform::EnvReader& env,
                                        std::optional<std::uint32_t> target_id,
                                        const std::optional<std::string>& target_name,
                                        std::string_view new_title, const std::string& key);
    Result<std::vector<Product>> remove(const platform::EnvReader& env,
                                        std::optional<std::uint32_t> target_id,
                                        const std::optional<std::string>& target_name,
                                        const std::string& key);
    Result<std::vector<Product>> detail(const platform::EnvReader& env,
                                        std::optional<std::uint32_t> target_id,
                                        const std::optional<std::string>& target_name,
                                        const std::optional<std::string>& selector_dim,
                                        std::optional<bool> selector_minimize);

    static Result<std::vector<Order>> orders(const platform::EnvReader& env);
    static Result<std::vector<Order>> order(const platform::EnvReader& env,
                                            std::optional<std::uint32_t> target_id,
                                            const std::optional<std::string>& selector_dim,
                                            std::optional<bool> selector_minimize);

  private:
    static constexpr std::uint64_t kFirstId = 1001;

    Result<std::uint32_t> resolve(std::optional<std::uint32_t> target_id,
                                  const std::optional<std::string>& target_name) const;
    std::vector<Product>::iterator find(std::uint32_t id);

    std::mutex mutex_;
    std::vector<Product> products_;
    std::unordered_map<std::string, std::uint32_t> keys_;  // idempotency key -> product id
    std::uint64_t next_id_;
};

// Command bodies, on the process's store and environment.
bool commerce_store_configured();
void commerce_store_reset();
Result<std::vector<Product>> commerce_products_list();
Result<std::optional<Product>> commerce_product_get(std::uint32_t id);
Result<std::vector<Product>> commerce_product_create(std::string title,
                                                     std::string idempotency_key);
Result<std::vector<Product>> commerce_product_rename(std::optional<std::uint32_t> target_id,
                                                     std::optional<std::string> target_name,
                                                     std::string new_title,
                                                     std::string idempotency_key);
Result<std::vector<Product>> commerce_product_delete(std::optional<std::uint32_t> target_id,
                                                     std::optional<std::string> target_name,
                                                     std::string idempotency_key);
Result<std::vector<Product>> commerce_product_detail(std::optional<std::uint32_t> target_id,
                                                     std::optional<std::string> target_name,
                                                     std::optional<std::string> selector_dim,
                                                     std::optional<bool> selector_minimize);
Result<std::vector<Order>> commerce_orders_list();
Result<std::vector<Order>> commerce_order_get(std::optional<std::uint32_t> target_id,
                                              std::optional<std::string> selector_dim,
                                              std::optional<bool> selector_minimize);

}  // namespace kyv::commerce::shop

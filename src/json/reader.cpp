#include "json/reader.hpp"

#include <optional>
#include <unordered_set>

#include <fmt/format.h>

namespace kyv::json {
namespace {

enum class OnDuplicate : std::uint8_t { Refuse, Report };

// nlohmann's SAX events turned into a value, as its own DOM parser builds it,
// with the depth bound and the duplicate-key rule applied on the way.
template <class Json>
class Builder {
  public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    Builder(ReadOptions options, OnDuplicate on_duplicate)
        : options_(options), on_duplicate_(on_duplicate) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t& /*as_written*/) {
        return put(Json(value));
    }
    bool string(string_t& value) { return put(Json(std::move(value))); }
    bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        Json& object = *open_.back();
        const bool at_root = open_.size() == 1;
        if (at_root) member_ = key;
        if (object.contains(key)) {
            if (on_duplicate_ == OnDuplicate::Refuse) {
                error_ = ReadError::duplicate_key(key);
                return false;
            }
            if (reported_.insert(member_).second) duplicates_.push_back({member_, key});
        }
        slot_ = &object[key];
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& e) {
        // what() is "[json.exception.parse_error.101] parse error at line 1, ...".
        std::string_view text = e.what();
        if (text.starts_with('[')) {
            const auto end = text.find("] ");
            if (end != std::string_view::npos) text.remove_prefix(end + 2);
        }
        error_ = ReadError::syntax(std::string(text));
        return false;
    }

    std::optional<ReadError>& error() { return error_; }
    Json& root() { return root_; }
    std::vector<Duplicate>& duplicates() { return duplicates_; }

  private:
    // Places `value` where the parser stands: the root, the slot of the last
    // key, or the end of the open array. Returns where it now lives.
    Json* place(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            if (open_.size() == 1) member_ = std::to_string(parent.size());
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool put(Json&& value) {
        place(std::move(value));
        return true;
    }

    bool open(Json&& container) {
        if (open_.size() >= options_.max_depth) {
            error_ = ReadError::too_deep(options_.max_depth);
            return false;
        }
        // A parent never grows while a child is open, so the pointers into
        // it stay valid until the child closes.
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    ReadOptions options_;
    OnDuplicate on_duplicate_;
    Json root_;
    std::vector<Json*> open_;  // the open containers, the root first
    Json* slot_ = nullptr;     // where the value of the last key goes
    std::string member_;       // the member of the root being read
    std::unordered_set<std::string> reported_;
    std::vector<Duplicate> duplicates_;
    std::optional<ReadError> error_;
};

template <class Json>
Result<Json, ReadError> run(Builder<Json>& builder, std::string_view text) {
    const bool read = Json::sax_parse(text.begin(), text.end(), &builder);
    if (!read) {
        if (builder.error()) return std::unexpected(std::move(*builder.error()));
        return std::unexpected(ReadError::syntax("the reader stopped"));
    }
    return std::move(builder.root());
}

}  // namespace

std::string ReadError::text() const {
    switch (kind_) {
        case Kind::Syntax:
            return fmt::format("invalid JSON: {}", detail_);
        case Kind::TooDeep:
            return fmt::format("JSON nested deeper than {} levels", max_depth_);
        case Kind::DuplicateKey:
            return fmt::format("duplicate field `{}`", detail_);
    }
    return detail_;
}

Result<nlohmann::json, ReadError> read(std::string_view text, ReadOptions options) {
    Builder<nlohmann::json> builder(options, OnDuplicate::Refuse);
    return run(builder, text);
}

Result<nlohmann::ordered_json, ReadError> read_ordered(std::string_view text, ReadOptions options) {
    Builder<nlohmann::ordered_json> builder(options, OnDuplicate::Refuse);
    return run(builder, text);
}

Result<ReportedDocument, ReadError> read_reporting_duplicates(std::string_view text,
                                                              ReadOptions options) {
    Builder<nlohmann::json> builder(options, OnDuplicate::Report);
    auto value = run(builder, text);
    if (!value) return std::unexpected(std::move(value).error());
    return ReportedDocument{std::move(*value), std::move(builder.duplicates())};
}

}  // namespace kyv::json

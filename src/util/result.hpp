// Errors are values: a Result carries either the value or the error, by
// default the display text that reaches the operator (typed errors such as
// settings::SettingError take the second parameter). TRY(expr) unwraps a
// Result or returns its error.
//
// Result is std::expected under a name of its own, so that it can be
// [[nodiscard]]: a call whose Result is dropped does not compile (-Werror),
// and a deliberate drop says so with a cast to void.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kyv {

template <class T, class E = std::string>
class [[nodiscard]] Result : public std::expected<T, E> {
  public:
    using std::expected<T, E>::expected;
    Result() = default;
};

// Shorthand for the error side: `return fail("text");`.
inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace kyv

// Evaluates to the value of a Result (or void), or returns its error from the
// enclosing function. The error converts into the caller's error type.
#define TRY(expr)                                                                         \
    __extension__({                                                                       \
        auto&& kyv_try_result_ = (expr);                                                  \
        if (!kyv_try_result_) return std::unexpected(std::move(kyv_try_result_).error()); \
        std::move(kyv_try_result_).value();                                               \
    })

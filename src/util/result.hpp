// Errors are values: a Result carries either the value or the display text
// that reaches the operator. TRY(expr) unwraps a Result or returns its error.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kyv {

template <class T>
using Result = std::expected<T, std::string>;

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

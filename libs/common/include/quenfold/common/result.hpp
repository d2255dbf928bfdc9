#pragma once

#include <tl/expected.hpp>

#include <utility>

namespace quenfold::common {

// Every fallible call returns a Result; the API follows std::expected.
template <class T, class E> using Result = tl::expected<T, E>;

using tl::unexpected;

} // namespace quenfold::common

#define QF_RESULT_CONCAT_INNER(a, b) a##b
#define QF_RESULT_CONCAT(a, b) QF_RESULT_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function; the error converts to the
// enclosing function's error type.
#define QF_TRY(expression)                                                                         \
    do {                                                                                           \
        auto&& qf_try_result = (expression);                                                       \
        if (!qf_try_result) {                                                                      \
            return ::tl::unexpected(std::move(qf_try_result).error());                             \
        }                                                                                          \
    } while (false)

// `QF_TRY_ASSIGN(auto name, call())` declares `name` with the value of a successful Result, or
// returns its error from the enclosing function. `QF_TRY_ASSIGN(name, call())` assigns instead.
#define QF_TRY_ASSIGN(target, expression)                                                          \
    QF_TRY_ASSIGN_WITH(QF_RESULT_CONCAT(qf_try_result_, __LINE__), target, expression)
#define QF_TRY_ASSIGN_WITH(temporary, target, expression)                                          \
    auto temporary = (expression);                                                                 \
    if (!temporary) {                                                                              \
        return ::tl::unexpected(std::move(temporary).error());                                     \
    }                                                                                              \
    target = std::move(*temporary)

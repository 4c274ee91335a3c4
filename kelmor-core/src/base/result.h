// base/result.h — the one way errors travel: tl::expected values and two macros.
// Guarantees: no exception crosses a module border; an error converts into the
// caller's error type through that type's converting constructor.
// Pitfalls: KELMOR_ASSIGN_OR_RETURN declares its left side in the enclosing
// scope and cannot be used twice on one line; neither macro works in a
// function whose return type is not a tl::expected.
#pragma once

#include <tl/expected.hpp>

#include <string_view>
#include <utility>

namespace kelmor {

template <typename T, typename E>
using Result = tl::expected<T, E>;

using tl::unexpected;

// Dropping an error on purpose: the reason stays in the code, greppable.
template <typename R>
inline void ignore_error(R&& /*result*/, std::string_view /*why*/) {}

}  // namespace kelmor

#define KELMOR_CONCAT_INNER_(a, b) a##b
#define KELMOR_CONCAT_(a, b) KELMOR_CONCAT_INNER_(a, b)

#define KELMOR_TRY(expr) \
    do { \
        auto&& kelmor_try_r_ = (expr); \
        if (!kelmor_try_r_) return ::tl::unexpected(std::move(kelmor_try_r_).error()); \
    } while (0)

#define KELMOR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
    auto&& tmp = (expr); \
    if (!tmp) return ::tl::unexpected(std::move(tmp).error()); \
    lhs = std::move(tmp).value()

#define KELMOR_ASSIGN_OR_RETURN(lhs, expr) \
    KELMOR_ASSIGN_OR_RETURN_IMPL_(KELMOR_CONCAT_(kelmor_aor_, __LINE__), lhs, expr)

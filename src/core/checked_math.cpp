/*
 * Uses the compiler's overflow builtins because signed overflow is undefined in C++ and cannot be
 * tested for afterwards.
 */
#include "core/checked_math.h"

namespace core {

std::optional<qint64> checked_add(qint64 a, qint64 b)
{
    qint64 r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

std::optional<qint64> checked_mul(qint64 a, qint64 b)
{
    qint64 r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

} // namespace core

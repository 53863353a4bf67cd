#pragma once
// Display text for money, dates, byte counts and counted nouns, and the reading of whole numbers
// typed in any script. Pure functions, any thread.
#include <QDate>
#include <QString>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "core/error.h"
#include "core/json_io.h"

namespace core {

// The value of a text made only of Unicode decimal digits (any script), after one "+" or "-"
// when with_sign is set; none for anything else, an empty text or a value outside qint64.
std::optional<qint64> decimal_value(const QString &text, bool with_sign = true);

// A value that cannot be shown as a whole number (bad text, infinity, NaN, wrong type, none).
class FormatError : public Error {
public:
    using Error::Error;
};

// What format_price and plural accept: a whole number, a fractional number, a text holding a
// decimal integer, no value, or a JSON value holding one of these. Built implicitly at the call.
class DisplayNumber {
public:
    DisplayNumber() = default;       // no value
    DisplayNumber(std::nullopt_t) {} // no value
    template <std::integral T>
    requires(!std::same_as<T, bool>) DisplayNumber(T v)
    {
        // An unsigned count beyond qint64 would wrap to a negative amount; its digits are kept instead.
        if constexpr (std::is_unsigned_v<T>)
            if (std::uint64_t(v) > std::uint64_t(std::numeric_limits<qint64>::max())) {
                _value = QString::number(std::uint64_t(v));
                return;
            }
        _value = qint64(v);
    }
    DisplayNumber(bool) = delete; // a flag is no amount
    DisplayNumber(double v) : _value(v) {}
    DisplayNumber(const QString &text) : _value(text) {}
    DisplayNumber(const char *text) : _value(QString::fromUtf8(text)) {}
    DisplayNumber(const std::optional<qint64> &v);
    DisplayNumber(const Json &v); // booleans, lists and maps are "wrong type"

    bool is_none() const { return std::holds_alternative<std::monostate>(_value); }
    // Numerically zero: integer 0 or 0.0; a text never is.
    bool is_zero() const;
    // Sign and decimal digits of the value cut toward zero ("0" for zero, never "-0").
    // Throws FormatError when there is no whole number to be had.
    std::pair<bool, std::string> whole() const;

private:
    struct WrongType {};
    std::variant<std::monostate, qint64, double, QString, WrongType> _value;
};

// "12 345 ₽": groups of three with plain spaces, value cut toward zero; "—" for no value
// (dash_for_none) or for a numeric zero (dash_for_zero). Throws FormatError.
QString format_price(const DisplayNumber &value, bool dash_for_none = true, bool dash_for_zero = false);
// An ISO 8601 date or date-time as "dd.mm.yyyy hh:mm", clock fields as written (offset ignored);
// "—" for an empty or null text; anything unreadable comes back unchanged.
QString format_date(const QString &iso);
// The calendar date of an ISO 8601 date or date-time that format_date can read, as written
// (offset not applied); no value for anything else, the empty text included.
std::optional<QDate> iso_calendar_date(const QString &iso);
// "512 Б", "1.5 КБ", "1.5 МБ", "1.50 ГБ"; halves round to even, "." in every locale.
QString format_size(qint64 bytes_);
// The Russian noun form for n: one (1, 21), few (2-4, 22) or many (0, 5-20, 11-14). Throws FormatError.
QString plural(const DisplayNumber &n, const QString &one, const QString &few, const QString &many);

} // namespace core

/*
 * Turns amounts, dates and byte counts into display text, picks Russian noun forms, and reads
 * typed integers. Amounts and counts enter as a DisplayNumber, whose whole() reduces whatever it
 * holds to a sign and a string of digits; format_price and plural work on those digits, so values
 * wider than 64 bits need no arithmetic. Dates go through _parse_iso, which hands the clock part
 * to _parse_time; format_date and iso_calendar_date share that result and differ in what they
 * return for unreadable text. decimal_value stands apart, with its own digit loop that accepts
 * every script.
 */
#include "core/formatters.h"

#include <QDate>

#include <charconv>
#include <limits>
#include <cmath>
#include <system_error>

namespace core {
namespace {

const QString DASH = QStringLiteral("\u2014");

// Sign and digits of a whole number with its leading zeros dropped; "-0" becomes "0".
std::pair<bool, std::string> _normalised(bool negative, std::string digits)
{
    // "007" gives "7"; "000" has no other digit, so find_first_not_of returns npos and a single
    // "0" is kept. The sign is tested after this, which is how "-000" loses it.
    const auto first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? std::string("0") : digits.substr(first);
    return {negative && digits != "0", digits};
}

QString _shown(const QString &text) { return QStringLiteral("«%1»").arg(text); }

// Text holding an optionally signed decimal integer with blanks around it.
std::optional<std::pair<bool, std::string>> _parse_decimal(const QString &text)
{
    // Only outer blanks go: "12 345" is refused at its inner space. The digits stay text, so their
    // number is not limited by an integer type.
    const QString t = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) {
        negative = t[i] == QLatin1Char('-');
        ++i;
    }
    std::string digits;
    for (; i < t.size(); ++i) {
        const QChar c = t[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        digits += char(c.unicode());
    }
    if (digits.empty())
        return std::nullopt;
    return _normalised(negative, digits);
}

std::string _fixed(double value, int decimals)
{
    // The largest finite double has 309 digits before the point, so a sign, the point and the few
    // decimals used here still fit.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return res.ec == std::errc() ? std::string(buf, res.ptr) : std::string();
}

// Also the bounds check for its callers: a range running past the end is false, so they can probe
// any position. isDigit accepts every script, hence the extra limit to ASCII.
bool _all_digits(const QString &s, qsizetype from, qsizetype count)
{
    if (from + count > s.size())
        return false;
    for (qsizetype i = from; i < from + count; ++i)
        if (!s[i].isDigit() || s[i].unicode() > 0x7F)
            return false;
    return true;
}

// Call only after _all_digits has accepted the range, since toInt gives 0 for text it cannot read.
int _num(const QString &s, qsizetype from, qsizetype count) { return s.mid(from, count).toInt(); }

// The clock-time part after the date: hh[:mm[:ss[(.|,)f+]]] or the same without colons,
// then an optional offset +hh[[:]mm[[:]ss[.f+]]]. Returns hour and minute, the rest is checked only.
std::optional<std::pair<int, int>> _parse_time(const QString &t)
{
    // The one cursor that all the lambdas below share and advance; each piece is read where the
    // last one stopped, so their order is the grammar. "12:30:45.5+03:00" leaves it at 2, 5, 8, 10
    // and finally 16, the end.
    qsizetype i = 0;
    auto two = [&](int max) -> std::optional<int> {
        if (!_all_digits(t, i, 2))
            return std::nullopt;
        const int v = _num(t, i, 2);
        i += 2;
        if (v > max)
            return std::nullopt;
        return v;
    };
    const auto hour = two(23);
    if (!hour)
        return std::nullopt;
    int minute = 0;
    // Decided once, after the hour, and binding for the later clock fields: "12:3045" and
    // "1230:45" are both refused.
    const bool colons = i < t.size() && t[i] == QLatin1Char(':');
    auto field = [&](int max) -> std::optional<int> {
        if (colons) {
            if (i >= t.size() || t[i] != QLatin1Char(':'))
                return std::nullopt;
            ++i;
        }
        return two(max);
    };
    // A separator and at least one digit, or nothing at all.
    auto fraction = [&](bool comma_too) {
        if (i >= t.size() || !(t[i] == QLatin1Char('.') || (comma_too && t[i] == QLatin1Char(','))))
            return true;
        const qsizetype start = ++i;
        while (i < t.size() && _all_digits(t, i, 1))
            ++i;
        return i > start;
    };
    // Tells whether another clock field follows, without moving the cursor. At the sign of an
    // offset it is false in both styles, so "12+03" goes straight on to the offset.
    auto at_field = [&]() {
        if (i >= t.size())
            return false;
        return colons ? t[i] == QLatin1Char(':') : t[i].isDigit();
    };
    if (at_field()) {
        const auto m = field(59);
        if (!m)
            return std::nullopt;
        minute = *m;
        if (at_field()) {
            // Seconds are the only clock field that may carry a fraction, so "12:30.5" stops at
            // the point and fails the sign test below.
            if (!field(59) || !fraction(true))
                return std::nullopt;
        }
    }
    if (i == t.size())
        return std::pair{*hour, minute};
    if (t[i] != QLatin1Char('+') && t[i] != QLatin1Char('-'))
        return std::nullopt;
    ++i;
    if (!two(23))
        return std::nullopt;
    if (i < t.size()) {
        // The offset chooses its colon style separately from the clock, so "1230+03:00" is
        // accepted.
        const bool oc = t[i] == QLatin1Char(':');
        if (oc)
            ++i;
        if (!two(59))
            return std::nullopt;
        if (i < t.size()) {
            if (oc) {
                if (t[i] != QLatin1Char(':'))
                    return std::nullopt;
                ++i;
            }
            if (!two(59) || !fraction(false))
                return std::nullopt;
        }
    }
    if (i != t.size())
        return std::nullopt;
    return std::pair{*hour, minute};
}

} // namespace

DisplayNumber::DisplayNumber(const std::optional<qint64> &v)
{
    if (v)
        _value = *v;
}

DisplayNumber::DisplayNumber(const Json &v)
{
    if (v.is_null())
        return;
    // Unsigned values are handled first so that one above the qint64 maximum becomes decimal text,
    // which whole() reads back digit for digit, instead of wrapping to a negative amount.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= std::uint64_t(std::numeric_limits<qint64>::max()))
            _value = qint64(u);
        else
            _value = QString::number(u);
    } else if (v.is_number_integer()) {
        _value = v.get<qint64>();
    } else if (v.is_number_float()) {
        _value = v.get<double>();
    } else if (v.is_string()) {
        _value = QString::fromStdString(v.get<std::string>());
    } else {
        _value = WrongType{};
    }
}

bool DisplayNumber::is_zero() const
{
    if (const auto *i = std::get_if<qint64>(&_value))
        return *i == 0;
    if (const auto *d = std::get_if<double>(&_value))
        return *d == 0.0;
    return false;
}

std::pair<bool, std::string> DisplayNumber::whole() const
{
    if (const auto *i = std::get_if<qint64>(&_value)) {
        // A qint64 takes at most 20 characters with its sign. Dropping the sign from the text
        // avoids negating the number, which would overflow for the smallest qint64.
        char buf[32];
        const auto res = std::to_chars(buf, buf + sizeof buf, *i);
        std::string s(buf, res.ptr);
        const bool negative = !s.empty() && s[0] == '-';
        return _normalised(negative, negative ? s.substr(1) : s);
    }
    if (const auto *d = std::get_if<double>(&_value)) {
        if (!std::isfinite(*d))
            throw FormatError(QStringLiteral("Сумма не является числом: %1").arg(_shown(QString::number(*d))));
        // trunc comes first because printing with no decimals would round: 2.7 must give "2", not
        // "3". -0.5 becomes "-0" here and _normalised makes it a plain "0".
        std::string s = _fixed(std::trunc(*d), 0);
        const bool negative = !s.empty() && s[0] == '-';
        return _normalised(negative, negative ? s.substr(1) : s);
    }
    if (const auto *t = std::get_if<QString>(&_value)) {
        if (auto parsed = _parse_decimal(*t))
            return *parsed;
        throw FormatError(QStringLiteral("Не целое число: %1").arg(_shown(*t)));
    }
    if (is_none())
        throw FormatError(QStringLiteral("Нет значения"));
    throw FormatError(QStringLiteral("Значение не является ни числом, ни текстом"));
}

QString format_price(const DisplayNumber &value, bool dash_for_none, bool dash_for_zero)
{
    if (value.is_none() && dash_for_none)
        return DASH;
    // Tested before the value is cut, so 0.4 is not zero here and shows as "0 ₽" even with
    // dash_for_zero set.
    if (dash_for_zero && value.is_zero())
        return DASH;
    const auto [negative, digits] = value.whole();
    std::string grouped;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
        // A space goes in wherever the digits left are a multiple of three: for "12345" that is at
        // i = 2 with three left, giving "12 345".
        if (i > 0 && (n - i) % 3 == 0)
            grouped += ' ';
        grouped += digits[i];
    }
    return (negative ? QStringLiteral("-") : QString()) + QString::fromLatin1(grouped) + QStringLiteral(" ₽");
}

namespace {

struct Stamp {
    QDate date;
    int hour = 0;
    int minute = 0;
};

// An ISO 8601 date or date-time read as written ("Z" standing for +00:00); the offset is checked
// but not applied.
std::optional<Stamp> _parse_iso(const QString &iso)
{
    if (iso.isEmpty())
        return std::nullopt;
    QString t = iso;
    // Done before parsing so that _parse_time needs to know only numeric offsets: "12:30Z" is read
    // as "12:30+00:00".
    t.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    int year = 0, month = 0, day = 0;
    qsizetype rest = 0;
    // The size test must precede t[4] and t[7], which would otherwise index past the end of a
    // short text.
    if (_all_digits(t, 0, 4) && t.size() >= 10 && t[4] == QLatin1Char('-') && _all_digits(t, 5, 2) && t[7] == QLatin1Char('-')
        && _all_digits(t, 8, 2)) {
        year = _num(t, 0, 4);
        month = _num(t, 5, 2);
        day = _num(t, 8, 2);
        rest = 10;
    } else if (_all_digits(t, 0, 8) && (t.size() == 8 || !t[8].isDigit())) {
        year = _num(t, 0, 4);
        month = _num(t, 4, 2);
        day = _num(t, 6, 2);
        rest = 8;
    } else {
        return std::nullopt;
    }
    if (year < 1 || !QDate::isValid(year, month, day))
        return std::nullopt;
    Stamp stamp{QDate(year, month, day)};
    if (rest < t.size()) {
        // Any single character may stand between the date and the time, "T" or a blank usually;
        // one outside the BMP takes two UTF-16 units.
        const qsizetype sep = t[rest].isHighSurrogate() && rest + 1 < t.size() && t[rest + 1].isLowSurrogate() ? 2 : 1;
        // A separator with nothing after it leaves an empty time, which fails on the hour and
        // makes the whole text unreadable.
        const auto time = _parse_time(t.mid(rest + sep));
        if (!time)
            return std::nullopt;
        stamp.hour = time->first;
        stamp.minute = time->second;
    }
    return stamp;
}

} // namespace

QString format_date(const QString &iso)
{
    if (iso.isEmpty())
        return DASH;
    const std::optional<Stamp> s = _parse_iso(iso);
    if (!s)
        return iso;
    // Seconds and offset are dropped: "2024-03-05T07:08:59+03:00" gives "05.03.2024 07:08". A date
    // alone shows 00:00.
    return QStringLiteral("%1.%2.%3 %4:%5")
        .arg(s->date.day(), 2, 10, QLatin1Char('0'))
        .arg(s->date.month(), 2, 10, QLatin1Char('0'))
        .arg(s->date.year(), 4, 10, QLatin1Char('0'))
        .arg(s->hour, 2, 10, QLatin1Char('0'))
        .arg(s->minute, 2, 10, QLatin1Char('0'));
}

std::optional<QDate> iso_calendar_date(const QString &iso)
{
    const std::optional<Stamp> s = _parse_iso(iso);
    if (!s)
        return std::nullopt;
    return s->date;
}

QString format_size(qint64 bytes_)
{
    if (bytes_ < 1024)
        return QString::number(bytes_) + QStringLiteral(" Б");
    // Dividing by powers of two is exact at these sizes, so ties are real ones: 1280 bytes are
    // 1.25 and print as "1.2 КБ".
    const double b = double(bytes_);
    if (bytes_ < 1048576)
        return QString::fromStdString(_fixed(b / 1024.0, 1)) + QStringLiteral(" КБ");
    if (bytes_ < 1073741824)
        return QString::fromStdString(_fixed(b / 1048576.0, 1)) + QStringLiteral(" МБ");
    return QString::fromStdString(_fixed(b / 1073741824.0, 2)) + QStringLiteral(" ГБ");
}

QString plural(const DisplayNumber &n, const QString &one, const QString &few, const QString &many)
{
    const std::string digits = n.whole().second;
    // The last two digits decide the form, and taking them from the text keeps stoi in range for
    // any length. 111 gives 11 and so many; 121 gives 21 and so one. The sign plays no part.
    const int m = std::stoi(digits.size() > 2 ? digits.substr(digits.size() - 2) : digits);
    if (m >= 11 && m <= 19)
        return many;
    const int d = m % 10;
    if (d == 1)
        return one;
    if (d >= 2 && d <= 4)
        return few;
    return many;
}

std::optional<qint64> decimal_value(const QString &text, bool with_sign)
{
    // In UCS-4 a digit outside the BMP is one element rather than a surrogate pair, so each step
    // of the loop sees a whole character.
    const QList<uint> u = text.toUcs4();
    qsizetype i = 0;
    bool negative = false;
    if (with_sign && i < u.size() && (u[i] == '+' || u[i] == '-'))
        negative = u[i++] == '-';
    if (i == u.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < u.size(); ++i) {
        const char32_t c = char32_t(u[i]);
        const int digit = QChar::category(c) == QChar::Number_DecimalDigit ? QChar::digitValue(c) : -1;
        // Checked before multiplying, so the product cannot overflow. At 922337203685477580 a next
        // digit 7 still fits, while 8 lowers the limit to 922337203685477579 and is refused. The
        // negation at the end is then always representable.
        if (digit < 0 || value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

} // namespace core

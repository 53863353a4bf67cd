/*
 * Stores user preferences as keys of one JSON object on disk. Each setter ends in _set, which
 * loads the object, changes one key and saves it back, so the other keys survive. Getters load the
 * object again and judge the value they find before using it, with a default for a missing key.
 * Setters do not report whether the save worked.
 */
#include "core/settings.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <limits>

#include "core/paths.h"

namespace core {
namespace {

void _set(const char *key, Json value)
{
    Json data = load_settings();
    // load_settings gives an object even for a damaged file, so indexing by key cannot fail on a
    // list or a number.
    data[key] = std::move(value);
    save_settings(data);
}

// Whole numbers from what a hand-edited or older file may hold: integers, fractions (cut toward
// zero), booleans and texts of a whole decimal number.
std::optional<int> _to_int(const Json &v)
{
    // A double holds both int limits exactly, so the same bounds serve the integer and the
    // fraction checks.
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    // Must come before the is_number_integer test, which is also true for unsigned values: read as
    // signed, 18446744073709551615 would turn into -1 and pass the range check.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u <= std::uint64_t(hi) ? std::optional<int>(int(u)) : std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        return i >= lo && i <= hi ? std::optional<int>(int(i)) : std::nullopt;
    }
    if (v.is_number_float()) {
        // The fraction is cut before the range check, so 2147483647.5 still fits. The check must
        // precede the cast, because converting an out-of-range double to int is undefined.
        const double d = std::trunc(v.get<double>());
        return std::isfinite(d) && d >= lo && d <= hi ? std::optional<int>(int(d)) : std::nullopt;
    }
    if (v.is_string()) {
        const QString t = QString::fromStdString(v.get<std::string>()).trimmed();
        bool ok = false;
        const int n = t.toInt(&ok, 10);
        // toInt accepts a leading "+"; a blank inside the digits or a fraction is refused.
        if (ok && !t.isEmpty())
            return n;
    }
    return std::nullopt;
}

} // namespace

QString SETTINGS_DIR() { return get_app_data_dir(); }

QString SETTINGS_FILE() { return SETTINGS_DIR() + QStringLiteral("/settings.json"); }

Json load_settings() { return read_json_object(SETTINGS_FILE()); }

bool save_settings(const Json &data)
{
    if (!QDir().mkpath(SETTINGS_DIR()))
        return false;
    return write_json_file(SETTINGS_FILE(), data);
}

QString get_last_dir()
{
    const Json data = load_settings();
    const auto it = data.find("last_dir");
    if (it != data.end() && it->is_string())
        return jstr(*it);
    return QDir::homePath();
}

void set_last_dir(const QString &path) { _set("last_dir", s8(path)); }

QString get_theme()
{
    const Json data = load_settings();
    const auto it = data.find("theme");
    if (it != data.end() && it->is_string())
        return jstr(*it);
    return QStringLiteral("dark");
}

void set_theme(const QString &name) { _set("theme", s8(name)); }

void set_last_drive(const QString &drive)
{
    // Split into whole code points, so a first character that takes two UTF-16 units still counts
    // as one. "d:/photos" is stored as "D:".
    const QList<uint> chars = drive.toUcs4();
    if (chars.size() < 2 || chars[1] != uint(':'))
        return;
    _set("last_drive", s8(QString::fromUcs4(reinterpret_cast<const char32_t *>(chars.constData()), 2).toUpper()));
}

bool get_hint_collapsed()
{
    const Json data = load_settings();
    const auto it = data.find("hint_collapsed");
    return it != data.end() && json_truthy(*it);
}

void set_hint_collapsed(bool value) { _set("hint_collapsed", value); }

QList<int> get_splitter_sizes()
{
    const Json data = load_settings();
    const auto it = data.find("splitter_sizes");
    if (it == data.end() || !it->is_array() || it->size() != 2)
        return {};
    const auto a = _to_int((*it)[0]);
    const auto b = _to_int((*it)[1]);
    // One bad size discards both: [300.9, "450"] gives 300 and 450, but [300, "wide"] gives an
    // empty list.
    if (!a || !b)
        return {};
    return {*a, *b};
}

void set_splitter_sizes(const QList<int> &sizes)
{
    // Any other count leaves the stored pair as it was.
    if (sizes.size() != 2)
        return;
    _set("splitter_sizes", Json::array({sizes[0], sizes[1]}));
}

} // namespace core

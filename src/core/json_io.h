#pragma once
// JSON at the edge of every store: read a file as an object, write it pretty-printed.
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace core {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects an outside document may have; deeper counts as invalid,
// since copying and printing a value recurse once per level.
constexpr int JSON_MAX_DEPTH = 64;

// Two-space indent, non-ASCII unescaped, invalid UTF-8 replaced; no trailing newline.
QByteArray json_dump(const Json &value);
// Parses UTF-8 bytes; no value on invalid JSON, invalid UTF-8 or nesting past JSON_MAX_DEPTH,
// with a short description of the fault in error (never the document's own bytes).
std::optional<Json> json_parse(const QByteArray &bytes, QString *error = nullptr);
// Any JSON value from a file; no value when missing, unreadable, invalid, too deep or led by a
// byte-order mark.
std::optional<Json> read_json_file(const QString &path, QString *error = nullptr);
// The file's top-level object; an empty object when missing, unreadable, invalid or not an object.
Json read_json_object(const QString &path);
// Writes the whole file in place (truncate and write), creating missing folders.
bool write_json_file(const QString &path, const Json &value, QString *error = nullptr);
// Writes <path>.tmp (or the given tmp path), flushes it to disk and renames it over path.
bool write_json_file_atomic(const QString &path, const Json &value, const QString &tmp_path = {}, QString *error = nullptr);

// Small conversions used by every store.
inline QString jstr(const Json &v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }
inline std::string s8(const QString &s) { return s.toStdString(); }
// An integer value that fits qint64; none for any other kind, a float such as 1500.0 included.
std::optional<qint64> json_int64(const Json &v);
// Python-style truth value of a JSON value (null, false, 0, "", [] and {} are false).
bool json_truthy(const Json &v);

} // namespace core

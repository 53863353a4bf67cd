#include "core/json_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <unistd.h>

namespace core {

QByteArray json_dump(const Json &value)
{
    const std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

namespace {

struct _TooDeep {};

} // namespace

std::optional<Json> json_parse(const QByteArray &bytes, QString *error)
{
    // The parser itself keeps its own stack; the depth is checked as each level opens, so a deep
    // document is dropped before a deep value exists.
    const Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json &) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
            && depth >= JSON_MAX_DEPTH)
            throw _TooDeep{};
        return true;
    };
    try {
        return Json::parse(bytes.constBegin(), bytes.constEnd(), limit);
    } catch (const _TooDeep &) {
        if (error)
            *error = QStringLiteral("nesting deeper than %1 levels").arg(JSON_MAX_DEPTH);
    } catch (const Json::parse_error &e) {
        // The library's own text quotes the bytes it choked on, which may be private.
        if (error)
            *error = QStringLiteral("invalid JSON at byte %1").arg(qulonglong(e.byte));
    } catch (const std::exception &) {
        if (error)
            *error = QStringLiteral("invalid JSON");
    }
    return std::nullopt;
}

std::optional<Json> read_json_file(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    // The parser would skip a byte-order mark; a store file that starts with one is not ours.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        if (error)
            *error = QStringLiteral("unexpected byte-order mark");
        return std::nullopt;
    }
    return json_parse(bytes, error);
}

Json read_json_object(const QString &path)
{
    auto value = read_json_file(path);
    if (!value || !value->is_object())
        return Json::object();
    return *value;
}

bool write_json_file(const QString &path, const Json &value, QString *error)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    const QByteArray bytes = json_dump(value);
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    file.close();
    return true;
}

bool write_json_file_atomic(const QString &path, const Json &value, const QString &tmp_path, QString *error)
{
    const QString tmp = tmp_path.isEmpty() ? path + QStringLiteral(".tmp") : tmp_path;
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile file(tmp);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            if (error)
                *error = file.errorString();
            return false;
        }
        const QByteArray bytes = json_dump(value);
        bool ok = file.write(bytes) == bytes.size() && file.flush();
        // The data must be on disk before the rename makes it the file of record.
        ok = ok && ::fsync(file.handle()) == 0;
        if (!ok) {
            if (error)
                *error = file.errorString();
            file.close();
            QFile::remove(tmp);
            return false;
        }
        file.close();
    }
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(tmp);
        return false;
    }
    return true;
}

std::optional<qint64> json_int64(const Json &v)
{
    // nlohmann counts unsigned values as integers too; a value past qint64 must not wrap negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    if (v.is_number_integer())
        return v.get<qint64>();
    return std::nullopt;
}

bool json_truthy(const Json &v)
{
    if (v.is_null())
        return false;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned())
        return v.get<long long>() != 0;
    if (v.is_number_float())
        return v.get<double>() != 0.0;
    // nlohmann's empty() is false for every primitive, strings included.
    if (v.is_string())
        return !v.get_ref<const std::string &>().empty();
    if (v.is_array() || v.is_object())
        return !v.empty();
    return true;
}

} // namespace core

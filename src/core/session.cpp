/*
 * Holds the rename session on disk as one JSON record. save_session reports failure by throwing,
 * while load_session reports it as no value. ensure_session_id looks in the stored record but
 * saves nothing, so a caller must pass its result to save_session; otherwise, with no id stored,
 * the next call returns a different one.
 */
#include "core/session.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include "core/paths.h"

namespace core {

QString SESSION_DIR() { return get_app_data_dir(); }

QString SESSION_FILE() { return SESSION_DIR() + QStringLiteral("/session.json"); }

// Works on the text alone, so ".." parts and links stay unresolved. "a//./b/" becomes "a/b".
QString path_text(const QString &path)
{
    const QString p = QDir::fromNativeSeparators(path);
    if (p.isEmpty())
        return QStringLiteral(".");
    const bool absolute = p.startsWith(QLatin1Char('/'));
    QStringList kept;
    for (const QString &part : p.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (part != QLatin1String("."))
            kept << part;
    const QString joined = kept.join(QLatin1Char('/'));
    // Skipping empty parts drops the leading slash, so it is put back here; "/" alone has no parts
    // and still comes out as "/".
    if (absolute)
        return QLatin1Char('/') + joined;
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

void save_session(const QString &source_folder, const QString &target_folder, const Json &state_dict, bool finished,
                  bool prepared, const std::optional<QString> &session_id)
{
    const QString dir = SESSION_DIR();
    if (!QDir().mkpath(dir))
        throw SessionError(QStringLiteral("Не удалось создать папку данных: %1").arg(dir));
    Json record = Json::object();
    record["source_folder"] = s8(path_text(source_folder));
    record["target_folder"] = s8(path_text(target_folder));
    record["finished"] = finished;
    record["prepared"] = prepared;
    // Leaving the id out writes null over a stored one, after which ensure_session_id makes a new
    // id.
    record["session_id"] = session_id ? Json(s8(*session_id)) : Json(nullptr);
    record["state"] = state_dict;
    QString error;
    if (!write_json_file(SESSION_FILE(), record, &error))
        throw SessionError(QStringLiteral("Не удалось сохранить сессию в %1: %2").arg(SESSION_FILE(), error));
}

QString ensure_session_id()
{
    const std::optional<Json> session = load_session();
    if (session && session->is_object()) {
        const auto it = session->find("session_id");
        // A true value that is not a text is returned in its JSON form, so the number 42 gives
        // "42".
        if (it != session->end() && json_truthy(*it))
            return it->is_string() ? jstr(*it) : QString::fromStdString(it->dump());
    }
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

std::optional<Json> load_session() { return read_json_file(SESSION_FILE()); }

void clear_session() { QFile::remove(SESSION_FILE()); }

} // namespace core

#include "core/galleries_store.h"

#include <QDir>
#include <QFileInfo>

#include "core/client_config.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/paths.h"

namespace core {

UserDirError::UserDirError(const QString &message) : std::runtime_error(message.toStdString()), _message(message) {}

QString user_dir_name(const QString &client_id)
{
    QString name;
    // Per code point, so a character outside the BMP becomes one underscore, not two.
    for (const uint c : client_id.trimmed().toUcs4()) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                          || c == '_';
        name += keep ? QChar(char16_t(c)) : QLatin1Char('_');
    }
    return name.isEmpty() ? QStringLiteral("_anonymous") : name;
}

QString user_dir(const QString &client_id)
{
    const QString path = get_app_data_dir() + QStringLiteral("/galleries/") + user_dir_name(client_id);
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw UserDirError(QStringLiteral("Не удалось создать папку: %1").arg(path));
    return path;
}

QString _current_client_id()
{
    try {
        const std::optional<Json> record = load_client_data();
        if (!record || !record->is_object())
            return QString();
        const auto it = record->find("client_id");
        if (it == record->end() || !json_truthy(*it))
            return QString();
        const QString text = it->is_string() ? jstr(*it) : QString::fromStdString(it->dump());
        return text.trimmed();
    } catch (const std::exception &e) {
        log_raw(QStringLiteral("[galleries_store] client_id error: ") + QString::fromUtf8(e.what()));
        return QString();
    }
}

} // namespace core

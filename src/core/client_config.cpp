/*
 * Each path through this code ends in one of two helpers: _read_json turns a file into an object
 * or no value, and _write_json makes the folder and swaps in a new file by way of a temporary one.
 * The load, save and clear functions above them decide which copy wins and in what order the files
 * are touched. Errors become log lines here, so callers see only a bool or an empty optional.
 */
#include "core/client_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs_util.h"
#include "core/log.h"
#include "core/paths.h"

namespace core {
namespace {

QString _errno_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// The paths are announced once per process, when the store is first used.
void _announce()
{
    static std::once_flag once;
    // Load, save and clear each come through here first; threads that arrive together wait until
    // the three lines are out.
    std::call_once(once, [] {
        log_line(QStringLiteral("CLIENT_CONFIG"), QStringLiteral("data dir : ") + APPDATA_DIR());
        log_line(QStringLiteral("CLIENT_CONFIG"), QStringLiteral("config   : ") + APPDATA_FILE());
        log_line(QStringLiteral("CLIENT_CONFIG"), QStringLiteral("backup   : ") + BACKUP_FILE());
    });
}

// An empty object counts as no record, so a main copy holding {} gives way to a filled companion.
bool _present(const std::optional<Json> &copy) { return copy && !copy->empty(); }

// A missing id comes back as a default value, so two copies that both lack one compare as equal.
Json _client_id(const Json &record)
{
    const auto it = record.find("client_id");
    return it == record.end() ? Json() : *it;
}

// Creates the folder's missing parents normally and the folder itself as 0700 when the folder
// is the data folder: it holds the account's key to the service.
bool _make_folder(const QString &dir, QString *error)
{
    // A folder that already exists is accepted with whatever mode it has.
    if (QFileInfo(dir).isDir())
        return true;
    const QString parent = QFileInfo(dir).absolutePath();
    if (!QDir().mkpath(parent)) {
        *error = QStringLiteral("cannot create folder %1").arg(parent);
        return false;
    }
    // EEXIST is let through because another process may have made the folder since the check
    // above; a plain file of that name gives the same error, which the next check catches.
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("OSError: %1").arg(_errno_text(errno));
        return false;
    }
    if (!QFileInfo(dir).isDir()) {
        *error = QStringLiteral("NotADirectoryError: %1").arg(dir);
        return false;
    }
    return true;
}

// Writes <path>.tmp beside the copy, flushes it to disk and renames it over the copy, so a full
// disk or a crash leaves the old record whole instead of a truncated one.
bool _write_private(const QString &path, const QByteArray &bytes, QString *error)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray tmp = target + ".tmp";
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, so the record is
    // not written through it to some other file.
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = QStringLiteral("OSError: %1").arg(_errno_text(errno));
        return false;
    }
    // A leftover written by an older build may be readable by others; tighten it before the content goes in.
    bool ok = ::fchmod(fd, 0600) == 0;
    if (ok) {
        // write_all hands back an error number, zero for success; putting it into errno lets the
        // line after the flush collect every failure the same way.
        if (const int err = write_all(fd, bytes.constData(), bytes.size())) {
            errno = err;
            ok = false;
        }
    }
    // The flush has to come before the rename, or a crash could leave the final name pointing at
    // content that never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // Taken before close, which may overwrite errno; the first failure is the one reported.
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (ok && ::rename(tmp.constData(), target.constData()) != 0) {
        err = errno;
        ok = false;
    }
    // The rename is the last step, so on any failure the old copy is still in place and only the
    // temporary file has to go.
    if (!ok) {
        *error = QStringLiteral("OSError: %1").arg(_errno_text(err));
        ::unlink(tmp.constData());
    }
    return ok;
}

} // namespace

QString APPDATA_DIR() { return get_app_data_dir(); }

QString APPDATA_FILE() { return APPDATA_DIR() + QStringLiteral("/client.json"); }

QString _get_app_dir() { return APPDATA_DIR(); }

QString BACKUP_FILE() { return _get_app_dir() + QStringLiteral("/.client_data"); }

// A missing file is normal and gives no log line; one that cannot be read or parsed gives one.
std::optional<Json> _read_json(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    QString error;
    std::optional<Json> value;
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("OSError: %1").arg(file.errorString());
    } else {
        const QByteArray bytes = file.readAll();
        // readAll returns what it got before an error, so the state is checked before those bytes
        // are parsed.
        if (file.error() != QFileDevice::NoError) {
            error = QStringLiteral("OSError: %1").arg(file.errorString());
        } else if (bytes.startsWith("\xEF\xBB\xBF")) {
            error = QStringLiteral("JSONDecodeError: unexpected byte-order mark");
        } else {
            QString why;
            value = json_parse(bytes, &why);
            if (!value)
                error = QStringLiteral("JSONDecodeError: ") + why;
        }
    }
    if (!error.isEmpty()) {
        log_line(QStringLiteral("CLIENT_CONFIG"), QStringLiteral("read FAIL: %1 -> %2").arg(path, error));
        return std::nullopt;
    }
    // Valid JSON of another kind, such as [1], ends here as no value without a log line.
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

bool _write_json(const QString &path, const Json &data, bool hidden)
{
    Q_UNUSED(hidden);
    QString error;
    // The folder comes first, and a failure there skips the write, so error holds the message of
    // the step that failed.
    const bool ok = _make_folder(QFileInfo(path).absolutePath(), &error) && _write_private(path, json_dump(data), &error);
    if (!ok)
        log_line(QStringLiteral("CLIENT_CONFIG"), QStringLiteral("write FAIL: %1 -> %2").arg(path, error));
    return ok;
}

std::optional<Json> load_client_data()
{
    _announce();
    const std::optional<Json> main = _read_json(APPDATA_FILE());
    const std::optional<Json> backup = _read_json(BACKUP_FILE());
    const bool has_main = _present(main);
    const bool has_backup = _present(backup);
    if (has_main && has_backup) {
        // Only the ids are compared: with the same id in both, the companion stays as it is even
        // if other members differ. The result of the rewrite is ignored, since the record in hand
        // is good either way.
        if (_client_id(*main) != _client_id(*backup))
            _write_json(BACKUP_FILE(), *main, true);
        return main;
    }
    if (has_main) {
        _write_json(BACKUP_FILE(), *main, true);
        return main;
    }
    // Reached when the main copy is missing, unreadable or empty; whatever stood there is
    // replaced.
    if (has_backup) {
        _write_json(APPDATA_FILE(), *backup, false);
        return backup;
    }
    return std::nullopt;
}

bool save_client_data(const Json &data)
{
    _announce();
    const bool main_ok = _write_json(APPDATA_FILE(), data, false);
    // The companion copy is what restores the main one; it must not move ahead of a main copy
    // that kept the old record.
    const bool backup_ok = main_ok && _write_json(BACKUP_FILE(), data, true);
    auto word = [](bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); };
    // When the main copy fails, backup=False means that the companion was not attempted.
    log_line(QStringLiteral("CLIENT_CONFIG"), QStringLiteral("save -> main=%1 (%2), backup=%3 (%4)")
                                                  .arg(word(main_ok), APPDATA_FILE(), word(backup_ok), BACKUP_FILE()));
    if (!main_ok)
        log_line(QStringLiteral("CLIENT_CONFIG"), QStringLiteral("WARNING: main config NOT saved!"));
    return main_ok;
}

void clear_client_data()
{
    _announce();
    // Both have to go, because one copy left behind is enough for the next load to rebuild the
    // other.
    for (const QString &path : {APPDATA_FILE(), BACKUP_FILE()}) {
        const QByteArray p = QFile::encodeName(path);
        struct stat st;
        if (::stat(p.constData(), &st) != 0) {
            if (errno != ENOENT)
                log_line(QStringLiteral("CLIENT_CONFIG"),
                         QStringLiteral("remove FAIL: %1 -> OSError: %2").arg(path, _errno_text(errno)));
            continue;
        }
        if (::unlink(p.constData()) == 0)
            log_line(QStringLiteral("CLIENT_CONFIG"), QStringLiteral("removed: ") + path);
        else
            log_line(QStringLiteral("CLIENT_CONFIG"),
                     QStringLiteral("remove FAIL: %1 -> OSError: %2").arg(path, _errno_text(errno)));
    }
}

} // namespace core

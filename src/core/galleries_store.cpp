/*
 * Keeps the gallery records of the current client in one JSON file inside that client's own
 * folder, beside its thumbnail and order cache folders. No record is held between calls: the
 * adding, updating and removing functions load the whole list, change it in memory and write it
 * back through a temporary file and a rename. The client id is read anew whenever a path is built,
 * so a change of client takes effect at the next call. Migration brings data from the older shared
 * places into the client's folder and removes or renames an original only once its counterpart
 * exists there. Expiry cleanup deletes a gallery's folders before it saves the shortened list.
 */
#include "core/galleries_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/client_config.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/paths.h"

namespace core {

namespace {

void _log(const QString &message) { log_line(QStringLiteral("galleries_store"), message); }

QString _name_of(const Json &record)
{
    const auto it = record.find("name");
    return it == record.end() ? QString() : jstr(*it);
}

// Sets every member of updates on target: existing members keep their place, new ones follow.
void _merge_into(Json &target, const Json &updates)
{
    // The merge is shallow: a nested object or array in updates replaces the old value whole, and
    // members that updates does not mention stay.
    for (auto it = updates.begin(); it != updates.end(); ++it)
        target[it.key()] = it.value();
}

// UTC to the second, so two calls within one second give the same text; a caller that needs a free
// name must test for it.
QString _stamp() { return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd_HHmmss")); }

// A file that exists but holds no JSON at all; its bytes would be lost at the next write.
bool _unparsable(const QString &path)
{
    // A missing file is not a corrupt one, so a first save finds nothing to move aside.
    if (!QFileInfo::exists(path))
        return false;
    return !read_json_file(path).has_value();
}

// save_galleries runs this before writing, because load_galleries turns an unparsable file into an
// empty list and the save would then replace its bytes. A file that parses but has an unexpected
// shape stays where it is.
void _move_aside_if_corrupt(const QString &path)
{
    if (!_unparsable(path))
        return;
    QString aside = path + QStringLiteral(".corrupt-") + _stamp();
    // rename() replaces an existing target without a word, so a free name is sought first: a
    // second corrupt file in the same second gets "-1", the next "-2". lexists also counts a
    // dangling link as taken.
    for (int n = 1; lexists(aside); ++n)
        aside = path + QStringLiteral(".corrupt-") + _stamp() + QStringLiteral("-%1").arg(n);
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0)
        _log(QStringLiteral("unreadable store kept as %1").arg(aside));
    else
        _log(QStringLiteral("could not move aside %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
}

// Python's fromisoformat with an offset required: the date, a time and a UTC offset.
std::optional<QDateTime> _parse_aware(QString text)
{
    // Turned into a numeric offset so that the pattern below needs just one form of it.
    text.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    // Groups 1-3 are the date, 4-6 the time, 7 the fraction, 8 the sign and 9-11 the offset.
    // Seconds and fraction may be absent, the offset may not: a time without one has no fixed
    // instant and is rejected.
    static const QRegularExpression re(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,](\\d{1,6}))?)?"
                       "(?:([+-])(\\d{2}):?(\\d{2})(?::?(\\d{2})(?:\\.\\d{1,6})?)?)$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // The fraction is padded on the right before it is cut to milliseconds: "5" becomes "500" and
    // gives 500 ms, "123456" gives 123.
    const int ms = m.captured(7).isEmpty() ? 0 : m.captured(7).leftJustified(3, QLatin1Char('0')).left(3).toInt();
    // Absent seconds are captured as empty text, which toInt() reads as 0.
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const int off_h = m.captured(9).toInt();
    const int off_m = m.captured(10).toInt();
    const int off_s = m.captured(11).toInt();
    if (off_h > 23 || off_m > 59 || off_s > 59)
        return std::nullopt;
    int offset = off_h * 3600 + off_m * 60 + off_s;
    if (m.captured(8) == QLatin1String("-"))
        offset = -offset;
    // The offset is subtracted to reach UTC: 12:00 with +03:00 has offset 10800 and becomes 09:00,
    // while 12:00 with -05:30 has -19800 and becomes 17:30.
    return QDateTime(date, time, Qt::UTC).addSecs(-offset);
}

} // namespace

std::optional<QDateTime> parse_offset_time(const QString &text) { return _parse_aware(text); }

namespace {

const QRegularExpression &_uuid_pattern()
{
    // \z is used because $ would also accept a line break after the last digit.
    static const QRegularExpression re(
        QStringLiteral("\\A[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\z"));
    return re;
}

// Copies a file byte for byte with its times into place; the target appears only when complete.
bool _copy_file_private(const QString &from, const QString &to, QString *error)
{
    // Beside the target, so the rename below stays within one file system.
    const QString tmp = to + QStringLiteral(".tmp");
    // A temporary file left by an interrupted run would make copy_file fail, as it is told not to
    // overwrite.
    QFile::remove(tmp);
    if (!copy_file(from, tmp, false)) {
        QFile::remove(tmp);
        if (error)
            *error = QStringLiteral("cannot copy %1").arg(from);
        return false;
    }
    ::chmod(QFile::encodeName(tmp).constData(), 0600);
    // copy_file keeps the source's permission bits, so the mode is narrowed before this rename;
    // the file never stands under its final name with wider rights.
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(to).constData()) != 0) {
        // The text is taken before the removal below, which may change errno.
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(tmp);
        return false;
    }
    return true;
}

// Copies a tree to a place that does not exist yet; a partial copy is removed again so that the
// next run, seeing no new place, tries once more instead of deleting the only full copy.
bool _copy_tree_whole(const QString &from, const QString &to)
{
    // Only the top folder is set to 0700. Files below keep the source's bits, but other users
    // cannot pass the top folder to reach them.
    if (copy_tree(from, to)) {
        ::chmod(QFile::encodeName(to).constData(), 0700);
        return true;
    }
    // Deletes whatever lies at to, so a caller must have checked beforehand that nothing was
    // there.
    remove_tree(to, false, true);
    return false;
}

} // namespace

QString user_dir_name(const QString &client_id)
{
    // The result holds nothing but ASCII letters, digits, "-" and "_", so it is one path component
    // that cannot climb out of its parent: "a.b/1" becomes "a_b_1" and ".." becomes "__".
    QString name;
    // Per code point, so a character outside the BMP becomes one underscore, not two.
    for (const uint c : client_id.trimmed().toUcs4()) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        name += keep ? QChar(char16_t(c)) : QLatin1Char('_');
    }
    // The leading underscore matters: migrate_legacy_if_needed skips such folders, so this one is
    // not taken for an old order cache.
    return name.isEmpty() ? QStringLiteral("_anonymous") : name;
}

// Creates the missing folders one by one with mode 0700. Folders that already exist keep their
// mode, which is why the climb below records just the absent ones.
bool make_private_dirs(const QString &path)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    QString at = clean;
    // Climbs until something exists, putting parents first: for /a/b/c with only /a present,
    // missing ends up as /a/b, /a/b/c, the order mkdir needs.
    while (!at.isEmpty() && !lexists(at)) {
        missing.prepend(at);
        const QString up = QFileInfo(at).path();
        // The root is its own parent; without this stop the climb could not end there.
        if (up == at)
            break;
        at = up;
    }
    for (const QString &dir : std::as_const(missing)) {
        // EEXIST is accepted because another process may have created the folder since the climb.
        // The chmod that follows sets the exact mode, as the umask filters the one given to mkdir.
        if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST)
            return false;
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    }
    // The climb also stops at a plain file or a dangling link, so the final test decides whether a
    // folder is really there.
    return QFileInfo(clean).isDir();
}

// Replaces path in one step: a reader sees either the old content or the complete new one. On
// failure the temporary file is deleted and path keeps what it had.
bool write_private_file(const QString &path, const QByteArray &bytes, QString *error, bool sync)
{
    const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".tmp"));
    // Takes the error as a value and builds its text first, since unlink may overwrite errno.
    const auto fail = [&](int err) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(err));
        ::unlink(tmp.constData());
        return false;
    };
    // O_TRUNC reuses a leftover temporary file and O_NOFOLLOW refuses a link under that name. The
    // mode given here applies only to a newly created file, hence the fchmod below for a leftover
    // one.
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail(errno);
    ::fchmod(fd, 0600);
    if (const int err = write_all(fd, bytes.constData(), bytes.size())) {
        ::close(fd);
        return fail(err);
    }
    // On disk before the rename makes it the file of record.
    if (sync && ::fsync(fd) != 0) {
        // Saved before close, which may set errno itself.
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    // close can report a write error that was held back until now, so the rename waits for its
    // result.
    if (::close(fd) != 0)
        return fail(errno);
    if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0)
        return fail(errno);
    return true;
}

// Returns the client's folder and creates it on first use. It throws UserDirError when that fails,
// and the exception passes through the functions here that build a path from it, loading and
// saving included.
QString user_dir(const QString &client_id)
{
    const QString path = get_app_data_dir() + QStringLiteral("/galleries/") + user_dir_name(client_id);
    if (!QFileInfo(path).isDir()) {
        // The base folder is made with default rights first; make_private_dirs then narrows only
        // what it creates beneath it.
        QDir().mkpath(get_app_data_dir());
        make_private_dirs(path);
    }
    if (!QFileInfo(path).isDir())
        throw UserDirError(QStringLiteral("Не удалось создать папку: %1").arg(path));
    return path;
}

// An absent, malformed or falsy client id, or an exception while reading it, gives empty text, and
// user_dir then uses the "_anonymous" folder.
QString _current_client_id()
{
    try {
        const std::optional<Json> record = load_client_data();
        if (!record || !record->is_object())
            return QString();
        const auto it = record->find("client_id");
        if (it == record->end() || !json_truthy(*it))
            return QString();
        // An id stored as a number is used in its JSON spelling, so 42 becomes "42".
        const QString text = it->is_string() ? jstr(*it) : QString::fromStdString(it->dump());
        return text.trimmed();
    } catch (const std::exception &e) {
        log_line(QStringLiteral("galleries_store"), QStringLiteral("client_id error: ") + QString::fromUtf8(e.what()));
        return QString();
    }
}

QString get_store_path() { return user_dir(_current_client_id()) + QLatin1Char('/') + STORE_FILENAME; }

// An absent, unreadable or wrongly shaped store gives an empty list, so the result alone does not
// tell a caller which it was; a failed read is logged.
QList<Json> load_galleries()
{
    const QString path = get_store_path();
    if (!QFileInfo::exists(path))
        return {};
    QString error;
    const std::optional<Json> doc = read_json_file(path, &error);
    if (!doc) {
        _log(QStringLiteral("load error %1: %2").arg(path, error.isEmpty() ? QStringLiteral("invalid JSON") : error));
        return {};
    }
    if (!doc->is_object())
        return {};
    const auto it = doc->find("galleries");
    if (it == doc->end() || !it->is_array())
        return {};
    QList<Json> out;
    for (const Json &e : *it) {
        if (!e.is_object())
            continue;
        // Records without a usable name are left out, as the name is the key for every lookup.
        // Since writers save the loaded list, such entries also disappear from the file at the
        // next save.
        const auto name = e.find("name");
        if (name != e.end() && json_truthy(*name))
            out.append(e);
    }
    return out;
}

bool save_galleries(const QList<Json> &galleries)
{
    const QString path = get_store_path();
    _move_aside_if_corrupt(path);
    // Built from nothing, so other top-level members of the old file are not carried over.
    // Starting from an explicit array makes an empty list appear as [] and not as null.
    Json doc = Json::object();
    doc["version"] = STORE_VERSION;
    doc["galleries"] = Json::array();
    for (const Json &g : galleries)
        doc["galleries"].push_back(g);
    QString error;
    if (!write_private_file(path, json_dump(doc), &error)) {
        _log(QStringLiteral("save error %1: %2").arg(path, error));
        return false;
    }
    return true;
}

std::optional<Json> get_gallery(const QString &name)
{
    for (const Json &g : load_galleries())
        if (_name_of(g) == name)
            return g;
    return std::nullopt;
}

// Adds or updates: when the name exists, the new members are merged into the old record and
// members it lacks are kept. False for a non-object, an empty name or a failed save.
bool add_gallery(const Json &gallery)
{
    if (!gallery.is_object())
        return false;
    const QString name = _name_of(gallery);
    if (name.isEmpty())
        return false;
    QList<Json> records = load_galleries();
    for (Json &g : records) {
        if (_name_of(g) == name) {
            _merge_into(g, gallery);
            return save_galleries(records);
        }
    }
    records.append(gallery);
    return save_galleries(records);
}

// Unlike add_gallery, an unknown name creates nothing and returns false. A "name" among the
// updates is merged like any other member and so renames the record.
bool update_gallery(const QString &name, const Json &updates)
{
    if (name.isEmpty() || !updates.is_object())
        return false;
    QList<Json> records = load_galleries();
    for (Json &g : records) {
        if (_name_of(g) == name) {
            _merge_into(g, updates);
            return save_galleries(records);
        }
    }
    return false;
}

// Drops every record with this name, and counts a name that is not there as success. Thumbnails
// and caches on disk are not touched.
bool remove_gallery(const QString &name)
{
    if (name.isEmpty())
        return true;
    const QList<Json> records = load_galleries();
    QList<Json> kept;
    for (const Json &g : records)
        if (_name_of(g) != name)
            kept.append(g);
    // Equal sizes mean nothing matched, so the file need not be rewritten.
    if (kept.size() == records.size())
        return true;
    return save_galleries(kept);
}

QString safe_gallery_name(const QString &gallery_name)
{
    QString out;
    int count = 0;
    // Counts code points, so the limit of 50 cannot cut a surrogate pair in half.
    for (const uint c : gallery_name.trimmed().toUcs4()) {
        if (count == 50)
            break;
        const QChar::Category cat = QChar::category(c);
        // The range tests rely on the number categories and the letter categories each standing
        // together in QChar::Category. Letters of any script stay, while spaces, punctuation and
        // combining marks become underscores: "Лето 2/3" gives "Лето_2_3".
        const bool word = c == '_' || c == '-' || (cat >= QChar::Number_DecimalDigit && cat <= QChar::Number_Other)
                          || (cat >= QChar::Letter_Uppercase && cat <= QChar::Letter_Other);
        if (word)
            out += QString::fromUcs4(reinterpret_cast<const char32_t *>(&c), 1);
        else
            out += QLatin1Char('_');
        ++count;
    }
    return out.isEmpty() ? QStringLiteral("gallery") : out;
}

// Also creates the folder, so a caller that only wants to look should build the path itself, as
// expired_galleries_have_files does.
QString thumbs_dir_for(const QString &gallery_name)
{
    const QString dir = user_dir(_current_client_id()) + QStringLiteral("/thumbs/") + safe_gallery_name(gallery_name);
    if (!make_private_dirs(dir))
        throw UserDirError(QStringLiteral("Не удалось создать папку: %1").arg(dir));
    return dir;
}

bool is_valid_token(const QString &token)
{
    // The token becomes a folder name, so neither "." nor "/" may occur in it.
    static const QRegularExpression re(QStringLiteral("\\A[A-Za-z0-9_-]{1,128}\\z"));
    return re.match(token).hasMatch();
}

QString token_for_log(const QString &token)
{
    // A token of four characters or fewer would be shown whole, so it is replaced entirely;
    // "abcdef" becomes "abcd…".
    return token.size() <= 4 ? QStringLiteral("…") : token.left(4) + QStringLiteral("…");
}

QString mask_token(QString text, const QString &token)
{
    // An empty search text would match at every position and scatter the mark through the message.
    if (!token.isEmpty())
        text.replace(token, token_for_log(token));
    return text;
}

// Empty for an invalid token, which callers must test before adding to the path or using it. The
// cache folder itself is not created.
QString orders_cache_dir(const QString &token)
{
    if (!is_valid_token(token))
        return {};
    return user_dir(_current_client_id()) + QStringLiteral("/orders_cache/") + token;
}

bool remove_orders_cache_dir(const QString &token, const FileProgress &progress)
{
    const QString dir = orders_cache_dir(token);
    // An invalid token has no cache folder, so there is nothing to remove and the answer is true.
    // Otherwise removal goes on past failures and reports whether everything went.
    return dir.isEmpty() || remove_tree(dir, false, true, progress);
}

bool remove_thumbs_dir(const QString &gallery_name, const FileProgress &progress)
{
    // thumbs_dir_for creates a missing folder before it is removed again, so this call can throw
    // UserDirError.
    return remove_tree(thumbs_dir_for(gallery_name), false, true, progress);
}

QString utc_iso_now()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString text = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // The fraction is left out at exactly 0 ms and otherwise has six digits: 7 ms gives ".007000".
    // _parse_aware reads both forms.
    const int ms = now.time().msec();
    if (ms != 0)
        text += QLatin1Char('.') + QString::number(ms).rightJustified(3, QLatin1Char('0')) + QStringLiteral("000");
    return text + QStringLiteral("+00:00");
}

// Can run again after an interruption: each part looks at what is already in place, and a failed
// copy leaves its original for the next run. Data the account already holds wins; old and new are
// not merged.
void migrate_legacy_if_needed()
{
    const QString base = get_app_data_dir();
    const QString cid = _current_client_id();
    // Without an id the shared data would end up in the "_anonymous" folder, so it waits until a
    // client is known.
    if (cid.isEmpty())
        return;
    const QString udir = user_dir(cid);
    const QString own_name = user_dir_name(cid);
    const QString stamp = _stamp();

    // Store file: copied as bytes, moved aside only once the account holds a store.
    const QString old_json = base + QLatin1Char('/') + STORE_FILENAME;
    if (QFileInfo::exists(old_json)) {
        const QString new_json = udir + QLatin1Char('/') + STORE_FILENAME;
        bool have = QFileInfo::exists(new_json);
        if (!have) {
            QString error;
            if (_copy_file_private(old_json, new_json, &error)) {
                _log(QStringLiteral("migrated %1 → %2").arg(old_json, new_json));
                have = true;
            } else {
                _log(QStringLiteral("migrate json error: %1").arg(error));
            }
        }
        // Also reached when the account had a store beforehand, for example after a run that
        // copied the file but could not rename the old one.
        if (have) {
            const QString aside = old_json + QStringLiteral(".old_") + stamp;
            if (std::rename(QFile::encodeName(old_json).constData(), QFile::encodeName(aside).constData()) == 0)
                _log(QStringLiteral("renamed %1 → *.old_%2").arg(old_json, stamp));
            else
                _log(QStringLiteral("rename old json error: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
    }

    // Thumbnails.
    const QString old_thumbs = base + QStringLiteral("/thumbs");
    // A link is left alone: its target may lie elsewhere, and remove_tree would refuse it here
    // anyway.
    if (QFileInfo(old_thumbs).isDir() && !is_symlink(old_thumbs)) {
        const QString new_thumbs = udir + QStringLiteral("/thumbs");
        if (!lexists(new_thumbs)) {
            if (_copy_tree_whole(old_thumbs, new_thumbs))
                _log(QStringLiteral("migrated thumbs → %1").arg(new_thumbs));
            else
                _log(QStringLiteral("migrate thumbs error: cannot copy %1").arg(old_thumbs));
        }
        // Tests the result on disk, so the old folder goes after a fresh copy or an earlier one,
        // but stays when the copy failed.
        if (QFileInfo(new_thumbs).isDir()) {
            if (remove_tree(old_thumbs, false, true))
                _log(QStringLiteral("removed old thumbs %1").arg(old_thumbs));
            else
                _log(QStringLiteral("remove old thumbs error: cannot remove %1").arg(old_thumbs));
        }
    }

    // Order caches: legacy galleries/<token>/ folders beside the per-account folders.
    const QString galleries = base + QStringLiteral("/galleries");
    if (QFileInfo(galleries).isDir()) {
        // The list is complete before the loop starts, so removing folders on the way does not
        // disturb it.
        const QFileInfoList entries = QDir(galleries).entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            if (entry.isSymLink() || !entry.isDir())
                continue;
            if (name == own_name || name.startsWith(QLatin1Char('_')))
                continue;
            // Must come before the token test: a UUID consists of hex digits and hyphens, so
            // is_valid_token accepts it too, and another client's folder would be moved in as a
            // cache.
            if (_uuid_pattern().match(name).hasMatch()) {
                _log(QStringLiteral("skip other client_id: %1").arg(name));
                continue;
            }
            // Only a name that could be a token was ever a cache folder.
            if (!is_valid_token(name))
                continue;
            const QString old_dir = entry.absoluteFilePath();
            const QString new_dir = udir + QStringLiteral("/orders_cache/") + name;
            // A cache already in the account is kept as it is and the old one is just removed.
            if (lexists(new_dir)) {
                if (remove_tree(old_dir, false, true))
                    _log(mask_token(QStringLiteral("removed old cache %1").arg(old_dir), name));
                else
                    _log(mask_token(QStringLiteral("remove old cache %1 error: cannot remove %2").arg(name, old_dir), name));
                continue;
            }
            // The parent is created first with mode 0700; left to copy_tree, it would get the
            // default rights.
            if (make_private_dirs(udir + QStringLiteral("/orders_cache")) && _copy_tree_whole(old_dir, new_dir)) {
                // The folder name is the token itself and appears in the paths as well, so the
                // finished message is masked.
                _log(mask_token(QStringLiteral("migrated cache %1 → %2").arg(name, new_dir), name));
                remove_tree(old_dir, false, true);
            } else {
                _log(mask_token(QStringLiteral("migrate cache %1 error: cannot copy %2").arg(name, old_dir), name));
            }
        }
    }

    // Order history: bytes and times, moved aside only once the account holds it.
    const QString old_hist = base + QStringLiteral("/orders_history.json");
    if (QFileInfo::exists(old_hist)) {
        const QString new_hist = udir + QStringLiteral("/orders_history.json");
        bool have = QFileInfo::exists(new_hist);
        // The same order as for the store file: copy, then rename the original, so a failure in
        // between leaves both files and no loss.
        if (!have) {
            QString error;
            if (_copy_file_private(old_hist, new_hist, &error)) {
                _log(QStringLiteral("migrated orders_history → %1").arg(new_hist));
                have = true;
            } else {
                _log(QStringLiteral("migrate orders_history error: %1").arg(error));
            }
        }
        if (have) {
            const QString aside = old_hist + QStringLiteral(".old_") + stamp;
            if (std::rename(QFile::encodeName(old_hist).constData(), QFile::encodeName(aside).constData()) == 0)
                _log(QStringLiteral("renamed orders_history → *.old_%1").arg(stamp));
            else
                _log(QStringLiteral("rename orders_history error: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
    }
}

namespace {

// The record's "expires_at" as an aware time in the past.
bool _expired(const Json &g, const QDateTime &now)
{
    const auto exp = g.find("expires_at");
    // Stays empty when the date is missing, not a string, unreadable or without an offset; such a
    // gallery never counts as expired and is kept.
    std::optional<QDateTime> when;
    if (exp != g.end() && exp->is_string())
        when = _parse_aware(jstr(*exp));
    return when && *when < now;
}

bool _has_entries(const QString &dir)
{
    // A folder that is missing or cannot be read counts as having no entries.
    const std::optional<QList<DirEntry>> entries = list_dir(QFile::encodeName(dir));
    return entries && !entries->isEmpty();
}

} // namespace

// Folders are deleted before the list is saved: if the run is cut short, the records are still
// there and the next run repeats the work. The count passed to progress starts again for each
// folder tree, with a total of 0.
int cleanup_expired_galleries(const FileProgress &progress)
{
    const QList<Json> records = load_galleries();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<Json> kept;
    int removed = 0;
    for (const Json &g : records) {
        if (!_expired(g, now)) {
            kept.append(g);
            continue;
        }
        // _expired was true, so the member exists and is a string; the log line below relies on
        // that.
        const auto exp = g.find("expires_at");
        const auto tok = g.find("token");
        const QString token = tok == g.end() ? QString() : jstr(*tok);
        if (!token.isEmpty())
            remove_orders_cache_dir(token, progress);
        const QString name = _name_of(g);
        if (!name.isEmpty())
            remove_thumbs_dir(name, progress);
        ++removed;
        _log(QStringLiteral("Удалена галерея %1 (истёк %2)").arg(name, jstr(*exp)));
    }
    if (removed > 0)
        save_galleries(kept);
    return removed;
}

bool expired_galleries_have_files()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Built by hand because thumbs_dir_for would create the very folders this check looks for.
    const QString thumbs = user_dir(_current_client_id()) + QStringLiteral("/thumbs/");
    for (const Json &g : load_galleries()) {
        if (!_expired(g, now))
            continue;
        const auto tok = g.find("token");
        const QString cache = tok == g.end() ? QString() : orders_cache_dir(jstr(*tok));
        const QString name = _name_of(g);
        // One entry in either folder is enough, hidden files and sub-folders included. Expired
        // records whose folders are gone or empty do not count.
        if ((!cache.isEmpty() && _has_entries(cache)) || (!name.isEmpty() && _has_entries(thumbs + safe_gallery_name(name))))
            return true;
    }
    return false;
}

} // namespace core

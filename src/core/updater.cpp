#include "core/updater.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>
#include <QUrl>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/api.h"
#include "core/fs_util.h"
#include "core/http.h"
#include "platform/run_info.h"
#include "platform/updater_launch.h"

namespace core {

QString check_url() { return API_BASE + QStringLiteral("/api/check-update"); }

namespace {

constexpr int _BLOCK = 8192; // the unit in which download progress is counted
constexpr int _MAX_REDIRECTS = 10;
// No program needs folders nested deeper; the bound keeps every walk of the unpacked tree, and
// the descriptors it holds, small.
constexpr int _MAX_DEPTH = 128;

QString _text_of(const Json &v)
{
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    return QString::fromUtf8(json_dump(v)).trimmed();
}

// A JSON value's truth: false, null, zero and empty texts, lists and objects are false.
bool _truthy(const Json &v)
{
    if (v.is_null())
        return false;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned())
        return v.get<qint64>() != 0 || v.get<quint64>() != 0;
    if (v.is_number_float())
        return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object())
        return !v.empty() && !(v.is_string() && v.get<std::string>().empty());
    return true;
}

Json _get(const Json &info, const char *key)
{
    if (!info.is_object())
        return nullptr;
    const auto it = info.find(key);
    return it == info.end() ? Json(nullptr) : *it;
}

QString _http_failure(const http::Response &r)
{
    switch (r.error) {
    case http::ErrorKind::Connect:
        return QStringLiteral("нет соединения с сервером (%1)").arg(r.error_text);
    case http::ErrorKind::Timeout:
        return QStringLiteral("сервер не ответил вовремя");
    case http::ErrorKind::Tls:
        return QStringLiteral("ошибка защищённого соединения (%1)").arg(r.error_text);
    case http::ErrorKind::Other:
        return r.error_text;
    case http::ErrorKind::None:
        break;
    }
    return QStringLiteral("сервер ответил ошибкой %1").arg(http::describe_error(r));
}

// Downloaded code may only come over TLS; plain http is let through to this computer alone,
// which is where the tests serve their packages.
bool _allowed_url(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    if (scheme != QLatin1String("http"))
        return false;
    return is_loopback_url(url.toString());
}

[[noreturn]] void _unsafe_url(const QString &url)
{
    throw UpdateError(QStringLiteral("Ошибка скачивания: небезопасный адрес обновления (нужен https://): ") + url);
}

// The private folder of this user inside the system's temporary folder: created 0700, and
// refused when it is a link, someone else's or writable by others.
QString _private_dir()
{
    const QString base = QDir::tempPath();
    const QString canon = QFileInfo(base).canonicalFilePath();
    const QString dir = (canon.isEmpty() ? base : canon) + QStringLiteral("/vellumo-%1").arg(::getuid());
    const QByteArray path = QFile::encodeName(dir);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        throw UpdateError(QStringLiteral("Не удалось создать папку обновления %1: %2")
                              .arg(dir, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st;
    // Others may have looked in, but a folder they could write to may hold anything of theirs.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0
        || ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0))
        throw UpdateError(QStringLiteral("Папка обновления %1 не принадлежит только вам: обновление отменено.").arg(dir));
    return dir;
}

// Where an entry lands inside the unpack folder, or a refusal. "\" counts as a separator, as it
// does where the package was made.
struct _Cleaned {
    QStringList parts;
    QString refusal;
};

_Cleaned _clean_entry_path(QString name)
{
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    _Cleaned c;
    if (name.startsWith(QLatin1Char('/')) || (name.size() >= 2 && name[1] == QLatin1Char(':') && name[0].isLetter())) {
        c.refusal = QStringLiteral("абсолютный путь в архиве: ") + name;
        return c;
    }
    for (const QString &p : name.split(QLatin1Char('/'))) {
        if (p.isEmpty() || p == QLatin1String("."))
            continue;
        if (p == QLatin1String("..")) {
            c.refusal = QStringLiteral("путь выходит за папку обновления: ") + name;
            return c;
        }
        c.parts << p;
    }
    return c;
}

// A link may point only at something inside the unpack folder.
bool _link_stays_inside(const QStringList &link_parts, QString target)
{
    target.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (target.isEmpty() || target.startsWith(QLatin1Char('/'))
        || (target.size() >= 2 && target[1] == QLatin1Char(':') && target[0].isLetter()))
        return false;
    QStringList at = link_parts.mid(0, link_parts.size() - 1);
    for (const QString &p : target.split(QLatin1Char('/'))) {
        if (p.isEmpty() || p == QLatin1String("."))
            continue;
        if (p == QLatin1String("..")) {
            if (at.isEmpty())
                return false;
            at.removeLast();
        } else {
            at << p;
        }
    }
    return true;
}

struct _ReadFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct _WriteFree {
    void operator()(archive *a) const { archive_write_free(a); }
};

QString _archive_text(archive *a)
{
    const char *t = archive_error_string(a);
    return t ? QString::fromLocal8Bit(t) : QStringLiteral("ошибка архива %1").arg(archive_errno(a));
}

[[noreturn]] void _unpack_fail(const QString &why) { throw UpdateError(QStringLiteral("Ошибка распаковки: ") + why); }

// The package is read from its central directory alone; without one that reads, nothing of it
// can be trusted, whatever the local headers say.
[[noreturn]] void _no_directory(archive *a)
{
    _unpack_fail(QStringLiteral("не читается оглавление архива ZIP (центральный каталог): пакет повреждён, скачан не "
                                "полностью или не является архивом ZIP (")
                 + _archive_text(a) + QLatin1Char(')'));
}

// Whether the file is a ZIP archive without entries: its end record alone, which the directory
// reader does not take for an archive.
bool _is_empty_zip(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() < 22 || f.size() > 22 + 0xFFFF)
        return false;
    const QByteArray b = f.read(22);
    const auto le16 = [&](int at) { return uchar(b[at]) | uchar(b[at + 1]) << 8; };
    return b.size() == 22 && b.startsWith(QByteArrayLiteral("PK\x05\x06")) && b.mid(4, 16) == QByteArray(16, '\0')
           && le16(20) == f.size() - 22;
}

// libarchive turns every name from UTF-8 into the locale's character set and back; under the C
// locale it gives no name at all for a non-ASCII one. Package names are UTF-8, so this thread
// reads and writes them under a UTF-8 character type while it unpacks, whatever the user's locale.
class _Utf8Names {
public:
    _Utf8Names()
    {
        for (const char *name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            const locale_t base = ::duplocale(::uselocale(locale_t(nullptr)));
            if (!base)
                return;
            _utf8 = ::newlocale(LC_CTYPE_MASK, name, base);
            if (_utf8) {
                _old = ::uselocale(_utf8);
                return;
            }
            ::freelocale(base);
        }
    }
    ~_Utf8Names()
    {
        if (_utf8) {
            ::uselocale(_old);
            ::freelocale(_utf8);
        }
    }
    _Utf8Names(const _Utf8Names &) = delete;
    _Utf8Names &operator=(const _Utf8Names &) = delete;

private:
    locale_t _utf8 = locale_t(nullptr);
    locale_t _old = locale_t(nullptr);
};

// An entry's name as a message shows it: a hostile one may run to tens of thousands of characters.
QString _shown(const QString &name)
{
    constexpr qsizetype MAX = 120;
    return name.size() <= MAX ? name : name.left(MAX) + QStringLiteral("…");
}

// Where a link would lead, walked on the unpacked tree as the system would walk it: every folder
// on the way is opened without following links, so a link on the way, a missing folder or a
// climb above the unpack folder refuses it. levels holds the folders from the unpack folder down
// to the link's own folder. Empty when the link stays inside.
QString _link_on_disk_refusal(const std::vector<int> &levels, const QByteArray &target, const QString &shown)
{
    if (target.isEmpty() || target.startsWith('/'))
        return QStringLiteral("ссылка выходит за папку обновления: ") + shown;
    QList<QByteArray> parts = target.split('/');
    // "L/" walks into L as well: then no component is the last one.
    const bool into_last = target.endsWith('/');
    parts.removeAll(QByteArray());
    parts.removeAll(QByteArray("."));
    std::vector<int> at = levels;
    // The folders this walk opened itself, always the last ones of at.
    std::vector<UniqueFd> opened;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray &p = parts[i];
        if (p == "..") {
            if (at.size() == 1)
                return QStringLiteral("ссылка выходит за папку обновления: ") + shown;
            if (!opened.empty() && opened.back().get() == at.back())
                opened.pop_back();
            at.pop_back();
            continue;
        }
        if (i == parts.size() - 1 && !into_last)
            break;
        const int fd = open_dir_at(at.back(), p);
        if (fd < 0) {
            struct stat st;
            if (::fstatat(at.back(), p.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return QStringLiteral("ссылка проходит через другую ссылку: ") + shown;
            return QStringLiteral("ссылка проходит через то, чего нет в пакете: ") + shown;
        }
        opened.emplace_back(fd);
        at.push_back(fd);
    }
    return {};
}

// Judges every link of the unpacked tree, now that the whole package is on disk: an entry
// unpacked later may have turned a folder on a link's way into a link. Depth first with an
// explicit stack of open folders, which are also what a link's ".." climbs back to.
void _check_links_on_disk(int root)
{
    struct Level {
        UniqueFd fd;   // -1 for the root, which the caller holds
        QString shown; // the folder as messages show it, with a final "/" (empty for the root)
        QList<DirEntry> entries;
        qsizetype next = 0;
    };
    std::vector<Level> stack;
    std::vector<int> levels; // the open folders from the root down, as the link walk takes them
    const auto enter = [&](UniqueFd fd, int raw, const QString &shown) {
        const std::optional<QList<DirEntry>> entries = list_dir_at(raw);
        if (!entries)
            _unpack_fail(QStringLiteral("не удалось прочитать папку ") + _shown(shown));
        levels.push_back(raw);
        stack.push_back({std::move(fd), shown, *entries, 0});
    };
    enter(UniqueFd(), root, QString());
    while (!stack.empty()) {
        Level &top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            levels.pop_back();
            continue;
        }
        const QByteArray name = top.entries[top.next++].name;
        const int dir = levels.back();
        const QString shown = top.shown + QFile::decodeName(name);
        struct stat st;
        if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            _unpack_fail(QStringLiteral("не удалось проверить ") + _shown(shown));
        if (S_ISLNK(st.st_mode)) {
            QByteArray target(4096, Qt::Uninitialized);
            const ssize_t n = ::readlinkat(dir, name.constData(), target.data(), size_t(target.size()));
            if (n < 0 || n >= target.size())
                _unpack_fail(QStringLiteral("не удалось прочитать ссылку ") + _shown(shown));
            target.truncate(n);
            const QString why = _link_on_disk_refusal(levels, target,
                                                      shown + QStringLiteral(" -> ") + QFile::decodeName(target));
            if (!why.isEmpty())
                _unpack_fail(why);
        } else if (S_ISDIR(st.st_mode)) {
            // Unpacking refused deeper entries; this holds should the disk disagree.
            // The folder found at stack depth k is the k-th one down.
            if (int(stack.size()) > _MAX_DEPTH)
                _unpack_fail(QStringLiteral("слишком глубокая вложенность папок (больше %1): ").arg(_MAX_DEPTH) + _shown(shown));
            UniqueFd sub(open_dir_at(dir, name));
            if (sub.get() < 0)
                _unpack_fail(QStringLiteral("не удалось открыть папку ") + _shown(shown));
            const int raw = sub.get();
            enter(std::move(sub), raw, shown + QLatin1Char('/'));
        }
    }
}

// The system's reason for a failed write, in the user's words where the cause is common.
QString _system_reason(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("на диске не хватает места");
    case EFBIG:
        return QStringLiteral("файл больше, чем позволяет система");
    default:
        return QString::fromLocal8Bit(std::strerror(err));
    }
}

// The disk writer's own text, with the system's reason where a system call failed (libarchive
// gives a malformed entry as EILSEQ, which no write of ours sets).
QString _disk_reason(archive *a)
{
    const int err = archive_errno(a);
    if (err <= 0 || err == EILSEQ)
        return _archive_text(a);
    return _system_reason(err) + QStringLiteral(" (") + _archive_text(a) + QLatin1Char(')');
}

[[noreturn]] void _entry_fail(const QString &name, const QString &what, const QString &reason)
{
    _unpack_fail(_shown(name) + QStringLiteral(": ") + what + reason);
}

// A name as a message shows it when its bytes are not all UTF-8 text: each other byte, and each
// control character, as \xNN, so the name can still be read and told apart from its neighbours.
QString _escaped(const QByteArray &bytes)
{
    QString out;
    for (qsizetype i = 0; i < bytes.size();) {
        const uchar lead = uchar(bytes[i]);
        const qsizetype n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (lead >= 0x20 && lead != 0x7F && n > 0 && i + n <= bytes.size()) {
            QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = dec.decode(QByteArrayView(bytes).sliced(i, n));
            if (!dec.hasError()) {
                out += text;
                i += n;
                continue;
            }
        }
        out += QStringLiteral("\\x") + QString::number(lead, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        ++i;
    }
    return out;
}

// Whether what an entry left on disk is whole: of its type, with the permission bits asked for
// and, for a file, of its declared size (-1: not known).
bool _is_placed(const QByteArray &path, mode_t type, mode_t perm, qint64 size)
{
    struct stat st;
    if (::fstatat(AT_FDCWD, path.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || mode_t(st.st_mode & S_IFMT) != type)
        return false;
    if (type == AE_IFLNK)
        return true;
    return (st.st_mode & 07777) == perm && (type != AE_IFREG || size < 0 || st.st_size == size);
}

// A name of the archive as text, or nothing when its bytes are not UTF-8: two names differing
// only in such bytes would otherwise read as one name and land on one file.
std::optional<QString> _utf8_name(const char *bytes)
{
    if (!bytes)
        return std::nullopt;
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = dec.decode(QByteArrayView(bytes));
    if (dec.hasError())
        return std::nullopt;
    return text;
}

// What already lies at each place of the unpack folder, by a key that also joins what a
// case-insensitive or normalising file system (macOS, Windows) would take for one name.
class _Places {
public:
    // The entry name that was already given the place of parts (or one of the folders on its
    // way) and that this entry would overwrite or turn into something else; empty when free.
    QString clash(const QStringList &parts, bool is_dir, const QString &name)
    {
        QString key;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            if (i)
                key += QLatin1Char('/');
            key += parts[i].normalized(QString::NormalizationForm_C).toCaseFolded();
            const bool last = i == parts.size() - 1;
            const bool want_dir = !last || is_dir;
            const auto it = _taken.constFind(key);
            if (it != _taken.cend()) {
                // Folders may come again: the second only says the folder is there.
                if (!(want_dir && it->is_dir))
                    return it->name;
                continue;
            }
            _taken.insert(key, {want_dir, name});
        }
        return {};
    }

private:
    struct _Place {
        bool is_dir;
        QString name;
    };
    QHash<QString, _Place> _taken;
};

// The package's own central directory, read apart from libarchive, which installs every entry
// under the name its local header gives: a package whose directory lists updater.exe could so
// install evil.so. Each entry's two names must be one, as Python's zipfile demands, and so must
// an Info-ZIP Unicode path field in the local header, which libarchive takes for the name where
// its check sum matches. Records are read one at a time, so a large directory is never whole in
// memory.
class _LocalNames {
public:
    explicit _LocalNames(const QString &package)
        : _fd(::open(QFile::encodeName(package).constData(), O_RDONLY | O_CLOEXEC))
    {
        struct stat st;
        if (_fd.get() < 0 || ::fstat(_fd.get(), &st) != 0) {
            _refusal = QStringLiteral("не удалось открыть архив: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        _size = quint64(st.st_size);
        _read();
    }

    // Empty when every local header names its entry as the directory does.
    const QString &refusal() const { return _refusal; }

private:
    static quint64 _le(const QByteArray &b, qsizetype at, int bytes)
    {
        quint64 v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | uchar(b[at + i]);
        return v;
    }

    // Exactly n bytes at offset, or nothing.
    QByteArray _at(quint64 offset, qsizetype n) const
    {
        if (n < 0 || offset > _size || quint64(n) > _size - offset)
            return {};
        QByteArray out(n, Qt::Uninitialized);
        qsizetype got = 0;
        while (got < n) {
            const ssize_t r = ::pread(_fd.get(), out.data() + got, size_t(n - got), off_t(offset + quint64(got)));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return {};
            got += r;
        }
        return out;
    }

    static quint32 _crc32(const QByteArray &bytes)
    {
        quint32 crc = 0xFFFFFFFFu;
        for (const char c : bytes) {
            crc ^= uchar(c);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    }

    // The names a local header gives its entry: its own, and that of each Unicode path field
    // whose check sum is the one of that name.
    static QList<QByteArray> _names_given(const QByteArray &name, const QByteArray &extra)
    {
        QList<QByteArray> out{name};
        for (qsizetype e = 0; e + 4 <= extra.size();) {
            const qsizetype len = qsizetype(_le(extra, e + 2, 2));
            if (e + 4 + len > extra.size())
                break;
            if (_le(extra, e, 2) == 0x7075 && len >= 5 && quint32(_le(extra, e + 5, 4)) == _crc32(name))
                out << extra.mid(e + 9, len - 5);
            e += 4 + len;
        }
        return out;
    }

    void _unreadable()
    {
        _refusal = QStringLiteral("не читается оглавление архива ZIP (центральный каталог): пакет повреждён");
    }

    void _read()
    {
        // The end record: the last one within reach of the end whose fields hold together, as
        // the directory reader finds it.
        const quint64 tail_at = _size > 65557 ? _size - 65557 : 0;
        const QByteArray tail = _at(tail_at, qsizetype(_size - tail_at));
        quint64 entries = 0, dir_size = 0, dir_at = 0;
        qsizetype eocd = tail.size() - 22;
        for (; eocd >= 0; --eocd) {
            eocd = tail.lastIndexOf(QByteArrayView("PK\x05\x06", 4), eocd);
            if (eocd < 0)
                break;
            entries = _le(tail, eocd + 10, 2);
            dir_size = _le(tail, eocd + 12, 4);
            dir_at = _le(tail, eocd + 16, 4);
            if (_le(tail, eocd + 4, 4) == 0 && entries == _le(tail, eocd + 8, 2))
                break;
        }
        if (eocd < 0)
            return _unreadable();
        quint64 dir_end = tail_at + quint64(eocd);
        if (eocd >= 20 && tail.mid(eocd - 20, 4) == QByteArrayView("PK\x06\x07", 4)) {
            const quint64 record_at = _le(tail, eocd - 20 + 8, 8);
            const QByteArray record = _at(record_at, 56);
            if (record.size() != 56 || !record.startsWith(QByteArrayView("PK\x06\x06", 4)))
                return _unreadable();
            entries = _le(record, 32, 8);
            dir_size = _le(record, 40, 8);
            dir_at = _le(record, 48, 8);
            dir_end = record_at;
        }
        if (dir_at > dir_end || dir_size > dir_end - dir_at)
            return _unreadable();

        quint64 at = dir_at;
        const quint64 end = dir_at + dir_size;
        for (quint64 i = 0; i < entries; ++i) {
            const QByteArray head = at + 46 <= end ? _at(at, 46) : QByteArray();
            if (head.size() != 46 || !head.startsWith(QByteArrayView("PK\x01\x02", 4)))
                return _unreadable();
            const qsizetype name_len = qsizetype(_le(head, 28, 2));
            const qsizetype extra_len = qsizetype(_le(head, 30, 2));
            const qsizetype comment_len = qsizetype(_le(head, 32, 2));
            if (at + 46 + quint64(name_len + extra_len + comment_len) > end)
                return _unreadable();
            const QByteArray name = _at(at + 46, name_len);
            const QByteArray extra = _at(at + 46 + quint64(name_len), extra_len);
            if (name.size() != name_len || extra.size() != extra_len)
                return _unreadable();
            quint64 offset = _le(head, 42, 4);
            if (offset == 0xFFFFFFFFu) {
                // The ZIP64 field holds, in this order, those of the two sizes and the offset
                // that did not fit.
                for (qsizetype e = 0; e + 4 <= extra.size();) {
                    const qsizetype len = qsizetype(_le(extra, e + 2, 2));
                    if (_le(extra, e, 2) == 0x0001) {
                        const qsizetype skip = 8 * ((_le(head, 24, 4) == 0xFFFFFFFFu) + (_le(head, 20, 4) == 0xFFFFFFFFu));
                        if (skip + 8 > len || e + 4 + len > extra.size())
                            return _unreadable();
                        offset = _le(extra, e + 4 + skip, 8);
                        break;
                    }
                    e += 4 + len;
                }
            }
            const QByteArray local = _at(offset, 30);
            const bool found = local.size() == 30 && local.startsWith(QByteArrayView("PK\x03\x04", 4));
            const qsizetype local_name_len = found ? qsizetype(_le(local, 26, 2)) : 0;
            const QByteArray local_name = found ? _at(offset + 30, local_name_len) : QByteArray();
            const QByteArray local_extra = found ? _at(offset + 30 + quint64(local_name_len), qsizetype(_le(local, 28, 2)))
                                                 : QByteArray();
            if (local_name.size() != local_name_len || local_name.isNull() || local_extra.isNull()) {
                _refusal = _shown(_escaped(name))
                           + QStringLiteral(": нет заголовка записи там, где его указывает оглавление архива");
                return;
            }
            for (const QByteArray &given : _names_given(local_name, local_extra))
                if (given != name) {
                    _refusal = QStringLiteral("у записи разные имена в оглавлении архива и в её заголовке: ")
                               + _shown(_escaped(name)) + QStringLiteral(" и ") + _shown(_escaped(given));
                    return;
                }
            at += 46 + quint64(name_len + extra_len + comment_len);
        }
    }

    UniqueFd _fd;
    quint64 _size = 0;
    QString _refusal;
};

QString _local_name_refusal(const QString &package) { return _LocalNames(package).refusal(); }

void _unpack(const QString &package, const QString &dest)
{
    // Outlives both archives, which keep the character set they first met.
    const _Utf8Names utf8_names;
    std::unique_ptr<archive, _ReadFree> in(archive_read_new());
    std::unique_ptr<archive, _WriteFree> out(archive_write_disk_new());
    if (!in || !out)
        _unpack_fail(QStringLiteral("не удалось открыть архив"));
    // The directory reader alone: it takes the permission bits and the link types from the
    // central directory, where the streaming one would unpack a package whose directory is
    // damaged or missing from its local headers, as plain files without modes.
    archive_read_support_format_zip_seekable(in.get());
    // Absolute names are refused before they get here; the destination itself is absolute.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT
                                                  | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (_is_empty_zip(package))
        return;
    // Opened by name, so the reader can seek to the directory at the end.
    if (archive_read_open_filename(in.get(), QFile::encodeName(package).constData(), 65536) != ARCHIVE_OK)
        _no_directory(in.get());
    const qint64 limit = _max_unpacked_bytes;
    const QString too_big = QStringLiteral("распакованное обновление больше %1 МБ").arg(limit / 1048576);
    const QByteArray dest_bytes = QFile::encodeName(dest);
    qint64 total = 0;
    qint64 number = 0;
    _Places places;
    archive_entry *e = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF)
            break;
        ++number;
        // The first header is where the directory is read and its first entry looked up.
        if (r < ARCHIVE_WARN && number == 1)
            _no_directory(in.get());
        if (r < ARCHIVE_WARN)
            _unpack_fail(_archive_text(in.get()));
        if (number == 1) {
            const QString refusal = _local_name_refusal(package);
            if (!refusal.isEmpty())
                _unpack_fail(refusal);
        }
        // The reader warns when a name is not UTF-8 and then gives no name at all; without the
        // flag that marks UTF-8 names it hands over the bytes, which are judged here.
        const char *raw = archive_entry_pathname(e);
        const std::optional<QString> utf8 = _utf8_name(raw);
        if (!utf8) {
            if (raw)
                _unpack_fail(QStringLiteral("имя записи не в кодировке UTF-8: ") + _shown(_escaped(QByteArray(raw))));
            _unpack_fail(QStringLiteral("имя записи № %1 не в кодировке UTF-8").arg(number));
        }
        const QString name = *utf8;
        // Every other warning of a header (its check sum or sizes disagreeing with the archive's
        // directory, a link target that is not text) means the entry cannot be trusted.
        if (r == ARCHIVE_WARN)
            _entry_fail(name, QStringLiteral("повреждённая запись: "), _archive_text(in.get()));
        const _Cleaned c = _clean_entry_path(name);
        if (!c.refusal.isEmpty())
            _unpack_fail(c.refusal);
        if (c.parts.isEmpty())
            continue;
        const mode_t type = archive_entry_filetype(e);
        // Refused before anything is written for it: a path the system cannot take whole would
        // send the unpacker changing the process's folder level by level. A folder entry is one
        // of the folders it counts; a file or a link lies under the others.
        const qsizetype folders = type == AE_IFDIR ? c.parts.size() : c.parts.size() - 1;
        if (folders > _MAX_DEPTH)
            _unpack_fail(QStringLiteral("слишком глубокая вложенность папок (больше %1): ").arg(_MAX_DEPTH) + _shown(name));
        const QByteArray on_disk = dest_bytes + '/' + c.parts.join(QLatin1Char('/')).toUtf8();
        if (on_disk.size() >= PATH_MAX)
            _unpack_fail(QStringLiteral("слишком длинный путь в архиве: ") + _shown(name));
        if (archive_entry_hardlink(e))
            _unpack_fail(QStringLiteral("жёсткая ссылка в архиве: ") + _shown(name));
        if (type == AE_IFLNK) {
            const std::optional<QString> target = _utf8_name(archive_entry_symlink(e));
            if (!target)
                _unpack_fail(QStringLiteral("цель ссылки не в кодировке UTF-8: ") + _shown(name));
            if (!_link_stays_inside(c.parts, *target))
                _unpack_fail(QStringLiteral("ссылка выходит за папку обновления: ") + _shown(name) + QStringLiteral(" -> ")
                             + _shown(*target));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            _unpack_fail(QStringLiteral("неподдерживаемая запись: ") + _shown(name));
        }
        // A package that names one place twice has no single meaning (tools differ on which copy
        // wins), so neither an exact repeat nor a name that the file system would join with an
        // earlier one is let to replace it.
        const QString earlier = places.clash(c.parts, type == AE_IFDIR, name);
        if (!earlier.isEmpty())
            _unpack_fail(earlier == name ? _shown(name) + QStringLiteral(": в архиве две записи с этим именем")
                                         : _shown(name) + QStringLiteral(": ложится на место записи ") + _shown(earlier));
        // Permission bits come along so the updater program can run; set-id bits never do.
        mode_t perm = archive_entry_perm(e) & 0777;
        if (type == AE_IFDIR)
            perm |= 0700;
        archive_entry_set_perm(e, perm);
        archive_entry_set_pathname_utf8(e, on_disk.constData());
        const bool sized = archive_entry_size_is_set(e);
        const qint64 declared = sized ? qint64(archive_entry_size(e)) : -1;
        if (sized && declared > limit - total)
            _unpack_fail(too_big);
        if (archive_write_header(out.get(), e) != ARCHIVE_OK)
            _entry_fail(name, {}, _disk_reason(out.get()));
        if (type == AE_IFREG) {
            const void *buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            qint64 written = 0;
            for (;;) {
                const int rr = archive_read_data_block(in.get(), &buf, &size, &offset);
                if (rr == ARCHIVE_EOF)
                    break;
                // The reader warns of a check sum or a size that does not match the bytes.
                if (rr != ARCHIVE_OK)
                    _entry_fail(name, QStringLiteral("повреждённая запись: "), _archive_text(in.get()));
                // Declared sizes can lie: the bytes themselves are counted.
                total += qint64(size);
                if (total > limit)
                    _unpack_fail(too_big);
                // A write the disk could not take is only a warning to libarchive.
                if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
                    _entry_fail(name, QStringLiteral("не удалось записать файл: "), _disk_reason(out.get()));
                written = std::max<qint64>(written, qint64(offset) + qint64(size));
            }
            // Finishing would pad a short file with zeros.
            if (sized && written != declared)
                _unpack_fail(_shown(name) + QStringLiteral(": повреждённая запись: %1 байт вместо %2").arg(written).arg(declared));
        }
        const int fr = archive_write_finish_entry(out.get());
        // The one warning let through: the modification time could not be set, which the
        // updater program does not need; the content and the permission bits are checked here.
        if (fr == ARCHIVE_WARN && qstrcmp(archive_error_string(out.get()), "Can't restore time") == 0
            && _is_placed(on_disk, type, perm, sized ? declared : -1))
            continue;
        if (fr != ARCHIVE_OK)
            _entry_fail(name, QStringLiteral("не удалось завершить запись: "), _disk_reason(out.get()));
    }
    // Folders get their permission bits and times only now.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        _unpack_fail(QStringLiteral("не удалось завершить распаковку: ") + _disk_reason(out.get()));
    const UniqueFd root(::open(dest_bytes.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0)
        _unpack_fail(QStringLiteral("не удалось открыть папку ") + dest);
    _check_links_on_disk(root.get());
}

} // namespace

// ---- Check -----------------------------------------------------------------------------------

QStringList _version_tuple(const Json &version)
{
    const QStringList zero = {QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0")};
    if (!version.is_string())
        return zero;
    QString text = QString::fromStdString(version.get<std::string>());
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    if (dash >= 0)
        text.truncate(dash);
    QStringList out;
    for (QString part : text.split(QLatin1Char('.'))) {
        part = part.trimmed();
        if (part.startsWith(QLatin1Char('+')))
            part.remove(0, 1);
        if (part.isEmpty())
            return zero;
        for (const QChar ch : part)
            if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
                return zero;
        while (part.size() > 1 && part.startsWith(QLatin1Char('0')))
            part.remove(0, 1);
        out << part;
    }
    return out;
}

bool _is_newer(const Json &remote, const Json &local)
{
    const QStringList a = _version_tuple(remote), b = _version_tuple(local);
    for (qsizetype i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i].size() != b[i].size())
            return a[i].size() > b[i].size();
        if (a[i] != b[i])
            return a[i] > b[i];
    }
    return a.size() > b.size();
}

std::optional<Json> check_update(const QString &current_version, int timeout, QString *failure)
{
    const auto fail = [&](const QString &why) -> std::optional<Json> {
        if (failure)
            *failure = why;
        return std::nullopt;
    };
    http::Request req;
    req.url = CHECK_URL;
    req.timeout_ms = timeout * 1000;
    req.follow_redirects = true;
    req.headers = {{QByteArray("User-Agent"), "Vellumo/" + current_version.toUtf8()}};
    const http::Response r = http::get(req);
    if (!r.ok())
        return fail(_http_failure(r));
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = dec.decode(r.body);
    const std::optional<Json> doc = dec.hasError() ? std::nullopt : json_parse(text.toUtf8());
    if (!doc || !doc->is_object())
        return fail(QStringLiteral("ответ сервера не читается"));
    const Json version = doc->contains("version") ? (*doc)["version"] : Json("0.0.0");
    if (_is_newer(version, current_version.toStdString()))
        return doc;
    return std::nullopt;
}

// ---- Download --------------------------------------------------------------------------------

QString update_work_dir()
{
    const QString base = QDir::tempPath();
    const QString canon = QFileInfo(base).canonicalFilePath();
    return (canon.isEmpty() ? base : canon) + QStringLiteral("/vellumo-%1/Vellumo_update").arg(::getuid());
}

QString _sha256(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("%1: %2").arg(path, f.errorString()).toStdString());
    QCryptographicHash h(QCryptographicHash::Sha256);
    QByteArray block(65536, Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(block.data(), block.size());
        if (n < 0)
            throw std::runtime_error(QStringLiteral("%1: %2").arg(path, f.errorString()).toStdString());
        if (n == 0)
            break;
        h.addData(QByteArrayView(block.constData(), n));
    }
    return QString::fromLatin1(h.result().toHex());
}

QString download_update(const Json &update_info, const UpdateProgress &progress_cb)
{
    const Json url_value = _get(update_info, "url");
    if (!_truthy(url_value))
        throw UpdateError(QStringLiteral("URL обновления не указан"));
    const Json sha_value = _get(update_info, "sha256");
    const QString expected = sha_value.is_string() ? _text_of(sha_value).trimmed().toLower() : QString();
    // Code from the network runs only when the service vouched for its exact bytes.
    if (expected.isEmpty())
        throw UpdateError(QStringLiteral("Обновление без контрольной суммы SHA-256 не устанавливается"));
    QString url = _text_of(url_value);
    if (!_allowed_url(QUrl(url)))
        _unsafe_url(url);

    const QString work = _private_dir() + QStringLiteral("/Vellumo_update");
    // Nothing of an earlier package may survive into this one.
    remove_tree(work, true, true);
    if (lexists(work) || ::mkdir(QFile::encodeName(work).constData(), 0700) != 0)
        throw UpdateError(QStringLiteral("Не удалось очистить папку обновления: ") + work);

    const Json version = _get(update_info, "version");
    QString name = version.is_null() && !(update_info.is_object() && update_info.contains("version")) ? QStringLiteral("new")
                                                                                                      : _text_of(version);
    name.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    const QString package = work + QStringLiteral("/Vellumo_") + name + QStringLiteral(".zip");

    // Progress in whole blocks as they are written: 0 once the size is known, then each block.
    qint64 reported_blocks = -1;
    QString callback_error;
    const http::ProgressFn progress = [&](qint64 done, qint64 total) -> bool {
        if (!progress_cb || total <= 0)
            return true;
        qint64 blocks = done / _BLOCK;
        if (done == total && total % _BLOCK)
            ++blocks;
        try {
            for (qint64 b = reported_blocks + 1; b <= blocks; ++b)
                progress_cb(std::min<qint64>(b * _BLOCK, total), total);
        } catch (const std::exception &ex) {
            callback_error = QString::fromUtf8(ex.what());
            return false;
        } catch (...) {
            callback_error = QStringLiteral("ошибка индикатора хода");
            return false;
        }
        reported_blocks = std::max(reported_blocks, blocks);
        return true;
    };
    for (int hop = 0;; ++hop) {
        http::Request req;
        req.url = url;
        req.connect_timeout_ms = 30000;
        req.stall_timeout_ms = _download_stall_timeout_s * 1000;
        req.timeout_ms = 0;
        const http::Response r = http::download(req, package, progress);
        if (!callback_error.isEmpty())
            throw UpdateError(QStringLiteral("Ошибка скачивания: ") + callback_error);
        if (r.transport_ok() && r.status >= 300 && r.status < 400 && !r.header("Location").isEmpty()) {
            // Each hop is checked like the first address.
            if (hop >= _MAX_REDIRECTS)
                throw UpdateError(QStringLiteral("Ошибка скачивания: слишком много перенаправлений"));
            const QUrl next = QUrl(url).resolved(QUrl(QString::fromUtf8(r.header("Location"))));
            url = next.toString();
            if (!_allowed_url(next))
                _unsafe_url(url);
            continue;
        }
        if (!r.ok())
            throw UpdateError(QStringLiteral("Ошибка скачивания: ") + _http_failure(r));
        break;
    }

    const QString actual = _sha256(package);
    if (actual != expected) {
        QFile::remove(package);
        throw UpdateError(QStringLiteral("SHA-256 не совпал.\nОжидался: %1\nПолучен: %2").arg(expected, actual));
    }

    const QString fresh = work + QStringLiteral("/new");
    if (::mkdir(QFile::encodeName(fresh).constData(), 0700) != 0)
        throw UpdateError(QStringLiteral("Не удалось создать папку ") + fresh);
    try {
        _unpack(package, fresh);
    } catch (...) {
        // A half-unpacked or refused package must never be handed over.
        remove_tree(fresh, true, true);
        throw;
    }
    platform::unblock_downloaded(fresh, work);
    return fresh;
}

// ---- Hand-over -------------------------------------------------------------------------------

void apply_update(const QString &new_dir, const Json &update_info)
{
    if (!platform::current_run_info().packaged)
        throw UpdateError(QStringLiteral("Обновление работает только для собранного exe"));
    if (!QFileInfo(new_dir).isDir())
        throw UpdateError(QStringLiteral("Папка обновления не найдена: ") + new_dir);
    const QString updater = new_dir + QLatin1Char('/') + platform::UPDATER_PROGRAM;
    struct stat st;
    if (::lstat(QFile::encodeName(updater).constData(), &st) != 0)
        throw UpdateError(platform::UPDATER_PROGRAM + QStringLiteral(" не найден в ") + new_dir);
    // Started only as the package's own file: a link could lead to any program on this computer.
    if (S_ISLNK(st.st_mode))
        throw UpdateError(platform::UPDATER_PROGRAM + QStringLiteral(" в ") + new_dir
                          + QStringLiteral(" — ссылка, а не программа: обновление отменено."));
    const Json url = _get(update_info, "url");
    const Json sha = _get(update_info, "sha256");
    const QString url_text = url.is_null() ? QString() : _text_of(url);
    const QString sha_text = sha.is_null() ? QString() : _text_of(sha);
    if (!_truthy(url) || !_truthy(sha) || url_text.isEmpty() || sha_text.isEmpty())
        throw UpdateError(QStringLiteral("В update_info нет url или sha256"));

    QString exe = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    if (exe.isEmpty())
        exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (exe.isEmpty())
        throw std::runtime_error("the path of the running executable is unknown");
    const QString target = QFileInfo(exe).absolutePath();

    const QStringList args = {updater,
                              QStringLiteral("--target"),
                              QDir::toNativeSeparators(target),
                              QStringLiteral("--url"),
                              url_text,
                              QStringLiteral("--sha256"),
                              sha_text,
                              QStringLiteral("--source"),
                              QDir::toNativeSeparators(new_dir),
                              QStringLiteral("--pid"),
                              QString::number(QCoreApplication::applicationPid()),
                              QStringLiteral("--exe"),
                              platform::INSTALLED_EXE};
    platform::start_detached(updater, args, QDir::tempPath());
    if (_exit_after_handover) {
        _exit_after_handover(0);
        return;
    }
    platform::exit_now(0);
}

} // namespace core

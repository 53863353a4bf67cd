#include "core/photo_package.h"

#include <QDir>
#include <QMap>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/fs_util.h"

namespace core {
namespace {

// Folder names accepted as formats, after trimming and lower-casing; Cyrillic х (U+0445) too.
const QMap<QString, QString> _FORMAT_ALIASES = {
    {QStringLiteral("10x15"), QStringLiteral("10x15")},
    {QStringLiteral("10\u0445"
                    "15"),
     QStringLiteral("10x15")},
    {QStringLiteral("15x20"), QStringLiteral("15x20")},
    {QStringLiteral("15\u0445"
                    "20"),
     QStringLiteral("15x20")},
    {QStringLiteral("20x30"), QStringLiteral("20x30")},
    {QStringLiteral("20\u0445"
                    "30"),
     QStringLiteral("20x30")},
    {QStringLiteral("30x45"), QStringLiteral("30x45")},
    {QStringLiteral("30\u0445"
                    "45"),
     QStringLiteral("30x45")},
};

QString _os_reason(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

std::function<void(const QString &)> &_copy_hook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

std::optional<QString> _normalize_format(const QString &name)
{
    const auto it = _FORMAT_ALIASES.constFind(name.trimmed().toLower());
    if (it == _FORMAT_ALIASES.cend())
        return std::nullopt;
    return it.value();
}

// One piece of a natural key: a run of decimal digits (by value) or the text between runs.
struct Piece {
    bool number = false;
    std::string digits;  // value without leading zeros, ASCII
    std::u32string text; // lower-cased code points
};
using Key = std::vector<Piece>;

std::u32string _lower(const std::u32string &text)
{
    bool ascii = true;
    for (char32_t c : text)
        ascii = ascii && c < 0x80;
    if (ascii) {
        std::u32string out = text;
        for (char32_t &c : out)
            if (c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
        return out;
    }
    // Full case mapping, which may change the length (İ).
    const QList<uint> low = QString::fromUcs4(text.data(), qsizetype(text.size())).toLower().toUcs4();
    return std::u32string(low.cbegin(), low.cend());
}

Key _natural_key(const QString &s)
{
    const QList<uint> cps = s.toUcs4();
    Key key;
    std::u32string text;
    std::string digits;
    bool in_digits = false;
    auto flush_text = [&] {
        key.push_back(Piece{false, {}, _lower(text)});
        text.clear();
    };
    auto flush_digits = [&] {
        const auto nz = digits.find_first_not_of('0');
        key.push_back(Piece{true, nz == std::string::npos ? std::string() : digits.substr(nz), {}});
        digits.clear();
    };
    for (uint cp : cps) {
        const char32_t c = char32_t(cp);
        if (QChar::isDigit(c)) {
            if (!in_digits) {
                flush_text();
                in_digits = true;
            }
            digits.push_back(char('0' + QChar::digitValue(c)));
        } else {
            if (in_digits) {
                flush_digits();
                in_digits = false;
            }
            text.push_back(c);
        }
    }
    if (in_digits)
        flush_digits();
    flush_text();
    return key;
}

bool _key_less(const Key &a, const Key &b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const Piece &x = a[i], &y = b[i];
        if (x.number != y.number)
            return x.number; // numbers (0) before texts (1); the pieces alternate, so rarely reached
        if (x.number) {
            if (x.digits.size() != y.digits.size())
                return x.digits.size() < y.digits.size();
            if (x.digits != y.digits)
                return x.digits < y.digits;
        } else if (x.text != y.text) {
            return x.text < y.text;
        }
    }
    return a.size() < b.size();
}

struct Entry {
    QString name;
    QString path;
};

// Sorts by the natural key of the name; equal keys keep the listing order.
void _natural_sort(QList<Entry> &entries)
{
    if (entries.size() < 2)
        return;
    std::vector<std::pair<Key, qsizetype>> keys;
    keys.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i)
        keys.emplace_back(_natural_key(entries[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) { return _key_less(a.first, b.first); });
    QList<Entry> out;
    out.reserve(entries.size());
    for (const auto &k : keys)
        out.append(entries[k.second]);
    entries = std::move(out);
}

enum class Kind { Other, Dir, File };

// What an entry is; links are followed only when follow is set (a link to a file is always a file).
Kind _kind(const QByteArray &path, unsigned char d_type, bool follow_dir_links)
{
    if (d_type == DT_DIR)
        return Kind::Dir;
    if (d_type == DT_REG)
        return Kind::File;
    struct stat st;
    if (d_type == DT_UNKNOWN) {
        if (::lstat(path.constData(), &st) != 0)
            return Kind::Other;
        if (S_ISDIR(st.st_mode))
            return Kind::Dir;
        if (S_ISREG(st.st_mode))
            return Kind::File;
        if (!S_ISLNK(st.st_mode))
            return Kind::Other;
    } else if (d_type != DT_LNK) {
        return Kind::Other;
    }
    if (::stat(path.constData(), &st) != 0)
        return Kind::Other; // a broken link
    if (S_ISREG(st.st_mode))
        return Kind::File;
    if (S_ISDIR(st.st_mode) && follow_dir_links)
        return Kind::Dir;
    return Kind::Other;
}

// Lists a folder in the order the file system gives; kinds resolved as _kind does.
template <typename Fn> void _list(const QString &dir, bool follow_dir_links, Fn &&fn)
{
    const QByteArray d8 = encode_name(dir);
    int err = 0;
    const std::optional<QList<DirEntry>> entries = list_dir(d8, &err);
    if (!entries)
        throw PackageError(QStringLiteral("Не удалось прочитать папку %1: %2").arg(display_name(dir), _os_reason(err)));
    for (const DirEntry &e : *entries) {
        const Kind kind = _kind(d8 + '/' + e.name, e.type, follow_dir_links);
        if (kind != Kind::Other)
            fn(e.text, dir + QLatin1Char('/') + e.text, kind);
    }
}

QList<Entry> _sorted_dirs(const QString &dir)
{
    QList<Entry> out;
    _list(dir, true, [&](const QString &name, const QString &path, Kind kind) {
        if (kind == Kind::Dir)
            out.append({name, path});
    });
    _natural_sort(out);
    return out;
}

// One folder on the way down a format folder: the sub-folders still to enter.
struct _PhotoLevel {
    qsizetype path_size = 0; // of the walk's path while in this folder
    QList<DirEntry> subdirs;
    qsizetype next = 0;
};

[[noreturn]] void _unreadable(const QString &dir, int err)
{
    throw PackageError(QStringLiteral("Не удалось прочитать папку %1: %2").arg(display_name(dir), _os_reason(err)));
}

FolderId _folder_id(const struct stat &st) { return {quint64(st.st_dev), quint64(st.st_ino)}; }

// What stands where a photo was, for a message: a FIFO, a device or a folder is no photo, and
// the system's own words for it ("Is a directory" for a FIFO) would mislead.
QString _not_a_photo(int dir_fd, const QByteArray &name, const struct stat &st)
{
    struct stat own;
    const bool link = ::fstatat(dir_fd, name.constData(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
    QString what;
    if (S_ISFIFO(st.st_mode))
        what = link ? QStringLiteral("ссылка на канал (FIFO)") : QStringLiteral("канал (FIFO)");
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        what = link ? QStringLiteral("ссылка на устройство") : QStringLiteral("устройство");
    else if (S_ISDIR(st.st_mode))
        what = link ? QStringLiteral("ссылка на папку") : QStringLiteral("папка");
    else if (S_ISSOCK(st.st_mode))
        what = link ? QStringLiteral("ссылка на сокет") : QStringLiteral("сокет");
    else
        return QStringLiteral("не удалось открыть файл: это не обычный файл");
    return QStringLiteral("не удалось открыть файл: на его месте %1, а не фотография").arg(what);
}

// Photos anywhere below a format folder, each folder's own files before those of its sub-folders.
// The depth comes from the photographer's tree, so it is walked without recursion, each level
// opened from its parent's descriptor and only the current one held open: neither the stack, nor
// the length of a path, nor the open-file limit bounds it. Links to folders below the format
// folder are not entered, so a link loop or a link out of the tree adds nothing; a link to a
// regular file is a photo. FIFOs and devices are never opened.
void _collect_photos(UniqueFd format_fd, const QString &dir, QList<Entry> &out)
{
    std::vector<_PhotoLevel> levels;
    FolderDescent walk;
    // One path for the whole walk, cut back on the way up: a copy per level would grow with the
    // square of the depth.
    QString path = dir;
    const auto enter = [&](UniqueFd fd) {
        if (fd.get() < 0)
            _unreadable(path, errno);
        int err = 0;
        const std::optional<QList<DirEntry>> entries = list_dir_at(fd.get(), &err);
        if (!entries)
            _unreadable(path, err);
        _PhotoLevel level{path.size(), {}, 0};
        struct stat st;
        for (const DirEntry &e : *entries) {
            Kind kind = e.type == DT_DIR ? Kind::Dir : e.type == DT_REG ? Kind::File : Kind::Other;
            if (e.type == DT_UNKNOWN || e.type == DT_LNK) {
                if (::fstatat(fd.get(), e.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue; // gone meanwhile
                if (S_ISDIR(st.st_mode))
                    kind = Kind::Dir;
                else if (S_ISREG(st.st_mode))
                    kind = Kind::File;
                else if (S_ISLNK(st.st_mode) && has_jpeg_extension(e.text)
                         && ::fstatat(fd.get(), e.name.constData(), &st, 0) == 0 && S_ISREG(st.st_mode))
                    kind = Kind::File;
            }
            if (kind == Kind::Dir)
                level.subdirs.append(e);
            else if (kind == Kind::File && has_jpeg_extension(e.text))
                out.append({e.text, path + QLatin1Char('/') + e.text});
        }
        if (!walk.down(std::move(fd)))
            _unreadable(path, errno);
        levels.push_back(std::move(level));
    };
    enter(std::move(format_fd));
    while (!levels.empty()) {
        _PhotoLevel &top = levels.back();
        if (top.next < top.subdirs.size()) {
            const DirEntry sub = top.subdirs[top.next++];
            path.truncate(top.path_size);
            path += QLatin1Char('/') + sub.text;
            enter(UniqueFd(open_dir_at(walk.fd(), sub.name)));
            continue;
        }
        levels.pop_back();
        if (!levels.empty())
            path.truncate(levels.back().path_size);
        if (!walk.up())
            _unreadable(path, errno);
    }
}

// Opens the scanned photos of one package the way the scan reached them: the pupil folder by its
// path and the format folder by its name in it, either of which may be a link, each of them
// checked to be the folder the scan opened; every folder below the format folder from its
// parent's descriptor without following a link; and the photo itself, which may be a link to a
// regular file. A folder swapped since the scan leaves its photos unreached instead of bringing
// in whatever now stands there. The pupil folder stays open for the whole package, and the folder
// of the last photo too, since a position's photos mostly share one.
class _PhotoOpener {
public:
    explicit _PhotoOpener(const PhotoPackage &package) : _package_id(package.folder_id)
    {
        QByteArray top = encode_name(package.folder);
        while (top.endsWith('/'))
            top.chop(1);
        if (!package.folder.isEmpty())
            _prefix = top + '/';
        _pupil_name = display_name(package.name.isEmpty() ? decode_name(top.mid(top.lastIndexOf('/') + 1)) : package.name);
    }

    // The photos that follow belong to pos.
    void position(const PackagePosition &pos)
    {
        _format_id = pos.folder_id;
        _fd = UniqueFd();
    }

    // The descriptor with the file's status in *st, or -1 with the reason in *reason.
    int open(const QString &source, struct stat *st, QString *reason)
    {
        const QByteArray src = encode_name(source);
        if (_prefix.isEmpty() || !src.startsWith(_prefix)) {
            *reason = QStringLiteral("не удалось открыть файл: он лежит вне папки ученика");
            return -1;
        }
        const QByteArray rel = src.mid(_prefix.size());
        const qsizetype slash = rel.lastIndexOf('/');
        const QByteArray dir = slash < 0 ? QByteArray() : rel.left(slash);
        const QByteArray name = rel.mid(slash + 1);
        if (!_plain_name(name)) {
            *reason = QStringLiteral("не удалось открыть файл: ") + _os_reason(ENOENT);
            return -1;
        }
        if (_fd.get() < 0 || dir != _dir) {
            _fd = UniqueFd();
            if (!_enter(dir, reason))
                return -1;
        }
        // Looked at before it is opened: opening a FIFO may wait for a writer, a device may act on it.
        if (::fstatat(_fd.get(), name.constData(), st, 0) != 0) {
            *reason = QStringLiteral("не удалось открыть файл: ") + _os_reason(errno);
            return -1;
        }
        if (!S_ISREG(st->st_mode)) {
            *reason = _not_a_photo(_fd.get(), name, *st);
            return -1;
        }
        const int fd = ::openat(_fd.get(), name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            *reason = QStringLiteral("не удалось открыть файл: ") + _os_reason(errno);
            return -1;
        }
        // What was opened may have been swapped in after the look.
        if (::fstat(fd, st) != 0) {
            *reason = QStringLiteral("не удалось прочитать файл: ") + _os_reason(errno);
            ::close(fd);
            return -1;
        }
        if (!S_ISREG(st->st_mode)) {
            *reason = _not_a_photo(_fd.get(), name, *st);
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    static bool _plain_name(const QByteArray &name) { return !name.isEmpty() && name != "." && name != ".."; }

    static bool _same(int fd, const FolderId &seen)
    {
        struct stat st;
        return seen == FolderId() || (::fstat(fd, &st) == 0 && _folder_id(st) == seen);
    }

    static QString _swapped(const QString &folder)
    {
        return QStringLiteral("не удалось открыть файл: папка «%1» на пути к нему заменена после просмотра папок")
            .arg(folder);
    }

    // The pupil folder, opened once and only when it is still the one the scan saw.
    bool _open_pupil(QString *reason)
    {
        if (_pupil.get() >= 0)
            return true;
        UniqueFd fd(::open(_prefix.left(_prefix.size() - 1).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) {
            *reason = QStringLiteral("не удалось открыть файл: ") + _os_reason(errno);
            return false;
        }
        if (!_same(fd.get(), _package_id)) {
            *reason = _swapped(_pupil_name);
            return false;
        }
        _pupil = std::move(fd);
        return true;
    }

    // Opens the folder dir below the pupil folder ("" is the pupil folder itself).
    bool _enter(const QByteArray &dir, QString *reason)
    {
        if (!_open_pupil(reason))
            return false;
        const QList<QByteArray> parts = dir.isEmpty() ? QList<QByteArray>() : dir.split('/');
        UniqueFd fd;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const QByteArray &part = parts[i];
            if (!_plain_name(part)) {
                *reason = QStringLiteral("не удалось открыть файл: ") + _os_reason(ENOENT);
                return false;
            }
            const int parent = i == 0 ? _pupil.get() : fd.get();
            const int next = i == 0 ? ::openat(parent, part.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                    : open_dir_at(parent, part);
            if (next < 0) {
                const int err = errno;
                struct stat st;
                if (i > 0 && ::fstatat(parent, part.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    *reason = QStringLiteral("не удалось открыть файл: папка «%1» на пути к нему заменена ссылкой")
                                  .arg(display_name(decode_name(part)));
                else
                    *reason = QStringLiteral("не удалось открыть файл: ") + _os_reason(err);
                return false;
            }
            fd = UniqueFd(next);
            if (i == 0 && !_same(fd.get(), _format_id)) {
                *reason = _swapped(display_name(decode_name(part)));
                return false;
            }
        }
        if (parts.isEmpty()) {
            fd = UniqueFd(::fcntl(_pupil.get(), F_DUPFD_CLOEXEC, 0));
            if (fd.get() < 0) {
                *reason = QStringLiteral("не удалось открыть файл: ") + _os_reason(errno);
                return false;
            }
        }
        _fd = std::move(fd);
        _dir = dir;
        return true;
    }

    QByteArray _prefix; // the pupil folder and a "/"; empty for a package without one
    FolderId _package_id, _format_id;
    QString _pupil_name;
    UniqueFd _pupil;    // the pupil folder, once checked
    QByteArray _dir;    // the folder _fd holds, below the pupil folder
    UniqueFd _fd;
};

QString _clean_root(QString root)
{
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    return root;
}

// Copies one file without ever replacing one: a taken name gets "_2", "_3", ... before the
// extension. Returns the empty text on success, else the reason.
QString _copy_unique(_PhotoOpener &photos, const QString &source, const QString &dir, const QString &prefix)
{
    const QString file_name = source.mid(source.lastIndexOf(QLatin1Char('/')) + 1);
    const QString ext = file_extension(file_name);
    const QString stem = file_name.left(file_name.size() - ext.size());

    QString reason;
    struct stat st;
    const int in = photos.open(source, &st, &reason);
    if (in < 0)
        return reason;

    QByteArray target;
    int out = -1;
    for (int n = 1; out < 0; ++n) {
        const QString name = n == 1 ? prefix + file_name : prefix + stem + QStringLiteral("_%1").arg(n) + ext;
        target = encode_name(dir + QLatin1Char('/') + name);
        out = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0 && errno != EEXIST) {
            const int err = errno;
            ::close(in);
            return QStringLiteral("не удалось создать копию %1: %2").arg(display_name(name), _os_reason(err));
        }
    }

    int err = 0;
    bool plain = false;
    qint64 copied = 0;
    for (;;) {
        ssize_t got;
        if (!plain) {
            got = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plain = true;
                continue;
            }
        } else {
            static thread_local char buf[1 << 16];
            got = ::read(in, buf, sizeof buf);
            for (ssize_t done = 0; got > 0 && done < got;) {
                const ssize_t w = ::write(out, buf + done, size_t(got - done));
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    got = -1;
                    break;
                }
                done += w;
            }
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (got == 0)
            break;
        if (copied == 0 && _copy_hook())
            _copy_hook()(source);
        copied += got;
    }
    // A photo written to, cut or touched while it was read gives a copy of no one version of it.
    // A rewrite of the same size whose modification time was put back (as touch -r does) shows
    // only in the status change time, which no program can set.
    bool changed = false;
    if (err == 0) {
        struct stat end;
        if (::fstat(in, &end) != 0)
            err = errno;
        else
            changed = copied != st.st_size || end.st_size != st.st_size || end.st_mtim.tv_sec != st.st_mtim.tv_sec
                      || end.st_mtim.tv_nsec != st.st_mtim.tv_nsec || end.st_ctim.tv_sec != st.st_ctim.tv_sec
                      || end.st_ctim.tv_nsec != st.st_ctim.tv_nsec;
    }
    if (err == 0 && !changed) {
        ::fchmod(out, st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    if (::close(out) != 0 && err == 0)
        err = errno;
    ::close(in);
    if (err != 0 || changed) {
        ::unlink(target.constData()); // a half-written copy must not reach the lab
        return changed ? QStringLiteral("файл изменился во время копирования; скопируйте его ещё раз, когда он "
                                        "перестанет меняться")
                       : QStringLiteral("ошибка при копировании: ") + _os_reason(err);
    }
    return {};
}

} // namespace

QString PhotoPackage::index() const { return QStringLiteral("%1.%2").arg(group_num).arg(person_num); }

QList<PhotoPackage> scan_big_order(const QString &root_in)
{
    const QString root = _clean_root(root_in);
    struct stat st;
    if (root.isEmpty() || ::stat(encode_name(root).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};

    QList<PhotoPackage> packages;
    const QList<Entry> groups = _sorted_dirs(root);
    for (qsizetype g = 0; g < groups.size(); ++g) {
        const QList<Entry> pupils = _sorted_dirs(groups[g].path);
        for (qsizetype p = 0; p < pupils.size(); ++p) {
            PhotoPackage pkg;
            pkg.group_num = int(g + 1);
            pkg.person_num = int(p + 1);
            pkg.folder = pupils[p].path;
            // The name is shown, listed and sent as text; the folder keeps the bytes.
            pkg.name = display_name(pupils[p].name);
            // The pupil folder and its format folders are opened once, and what was opened is
            // recorded, so that the copy can tell a folder swapped since from the one seen here.
            UniqueFd pupil_fd(::open(encode_name(pkg.folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st;
            if (pupil_fd.get() < 0 || ::fstat(pupil_fd.get(), &st) != 0)
                _unreadable(pkg.folder, errno);
            pkg.folder_id = _folder_id(st);
            int err = 0;
            const std::optional<QList<DirEntry>> entries = list_dir_at(pupil_fd.get(), &err);
            if (!entries)
                _unreadable(pkg.folder, err);
            for (const DirEntry &e : *entries) {
                if (e.type != DT_DIR && e.type != DT_LNK && e.type != DT_UNKNOWN)
                    continue;
                const auto format = _normalize_format(e.text);
                if (!format)
                    continue;
                if (e.type != DT_DIR && (::fstatat(pupil_fd.get(), e.name.constData(), &st, 0) != 0 || !S_ISDIR(st.st_mode)))
                    continue; // no folder, or a broken link
                const QString path = pkg.folder + QLatin1Char('/') + e.text;
                UniqueFd format_fd(::openat(pupil_fd.get(), e.name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (format_fd.get() < 0 || ::fstat(format_fd.get(), &st) != 0)
                    _unreadable(path, errno);
                const FolderId format_id = _folder_id(st);
                QList<Entry> photos;
                _collect_photos(std::move(format_fd), path, photos);
                if (photos.isEmpty())
                    continue;
                _natural_sort(photos);
                PackagePosition pos{*format, {}, format_id};
                pos.files.reserve(photos.size());
                for (const Entry &ph : photos)
                    pos.files.append(ph.path);
                pkg.positions.append(std::move(pos));
            }
            if (!pkg.positions.isEmpty())
                packages.append(std::move(pkg));
        }
    }
    return packages;
}

CopyResult copy_with_index(PhotoPackage &package, const QString &target_root)
{
    CopyResult result;
    if (target_root.isEmpty())
        return result;
    const QString prefix = package.index() + QLatin1Char('_');
    _PhotoOpener photos(package);
    for (PackagePosition &pos : package.positions) {
        const QString dir = target_root + QLatin1Char('/') + pos.format;
        if (!QDir().mkpath(dir))
            throw PackageError(QStringLiteral("Не удалось создать папку %1").arg(dir));
        QStringList copied;
        photos.position(pos);
        for (const QString &src : std::as_const(pos.files)) {
            const QString reason = _copy_unique(photos, src, dir, prefix);
            if (reason.isEmpty()) {
                ++result.count;
                copied.append(src);
            } else {
                result.errors.append({src, reason});
            }
        }
        pos.files = copied;
    }
    package.positions.removeIf([](const PackagePosition &p) { return p.files.isEmpty(); });
    return result;
}

QString build_content_list(const QList<PhotoPackage> &packages)
{
    QMap<int, QList<const PhotoPackage *>> groups;
    for (const PhotoPackage &p : packages)
        groups[p.group_num].append(&p);

    QStringList lines;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        lines.append(QStringLiteral("Гр%1.").arg(it.key()));
        qsizetype width = 0;
        for (const PhotoPackage *p : it.value())
            width = std::max(width, p->name.toUcs4().size());
        width += 2;
        for (const PhotoPackage *p : it.value()) {
            QStringList parts;
            for (const PackagePosition &pos : p->positions)
                if (!pos.files.isEmpty())
                    parts.append(QStringLiteral("%1 - %2шт").arg(pos.format).arg(pos.files.size()));
            if (parts.isEmpty())
                continue;
            const qsizetype pad = width - p->name.toUcs4().size();
            lines.append(p->name + QString(pad, QLatin1Char(' ')) + parts.join(QStringLiteral(", ")));
        }
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QByteArray content_list_bytes(const QString &text) { return QByteArray("\xEF\xBB\xBF") + text.toUtf8(); }

void set_photo_copy_hook(std::function<void(const QString &source)> hook) { _copy_hook() = std::move(hook); }

PackageSummary summarize(const QList<PhotoPackage> &packages)
{
    PackageSummary s;
    for (const PhotoPackage &p : packages) {
        for (const PackagePosition &pos : p.positions) {
            auto it = std::find_if(s.by_format.begin(), s.by_format.end(),
                                   [&](const auto &e) { return e.first == pos.format; });
            if (it == s.by_format.end())
                s.by_format.append({pos.format, 0}), it = s.by_format.end() - 1;
            it->second += pos.files.size();
            s.total_photos += pos.files.size();
        }
    }
    s.total_packages = packages.size();
    return s;
}

} // namespace core

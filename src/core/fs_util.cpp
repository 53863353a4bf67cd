#include "core/fs_util.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace core {
namespace {

QByteArray _enc(const QString &p) { return encode_name(p); }

// What the descriptor walk below does with the entries of a tree.
enum class _Walk {
    RemoveAll,   // unlink every entry, remove every folder
    FoldersOnly, // remove folders; any other entry is left and counts as a failure
    FindOther,   // remove nothing; stop at the first entry that is not a folder
};

// One folder on the way down: its name in its parent and what is left of it.
struct _Level {
    QByteArray name;
    QList<DirEntry> entries;
    qsizetype next = 0;
};

// Walks the folder name inside parent_fd depth first without recursion (a FolderDescent: only
// the folder it is in is held open, no path longer than one name is used). In FindOther mode
// *other tells whether something not a folder was found. False at the first failure unless
// keep_going. progress hears of each entry removed.
bool _walk_tree_at(int parent_fd, const QByteArray &name, _Walk mode, bool keep_going, bool *other = nullptr,
                   const FileProgress &progress = {})
{
    qint64 removed = 0;
    const auto gone = [&] {
        if (progress)
            progress(++removed, 0);
    };
    std::vector<_Level> levels;
    FolderDescent walk;
    const auto enter = [&](int at, const QByteArray &n) {
        UniqueFd fd(open_dir_at(at, n));
        std::optional<QList<DirEntry>> entries = fd.get() < 0 ? std::nullopt : list_dir_at(fd.get());
        if (!entries || !walk.down(std::move(fd)))
            return false;
        levels.push_back({n, std::move(*entries), 0});
        return true;
    };
    if (!enter(parent_fd, name))
        return false;
    bool ok = true;
    while (!levels.empty()) {
        _Level &top = levels.back();
        if (top.next < top.entries.size()) {
            const QByteArray child = top.entries[top.next++].name;
            struct stat st;
            bool done = true;
            if (::fstatat(walk.fd(), child.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                done = errno == ENOENT;
            } else if (S_ISDIR(st.st_mode)) {
                if (enter(walk.fd(), child))
                    continue;
                done = false;
            } else if (mode == _Walk::FindOther) {
                *other = true;
                return true;
            } else if (mode == _Walk::FoldersOnly) {
                done = false;
            } else if (::unlinkat(walk.fd(), child.constData(), 0) != 0) {
                done = errno == ENOENT;
            } else {
                gone();
            }
            if (!done) {
                ok = false;
                if (!keep_going)
                    return false;
            }
            continue;
        }
        // Every entry has had its turn: back up one level and remove this folder from there.
        const QByteArray finished = top.name;
        levels.pop_back();
        if (!walk.up())
            return false;
        const int at = levels.empty() ? parent_fd : walk.fd();
        if (mode != _Walk::FindOther && ::unlinkat(at, finished.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            ok = false;
            if (!keep_going)
                return false;
        } else if (mode != _Walk::FindOther) {
            gone();
        }
    }
    return ok;
}

bool _one_name(const QByteArray &name) { return !name.isEmpty() && name != "." && name != ".." && !name.contains('/'); }

void _set_times(const QByteArray &path, const struct stat &from)
{
    const timespec times[2] = {from.st_atim, from.st_mtim};
    ::utimensat(AT_FDCWD, path.constData(), times, 0);
}

QByteArray _read_link(const QByteArray &path)
{
    QByteArray buf(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink(path.constData(), buf.data(), size_t(buf.size()));
    return n > 0 ? buf.left(n) : QByteArray();
}

// Copies the bytes of one open file into another inside the kernel: copy_file_range where the
// file system offers it, else sendfile, else a plain read/write loop.
bool _copy_fd(int in, int out, qint64 size)
{
    qint64 done = 0;
    bool kernel = true;
    while (kernel && done < size) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(size - done), 0);
        if (n > 0) {
            done += n;
        } else if (n == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            kernel = false;
        } else {
            return false;
        }
    }
    if (!kernel) {
        off_t offset = 0;
        while (done < size) {
            const ssize_t n = ::sendfile(out, in, &offset, size_t(qMin<qint64>(size - done, 1 << 30)));
            if (n > 0)
                done += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        if (done == 0 && size > 0) {
            QByteArray buf(1 << 20, Qt::Uninitialized);
            for (;;) {
                const ssize_t n = ::read(in, buf.data(), size_t(buf.size()));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return false;
                if (n == 0)
                    break;
                if (write_all(out, buf.constData(), n) != 0)
                    return false;
                done += n;
            }
        }
    }
    // Only the size seen at the start is copied; a source that shrank meanwhile fails the copy.
    return done >= size;
}

} // namespace

bool is_symlink(const QString &path)
{
    struct stat st;
    return ::lstat(_enc(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool lexists(const QString &path)
{
    struct stat st;
    return ::lstat(_enc(path).constData(), &st) == 0;
}

bool remove_tree(const QString &path, bool remove_top_link, bool keep_going, const FileProgress &progress)
{
    QByteArray p = _enc(path);
    if (p.isEmpty())
        return true; // nothing is there
    // A final "/" would make the system follow a link at the last name.
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf('/');
    const QByteArray parent = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : p.left(slash);
    const QByteArray name = p.mid(slash + 1);
    if (!_one_name(name)) {
        errno = EINVAL;
        return false;
    }
    const UniqueFd dir(::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return errno == ENOENT;
    return remove_tree_at(dir.get(), name, remove_top_link, keep_going, progress);
}

bool remove_tree_at(int parent_fd, const QByteArray &name, bool remove_top_link, bool keep_going,
                    const FileProgress &progress)
{
    if (!_one_name(name)) {
        errno = EINVAL;
        return false;
    }
    struct stat st;
    if (::fstatat(parent_fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) {
        if (!remove_top_link)
            return false;
        return ::unlinkat(parent_fd, name.constData(), 0) == 0;
    }
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent_fd, name.constData(), 0) == 0;
    return _walk_tree_at(parent_fd, name, _Walk::RemoveAll, keep_going, nullptr, progress);
}

EmptyTree remove_empty_tree_at(int parent_fd, const QByteArray &name)
{
    if (!_one_name(name)) {
        errno = EINVAL;
        return EmptyTree::Failed;
    }
    struct stat st;
    if (::fstatat(parent_fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EmptyTree::Removed : EmptyTree::Failed;
    if (!S_ISDIR(st.st_mode))
        return EmptyTree::HoldsFiles;
    bool other = false;
    if (!_walk_tree_at(parent_fd, name, _Walk::FindOther, false, &other))
        return EmptyTree::Failed;
    if (other)
        return EmptyTree::HoldsFiles;
    // Only folders go, so a file that arrived since the look above keeps its folders.
    return _walk_tree_at(parent_fd, name, _Walk::FoldersOnly, false) ? EmptyTree::Removed : EmptyTree::Failed;
}

bool make_dirs(const QString &path) { return QDir().mkpath(path); }

bool copy_file(const QString &from, const QString &to, bool overwrite)
{
    if (lexists(to)) {
        if (!overwrite || !QFile::remove(to))
            return false;
    }
    const int err = copy_file_at(from, AT_FDCWD, _enc(to));
    errno = err;
    return err == 0;
}

UniqueFd::UniqueFd(int fd) noexcept : _fd(fd) {}
UniqueFd::UniqueFd(UniqueFd &&other) noexcept : _fd(std::exchange(other._fd, -1)) {}
UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}
bool FolderDescent::down(UniqueFd fd)
{
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return false;
    _ids.append({st.st_dev, st.st_ino});
    _here = std::move(fd);
    return true;
}

bool FolderDescent::up()
{
    if (_ids.isEmpty()) {
        errno = EINVAL;
        return false;
    }
    _ids.removeLast();
    if (_ids.isEmpty()) {
        _here = UniqueFd();
        return true;
    }
    UniqueFd up(::openat(_here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (up.get() < 0 || ::fstat(up.get(), &st) != 0)
        return false;
    if (std::pair{st.st_dev, st.st_ino} != _ids.last()) {
        errno = ESTALE;
        return false;
    }
    _here = std::move(up);
    return true;
}

UniqueFd::~UniqueFd()
{
    if (_fd >= 0)
        ::close(_fd);
}

int open_dir_at(int parent, const QByteArray &name)
{
    return ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int write_all(int fd, const char *data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size_t(qMin<qint64>(size - done, qint64(1) << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return ENOSPC;
        done += n;
    }
    return 0;
}

int copy_file_at(const QString &from, int dir_fd, const QByteArray &name)
{
    const QByteArray src = _enc(from);
    // Looked at before it is opened (opening a FIFO waits for a writer, a device may act on it),
    // and opened without waiting in case it was swapped in between.
    struct stat st;
    if (::stat(src.constData(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EISDIR;
    const UniqueFd in(::open(src.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0)
        return errno;
    if (::fstat(in.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EISDIR;
    // O_EXCL with O_NOFOLLOW: never write into a file or a link that appeared under the name.
    const int out = ::openat(dir_fd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             st.st_mode & 07777);
    if (out < 0)
        return errno;
    // The umask filtered the mode given to open(); a copy keeps the source's bits exactly.
    int err = 0;
    errno = 0;
    if (::fchmod(out, st.st_mode & 07777) != 0 || !_copy_fd(in.get(), out, st.st_size))
        err = errno ? errno : EIO;
    // Permissions are checked at open, so even a read-only copy takes its times through this handle.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (err == 0)
        ::futimens(out, times);
    if (::close(out) != 0 && err == 0)
        err = errno ? errno : EIO;
    if (err != 0)
        ::unlinkat(dir_fd, name.constData(), 0);
    return err;
}

bool copy_tree(const QString &from, const QString &to)
{
    const QByteArray src_enc = _enc(from);
    struct stat top;
    if (::lstat(src_enc.constData(), &top) != 0 || !S_ISDIR(top.st_mode))
        return false;
    if (!make_dirs(to))
        return false;
    const QDir src(from);
    const auto entries = src.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &e : entries) {
        const QString target = to + QLatin1Char('/') + e.fileName();
        if (e.isSymLink()) {
            // The link's own text, so a relative link stays relative.
            const QByteArray link = _read_link(_enc(e.filePath()));
            if (link.isEmpty() || ::symlink(link.constData(), _enc(target).constData()) != 0)
                return false;
        } else if (e.isDir()) {
            if (!copy_tree(e.filePath(), target))
                return false;
        } else if (!copy_file(e.filePath(), target)) {
            return false;
        }
    }
    // After the contents, whose arrival changed the folder's own time.
    _set_times(_enc(to), top);
    return true;
}

QString decode_name(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype n = bytes.size();
    QString out;
    out.reserve(n);
    for (qsizetype i = 0; i < n;) {
        const uchar c = p[i];
        if (c < 0x80) {
            out.append(QChar(c));
            ++i;
            continue;
        }
        // Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF; each
        // byte outside such a sequence is kept on its own.
        int len = 0;
        char32_t cp = 0, least = 0;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2, cp = c & 0x1F, least = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3, cp = c & 0x0F, least = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4, cp = c & 0x07, least = 0x10000;
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        ok = ok && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            if (QChar::requiresSurrogates(cp)) {
                out.append(QChar(QChar::highSurrogate(cp)));
                out.append(QChar(QChar::lowSurrogate(cp)));
            } else {
                out.append(QChar(char16_t(cp)));
            }
            i += len;
        } else {
            out.append(QChar(char16_t(0xDC00 + c)));
            ++i;
        }
    }
    return out;
}

QByteArray encode_name(const QString &name)
{
    QByteArray out;
    qsizetype run = 0; // start of the text not yet encoded
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        // A low surrogate after a high one is half of a real character (U+1F480 is D83D DC80).
        if (u < 0xDC80 || u > 0xDCFF || (i > 0 && name[i - 1].isHighSurrogate()))
            continue;
        out += QStringView(name).mid(run, i - run).toUtf8();
        out += char(u - 0xDC00);
        run = i + 1;
    }
    if (run == 0)
        return name.toUtf8();
    out += QStringView(name).mid(run).toUtf8();
    return out;
}

QString display_name(const QString &name)
{
    QString out = name;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t u = out[i].unicode();
        if (u >= 0xDC80 && u <= 0xDCFF && !(i > 0 && out[i - 1].isHighSurrogate()))
            out[i] = QChar::ReplacementCharacter;
    }
    return out;
}

std::optional<QList<DirEntry>> list_dir(const QByteArray &dir, int *error)
{
    const UniqueFd fd(::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (error)
            *error = errno;
        return std::nullopt;
    }
    return list_dir_at(fd.get(), error);
}

std::optional<QList<DirEntry>> list_dir_at(int dir_fd, int *error)
{
    const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = own < 0 ? nullptr : ::fdopendir(own);
    if (!d) {
        if (error)
            *error = errno;
        if (own >= 0)
            ::close(own);
        return std::nullopt;
    }
    // The duplicate shares the position of dir_fd: start from the top whatever came before.
    ::rewinddir(d);
    QList<DirEntry> out;
    errno = 0;
    while (dirent *e = ::readdir(d)) {
        const char *n = e->d_name;
        if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) {
            const QByteArray name(n);
            out.append({name, e->d_type, decode_name(name)});
        }
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) {
        if (error)
            *error = err;
        return std::nullopt;
    }
    return out;
}

QString file_extension(const QString &path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot);
}

bool has_jpeg_extension(const QString &path)
{
    const QString ext = file_extension(path).toLower();
    return ext == QLatin1String(".jpg") || ext == QLatin1String(".jpeg");
}

} // namespace core

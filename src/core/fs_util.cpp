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

namespace core {
namespace {

QByteArray _enc(const QString &p) { return encode_name(p); }

// Removes a directory's contents without following links; lstat decides what each entry is.
bool _remove_dir_contents(const QByteArray &dir, bool keep_going)
{
    const std::optional<QList<DirEntry>> entries = list_dir(dir);
    if (!entries)
        return false;
    bool ok = true;
    for (const DirEntry &e : *entries) {
        const QByteArray child = dir + '/' + e.name;
        struct stat st;
        if (::lstat(child.constData(), &st) != 0) {
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            if (!_remove_dir_contents(child, keep_going) || ::rmdir(child.constData()) != 0)
                ok = false;
        } else if (::unlink(child.constData()) != 0) {
            ok = false;
        }
        if (!ok && !keep_going)
            break;
    }
    return ok;
}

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
                for (ssize_t w = 0; w < n;) {
                    const ssize_t m = ::write(out, buf.constData() + w, size_t(n - w));
                    if (m < 0 && errno == EINTR)
                        continue;
                    if (m <= 0)
                        return false;
                    w += m;
                }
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

bool remove_tree(const QString &path, bool remove_top_link, bool keep_going)
{
    const QByteArray p = _enc(path);
    struct stat st;
    if (::lstat(p.constData(), &st) != 0)
        return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) {
        if (!remove_top_link)
            return false;
        return ::unlink(p.constData()) == 0;
    }
    if (!S_ISDIR(st.st_mode))
        return ::unlink(p.constData()) == 0;
    const bool contents = _remove_dir_contents(p, keep_going);
    if (!contents && !keep_going)
        return false;
    return ::rmdir(p.constData()) == 0 && contents;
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
UniqueFd::~UniqueFd()
{
    if (_fd >= 0)
        ::close(_fd);
}

int open_dir_at(int parent, const QByteArray &name)
{
    return ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int copy_file_at(const QString &from, int dir_fd, const QByteArray &name)
{
    const UniqueFd in(::open(_enc(from).constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return errno;
    struct stat st;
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

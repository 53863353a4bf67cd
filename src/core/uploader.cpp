#include "core/uploader.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstring>
#include <limits>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/api.h"
#include "core/formatters.h"
#include "core/fs_util.h"
#include "core/http.h"
#include "core/labels.h"
#include "core/orders_history.h"
#include "core/log.h"
#include "core/renamer.h"

namespace core {
namespace {

// ---- Small helpers ---------------------------------------------------------------------------

// Paths may hold names that are not UTF-8 (from list_dir): back to their own bytes.
QByteArray _enc(const QString &p) { return encode_name(p); }

[[noreturn]] void _os_fail(int err, const QString &path)
{
    throw std::runtime_error(QStringLiteral("[Errno %1] %2: '%3'")
                                 .arg(err)
                                 .arg(QString::fromLocal8Bit(std::strerror(err)), display_name(path))
                                 .toStdString());
}

// Python's notion of white space, which also counts the information separators 0x1c-0x1f.
bool _is_space(char32_t c) { return QChar::isSpace(c) || (c >= 0x1c && c <= 0x1f); }

QString _strip(const QString &s)
{
    const QList<uint> u = s.toUcs4();
    qsizetype b = 0, e = u.size();
    while (b < e && _is_space(u[b]))
        ++b;
    while (e > b && _is_space(u[e - 1]))
        --e;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(u.constData() + b), e - b);
}

QString _qs(const std::string &s) { return QString::fromStdString(s); }

// The text a JSON value reads as: a string as itself, anything else as one line of JSON.
QString _text_form(const Json &v) { return v.is_string() ? _qs(v.get<std::string>()) : _json_line(v); }

QString _utf8_lossy(const QByteArray &bytes) { return QString::fromUtf8(bytes); }

std::optional<QString> _utf8_strict(const QByteArray &bytes)
{
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = dec.decode(bytes);
    if (dec.hasError())
        return std::nullopt;
    return text;
}

// Parses a reply body; throws with the JSON reader's description of the fault.
Json _parse_or_throw(const QByteArray &body)
{
    QString error;
    std::optional<Json> parsed = json_parse(body, &error);
    if (!parsed)
        throw std::runtime_error(error.toStdString());
    return std::move(*parsed);
}

std::optional<Json> _parse(const QByteArray &body) { return json_parse(body); }

QString _transport_text(const http::Response &r) { return r.error_text.isEmpty() ? http::describe_error(r) : r.error_text; }

// A small JSON exchange: its reply comes in one piece, so a limit on the whole call is the
// limit on the wait for it, and it is exact where a stall limit would be measured loosely.
http::Request _request_ms(const QString &url, int timeout_ms)
{
    http::Request req;
    req.url = url;
    req.connect_timeout_ms = timeout_ms;
    req.timeout_ms = timeout_ms;
    return req;
}

http::Request _request(const QString &url, int timeout_s) { return _request_ms(url, timeout_s * 1000); }

// A long upload: the limit applies to the connection and to every stall, never to the whole part.
http::Request _stream_request(const QString &url, int timeout_s)
{
    http::Request req;
    req.url = url;
    req.connect_timeout_ms = timeout_s * 1000;
    req.stall_timeout_ms = timeout_s * 1000;
    req.timeout_ms = 0;
    return req;
}

bool _is_error_status(long status) { return status >= 400 && status <= 599; }

// ---- Order folder walk -----------------------------------------------------------------------

struct Entry {
    QString name;
    bool is_dir = false;
    bool is_file = false;
};

// One folder's entries in the file system's own order; links are neither files nor folders here.
std::vector<Entry> _list_dir(const QString &dir)
{
    const QByteArray d = _enc(dir);
    int err = 0;
    const std::optional<QList<DirEntry>> entries = list_dir(d, &err);
    if (!entries)
        _os_fail(err, dir);
    std::vector<Entry> out;
    for (const DirEntry &e : *entries) {
        struct stat st;
        Entry entry;
        entry.name = e.text;
        if (::lstat((d + '/' + e.name).constData(), &st) == 0) {
            entry.is_dir = S_ISDIR(st.st_mode);
            entry.is_file = S_ISREG(st.st_mode);
        }
        out.push_back(entry);
    }
    return out;
}

struct File {
    QString path;      // absolute on disk
    QStringList parts; // components relative to the order folder
    qint64 size = 0;
};

qint64 _file_size(const QString &path)
{
    struct stat st;
    if (::lstat(_enc(path).constData(), &st) != 0)
        _os_fail(errno, path);
    return st.st_size;
}

// Files first, then each sub-folder, top down, as the listing gives them. A folder that is a
// link is never entered: it could pull outside files into the order or loop.
void _walk(const QString &dir, const QStringList &rel, std::vector<File> &out)
{
    const std::vector<Entry> entries = _list_dir(dir);
    std::vector<QString> subdirs;
    for (const Entry &e : entries) {
        const QString path = dir + QLatin1Char('/') + e.name;
        if (e.is_dir) {
            subdirs.push_back(e.name);
        } else if (e.is_file && e.name != QLatin1String("manifest.json")) {
            QStringList parts = rel;
            parts << e.name;
            out.push_back({path, parts, _file_size(path)});
        }
    }
    for (const QString &name : subdirs) {
        QStringList parts = rel;
        parts << name;
        _walk(dir + QLatin1Char('/') + name, parts, out);
    }
}

bool _codepoint_less(const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); }

QStringList _sorted_dirs_with_prefix(const std::vector<Entry> &top, const QString &prefix)
{
    QStringList names;
    for (const Entry &e : top)
        if (e.is_dir && e.name.startsWith(prefix))
            names << e.name;
    std::sort(names.begin(), names.end(), _codepoint_less);
    return names;
}

QString _label(const LabelTable &table, const Json &key, const QString &fallback)
{
    return key.is_string() ? label_of(table, _qs(key.get<std::string>()), fallback) : fallback;
}

struct PhotoLabels {
    Json material = "none";
    Json paper = "";
};

// The manifest's own photo items (bulk items carry a package_index) in file order; reading stops
// quietly at the first thing that is not what a manifest holds.
std::vector<PhotoLabels> _manifest_photo_items(const QString &order_folder)
{
    std::vector<PhotoLabels> out;
    const QString path = order_folder + QStringLiteral("/manifest.json");
    if (!lexists(path))
        return out;
    const std::optional<Json> doc = read_json_file(path);
    if (!doc || !doc->is_object() || !doc->contains("items"))
        return out;
    const Json &items = (*doc)["items"];
    if (!items.is_array())
        return out;
    for (const Json &item : items) {
        if (!item.is_object())
            break;
        const auto type = item.find("type");
        if (type == item.end() || *type != "photo")
            continue;
        const auto index = item.find("package_index");
        if (index != item.end() && !index->is_null())
            continue;
        PhotoLabels p;
        if (const auto m = item.find("material"); m != item.end())
            p.material = *m;
        if (const auto t = item.find("paper_type"); t != item.end())
            p.paper = *t;
        out.push_back(p);
    }
    return out;
}

int _subfolder_count(const QString &dir)
{
    int n = 0;
    for (const Entry &e : _list_dir(dir))
        n += e.is_dir ? 1 : 0;
    return n;
}

// ---- ZIP writing -----------------------------------------------------------------------------

time_t _local_time(int y, int mo, int d, int h, int mi, int s)
{
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// ZIP dates run from 1980 to 2107 in local time; a file outside that range is not worth failing
// the whole order over.
time_t _clamp_zip_time(time_t sec)
{
    static const time_t lo = _local_time(1980, 1, 1, 0, 0, 0);
    static const time_t hi = _local_time(2107, 12, 31, 23, 59, 58);
    return std::clamp(sec, lo, hi);
}

// The DOS date and time of a moment in local time (two-second steps).
uLong _dos_time(time_t sec)
{
    std::tm t{};
    ::localtime_r(&sec, &t);
    const uLong date = uLong(t.tm_mday) | (uLong(t.tm_mon + 1) << 5) | (uLong(t.tm_year + 1900 - 1980) << 9);
    const uLong time = uLong(t.tm_sec / 2) | (uLong(t.tm_min) << 5) | (uLong(t.tm_hour) << 11);
    return (date << 16) | time;
}

bool _is_ascii(const QByteArray &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
}

// Bytes read from a file in one go, and the compressed pieces a job hands to the writer.
constexpr qint64 READ_BLOCK = 1048576;
constexpr size_t PIECE_SIZE = 1048576;
// Compressed bytes one job may hold before the writer takes them; with the job count this
// bounds the archive's memory whatever the sizes of the files.
constexpr size_t JOB_BUFFER = 4 * PIECE_SIZE;
// Above this an entry gets ZIP64 fields; deflate grows incompressible data only by a few bytes
// per 64 KiB, so the compressed size stays under 4 GiB when the file does.
constexpr qint64 ZIP64_FROM = 0xF0000000LL;

// minizip writes through these: a plain descriptor keeps the file's errno for the message.
struct ZipOut {
    int fd = -1;
    int error = 0;
};

voidpf _zo_open(voidpf opaque, const void *name, int)
{
    auto *o = static_cast<ZipOut *>(opaque);
    // Readable too: the end records are read back once minizip is done (ZipWriter::close).
    o->fd = ::open(static_cast<const char *>(name), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (o->fd < 0) {
        o->error = errno;
        return nullptr;
    }
    return o;
}

uLong _zo_read(voidpf, voidpf, void *, uLong) { return 0; }

uLong _zo_write(voidpf opaque, voidpf, const void *buf, uLong size)
{
    auto *o = static_cast<ZipOut *>(opaque);
    const char *p = static_cast<const char *>(buf);
    uLong left = size;
    while (left > 0) {
        const ssize_t n = ::write(o->fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            o->error = errno;
            return size - left;
        }
        p += n;
        left -= uLong(n);
    }
    return size;
}

ZPOS64_T _zo_tell(voidpf opaque, voidpf)
{
    auto *o = static_cast<ZipOut *>(opaque);
    const off_t at = ::lseek(o->fd, 0, SEEK_CUR);
    if (at < 0)
        o->error = errno;
    return at < 0 ? ZPOS64_T(-1) : ZPOS64_T(at);
}

long _zo_seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin)
{
    auto *o = static_cast<ZipOut *>(opaque);
    const int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    if (::lseek(o->fd, off_t(offset), whence) < 0) {
        o->error = errno;
        return -1;
    }
    return 0;
}

// The descriptor stays open for the writer, which still has the end records to look at.
int _zo_close(voidpf, voidpf) { return 0; }

int _zo_error(voidpf opaque, voidpf) { return static_cast<ZipOut *>(opaque)->error; }

// A block of compressed bytes; blocks are reused, so the archive faults in its memory once.
struct Piece {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
};

// One file on its way into the archive: a worker reads and compresses it, the writer takes its
// pieces in archive order. Guarded by the pool's mutex.
struct Job {
    bool opened = false;   // stat fields below are set
    bool finished = false; // every piece is queued, crc and size are final
    std::exception_ptr error;
    mode_t mode = 0;
    time_t mtime = 0;
    qint64 size_hint = 0;
    std::deque<Piece> pieces;
    size_t queued = 0;
    uint32_t crc = 0;
    qint64 size = 0;
};

class Deflater {
public:
    Deflater() : _level_buf(ISAL_DEF_LVL1_DEFAULT), _in(size_t(READ_BLOCK)) {}

    // Compresses one file whole into empty pieces from take; hands full ones to put (which may
    // wait for room).
    template <typename Open, typename Take, typename Put>
    void run(const QString &path, Open &&on_open, Take &&take, Put &&put, uint32_t &crc, qint64 &size)
    {
        const int fd = ::open(_enc(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            _os_fail(errno, path);
        struct Fd {
            int fd;
            ~Fd() { ::close(fd); }
        } guard{fd};
        struct stat st;
        if (::fstat(fd, &st) != 0)
            _os_fail(errno, path);
        on_open(st);

        isal_deflate_init(&_s);
        _s.level = 1;
        _s.level_buf = _level_buf.data();
        _s.level_buf_size = uint32_t(_level_buf.size());
        _s.gzip_flag = IGZIP_DEFLATE;
        _s.flush = NO_FLUSH;
        crc = 0;
        size = 0;
        Piece out = take();
        size_t used = 0;
        bool end = false;
        while (!end) {
            ssize_t n;
            do
                n = ::read(fd, _in.data(), _in.size());
            while (n < 0 && errno == EINTR);
            if (n < 0)
                _os_fail(errno, path);
            end = n == 0;
            crc = crc32_gzip_refl(crc, _in.data(), uint64_t(n));
            size += n;
            _s.next_in = _in.data();
            _s.avail_in = uint32_t(n);
            _s.end_of_stream = end ? 1 : 0;
            do {
                _s.next_out = out.data.get() + used;
                _s.avail_out = uint32_t(PIECE_SIZE - used);
                if (isal_deflate(&_s) != COMP_OK)
                    throw std::runtime_error(QStringLiteral("deflate failed: '%1'").arg(path).toStdString());
                used = PIECE_SIZE - _s.avail_out;
                if (used == PIECE_SIZE) {
                    out.size = used;
                    put(std::move(out));
                    out = take();
                    used = 0;
                }
            } while (_s.avail_in > 0 || (end && _s.internal_state.state != ZSTATE_END));
        }
        out.size = used;
        put(std::move(out));
    }

private:
    isal_zstream _s{};
    std::vector<uint8_t> _level_buf;
    std::vector<uint8_t> _in;
};

// Several files compressed at once, each whole by one thread, taken in archive order; a job
// holds at most JOB_BUFFER compressed bytes and only a few jobs run ahead of the writer, so
// memory stays bounded; the writer drains the oldest job, which therefore never waits on it.
class DeflatePool {
public:
    DeflatePool(const std::vector<File> &files, int threads) : _files(files), _jobs(files.size()), _window(size_t(threads) + 1)
    {
        for (int i = 0; i < threads; ++i)
            _threads.emplace_back([this] { _work(); });
    }

    ~DeflatePool()
    {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _cv.notify_all();
        for (std::thread &t : _threads)
            t.join();
    }

    // Waits for the file's stat (mode, time, size); rethrows its error.
    void wait_opened(size_t i, mode_t &mode, time_t &mtime, qint64 &size_hint)
    {
        std::unique_lock lock(_mutex);
        Job &j = _jobs[i];
        _cv.wait(lock, [&] { return j.opened || j.error; });
        if (j.error)
            std::rethrow_exception(j.error);
        mode = j.mode;
        mtime = j.mtime;
        size_hint = j.size_hint;
    }

    // The next piece of job i, or false once it has none left (crc and size then final).
    bool next_piece(size_t i, Piece &piece, uint32_t &crc, qint64 &size)
    {
        std::unique_lock lock(_mutex);
        Job &j = _jobs[i];
        _cv.wait(lock, [&] { return !j.pieces.empty() || j.finished || j.error; });
        if (j.error)
            std::rethrow_exception(j.error);
        if (j.pieces.empty()) {
            crc = j.crc;
            size = j.size;
            return false;
        }
        if (piece.data)
            _free.push_back(std::move(piece));
        piece = std::move(j.pieces.front());
        j.pieces.pop_front();
        j.queued -= piece.size;
        lock.unlock();
        _cv.notify_all();
        return true;
    }

    // The writer is through with job i: a worker may start one more.
    void done_with(size_t i)
    {
        {
            std::lock_guard lock(_mutex);
            _jobs[i] = Job{};
            _head = i + 1;
        }
        _cv.notify_all();
    }

private:
    void _work()
    {
        Deflater deflater;
        for (;;) {
            size_t i;
            {
                std::unique_lock lock(_mutex);
                _cv.wait(lock, [&] { return _stop || _next >= _jobs.size() || _next < _head + _window; });
                if (_stop || _next >= _jobs.size())
                    return;
                i = _next++;
            }
            Job &j = _jobs[i];
            try {
                uint32_t crc = 0;
                qint64 size = 0;
                deflater.run(
                    _files[i].path,
                    [&](const struct stat &st) {
                        std::lock_guard lock(_mutex);
                        j.mode = st.st_mode;
                        j.mtime = st.st_mtim.tv_sec;
                        j.size_hint = st.st_size;
                        j.opened = true;
                        _cv.notify_all();
                    },
                    [&] {
                        std::lock_guard lock(_mutex);
                        if (_free.empty())
                            return Piece{std::make_unique_for_overwrite<unsigned char[]>(PIECE_SIZE), 0};
                        Piece piece = std::move(_free.back());
                        _free.pop_back();
                        return piece;
                    },
                    [&](Piece &&piece) {
                        std::unique_lock lock(_mutex);
                        _cv.wait(lock, [&] { return _stop || j.queued < JOB_BUFFER; });
                        if (_stop)
                            throw Stopped();
                        if (piece.size == 0) {
                            _free.push_back(std::move(piece));
                            return;
                        }
                        j.queued += piece.size;
                        j.pieces.push_back(std::move(piece));
                        lock.unlock();
                        _cv.notify_all();
                    },
                    crc, size);
                std::lock_guard lock(_mutex);
                j.crc = crc;
                j.size = size;
                j.finished = true;
            } catch (const Stopped &) {
                return;
            } catch (...) {
                std::lock_guard lock(_mutex);
                j.error = std::current_exception();
            }
            _cv.notify_all();
        }
    }

    struct Stopped {};

    const std::vector<File> &_files;
    std::vector<Job> _jobs;
    std::vector<std::thread> _threads;
    std::mutex _mutex;
    std::condition_variable _cv;
    const size_t _window;     // jobs started ahead of the writer, finished or not
    std::vector<Piece> _free; // pieces the writer is done with
    size_t _next = 0;
    size_t _head = 0;
    bool _stop = false;
};

// Measured on 500 incompressible 4 MiB files on a busy machine: beside the writing thread, one
// compressing thread gives about 500 MB/s and two give a little more; three and four were no
// faster and cost 6 MiB each.
int _deflate_threads() { return std::thread::hardware_concurrency() > 2 ? 2 : 1; }

class ZipWriter {
public:
    explicit ZipWriter(const QString &target) : _target(target)
    {
        zlib_filefunc64_def io{};
        io.zopen64_file = _zo_open;
        io.zread_file = _zo_read;
        io.zwrite_file = _zo_write;
        io.ztell64_file = _zo_tell;
        io.zseek64_file = _zo_seek;
        io.zclose_file = _zo_close;
        io.zerror_file = _zo_error;
        io.opaque = &_out;
        const QByteArray path = _enc(target);
        _zip = zipOpen2_64(path.constData(), APPEND_STATUS_CREATE, nullptr, &io);
        if (!_zip)
            _fail(ZIP_ERRNO);
    }

    ~ZipWriter()
    {
        if (_zip)
            zipClose(_zip, nullptr);
        if (_out.fd >= 0)
            ::close(_out.fd);
    }

    void open_entry(const QString &name, mode_t mode, time_t mtime, qint64 size)
    {
        // The name's own bytes: a name that is not UTF-8 goes in as it is on disk.
        const QByteArray bytes = _enc(name);
        zip_fileinfo info{};
        info.dosDate = _dos_time(_clamp_zip_time(mtime));
        info.external_fa = uLong(S_IFREG | (mode & 07777)) << 16;
        // Made by Unix, so readers restore the permission bits and take the names as they are
        // (close puts it back where minizip overwrote it); the language flag only where the
        // name is UTF-8 and not plain ASCII.
        const uLong made_by = (3u << 8) | 20u;
        const uLong flags = _is_ascii(bytes) || !_utf8_strict(bytes) ? 0u : 0x0800u;
        // An entry whose local header lies past 4 GiB has a ZIP64 field in its directory record
        // for the offset; its local header gets one too. Info-ZIP under a locale that is not
        // UTF-8 escapes the UTF-8 names of records with extra fields only, and would find the
        // local header's name different from the directory's.
        const off_t at = ::lseek(_out.fd, 0, SEEK_CUR);
        if (at < 0)
            _os_fail(errno, _target);
        const bool zip64 = size >= ZIP64_FROM || quint64(at) >= 0xFFFFFFFFu;
        const int r = zipOpenNewFileInZip4_64(_zip, bytes.constData(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 1,
                                              -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, made_by, flags,
                                              zip64 ? 1 : 0);
        if (r != ZIP_OK)
            _fail(r, name);
        _entry = name;
        ++_entries;
    }

    void write(const Piece &piece)
    {
        const int r = zipWriteInFileInZip(_zip, piece.data.get(), unsigned(piece.size));
        if (r != ZIP_OK)
            _fail(r, _entry);
    }

    void close_entry(qint64 size, uint32_t crc)
    {
        const int r = zipCloseFileInZipRaw64(_zip, ZPOS64_T(size), uLong(crc));
        if (r != ZIP_OK)
            _fail(r, _entry);
    }

    void close()
    {
        // The central directory starts right after the last entry.
        const off_t directory = ::lseek(_out.fd, 0, SEEK_CUR);
        const int r = zipClose(_zip, nullptr);
        _zip = nullptr;
        if (r != ZIP_OK || directory < 0)
            _fail(r);
        _made_by_unix(directory);
        _count_in_zip64(directory);
        const int fd = _out.fd;
        _out.fd = -1;
        if (::close(fd) != 0)
            _os_fail(errno, _target);
    }

private:
    static void _put(QByteArray &out, quint64 value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out += char((value >> (8 * i)) & 0xFF);
    }

    static quint32 _le(const unsigned char *p, int bytes)
    {
        quint32 v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | p[i];
        return v;
    }

    // Reads up to size bytes at offset; fewer only at the end of the file.
    size_t _read_at(off_t offset, unsigned char *buf, size_t size)
    {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(_out.fd, buf + got, size - got, offset + off_t(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                _os_fail(errno, _target);
            if (n == 0)
                break;
            got += size_t(n);
        }
        return got;
    }

    void _write_byte(off_t offset, unsigned char byte)
    {
        for (;;) {
            const ssize_t n = ::pwrite(_out.fd, &byte, 1, offset);
            if (n == 1)
                return;
            if (n < 0 && errno == EINTR)
                continue;
            _os_fail(n < 0 ? errno : EIO, _target);
        }
    }

    // minizip writes "made by" 45 with host MS-DOS over ours for every entry that needs ZIP64
    // (its sizes or its local header's offset), and for its own ZIP64 end record. Info-ZIP then
    // reads those UTF-8 names as a DOS code page (a "mismatching local filename" for each, exit
    // status 1) and drops their permission bits. The host byte of every directory record, and
    // of that end record, is set back to Unix; the version and all else stay as written. The
    // directory is read back a block at a time, so a large one is never whole in memory.
    void _made_by_unix(off_t directory)
    {
        constexpr size_t BLOCK = 1 << 20;
        constexpr size_t HEADER = 46;
        constexpr unsigned char UNIX = 3;
        std::vector<unsigned char> buf(BLOCK);
        off_t buf_at = directory;
        size_t buf_len = 0;
        off_t at = directory;
        const auto header_at = [&](off_t offset, size_t need) -> unsigned char * {
            if (offset < buf_at || offset + off_t(need) > buf_at + off_t(buf_len)) {
                buf_at = offset;
                buf_len = _read_at(offset, buf.data(), BLOCK);
            }
            return offset + off_t(need) <= buf_at + off_t(buf_len) ? buf.data() + (offset - buf_at) : nullptr;
        };
        for (quint64 i = 0; i < _entries; ++i) {
            unsigned char *h = header_at(at, HEADER);
            if (!h || std::memcmp(h, "PK\x01\x02", 4) != 0)
                throw std::runtime_error(QStringLiteral("ZIP writer error: directory record %1 not found: '%2'")
                                             .arg(i)
                                             .arg(_target)
                                             .toStdString());
            if (h[5] != UNIX) {
                _write_byte(at + 5, UNIX);
                h[5] = UNIX;
            }
            at += off_t(HEADER + _le(h + 28, 2) + _le(h + 30, 2) + _le(h + 32, 2));
        }
        // minizip's ZIP64 end record, where it wrote one, follows the directory.
        unsigned char *z = header_at(at, 16);
        if (z && std::memcmp(z, "PK\x06\x06", 4) == 0 && z[13] != UNIX)
            _write_byte(at + 13, UNIX);
    }

    // minizip adds ZIP64 end records only for an offset past 4 GiB: with more entries than the
    // classic end record counts it writes 0xFFFF there and nothing more, and readers stop at
    // entry 65,536. Where any field does not fit and minizip wrote no ZIP64 records, its end
    // record is replaced by a ZIP64 end record, its locator and a classic end record.
    void _count_in_zip64(off_t directory)
    {
        const off_t end = ::lseek(_out.fd, 0, SEEK_END);
        if (end < 0)
            _os_fail(errno, _target);
        unsigned char eocd[22];
        const ssize_t got = end >= off_t(sizeof eocd) ? ::pread(_out.fd, eocd, sizeof eocd, end - off_t(sizeof eocd)) : 0;
        if (got < 0)
            _os_fail(errno, _target);
        if (got != ssize_t(sizeof eocd) || std::memcmp(eocd, "PK\x05\x06", 4) != 0)
            throw std::runtime_error(QStringLiteral("ZIP writer error: no end record: '%1'").arg(_target).toStdString());
        const off_t end_record = end - off_t(sizeof eocd);
        const quint64 dir_size = quint64(end_record - directory);
        const quint32 told = quint32(eocd[12]) | quint32(eocd[13]) << 8 | quint32(eocd[14]) << 16 | quint32(eocd[15]) << 24;
        if (told != quint32(dir_size))
            return; // something lies between the directory and the end record: minizip's ZIP64 records
        if (_entries <= 0xFFFF && dir_size < 0xFFFFFFFFu && quint64(directory) < 0xFFFFFFFFu)
            return;

        QByteArray tail;
        tail += QByteArray("PK\x06\x06", 4);
        _put(tail, 44, 8);              // size of the rest of this record
        _put(tail, (3u << 8) | 45u, 2); // made by Unix, ZIP64 version
        _put(tail, 45, 2);              // needed to extract
        _put(tail, 0, 4);               // this disk
        _put(tail, 0, 4);               // disk of the directory
        _put(tail, _entries, 8);        // entries on this disk
        _put(tail, _entries, 8);        // entries in all
        _put(tail, dir_size, 8);
        _put(tail, quint64(directory), 8);
        tail += QByteArray("PK\x06\x07", 4);
        _put(tail, 0, 4); // disk of the ZIP64 end record
        _put(tail, quint64(end_record), 8);
        _put(tail, 1, 4); // disks in all
        tail += QByteArray("PK\x05\x06", 4);
        _put(tail, 0, 4);      // this disk, disk of the directory
        _put(tail, 0xFFFF, 2); // the counts are in the ZIP64 record
        _put(tail, 0xFFFF, 2);
        _put(tail, std::min<quint64>(dir_size, 0xFFFFFFFFu), 4);
        _put(tail, std::min<quint64>(quint64(directory), 0xFFFFFFFFu), 4);
        _put(tail, 0, 2); // no comment
        for (qsizetype done = 0; done < tail.size();) {
            const ssize_t n = ::pwrite(_out.fd, tail.constData() + done, size_t(tail.size() - done), end_record + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _os_fail(n < 0 ? errno : EIO, _target);
            done += n;
        }
    }

    [[noreturn]] void _fail(int code, const QString &entry = {})
    {
        const QString what = entry.isEmpty() ? _target : entry;
        if (_out.error)
            _os_fail(_out.error, what);
        throw std::runtime_error(QStringLiteral("ZIP writer error %1: '%2'").arg(code).arg(what).toStdString());
    }

    QString _target;
    QString _entry;
    ZipOut _out;
    zipFile _zip = nullptr;
    quint64 _entries = 0;
};

// ---- Upload ----------------------------------------------------------------------------------

// Removes the temporary upload folder whatever way the upload ends; its errors are nobody's news.
struct TempFolder {
    QString path;
    ~TempFolder()
    {
        try {
            remove_tree(path, false, true);
        } catch (...) {
        }
    }
};

QString _make_temp_folder()
{
    QByteArray templ = _enc(QDir::tempPath() + QStringLiteral("/vellumo_order_XXXXXX"));
    // mkdtemp makes the folder readable and writable by its owner only.
    if (!::mkdtemp(templ.data()))
        _os_fail(errno, decode_name(templ));
    return decode_name(templ);
}

QByteArray _new_boundary()
{
    quint32 words[2];
    QRandomGenerator::system()->fillRange(words);
    return "----VellumoBoundary" + QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
}

bool _is_integral(const Json &v) { return v.is_number_integer() || v.is_number_unsigned(); }

} // namespace

// ---- Archive ---------------------------------------------------------------------------------

qint64 create_order_zip(const QString &order_folder, const QString &target_zip, const ByteProgress &progress_cb)
{
    const QString root = QDir::cleanPath(order_folder);
    const std::vector<PhotoLabels> photo_items = _manifest_photo_items(root);

    const std::vector<Entry> top = _list_dir(root);
    std::vector<File> files;
    _walk(root, {}, files);
    qint64 total = 0;
    for (const File &f : files)
        total += f.size;

    QHash<qsizetype, QString> arcnames; // index into files -> entry name

    // Book batches: covers go into a folder named after the book's number of spread files.
    const QStringList book_dirs = _sorted_dirs_with_prefix(top, QStringLiteral("book_"));
    for (qsizetype k = 0; k < book_dirs.size(); ++k) {
        const QString &dir = book_dirs[k];
        const QString top_name = QStringLiteral("book%1").arg(k + 1);
        struct Book {
            qsizetype cover = -1;
            int spreads = 0;
        };
        QMap<QString, Book> prefixes;
        QStringList order; // book numbers as first seen
        std::vector<qsizetype> spread_files;
        for (qsizetype i = 0; i < qsizetype(files.size()); ++i) {
            const File &f = files[size_t(i)];
            if (f.parts.size() != 2 || f.parts[0] != dir)
                continue;
            const QRegularExpressionMatch m = RENAMED_RE.match(f.parts[1]);
            if (!m.hasMatch())
                continue;
            const QString book = m.captured(1);
            if (!prefixes.contains(book))
                order << book;
            Book &b = prefixes[book];
            if (digits_value(m.captured(2)) == 0) {
                b.cover = i;
            } else {
                ++b.spreads;
                spread_files.push_back(i);
            }
        }
        for (const QString &book : order) {
            const Book &b = prefixes[book];
            if (b.cover >= 0)
                arcnames[b.cover] =
                    QStringLiteral("%1/%2р/%3").arg(top_name).arg(b.spreads).arg(files[size_t(b.cover)].parts[1]);
        }
        for (qsizetype i : spread_files)
            arcnames[i] = top_name + QLatin1Char('/') + files[size_t(i)].parts[1];
    }

    // Photo, canvas and bulk batches, each kind numbered on its own.
    QHash<QString, QString> top_for_dir;
    const QList<QPair<QString, QString>> type_map = {{QStringLiteral("photo_"), QStringLiteral("photo")},
                                                     {QStringLiteral("canvas_"), QStringLiteral("canvas")},
                                                     {QStringLiteral("big_order_"), QStringLiteral("big_order")}};
    size_t photo_cursor = 0;
    for (const auto &[prefix, kind] : type_map) {
        QStringList dirs;
        for (const Entry &e : top) {
            if (!e.is_dir)
                continue;
            // The first prefix that fits decides the kind.
            for (const auto &[p, _] : type_map) {
                if (e.name.startsWith(p)) {
                    if (p == prefix)
                        dirs << e.name;
                    break;
                }
            }
        }
        std::sort(dirs.begin(), dirs.end(), _codepoint_less);
        for (qsizetype k = 0; k < dirs.size(); ++k) {
            QString name = kind + QString::number(k + 1);
            if (kind == QLatin1String("photo")) {
                // Each photo batch owns one manifest item per format sub-folder; the first of them
                // names its material and paper.
                PhotoLabels labels;
                const int formats = _subfolder_count(root + QLatin1Char('/') + dirs[k]);
                if (formats > 0 && photo_cursor < photo_items.size())
                    labels = photo_items[photo_cursor];
                photo_cursor += size_t(formats);
                const QString material = _label(MATERIAL_LABELS, labels.material, QStringLiteral("фото"));
                const QString paper = _label(PAPER_LABELS, labels.paper, QString());
                name += QLatin1Char('_') + material;
                if (!paper.isEmpty())
                    name += QLatin1Char('_') + paper;
            }
            top_for_dir[dirs[k]] = name;
        }
    }

    for (qsizetype i = 0; i < qsizetype(files.size()); ++i) {
        if (arcnames.contains(i))
            continue;
        QStringList parts = files[size_t(i)].parts;
        if (parts.size() > 1 && top_for_dir.contains(parts[0]))
            parts[0] = top_for_dir[parts[0]];
        arcnames[i] = parts.join(QLatin1Char('/'));
    }

    ZipWriter zip(target_zip);
    if (!files.empty()) {
        DeflatePool pool(files, _deflate_threads());
        qint64 done = 0;
        Piece piece; // handed back to the pool by the next call for the next one
        for (size_t i = 0; i < files.size(); ++i) {
            mode_t mode;
            time_t mtime;
            qint64 size_hint;
            pool.wait_opened(i, mode, mtime, size_hint);
            zip.open_entry(arcnames[qsizetype(i)], mode, mtime, size_hint);
            uint32_t crc = 0;
            qint64 size = 0;
            while (pool.next_piece(i, piece, crc, size))
                zip.write(piece);
            zip.close_entry(size, crc);
            pool.done_with(i);
            done += _file_size(files[i].path);
            if (progress_cb)
                progress_cb(done, total);
        }
    }
    zip.close();
    return _file_size(target_zip);
}

// ---- Upload ----------------------------------------------------------------------------------

QStringList split_file(const QString &file_path, qint64 chunk_size, const ByteProgress &progress_cb)
{
    const qint64 total = _file_size(file_path);
    QFile in(file_path);
    if (!in.open(QIODevice::ReadOnly))
        _os_fail(EIO, file_path + QStringLiteral(" (") + in.errorString() + QLatin1Char(')'));
    QStringList parts;
    qint64 done = 0;
    // Parts are copied through one small buffer, so a part is never whole in memory.
    std::vector<char> buf(size_t(std::min<qint64>(SEND_BLOCK, chunk_size)));
    while (!in.atEnd() || done < total) {
        qint64 left = chunk_size;
        // Written straight through: a buffered QFile reports a full disk only when closing, and
        // then without the system's reason.
        const QString part = file_path + QStringLiteral(".part%1").arg(parts.size(), 4, 10, QLatin1Char('0'));
        int out = -1;
        struct Fd {
            int &fd;
            ~Fd()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } guard{out};
        qint64 written = 0;
        while (left > 0) {
            const qint64 n = in.read(buf.data(), std::min<qint64>(left, qint64(buf.size())));
            if (n < 0)
                throw std::runtime_error(QStringLiteral("%1: '%2'").arg(in.errorString(), file_path).toStdString());
            if (n == 0)
                break;
            if (out < 0) {
                out = ::open(_enc(part).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (out < 0)
                    _os_fail(errno, part);
            }
            if (const int err = write_all(out, buf.data(), n))
                _os_fail(err, part);
            written += n;
            left -= n;
        }
        if (written == 0)
            break;
        const int fd = out;
        out = -1;
        if (::close(fd) != 0)
            _os_fail(errno, part);
        parts << part;
        done += written;
        if (progress_cb)
            progress_cb(done, total);
    }
    return parts;
}

namespace {

// No reply arrived, yet the request may have reached the service: only a refused or unresolved
// connection and a failed TLS handshake are sure to have sent nothing.
bool _maybe_delivered(const http::Response &r)
{
    return r.error == http::ErrorKind::Timeout || r.error == http::ErrorKind::Other;
}

// The JSON call with its limit in milliseconds; when unanswered is given, it tells after a
// failure whether the request may have reached the service without its answer reaching us.
Json _post_json_ms(const QString &endpoint, const Json &payload, int timeout_ms, bool *unanswered = nullptr)
{
    const http::Response r = http::post_json(_request_ms(api_url(endpoint), timeout_ms), payload);
    if (!r.transport_ok()) {
        if (unanswered)
            *unanswered = _maybe_delivered(r);
        throw std::runtime_error(_transport_text(r).toStdString());
    }
    if (_is_error_status(r.status)) {
        QString detail = _utf8_lossy(r.body);
        if (const auto j = _parse(r.body); j && j->is_object() && j->contains("detail"))
            detail = _text_form((*j)["detail"]);
        throw std::runtime_error(QStringLiteral("%1: HTTP %2: %3").arg(endpoint).arg(r.status).arg(detail).toStdString());
    }
    // The service took the call, but what it said cannot be read: it may have done the work.
    if (unanswered)
        *unanswered = !json_parse(r.body).has_value();
    return _parse_or_throw(r.body);
}

constexpr int FINISH_BASE_TIMEOUT_MS = 30000;
// The service reads each part of 100 MiB once into the archive and checks the result: 10 MiB/s
// is far below what any disk gives.
constexpr int FINISH_TIMEOUT_PER_PART_MS = 10000;

} // namespace

Json _api_post_json(const QString &endpoint, const Json &payload, int timeout)
{
    return _post_json_ms(endpoint, payload, timeout * 1000);
}

int finish_timeout_ms(qint64 archive_bytes)
{
    int base = FINISH_BASE_TIMEOUT_MS;
    // Only a local stand-in may shorten the wait, so its tests need not sit through 30 s.
    bool ok = false;
    const int env = qEnvironmentVariableIntValue("VELLUMO_FINISH_TIMEOUT_MS", &ok);
    if (ok && env > 0 && is_loopback_url(api_base()))
        base = env;
    const qint64 parts = std::max<qint64>(1, (archive_bytes + CHUNK_SIZE - 1) / CHUNK_SIZE);
    const qint64 ms = base + (parts - 1) * FINISH_TIMEOUT_PER_PART_MS;
    return int(std::min<qint64>(ms, std::numeric_limits<int>::max()));
}

Json _api_post_chunk(const QString &upload_id, int chunk_index, const QString &chunk_path, int timeout)
{
    return _post_chunk_to(api_url(QStringLiteral("/api/upload/chunk")), upload_id, chunk_index, chunk_path, timeout);
}

Json _post_chunk_to(const QString &url, const QString &upload_id, int chunk_index, const QString &chunk_path, int timeout)
{
    const QByteArray boundary = _new_boundary();
    const QByteArray file_name = QFileInfo(chunk_path).fileName().toUtf8();
    const QByteArray head = "--" + boundary
                            + "\r\n"
                              "Content-Disposition: form-data; name=\"upload_id\"\r\n\r\n"
                            + upload_id.toUtf8()
                            + "\r\n"
                              "--"
                            + boundary
                            + "\r\n"
                              "Content-Disposition: form-data; name=\"chunk_index\"\r\n\r\n"
                            + QByteArray::number(chunk_index)
                            + "\r\n"
                              "--"
                            + boundary
                            + "\r\n"
                              "Content-Disposition: form-data; name=\"chunk\"; filename=\""
                            + file_name
                            + "\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n";
    const QByteArray tail = "\r\n--" + boundary + "--\r\n";

    http::Response r;
    {
        QFile file(chunk_path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(
                ("Network error: " + file.errorString() + QStringLiteral(": '%1'").arg(chunk_path)).toStdString());
        const qint64 size = file.size();
        const qint64 length = head.size() + size + tail.size();

        // Head, then the piece file straight from disk, then the tail; never more than the declared
        // length, so a file that grew cannot corrupt the request.
        qint64 pos = 0;
        const qint64 file_end = head.size() + size;
        auto reader = [&](char *buf, qint64 max) -> qint64 {
            qint64 n = 0;
            while (n < max && pos < length) {
                if (pos < head.size()) {
                    const qint64 k = std::min(max - n, qint64(head.size()) - pos);
                    std::memcpy(buf + n, head.constData() + pos, size_t(k));
                    n += k;
                    pos += k;
                } else if (pos < file_end) {
                    const qint64 want = std::min(max - n, file_end - pos);
                    const qint64 got = file.read(buf + n, want);
                    if (got < 0)
                        return -1;
                    if (got == 0)
                        return n; // the file shrank: the wrapper reports the short body
                    n += got;
                    pos += got;
                } else {
                    const qint64 off = pos - file_end;
                    const qint64 k = std::min(max - n, qint64(tail.size()) - off);
                    std::memcpy(buf + n, tail.constData() + off, size_t(k));
                    n += k;
                    pos += k;
                }
            }
            return n;
        };

        http::Request req = _stream_request(url, timeout);
        req.headers = {{QByteArray("Content-Type"), "multipart/form-data; boundary=" + boundary}};
        r = http::post_stream(req, length, reader);
    }

    if (r.status >= 400) {
        const std::optional<QString> text = _utf8_strict(r.body);
        throw std::runtime_error(QStringLiteral("Server error %1: %2")
                                     .arg(r.status)
                                     .arg(text ? *text : QStringLiteral("HTTP %1").arg(r.status))
                                     .toStdString());
    }
    if (!r.transport_ok())
        throw std::runtime_error(("Network error: " + _transport_text(r)).toStdString());
    QString error;
    std::optional<Json> parsed = json_parse(r.body, &error);
    if (!parsed)
        throw std::runtime_error("Network error: " + error.toStdString());
    return std::move(*parsed);
}

QString _sanitize_fio(const QString &fio)
{
    const QList<uint> chars = _strip(fio).toUcs4();
    QString out;
    int kept = 0;
    for (uint c : chars) {
        if (kept == 50)
            break;
        if (c == ' ')
            c = '_';
        if (c == '_' || c == '-' || QChar::isLetterOrNumber(char32_t(c))) {
            out += QString::fromUcs4(reinterpret_cast<const char32_t *>(&c), 1);
            ++kept;
        }
    }
    return out.isEmpty() ? QStringLiteral("client") : out;
}

QString _now_timestamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")); }

Json upload_order_from_folder(const QString &order_folder, const QString &client_id, const QString &fio,
                              const std::optional<Json> &order_info, const StageProgress &progress_cb)
{
    const TempFolder temp{_make_temp_folder()};
    auto cb = [&](const QString &stage) -> ByteProgress {
        return [&progress_cb, stage](qint64 done, qint64 total) {
            if (progress_cb)
                progress_cb(stage, done, total);
        };
    };

    const QString stamp = _now_timestamp();
    const QString archive_name = _sanitize_fio(fio) + QLatin1Char('_') + stamp + QStringLiteral(".zip");
    const QString archive_path = temp.path + QLatin1Char('/') + archive_name;

    create_order_zip(order_folder, archive_path, cb(QStringLiteral("archive")));
    const QStringList parts = split_file(archive_path, CHUNK_SIZE, cb(QStringLiteral("split")));

    Json init;
    init["client_id"] = s8(client_id);
    init["filename"] = s8(archive_name);
    init["total_chunks"] = parts.size();
    const Json reply = _api_post_json(QStringLiteral("/api/upload/init"), init);
    if (!reply.is_object() || !reply.contains("upload_id") || reply["upload_id"].is_null())
        throw std::runtime_error("/api/upload/init: reply has no upload_id");
    const Json upload_id = reply["upload_id"];
    const QString upload_text = _text_form(upload_id);
    // The id is written into the multipart body; a line break there would forge form fields.
    if (upload_text.contains(QLatin1Char('\r')) || upload_text.contains(QLatin1Char('\n')))
        throw std::runtime_error("/api/upload/init: upload_id holds a line break");

    for (qsizetype i = 0; i < parts.size(); ++i) {
        _api_post_chunk(upload_text, int(i), parts[i]);
        if (progress_cb)
            progress_cb(QStringLiteral("upload"), i + 1, parts.size());
    }

    const bool has_info = order_info && order_info->is_object() && !order_info->empty();
    auto info_value = [&](const char *key) -> Json {
        if (!has_info || !order_info->contains(key))
            return nullptr;
        return (*order_info)[key];
    };
    Json payload;
    payload["upload_id"] = upload_id;
    payload["price_total"] = info_value("price_total");
    payload["order_name"] = info_value("order_name");
    payload["comment"] = info_value("comment");
    payload["items"] = has_info && order_info->contains("items") ? _finish_items((*order_info)["items"]) : Json::array();

    const qint64 archive_bytes = QFileInfo(archive_path).size();
    Json finish;
    bool unanswered = false;
    try {
        finish = _post_json_ms(QStringLiteral("/api/upload/finish"), payload, finish_timeout_ms(archive_bytes),
                               &unanswered);
    } catch (const std::exception &e) {
        log_err(tagged(QStringLiteral("FINISH"), QStringLiteral("Ошибка: ") + QString::fromUtf8(e.what())));
        log_err(tagged(QStringLiteral("FINISH"), QStringLiteral("payload: ") + _json_line(payload)));
        if (unanswered)
            throw FinishUnansweredError(e.what(), archive_bytes);
        throw;
    }
    if (progress_cb)
        progress_cb(QStringLiteral("finish"), 1, 1);
    return finish;
}

// ---- Outcome of an unanswered finish ----------------------------------------------------------

namespace {

// An order number as text, whether the service sends it as a number or as a string.
QString _id_text(const Json &id) { return id.is_string() ? _qs(id.get<std::string>()) : _json_line(id); }

// A name as the finish call carries it: trimmed text, or empty for none.
QString _name_text(const Json &name) { return name.is_string() ? _qs(name.get<std::string>()).trimmed() : QString(); }

} // namespace

std::optional<QStringList> history_order_ids(const QString &client_id, int timeout)
{
    const std::optional<Json> reply = fetch_from_server(client_id, timeout);
    if (!reply || !reply->is_object())
        return std::nullopt;
    const Json orders = reply->value("orders", Json::array());
    if (!orders.is_array())
        return std::nullopt;
    QStringList ids;
    for (const Json &o : orders)
        if (o.is_object() && o.contains("order_id"))
            ids << _id_text(o["order_id"]);
    return ids;
}

namespace {

// A history entry with the name and the total of the sent order, whatever its number.
bool _same_order(const Json &o, const SentOrder &sent)
{
    if (!o.is_object() || !o.contains("order_id") || o["order_id"].is_null())
        return false;
    if (_name_text(o.value("order_name", Json())) != _name_text(sent.order_name))
        return false;
    // The history may show the amount after the client's discount; the amount before it is what
    // the finish call carried.
    const qint64 total = json_int64(sent.price_total).value_or(0);
    const qint64 paid = json_int64(o.value("price_total", Json())).value_or(0);
    const qint64 base = json_int64(o.value("price_total_base", Json())).value_or(paid);
    return paid == total || base == total;
}

} // namespace

std::optional<Json> match_sent_order(const Json &orders, const SentOrder &sent)
{
    if (!orders.is_array() || !sent.known_ids)
        return std::nullopt;
    for (const Json &o : orders)
        if (_same_order(o, sent) && !sent.known_ids->contains(_id_text(o["order_id"])))
            return o;
    return std::nullopt;
}

HeldOrder held_order(const QString &client_id, const QList<SentOrder> &sent, int timeout)
{
    HeldOrder out;
    const std::optional<Json> reply = fetch_from_server(client_id, timeout);
    if (!reply || !reply->is_object() || !reply->value("orders", Json::array()).is_array())
        return out;
    const Json orders = reply->value("orders", Json::array());
    bool undecided = false;
    for (const SentOrder &s : sent) {
        if (!s.known_ids) {
            // Without the numbers from before the send, an order of that name and total may be
            // this one or an earlier one; where there is none, this one is not there either.
            undecided = undecided || std::any_of(orders.begin(), orders.end(), [&](const Json &o) { return _same_order(o, s); });
            continue;
        }
        if (const std::optional<Json> hit = match_sent_order(orders, s)) {
            const std::optional<qint64> size = json_int64(hit->value("size_bytes", Json()));
            out.held = Held::Yes;
            out.reply = Json{{"order_id", (*hit)["order_id"]}, {"size_bytes", size.value_or(s.archive_bytes)}};
            return out;
        }
    }
    out.held = undecided ? Held::Unknown : Held::No;
    return out;
}

// ---- Finish items ----------------------------------------------------------------------------

QString _json_line(const Json &value)
{
    if (value.is_object()) {
        QStringList parts;
        for (auto it = value.begin(); it != value.end(); ++it)
            parts << _json_line(Json(it.key())) + QStringLiteral(": ") + _json_line(it.value());
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    if (value.is_array()) {
        QStringList parts;
        for (const Json &v : value)
            parts << _json_line(v);
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    return _qs(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<Json> _finish_item(const Json &item)
{
    if (!item.is_object())
        return std::nullopt;
    const auto type = item.find("type");
    if (type == item.end() || !type->is_string())
        return std::nullopt;
    const QString t = _strip(_qs(type->get<std::string>()));
    if (t.isEmpty())
        return std::nullopt;
    if (!_SERVER_BOOK_TYPES.contains(t)) {
        log_err(tagged(QStringLiteral("FINISH"), QStringLiteral("пропущен item с неизвестным type='%1'").arg(t)));
        return std::nullopt;
    }

    Json out = Json::object();
    bool folder_is_text = false;
    for (const QString &key : _STR_FIELDS) {
        const std::string k = s8(key);
        const auto it = item.find(k);
        if (it == item.end() || it->is_null())
            continue;
        const Json &v = *it;
        if (v.is_string()) {
            const QString s = _strip(_qs(v.get<std::string>()));
            if (s.isEmpty())
                continue;
            out[k] = s8(s);
            if (k == "folder_name")
                folder_is_text = true;
        } else if (k == "folder_name") {
            continue; // refused below
        } else if (k == "spread_distribution" && (v.is_object() || v.is_array())) {
            out[k] = s8(_json_line(v));
        } else if (v.is_boolean()) {
            out[k] = v.get<bool>() ? "True" : "False";
        } else {
            out[k] = s8(_json_line(v));
        }
    }

    for (const QString &key : _INT_FIELDS) {
        const std::string k = s8(key);
        const auto it = item.find(k);
        if (it == item.end() || it->is_null() || it->is_boolean())
            continue;
        const Json &v = *it;
        if (_is_integral(v)) {
            out[k] = v;
        } else if (v.is_number_float()) {
            const double d = std::trunc(v.get<double>());
            if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18)
                out[k] = qint64(d);
        } else if (v.is_string()) {
            if (const std::optional<qint64> value = decimal_value(_strip(_qs(v.get<std::string>()))))
                out[k] = *value;
        }
    }

    if (!folder_is_text) {
        log_err(tagged(QStringLiteral("FINISH"), QStringLiteral("пропущен item без folder_name: type='%1'").arg(t)));
        return std::nullopt;
    }
    return out;
}

Json _finish_items(const Json &items)
{
    Json out = Json::array();
    if (!items.is_array())
        return out;
    for (const Json &item : items)
        if (std::optional<Json> f = _finish_item(item))
            out.push_back(std::move(*f));
    return out;
}

// ---- Device verification and unbinding -------------------------------------------------------

Json device_list(const Json &hwids)
{
    Json out = Json::array();
    if (!hwids.is_array())
        return out;
    for (const Json &e : hwids)
        if (e.is_object() && e.contains("hwid") && e["hwid"].is_string())
            out.push_back(e);
    return out;
}

std::optional<Json> hwid_limit_list(const Json &detail)
{
    if (!detail.is_object())
        return std::nullopt;
    const auto error = detail.find("error");
    if (error == detail.end() || *error != "HWID_LIMIT")
        return std::nullopt;
    const auto list = detail.find("hwids");
    return list != detail.end() && list->is_array() ? *list : Json::array();
}

namespace {

// The reply's detail member, if the body is an object that has one.
std::optional<Json> _detail(const QByteArray &body)
{
    const std::optional<Json> j = _parse(body);
    if (!j || !j->is_object() || !j->contains("detail"))
        return std::nullopt;
    return (*j)["detail"];
}

[[noreturn]] void _server_error(const QByteArray &body)
{
    const std::optional<Json> d = _detail(body);
    throw std::runtime_error(("Server error: " + (d ? _text_form(*d) : _utf8_lossy(body))).toStdString());
}

} // namespace

HwidLimitError::HwidLimitError(const Json &list) : Error(QStringLiteral("HWID_LIMIT")), hwids(device_list(list)) {}

bool is_uuid_client_id(const QString &client_id)
{
    static const QRegularExpression re(
        QStringLiteral("\\A[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\z"));
    return re.match(client_id).hasMatch();
}

Json verify_hwid(const QString &client_id, const QString &hwid, const QString &hostname, int timeout)
{
    Json body;
    body["client_id"] = s8(client_id);
    body["hwid"] = s8(hwid);
    body["hostname"] = hostname.isEmpty() ? Json(nullptr) : Json(s8(hostname));
    const http::Response r = http::post_json(_request(api_url(QStringLiteral("/api/verify")), timeout), body);
    if (!r.transport_ok())
        throw std::runtime_error(("Network error: " + _transport_text(r)).toStdString());
    if (r.status == 403) {
        const std::optional<Json> d = _detail(r.body);
        if (d && d->is_object()) {
            if (const std::optional<Json> list = hwid_limit_list(*d))
                throw HwidLimitError(*list);
            const auto error = d->find("error");
            if (error != d->end() && *error == "HWID_NOT_BOUND") {
                const auto m = d->find("message");
                const bool usable = m != d->end() && json_truthy(*m);
                throw HwidNotBoundError(usable ? _text_form(*m) : QStringLiteral("HWID not bound"));
            }
        }
        throw HwidMismatchError(QStringLiteral("HWID mismatch"));
    }
    if (r.status == 404) {
        const std::optional<Json> d = _detail(r.body);
        if (d && _text_form(*d).contains(QStringLiteral("Client not found")))
            throw ClientNotFoundError(QStringLiteral("Client not found on server"));
    }
    if (_is_error_status(r.status))
        _server_error(r.body);
    return _parse_or_throw(r.body);
}

Json unbind_specific_hwid(const QString &client_id, const QString &hwid, int timeout)
{
    // The id becomes a path segment; anything but a UUID could reach another endpoint.
    if (!is_uuid_client_id(client_id))
        throw std::runtime_error("Client not found on server");
    const QString path = QStringLiteral("/api/client/%1/unbind-specific").arg(url_segment(client_id));
    Json body;
    body["hwid"] = s8(hwid);
    const http::Response r = http::post_json(_request(api_url(path), timeout), body);
    if (!r.transport_ok())
        throw std::runtime_error(("Network error: " + _transport_text(r)).toStdString());
    if (_is_error_status(r.status))
        _server_error(r.body);
    // Any 2xx means the computer is already unbound, whatever the body says.
    if (r.status >= 200 && r.status < 300) {
        const std::optional<Json> j = _parse(r.body);
        return j ? *j : Json(nullptr);
    }
    return _parse_or_throw(r.body);
}

} // namespace core

#include "core/gallery_client.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <vips/vips8>
#include <vips/vector.h>

#include "core/api.h"
#include "core/decode_budget.h"
#include "core/fs_util.h"
#include "core/galleries_store.h"
#include "core/http.h"
#include "core/log.h"
#include "core/ordered_pool.h"

namespace core::gallery_client {

namespace {

// ---- thumbnails ----

void _vips_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("vellumo") != 0)
            return;
        // liborc frees the code it compiled for the resampler without a lock of its own, so
        // thumbnails made side by side crash in it now and then, also in its debug mode. libvips'
        // plain C path makes the same pixels.
        vips_vector_set_enabled(FALSE);
        // Every file is read once; a cache would only hold decoded images and open files.
        vips_cache_set_max(0);
        // A run makes several thumbnails at once, one per core; a thumbnail's own pipeline is
        // mostly the sequential JPEG decode, so more vips threads per photo would only compete.
        vips_concurrency_set(1);
    });
}

// Thumbnails made at once by a local run. Each holds one shrunk-on-load image of a few MiB.
constexpr int THUMB_THREADS_MAX = 16;

// One local run's own record of which thumbnail it wrote for which source photo.
struct RunMap {
    QString dir;
    QHash<QString, QString> thumb_of;  // absolute source path -> thumbnail path
    QHash<QString, QString> source_of; // thumbnail path -> the source it holds now
};

std::mutex _run_mutex;
std::shared_ptr<RunMap> _current_run;

void _record(const std::shared_ptr<RunMap> &run, const QString &src, const QString &thumb)
{
    const std::lock_guard lock(_run_mutex);
    // Another source that wrote the same file earlier in the run no longer owns it.
    const auto prev = run->source_of.constFind(thumb);
    if (prev != run->source_of.constEnd() && *prev != src)
        run->thumb_of.remove(*prev);
    run->source_of.insert(thumb, src);
    run->thumb_of.insert(src, thumb);
}

void _forget(const std::shared_ptr<RunMap> &run, const QString &src, const QString &thumb)
{
    const std::lock_guard lock(_run_mutex);
    run->thumb_of.remove(src);
    const auto prev = run->source_of.constFind(thumb);
    if (prev != run->source_of.constEnd()) {
        run->thumb_of.remove(*prev);
        run->source_of.remove(thumb);
    }
}

bool _has_image_extension(const QString &name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return false;
    return IMAGE_EXTENSIONS.contains(name.mid(dot).toLower());
}

QString _stem(const QString &name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return name;
    return name.left(dot);
}

// A lone surrogate from decode_name: one byte of a name that is not UTF-8.
bool _is_raw_byte(const QString &s, qsizetype i)
{
    const char16_t u = s[i].unicode();
    return u >= 0xDC80 && u <= 0xDCFF && !(i > 0 && s[i - 1].isHighSurrogate());
}

// An ImageFile's bytes for libvips, so that the decoder reads the very file estimated.
struct SourceState {
    const ImageFile *file = nullptr;
    qint64 pos = 0;
};

gint64 _source_read(VipsSourceCustom *, void *data, gint64 length, gpointer user)
{
    auto *s = static_cast<SourceState *>(user);
    const qint64 got = s->file->read_at(s->pos, static_cast<char *>(data), length);
    if (got > 0)
        s->pos += got;
    return got;
}

gint64 _source_seek(VipsSourceCustom *, gint64 offset, int whence, gpointer user)
{
    auto *s = static_cast<SourceState *>(user);
    const qint64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->file->size() : -1;
    if (base < 0 || base + offset < 0)
        return -1;
    s->pos = base + offset;
    return s->pos;
}

vips::VSource _source_of(SourceState &state)
{
    VipsSourceCustom *custom = vips_source_custom_new();
    g_signal_connect(custom, "read", G_CALLBACK(_source_read), &state);
    g_signal_connect(custom, "seek", G_CALLBACK(_source_seek), &state);
    return vips::VSource(VIPS_SOURCE(custom), vips::STEAL);
}

// Writes a thumbnail under a short side name first, so that a name the length of the longest
// file name still gets its file, and a reader never meets half a thumbnail.
bool _write_thumb(const QString &dir, const QString &name, const QByteArray &bytes, QString *error)
{
    const auto fail = [error](int err) {
        *error = QString::fromLocal8Bit(std::strerror(err));
        return false;
    };
    const UniqueFd dir_fd(::open(encode_name(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0)
        return fail(errno);
    const QByteArray side = ".thumb-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".tmp";
    const int fd = ::openat(dir_fd.get(), side.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(errno);
    const auto fail_and_remove = [&](int err) {
        ::unlinkat(dir_fd.get(), side.constData(), 0);
        return fail(err);
    };
    ::fchmod(fd, 0600);
    if (const int err = write_all(fd, bytes.constData(), bytes.size())) {
        ::close(fd);
        return fail_and_remove(err);
    }
    if (::close(fd) != 0)
        return fail_and_remove(errno);
    if (::renameat(dir_fd.get(), side.constData(), dir_fd.get(), encode_name(name).constData()) != 0)
        return fail_and_remove(errno);
    return true;
}

// Why a photo has no thumbnail, as the photographer reads it.
const QString UNREADABLE_REASON = QStringLiteral("не удалось прочитать изображение");
QString _too_large_reason(const QString &size)
{
    return QStringLiteral("изображение %1 пикселей слишком велико, не хватит памяти").arg(size);
}

// ---- service calls ----

http::Request _request(const QString &url, int seconds)
{
    http::Request r;
    r.url = url;
    // One value bounds the connection and every wait for data.
    r.connect_timeout_ms = seconds * 1000;
    r.stall_timeout_ms = seconds * 1000;
    return r;
}

void _check_status(const http::Response &r)
{
    if (!r.transport_ok())
        throw GalleryError(QStringLiteral("Нет связи с сервисом галерей: %1").arg(http::describe_error(r)));
    if (r.status < 200 || r.status >= 300)
        throw GalleryError(QStringLiteral("Сервис галерей ответил ошибкой: %1").arg(http::describe_error(r)));
}

Json _reply_object(const http::Response &r)
{
    _check_status(r);
    const std::optional<Json> body = r.json();
    if (!body || !body->is_object())
        throw GalleryError(QStringLiteral("Сервис галерей прислал непонятный ответ"));
    return *body;
}

QString _checked_token(const QString &token)
{
    if (!is_valid_token(token))
        throw GalleryError(QStringLiteral("Недопустимый токен галереи"));
    return token;
}

// The token as exactly one path segment.
QString _gallery_url(const QString &token, const QString &rest = {})
{
    const QString segment = url_segment(_checked_token(token));
    return api_url(QStringLiteral("/api/gallery/") + segment + rest);
}

QString _mask(const QString &text, const QString &token) { return mask_token(text, token); }

// ---- orders tree ----

const QString SPECIALS = QStringLiteral("<>:\"/\\|?*");

QString _replace_specials(QString s)
{
    for (QChar &c : s)
        if (SPECIALS.contains(c))
            c = QLatin1Char('_');
    return s;
}

QString _collapse_space(const QString &s)
{
    QString out;
    bool in_space = false;
    for (const QChar c : s) {
        if (c.isSpace()) {
            if (!in_space)
                out += QLatin1Char('_');
            in_space = true;
        } else {
            out += c;
            in_space = false;
        }
    }
    return out;
}

QString _strip_chars(const QString &s, const QString &chars)
{
    int a = 0, b = int(s.size());
    while (a < b && chars.contains(s[a]))
        ++a;
    while (b > a && chars.contains(s[b - 1]))
        --b;
    return s.mid(a, b - a);
}

// A text field of an order or item: text, or nothing for absent and null; another type is an error.
QString _text_field(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw GalleryError(QStringLiteral("Заказ галереи в неверном формате: поле %1").arg(QLatin1String(key)));
    return jstr(*it);
}

// Python's int() of a JSON value: integers, floats cut toward zero, integer text, booleans.
std::optional<QString> _whole_number(const Json &v)
{
    if (v.is_boolean())
        return QString::number(v.get<bool>() ? 1 : 0);
    if (v.is_number_unsigned())
        return QString::number(v.get<quint64>());
    if (v.is_number_integer())
        return QString::number(v.get<qint64>());
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        return QString::number(d, 'f', 0);
    }
    if (v.is_string()) {
        static const QRegularExpression re(QStringLiteral("^([+-]?)0*(\\d+)$"));
        const auto m = re.match(jstr(v).trimmed());
        if (!m.hasMatch())
            return std::nullopt;
        QString digits = m.captured(2);
        if (digits == QLatin1String("0") || digits.isEmpty())
            return QStringLiteral("0");
        return (m.captured(1) == QLatin1String("-") ? QStringLiteral("-") : QString()) + digits;
    }
    return std::nullopt;
}

QString _number_part(const Json &order)
{
    const auto it = order.find("order_number");
    if (it == order.end() || it->is_null())
        return QStringLiteral("Без номера");
    if (const auto n = _whole_number(*it))
        return *n;
    const QString text = it->is_string() ? jstr(*it) : QString::fromStdString(it->dump());
    return _replace_specials(text);
}

QString _name_part(const Json &order)
{
    QString s = _text_field(order, "customer_name").trimmed();
    s = _collapse_space(_replace_specials(s));
    const QList<uint> cps = s.toUcs4();
    if (cps.size() > 30)
        s = QString::fromUcs4(reinterpret_cast<const char32_t *>(cps.constData()), 30);
    s = _strip_chars(s, QStringLiteral(" ._"));
    return s.isEmpty() ? QStringLiteral("Клиент") : s;
}

QString _size_part(const Json &item, bool default_no_size)
{
    QString s = _text_field(item, "product_size").trimmed();
    if (default_no_size && s.isEmpty())
        s = NO_SIZE_NAME;
    return _replace_specials(_collapse_space(s));
}

QString _group_part(const Json &item)
{
    QString s = _text_field(item, "product_group").trimmed();
    if (s.isEmpty())
        s = QStringLiteral("Прочее");
    return _replace_specials(_collapse_space(s));
}

int _copies_part(const Json &item)
{
    const auto it = item.find("quantity");
    if (it == item.end())
        return 1;
    const auto n = _whole_number(*it);
    if (!n)
        return 1;
    bool ok = false;
    const qlonglong q = n->toLongLong(&ok);
    if (!ok)
        return n->startsWith(QLatin1Char('-')) ? 1 : std::numeric_limits<int>::max();
    return q < 1 ? 1 : int(std::min<qlonglong>(q, std::numeric_limits<int>::max()));
}

QStringList _file_list(const Json &item)
{
    const QString raw = _text_field(item, "filename").trimmed();
    QStringList out;
    if (raw.isEmpty())
        return out;
    for (const QString &part : raw.split(QLatin1Char(';'))) {
        const QString p = part.trimmed();
        if (!p.isEmpty())
            out.append(p);
    }
    return out;
}

enum class Kind { Book, Photo, Canvas, Other };

struct Shape {
    Kind kind = Kind::Other;
    QString category;
    QString order_dir; // folder name below the category folder
    QList<Json> items;
};

QList<Json> _items(const Json &order)
{
    QList<Json> out;
    const auto it = order.find("items");
    if (it == order.end() || it->is_null())
        return out;
    if (!it->is_array())
        throw GalleryError(QStringLiteral("Заказ галереи в неверном формате: поле items"));
    for (const Json &item : *it) {
        if (!item.is_object())
            throw GalleryError(QStringLiteral("Заказ галереи в неверном формате: позиция заказа"));
        out.append(item);
    }
    return out;
}

Shape _shape(const Json &order)
{
    if (!order.is_object())
        throw GalleryError(QStringLiteral("Заказ галереи в неверном формате"));
    Shape s;
    const QString type = _text_field(order, "product_type").trimmed().toLower();
    if (type == QLatin1String("book")) {
        s.kind = Kind::Book;
        s.category = QStringLiteral("Книги");
    } else if (type == QLatin1String("photo")) {
        s.kind = Kind::Photo;
        s.category = QStringLiteral("Фото");
    } else if (type == QLatin1String("canvas")) {
        s.kind = Kind::Canvas;
        s.category = QStringLiteral("Холсты");
    } else {
        s.category = QStringLiteral("Прочее");
    }
    const QString base = _number_part(order) + QLatin1Char('_') + _name_part(order);
    s.items = _items(order);
    if (s.kind == Kind::Book) {
        const Json first = s.items.isEmpty() ? Json::object() : s.items.first();
        const QString size = _size_part(first, false);
        const QString copies = QString::number(_copies_part(first)) + QStringLiteral("шт");
        s.order_dir = size.isEmpty() ? base + QLatin1Char('_') + copies
                                     : base + QLatin1Char('_') + size + QLatin1Char('_') + copies;
    } else {
        s.order_dir = base;
    }
    s.order_dir = orders_tree_component(s.order_dir);
    return s;
}

QString _id_text(const Json &v) { return v.is_string() ? jstr(v) : QString::fromStdString(v.dump()); }

bool _is_link_at(int dir_fd, const QByteArray &name)
{
    struct stat st;
    return ::fstatat(dir_fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A folder of the orders tree, opened level by level below the source folder and never through
// a link: the photographer's links may lead anywhere, and no copy may land there.
struct TreeDir {
    UniqueFd fd;
    QString path;
    bool link = false; // a link stands where the folder belongs
};

TreeDir _open_tree_dir(int parent_fd, const QString &parent_path, const QString &name)
{
    TreeDir d;
    d.path = parent_path + QLatin1Char('/') + name;
    const QByteArray n = QFile::encodeName(name);
    if (::mkdirat(parent_fd, n.constData(), 0777) != 0 && errno != EEXIST)
        return d;
    d.fd = UniqueFd(open_dir_at(parent_fd, n));
    if (d.fd.get() < 0)
        d.link = _is_link_at(parent_fd, n);
    return d;
}

// Copies one file without ever replacing what is there: the bytes go to a side name first and
// appear under the real name only when complete. The side name is short and fixed per photo, so
// that a photo whose own name takes all 255 bytes still gets its copy, and a retry finds the side
// file an interrupted copy left.
bool _copy_no_replace(const QString &src, int dir_fd, const QString &name, QString *error)
{
    const QByteArray dst = encode_name(name);
    const QByteArray part = ".part-" + QCryptographicHash::hash(dst, QCryptographicHash::Sha256).toHex().left(16);
    // A side file left by an interrupted copy goes (a link there goes as a link).
    ::unlinkat(dir_fd, part.constData(), 0);
    if (const int err = copy_file_at(src, dir_fd, part)) {
        *error = QString::fromLocal8Bit(std::strerror(err));
        return false;
    }
    if (::linkat(dir_fd, part.constData(), dir_fd, dst.constData(), 0) == 0) {
        ::unlinkat(dir_fd, part.constData(), 0);
        return true;
    }
    const int link_errno = errno;
    bool ok = false;
    // Volumes without hard links (FAT, exFAT): a plain rename once the name is free.
    struct stat st;
    if (link_errno != EEXIST && ::fstatat(dir_fd, dst.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        ok = ::renameat(dir_fd, part.constData(), dir_fd, dst.constData()) == 0;
    if (!ok) {
        *error = QString::fromLocal8Bit(std::strerror(link_errno == EEXIST ? EEXIST : errno));
        ::unlinkat(dir_fd, part.constData(), 0);
    }
    return ok;
}

// What stands where a photo or a folder of the orders tree belongs and keeps the order pending:
// a link, or under a photo's name anything but a regular file.
struct Blocker {
    QString path;
    QString kind; // "link", "folder", "FIFO", "device", "socket"
    bool found() const { return !path.isEmpty(); }
};

QString _kind_of(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("link");
    if (S_ISDIR(mode))
        return QStringLiteral("folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("device");
    if (S_ISSOCK(mode))
        return QStringLiteral("socket");
    return QStringLiteral("special file");
}

// Something other than a regular file under a photo's name in dir_fd (looked at, never opened).
Blocker _blocker_at(int dir_fd, const QString &dir_path, const QString &name)
{
    struct stat st;
    if (::fstatat(dir_fd, encode_name(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode))
        return {};
    return {dir_path + QLatin1Char('/') + display_name(name), _kind_of(st.st_mode)};
}

// The bytes that an escaped name from the service stands for (the inverse of upload_name), as a
// name from decode_name; nothing unless it is exactly what upload_name makes of those bytes. The
// escapes stand only for bytes that are not UTF-8 and for "%", so no "/", NUL or dot name can
// come of them; that is checked all the same, the name being the service's.
std::optional<QString> _unescaped_upload_name(const QString &name)
{
    if (!name.contains(QLatin1Char('%')))
        return std::nullopt;
    const auto hex = [](QChar c) -> int {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            return c.unicode() - '0';
        if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
            return c.unicode() - 'A' + 10;
        return -1; // upload_name writes upper case only
    };
    QByteArray bytes;
    qsizetype run = 0; // start of the literal text not yet taken
    for (qsizetype i = 0; i < name.size();) {
        if (name[i] != QLatin1Char('%')) {
            ++i;
            continue;
        }
        if (i + 2 >= name.size())
            return std::nullopt;
        const int hi = hex(name[i + 1]), lo = hex(name[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        const int byte = hi * 16 + lo;
        if (byte < 0x80 && byte != '%')
            return std::nullopt;
        bytes += QStringView(name).mid(run, i - run).toUtf8();
        bytes += char(byte);
        i += 3;
        run = i;
    }
    bytes += QStringView(name).mid(run).toUtf8();
    if (bytes.isEmpty() || bytes.size() > NAME_MAX || bytes.contains('\0') || bytes.contains('/') || bytes == "."
        || bytes == "..")
        return std::nullopt;
    const QString decoded = decode_name(bytes);
    if (upload_name(decoded) != name || encode_name(decoded) != bytes)
        return std::nullopt;
    return decoded;
}

bool _is_file(const QString &path)
{
    // A link counts as what it points to, as in the listing of the photos.
    struct stat st;
    return ::stat(encode_name(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// The source photo that a name of an order means, directly in the source folder: the name
// itself, or where no such file is there the photo whose name went out escaped. Empty when
// neither is there. The copy takes the source's own name.
QString _source_name(const QString &source_folder, const QString &name)
{
    if (_is_file(source_folder + QLatin1Char('/') + name))
        return name;
    if (const auto raw = _unescaped_upload_name(name); raw && _is_file(source_folder + QLatin1Char('/') + *raw))
        return *raw;
    return {};
}

struct CopyResult {
    int copied = 0;       // copied now or already there
    bool complete = true; // every usable name is at the destination
    Blocker blocker;      // the first thing found that keeps the order pending, if any
};

CopyResult _copy_files(const QStringList &filenames, const TreeDir &dst_dir, const QString &source_folder)
{
    CopyResult r;
    for (const QString &raw : filenames) {
        QString name = orders_tree_file_name(raw);
        if (name.isEmpty()) {
            log_line(QStringLiteral("sync_order"), QStringLiteral("skip (bad name): ") + raw);
            continue;
        }
        const QString found = _source_name(source_folder, name);
        if (found.isEmpty()) {
            log_line(QStringLiteral("sync_order"),
                     QStringLiteral("skip (not found): ") + source_folder + QLatin1Char('/') + name);
            r.complete = false;
            continue;
        }
        name = found;
        const QString src = source_folder + QLatin1Char('/') + name;
        struct stat st;
        if (::fstatat(dst_dir.fd.get(), encode_name(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode)) {
                // The photographer may have retouched a copy already there: it stays and counts.
                ++r.copied;
            } else {
                // A FIFO, folder or device under the photo's name is no photo, whatever its name.
                if (!r.blocker.found())
                    r.blocker = {dst_dir.path + QLatin1Char('/') + display_name(name), _kind_of(st.st_mode)};
                r.complete = false;
            }
            continue;
        }
        QString error;
        if (!_copy_no_replace(src, dst_dir.fd.get(), name, &error)) {
            log_line(QStringLiteral("sync_order"), QStringLiteral("copy error %1: %2").arg(display_name(src), error));
            r.complete = false;
            continue;
        }
        ++r.copied;
    }
    return r;
}

// Where an order's photos go: a sub-folder of the order folder (empty: the order folder itself)
// and the names copied into it.
struct CopyTarget {
    QString sub;
    QStringList names;
};

// The first link, or thing that is no regular file under a photo's name, in the order folder
// where a copy would go, found before anything is copied so that such an order stays whole for a
// later poll.
Blocker _blocker_in_targets(const TreeDir &order, const QList<CopyTarget> &targets, const QString &source_folder)
{
    for (const CopyTarget &t : targets) {
        UniqueFd sub;
        int dir = order.fd.get();
        QString path = order.path;
        if (!t.sub.isEmpty()) {
            path += QLatin1Char('/') + t.sub;
            const QByteArray n = QFile::encodeName(t.sub);
            if (_is_link_at(dir, n))
                return {path, QStringLiteral("link")};
            sub = UniqueFd(open_dir_at(dir, n));
            if (sub.get() < 0)
                continue; // not made yet, so nothing is in it
            dir = sub.get();
        }
        for (const QString &raw : t.names) {
            QString name = orders_tree_file_name(raw);
            if (name.isEmpty())
                continue;
            // The copy of an escaped name goes under the source's own name; that is where to look.
            if (const QString found = _source_name(source_folder, name); !found.isEmpty())
                name = found;
            if (Blocker b = _blocker_at(dir, path, name); b.found())
                return b;
        }
    }
    return {};
}

} // namespace

QString get_thumbs_dir(const QString &gallery_name) { return thumbs_dir_for(gallery_name); }

QStringList list_source_photos(const QString &source_folder)
{
    const QString base = QDir::cleanPath(QDir(source_folder).absolutePath());
    const QByteArray base_bytes = encode_name(base);
    const std::optional<QList<DirEntry>> entries = list_dir(base_bytes);
    if (!entries)
        throw GalleryError(QStringLiteral("Не удалось прочитать папку: %1").arg(display_name(source_folder)));
    QList<QPair<QByteArray, QString>> found;
    for (const DirEntry &e : *entries) {
        if (!_has_image_extension(e.text))
            continue;
        // A link counts as what it points to.
        struct stat st;
        if (::stat((base_bytes + '/' + e.name).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        found.append({e.name, base + QLatin1Char('/') + e.text});
    }
    // Byte order is code-point order for UTF-8 names, and a stable order for the rest.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList out;
    for (const auto &f : found)
        out.append(f.second);
    return out;
}

QString upload_name(const QString &file_name)
{
    bool raw = false;
    for (qsizetype i = 0; i < file_name.size() && !raw; ++i)
        raw = _is_raw_byte(file_name, i);
    if (!raw)
        return file_name;
    // Percent-escaping keeps distinct byte names distinct and the same name the same every run.
    QString out;
    for (qsizetype i = 0; i < file_name.size(); ++i) {
        if (_is_raw_byte(file_name, i))
            out += QStringLiteral("%%1").arg(int(file_name[i].unicode() - 0xDC00), 2, 16, QLatin1Char('0')).toUpper();
        else if (file_name[i] == QLatin1Char('%'))
            out += QStringLiteral("%25");
        else
            out += file_name[i];
    }
    return out;
}

QString thumb_file_name(const QString &file_name)
{
    const QString name = _stem(upload_name(file_name)) + QStringLiteral(".jpg");
    return name.toUtf8().size() > NAME_MAX ? QString() : name;
}

QByteArray generate_thumbnail(const QString &src, int max_size, std::stop_token stop)
{
    _vips_init();
    const QString shown = display_name(QFileInfo(src).fileName());
    // Opened without waiting, so that a pipe put in a photo's place cannot hold the run. The
    // costs are read from this descriptor, and the decoder reads only through it.
    const ImageFile file(src, stop);
    if (file.open_error() != 0)
        throw GalleryError(
            QStringLiteral("Не удалось открыть %1: %2").arg(shown, QString::fromLocal8Bit(std::strerror(file.open_error()))));
    if (!file.regular())
        throw GalleryError(QStringLiteral("%1 не является файлом").arg(shown));
    if (file.changed())
        throw GalleryError(QStringLiteral("Не удалось прочитать %1: файл изменился во время чтения").arg(shown));
    const ImageHeader &header = file.header();
    // Photos are JPEG files; a PNG under their name is read too. What else calls itself a photo
    // is not handed to a decoder whose cost nobody can tell beforehand.
    if (header.kind != ImageKind::BaselineJpeg && header.kind != ImageKind::ProgressiveJpeg && header.kind != ImageKind::Png)
        throw GalleryError(QStringLiteral("Не удалось сделать миниатюру %1: это не изображение JPEG или PNG").arg(shown));
    // Each scan is a pass of the decoder over the whole image: thousands of them take minutes.
    if (header.scans > JPEG_SCANS_MAX)
        throw GalleryError(QStringLiteral("Не удалось сделать миниатюру %1: файл JPEG повреждён (в нём больше %2 сканов)")
                               .arg(shown)
                               .arg(JPEG_SCANS_MAX));
    const qint64 need = decode_need(header, Decoder::Vips, max_size);
    const QString stopped_text = QStringLiteral("Миниатюра %1 не сделана: создание миниатюр остановлено").arg(shown);
    const DecodeReservation hold(decode_budget(), need, stop);
    if (hold.stopped())
        throw ThumbStoppedError(stopped_text);
    if (!hold.ok()) {
        ImageHeader pixels = header;
        pixels.metadata_bytes = 0;
        if (decode_need(pixels, Decoder::Vips, max_size) > decode_budget().total())
            throw ThumbTooLargeError(
                QStringLiteral("Слишком большое изображение %1: %2 пикселей, для миниатюры нужно %3 МиБ памяти")
                    .arg(shown, image_size_text(header))
                    .arg(need / (1024 * 1024)),
                image_size_text(header));
        throw GalleryError(QStringLiteral("Не удалось сделать миниатюру %1: служебные данные файла (%2 МиБ) не поместятся в память")
                               .arg(shown)
                               .arg(header.metadata_bytes / (1024 * 1024)));
    }
    SourceState state{&file, 0};
    QByteArray bytes;
    try {
        vips::VImage img = vips::VImage::thumbnail_source(_source_of(state), max_size,
                                                          vips::VImage::option()->set("size", VIPS_SIZE_DOWN));
        if (img.has_alpha())
            img = img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1));
        const bool grey8 = img.bands() == 1 && img.format() == VIPS_FORMAT_UCHAR;
        const bool srgb8 = img.bands() == 3 && img.format() == VIPS_FORMAT_UCHAR
                           && img.interpretation() == VIPS_INTERPRETATION_sRGB;
        if (!grey8 && !srgb8) {
            img = img.colourspace(VIPS_INTERPRETATION_sRGB);
            if (img.has_alpha())
                img = img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1));
            if (img.format() != VIPS_FORMAT_UCHAR)
                img = img.cast(VIPS_FORMAT_UCHAR);
        }
        // The decode happens here, while the budget is held.
        VipsBlob *out = img.jpegsave_buffer(vips::VImage::option()->set("Q", JPEG_QUALITY));
        size_t len = 0;
        const void *data = vips_blob_get(out, &len);
        bytes = QByteArray(static_cast<const char *>(data), qsizetype(len));
        vips_area_unref(VIPS_AREA(out));
    } catch (const vips::VError &e) {
        vips_error_clear();
        return_decoder_memory();
        if (file.stopped())
            throw ThumbStoppedError(stopped_text);
        throw GalleryError(
            QStringLiteral("Не удалось сделать миниатюру %1: %2").arg(shown, QString::fromUtf8(e.what()).trimmed()));
    }
    // The image and its metadata are gone with the pipeline; the reservation still holds.
    return_decoder_memory();
    // Cut by the stop, the pipeline mostly fails on the read error; where libjpeg instead ends
    // the image at the last byte it got (the rest grey) and libvips only warns, such bytes are
    // not this photo's thumbnail either.
    if (file.stopped()) {
        vips_error_clear();
        throw ThumbStoppedError(stopped_text);
    }
    return bytes;
}

QString save_thumbs_locally(const QString &gallery_name, const QString &source_folder, const ProgressFn &progress_cb,
                            int *failed, std::stop_token stop, ThumbsReport *report)
{
    const QString dir = get_thumbs_dir(gallery_name);
    auto run = std::make_shared<RunMap>();
    run->dir = dir;
    {
        const std::lock_guard lock(_run_mutex);
        _current_run = run;
    }
    if (failed)
        *failed = 0;
    if (report)
        *report = ThumbsReport{};
    const QStringList photos = list_source_photos(source_folder);
    const int total = int(photos.size());
    if (report)
        report->total = total;
    log_line(QStringLiteral("thumbs"),
             QStringLiteral("save_thumbs_locally: dir=%1, files=%2").arg(dir, QString::number(total)));

    // The photos are decoded on a pool; writing, the record, the log and the progress follow
    // the list's order here, so a later photo of the same stem still wins.
    enum class Problem { None, Unreadable, TooLarge, Name, Write, Stopped };
    struct Made {
        QByteArray bytes;
        std::optional<QString> error;
        QString error_type = QStringLiteral("GalleryError");
        Problem problem = Problem::None;
        QString size; // of a photo too large
    };
    std::vector<Made> made(static_cast<size_t>(total));
    QStringList thumb_names;
    for (const QString &src : photos)
        thumb_names.append(thumb_file_name(QFileInfo(src).fileName()));
    _vips_init();
    const auto make = [&](int k) {
        Made &m = made[size_t(k)];
        if (stop.stop_requested()) {
            m.problem = Problem::Stopped; // no photo is begun after the stop
            return;
        }
        if (thumb_names[k].isEmpty()) {
            m.problem = Problem::Name;
            m.error = QStringLiteral("имя миниатюры длиннее, чем допускает файловая система");
            return;
        }
        try {
            m.bytes = generate_thumbnail(photos[k], THUMBNAIL_MAX, stop);
        } catch (const ThumbTooLargeError &e) {
            m.error = e.message();
            m.error_type = QStringLiteral("ThumbTooLargeError");
            m.problem = Problem::TooLarge;
            m.size = e.size();
        } catch (const ThumbStoppedError &e) {
            m.error = e.message();
            m.problem = Problem::Stopped;
        } catch (const GalleryError &e) {
            m.error = e.message();
            m.problem = Problem::Unreadable;
        } catch (const std::exception &e) {
            m.error = QString::fromUtf8(e.what());
            m.problem = Problem::Unreadable;
        }
    };
    const auto store = [&](int k) {
        const int i = k + 1;
        const QString src = photos[k];
        const QString name = QFileInfo(src).fileName();
        const QString shown = display_name(name);
        const QString out = thumb_names[k].isEmpty() ? QString() : dir + QLatin1Char('/') + thumb_names[k];
        Made result = std::move(made[size_t(k)]);
        if (result.problem == Problem::Stopped)
            return; // the run is over: not a failure of this photo
        log_line(QStringLiteral("thumbs"), QStringLiteral("%1/%2: %3 -> %4").arg(i).arg(total).arg(shown, out));
        QString error;
        // A thumbnail can be made again: no flush to disk per photo.
        if (!result.error && !_write_thumb(dir, thumb_names[k], result.bytes, &error)) {
            result.error = QStringLiteral("Не удалось записать %1: %2").arg(out, error);
            result.problem = Problem::Write;
        }
        if (!result.error) {
            _record(run, src, out);
            log_line(QStringLiteral("thumbs"),
                     QStringLiteral("OK: %1 (%2 bytes)").arg(out, QString::number(result.bytes.size())));
        } else {
            if (!out.isEmpty())
                _forget(run, src, out);
            if (failed)
                ++*failed;
            log_line(QStringLiteral("gallery_client"),
                     QStringLiteral("thumb error %1: %2: %3").arg(shown, result.error_type, *result.error));
            if (report) {
                static const QHash<Problem, QString> REASONS = {
                    {Problem::Unreadable, UNREADABLE_REASON},
                    {Problem::Name, QStringLiteral("слишком длинное имя файла")},
                    {Problem::Write, QStringLiteral("не удалось записать миниатюру")},
                };
                const QString reason = result.problem == Problem::TooLarge ? _too_large_reason(result.size)
                                                                           : REASONS.value(result.problem);
                report->missing.append({shown, reason});
                if (result.problem == Problem::TooLarge)
                    ++report->too_large;
            }
        }
        if (progress_cb)
            progress_cb(i, total);
    };
    const int threads = pool_width(total, THUMB_THREADS_MAX);
    run_in_order(
        total, threads, 2 * threads, make, store, [&stop] { return stop.stop_requested(); },
        [] { vips_thread_shutdown(); });
    vips_thread_shutdown();
    return dir;
}

std::optional<QString> _thumb_for_source(const QString &src)
{
    const QString key = QFileInfo(src).absoluteFilePath();
    QString thumb;
    {
        const std::lock_guard lock(_run_mutex);
        if (!_current_run)
            return std::nullopt;
        thumb = _current_run->thumb_of.value(key);
    }
    if (thumb.isEmpty() || !QFileInfo(thumb).isFile())
        return std::nullopt;
    return thumb;
}

Json create_gallery(const Json &data)
{
    return _reply_object(http::post_json(_request(api_url(QStringLiteral("/api/gallery/create")), 30), data));
}

Json update_gallery(const QString &token, const Json &data)
{
    http::Request r = _request(_gallery_url(token), 30);
    r.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    return _reply_object(http::put(r, json_dump(data)));
}

Json _get_upload_url(const QString &token, const QString &filename, int timeout)
{
    Json body = Json::object();
    body["filename"] = s8(filename);
    return _reply_object(http::post_json(_request(_gallery_url(token, QStringLiteral("/upload-url")), timeout), body));
}

void _s3_put_file(const QString &upload_url, const QByteArray &data, int timeout)
{
    const QUrl url(upload_url, QUrl::StrictMode);
    const bool https = url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
    const bool local_http = url.isValid() && url.scheme() == QLatin1String("http") && is_loopback_url(upload_url);
    if (!https && !local_http)
        throw GalleryError(QStringLiteral("Сервис галерей прислал недопустимый адрес загрузки"));
    http::Request r = _request(upload_url, timeout);
    // The signed URL grants the write; nothing of ours but the type goes with it.
    r.headers = {{QByteArray("Content-Type"), QByteArray("image/jpeg")},
                 {QByteArray("Accept"), QByteArray()},
                 {QByteArray("Expect"), QByteArray()}};
    r.follow_redirects = false;
    const http::Response resp = http::put(r, data);
    if (!resp.transport_ok())
        throw GalleryError(QStringLiteral("Не удалось загрузить миниатюру: %1").arg(http::describe_error(resp)));
    if (resp.status < 200 || resp.status >= 300)
        throw GalleryError(QStringLiteral("Хранилище отказало в загрузке миниатюры: %1").arg(http::describe_error(resp)));
}

Json upload_thumbnails(const QString &token, const QStringList &files, const ProgressFn &progress_cb)
{
    _checked_token(token);
    const int total = int(files.size());
    Json names = Json::array();
    Json left_out = Json::array();
    for (int i = 1; i <= total; ++i) {
        const QString src = files[i - 1];
        // A name that is not UTF-8 goes in its escaped form: the service takes UTF-8 JSON.
        const QString name = upload_name(QFileInfo(src).fileName());
        QByteArray bytes;
        bool have = false;
        if (const auto thumb = _thumb_for_source(src)) {
            QFile f(*thumb);
            if (f.open(QIODevice::ReadOnly)) {
                bytes = f.readAll();
                have = f.error() == QFileDevice::NoError && !bytes.isEmpty();
            }
        }
        if (!have) {
            try {
                bytes = generate_thumbnail(src);
                have = true;
            } catch (const GalleryError &e) {
                // One unreadable photo must not sink the whole gallery; the photographer hears of it.
                const auto *large = dynamic_cast<const ThumbTooLargeError *>(&e);
                Json skip = Json::object();
                skip["file"] = s8(name);
                skip["name"] = s8(display_name(QFileInfo(src).fileName()));
                skip["reason"] = s8(large ? _too_large_reason(large->size()) : UNREADABLE_REASON);
                left_out.push_back(skip);
                log_line(QStringLiteral("gallery_client"),
                         QStringLiteral("thumb error %1: GalleryError: %2 (skipped)").arg(name, e.message()));
            }
        }
        if (have) {
            const Json reply = _get_upload_url(token, name);
            const auto url = reply.find("upload_url");
            if (url == reply.end() || !url->is_string())
                throw GalleryError(QStringLiteral("Сервис галерей не прислал адрес загрузки"));
            _s3_put_file(jstr(*url), bytes);
            names.push_back(s8(name));
        }
        if (progress_cb)
            progress_cb(i, total);
    }
    log_line(QStringLiteral("gallery_client"),
             QStringLiteral("uploaded %1 thumbs to S3 (token=%2)").arg(names.size()).arg(token_for_log(token)));
    Json result = Json::object();
    result["status"] = "ok";
    result["token"] = s8(token);
    result["saved"] = names.size();
    result["files"] = names;
    result["storage"] = "s3";
    result["skipped"] = left_out.size();
    result["skipped_files"] = left_out;
    return result;
}

Json publish_gallery(const Json &data, const QString &source_folder, const ProgressFn &progress_cb)
{
    QString name = QStringLiteral("gallery");
    if (data.is_object()) {
        const auto it = data.find("name");
        if (it != data.end())
            name = it->is_string() ? jstr(*it) : QString::fromStdString(it->dump());
    }
    save_thumbs_locally(name, source_folder, progress_cb);
    Json reply = create_gallery(data);
    const auto tok = reply.find("token");
    if (tok == reply.end() || !tok->is_string() || !is_valid_token(jstr(*tok)))
        throw GalleryError(QStringLiteral("Сервис галерей не прислал допустимый токен галереи"));
    const QString token = jstr(*tok);
    const QStringList photos = list_source_photos(source_folder);
    if (!photos.isEmpty())
        reply["uploaded"] = upload_thumbnails(token, photos, progress_cb);
    const std::string line = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    QString text = QString::fromStdString(line);
    log_line(QStringLiteral("gallery_client"), QStringLiteral("create → ") + _mask(text, token));
    return reply;
}

Json get_orders(const QString &token)
{
    return _reply_object(http::get(_request(_gallery_url(token, QStringLiteral("/orders")), 30)));
}

QString _orders_cache_path(const QString &token)
{
    const QString dir = orders_cache_dir(_checked_token(token));
    if (!make_private_dirs(dir))
        throw GalleryError(QStringLiteral("Не удалось создать папку: %1").arg(dir));
    return dir + QLatin1Char('/') + ORDERS_CACHE_FILENAME;
}

void save_orders_cache(const QString &token, const Json &data)
{
    const QString path = _orders_cache_path(token);
    if (!data.is_object())
        throw GalleryError(QStringLiteral("Кэш заказов: данные не являются объектом"));
    Json copy = data;
    copy["token"] = s8(token);
    copy["updated_at"] = s8(utc_iso_now());
    QString error;
    if (!write_private_file(path, json_dump(copy), &error))
        log_line(QStringLiteral("orders_cache"), _mask(QStringLiteral("save error %1: %2").arg(path, error), token));
}

Json load_orders_cache(const QString &token)
{
    const QString path = _orders_cache_path(token);
    Json fallback = Json::object();
    fallback["token"] = s8(token);
    fallback["orders"] = Json::array();
    if (!QFileInfo::exists(path))
        return fallback;
    QString error;
    const std::optional<Json> doc = read_json_file(path, &error);
    if (!doc) {
        log_line(QStringLiteral("orders_cache"),
                 _mask(QStringLiteral("load error %1: %2").arg(path, error.isEmpty() ? QStringLiteral("invalid JSON") : error),
                       token));
        return fallback;
    }
    if (!doc->is_object())
        return fallback;
    Json out = *doc;
    if (!out.contains("token"))
        out["token"] = s8(token);
    if (!out.contains("orders"))
        out["orders"] = Json::array();
    return out;
}

void clear_orders_cache(const QString &token)
{
    const QString path = _orders_cache_path(token);
    if (lexists(path) && !QFile::remove(path))
        log_line(QStringLiteral("orders_cache"), _mask(QStringLiteral("clear error %1: cannot remove").arg(path), token));
}

QList<SessionGroup> group_orders_by_session(const QList<Json> &orders)
{
    QList<SessionGroup> groups;
    const auto put = [&groups](const Json &key, const Json &order, bool append) {
        for (SessionGroup &g : groups) {
            if (g.key == key) {
                if (append)
                    g.orders.append(order);
                else
                    g.orders = {order};
                return;
            }
        }
        groups.append(SessionGroup{key, QList<Json>{order}});
    };
    QList<Json> single;
    for (const Json &o : orders) {
        const auto sid = o.is_object() ? o.find("session_id") : o.end();
        if (o.is_object() && sid != o.end() && json_truthy(*sid))
            put(*sid, o, true);
        else
            single.append(o);
    }
    for (const Json &o : single) {
        QString id = QStringLiteral("unknown");
        if (o.is_object()) {
            const auto oid = o.find("order_id");
            if (oid != o.end() && json_truthy(*oid))
                id = _id_text(*oid);
        }
        put(Json(s8(QStringLiteral("no_session:") + id)), o, false);
    }
    return groups;
}

QString orders_tree_component(const QString &text)
{
    QString s = text;
    for (QChar &c : s)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    if (_strip_chars(s, QStringLiteral(".")).isEmpty())
        return NO_SIZE_NAME;
    return s;
}

QString orders_tree_file_name(const QString &name)
{
    const int cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString last = name.mid(cut + 1);
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return {};
    for (const QChar c : last)
        if (c.category() == QChar::Other_Control)
            return {};
    return last;
}

QString order_folder_path(const Json &order, const QString &source_folder)
{
    const Shape s = _shape(order);
    return source_folder + QStringLiteral("/Заказы/") + s.category + QLatin1Char('/') + s.order_dir;
}

std::optional<QString> sync_order_photos(const Json &order, const QString &source_folder)
{
    if (!order.is_object())
        return std::nullopt;
    const auto oid = order.find("order_id");
    if (oid == order.end() || !json_truthy(*oid))
        return std::nullopt;
    const QString order_id = _id_text(*oid);
    if (source_folder.isEmpty() || !QFileInfo(source_folder).isDir())
        return std::nullopt;
    const Shape s = _shape(order);
    if (s.items.isEmpty())
        return std::nullopt;
    const auto linked = [&order_id](const QString &path) {
        log_line(QStringLiteral("sync_order"),
                 QStringLiteral("%1: link in the orders tree at %2, not copied (pending)").arg(order_id, path));
        return std::nullopt;
    };
    const auto blocked = [&](const Blocker &b) {
        if (b.kind == QLatin1String("link"))
            return linked(b.path);
        log_line(QStringLiteral("sync_order"),
                 QStringLiteral("%1: %2 at %3 instead of a photo file, not copied (pending)").arg(order_id, b.kind, b.path));
        return std::nullopt;
    };
    const auto cannot_create = [](const QString &what, const QString &path) {
        log_line(QStringLiteral("sync_order"), QStringLiteral("%1 error: cannot create %2").arg(what, path));
        return std::nullopt;
    };
    const TreeDir source{UniqueFd(::open(QFile::encodeName(source_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                         source_folder};
    if (source.fd.get() < 0)
        return cannot_create(QStringLiteral("mkdir"), source_folder + QStringLiteral("/Заказы"));
    const TreeDir tree = _open_tree_dir(source.fd.get(), source.path, QStringLiteral("Заказы"));
    if (tree.link)
        return linked(tree.path);
    if (tree.fd.get() < 0)
        return cannot_create(QStringLiteral("mkdir"), tree.path + QLatin1Char('/') + s.category);
    const TreeDir category = _open_tree_dir(tree.fd.get(), tree.path, s.category);
    if (category.link)
        return linked(category.path);
    if (category.fd.get() < 0)
        return cannot_create(QStringLiteral("mkdir"), category.path);

    // Photobooks and other products copy each name once, in first-seen order, into the order
    // folder; photo and canvas items each into their own sub-folder.
    QList<CopyTarget> targets;
    if (s.kind == Kind::Book || s.kind == Kind::Other) {
        QStringList names;
        for (const Json &item : s.items)
            for (const QString &n : _file_list(item))
                if (!names.contains(n))
                    names.append(n);
        if (names.isEmpty() && s.kind == Kind::Book)
            return std::nullopt;
        targets.append({QString(), names});
    } else {
        for (const Json &item : s.items) {
            const QStringList names = _file_list(item);
            if (names.isEmpty())
                continue;
            const QString sub_name = s.kind == Kind::Photo ? _group_part(item) + QLatin1Char('_') + _size_part(item, true)
                                                           : _size_part(item, true);
            targets.append({orders_tree_component(sub_name), names});
        }
    }
    static const QHash<Kind, QString> WHAT = {{Kind::Book, QStringLiteral("book")},
                                              {Kind::Photo, QStringLiteral("photo")},
                                              {Kind::Canvas, QStringLiteral("canvas")},
                                              {Kind::Other, QStringLiteral("other")}};
    const QString what = WHAT.value(s.kind);
    const TreeDir order_dir = _open_tree_dir(category.fd.get(), category.path, s.order_dir);
    if (order_dir.link)
        return linked(order_dir.path);
    if (order_dir.fd.get() < 0)
        return cannot_create(QStringLiteral("mkdir ") + what, order_dir.path);
    if (const Blocker b = _blocker_in_targets(order_dir, targets, source_folder); b.found())
        return blocked(b);

    CopyResult total;
    for (const CopyTarget &t : targets) {
        const CopyResult r = [&] {
            if (t.sub.isEmpty())
                return _copy_files(t.names, order_dir, source_folder);
            const TreeDir sub = _open_tree_dir(order_dir.fd.get(), order_dir.path, t.sub);
            if (sub.link)
                return CopyResult{0, false, {sub.path, QStringLiteral("link")}};
            if (sub.fd.get() < 0) {
                cannot_create(QStringLiteral("mkdir %1 sub").arg(what), sub.path);
                return CopyResult{0, false, {}};
            }
            return _copy_files(t.names, sub, source_folder);
        }();
        total.copied += r.copied;
        total.complete = total.complete && r.complete;
        if (!total.blocker.found())
            total.blocker = r.blocker;
    }
    if (total.blocker.found())
        return blocked(total.blocker);
    if (total.copied == 0) {
        // Through the category folder held open since it was made: a level above swapped for a
        // link meanwhile leads this removal nowhere else.
        if (remove_empty_tree_at(category.fd.get(), QFile::encodeName(s.order_dir)) == EmptyTree::Failed)
            log_line(
                QStringLiteral("sync_order"),
                QStringLiteral("rmtree empty error %1: %2").arg(order_dir.path, QString::fromLocal8Bit(std::strerror(errno))));
        log_line(QStringLiteral("sync_order"), QStringLiteral("no files copied for %1 (empty dirs removed)").arg(order_id));
        return std::nullopt;
    }
    if (!total.complete) {
        log_line(QStringLiteral("sync_order"), QStringLiteral("%1: %2 files in %3, some still missing (pending)")
                                                   .arg(order_id)
                                                   .arg(total.copied)
                                                   .arg(order_dir.path));
        return std::nullopt;
    }
    log_line(QStringLiteral("sync_order"),
             QStringLiteral("%1: copied %2 files → %3").arg(order_id).arg(total.copied).arg(order_dir.path));
    return order_dir.path;
}

} // namespace core::gallery_client

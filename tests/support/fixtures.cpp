/*
 * Builds what tests need on disk and in the process: a temporary HOME, JPEG, PNG and zip data,
 * folder chains too deep to reach by one path, and changed permission or descriptor limits. The
 * JPEG helpers feed each other: an image is encoded by Qt, then its segments are walked and
 * patched or repeated byte by byte. Deep chains are made and removed one level at a time through
 * folder descriptors. The classes change state of the process or thread in their constructors and
 * put it back in their destructors, so they must be destroyed in reverse order when nested.
 */
#include "fixtures.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QPainter>

#include <archive.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include "core/fs_util.h"

namespace testsupport {

TempHome::TempHome()
{
    // Without its folder (a full disk) the HOME would be empty, and every path a test builds on it
    // would point at the root of this machine: stop the whole run instead.
    if (!_dir.isValid())
        qFatal("TempHome: no temporary folder: %s", qPrintable(_dir.errorString()));
    // An unset HOME and an empty one read the same through qgetenv, so the difference is kept here
    // for the destructor.
    _had_home = qEnvironmentVariableIsSet("HOME");
    _old_home = qgetenv("HOME");
    qputenv("HOME", _dir.path().toUtf8());
}

TempHome::~TempHome()
{
    // Qt's own removal cannot reach names that are not UTF-8, which many tests leave behind.
    core::remove_tree(_dir.path());
    if (_had_home)
        qputenv("HOME", _old_home);
    else
        qunsetenv("HOME");
}

QString TempHome::path() const { return _dir.path(); }

QString TempHome::data_dir() const { return _dir.path() + QStringLiteral("/Library/Application Support/Vellumo"); }

namespace {
// APP1 "Exif" segment holding one IFD0 entry: Orientation (0x0112), SHORT, count 1.
QByteArray _exif_segment(int orientation)
{
    QByteArray tiff;
    tiff += "MM";
    tiff += QByteArray::fromHex("002A00000008"); // magic, offset of IFD0
    tiff += QByteArray::fromHex("0001");         // one entry
    tiff += QByteArray::fromHex("0112000300000001");
    // The value field of an entry is four bytes and a SHORT sits at its front in big-endian order:
    // orientation 6 gives 00 06, then two bytes of padding.
    tiff += char(0);
    tiff += char(orientation);
    tiff += QByteArray::fromHex("0000");
    tiff += QByteArray::fromHex("00000000"); // no next IFD
    // The explicit length keeps the two NULs, which would otherwise end the string after "Exif".
    QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray seg = QByteArray::fromHex("FFE1");
    // A JPEG segment length counts its own two bytes but not the marker. Here the payload is 6 +
    // 26 = 32 bytes, so the length is 34 (00 22) and the whole segment takes 36 bytes.
    const int len = int(payload.size()) + 2;
    seg += char((len >> 8) & 0xFF);
    seg += char(len & 0xFF);
    seg += payload;
    return seg;
}
} // namespace

// The black block in the top left corner makes the image asymmetric, so a test can tell from the
// pixels whether a rotation or mirroring was applied. An orientation outside 1 to 8 writes no Exif
// segment from here. False means that encoding or writing failed.
bool make_jpeg(const QString &path, int width, int height, const QColor &color, int exif_orientation)
{
    QImage img(width, height, QImage::Format_RGB32);
    img.fill(color);
    {
        // The inner block ends the painter before the image is encoded.
        QPainter p(&img);
        p.fillRect(0, 0, qMax(1, width / 4), qMax(1, height / 4), Qt::black);
    }
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    if (!img.save(&buf, "JPEG", 90))
        return false;
    if (exif_orientation >= 1 && exif_orientation <= 8)
        bytes.insert(2, _exif_segment(exif_orientation)); // right after SOI
    return write_file(path, bytes);
}

// The declared size replaces the real one only in the frame header, and only when both values are
// positive; the scans still hold width x height pixels. An empty result means that encoding
// failed.
QByteArray progressive_jpeg(int width, int height, int declared_width, int declared_height)
{
    QImage img(width, height, QImage::Format_RGB32);
    img.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    QImageWriter writer(&buf, "JPEG");
    writer.setProgressiveScanWrite(true);
    writer.setQuality(50);
    if (!writer.write(img))
        return {};
    if (declared_width > 0 && declared_height > 0)
        bytes = declare_jpeg_size(bytes, declared_width, declared_height);
    return bytes;
}

// Random pixels compress badly, so the file is large for its dimensions. The fixed seed gives the
// same pixels on each run.
QByteArray noisy_progressive_jpeg(int width, int height)
{
    QImage img(width, height, QImage::Format_RGB32);
    QRandomGenerator noise(20261227);
    // RGB32 takes four bytes per pixel, so one quint32 fills one pixel and width values fill a
    // row.
    for (int y = 0; y < height; ++y)
        noise.fillRange(reinterpret_cast<quint32 *>(img.scanLine(y)), width);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    QImageWriter writer(&buf, "JPEG");
    writer.setProgressiveScanWrite(true);
    writer.setQuality(90);
    if (!writer.write(img))
        return {};
    return bytes;
}

// Works on its own copy of the bytes and returns it unchanged when no frame header is found. Each
// side must fit in two bytes, at most 65535.
QByteArray declare_jpeg_size(QByteArray jpeg, int width, int height)
{
    // Segments after SOI, each FF xx and a two-byte length, up to the frame header (SOFn).
    qsizetype i = 2;
    while (i + 9 < jpeg.size() && uchar(jpeg[i]) == 0xFF) {
        const int m = uchar(jpeg[i + 1]);
        const int len = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        // C4, C8 and CC lie in the same range but are not frame headers (C4 holds Huffman tables).
        // In a frame header the marker, the length and one precision byte come first, so the
        // height starts at i + 5 and the width at i + 7. A height of 40000 is stored as 9C 40.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xFF);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xFF);
            break;
        }
        i += 2 + len;
    }
    return jpeg;
}

// Takes the path as bytes, so a test can create names that are not valid UTF-8. Unlike write_file
// it does not make the parent folders.
bool write_file_raw(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // close stands first so that it runs even after a failed or short write.
    return ::close(fd) == 0 && ok;
}

// Inserts count segments of the largest possible length, either right after SOI or before the last
// two bytes, which must then be EOI. Only four bytes of each are written and the rest is left as a
// hole that reads as zeros, so a huge file needs little disk space on a file system with sparse
// files.
bool write_jpeg_with_segments(const QString &path, const QByteArray &jpeg, int marker, int count, bool after_scans)
{
    const QByteArray head = after_scans ? jpeg.left(jpeg.size() - 2) : jpeg.left(2);
    const QByteArray tail = after_scans ? jpeg.right(2) : jpeg.mid(2);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::pwrite(fd, head.constData(), size_t(head.size()), 0) == head.size();
    off_t at = off_t(head.size());
    const char seg[4] = {char(0xFF), char(marker), char(0xFF), char(0xFF)};
    // Each step covers the two marker bytes plus the declared 65535, so 1000 segments add
    // 65,537,000 bytes to the file's size.
    for (int i = 0; i < count && ok; ++i, at += 0xFFFF + 2)
        ok = ::pwrite(fd, seg, 4, at) == 4;
    ok = ok && ::pwrite(fd, tail.constData(), size_t(tail.size()), at) == tail.size();
    return ::close(fd) == 0 && ok;
}

// The size is only declared, with no pixels to match, so a test can claim huge dimensions at the
// cost of a few bytes. The fixed start already holds the IHDR length of 13: two sides of four
// bytes each, then five single bytes.
QByteArray png_declaring(int width, int height, int colour_type, bool interlaced)
{
    QByteArray b = QByteArray::fromHex("89504E470D0A1A0A0000000D49484452");
    for (const int v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            b += char((v >> shift) & 0xFF);
    b += char(8);
    b += char(colour_type);
    b += QByteArray(2, '\0');
    b += char(interlaced ? 1 : 0);
    b += QByteArray(4, '\0'); // CRC
    return b + QByteArray::fromHex("0000000849444154789C000000000000") + QByteArray::fromHex("0000000049454E44AE426082");
}

// The CRC-32 that PNG and zip use, computed bit by bit; the text "123456789" gives CBF43926.
quint32 crc32_of(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= uchar(c);
        // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied only when a one is shifted out.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

namespace {
QByteArray _be32(quint32 v)
{
    QByteArray b;
    for (int shift = 24; shift >= 0; shift -= 8)
        b += char((v >> shift) & 0xFF);
    return b;
}
} // namespace

QByteArray png_with_itxt(const QByteArray &png, const QByteArray &keyword, bool compressed, const QByteArray &text)
{
    // qCompress puts the length in front of a zlib stream, which is what the chunk holds.
    const QByteArray body = compressed ? qCompress(text).mid(4) : text;
    // After the keyword and its NUL come the compression flag, compression method 0, an empty
    // language tag and an empty translated keyword, each of these two being just its NUL, then the
    // text.
    const QByteArray data = keyword + '\0' + char(compressed ? 1 : 0) + '\0' + '\0' + '\0' + body;
    const QByteArray typed = "iTXt" + data;
    QByteArray out = png;
    // IHDR takes 4 + 4 + 13 + 4 = 25 bytes, so the chunk goes in at offset 33. The length counts
    // the data alone, while the CRC also covers the type.
    out.insert(8 + 25, _be32(quint32(data.size())) + typed + _be32(crc32_of(typed))); // after the signature and IHDR
    return out;
}

// Gives the offset of each start-of-scan marker (FF DA). Other segments are skipped by their
// length, but a scan's length covers only its header, so the compressed data behind it has to be
// searched for the next marker.
QList<qsizetype> jpeg_scan_starts(const QByteArray &jpeg)
{
    QList<qsizetype> starts;
    qsizetype i = 2;
    while (i + 3 < jpeg.size() && uchar(jpeg[i]) == 0xFF) {
        const int m = uchar(jpeg[i + 1]);
        if (m == 0xD9)
            break;
        const int len = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        i += 2 + len;
        if (m != 0xDA)
            continue;
        // i has already moved past the scan header; going back over it gives the offset of the
        // marker.
        starts.append(i - 2 - len);
        // The scan's data runs to the next marker that is not a stuffed zero or a restart.
        while (i + 1 < jpeg.size()
               && !(uchar(jpeg[i]) == 0xFF && uchar(jpeg[i + 1]) != 0
                    && (uchar(jpeg[i + 1]) < 0xD0 || uchar(jpeg[i + 1]) > 0xD7)))
            ++i;
    }
    return starts;
}

// Raises the number of scans to the given total by repeating the shortest one, which keeps the
// file small. With 10 scans present and 100 wanted, 90 copies are inserted. An image with no
// scans, or with enough already, comes back unchanged.
QByteArray jpeg_with_scans(const QByteArray &jpeg, int scans)
{
    const QList<qsizetype> starts = jpeg_scan_starts(jpeg);
    if (starts.isEmpty() || starts.size() >= scans)
        return jpeg;
    const qsizetype end = jpeg.lastIndexOf("\xFF\xD9");
    // The last scan has no follower and runs to EOI, so it is the first candidate. The others are
    // measured from start to start, which includes any tables between two scans; these are
    // repeated too.
    qsizetype at = starts.last(), length = end - at;
    for (qsizetype k = 0; k + 1 < starts.size(); ++k)
        if (starts[k + 1] - starts[k] < length) {
            at = starts[k];
            length = starts[k + 1] - starts[k];
        }
    QByteArray out = jpeg;
    out.insert(at, jpeg.mid(at, length).repeated(scans - starts.size()));
    return out;
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

// A file that cannot be opened and an empty file both give an empty array.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Paths are relative to root and sorted, because the iterator promises no order. Folders are not
// listed, so an empty one leaves no trace in the result.
QStringList list_files(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext())
        out << base.relativeFilePath(it.next());
    out.sort();
    return out;
}

// The target is stored as text and need not exist; a relative one is resolved from the link's own
// folder. Fails if the link's name is already taken.
bool make_link(const QString &target, const QString &link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

// Reads the entries in archive order and keeps duplicates. Any result other than OK or end of
// archive, warnings included, discards everything and gives nullopt, so a test never sees a
// partial list.
std::optional<QList<ZipReadEntry>> zip_read(const QString &path)
{
    QList<ZipReadEntry> out;
    archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    bool good = archive_read_open_filename(a, QFile::encodeName(path).constData(), 65536) == ARCHIVE_OK;
    // The reader owns this entry and reuses it for the next header, so the fields are copied out
    // and it is not freed here.
    archive_entry *e = nullptr;
    while (good) {
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK) {
            good = false;
            break;
        }
        ZipReadEntry entry;
        entry.name = QString::fromUtf8(archive_entry_pathname_utf8(e));
        entry.raw_name = QByteArray(archive_entry_pathname(e));
        entry.size = archive_entry_size(e);
        entry.mode = quint32(archive_entry_mode(e));
        entry.mtime = QDateTime::fromSecsSinceEpoch(archive_entry_mtime(e));
        char buf[65536];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
            entry.data.append(buf, n);
        // Zero is the normal end of an entry's data; a negative count is a read error and ends the
        // outer loop.
        good = n == 0;
        out.append(std::move(entry));
    }
    archive_read_free(a);
    if (!good)
        return std::nullopt;
    return out;
}

// When a name occurs twice the later entry wins; use zip_read to see both.
std::optional<QMap<QString, QByteArray>> zip_entries(const QString &path)
{
    const std::optional<QList<ZipReadEntry>> entries = zip_read(path);
    if (!entries)
        return std::nullopt;
    QMap<QString, QByteArray> out;
    for (const ZipReadEntry &e : *entries)
        out.insert(e.name, e.data);
    return out;
}

// The kind of each entry follows from its fields: a link target makes a symbolic link, otherwise a
// name ending in "/" makes a folder, otherwise it is a file. A link ignores mode and data settings
// of its own and gets 0777.
bool make_zip(const QString &path, const QList<ZipEntry> &entries)
{
    archive *a = archive_write_new();
    bool ok = archive_write_set_format_zip(a) == ARCHIVE_OK
              && archive_write_open_filename(a, QFile::encodeName(path).constData()) == ARCHIVE_OK;
    for (const ZipEntry &z : entries) {
        if (!ok)
            break;
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, z.name.toUtf8().constData());
        if (!z.link_target.isEmpty()) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink_utf8(e, z.link_target.toUtf8().constData());
            archive_entry_set_perm(e, 0777);
        } else if (z.name.endsWith(QLatin1Char('/'))) {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, mode_t(z.mode));
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, mode_t(z.mode));
            archive_entry_set_size(e, z.data.size());
        }
        ok = archive_write_header(a, e) == ARCHIVE_OK
             && (z.data.isEmpty() || archive_write_data(a, z.data.constData(), size_t(z.data.size())) == z.data.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, so its result counts as well; it stands first so
    // that it also runs after an earlier failure.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

// Key "a" with 3 levels gives {"a": [[[]]]}, one level deeper than without a key because of the
// object around it. The key is not escaped.
QByteArray nested_json(const QByteArray &key, int levels)
{
    const QByteArray deep = QByteArray(levels, '[') + QByteArray(levels, ']');
    return key.isEmpty() ? deep : "{\"" + key + "\": " + deep + "}";
}

namespace {

// Thirty names of 200 bytes with their slashes make about 6030 bytes, more than the 4096 Linux
// accepts in one path, though each name is within the usual limit of 255. That is why the chain is
// handled through descriptors.
const std::string _DEEP_NAME(200, 'd');
const char *const _STUCK = "stuck";

// Makes the file stuck inside the open folder dir unremovable, or undoes that.
bool _set_stuck(int dir, bool stuck)
{
    // Removing a name needs write permission on its folder, so for an ordinary user the folder's
    // mode is enough. Root passes mode checks, so there the file itself gets the immutable flag,
    // which needs a file system that supports it.
    if (::geteuid() != 0)
        return ::fchmod(dir, stuck ? 0555 : 0755) == 0;
    const int fd = ::openat(dir, _STUCK, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return false;
    int flags = 0;
    // The current flags are read first so that only the immutable one changes.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = stuck ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// Goes down first and removes on the way back, since a folder must be empty to be removed. The
// recursion ends where the next name cannot be opened, so a partly built chain is cleared too. One
// descriptor stays open per level.
void _remove_deep_at(int parent, const char *name)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        _remove_deep_at(fd, _DEEP_NAME.c_str());
        if (::faccessat(fd, _STUCK, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
            _set_stuck(fd, false);
            ::unlinkat(fd, _STUCK, 0);
        }
        ::close(fd);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

// Only one folder is held open at a time. A false result can leave part of the chain behind, which
// remove_deep_chain clears. An existing chain makes the first mkdirat fail, so it must be removed
// before building again.
bool make_deep_chain(const QString &base)
{
    int fd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; fd >= 0 && i < 30; ++i) {
        if (::mkdirat(fd, _DEEP_NAME.c_str(), 0755) != 0) {
            ::close(fd);
            return false;
        }
        const int next = ::openat(fd, _DEEP_NAME.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    const int file = ::openat(fd, _STUCK, O_WRONLY | O_CREAT | O_EXCL, 0644);
    const bool ok = file >= 0 && ::close(file) == 0 && _set_stuck(fd, true);
    ::close(fd);
    return ok;
}

// The base folder itself stays; a missing base is left alone.
void remove_deep_chain(const QString &base)
{
    const int fd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    _remove_deep_at(fd, _DEEP_NAME.c_str());
    ::close(fd);
}

namespace {
// Makes levels folders "d" one in another below base, each made from its parent's descriptor;
// the deepest one open, or -1.
int _make_d_chain(const QString &base, int levels)
{
    // With levels 0 this descriptor of base itself is returned. The caller has to close whatever
    // it gets.
    int fd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; fd >= 0 && i < levels; ++i) {
        const int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW) : -1;
        ::close(fd);
        fd = next;
    }
    return fd;
}
} // namespace

// The deepest folder gets either a link "l" holding link_target as it stands, or, when that is
// empty, a file "f.txt" containing "deep". The base must already exist.
bool make_deep_folders(const QString &base, int levels, const QByteArray &link_target)
{
    const int fd = _make_d_chain(base, levels);
    if (fd < 0)
        return false;
    bool ok = false;
    if (!link_target.isEmpty()) {
        ok = ::symlinkat(link_target.constData(), fd, "l") == 0;
    } else {
        const int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
        ok = file >= 0 && ::write(file, "deep", 4) == 4 && ::close(file) == 0;
    }
    ::close(fd);
    return ok;
}

// Creates base when needed, unlike make_deep_folders; with levels 0 the file lands directly in it.
// The name is passed as raw bytes.
bool make_deep_file(const QString &base, int levels, const QByteArray &name, const QByteArray &bytes)
{
    QDir().mkpath(base);
    const int fd = _make_d_chain(base, levels);
    if (fd < 0)
        return false;
    const int file = ::openat(fd, name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    const bool ok = file >= 0 && ::write(file, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::close(file) == 0;
    ::close(fd);
    return ok;
}

// Lets tests run as root still meet "permission denied", by dropping the two capabilities that
// bypass file modes. Capabilities belong to a thread, so only the calling thread is affected.
ObeyFilePermissions::ObeyFilePermissions()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    _effective = data[0].effective;
    // Only the effective set is reduced. The permitted set keeps both bits, which is what allows
    // the destructor to raise them again.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    _ok = ::syscall(SYS_capset, &header, data) == 0;
}

ObeyFilePermissions::~ObeyFilePermissions()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // The current sets are read again so that only the effective one is replaced.
    if (_ok && ::syscall(SYS_capget, &header, data) == 0) {
        data[0].effective = _effective;
        ::syscall(SYS_capset, &header, data);
    }
}

// Changes the soft limit only. A request above the hard limit changes nothing: with a hard limit
// of 1024, asking for 4096 returns early.
OpenFileLimit::OpenFileLimit(unsigned long limit)
{
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < limit)
        return;
    _old = rl.rlim_cur;
    rl.rlim_cur = limit;
    _ok = ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

OpenFileLimit::~OpenFileLimit()
{
    struct rlimit rl;
    // Reading the limits again keeps the hard limit as it is now while the old soft one is put
    // back.
    if (_ok && ::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = _old;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

} // namespace testsupport

#pragma once
// Fixture builders: a temporary HOME, JPEG files, folder trees.
#include <QByteArray>
#include <QDateTime>
#include <QColor>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>
#include <optional>
#include <utility>

namespace testsupport {

// Points HOME at a fresh temporary folder for the object's life and restores it afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const;     // the temporary HOME
    QString data_dir() const; // HOME/Library/Application Support/Vellumo (not created)
private:
    QTemporaryDir _dir;
    QByteArray _old_home;
    bool _had_home = false;
};

// Sets an environment variable for the object's life and restores its earlier value afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray &value) : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *_name;
    bool _had;
    QByteArray _old;
};

// Writes a small JPEG (solid colour with a marker square in the top-left corner, so rotation can
// be seen); orientation 1..8 adds an EXIF APP1 segment with that orientation tag.
bool make_jpeg(const QString &path, int width = 64, int height = 48, const QColor &color = Qt::red, int exif_orientation = 0);
// A small JPEG written progressively (width x height, 4:2:0 colour) whose frame header then
// declares declared_width x declared_height: a few hundred bytes that a decoder takes for a
// picture of that size. Declared sizes of 0 keep the real ones.
QByteArray progressive_jpeg(int width = 16, int height = 16, int declared_width = 0, int declared_height = 0);
// A progressive JPEG of width x height of noise (the same every call): every scan is dense, so
// its decode takes about as long as a large camera photo's, most of it reading the scans.
QByteArray noisy_progressive_jpeg(int width, int height);
// The frame header of a JPEG rewritten to declare width x height; the bytes unchanged when the
// JPEG has no frame header.
QByteArray declare_jpeg_size(QByteArray jpeg, int width, int height);
// Writes jpeg with count APPn or COM segments (marker code given) of 64 KiB put in front of its
// frame header, or before its end marker with after_scans; their contents are holes, so that
// a file of hundreds of MiB takes little disk.
bool write_jpeg_with_segments(const QString &path, const QByteArray &jpeg, int marker, int count, bool after_scans = false);
// The start of a PNG: its signature and IHDR (colour type 6 is RGBA), then a few bytes of pixel
// data that do not decode.
QByteArray png_declaring(int width, int height, int colour_type, bool interlaced);
// The CRC-32 of ZIP and PNG, bit by bit, so a check owes nothing to the code under test.
quint32 crc32_of(const QByteArray &bytes);
// A PNG (as QImage writes it) with an iTXt chunk put right after its IHDR, its CRC right: keyword,
// the compression flag and method, empty language and translated keyword, then text, deflated
// when compressed.
QByteArray png_with_itxt(const QByteArray &png, const QByteArray &keyword, bool compressed, const QByteArray &text);
// The offsets of a JPEG's scans (its SOS markers), found by walking its segments.
QList<qsizetype> jpeg_scan_starts(const QByteArray &jpeg);
// A JPEG with its shortest scan repeated in place until it has scans scans, as a file built to
// keep a decoder busy is; the bytes unchanged when it has that many already.
QByteArray jpeg_with_scans(const QByteArray &jpeg, int scans);
// Writes a file with the given bytes, creating its folders.
bool write_file(const QString &path, const QByteArray &bytes);
QByteArray read_file(const QString &path);
// Writes a file whose path is given as the bytes the system sees, so that a name need not be
// UTF-8; the folder must exist.
bool write_file_raw(const QByteArray &path, const QByteArray &bytes);
// Makes link a symbolic link holding target exactly as given, so it may be relative or dangling.
bool make_link(const QString &target, const QString &link);
// A JSON document nested `levels` arrays deep ([[[...]]]), deep enough by default to overflow
// the stack of anything that walks it recursively; with a key, the object {"key": [[[...]]]}.
QByteArray nested_json(const QByteArray &key = {}, int levels = 200000);
// Builds below base a folder chain longer than a full path may be whose deepest folder holds a
// file nobody can remove (immutable for root, in a read-only folder for others), so that
// removing the chain fails whichever way it is walked; remove_deep_chain takes it down again.
bool make_deep_chain(const QString &base);
void remove_deep_chain(const QString &base);
// Makes base/d/d/.../d, levels folders named d, by descriptor (no path outgrows PATH_MAX), with
// in the deepest a file f.txt or, when link_target is given, a link l holding it.
bool make_deep_folders(const QString &base, int levels, const QByteArray &link_target = {});
// Makes base/d/d/.../d the same way, levels folders deep (base is made when missing), with in the
// deepest a file named name holding bytes.
bool make_deep_file(const QString &base, int levels, const QByteArray &name, const QByteArray &bytes);
// Makes the calling thread obey file permissions for the object's life, even when it runs as
// root (it drops the capabilities that override them), so that a folder of mode 0 cannot be read.
class ObeyFilePermissions {
public:
    ObeyFilePermissions();
    ~ObeyFilePermissions();
    bool ok() const { return _ok; }
    ObeyFilePermissions(const ObeyFilePermissions &) = delete;
    ObeyFilePermissions &operator=(const ObeyFilePermissions &) = delete;

private:
    unsigned _effective = 0;
    bool _ok = false;
};
// Lowers or raises the soft limit of open files for the object's life; ok() is false when the
// hard limit does not reach it (nothing is changed then).
class OpenFileLimit {
public:
    explicit OpenFileLimit(unsigned long limit);
    ~OpenFileLimit();
    bool ok() const { return _ok; }
    OpenFileLimit(const OpenFileLimit &) = delete;
    OpenFileLimit &operator=(const OpenFileLimit &) = delete;

private:
    unsigned long _old = 0;
    bool _ok = false;
};
// Every file below root as "relative/path", sorted.
QStringList list_files(const QString &root);
// One entry of a ZIP archive as read back: its name as libarchive gives it in UTF-8, the bytes
// of the name as the archive stores them, its content, and what its header says of it.
struct ZipReadEntry {
    QString name;
    QByteArray raw_name;
    QByteArray data;
    qint64 size = 0;  // as the header gives it
    quint32 mode = 0; // file type and permission bits, as in st_mode
    QDateTime mtime;
};
// The entries of a ZIP archive read back with libarchive, in archive order, repeats kept; no
// value when the archive cannot be read to its end.
std::optional<QList<ZipReadEntry>> zip_read(const QString &path);
// The same, name to content.
std::optional<QMap<QString, QByteArray>> zip_entries(const QString &path);

// One entry of a ZIP archive made by a test; a link_target makes it a symbolic link.
struct ZipEntry {
    ZipEntry() = default;
    ZipEntry(QString name_, QByteArray data_, int mode_ = 0644, QString link_target_ = {})
        : name(std::move(name_)), data(std::move(data_)), mode(mode_), link_target(std::move(link_target_))
    {
    }
    QString name;
    QByteArray data;
    int mode = 0644;
    QString link_target;
};
// Writes the entries, names exactly as given (so they may climb or be absolute).
bool make_zip(const QString &path, const QList<ZipEntry> &entries);

} // namespace testsupport

#pragma once
// Camera-sized JPEG files for the thumbnail benchmarks.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QList>
#include <QString>
#include <QStringList>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace bench {

// The JPEG files of a folder, by name, as paths.
inline QStringList jpegs_in(const QString &dir)
{
    QStringList files;
    for (const QString &name : QDir(dir).entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name))
        files << QDir(dir).filePath(name);
    return files;
}

// EXIF APP1 segment with only the orientation tag.
inline QByteArray exif_orientation(int orientation)
{
    QByteArray tiff = QByteArray::fromHex("4D4D002A00000008000101120003000000010000000000000000");
    tiff[19] = char(orientation);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray seg = QByteArray::fromHex("FFE1");
    const int len = int(payload.size()) + 2;
    seg += char((len >> 8) & 0xFF);
    seg += char(len & 0xFF);
    return seg + payload;
}

// A 6000x4000 picture of gradients, blocks and noise, so the JPEG has a camera file's size
// and decoding cost.
inline QImage camera_picture()
{
    QImage img(6000, 4000, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 6000, 4000);
    g.setColorAt(0, QColor(30, 80, 140));
    g.setColorAt(0.5, QColor(200, 170, 90));
    g.setColorAt(1, QColor(40, 120, 60));
    p.fillRect(img.rect(), g);
    auto *rng = QRandomGenerator::global();
    for (int i = 0; i < 4000; ++i)
        p.fillRect(int(rng->bounded(6000)), int(rng->bounded(4000)), int(rng->bounded(300)), int(rng->bounded(300)),
                   QColor::fromRgb(rng->generate() | 0xff000000u));
    p.end();
    for (int y = 0; y < img.height(); y += 2) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < img.width(); x += 3)
            line[x] ^= rng->generate() & 0x0f0f0f;
    }
    return img;
}

inline QByteArray encode_jpeg(const QImage &img, bool progressive = false)
{
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    QImageWriter writer(&buf, "JPEG");
    writer.setQuality(90);
    writer.setProgressiveScanWrite(progressive);
    writer.write(img);
    return bytes;
}

inline QByteArray camera_jpeg(int orientation)
{
    QByteArray bytes = encode_jpeg(camera_picture());
    if (orientation > 1)
        bytes.insert(2, exif_orientation(orientation));
    return bytes;
}

// The frame header of a JPEG rewritten: another declared size and, when sampling > 0, that
// sampling byte (0x11 for 4:4:4) for every component.
inline QByteArray declare_jpeg(QByteArray jpeg, int width, int height, int sampling = 0)
{
    qsizetype i = 2;
    while (i + 9 < jpeg.size() && uchar(jpeg[i]) == 0xFF) {
        const int m = uchar(jpeg[i + 1]);
        const int len = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xFF);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xFF);
            for (int c = 0; sampling > 0 && c < uchar(jpeg[i + 9]); ++c)
                jpeg[i + 11 + 3 * c] = char(sampling);
            break;
        }
        i += 2 + len;
    }
    return jpeg;
}

struct BenchFile {
    QString name;
    QByteArray bytes;
};

// What a hostile folder mixes into camera photos: corrupt, truncated and empty files, small
// files declaring giant images, files of another kind under a .jpg name, and fifteen real
// progressive camera photos, which the decoders must not all hold at once.
inline QList<BenchFile> hostile_files(const QByteArray &camera)
{
    QList<BenchFile> out;
    auto *rng = QRandomGenerator::global();
    for (int i = 0; i < 5; ++i) {
        QByteArray corrupt = camera;
        for (qsizetype k = corrupt.size() / 3; k < corrupt.size() / 3 + 65536; ++k)
            corrupt[k] = char(rng->bounded(256));
        out.append({QStringLiteral("bad_corrupt_%1.jpg").arg(i), corrupt});
        out.append({QStringLiteral("bad_truncated_%1.jpg").arg(i), camera.left(camera.size() * (i + 1) / 7)});
    }
    for (int i = 0; i < 3; ++i)
        out.append({QStringLiteral("bad_empty_%1.jpg").arg(i), QByteArray()});
    QImage tiny(16, 16, QImage::Format_RGB32);
    tiny.fill(QColor(90, 90, 90));
    const QByteArray tiny_progressive = encode_jpeg(tiny, true);
    const QByteArray tiny_baseline = encode_jpeg(tiny);
    out.append({QStringLiteral("bad_huge_progressive_420.jpg"), declare_jpeg(tiny_progressive, 30000, 30000)});
    out.append({QStringLiteral("bad_huge_progressive_444.jpg"), declare_jpeg(tiny_progressive, 30000, 30000, 0x11)});
    out.append({QStringLiteral("bad_huge_progressive_65500.jpg"), declare_jpeg(tiny_progressive, 65500, 65500)});
    out.append({QStringLiteral("bad_huge_baseline_65500.jpg"), declare_jpeg(tiny_baseline, 65500, 65500)});
    QByteArray png;
    {
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        camera_picture().scaled(3000, 2000).save(&buf, "PNG");
    }
    out.append({QStringLiteral("bad_kind_png.jpg"), png});
    out.append({QStringLiteral("bad_kind_text.jpg"), QByteArray("this is a shopping list, not a photo\n").repeated(100)});
    out.append({QStringLiteral("bad_kind_gif.jpg"), QByteArray("GIF89a\x30\x75\x30\x75\x00\x00\x00", 13)});
    const QByteArray progressive = encode_jpeg(camera_picture(), true);
    for (int i = 0; i < 15; ++i)
        out.append({QStringLiteral("prog_%1.jpg").arg(i, 2, 10, QLatin1Char('0')), progressive});
    return out;
}

// bytes of marker segments (APPn or COM, marker code given), 64 KiB each, put in front of a
// JPEG's frame header; with after_scans, before its end marker instead, where a progressive
// file's scans are all read by then.
inline QByteArray with_segments(const QByteArray &jpeg, int marker, qint64 bytes, bool after_scans = false)
{
    QByteArray seg = QByteArray::fromHex("FF00FFFF") + QByteArray(0xFFFF - 2, 'm');
    seg[1] = char(marker);
    QByteArray many;
    many.reserve(bytes + seg.size());
    for (qint64 n = 0; n < bytes; n += seg.size())
        many += seg;
    QByteArray out = jpeg;
    out.insert(after_scans ? out.size() - 2 : 2, many);
    return out;
}

// A file the vips command writes (a black image of that size and those bands), as bytes; empty
// when the command is missing.
inline QByteArray vips_black(const QString &name, int width, int height, int bands)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QProcess p;
    p.start(QStringLiteral("vips"), {QStringLiteral("black"), path, QString::number(width), QString::number(height),
                                     QStringLiteral("--bands"), QString::number(bands)});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return {};
    QFile f(dir.filePath(name.section(QLatin1Char('['), 0, 0)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A CMYK JPEG of width x height that the vips command writes (black), progressive or not, as
// bytes; empty when the command is missing.
inline QByteArray vips_cmyk_jpeg(int width, int height, bool progressive)
{
    QTemporaryDir dir;
    const QString black = dir.filePath(QStringLiteral("k.v"));
    const QString out = dir.filePath(QStringLiteral("k.jpg")) + (progressive ? QStringLiteral("[interlace]") : QString());
    QProcess p;
    p.start(QStringLiteral("vips"), {QStringLiteral("black"), black, QString::number(width), QString::number(height),
                                     QStringLiteral("--bands"), QStringLiteral("4")});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return {};
    p.start(QStringLiteral("vips"), {QStringLiteral("copy"), black, out, QStringLiteral("--interpretation"), QStringLiteral("cmyk")});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return {};
    QFile f(dir.filePath(QStringLiteral("k.jpg")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline quint32 png_crc(const QByteArray &bytes)
{
    quint32 c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        c ^= uchar(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

inline QByteArray png_chunk(const char *type, const QByteArray &data)
{
    const QByteArray body = QByteArray(type) + data;
    QByteArray c;
    for (const quint32 v : {quint32(data.size()), png_crc(body)}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            c += char((v >> shift) & 0xFF);
        if (c.size() == 4)
            c += body;
    }
    return c;
}

// A black PNG of any colour type (0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA) and bit
// depth, with a tRNS chunk (one transparent shade, or a palette's alphas) when transparent.
inline QByteArray png_of(int width, int height, int colour, int depth, bool transparent = false)
{
    const int samples = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    const qsizetype row = 1 + (qint64(width) * samples * depth + 7) / 8;
    const QByteArray raw(row * height, '\0');
    QByteArray ihdr;
    for (const quint32 v : {quint32(width), quint32(height)})
        for (int shift = 24; shift >= 0; shift -= 8)
            ihdr += char((v >> shift) & 0xFF);
    ihdr += char(depth);
    ihdr += char(colour);
    ihdr += QByteArray(3, '\0');
    QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr);
    if (colour == 3)
        png += png_chunk("PLTE", QByteArray::fromHex("102030").repeated(256));
    if (transparent)
        png += png_chunk("tRNS", colour == 3 ? QByteArray(256, '\x80') : QByteArray::fromHex("0005").repeated(samples));
    return png + png_chunk("IDAT", qCompress(raw, 9).mid(4)) + png_chunk("IEND", {});
}

// An SVG of shapes rectangles, about 58 bytes each.
inline QByteArray svg_of_shapes(int shapes)
{
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4000\" height=\"3000\">\n";
    auto *rng = QRandomGenerator::global();
    for (int i = 0; i < shapes; ++i)
        svg += QByteArray("<rect x=\"") + QByteArray::number(rng->bounded(4000)) + "\" y=\""
               + QByteArray::number(rng->bounded(3000)) + "\" width=\"40\" height=\"30\" fill=\"#"
               + QByteArray::number(rng->bounded(0x1000000), 16).rightJustified(6, '0') + "\"/>\n";
    return svg + "</svg>\n";
}

// Files that cost a decoder more than their image's size says, one group per kind.
struct HostileKind {
    QString label;
    QList<BenchFile> files;
};

inline QList<HostileKind> costly_kinds()
{
    QList<HostileKind> out;
    QImage small(64, 48, QImage::Format_RGB32);
    small.fill(QColor(120, 60, 30));
    const QByteArray tiny = encode_jpeg(small);
    const QByteArray tiny_progressive = encode_jpeg(small, true);
    constexpr qint64 MiB = 1024 * 1024;
    out.append({QStringLiteral("one file with 150 MiB of COM segments"),
                {{QStringLiteral("seg_com_150.jpg"), with_segments(tiny, 0xFE, 150 * MiB)}}});
    HostileKind app{QStringLiteral("17 files with 20 MiB of APP1/APP2 segments"), {}};
    for (int i = 0; i < 17; ++i)
        app.files.append({QStringLiteral("seg_app_%1.jpg").arg(i, 2, 10, QLatin1Char('0')),
                          with_segments(tiny, i % 2 ? 0xE2 : 0xE1, 20 * MiB)});
    out.append(app);
    HostileKind later{QStringLiteral("17 progressive files with 20 MiB of COM segments after the scans"), {}};
    for (int i = 0; i < 17; ++i)
        later.files.append({QStringLiteral("seg_late_%1.jpg").arg(i, 2, 10, QLatin1Char('0')),
                            with_segments(tiny_progressive, 0xFE, 20 * MiB, true)});
    out.append(later);
    const QByteArray huge_png = vips_black(QStringLiteral("p.png[compression=9]"), 16000, 16000, 4);
    if (!huge_png.isEmpty()) {
        HostileKind png{QStringLiteral("16 PNGs of 16000x16000 RGBA"), {}};
        for (int i = 0; i < 16; ++i)
            png.files.append({QStringLiteral("png_huge_%1.jpg").arg(i, 2, 10, QLatin1Char('0')), huge_png});
        out.append(png);
    }
    const QByteArray interlaced = vips_black(QStringLiteral("i.png[interlace]"), 7000, 7000, 4);
    if (!interlaced.isEmpty())
        out.append({QStringLiteral("an interlaced 7000x7000 RGBA PNG"), {{QStringLiteral("png_interlaced.jpg"), interlaced}}});
    const QByteArray bands = vips_black(QStringLiteral("t.tif"), 5000, 5000, 12);
    if (!bands.isEmpty())
        out.append({QStringLiteral("a 12-band 5000x5000 TIFF"), {{QStringLiteral("tiff_12_bands.jpg"), bands}}});
    HostileKind svg{QStringLiteral("17 SVGs of 100,000 shapes"), {}};
    const QByteArray shapes = svg_of_shapes(100000);
    for (int i = 0; i < 17; ++i)
        svg.files.append({QStringLiteral("svg_%1.jpg").arg(i, 2, 10, QLatin1Char('0')), shapes});
    out.append(svg);
    // Pixel formats that the decoders convert on the way: each costs more than its bytes a pixel.
    QImage grey(16, 16, QImage::Format_Grayscale8);
    grey.fill(128);
    const auto twenty = [&out](const QString &label, const QString &stem, const QByteArray &bytes) {
        if (bytes.isEmpty())
            return;
        HostileKind kind{label, {}};
        for (int i = 0; i < 20; ++i)
            kind.files.append({QStringLiteral("%1_%2.jpg").arg(stem).arg(i, 2, 10, QLatin1Char('0')), bytes});
        out.append(kind);
    };
    twenty(QStringLiteral("20 baseline grey JPEGs declaring 45000x45000"), QStringLiteral("fmt_grey_jpeg"),
           declare_jpeg(encode_jpeg(grey), 45000, 45000));
    twenty(QStringLiteral("20 progressive CMYK JPEGs of 6000x4000"), QStringLiteral("fmt_cmyk_jpeg"),
           vips_cmyk_jpeg(6000, 4000, true));
    twenty(QStringLiteral("20 baseline CMYK JPEGs declaring 30000x30000"), QStringLiteral("fmt_cmyk_huge"),
           declare_jpeg(vips_cmyk_jpeg(16, 16, false), 30000, 30000));
    twenty(QStringLiteral("20 grey PNGs of 5790x5790"), QStringLiteral("fmt_grey_png"), png_of(5790, 5790, 0, 8));
    twenty(QStringLiteral("20 grey PNGs of 5790x5790 with a transparent shade"), QStringLiteral("fmt_grey_trns"),
           png_of(5790, 5790, 0, 8, true));
    twenty(QStringLiteral("20 grey-and-alpha PNGs of 4000x4000"), QStringLiteral("fmt_grey_alpha"), png_of(4000, 4000, 4, 8));
    twenty(QStringLiteral("20 palette PNGs of 4000x4000 with transparency"), QStringLiteral("fmt_palette"),
           png_of(4000, 4000, 3, 8, true));
    twenty(QStringLiteral("20 RGB PNGs of 4000x4000 with a transparent colour"), QStringLiteral("fmt_rgb_trns"),
           png_of(4000, 4000, 2, 8, true));
    twenty(QStringLiteral("20 16-bit grey PNGs of 4000x4000"), QStringLiteral("fmt_grey16"), png_of(4000, 4000, 0, 16));
    twenty(QStringLiteral("20 16-bit RGBA PNGs of 4096x4096"), QStringLiteral("fmt_rgba16"), png_of(4096, 4096, 6, 16));
    return out;
}

inline bool write_files(const QString &dir, const QList<BenchFile> &files)
{
    for (const BenchFile &b : files) {
        QFile f(dir + QLatin1Char('/') + b.name);
        if (!f.open(QIODevice::WriteOnly) || f.write(b.bytes) != b.bytes.size())
            return false;
    }
    return true;
}

// Rewrites files in place, over and over while it lives, between a small photo and a large
// progressive one, so that a reader meets one content in the header and another in the decode.
class Rewriter {
public:
    Rewriter(const QStringList &paths, QByteArray small, QByteArray large)
        : _paths(paths), _contents{std::move(small), std::move(large)}
    {
        _write_all(0);
        _thread = std::thread([this] {
            for (int round = 1; !_stop.load(); ++round) {
                _write_all(round % 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    ~Rewriter()
    {
        _stop = true;
        _thread.join();
    }

private:
    void _write_all(int which)
    {
        const QByteArray &c = _contents[which];
        for (const QString &p : _paths) {
            const int fd = ::open(QFile::encodeName(p).constData(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0)
                continue;
            if (::pwrite(fd, c.constData(), size_t(c.size()), 0) == c.size())
                (void)::ftruncate(fd, c.size());
            ::close(fd);
        }
    }

    QStringList _paths;
    QByteArray _contents[2];
    std::atomic_bool _stop{false};
    std::thread _thread;
};

// Measures each costly kind in a folder of its own, then all of them (and files rewritten while
// read) added to mixed, printing each peak against the 300 MiB goal. measure runs one folder and
// gives its figures; made says, in the caller's words, what such a run made. 0, or an exit code.
template <typename Measure, typename Made>
int measure_costly_kinds(const QString &mixed, int count, Measure measure, Made made)
{
    std::printf("generating files of costly kinds...\n");
    std::fflush(stdout);
    const QList<HostileKind> kinds = costly_kinds();
    // Rewritten in place between a small photo and a progressive camera photo while read.
    const QByteArray small_photo = encode_jpeg(camera_picture().scaled(64, 48));
    const QByteArray progressive_photo = encode_jpeg(camera_picture(), true);
    const auto swapped = [&](const QString &d) {
        QStringList paths;
        for (int i = 0; i < 16; ++i)
            paths << d + QStringLiteral("/swap_%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
        return paths;
    };
    double worst = 0;
    std::printf("costly kinds, one folder each:\n");
    for (int k = 0; k <= int(kinds.size()); ++k) {
        QTemporaryDir one;
        QString label;
        int files = 0;
        decltype(measure(one.path())) f;
        if (k < int(kinds.size())) {
            label = kinds[k].label;
            files = int(kinds[k].files.size());
            if (!write_files(one.path(), kinds[k].files))
                return 2;
            f = measure(one.path());
        } else {
            label = QStringLiteral("16 files rewritten in place while read");
            files = 16;
            const Rewriter rewriter(swapped(one.path()), small_photo, progressive_photo);
            f = measure(one.path());
        }
        if (!f)
            return 1;
        worst = std::max(worst, f->peak_mib);
        std::printf("  %s: %d files, %s; peak RSS %.1f MiB -> %s\n", qPrintable(label), files, qPrintable(made(*f)),
                    f->peak_mib, f->peak_mib < 300 ? "met" : "missed");
        std::fflush(stdout);
    }
    std::printf("peak RSS target, each costly kind: < 300 MiB -> %s\n", worst < 300 ? "met" : "missed");
    for (const HostileKind &kind : kinds)
        if (!write_files(mixed, kind.files))
            return 2;
    decltype(measure(mixed)) m;
    {
        const Rewriter rewriter(swapped(mixed), small_photo, progressive_photo);
        m = measure(mixed);
    }
    if (!m)
        return 1;
    std::printf("all of them mixed into the %d camera photos and the hostile folder: %s in %.2f s; peak RSS %.1f MiB\n",
                count, qPrintable(made(*m)), m->seconds, m->peak_mib);
    std::printf("peak RSS target, all mixed: < 300 MiB -> %s\n", m->peak_mib < 300 ? "met" : "missed");
    return 0;
}

} // namespace bench

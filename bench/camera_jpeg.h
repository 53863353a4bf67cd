#pragma once
// Camera-sized JPEG files for the thumbnail benchmarks.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QList>
#include <QString>
#include <QPainter>
#include <QRandomGenerator>

namespace bench {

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

} // namespace bench

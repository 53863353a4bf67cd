#pragma once
// Camera-sized JPEG files for the thumbnail benchmarks.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QLinearGradient>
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
inline QByteArray camera_jpeg(int orientation)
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
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPEG", 90);
    if (orientation > 1)
        bytes.insert(2, exif_orientation(orientation));
    return bytes;
}

} // namespace bench

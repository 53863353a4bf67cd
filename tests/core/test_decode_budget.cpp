// What a thumbnail decode costs, told from the header, and the budget that decodes share.
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <QProcess>
#include <QScopeGuard>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/decode_budget.h"
#include "fixtures.h"

using core::Decoder;
using core::ImageHeader;
using core::ImageKind;

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 ANY = qint64(1) << 62;

QByteArray baseline_jpeg(int w, int h, bool grey = false)
{
    QImage img(w, h, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    img.fill(grey ? 128 : 0xff3060a0);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPEG", 80);
    return bytes;
}

// A PNG's signature and IHDR, which is all the header reader looks at.
QByteArray png_head(quint32 w, quint32 h, int depth, int colour, int interlace)
{
    QByteArray b = QByteArray::fromHex("89504E470D0A1A0A0000000D49484452");
    for (const quint32 v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8)
            b += char((v >> shift) & 0xFF);
    b += char(depth);
    b += char(colour);
    b += char(0);
    b += char(0);
    b += char(interlace);
    return b + QByteArray(4, '\0'); // CRC, not checked
}

// count segments of 64 KiB (marker code given: APPn or COM) put into a JPEG at offset at, or
// before its end marker when at is negative.
QByteArray with_segments(QByteArray jpeg, int marker, int count, qsizetype at = 2)
{
    QByteArray seg = QByteArray::fromHex("FF00FFFF") + QByteArray(0xFFFF - 2, '\xFF');
    seg[1] = char(marker);
    jpeg.insert(at < 0 ? jpeg.size() - 2 : at, seg.repeated(count));
    return jpeg;
}

// Where a JPEG's second scan starts (its second SOS marker).
qsizetype second_scan(const QByteArray &jpeg) { return jpeg.indexOf("\xFF\xDA", jpeg.indexOf("\xFF\xDA") + 2); }

// A PNG chunk with its length and type; the CRC is not checked by the reader.
QByteArray png_chunk(const char *type, const QByteArray &data)
{
    QByteArray c;
    for (int shift = 24; shift >= 0; shift -= 8)
        c += char((data.size() >> shift) & 0xFF);
    return c + type + data + QByteArray(4, '\0');
}

// A PNG's header with its palette and transparency chunks, and a little pixel data.
QByteArray png_file(quint32 w, quint32 h, int depth, int colour, int interlace = 0, bool trns = false)
{
    QByteArray b = png_head(w, h, depth, colour, interlace);
    if (colour == 3)
        b += png_chunk("PLTE", QByteArray(768, '\x40'));
    if (trns)
        b += png_chunk("tRNS", colour == 3 ? QByteArray(256, '\x80') : QByteArray(colour == 2 ? 6 : 2, '\x05'));
    return b + png_chunk("IDAT", QByteArray(100, 'x')) + png_chunk("IEND", {});
}

// A JPEG's frame header (marker 0xC0 baseline, 0xC2 progressive) of components sampled 1x1,
// and its first scan with all of them.
QByteArray jpeg_frame(int marker, int w, int h, int components)
{
    QByteArray b = QByteArray::fromHex("FFD8FF");
    b += char(marker);
    b += char(0);
    b += char(8 + 3 * components);
    b += char(8);
    for (const int v : {h, w}) {
        b += char(v >> 8);
        b += char(v & 0xFF);
    }
    b += char(components);
    for (int c = 0; c < components; ++c)
        b += QByteArray::fromHex("011100").replace(0, 1, QByteArray(1, char(c + 1)));
    b += QByteArray::fromHex("FFDA00");
    b += char(6 + 2 * components);
    b += char(components);
    for (int c = 0; c < components; ++c) {
        b += char(c + 1);
        b += char(0);
    }
    return b + QByteArray::fromHex("003F00") + QByteArray(64, '\0') + QByteArray::fromHex("FFD9");
}

// A JPEG with its frame header's size rewritten.
QByteArray declare_size(QByteArray jpeg, int w, int h)
{
    const qsizetype at = jpeg.indexOf("\xFF\xC0");
    jpeg[at + 5] = char(h >> 8);
    jpeg[at + 6] = char(h & 0xFF);
    jpeg[at + 7] = char(w >> 8);
    jpeg[at + 8] = char(w & 0xFF);
    return jpeg;
}

// The process's resident memory.
long resident_kib()
{
    long pages = 0, resident = 0;
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

ImageHeader jpeg_header(qint64 w, qint64 h, ImageKind kind, QList<int> hs = {2, 1, 1}, QList<int> vs = {2, 1, 1})
{
    ImageHeader x;
    x.kind = kind;
    x.width = w;
    x.height = h;
    x.channels = int(hs.size());
    x.h_sampling = hs;
    x.v_sampling = vs;
    return x;
}

} // namespace

Q_DECLARE_METATYPE(core::ImageHeader)

class TestDecodeBudget : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void headers_are_read_data();
    void headers_are_read();
    void a_file_is_read_from_its_descriptor();
    void needs_by_kind_data();
    void needs_by_kind();
    void needs_cover_what_each_format_keeps_data();
    void needs_cover_what_each_format_keeps();
    void progressive_coefficients_follow_the_sampling();
    void costs_count_what_the_decoders_keep_data();
    void costs_count_what_the_decoders_keep();
    void a_file_is_read_only_while_it_is_the_one_measured_data();
    void a_file_is_read_only_while_it_is_the_one_measured();
    void a_file_reads_nothing_once_its_run_stops();
    void a_read_gives_all_it_asks_for_data();
    void a_read_gives_all_it_asks_for();
    void scans_are_counted_to_the_end_data();
    void scans_are_counted_to_the_end();
    void a_budget_refuses_what_cannot_fit();
    void decodes_side_by_side_stay_within_the_budget();
    void a_large_request_is_not_starved_data();
    void a_large_request_is_not_starved();
    void runs_take_turns_data();
    void runs_take_turns();
    void a_stopped_wait_gives_up_holding_nothing_data();
    void a_stopped_wait_gives_up_holding_nothing();
    void stops_and_grants_racing_lose_no_accounting();
    void the_process_budget_outlives_a_waiting_decoder();
    void what_a_decode_freed_goes_back_to_the_system();
};

void TestDecodeBudget::headers_are_read_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("width");
    QTest::addColumn<qint64>("height");
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("interlaced");

    const auto K = [](ImageKind k) { return int(k); };
    QTest::newRow("baseline") << baseline_jpeg(320, 200) << K(ImageKind::BaselineJpeg) << 320ll << 200ll << 3 << false;
    QTest::newRow("baseline grey") << baseline_jpeg(33, 17, true) << K(ImageKind::BaselineJpeg) << 33ll << 17ll << 1 << false;
    QTest::newRow("progressive declaring 30000x30000") << testsupport::progressive_jpeg(16, 16, 30000, 30000)
                                                       << K(ImageKind::ProgressiveJpeg) << 30000ll << 30000ll << 3 << false;
    // Stray bytes and fill bytes before a marker are passed as the decoder passes them.
    QByteArray stray = baseline_jpeg(40, 30);
    stray.insert(2, QByteArray("junk\xFF\xFF", 6));
    QTest::newRow("stray bytes") << stray << K(ImageKind::BaselineJpeg) << 40ll << 30ll << 3 << false;
    QTest::newRow("png") << png_head(20000, 3000, 8, 2, 0) << K(ImageKind::Png) << 20000ll << 3000ll << 3 << false;
    QTest::newRow("png interlaced rgba") << png_head(500, 400, 8, 6, 1) << K(ImageKind::Png) << 500ll << 400ll << 4 << true;
    QTest::newRow("empty") << QByteArray() << K(ImageKind::Unknown) << 0ll << 0ll << 0 << false;
    QTest::newRow("text") << QByteArray("not a photo at all") << K(ImageKind::Unknown) << 0ll << 0ll << 0 << false;
    QTest::newRow("cut in the frame header") << baseline_jpeg(64, 48).left(baseline_jpeg(64, 48).indexOf("\xFF\xC0") + 6)
                                             << K(ImageKind::Unknown) << 0ll << 0ll << 0 << false;
    QTest::newRow("gif") << QByteArray("GIF89a\x10\x00\x10\x00", 10) << K(ImageKind::Unknown) << 0ll << 0ll << 0 << false;
}

void TestDecodeBudget::headers_are_read()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, kind);
    QFETCH(qint64, width);
    QFETCH(qint64, height);
    QFETCH(int, channels);
    QFETCH(bool, interlaced);
    const ImageHeader h = core::parse_image_header(bytes);
    QCOMPARE(int(h.kind), kind);
    QCOMPARE(h.width, width);
    QCOMPARE(h.height, height);
    QCOMPARE(h.channels, channels);
    QCOMPARE(h.interlaced, interlaced);
}

// A large segment before the frame header is passed over by seeking, and the reader stops at
// the first scan.
void TestDecodeBudget::a_file_is_read_from_its_descriptor()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QByteArray bytes = testsupport::progressive_jpeg(16, 16, 24000, 16000);
    QByteArray app = QByteArray::fromHex("FFE2FFFF") + QByteArray(0xFFFF - 2, 'x');
    for (int i = 0; i < 40; ++i)
        bytes.insert(2, app);
    bytes += QByteArray(4 * MiB, '\0'); // trailing data, as long as a camera file's scans
    const QString path = dir.filePath("p.jpg");
    QVERIFY(testsupport::write_file(path, bytes));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    QVERIFY(fd >= 0);
    const ImageHeader h = core::read_image_header(fd);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    QCOMPARE(int(h.kind), int(ImageKind::ProgressiveJpeg));
    QCOMPARE(h.width, 24000);
    QCOMPARE(h.height, 16000);
    QCOMPARE(h.h_sampling, (QList<int>{2, 1, 1}));
    QCOMPARE(h.v_sampling, (QList<int>{2, 1, 1}));
    QVERIFY2(at < bytes.size() - 3 * MiB, "read on past the first scan");
}

void TestDecodeBudget::needs_by_kind_data()
{
    QTest::addColumn<ImageHeader>("header");
    QTest::addColumn<int>("decoder");
    QTest::addColumn<int>("box");
    QTest::addColumn<qint64>("at_least");
    QTest::addColumn<qint64>("at_most");

    const qint64 budget = core::DECODE_BUDGET_BYTES;
    const int vips = int(Decoder::Vips), qt = int(Decoder::Qt);
    // Whole-image coefficients: 30000 x 30000 at 4:2:0 is 1.5 samples a pixel, two bytes each.
    const ImageHeader huge = jpeg_header(30000, 30000, ImageKind::ProgressiveJpeg);
    QTest::newRow("huge progressive, vips") << huge << vips << 700 << core::DECODE_BUDGET_BYTES + 1 << ANY;
    QTest::newRow("huge progressive, qt") << huge << qt << 160 << budget + 1 << ANY;
    // A 100-megapixel baseline photo is shrunk while decoded: far below its 300 MB of pixels.
    const ImageHeader big = jpeg_header(12240, 8160, ImageKind::BaselineJpeg);
    QTest::newRow("100 MP baseline, vips") << big << vips << 700 << 1 * MiB << 32 * MiB;
    QTest::newRow("100 MP baseline, qt") << big << qt << 160 << 1 * MiB << 32 * MiB;
    const ImageHeader pano = jpeg_header(20000, 3000, ImageKind::BaselineJpeg);
    QTest::newRow("panorama, vips") << pano << vips << 700 << 1 * MiB << 32 * MiB;
    QTest::newRow("panorama, qt") << pano << qt << 160 << 1 * MiB << 32 * MiB;
    // A 24-megapixel progressive photo at 4:4:4: six bytes a pixel, so fifteen come to 2 GB.
    const ImageHeader p24 = jpeg_header(6000, 4000, ImageKind::ProgressiveJpeg, {1, 1, 1}, {1, 1, 1});
    QTest::newRow("24 MP progressive 4:4:4") << p24 << vips << 700 << 144000000ll << 170 * MiB;
    // Baseline that declares the largest size a JPEG can: even an eighth of it does not fit.
    const ImageHeader max = jpeg_header(65535, 65535, ImageKind::BaselineJpeg);
    QTest::newRow("65535 square baseline, qt") << max << qt << 160 << budget + 1 << ANY;
    // A small image is read as it is; the box may even enlarge it.
    QTest::newRow("small baseline, qt") << jpeg_header(100, 50, ImageKind::BaselineJpeg) << qt << 160 << 1ll << 8 * MiB;

    ImageHeader png;
    png.kind = ImageKind::Png;
    png.width = 20000;
    png.height = 3000;
    png.channels = 3;
    QTest::newRow("png panorama, qt decodes it whole") << png << qt << 160 << 240000000ll << 250000000ll;
    // libvips does not stream a PNG into its thumbnail: it holds the whole image.
    QTest::newRow("png panorama, vips holds it whole") << png << vips << 700 << 180000000ll << 190000000ll;
    png.interlaced = true;
    QTest::newRow("interlaced png, vips holds it twice") << png << vips << 700 << 360000000ll << 370000000ll;
    QTest::newRow("interlaced png, qt holds it twice") << png << qt << 160 << 420000000ll << 430000000ll;
    ImageHeader rgba = png;
    rgba.width = rgba.height = 16000;
    rgba.channels = 4;
    rgba.interlaced = false;
    QTest::newRow("16000 square rgba png, vips") << rgba << vips << 700 << budget + 1 << ANY;
    // Twelve bands of a kind decoded whole: each band counts.
    ImageHeader bands;
    bands.kind = ImageKind::Other;
    bands.width = bands.height = 5000;
    bands.channels = 12;
    QTest::newRow("12-band image decoded whole") << bands << vips << 700 << 300000000ll << ANY;
    // Metadata beside a small image: the decoders keep it several times over.
    ImageHeader tagged = jpeg_header(64, 48, ImageKind::BaselineJpeg);
    tagged.metadata_bytes = 20 * MiB;
    QTest::newRow("20 MiB of segments, qt") << tagged << qt << 160 << 60 * MiB << budget;
    QTest::newRow("20 MiB of segments, vips") << tagged << vips << 700 << 40 * MiB << budget;
    tagged.metadata_bytes = 150 * MiB;
    QTest::newRow("150 MiB of segments, qt") << tagged << qt << 160 << budget + 1 << ANY;
    // A progressive 61-megapixel camera photo with its EXIF still fits.
    ImageHeader p61 = jpeg_header(9600, 6400, ImageKind::ProgressiveJpeg);
    p61.metadata_bytes = 128 * 1024;
    QTest::newRow("61 MP progressive with EXIF, vips") << p61 << vips << 700 << 180000000ll << budget;
    QTest::newRow("61 MP progressive with EXIF, qt") << p61 << qt << 160 << 180000000ll << budget;
    ImageHeader other;
    other.kind = ImageKind::Other;
    other.width = 40000;
    other.height = 40000;
    QTest::newRow("other kinds are decoded whole") << other << vips << 700 << budget + 1 << ANY;
    QTest::newRow("no size, nothing to decode") << ImageHeader{} << qt << 160 << 1ll << 8 * MiB;
}

void TestDecodeBudget::needs_by_kind()
{
    QFETCH(ImageHeader, header);
    QFETCH(int, decoder);
    QFETCH(int, box);
    QFETCH(qint64, at_least);
    QFETCH(qint64, at_most);
    const qint64 need = core::decode_need(header, Decoder(decoder), box);
    QVERIFY2(need >= at_least && need <= at_most, qPrintable(QString::number(need)));
}

// The decoders convert pixel formats on the way, each to its own; what a format's need counts
// must cover what the decoder was measured to hold for it at once (the process's peak over
// decoding one such file): bytes a pixel, in tenths, of the image at the size it is decoded at.
void TestDecodeBudget::needs_cover_what_each_format_keeps_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("decoder");
    QTest::addColumn<qint64>("decoded_pixels");
    QTest::addColumn<int>("tenths");

    const int vips = int(Decoder::Vips), qt = int(Decoder::Qt);
    const qint64 px = 4000 * 4000;
    // JPEG, shrunk while decoded to an eighth: 5625 x 5625 of 45000 x 45000 in both boxes.
    const QByteArray grey_jpeg = declare_size(baseline_jpeg(16, 16, true), 45000, 45000);
    QTest::newRow("grey jpeg, qt turns it into 32 bits") << grey_jpeg << qt << 5625ll * 5625 << 60;
    QTest::newRow("grey jpeg, vips") << grey_jpeg << vips << 5625ll * 5625 << 3;
    QTest::newRow("cmyk jpeg, qt") << jpeg_frame(0xC0, 30000, 30000, 4) << qt << 3750ll * 3750 << 40;
    QTest::newRow("cmyk jpeg, vips") << jpeg_frame(0xC0, 30000, 30000, 4) << vips << 3750ll * 3750 << 18;
    // A progressive CMYK file keeps all four components' coefficients, two bytes a sample.
    QTest::newRow("progressive cmyk jpeg, qt") << jpeg_frame(0xC2, 6000, 4000, 4) << qt << 6000ll * 4000 << 81;
    // PNG, decoded whole by both.
    QTest::newRow("grey png, qt") << png_file(4000, 4000, 8, 0) << qt << px << 60;
    QTest::newRow("2-bit grey png, qt") << png_file(4000, 4000, 2, 0) << qt << px << 60;
    QTest::newRow("grey png with a transparent shade, qt") << png_file(4000, 4000, 8, 0, 0, true) << qt << px << 60;
    QTest::newRow("palette png, qt") << png_file(4000, 4000, 8, 3) << qt << px << 60;
    QTest::newRow("palette png with transparency, qt") << png_file(4000, 4000, 8, 3, 0, true) << qt << px << 60;
    QTest::newRow("16-bit grey png, qt") << png_file(4000, 4000, 16, 0) << qt << px << 120;
    QTest::newRow("16-bit grey png with a transparent shade, qt") << png_file(4000, 4000, 16, 0, 0, true) << qt << px << 160;
    QTest::newRow("16-bit rgb png, qt") << png_file(4000, 4000, 16, 2) << qt << px << 80;
    QTest::newRow("16-bit rgb png with a transparent colour, qt") << png_file(4000, 4000, 16, 2, 0, true) << qt << px << 150;
    QTest::newRow("16-bit grey-and-alpha png, qt") << png_file(4000, 4000, 16, 4) << qt << px << 160;
    QTest::newRow("16-bit rgba png, qt") << png_file(4000, 4000, 16, 6) << qt << px << 160;
    QTest::newRow("interlaced rgb png, qt") << png_file(4000, 4000, 8, 2, 1) << qt << px << 40;
    QTest::newRow("interlaced rgba png, qt") << png_file(4000, 4000, 8, 6, 1) << qt << px << 80;
    QTest::newRow("interlaced grey-and-alpha png, qt") << png_file(4000, 4000, 8, 4, 1) << qt << px << 80;
    QTest::newRow("grey png, vips") << png_file(4000, 4000, 8, 0) << vips << px << 5;
    QTest::newRow("grey-and-alpha png, vips") << png_file(4000, 4000, 8, 4) << vips << px << 26;
    QTest::newRow("grey png with a transparent shade, vips") << png_file(4000, 4000, 8, 0, 0, true) << vips << px << 26;
    QTest::newRow("rgb png, vips") << png_file(4000, 4000, 8, 2) << vips << px << 13;
    QTest::newRow("rgb png with a transparent colour, vips") << png_file(4000, 4000, 8, 2, 0, true) << vips << px << 52;
    QTest::newRow("rgba png, vips") << png_file(4000, 4000, 8, 6) << vips << px << 52;
    QTest::newRow("rgba png of 2000x2000, vips") << png_file(2000, 2000, 8, 6) << vips << 2000ll * 2000 << 64;
    QTest::newRow("palette png, vips") << png_file(4000, 4000, 8, 3) << vips << px << 13;
    QTest::newRow("palette png with transparency, vips") << png_file(4000, 4000, 8, 3, 0, true) << vips << px << 52;
    QTest::newRow("interlaced rgba png, vips") << png_file(4000, 4000, 8, 6, 1) << vips << px << 87;
    QTest::newRow("16-bit grey png with a transparent shade, vips") << png_file(4000, 4000, 16, 0, 0, true) << vips << px
                                                                    << 29;
    QTest::newRow("16-bit grey-and-alpha png, vips") << png_file(4000, 4000, 16, 4) << vips << px << 29;
    QTest::newRow("16-bit rgba png, vips") << png_file(4000, 4000, 16, 6) << vips << px << 57;
}

void TestDecodeBudget::needs_cover_what_each_format_keeps()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, decoder);
    QFETCH(qint64, decoded_pixels);
    QFETCH(int, tenths);
    const ImageHeader h = core::parse_image_costs(bytes);
    QVERIFY(h.width > 0);
    const int box = decoder == int(Decoder::Qt) ? 160 : 700;
    const qint64 need = core::decode_need(h, Decoder(decoder), box);
    const qint64 kept = decoded_pixels * tenths / 10;
    QVERIFY2(need >= kept, qPrintable(QStringLiteral("counted %1 MiB, kept %2 MiB").arg(need >> 20).arg(kept >> 20)));
}

void TestDecodeBudget::progressive_coefficients_follow_the_sampling()
{
    // 64 coefficients of two bytes per 8 x 8 block; chroma at half size both ways at 4:2:0.
    const qint64 w = 6000, h = 4000;
    const qint64 c420 = core::decode_need(jpeg_header(w, h, ImageKind::ProgressiveJpeg), Decoder::Vips, 700);
    const qint64 b420 = core::decode_need(jpeg_header(w, h, ImageKind::BaselineJpeg), Decoder::Vips, 700);
    QCOMPARE(c420 - b420, (w / 8) * (h / 8) * 128 + 2 * (w / 16) * (h / 16) * 128);
    const qint64 c444 = core::decode_need(jpeg_header(w, h, ImageKind::ProgressiveJpeg, {1, 1, 1}, {1, 1, 1}), Decoder::Vips,
                                          700);
    const qint64 b444 = core::decode_need(jpeg_header(w, h, ImageKind::BaselineJpeg, {1, 1, 1}, {1, 1, 1}), Decoder::Vips, 700);
    QCOMPARE(c444 - b444, 3 * (w / 8) * (h / 8) * 128);
    // A sequential file in several scans keeps them too.
    ImageHeader multi = jpeg_header(w, h, ImageKind::BaselineJpeg);
    multi.multi_scan = true;
    QCOMPARE(core::decode_need(multi, Decoder::Vips, 700), c420);
}

// What a decoder keeps beside the pixels, wherever the file puts it; kinds whose cost the file
// cannot tell are not read as images at all.
void TestDecodeBudget::costs_count_what_the_decoders_keep_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("at_least");
    QTest::addColumn<qint64>("at_most");

    const auto K = [](ImageKind k) { return int(k); };
    const QByteArray small = baseline_jpeg(64, 48);
    const QByteArray progressive = testsupport::progressive_jpeg(64, 48);
    const qint64 seg = 0xFFFF; // the length field counts itself, not the marker
    QTest::newRow("plain baseline") << small << K(ImageKind::BaselineJpeg) << 0ll << 1024ll;
    QTest::newRow("APP1 segments in front") << with_segments(small, 0xE1, 40) << K(ImageKind::BaselineJpeg) << 40 * seg
                                            << 40 * seg + 1024;
    QTest::newRow("COM and APP2 in front") << with_segments(with_segments(small, 0xFE, 10), 0xE2, 10)
                                           << K(ImageKind::BaselineJpeg) << 20 * seg << 20 * seg + 1024;
    QTest::newRow("COM between progressive scans") << with_segments(progressive, 0xFE, 30, second_scan(progressive))
                                                   << K(ImageKind::ProgressiveJpeg) << 30 * seg << 30 * seg + 1024;
    QTest::newRow("APP15 after the last scan") << with_segments(small, 0xEF, 30, -1) << K(ImageKind::BaselineJpeg) << 30 * seg
                                               << 30 * seg + 1024;
    // Tables repeated between scans are replaced, not kept, and past the end marker nothing is read.
    QByteArray tables = small;
    tables.insert(tables.size() - 2, QByteArray::fromHex("FFDD00040000").repeated(1000));
    QTest::newRow("restart intervals between scans") << tables << K(ImageKind::BaselineJpeg) << 0ll << 1024ll;
    QTest::newRow("segments past the end marker") << small + with_segments(QByteArray::fromHex("FFD8FFD9"), 0xFE, 20)
                                                  << K(ImageKind::BaselineJpeg) << 0ll << 1024ll;
    const QByteArray ihdr = png_head(64, 48, 8, 6, 0);
    const QByteArray idat = png_chunk("IDAT", QByteArray(5000, 'x'));
    const QByteArray iend = png_chunk("IEND", {});
    QTest::newRow("png text around the pixels")
        << ihdr + png_chunk("tEXt", QByteArray(300000, 't')) + idat + png_chunk("tEXt", QByteArray(200000, 't')) + iend
        << K(ImageKind::Png) << 500000ll << 510000ll;
    QTest::newRow("png compressed text counted unpacked") << ihdr + png_chunk("zTXt", QByteArray(1000, 'z')) + idat + iend
                                                          << K(ImageKind::Png) << 1000ll * 1032 << 1000ll * 1033;
    // XMP goes into iTXt, most often as plain text; only a compressed one is unpacked.
    const auto itxt = [](bool compressed, qsizetype size) {
        return png_chunk("iTXt", QByteArray("XML:com.adobe.xmp\0", 18) + char(compressed ? 1 : 0) + QByteArray(3, '\0')
                                     + QByteArray(size, 'x'));
    };
    QTest::newRow("png plain iTXt of 40 KB counted by its size")
        << ihdr + itxt(false, 40000) + idat + iend << K(ImageKind::Png) << 40000ll << 40100ll;
    QTest::newRow("png plain iTXt of 70 KB after the pixels counted by its size")
        << ihdr + idat + itxt(false, 70000) + iend << K(ImageKind::Png) << 70000ll << 70100ll;
    QTest::newRow("png compressed iTXt counted unpacked")
        << ihdr + itxt(true, 1000) + idat + iend << K(ImageKind::Png) << 1022ll * 1033 << 1022ll * 1034;
    QTest::newRow("png iTXt whose keyword never ends counted unpacked")
        << ihdr + png_chunk("iTXt", QByteArray(1000, 'k')) + idat + iend << K(ImageKind::Png) << 1000ll * 1033 << 1000ll * 1034;
    QTest::newRow("svg named as a photo") << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\">"
                                                        "<rect width=\"64\" height=\"48\"/></svg>")
                                          << K(ImageKind::Unknown) << 0ll << 0ll;
    QTest::newRow("12-band tiff") << QByteArray::fromHex("49492A0008000000") + QByteArray(200, '\0') << K(ImageKind::Unknown)
                                  << 0ll << 0ll;
}

void TestDecodeBudget::costs_count_what_the_decoders_keep()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, kind);
    QFETCH(qint64, at_least);
    QFETCH(qint64, at_most);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath("photo.jpg");
    QVERIFY(testsupport::write_file(path, bytes));
    const core::ImageFile file(path);
    QCOMPARE(file.open_error(), 0);
    QVERIFY(file.regular());
    QVERIFY(!file.changed());
    for (const ImageHeader &h : {file.header(), core::parse_image_costs(bytes)}) {
        QCOMPARE(int(h.kind), kind);
        QVERIFY2(h.metadata_bytes >= at_least && h.metadata_bytes <= at_most, qPrintable(QString::number(h.metadata_bytes)));
        if (kind != int(ImageKind::Unknown))
            QCOMPARE(h.width, 64);
    }
}

// The decoder reads the file through the ImageFile that measured it: once the file is written,
// cut, grown or removed (a file renamed over it), nothing more is read.
void TestDecodeBudget::a_file_is_read_only_while_it_is_the_one_measured_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("readable");
    QTest::newRow("untouched") << "" << true;
    QTest::newRow("rewritten in place, same size") << "rewrite" << false;
    QTest::newRow("cut") << "truncate" << false;
    QTest::newRow("grown") << "append" << false;
    QTest::newRow("replaced by a rename") << "rename" << false;
}

void TestDecodeBudget::a_file_is_read_only_while_it_is_the_one_measured()
{
    QFETCH(QString, change);
    QFETCH(bool, readable);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath("photo.jpg");
    const QByteArray small = baseline_jpeg(64, 48);
    const QByteArray large = testsupport::progressive_jpeg(64, 48, 30000, 30000);
    QVERIFY(testsupport::write_file(path, small));
    // File times move by the clock's tick: the change must come in a later one than the write.
    QThread::msleep(30);
    const core::ImageFile file(path);
    QCOMPARE(int(file.header().kind), int(ImageKind::BaselineJpeg));
    const QByteArray name = QFile::encodeName(path);
    if (change == "rewrite" || change == "truncate" || change == "append") {
        const int fd = ::open(name.constData(), O_WRONLY | (change == "append" ? O_APPEND : 0));
        QVERIFY(fd >= 0);
        if (change == "rewrite")
            QCOMPARE(::pwrite(fd, large.constData(), size_t(small.size()), 0), small.size());
        else if (change == "truncate")
            QCOMPARE(::ftruncate(fd, 100), 0);
        else
            QCOMPARE(::write(fd, "xx", 2), 2);
        ::close(fd);
    } else if (change == "rename") {
        QVERIFY(testsupport::write_file(path + ".new", large));
        QCOMPARE(::rename(QFile::encodeName(path + ".new").constData(), name.constData()), 0);
    }
    QCOMPARE(file.unchanged(), readable);
    QByteArray read(small.size(), '\0');
    const qint64 got = file.read_at(0, read.data(), read.size());
    if (readable)
        QCOMPARE(read.left(got), small);
    else
        QCOMPARE(got, -1);
}

// A decode under way when its run stops ends at its next read: nothing more is handed to the
// decoder, not even bytes already read ahead, and the file tells a stop from a change.
void TestDecodeBudget::a_file_reads_nothing_once_its_run_stops()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath("photo.jpg");
    const QByteArray bytes = baseline_jpeg(640, 480);
    QVERIFY(testsupport::write_file(path, bytes));
    std::stop_source run;
    const core::ImageFile file(path, run.get_token());
    QCOMPARE(int(file.header().kind), int(ImageKind::BaselineJpeg));
    QByteArray got(100, '\0');
    QCOMPARE(file.read_at(0, got.data(), got.size()), 100); // the whole file is read ahead now
    QCOMPARE(got, bytes.left(100));
    QVERIFY(!file.stopped());
    run.request_stop();
    QCOMPARE(file.read_at(100, got.data(), got.size()), -1);
    QCOMPARE(file.read_at(0, got.data(), got.size()), -1);
    QVERIFY(file.stopped());
    QVERIFY(file.unchanged());
    // Opened for a run that has stopped already: measured, but nothing for the decoder.
    const core::ImageFile late(path, run.get_token());
    QCOMPARE(late.header().width, 640);
    QCOMPARE(late.read_at(0, got.data(), got.size()), -1);
    QVERIFY(late.stopped());
    // Another run's file is not touched by this stop.
    const core::ImageFile other(path, std::stop_source().get_token());
    QCOMPARE(other.read_at(0, got.data(), got.size()), 100);
    QVERIFY(!other.stopped());
}

// A decoder's read is answered in full wherever the file's pieces end; short only where the file
// does. Each row is a run of reads (offset, length) on one open file of 700,001 bytes.
void TestDecodeBudget::a_read_gives_all_it_asks_for_data()
{
    QTest::addColumn<QList<qint64>>("reads");
    constexpr qint64 piece = 256 * 1024;
    QTest::newRow("from the start past a piece") << QList<qint64>{0, 300000};
    QTest::newRow("a little, then over the end of the piece read") << QList<qint64>{0, 4096, piece - 100, 8192};
    QTest::newRow("one byte each side of a piece's end") << QList<qint64>{piece - 1, 2};
    QTest::newRow("more than two pieces at once") << QList<qint64>{100, 600000};
    QTest::newRow("on past the end of the file") << QList<qint64>{600000, 200000};
    QTest::newRow("the whole file and more") << QList<qint64>{0, 800000};
    QTest::newRow("at and past the end") << QList<qint64>{700001, 10, 900000, 10};
    QTest::newRow("back to before the piece read") << QList<qint64>{500000, 1000, 200000, 100000};
}

void TestDecodeBudget::a_read_gives_all_it_asks_for()
{
    QFETCH(QList<qint64>, reads);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath("photo.jpg");
    QByteArray bytes(700001, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7919) >> 5);
    QVERIFY(testsupport::write_file(path, bytes));
    const core::ImageFile file(path);
    QVERIFY(file.regular());
    for (qsizetype k = 0; k + 1 < reads.size(); k += 2) {
        const qint64 offset = reads[k], length = reads[k + 1];
        QByteArray got(length, '\0');
        const qint64 want = std::clamp<qint64>(bytes.size() - offset, 0, length);
        QCOMPARE(file.read_at(offset, got.data(), length), want);
        QVERIFY2(got.left(want) == bytes.mid(offset, want), qPrintable(QStringLiteral("at %1").arg(offset)));
    }
}

// Every scan of a JPEG is counted up to its end marker, and no further than the limit allows.
void TestDecodeBudget::scans_are_counted_to_the_end_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("scans");
    const QByteArray progressive = testsupport::progressive_jpeg(64, 48);
    const int written = int(testsupport::jpeg_scan_starts(progressive).size());
    QVERIFY(written > 1 && written < 20);
    QTest::newRow("baseline") << baseline_jpeg(64, 48) << 1;
    QTest::newRow("progressive as written") << progressive << written;
    QTest::newRow("at the limit") << testsupport::jpeg_with_scans(progressive, core::JPEG_SCANS_MAX) << core::JPEG_SCANS_MAX;
    QTest::newRow("one past the limit") << testsupport::jpeg_with_scans(progressive, core::JPEG_SCANS_MAX + 1)
                                        << core::JPEG_SCANS_MAX + 1;
    QTest::newRow("22,000 scans") << testsupport::jpeg_with_scans(progressive, 22000) << core::JPEG_SCANS_MAX + 1;
    QTest::newRow("baseline of 1000 scans")
        << testsupport::jpeg_with_scans(baseline_jpeg(64, 48), 1000) << core::JPEG_SCANS_MAX + 1;
}

void TestDecodeBudget::scans_are_counted_to_the_end()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, scans);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath("photo.jpg");
    QVERIFY(testsupport::write_file(path, bytes));
    const core::ImageFile file(path);
    for (const ImageHeader &h : {file.header(), core::parse_image_costs(bytes)}) {
        QCOMPARE(h.width, 64);
        QCOMPARE(h.scans, scans);
    }
    QCOMPARE(core::parse_image_header(bytes).scans, 1); // the header alone ends at the first scan
}

void TestDecodeBudget::a_budget_refuses_what_cannot_fit()
{
    core::DecodeBudget budget(100);
    QVERIFY(!budget.acquire(101));
    QCOMPARE(budget.held(), 0);
    QVERIFY(budget.acquire(100));
    QCOMPARE(budget.held(), 100);
    budget.release(100);
    {
        const core::DecodeReservation r(budget, 60);
        QVERIFY(r.ok());
        QCOMPARE(budget.held(), 60);
        const core::DecodeReservation refused(budget, 1000);
        QVERIFY(!refused.ok());
        QCOMPARE(budget.held(), 60);
    }
    QCOMPARE(budget.held(), 0);
    QCOMPARE(core::decode_budget().total(), 192 * MiB);
}

// Fifteen decoders of 144 MB each against 256 MiB (fifteen 24-megapixel progressive photos at
// 4:4:4 side by side would take 2 GB): only one at a time fits, and none waits for ever.
void TestDecodeBudget::decodes_side_by_side_stay_within_the_budget()
{
    core::DecodeBudget budget(256 * MiB);
    const qint64 need = 144000000;
    std::atomic_int inside{0}, most{0}, done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 15; ++i)
        threads.emplace_back([&] {
            const core::DecodeReservation r(budget, need);
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --inside;
            ++done;
        });
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(done.load(), 15);
    QCOMPARE(most.load(), 1);
    QVERIFY(budget.peak_held() <= 256 * MiB);
    QCOMPARE(budget.held(), 0);
}

// The request whose turn it is holds back the ones after it: small ones arriving after a large
// one wait for it, of its own run or of another that has not been served yet either.
void TestDecodeBudget::a_large_request_is_not_starved_data()
{
    QTest::addColumn<bool>("small_of_another_run");
    QTest::newRow("one run") << false;
    QTest::newRow("two runs") << true;
}

void TestDecodeBudget::a_large_request_is_not_starved()
{
    QFETCH(bool, small_of_another_run);
    core::DecodeBudget budget(100);
    QVERIFY(budget.acquire(60));
    std::stop_source large_run, small_run;
    std::atomic_bool large_in{false}, small_in{false};
    std::thread large, small;
    // However the test ends, no thread is left waiting.
    const auto join = qScopeGuard([&] {
        large_run.request_stop();
        small_run.request_stop();
        for (std::thread *t : {&large, &small})
            if (t->joinable())
                t->join();
    });
    large = std::thread([&] { large_in = budget.acquire(80, large_run.get_token()); });
    QVERIFY(QTest::qWaitFor([&] { return budget.waiting() == 1; }, 30000)); // the large request waits now
    small = std::thread([&] {
        // Would fit beside the 60, but comes after the 80.
        small_in = budget.acquire(10, small_of_another_run ? small_run.get_token() : large_run.get_token());
    });
    QVERIFY(QTest::qWaitFor([&] { return budget.waiting() == 2 || small_in; }, 30000));
    QVERIFY(!large_in && !small_in);
    budget.release(60);
    large.join();
    QVERIFY(large_in);
    QVERIFY(QTest::qWaitFor([&] { return small_in.load(); }, 30000));
    small.join();
    QCOMPARE(budget.held(), 90);
}

// Requests of two or three runs wait, each for the whole budget, and are let in one at a time.
// Each letter is a run; the first holds the budget when the others come. The run served least
// recently goes next, one not served yet first (ties in the order they asked), and a run's own
// requests keep their order, so no run waits behind all of another's.
void TestDecodeBudget::runs_take_turns_data()
{
    QTest::addColumn<QString>("holder");   // the run holding the budget as the others come
    QTest::addColumn<QString>("line");     // the waiting requests' runs, in the order they came
    QTest::addColumn<QList<int>>("order"); // the requests, as positions in line, in the order let in
    QTest::newRow("one run, first come first") << "A" << "AAA" << QList<int>{0, 1, 2};
    QTest::newRow("a run that asks later is not left behind the other's line")
        << "A" << "AAAB" << QList<int>{3, 0, 1, 2};
    QTest::newRow("two runs take turns") << "A" << "AAABBB" << QList<int>{3, 0, 4, 1, 5, 2};
    QTest::newRow("two new runs: the one that asked first begins") << "C" << "AABB" << QList<int>{0, 2, 1, 3};
    QTest::newRow("three runs in turn") << "A" << "AABBCC" << QList<int>{2, 4, 0, 3, 5, 1};
    QTest::newRow("the holder's run alone behind a newcomer") << "A" << "BAAB" << QList<int>{0, 1, 3, 2};
}

void TestDecodeBudget::runs_take_turns()
{
    QFETCH(QString, holder);
    QFETCH(QString, line);
    QFETCH(QList<int>, order);
    core::DecodeBudget budget(100);
    std::map<QChar, std::stop_source> runs;
    std::mutex mutex;
    QList<int> let_in;
    std::vector<std::thread> threads;
    const auto join = qScopeGuard([&] {
        for (auto &[name, run] : runs)
            run.request_stop();
        for (std::thread &t : threads)
            t.join();
    });
    QVERIFY(budget.acquire(100, runs[holder[0]].get_token()));
    for (int i = 0; i < line.size(); ++i) {
        const std::stop_token run = runs[line[i]].get_token();
        threads.emplace_back([&, i, run] {
            if (budget.acquire(100, run)) {
                const std::lock_guard lock(mutex);
                let_in << i;
            }
        });
        // One after the other, so that the line has the table's order.
        QVERIFY(QTest::qWaitFor([&] { return budget.waiting() == i + 1; }, 30000));
    }
    for (qsizetype k = 0; k < line.size(); ++k) {
        budget.release(100);
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const std::lock_guard lock(mutex);
                         return let_in.size() == k + 1;
                     },
                     10000),
                 "nobody was let in");
    }
    QCOMPARE(let_in, order);
    QCOMPARE(budget.waiting(), 0);
    QCOMPARE(budget.held(), 100);
    QCOMPARE(budget.peak_held(), 100);
    budget.release(100);
}

// A request waiting in the line leaves it as soon as its run is stopped, without any release
// that would have let it in, holding nothing; the requests behind it move up, and one stop
// reaches every request of its run.
void TestDecodeBudget::a_stopped_wait_gives_up_holding_nothing_data()
{
    QTest::addColumn<QList<qint64>>("needs");   // waiting requests, in the order they come
    QTest::addColumn<QList<bool>>("stopped");   // which of them belong to the run that stops
    QTest::addColumn<QList<bool>>("let_in");    // which are in after the stop, with 60 still held
    QTest::newRow("the first in line, waiting for room") << QList<qint64>{80} << QList<bool>{true} << QList<bool>{false};
    QTest::newRow("the first in line, blocking a small one")
        << QList<qint64>{80, 10} << QList<bool>{true, false} << QList<bool>{false, true};
    QTest::newRow("one behind another that still waits")
        << QList<qint64>{50, 10, 20} << QList<bool>{false, true, false} << QList<bool>{false, false, false};
    QTest::newRow("a whole run of 64") << QList<qint64>(64, 50) << QList<bool>(64, true) << QList<bool>(64, false);
}

void TestDecodeBudget::a_stopped_wait_gives_up_holding_nothing()
{
    QFETCH(QList<qint64>, needs);
    QFETCH(QList<bool>, stopped);
    QFETCH(QList<bool>, let_in);
    core::DecodeBudget budget(100);
    QVERIFY(budget.acquire(60));
    std::stop_source run, others;
    const int n = int(needs.size());
    std::vector<std::atomic_int> outcome(static_cast<size_t>(n)); // 0 waiting, 1 granted, 2 gave up
    std::vector<std::thread> threads;
    threads.reserve(size_t(n));
    // However the test ends, no thread is left waiting.
    const auto join = qScopeGuard([&] {
        run.request_stop();
        others.request_stop();
        for (std::thread &t : threads)
            if (t.joinable())
                t.join();
    });
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            const bool ok = budget.acquire(needs[i], stopped[i] ? run.get_token() : others.get_token());
            outcome[size_t(i)] = ok ? 1 : 2;
        });
        // One after the other, so that the line has the table's order.
        QVERIFY(QTest::qWaitFor([&] { return budget.waiting() == i + 1; }, 30000));
    }
    run.request_stop();
    qint64 held = 60;
    for (int i = 0; i < n; ++i) {
        if (!stopped[i] && !let_in[i])
            continue;
        QVERIFY2(QTest::qWaitFor([&] { return outcome[size_t(i)] != 0; }, 30000), "a request still waits");
        QCOMPARE(outcome[size_t(i)].load(), stopped[i] ? 2 : 1);
        if (let_in[i])
            held += needs[i];
    }
    QCOMPARE(budget.held(), held);
    // What did not stop is served once room comes, in its order.
    budget.release(held);
    for (std::thread &t : threads)
        t.join();
    qint64 rest = 0;
    for (int i = 0; i < n; ++i) {
        QCOMPARE(outcome[size_t(i)].load(), stopped[i] ? 2 : 1);
        if (!stopped[i] && !let_in[i])
            rest += needs[i];
    }
    QCOMPARE(budget.held(), rest);
    QCOMPARE(budget.waiting(), 0);
    budget.release(rest);
    // A decode of a stopped run that has nothing to wait for goes on (it was under way when
    // the stop came); one that would have to wait is not let in.
    {
        const core::DecodeReservation at_once(budget, 90, run.get_token());
        QVERIFY(at_once.ok());
        const core::DecodeReservation late(budget, 20, run.get_token());
        QVERIFY(!late.ok());
        QVERIFY(late.stopped());
        QCOMPARE(budget.waiting(), 0);
        const core::DecodeReservation too_big(budget, 101, run.get_token());
        QVERIFY(!too_big.stopped());
        QCOMPARE(budget.held(), 90);
    }
    QCOMPARE(budget.held(), 0);
    QVERIFY(budget.acquire(100)); // nothing left counted: the whole budget is there
}

// Runs that stop while others take and give back their shares: the sum always comes back to
// nothing and no one ever held more than there is.
void TestDecodeBudget::stops_and_grants_racing_lose_no_accounting()
{
    core::DecodeBudget budget(1000);
    constexpr int RUNS = 8, PER_RUN = 6, ROUNDS = 40;
    std::atomic_int granted{0}, gave_up{0}, refused{0};
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::stop_source> runs(RUNS);
        std::vector<std::thread> threads;
        for (int r = 0; r < RUNS; ++r)
            for (int k = 0; k < PER_RUN; ++k)
                threads.emplace_back([&, r, k] {
                    const core::DecodeReservation hold(budget, 150 + 50 * ((r + k) % 5), runs[size_t(r)].get_token());
                    if (hold.ok()) {
                        ++granted;
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    } else {
                        ++(hold.stopped() ? gave_up : refused);
                    }
                });
        for (int r = 0; r < RUNS; r += 2)
            runs[size_t(r)].request_stop(); // half the runs stop while their requests wait or hold
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(budget.held(), 0);
        QCOMPARE(budget.waiting(), 0);
    }
    QCOMPARE(refused.load(), 0);
    QCOMPARE(granted + gave_up, RUNS * PER_RUN * ROUNDS);
    QVERIFY(budget.peak_held() <= 1000);
    QVERIFY(budget.acquire(1000));
}

// A decoder thread still waiting on the process's budget when main returns does not keep the
// process from ending (the budget destroyed under it would).
void TestDecodeBudget::the_process_budget_outlives_a_waiting_decoder()
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--wait-at-exit")});
    QVERIFY(child.waitForStarted(10000));
    const bool ended = child.waitForFinished(60000);
    if (!ended) {
        child.kill();
        child.waitForFinished(10000);
    }
    QVERIFY2(ended, "the process did not end");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(child.readAllStandardOutput(), QByteArray("waiting\n"));
}

// A decoder frees row buffers and tiles of less than the allocator hands back by itself, while
// what it keeps for longer lies above them in its thread's heap, so that none of it is returned
// unless asked. An ordinary photo (no metadata to speak of) leaves such pieces too, and a pool
// of decoders would hold them all between decodes.
void TestDecodeBudget::what_a_decode_freed_goes_back_to_the_system()
{
    core::decode_budget(); // its first use sets the allocator up, as in the program
    constexpr int PIECES = 640;
    constexpr size_t PIECE = 96 * 1024;
    long freed_kib = 0;
    long returned_kib = 0;
    std::thread([&] {
        std::vector<char *> pieces;
        std::vector<void *> kept;
        for (int i = 0; i < PIECES; ++i) {
            pieces.push_back(static_cast<char *>(std::malloc(PIECE)));
            std::memset(pieces.back(), i, PIECE);
            kept.push_back(std::malloc(64));
        }
        volatile char sink = 0;
        for (char *p : pieces) {
            sink = sink + p[PIECE / 2];
            std::free(p);
        }
        freed_kib = long(PIECES * PIECE / 1024);
        const long before = resident_kib();
        core::return_decoder_memory();
        returned_kib = before - resident_kib();
        for (void *k : kept)
            std::free(k);
    }).join();
    QVERIFY2(returned_kib > freed_kib * 3 / 4,
             qPrintable(QStringLiteral("%1 KiB of %2 KiB returned").arg(returned_kib).arg(freed_kib)));
}

int main(int argc, char *argv[])
{
    if (argc == 2 && qstrcmp(argv[1], "--wait-at-exit") == 0) {
        core::DecodeBudget &budget = core::decode_budget();
        budget.acquire(budget.total());
        std::thread([&budget] { budget.acquire(1); }).detach();
        while (budget.waiting() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::fputs("waiting\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestDecodeBudget tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_decode_budget.moc"

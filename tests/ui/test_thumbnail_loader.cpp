#include <QListView>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QBuffer>
#include <QElapsedTimer>
#include <fcntl.h>
#include <memory>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "core/decode_budget.h"
#include "core/settings.h"
#include "base_tab_access.h"
#include "capture.h"
#include "fixtures.h"
#include "ui/print_tab_base.h"
#include "ui/tab_base.h"

using namespace ui;

using Tab = ui::BaseTabTestAccess;

namespace {

// A frame whose rebuild lists whatever the test puts in next_items.
class ListTab : public BaseTab {
public:
    TileItems next_items;
    TileItems _build_items() override { return next_items; }
};

TileItem file_tile(const QString &path) { return TileItem::file(path, path.section(QLatin1Char('/'), -1), false); }

// Where the fixture's black corner square ended up: "tl", "tr", "bl" or "br".
QString marker_corner(const QImage &img)
{
    const int x0 = img.width() / 10, x1 = img.width() - 1 - img.width() / 10;
    const int y0 = img.height() / 10, y1 = img.height() - 1 - img.height() / 10;
    const QList<std::pair<QString, QPoint>> corners = {{"tl", {x0, y0}}, {"tr", {x1, y0}}, {"bl", {x0, y1}}, {"br", {x1, y1}}};
    QString darkest;
    int best = 1000;
    for (const auto &[name, pt] : corners) {
        const int v = qGray(img.pixel(pt));
        if (v < best) {
            best = v;
            darkest = name;
        }
    }
    return darkest;
}

QImage icon_image(const QIcon &icon)
{
    const QList<QSize> sizes = icon.availableSizes();
    return sizes.isEmpty() ? QImage() : icon.pixmap(sizes.first()).toImage();
}

QColor icon_colour(const QIcon &icon)
{
    const QImage img = icon_image(icon);
    return img.pixelColor(img.width() * 3 / 4, img.height() * 3 / 4);
}

bool near(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) < 40 && qAbs(a.green() - b.green()) < 40 && qAbs(a.blue() - b.blue()) < 40;
}

// A named pipe stands in for a file on a slow disk: the worker reading it blocks until feed().
class SlowFile {
public:
    explicit SlowFile(const QString &path) : _path(path)
    {
        ::unlink(path.toLocal8Bit().constData());
        _ok = ::mkfifo(path.toLocal8Bit().constData(), 0600) == 0;
        // Made now: while a reader is stuck on the pipe, Qt's image plugins are locked for
        // every thread, this one included.
        QImage img(64, 48, QImage::Format_RGB32);
        img.fill(Qt::red);
        QBuffer buf(&_bytes);
        buf.open(QIODevice::WriteOnly);
        img.save(&buf, "JPEG");
    }
    bool ok() const { return _ok; }
    QString path() const { return _path; }
    ~SlowFile()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    // True once a reader has opened the pipe (and is now stuck reading it).
    bool wait_reader()
    {
        QElapsedTimer t;
        t.start();
        while (_fd < 0 && t.elapsed() < 60000) { // a loaded machine reaches the pipe late
            _fd = ::open(_path.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
            if (_fd < 0)
                QTest::qWait(5);
        }
        return _fd >= 0;
    }
    // Hands the stuck reader a small JPEG and lets it go.
    bool feed()
    {
        if (!wait_reader())
            return false;
        const bool written = ::write(_fd, _bytes.constData(), size_t(_bytes.size())) == _bytes.size();
        ::close(_fd);
        _fd = -1;
        return written;
    }

private:
    QString _path;
    QByteArray _bytes;
    int _fd = -1;
    bool _ok = false;
};

// Takes the process's whole decode budget for its life, so that every thumbnail decode started
// meanwhile waits for its share; gives it back however the test ends.
class BudgetTaken {
public:
    BudgetTaken() { _ok = core::decode_budget().acquire(core::decode_budget().total()); }
    ~BudgetTaken() { give_back(); }
    bool ok() const { return _ok; }
    void give_back()
    {
        if (std::exchange(_ok, false))
            core::decode_budget().release(core::decode_budget().total());
    }
    // True once n decodes wait for their share.
    static bool wait_for_waiting(int n)
    {
        return QTest::qWaitFor([n] { return core::decode_budget().waiting() >= n; }, 60000);
    }

private:
    bool _ok = false;
};

} // namespace

class TestThumbnailLoader : public QObject {
    Q_OBJECT
    testsupport::TempHome *_home = nullptr;
    QTemporaryDir _dir;

    QString jpeg(const QString &name, int w, int h, const QColor &c = Qt::red, int orientation = 0)
    {
        const QString path = _dir.filePath(name);
        if (!QFile::exists(path))
            testsupport::make_jpeg(path, w, h, c, orientation);
        return path;
    }

private Q_SLOTS:
    void initTestCase() { _home = new testsupport::TempHome(); }
    void cleanupTestCase() { delete _home; }

    void thumbnail_fits_the_box_upright_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("corner");
        QTest::newRow("small is enlarged") << 100 << 50 << 0 << QSize(160, 80) << "tl";
        QTest::newRow("large is reduced") << 4000 << 3000 << 0 << QSize(160, 120) << "tl";
        QTest::newRow("portrait") << 300 << 600 << 1 << QSize(80, 160) << "tl";
        QTest::newRow("turned right") << 400 << 300 << 6 << QSize(120, 160) << "tr";
        QTest::newRow("turned left") << 400 << 300 << 8 << QSize(120, 160) << "bl";
        QTest::newRow("upside down") << 400 << 300 << 3 << QSize(160, 120) << "br";
    }
    void thumbnail_fits_the_box_upright()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, orientation);
        QFETCH(QSize, size);
        QFETCH(QString, corner);
        const QString path = jpeg(QStringLiteral("fit_%1x%2_o%3.jpg").arg(width).arg(height).arg(orientation), width, height,
                                  Qt::red, orientation);
        const QImage img = _ThumbnailLoader::_read_thumbnail(path);
        QCOMPARE(img.size(), size);
        QCOMPARE(marker_corner(img), corner);
        const QIcon icon = _ThumbnailLoader::_make_thumbnail(path);
        QCOMPARE(icon.availableSizes(), QList<QSize>{size});
    }

    void unreadable_files_give_an_empty_icon_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not an image") << QByteArray("this is no picture");
        QTest::newRow("truncated jpeg") << QByteArray::fromHex("FFD8FFE000104A464946");
    }
    void unreadable_files_give_an_empty_icon()
    {
        QFETCH(QByteArray, bytes);
        const QString path = _dir.filePath(QStringLiteral("bad_%1.jpg").arg(QTest::currentDataTag()));
        if (!bytes.isEmpty())
            QVERIFY(testsupport::write_file(path, bytes));
        QVERIFY(_ThumbnailLoader::_make_thumbnail(path).isNull());
    }

    // A few hundred bytes that declare a giant are not decoded; real large photos, which decode
    // shrunk, still get their thumbnails.
    void photos_too_large_to_decode_are_refused_unread_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size"); // invalid: refused
        QByteArray small;
        {
            QImage img(64, 48, QImage::Format_RGB32);
            img.fill(Qt::darkCyan);
            QBuffer buf(&small);
            buf.open(QIODevice::WriteOnly);
            img.save(&buf, "JPEG", 90);
        }
        QTest::newRow("progressive declaring 30000x30000") << testsupport::progressive_jpeg(16, 16, 30000, 30000) << QSize();
        QTest::newRow("100-megapixel baseline") << testsupport::declare_jpeg_size(small, 12240, 8160) << QSize(160, 106);
        QTest::newRow("20000x3000 panorama") << testsupport::declare_jpeg_size(small, 20000, 3000) << QSize(160, 24);
        QTest::newRow("24-megapixel progressive") << testsupport::progressive_jpeg(32, 24, 6000, 4000) << QSize(160, 106);
        QTest::newRow("61-megapixel progressive") << testsupport::progressive_jpeg(48, 32, 9600, 6400) << QSize(160, 106);
    }
    void photos_too_large_to_decode_are_refused_unread()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        const QString path = _dir.filePath(QStringLiteral("large_%1.jpg").arg(QTest::currentDataTag()));
        QVERIFY(testsupport::write_file(path, bytes));
        const qint64 peak = core::decode_budget().peak_held();
        bool refused = false;
        const QImage img = ThumbnailReader::read_thumbnail(path, 160, &refused);
        if (size.isValid())
            QCOMPARE(img.size(), size);
        else
            QVERIFY(img.isNull());
        QCOMPARE(refused, !size.isValid());
        if (refused)
            QCOMPARE(core::decode_budget().peak_held(), peak); // nothing held, nothing decoded
        QVERIFY(_ThumbnailLoader::_make_thumbnail(path).isNull() == !size.isValid());
        QCOMPARE(core::decode_budget().held(), 0);
    }

    // What a small image can make the decoder hold beside it is counted before anything is
    // decoded, and what is neither JPEG nor PNG goes to no decoder: an empty icon either way.
    void costly_files_are_refused_before_decoding_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("refused"); // for the memory, else as unreadable
        QTest::newRow("40 MiB of COM in front of a small image") << "segments" << true;
        QTest::newRow("40 MiB of APP2 after the scans") << "late segments" << true;
        QTest::newRow("interlaced png of 5000x5000 rgba") << "interlaced" << true;
        QTest::newRow("svg named as a photo") << "svg" << false;
    }
    void costly_files_are_refused_before_decoding()
    {
        QFETCH(QString, file);
        QFETCH(bool, refused);
        const QString path = _dir.filePath(QStringLiteral("costly_%1.jpg").arg(QTest::currentDataTag()));
        const QByteArray small = testsupport::read_file(jpeg("costly_small.jpg", 64, 48));
        if (file == "segments" || file == "late segments")
            QVERIFY(testsupport::write_jpeg_with_segments(path, small, file == "segments" ? 0xFE : 0xE2, 640, file != "segments"));
        else if (file == "interlaced")
            QVERIFY(testsupport::write_file(path, testsupport::png_declaring(5000, 5000, 6, true)));
        else
            QVERIFY(testsupport::write_file(path, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\">"
                                                  "<rect width=\"64\" height=\"48\" fill=\"red\"/></svg>"));
        bool was_refused = false;
        QVERIFY(ThumbnailReader::read_thumbnail(path, 160, &was_refused).isNull());
        QCOMPARE(was_refused, refused);
        QVERIFY(_ThumbnailLoader::_make_thumbnail(path).isNull());
        QCOMPARE(core::decode_budget().held(), 0);
    }

    // PNGs under a photo's name are read whole by the decoder, however many bytes the file and its
    // plain text hold: a file larger than what is read ahead at once, a camera-sized image with XMP.
    void pngs_named_as_photos_get_their_tiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size");
        QImage noise(400, 300, QImage::Format_RGB32);
        QRandomGenerator random(7);
        for (int y = 0; y < noise.height(); ++y)
            random.fillRange(reinterpret_cast<quint32 *>(noise.scanLine(y)), noise.width());
        QImage camera(4000, 3000, QImage::Format_RGB32);
        camera.fill(Qt::darkGreen);
        const auto png = [](const QImage &img) {
            QByteArray bytes;
            QBuffer buf(&bytes);
            buf.open(QIODevice::WriteOnly);
            img.save(&buf, "PNG");
            return bytes;
        };
        const QByteArray large = png(noise);
        QVERIFY(large.size() > 300 * 1024);
        const QByteArray plain = png(camera);
        QTest::newRow("png of 400 KB") << large << QSize(160, 120);
        for (const int kb : {40, 70})
            QTest::addRow("4000x3000 png with %d KB of plain XMP", kb)
                << testsupport::png_with_itxt(plain, "XML:com.adobe.xmp", false, QByteArray(kb * 1000, 'x')) << QSize(160, 120);
    }
    void pngs_named_as_photos_get_their_tiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        const QString path = _dir.filePath(QStringLiteral("png_%1.jpg").arg(QTest::currentDataTag()));
        QVERIFY(testsupport::write_file(path, bytes));
        bool refused = true;
        QCOMPARE(ThumbnailReader::read_thumbnail(path, 160, &refused).size(), size);
        QVERIFY(!refused);
        QCOMPARE(PrintThumbnailLoader::_make_thumbnail(path).size(), size);
        _ThumbnailLoader loader({path});
        // A failed check below must not leave it running: a QThread destroyed so ends the binary.
        const auto ended = qScopeGuard([&loader] {
            loader.stop();
            loader.wait();
        });
        QSignalSpy ready(&loader, &_ThumbnailLoader::thumbnail_ready);
        loader.start();
        QVERIFY(loader.wait(60000));
        QTRY_COMPARE(ready.size(), 1);
        QCOMPARE(qvariant_cast<QIcon>(ready[0][1]).availableSizes(), QList<QSize>{size});
    }

    // A JPEG of far more scans than an encoder writes is not handed to the decoder, which would
    // go over the whole image once for each; the progressive files that encoders write are read.
    void jpegs_of_too_many_scans_are_unreadable_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size"); // invalid: unreadable
        const QByteArray progressive = testsupport::progressive_jpeg(64, 48);
        QTest::newRow("progressive as written") << progressive << QSize(160, 120);
        QTest::newRow("camera-like progressive") << testsupport::noisy_progressive_jpeg(1200, 900) << QSize(160, 120);
        QTest::newRow("scans at the limit")
            << testsupport::jpeg_with_scans(progressive, core::JPEG_SCANS_MAX) << QSize(160, 120);
        QTest::newRow("one scan past the limit")
            << testsupport::jpeg_with_scans(progressive, core::JPEG_SCANS_MAX + 1) << QSize();
        QTest::newRow("22,000 scans") << testsupport::jpeg_with_scans(progressive, 22000) << QSize();
        QTest::newRow("baseline of 1000 scans")
            << testsupport::jpeg_with_scans(testsupport::read_file(jpeg("flat.jpg", 64, 48)), 1000) << QSize();
    }
    void jpegs_of_too_many_scans_are_unreadable()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        const QString path = _dir.filePath(QStringLiteral("scans_%1.jpg").arg(QTest::currentDataTag()));
        QVERIFY(testsupport::write_file(path, bytes));
        const qint64 peak = core::decode_budget().peak_held();
        bool refused = true;
        const QImage img = ThumbnailReader::read_thumbnail(path, 160, &refused);
        QVERIFY(!refused); // unreadable, not too large
        if (size.isValid()) {
            QCOMPARE(img.size(), size);
        } else {
            QVERIFY(img.isNull());
            QCOMPARE(core::decode_budget().peak_held(), peak); // nothing held, nothing decoded
        }
        QCOMPARE(_ThumbnailLoader::_make_thumbnail(path).isNull(), !size.isValid());
        QCOMPARE(PrintThumbnailLoader::_make_thumbnail(path).isNull(), !size.isValid());
        QCOMPARE(core::decode_budget().held(), 0);
    }

    // Both loaders treat a refused photo as one they cannot read, and count it.
    void both_loaders_treat_a_refused_photo_as_unreadable_data()
    {
        QTest::addColumn<bool>("print");
        QTest::newRow("frame loader") << false;
        QTest::newRow("print tabs' loader") << true;
    }
    void both_loaders_treat_a_refused_photo_as_unreadable()
    {
        QFETCH(bool, print);
        const QString huge = _dir.filePath("refused_huge.jpg");
        QVERIFY(testsupport::write_file(huge, testsupport::progressive_jpeg(16, 16, 30000, 30000)));
        const QStringList files = {jpeg("refused_a.jpg", 64, 48), huge, jpeg("refused_b.jpg", 48, 64)};
        if (print) {
            PrintThumbnailLoader loader(files);
            // A failed check below must not leave it running: a QThread destroyed so ends the binary.
            const auto ended = qScopeGuard([&loader] {
                loader.stop();
                loader.wait();
            });
            QSignalSpy ready(&loader, &PrintThumbnailLoader::thumbnail_ready);
            loader.start();
            QVERIFY(loader.wait(60000));
            QTRY_COMPARE(ready.size(), 2);
            QCOMPARE(ready[0][0].toString(), files[0]);
            QCOMPARE(ready[1][0].toString(), files[2]);
            QCOMPARE(loader.refused_count(), 1);
        } else {
            _ThumbnailLoader loader(files);
            // A failed check below must not leave it running: a QThread destroyed so ends the binary.
            const auto ended = qScopeGuard([&loader] {
                loader.stop();
                loader.wait();
            });
            QSignalSpy ready(&loader, &_ThumbnailLoader::thumbnail_ready);
            QSignalSpy done(&loader, &_ThumbnailLoader::finished_loading);
            loader.start();
            QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 30000);
            QCOMPARE(ready.size(), 3);
            QCOMPARE(qvariant_cast<QIcon>(ready[0][1]).availableSizes(), QList<QSize>{QSize(160, 120)});
            QVERIFY(qvariant_cast<QIcon>(ready[1][1]).isNull());
            QCOMPARE(qvariant_cast<QIcon>(ready[2][1]).availableSizes(), QList<QSize>{QSize(120, 160)});
            QCOMPARE(loader.refused_count(), 1);
        }
    }

    void loader_reports_each_file_in_order_then_finishes()
    {
        const QStringList files = {jpeg("o1.jpg", 64, 48), _dir.filePath("nope.jpg"), jpeg("o2.jpg", 48, 64)};
        auto *loader = new _ThumbnailLoader(files);
        QPointer<_ThumbnailLoader> alive = loader;
        QObject::connect(loader, &QThread::finished, loader, &QObject::deleteLater);
        QSignalSpy ready(loader, &_ThumbnailLoader::thumbnail_ready);
        QSignalSpy done(loader, &_ThumbnailLoader::finished_loading);
        loader->start();
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 60000);
        QCOMPARE(ready.size(), 3);
        for (int k = 0; k < 3; ++k)
            QCOMPARE(ready[k][0].toInt(), k);
        QCOMPARE(qvariant_cast<QIcon>(ready[0][1]).availableSizes(), QList<QSize>{QSize(160, 120)});
        QVERIFY(qvariant_cast<QIcon>(ready[1][1]).isNull());
        QCOMPARE(qvariant_cast<QIcon>(ready[2][1]).availableSizes(), QList<QSize>{QSize(120, 160)});
        QTRY_VERIFY(alive.isNull()); // deletes itself once its thread has ended
    }

    void stop_takes_effect_between_files()
    {
        const QStringList plain = {jpeg("p0.jpg", 64, 48), jpeg("p1.jpg", 64, 48), jpeg("p2.jpg", 64, 48)};
        {
            _ThumbnailLoader loader(plain);
            // A failed check below must not leave it running: a QThread destroyed so ends the binary.
            const auto ended = qScopeGuard([&loader] {
                loader.stop();
                loader.wait();
            });
            QSignalSpy ready(&loader, &_ThumbnailLoader::thumbnail_ready);
            QSignalSpy done(&loader, &_ThumbnailLoader::finished_loading);
            loader.stop();
            loader.start();
            QVERIFY(loader.wait(60000));
            QTRY_COMPARE(done.size(), 1);
            QVERIFY(ready.isEmpty());
        }
        // Stopped while reading the second file: that file is still reported, the third is not.
        SlowFile slow(_dir.filePath("slow_stop.jpg"));
        QVERIFY(slow.ok());
        _ThumbnailLoader loader({plain[0], slow.path(), plain[2]});
        // A failed check below must not leave it running (a QThread destroyed so ends the binary),
        // nor stuck on the pipe.
        const auto ended = qScopeGuard([&loader, &slow] {
            loader.stop();
            if (loader.isRunning())
                (void)slow.feed();
            loader.wait();
        });
        QSignalSpy ready(&loader, &_ThumbnailLoader::thumbnail_ready);
        QSignalSpy done(&loader, &_ThumbnailLoader::finished_loading);
        loader.start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 60000);
        loader.stop();
        QVERIFY(slow.feed());
        QVERIFY(loader.wait(60000));
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(ready.size(), 2);
        QCOMPARE(ready[1][0].toInt(), 1);
        QVERIFY(!qvariant_cast<QIcon>(ready[1][1]).isNull());
    }

    // A folder longer than the loaders read at once, of mixed shapes and turns with broken files
    // among them: everything arrives in list order, each file with its own thumbnail.
    void both_loaders_hand_on_a_long_list_in_order_data()
    {
        QTest::addColumn<bool>("print");
        QTest::newRow("frame loader") << false;
        QTest::newRow("print tabs' loader") << true;
    }
    void both_loaders_hand_on_a_long_list_in_order()
    {
        QFETCH(bool, print);
        QStringList files;
        QList<QSize> sizes; // invalid for a broken file
        for (int k = 0; k < 90; ++k) {
            const QString name = QStringLiteral("long_%1.jpg").arg(k);
            if (k % 17 == 4) {
                files << _dir.filePath(name);
                QVERIFY(testsupport::write_file(files.last(), "broken"));
                sizes << QSize();
                continue;
            }
            const int w = 200 + 37 * (k % 7), h = 150 + 53 * (k % 4), o = k % 9;
            files << jpeg(name, w, h, Qt::green, o);
            const QSize upright = o >= 5 ? QSize(h, w) : QSize(w, h);
            sizes << upright.scaled(160, 160, Qt::KeepAspectRatio);
        }
        QList<int> order;
        QList<QSize> got;
        if (print) {
            PrintThumbnailLoader loader(files);
            // A failed check below must not leave it running: a QThread destroyed so ends the binary.
            const auto ended = qScopeGuard([&loader] {
                loader.stop();
                loader.wait();
            });
            QSignalSpy ready(&loader, &PrintThumbnailLoader::thumbnail_ready);
            loader.start();
            QVERIFY(loader.wait(60000));
            for (const QList<QVariant> &r : ready) {
                order << int(files.indexOf(r[0].toString()));
                got << qvariant_cast<QImage>(r[1]).size();
            }
        } else {
            _ThumbnailLoader loader(files);
            // A failed check below must not leave it running: a QThread destroyed so ends the binary.
            const auto ended = qScopeGuard([&loader] {
                loader.stop();
                loader.wait();
            });
            QSignalSpy ready(&loader, &_ThumbnailLoader::thumbnail_ready);
            QSignalSpy done(&loader, &_ThumbnailLoader::finished_loading);
            loader.start();
            QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 30000);
            QVERIFY(loader.wait(60000));
            for (const QList<QVariant> &r : ready) {
                const QIcon icon = qvariant_cast<QIcon>(r[1]);
                order << r[0].toInt();
                got << (icon.isNull() ? QSize() : icon.availableSizes().value(0));
            }
        }
        QList<int> expected_order;
        QList<QSize> expected_sizes;
        for (int k = 0; k < files.size(); ++k) {
            if (print && !sizes[k].isValid())
                continue; // the print tabs' loader skips what it cannot read
            expected_order << k;
            expected_sizes << sizes[k];
        }
        QCOMPARE(order, expected_order);
        QCOMPARE(got, expected_sizes);
    }

    // Stopped while it runs, a loader has handed on a first part of its list, without a gap.
    void a_stopped_loader_has_handed_on_a_prefix()
    {
        QStringList files;
        for (int k = 0; k < 120; ++k)
            files << jpeg(QStringLiteral("prefix_%1.jpg").arg(k), 800, 600);
        _ThumbnailLoader loader(files);
        // A failed check below must not leave it running: a QThread destroyed so ends the binary.
        const auto ended = qScopeGuard([&loader] {
            loader.stop();
            loader.wait();
        });
        QList<int> order;
        bool thread_ended = false;
        QSignalSpy done(&loader, &_ThumbnailLoader::finished_loading);
        // Queued to a receiver of this test alone: what is still on its way when a check fails
        // goes with it instead of reaching a list and a loader that are gone.
        QObject receiver;
        connect(&loader, &_ThumbnailLoader::thumbnail_ready, &receiver, [&](int index, const QIcon &) {
            order << index;
            if (order.size() == 3)
                loader.stop();
        });
        // The thread's own end comes after every thumbnail it handed on.
        connect(&loader, &QThread::finished, &receiver, [&] { thread_ended = true; });
        loader.start();
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 60000);
        QVERIFY(loader.wait(60000));
        QTRY_VERIFY_WITH_TIMEOUT(thread_ended, 60000);
        QVERIFY(order.size() >= 3);
        for (int k = 0; k < order.size(); ++k)
            QCOMPARE(order[k], k);
    }

    void tiles_fill_from_a_real_folder()
    {
        ListTab tab;
        tab.build();
        const QString a = jpeg("tile_a.jpg", 640, 480, Qt::green);
        const QString b = jpeg("tile_b.jpg", 640, 480, Qt::green, 6);
        const QString broken = _dir.filePath("tile_broken.jpg");
        QVERIFY(testsupport::write_file(broken, "garbage"));
        tab.next_items = {TileItem::separator(), file_tile(a), TileItem::placeholder(), file_tile(broken), file_tile(b)};
        Tab::_rebuild_view(tab);

        QVERIFY(Tab::loader(tab));
        QCOMPARE(Tab::loader(tab)->files, (QStringList{a, broken, b}));
        QCOMPARE(Tab::_thumb_indices(tab), (QList<int>{1, 3, 4}));
        QPointer<QProgressDialog> dialog = Tab::progress(tab);
        QVERIFY(dialog);
        QCOMPARE(dialog->labelText(), QStringLiteral("Загрузка превью..."));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Загрузка"));
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->minimumDuration(), 0);
        QCOMPARE(dialog->minimum(), 0);
        QCOMPARE(dialog->maximum(), 3);
        QCOMPARE(dialog->parentWidget(), &tab);
        QVERIFY(dialog->findChildren<QPushButton *>().isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(!Tab::progress(tab), 60000);
        QTRY_VERIFY(dialog.isNull()); // closed, then deleted later
        const TileItems &rows = Tab::model(tab)->items();
        QCOMPARE(icon_image(*rows[1].icon).size(), QSize(160, 120));
        QVERIFY(rows[3].icon && rows[3].icon->isNull()); // stored, but empty
        QCOMPARE(icon_image(*rows[4].icon).size(), QSize(120, 160));
        QCOMPARE(marker_corner(icon_image(*rows[4].icon)), QStringLiteral("tr"));
        QVERIFY(!rows[0].icon && !rows[2].icon);
    }

    void start_without_file_tiles_changes_nothing()
    {
        ListTab tab;
        tab.build();
        QStringList files;
        for (int i = 0; i < 30; ++i)
            files << jpeg(QStringLiteral("keep%1.jpg").arg(i), 1600, 1200);
        TileItems items;
        for (const QString &f : files)
            items << file_tile(f);
        Tab::model(tab)->set_items(items);
        Tab::_start_thumbnail_loading(tab, items);
        QPointer<_ThumbnailLoader> first = Tab::loader(tab);
        QPointer<QProgressDialog> dialog = Tab::progress(tab);
        QVERIFY(first && dialog);

        Tab::_start_thumbnail_loading(tab, {TileItem::separator(), TileItem::placeholder(), TileItem()});
        QCOMPARE(Tab::loader(tab).data(), first.data());
        QCOMPARE(Tab::progress(tab).data(), dialog.data());
        QCOMPARE(Tab::_thumb_indices(tab).size(), files.size());
        QTRY_VERIFY_WITH_TIMEOUT(!Tab::progress(tab), 20000);
        for (const TileItem &t : Tab::model(tab)->items())
            QVERIFY(t.icon && !t.icon->isNull());
    }

    // A photographer opens one folder and, while it loads, another one. The old loader is stuck on
    // a slow file past the wait, so it is forgotten while still running.
    void replacing_a_loading_folder_lands_no_stale_tile()
    {
        ListTab tab;
        tab.build();
        SlowFile slow(_dir.filePath("slow_replace.jpg"));
        QVERIFY(slow.ok());
        TileItems old_items = {file_tile(jpeg("old_first.jpg", 64, 48, Qt::red)), file_tile(slow.path())};
        for (int i = 0; i < 10; ++i)
            old_items << file_tile(jpeg(QStringLiteral("old%1.jpg").arg(i), 64, 48, Qt::red));
        TileItems new_items;
        for (int i = 0; i < 6; ++i)
            new_items << file_tile(jpeg(QStringLiteral("new%1.jpg").arg(i), 320, 240, Qt::blue));
        new_items.insert(0, TileItem::separator());

        tab.next_items = old_items;
        Tab::_rebuild_view(tab);
        QPointer<_ThumbnailLoader> old_loader = Tab::loader(tab);
        QPointer<QProgressDialog> old_dialog = Tab::progress(tab);
        QTRY_VERIFY_WITH_TIMEOUT(Tab::model(tab)->items().at(0).icon, 60000);
        QVERIFY(old_loader && old_loader->isRunning());

        QSignalSpy changed(Tab::model(tab), &QAbstractItemModel::dataChanged);
        tab.next_items = new_items;
        Tab::_rebuild_view(tab);
        QVERIFY(old_loader && old_loader->isRunning()); // still stuck, and left to finish
        QVERIFY(Tab::loader(tab) != old_loader);
        QVERIFY(!old_dialog || !old_dialog->isVisible());
        QVERIFY(Tab::progress(tab) && Tab::progress(tab) != old_dialog);
        QCOMPARE(Tab::progress(tab)->value(), 0);
        QCOMPARE(Tab::progress(tab)->maximum(), 6);

        // Now the old loader gets its file: it reports it (too late), sees its stop and ends.
        QVERIFY(slow.feed());
        QTRY_VERIFY_WITH_TIMEOUT(!Tab::progress(tab), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(old_loader.isNull(), 60000);
        QTest::qWait(50); // anything still queued would land now
        const TileItems &rows = Tab::model(tab)->items();
        QCOMPARE(rows.size(), new_items.size());
        QVERIFY(!rows[0].icon);
        for (int r = 1; r < rows.size(); ++r)
            QVERIFY2(rows[r].icon && near(icon_colour(*rows[r].icon), Qt::blue), qPrintable(QString::number(r)));
        QCOMPARE(changed.size(), 6); // one per new tile, none from the old load
        QVERIFY(!Tab::progress(tab));
    }

    void rebuild_without_files_keeps_the_stopped_loader_current()
    {
        ListTab tab;
        tab.build();
        SlowFile slow(_dir.filePath("slow_rebuild.jpg"));
        QVERIFY(slow.ok());
        tab.next_items = {file_tile(jpeg("first.jpg", 64, 48)), file_tile(slow.path()), file_tile(jpeg("last.jpg", 64, 48))};
        Tab::_rebuild_view(tab);
        QPointer<_ThumbnailLoader> loader = Tab::loader(tab);
        QTRY_VERIFY_WITH_TIMEOUT(Tab::model(tab)->items().at(0).icon, 60000);

        tab.next_items = {TileItem::separator(), TileItem::placeholder()};
        Tab::_rebuild_view(tab);
        QVERIFY(loader && loader->stop_requested());
        QCOMPARE(Tab::loader(tab).data(), loader.data());
        QVERIFY(Tab::progress(tab));
        // Its own end still closes the dialog; its late icon finds no file row.
        QVERIFY(slow.feed());
        QTRY_VERIFY_WITH_TIMEOUT(!Tab::progress(tab), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(loader.isNull(), 60000);
        for (const TileItem &t : Tab::model(tab)->items())
            QVERIFY(!t.icon);
    }

    void close_stops_the_loader_before_saving()
    {
        SlowFile slow(_dir.filePath("slow_close.jpg"));
        QVERIFY(slow.ok());
        ListTab tab;
        tab.build();
        tab.resize(1600, 800);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        tab.next_items = {file_tile(slow.path()), file_tile(jpeg("after_close.jpg", 64, 48))};
        Tab::_rebuild_view(tab);
        QPointer<_ThumbnailLoader> loader = Tab::loader(tab);
        QVERIFY(slow.wait_reader());
        QElapsedTimer t;
        t.start();
        tab.close();
        // Not waited for: still stuck on its file when the close is done.
        QVERIFY(loader && loader->isRunning());
        QVERIFY(loader->stop_requested());
        QCOMPARE(Tab::loader(tab).data(), loader.data());
        QVERIFY(testsupport::read_file(core::SETTINGS_FILE()).contains("splitter_sizes"));
        QVERIFY(slow.feed());
        QTRY_VERIFY_WITH_TIMEOUT(!Tab::progress(tab), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(loader.isNull(), 60000);
    }

    // Decodes waiting for their share of the memory give up as soon as their loader is stopped:
    // the loader ends while the budget is still taken, having handed on nothing, and its end is
    // still reported. Stopping every reader at once (the program's end) reaches them the same way.
    void a_stopped_loader_waiting_for_memory_ends_at_once_data()
    {
        QTest::addColumn<bool>("print");
        QTest::addColumn<bool>("all");
        QTest::newRow("frame loader") << false << false;
        QTest::newRow("print tabs' loader") << true << false;
        QTest::newRow("frame loader, every reader stopped") << false << true;
    }
    void a_stopped_loader_waiting_for_memory_ends_at_once()
    {
        QFETCH(bool, print);
        QFETCH(bool, all);
        QStringList files;
        for (int k = 0; k < 40; ++k)
            files << jpeg(QStringLiteral("wait_%1.jpg").arg(k), 320, 240);
        BudgetTaken taken;
        QVERIFY(taken.ok());
        std::unique_ptr<ThumbnailReader> loader;
        if (print)
            loader = std::make_unique<PrintThumbnailLoader>(files);
        else
            loader = std::make_unique<_ThumbnailLoader>(files);
        QSignalSpy finished(loader.get(), &QThread::finished);
        std::unique_ptr<QSignalSpy> ready, done;
        if (print) {
            ready = std::make_unique<QSignalSpy>(static_cast<PrintThumbnailLoader *>(loader.get()),
                                                 &PrintThumbnailLoader::thumbnail_ready);
        } else {
            auto *frame = static_cast<_ThumbnailLoader *>(loader.get());
            ready = std::make_unique<QSignalSpy>(frame, &_ThumbnailLoader::thumbnail_ready);
            done = std::make_unique<QSignalSpy>(frame, &_ThumbnailLoader::finished_loading);
        }
        loader->start();
        QVERIFY(BudgetTaken::wait_for_waiting(1)); // its first decode waits
        if (all) {
            QVERIFY(ThumbnailReader::stop_all_and_wait(30000));
            QVERIFY(loader->stop_requested());
        } else {
            loader->stop();
        }
        QVERIFY2(loader->wait(30000), "the loader still waits for memory");
        QCOMPARE(core::decode_budget().waiting(), 0);
        QCOMPARE(core::decode_budget().held(), core::decode_budget().total()); // nothing more held
        QTRY_COMPARE(finished.size(), 1);
        if (done)
            QTRY_COMPARE(done->size(), 1);
        QTest::qWait(20);
        QVERIFY(ready->isEmpty()); // no empty tile for a photo that was never read
        QCOMPARE(loader->refused_count(), 0);
        taken.give_back();
        QCOMPARE(core::decode_budget().held(), 0);
        QVERIFY(ThumbnailReader::stop_all_and_wait(0)); // no reader left
    }

    // Stopped while it decodes a large progressive photo, a loader cuts that decode short: the
    // photo gets no tile, not even of what was decoded, nothing is counted or logged as failed,
    // and the photo after it is not begun. Read to its end, the same photo has its thumbnail.
    void a_decode_under_way_ends_with_its_loader_data()
    {
        QTest::addColumn<bool>("print");
        QTest::newRow("frame loader") << false;
        QTest::newRow("print tabs' loader") << true;
    }
    void a_decode_under_way_ends_with_its_loader()
    {
        QFETCH(bool, print);
        const QString big = _dir.filePath("noisy_big.jpg");
        if (!QFile::exists(big))
            QVERIFY(testsupport::write_file(big, testsupport::noisy_progressive_jpeg(4000, 3000)));
        QCOMPARE(ThumbnailReader::read_thumbnail(big, 160).size(), QSize(160, 120));
        const QStringList files = {big, jpeg("after_big.jpg", 64, 48)};
        std::unique_ptr<ThumbnailReader> loader;
        std::unique_ptr<QSignalSpy> ready;
        if (print) {
            auto *l = new PrintThumbnailLoader(files);
            loader.reset(l);
            ready = std::make_unique<QSignalSpy>(l, &PrintThumbnailLoader::thumbnail_ready);
        } else {
            auto *l = new _ThumbnailLoader(files);
            loader.reset(l);
            ready = std::make_unique<QSignalSpy>(l, &_ThumbnailLoader::thumbnail_ready);
        }
        QSignalSpy finished(loader.get(), &QThread::finished);
        QCOMPARE(core::decode_budget().held(), 0);
        testsupport::StreamCapture out;
        loader->start();
        // Its memory is granted: the large photo is being decoded, which takes a good while.
        QVERIFY(QTest::qWaitFor([] { return core::decode_budget().held() > 0; }, 60000));
        loader->stop();
        const bool ended = loader->wait(30000);
        QTest::qWait(20);
        const QStringList lines = out.lines();
        QVERIFY(ended);
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY2(ready->isEmpty(), "the photo under way was handed on");
        QCOMPARE(loader->refused_count(), 0);
        QCOMPARE(core::decode_budget().held(), 0);
        for (const QString &line : lines)
            QVERIFY2(!line.startsWith(QStringLiteral("[thumbnails]")), qPrintable(line));
    }

    // Switching folders while the old one's decodes wait for memory: the interface thread does
    // not wait for the old loader, the old loader ends while the memory is still taken, and the
    // new folder's tiles come once there is memory, none of the old folder's among them.
    void a_folder_switch_does_not_wait_for_the_old_loader()
    {
        ListTab tab;
        tab.build();
        TileItems old_items, new_items;
        for (int i = 0; i < 40; ++i)
            old_items << file_tile(jpeg(QStringLiteral("switch_old%1.jpg").arg(i), 320, 240, Qt::red));
        for (int i = 0; i < 5; ++i)
            new_items << file_tile(jpeg(QStringLiteral("switch_new%1.jpg").arg(i), 320, 240, Qt::blue));
        BudgetTaken taken;
        QVERIFY(taken.ok());
        tab.next_items = old_items;
        Tab::_rebuild_view(tab);
        QPointer<_ThumbnailLoader> old_loader = Tab::loader(tab);
        QVERIFY(BudgetTaken::wait_for_waiting(1));

        QElapsedTimer t;
        t.start();
        tab.next_items = new_items;
        Tab::_rebuild_view(tab);
        // The old code waited twice for the old loader, 2 s each, and it never ended.
        QVERIFY2(t.elapsed() < 2000, qPrintable(QStringLiteral("the switch took %1 ms").arg(t.elapsed())));
        QVERIFY(Tab::loader(tab) && Tab::loader(tab) != old_loader);
        QTRY_VERIFY_WITH_TIMEOUT(old_loader.isNull(), 60000); // ended and deleted itself
        QCOMPARE(Tab::progress(tab)->value(), 0);

        taken.give_back();
        QTRY_VERIFY_WITH_TIMEOUT(!Tab::progress(tab), 20000);
        const TileItems &rows = Tab::model(tab)->items();
        QCOMPARE(rows.size(), new_items.size());
        for (const TileItem &r : rows)
            QVERIFY(r.icon && near(icon_colour(*r.icon), Qt::blue));
        QCOMPARE(core::decode_budget().held(), 0);
    }

    void tab_destroyed_mid_load()
    {
        SlowFile slow(_dir.filePath("slow_destroy.jpg"));
        QVERIFY(slow.ok());
        QPointer<_ThumbnailLoader> loader;
        {
            ListTab tab;
            tab.build();
            tab.next_items = {file_tile(slow.path()), file_tile(jpeg("after.jpg", 64, 48))};
            Tab::_rebuild_view(tab);
            loader = Tab::loader(tab);
            QVERIFY(slow.wait_reader());
        }
        // The tab is gone; the loader outlives it until its thread ends, then goes by itself.
        QVERIFY(loader && loader->stop_requested());
        QVERIFY(slow.feed());
        QTRY_VERIFY_WITH_TIMEOUT(loader.isNull(), 60000);
    }
};

QTEST_MAIN(TestThumbnailLoader)
#include "test_thumbnail_loader.moc"

// The preview pane of the photobook, photo print and canvas tabs: a clicked photo is read in a
// worker through the decode budget, the newest click is the one shown, and a photo that gives no
// picture leaves the pane empty with its name and the reason, never the photo shown before.
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QtTest>
#include <atomic>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base_tab_access.h"
#include "core/decode_budget.h"
#include "fixtures.h"
#include "print_tab_access.h"
#include "print_tabs.h"
#include "service_test.h"
#include "ui/canvas_tab.h"
#include "ui/photo_tab.h"
#include "ui/rename_tab.h"

using namespace ui;
using Tab = ui::BaseTabTestAccess;

namespace {

// The whole decode budget, held by the test until release() or its end: every decode waits.
class HeldBudget {
public:
    HeldBudget() { _held = core::decode_budget().acquire(core::decode_budget().total()); }
    ~HeldBudget() { release(); }
    bool ok() const { return _held; }
    void release()
    {
        if (_held)
            core::decode_budget().release(core::decode_budget().total());
        _held = false;
    }

private:
    bool _held = false;
};

// A FIFO named like a photo, and a thread that writes bytes into it once told to (or at its
// deadline, so that nothing waits on it for ever); joined at the end whatever happened.
class BlockingPhoto {
public:
    BlockingPhoto(const QString &path, const QByteArray &bytes) : _path(path)
    {
        _ok = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        if (!_ok)
            return;
        _writer = std::thread([this, bytes] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!_go.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // No reader yet: a writer's open without one fails, so it is tried until the deadline.
            int fd = -1;
            while (fd < 0 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
                fd = ::open(QFile::encodeName(_path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (fd < 0)
                return;
            ::fcntl(fd, F_SETFL, 0);
            qsizetype at = 0;
            while (at < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
                if (n <= 0)
                    break;
                at += n;
            }
            ::close(fd);
            _written = true;
        });
    }
    ~BlockingPhoto()
    {
        _go = true;
        if (_writer.joinable())
            _writer.join();
    }
    bool ok() const { return _ok; }
    void let_go() { _go = true; }
    bool written() const { return _written.load(); }

private:
    const QString _path;
    bool _ok = false;
    std::atomic_bool _go{false}, _written{false};
    std::thread _writer;
};

// What the pane says, without the zero-width spaces that let a long name wrap.
QString said(QLabel *pane) { return pane->text().remove(QChar(0x200B)); }

} // namespace

class TestPreviewReader : public testsupport::ServiceTest {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<BaseTab> _tab;
    QStringList _rows; // the photobook's tiles, by row

    QString jpeg(const QString &name, const QColor &colour, int w = 400, int h = 300)
    {
        const QString p = _dir->filePath(name);
        testsupport::make_jpeg(p, w, h, colour);
        return p;
    }
    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString p = _dir->filePath(name);
        testsupport::write_file(p, bytes);
        return p;
    }

    BaseTab &make_tab(const QString &kind)
    {
        if (kind == QLatin1String("photobook"))
            _tab = std::make_unique<RenameTab>();
        else if (kind == QLatin1String("photo"))
            _tab = std::make_unique<PhotoTab>();
        else
            _tab = std::make_unique<CanvasTab>();
        _tab->resize(1200, 800);
        _tab->show();
        _rows.clear();
        return *_tab;
    }
    // A click on the photo's tile: the photobook's list selects its row, a print tab's tile says
    // it was clicked.
    void click(const QString &path)
    {
        if (auto *print = qobject_cast<PrintTabBase *>(_tab.get())) {
            PrintTabBaseTestAccess::click_tile(*print, path);
            return;
        }
        if (!_rows.contains(path)) {
            _rows.append(path);
            TileItems items;
            for (const QString &p : _rows)
                items.append(TileItem::file(p, QFileInfo(p).fileName(), false));
            Tab::model(*_tab)->set_items(items);
        }
        Tab::view(*_tab)->setCurrentIndex(Tab::model(*_tab)->index(int(_rows.indexOf(path)), 0));
    }
    QColor shown_colour() const
    {
        const QPixmap &pix = Tab::_preview_source(*_tab);
        if (pix.isNull())
            return {};
        // Away from the marker square in the top-left corner.
        return pix.toImage().pixelColor(pix.width() / 2, pix.height() / 2);
    }
    static bool near(const QColor &a, const QColor &b)
    {
        return a.isValid() && std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40
            && std::abs(a.blue() - b.blue()) < 40;
    }
    static void tabs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("photobook") << "photobook";
        QTest::newRow("photo print") << "photo";
        QTest::newRow("canvas") << "canvas";
    }

private Q_SLOTS:
    void initTestCase()
    {
        ServiceTest::initTestCase();
        QVERIFY(testsupport::start_print_tab_tests(service()));
    }
    void init()
    {
        ServiceTest::init();
        testsupport::start_print_tab_test(service());
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY2(_dir->isValid(), qPrintable(_dir->errorString()));
    }
    void cleanup()
    {
        _tab.reset();
        // No reader of this test may still hold the budget or a file of its folder.
        QVERIFY(ThumbnailReader::stop_all_and_wait(20000));
        _dir.reset();
        ServiceTest::cleanup();
    }

    void preview_is_read_off_the_interface_thread_data() { tabs_data(); }
    void preview_is_read_off_the_interface_thread()
    {
        QFETCH(QString, kind);
        make_tab(kind);
        const QString photo = jpeg("IMG_0001.jpg", Qt::blue, 4000, 3000);
        HeldBudget budget;
        QVERIFY(budget.ok());
        click(photo);
        // Its decode waits for the budget in the worker; the window goes on meanwhile.
        QVERIFY(Tab::_preview_source(*_tab).isNull());
        QTRY_VERIFY_WITH_TIMEOUT(said(Tab::preview(*_tab)).contains(QStringLiteral("Загрузка превью")), 10000);
        QVERIFY(said(Tab::preview(*_tab)).contains(QStringLiteral("IMG_0001.jpg")));
        budget.release();
        QTRY_VERIFY_WITH_TIMEOUT(!Tab::_preview_source(*_tab).isNull(), 20000);
        // Read into the preview box, not at full size, and shown fitted to the label.
        QCOMPARE(Tab::_preview_source(*_tab).size(), QSize(800, 600));
        QVERIFY(near(shown_colour(), Qt::blue));
        QVERIFY(!Tab::preview(*_tab)->pixmap().isNull());
    }

    void newest_click_wins_over_a_blocked_older_one_data() { tabs_data(); }
    void newest_click_wins_over_a_blocked_older_one()
    {
        QFETCH(QString, kind);
        make_tab(kind);
        const QString first = jpeg("first.jpg", Qt::green);
        const QString newest = jpeg("newest.jpg", Qt::blue);
        QByteArray red;
        {
            const QString p = jpeg("red.jpg", Qt::red);
            red = testsupport::read_file(p);
        }
        // A photo on a slow source: its read stays blocked until the test lets it go.
        const QString slow = _dir->filePath("slow.jpg");
        BlockingPhoto blocking(slow, red);
        QVERIFY(blocking.ok());

        click(first);
        QTRY_VERIFY_WITH_TIMEOUT(near(shown_colour(), Qt::green), 20000);
        click(slow);
        QTRY_VERIFY_WITH_TIMEOUT(said(Tab::preview(*_tab)).contains(QStringLiteral("slow.jpg")), 10000);
        QVERIFY(Tab::_preview_source(*_tab).isNull()); // not the green one any more
        click(newest);
        QTRY_VERIFY_WITH_TIMEOUT(near(shown_colour(), Qt::blue), 20000);
        // The older read ends only now, after the newer one was shown: it shows nothing.
        blocking.let_go();
        QTRY_VERIFY_WITH_TIMEOUT(blocking.written(), 20000);
        QVERIFY(ThumbnailReader::stop_all_and_wait(20000));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(near(shown_colour(), Qt::blue));
    }

    void refused_photo_shows_its_name_and_reason_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        const QByteArray declared = testsupport::progressive_jpeg(16, 16, 45000, 45000);
        const QByteArray scans = testsupport::jpeg_with_scans(testsupport::progressive_jpeg(64, 48), 22000);
        const QByteArray png = testsupport::png_declaring(9000, 9000, 6, false);
        const QByteArray text = "not a photo at all";
        const QByteArray cut = testsupport::progressive_jpeg(64, 48).left(40);
        for (const char *kind : {"photobook", "photo", "canvas"}) {
            const QByteArray k(kind);
            QTest::newRow(k + " JPEG declaring 45000x45000")
                << kind << declared << QStringLiteral("Изображение 45000×45000 пикс. слишком большое для просмотра");
            QTest::newRow(k + " 22,000 scans") << kind << scans << QStringLiteral("больше 300 проходов");
            QTest::newRow(k + " PNG over the budget")
                << kind << png << QStringLiteral("Изображение 9000×9000 пикс. слишком большое для просмотра");
            QTest::newRow(k + " not an image") << kind << text << QStringLiteral("не читается как изображение JPEG или PNG");
            QTest::newRow(k + " cut header") << kind << cut << QStringLiteral("не читается как изображение JPEG или PNG");
        }
    }
    void refused_photo_shows_its_name_and_reason()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        make_tab(kind);
        const QString earlier = jpeg("earlier.jpg", Qt::green);
        const QString refused = file("ОТКАЗ_0042.jpg", bytes);
        click(earlier);
        QTRY_VERIFY_WITH_TIMEOUT(near(shown_colour(), Qt::green), 20000);
        click(refused);
        QLabel *pane = Tab::preview(*_tab);
        QTRY_VERIFY_WITH_TIMEOUT(said(pane).contains(reason), 20000);
        QVERIFY2(said(pane).startsWith(QStringLiteral("ОТКАЗ_0042.jpg\n")), qPrintable(said(pane)));
        QVERIFY(pane->pixmap().isNull());
        QVERIFY(Tab::_preview_source(*_tab).isNull());
        // A resize fits no earlier picture back in.
        Tab::_update_preview_scaled(*_tab);
        QVERIFY(pane->pixmap().isNull());
        // The next photo shows again.
        click(earlier);
        QTRY_VERIFY_WITH_TIMEOUT(near(shown_colour(), Qt::green), 20000);
    }
};

QTEST_MAIN(TestPreviewReader)
#include "test_preview_reader.moc"

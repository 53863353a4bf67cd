// The SVG icon loader: recolouring, rendering, failures and the shipped drawings.
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include "capture.h"
#include "fixtures.h"
#include "ui/icons.h"

using namespace ui;

namespace {
// QIcon::pixmap may return less than the size asked for, and a null icon gives a null image, so
// callers compare img.size() before they trust any pixel.
QImage image_of(const QIcon &icon, int size) { return icon.pixmap(size, size).toImage(); }

const QByteArray HALF_LEFT = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">"
                             "<rect x=\"0\" y=\"0\" width=\"12\" height=\"24\" fill=\"currentColor\"/></svg>";
} // namespace

// One temporary folder serves the whole run and is not emptied between tests. Each test therefore
// writes under file names of its own, and a new test must not reuse one by accident.
class TestIcons : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

    // A failed QVERIFY here records the failure but returns only from this helper, so the calling
    // test still runs on.
    void write(const QString &name, const QByteArray &bytes)
    {
        QVERIFY(testsupport::write_file(_dir.path() + QLatin1Char('/') + name, bytes));
    }

private Q_SLOTS:
    // Runs before every test and every data row, which undoes the switch to the shipped folder
    // made by shipped_icons and shortcut_icons.
    void init() { _set_icons_dir(_dir.path()); }

    void folder_is_assets_icons()
    {
        // The loader already points at the temporary folder here, so this also requires that
        // _get_assets_dir() ignores that override.
        QVERIFY(_get_assets_dir().endsWith(QStringLiteral("/assets/icons")));
        QVERIFY(QFileInfo::exists(_get_assets_dir() + QStringLiteral("/folder_thin.svg")));
    }

    void shipped_icons_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *n : {"edit-3", "check-circle", "send", "rotate-ccw", "folder_thin", "wallet", "logout"})
            QTest::newRow(n) << QString::fromLatin1(n);
    }
    // Every drawing the interface asks for renders in the caller's colour on a clear background.
    void shipped_icons()
    {
        QFETCH(QString, name);
        _set_icons_dir(_get_assets_dir());
        for (int size : {13, 96}) {
            const QImage img = image_of(load_icon(name, size, QStringLiteral("#ff0000")), size);
            QCOMPARE(img.size(), QSize(size, size));
            QCOMPARE(img.pixelColor(0, 0).alpha(), 0);
            QCOMPARE(img.pixelColor(size - 1, size - 1).alpha(), 0);
            int painted = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    const QColor c = img.pixelColor(x, y);
                    // Faint edge pixels count as painted although their colour goes unchecked.
                    // Without this count a blank image would pass, as the colour check would never
                    // run.
                    if (c.alpha() > 0)
                        ++painted;
                    // At alpha 128 one stored step is worth about 2 of 255, well within the
                    // margins. At alpha 10 it is worth about 25, so a single rounding step would
                    // break the limit of 16.
                    if (c.alpha() >= 128) // edges below that lose precision to premultiplication
                        QVERIFY2(c.red() > 240 && c.green() < 16 && c.blue() < 16, qPrintable(name));
                }
            QVERIFY2(painted > 0, qPrintable(name));
        }
    }

    void shortcut_icons()
    {
        _set_icons_dir(_get_assets_dir());
        for (const QIcon &icon : {icon_edit_white(), icon_check_white(), icon_send_white(), icon_rotate_dim()}) {
            QVERIFY(!icon.isNull());
            // value(0) yields an invalid QSize when the icon has no sizes, so that case fails the
            // comparison instead of reading past the list.
            QCOMPARE(icon.availableSizes().value(0), QSize(18, 18));
        }
    }

    void missing_file_is_silent()
    {
        testsupport::StreamCapture out;
        const QIcon icon = load_icon(QStringLiteral("nothing-here"), 18, QStringLiteral("#fff"));
        QCOMPARE(out.text(), QString());
        QVERIFY(icon.isNull());
    }

    void failures_print_one_line_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("line_start");
        // This row's expected text stops before the reason, which is left open. The other two rows
        // end in a newline and so fix the whole line.
        QTest::newRow("bad utf-8") << "bad" << QByteArray("<svg>\xff\xfe</svg>") << "[ICONS] Failed to read bad.svg: ";
        QTest::newRow("empty") << "empty" << QByteArray()
                               << "[ICONS] Invalid SVG renderer for empty (size=13, color=#12ab34)\n";
        QTest::newRow("not svg") << "junk" << QByteArray("hello")
                                 << "[ICONS] Invalid SVG renderer for junk (size=13, color=#12ab34)\n";
    }
    void failures_print_one_line()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, line_start);
        write(name + QStringLiteral(".svg"), bytes);
        testsupport::StreamCapture out;
        const QIcon first = load_icon(name, 13, QStringLiteral("#12ab34"));
        const QIcon second = load_icon(name, 13, QStringLiteral("#12ab34"));
        // Skipping empty parts drops the piece after the last newline; otherwise two messages
        // would count as three lines.
        const QStringList lines = out.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(first.isNull());
        QVERIFY(second.isNull());
        QCOMPARE(lines.size(), 2); // nothing is cached, the failure repeats
        // The split removed the newline, so it is put back for the rows whose expected text ends
        // with one.
        for (const QString &line : lines)
            QVERIFY2((line + QLatin1Char('\n')).startsWith(line_start), qPrintable(line));
    }

    void folder_in_place_of_file()
    {
        // A directory with the icon's file name exists but cannot be read as a file, so it must be
        // reported, unlike a missing file.
        QVERIFY(QDir(_dir.path()).mkpath(QStringLiteral("dir.svg")));
        testsupport::StreamCapture out;
        QVERIFY(load_icon(QStringLiteral("dir"), 18, QStringLiteral("#fff")).isNull());
        QVERIFY(out.text().startsWith(QStringLiteral("[ICONS] Failed to read dir.svg: ")));
    }

    void recolours_every_current_color()
    {
        // The view box is 40 units drawn at 40 px, so one unit is one pixel. The outline's strokes
        // cover x 12 to 16 and 18 to 22, which leaves 16 to 18 clear for the sample at 17.
        write(QStringLiteral("mix.svg"),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 40 40\">"
              "<rect x=\"0\" y=\"0\" width=\"10\" height=\"40\" fill=\"currentColor\"/>"
              "<rect x=\"14\" y=\"4\" width=\"6\" height=\"32\" fill=\"none\" stroke=\"currentColor\" "
              "stroke-width=\"4\"/>"
              "<rect x=\"24\" y=\"0\" width=\"6\" height=\"40\" fill=\"#0000ff\"/>"
              "<rect x=\"32\" y=\"0\" width=\"8\" height=\"40\" fill=\"CurrentColor\"/></svg>");
        const QImage img = image_of(load_icon(QStringLiteral("mix"), 40, QStringLiteral("#00ff00")), 40);
        QCOMPARE(img.pixelColor(5, 20), QColor(0, 255, 0));   // fill
        QCOMPARE(img.pixelColor(14, 20), QColor(0, 255, 0));  // stroke
        QCOMPARE(img.pixelColor(17, 20).alpha(), 0);          // inside the stroked outline
        QCOMPARE(img.pixelColor(27, 20), QColor(0, 0, 255));  // its own colour stays
        QVERIFY(img.pixelColor(36, 20) != QColor(0, 255, 0)); // other letter case is not replaced
    }

    void reads_file_afresh_each_call()
    {
        write(QStringLiteral("swap.svg"), HALF_LEFT);
        const QImage before = image_of(load_icon(QStringLiteral("swap"), 24, QStringLiteral("#ff0000")), 24);
        write(QStringLiteral("swap.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">"
                                          "<rect x=\"12\" y=\"0\" width=\"12\" height=\"24\" fill=\"currentColor\"/></svg>");
        // Name, size and colour match the first call, so a cache keyed on them would return the
        // old left half and fail below.
        const QImage after = image_of(load_icon(QStringLiteral("swap"), 24, QStringLiteral("#ff0000")), 24);
        QCOMPARE(before.pixelColor(2, 12).alpha(), 255);
        QCOMPARE(before.pixelColor(20, 12).alpha(), 0);
        QCOMPARE(after.pixelColor(2, 12).alpha(), 0);
        QCOMPARE(after.pixelColor(20, 12).alpha(), 255);
    }

    void view_box_fills_pixmap_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("13") << 13;
        QTest::newRow("96") << 96;
    }
    void view_box_fills_pixmap()
    {
        QFETCH(int, size);
        write(QStringLiteral("half.svg"), HALF_LEFT);
        const QImage img = image_of(load_icon(QStringLiteral("half"), size, QStringLiteral("#ff0000")), size);
        QCOMPARE(img.size(), QSize(size, size));
        QCOMPARE(img.pixelColor(0, 0), QColor(255, 0, 0));
        QCOMPARE(img.pixelColor(0, size - 1), QColor(255, 0, 0));
        // At size 13 the edge falls at 6.5 and pixel 6 is only partly covered, so the samples are
        // 4 and 8. At 96 the edge is at 48 and they are 46 and 50.
        QCOMPARE(img.pixelColor(size / 2 - 2, size / 2), QColor(255, 0, 0));
        QCOMPARE(img.pixelColor(size / 2 + 2, size / 2).alpha(), 0);
        QCOMPARE(img.pixelColor(size - 1, 0).alpha(), 0);
    }
};

QTEST_MAIN(TestIcons)
#include "test_icons.moc"

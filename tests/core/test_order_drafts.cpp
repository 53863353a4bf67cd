/*
 * Checks how photo and canvas order drafts are written to JSON and read back through the core
 * save, load and clear calls. Tests either save an order and compare the file byte for byte, or
 * write hand-made JSON into the data folder and compare what the load returns, usually squeezed
 * into a short text by _shape. The draft paths hang off a temporary home that init replaces before
 * each test and data row, so no draft carries over. The photos that drafts point to lie in a
 * separate folder shared by the whole run.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "core/canvas_session.h"
#include "core/photo_session.h"
#include "fixtures.h"

using core::CanvasOrder;
using core::CanvasPosition;
using core::PhotoOrder;
using core::PhotoPosition;

namespace {

// "format:count,format:count" of a loaded photo order.
QString _shape(const PhotoOrder &o)
{
    QStringList parts;
    for (const PhotoPosition &p : o.positions) {
        // A count that disagrees with the file list yields a text no expected shape equals, so the
        // comparison fails and prints the reason.
        if (p.photo_count != p.files.size())
            return "count differs from files";
        parts << p.format + ":" + QString::number(p.photo_count);
    }
    return parts.join(",");
}

// Canvas positions carry a folder and a stored count instead of a file list, so there is nothing
// to cross-check here.
QString _shape(const CanvasOrder &o)
{
    QStringList parts;
    for (const CanvasPosition &p : o.positions)
        parts << p.format + ":" + QString::number(p.photo_count);
    return parts.join(",");
}

} // namespace

class TestOrderDrafts : public QObject {
    Q_OBJECT
    std::unique_ptr<testsupport::TempHome> _home;
    // Lives as long as the test object, so photos stay from one test to the next; tests that need
    // a photo gone remove it themselves.
    QTemporaryDir _photos;

    QString _photo_path() const { return _home->data_dir() + "/photo_order.json"; }
    QString _canvas_path() const { return _home->data_dir() + "/canvas_order.json"; }
    QString _p(const QString &name) const { return _photos.filePath(name); }
    // Gives the path back so that a test can create a photo and put it in an order in one step.
    // The content is no real JPEG; these tests need only that the file exists.
    QString _touch(const QString &name) const
    {
        testsupport::write_file(_p(name), "jpeg");
        return _p(name);
    }

private Q_SLOTS:
    void init()
    {
        // make_unique runs before the assignment drops the old value, so without this reset the
        // new home would be built while the old one still exists.
        _home.reset();
        _home = std::make_unique<testsupport::TempHome>();
    }
    // init only clears the home of the test before it, so the last one is released here.
    void cleanupTestCase() { _home.reset(); }

    void photo_round_trip()
    {
        const QString a = _touch(QStringLiteral("Фото 1.jpg")), b = _touch("b.jpg"), c = _touch("c.JPG");
        PhotoOrder order;
        order.paper_type = "fuji_lustre";
        order.material = "foam";
        // The counts 99 and 0 are wrong on purpose. They are not written to the file, and the load
        // takes the count from the files instead, giving 2 and 1.
        order.positions = {{"15x20", {a, b}, 99}, {"10x15", {c}, 0}};
        QVERIFY(core::save_photo_order(order));

        // Pins key order, two-space indent, unescaped Cyrillic and the missing final line break.
        // The three-argument arg fills all places in one pass, so a percent sign in a path is not
        // taken for another place.
        const QString expected =
            QStringLiteral(
                "{\n  \"paper_type\": \"fuji_lustre\",\n  \"material\": \"foam\",\n  \"positions\": [\n"
                "    {\n      \"format\": \"15x20\",\n      \"files\": [\n        \"%1\",\n        \"%2\"\n      ]\n    },\n"
                "    {\n      \"format\": \"10x15\",\n      \"files\": [\n        \"%3\"\n      ]\n    }\n  ]\n}")
                .arg(a, b, c);
        QCOMPARE(testsupport::read_file(_photo_path()), expected.toUtf8());

        const PhotoOrder loaded = core::load_photo_order();
        QCOMPARE(loaded.paper_type, order.paper_type);
        QCOMPARE(loaded.material, QString("foam"));
        QCOMPARE(_shape(loaded), QString("15x20:2,10x15:1"));
        QCOMPARE(loaded.positions[0].files, (QStringList{a, b}));
    }

    void vanished_files_are_dropped()
    {
        const QString a = _touch("v1.jpg"), b = _touch("v2.jpg"), c = _touch("v3.jpg"), d = _touch("v4.jpg");
        PhotoOrder order;
        // Photo a is listed twice and both entries must go: {a, b, a} becomes {b} with count 1.
        // The 20x30 position loses its only photo and disappears, while 30x45 is untouched.
        order.positions = {{"10x15", {a, b, a}, 3}, {"20x30", {c}, 1}, {"30x45", {d}, 1}};
        QVERIFY(core::save_photo_order(order));
        QVERIFY(QFile::remove(a));
        QVERIFY(QFile::remove(c));
        const PhotoOrder loaded = core::load_photo_order();
        QCOMPARE(_shape(loaded), QString("10x15:1,30x45:1"));
        QCOMPARE(loaded.positions[0].files, QStringList{b});
    }

    void photo_draft_contents_data()
    {
        QTest::addColumn<QString>("json");  // %1 stands for an existing photo
        QTest::addColumn<QString>("paper"); // "<none>" for none
        QTest::addColumn<QString>("material");
        QTest::addColumn<QString>("shape");
        // The one valid position most rows end with; its survival shows that a bad neighbour is
        // skipped alone and does not spoil the list.
        const QString pos = "{\"format\": \"10x15\", \"files\": [\"%1\"]}";
        QTest::newRow("older layout skipped")
            << "{\"paper_type\": \"fuji_glossy\", \"material\": \"vinyl\", \"positions\": [{\"folder\": \"/x\", \"photo_count\": 3}, "
                   + pos + "]}"
            << "fuji_glossy"
            << "vinyl"
            << "10x15:1";
        // A position without a format is dropped even though its photo exists.
        QTest::newRow("no format skipped") << "{\"positions\": [{\"files\": [\"%1\"]}, " + pos + "]}"
                                           << "<none>"
                                           << "none"
                                           << "10x15:1";
        QTest::newRow("unknown material kept") << "{\"material\": \"gold\"}"
                                               << "<none>"
                                               << "gold"
                                               << "";
        // 3000 repeats plus one give 3001 entries of the same photo. The load neither merges
        // positions of equal format, nor removes repeated paths, nor cuts the list.
        QTest::newRow("same format twice, over the limit")
            << "{\"positions\": [" + pos + ", {\"format\": \"10x15\", \"files\": [" + QString("\"%1\",").repeated(3000)
                   + "\"%1\"]}]}"
            << "<none>"
            << "none"
            << "10x15:1,10x15:3001";
        // Each wrong type costs only its own part: a numeric paper type reads as none, and the
        // positions with text for files, a number as a file, a numeric format or no object at all
        // are dropped.
        QTest::newRow("odd values") << "{\"paper_type\": 5, \"positions\": [{\"format\": \"10x15\", \"files\": \"%1\"}, "
                                       "{\"format\": \"10x15\", \"files\": [7]}, {\"format\": 3, \"files\": [\"%1\"]}, 4, "
                                           + pos + "]}"
                                    << "<none>"
                                    << "none"
                                    << "10x15:1";
        // An object in place of the list gives no positions, yet the paper type beside it is still
        // read.
        QTest::newRow("positions not a list") << "{\"paper_type\": \"fuji_lustre\", \"positions\": {}}"
                                              << "fuji_lustre"
                                              << "none"
                                              << "";
    }

    void photo_draft_contents()
    {
        QFETCH(QString, json);
        QFETCH(QString, paper);
        QFETCH(QString, material);
        QFETCH(QString, shape);
        // The photo is created before the load, since positions whose files are missing would be
        // dropped and hide what the row is about.
        QVERIFY(testsupport::write_file(_photo_path(), QString(json).replace("%1", _touch("x.jpg")).toUtf8()));
        const PhotoOrder loaded = core::load_photo_order();
        QCOMPARE(loaded.paper_type.value_or("<none>"), paper);
        QCOMPARE(loaded.material, material);
        QCOMPARE(_shape(loaded), shape);
    }

    void broken_files_load_empty_data()
    {
        QTest::addColumn<QByteArray>("bytes"); // empty with missing set: no file at all
        QTest::addColumn<bool>("missing");
        // Holds non-default values and a position complete enough for a canvas draft, so a loader
        // that kept part of a damaged file would return something other than an empty order.
        const QByteArray good =
            "{\"paper_type\": \"fuji_lustre\", \"material\": \"foam\", \"positions\": [{\"format\": \"A4\", \"folder\": \"/x\", \"photo_count\": 2}]}";
        QTest::newRow("missing") << QByteArray() << true;
        QTest::newRow("empty") << QByteArray() << false;
        // Cuts the three closing brackets, leaving every value present but the JSON unfinished.
        QTest::newRow("cut short") << good.left(good.size() - 3) << false;
        // The bytes C0 AF are never valid in UTF-8. They sit inside a string, so the JSON around
        // them is well formed and only the encoding is wrong.
        QTest::newRow("not utf-8") << QByteArray("{\"material\": \"f") + "\xC0\xAF" + "\"}" << false;
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF") + good << false;
        QTest::newRow("array") << QByteArray("[1, 2]") << false;
        // Takes off the last brace, adds a deeply nested extra key and closes the object again.
        // The good values come first and must still not be returned.
        QTest::newRow("nested past the limit") << good.chopped(1) + ", \"x\": " + testsupport::nested_json() + "}" << false;
    }

    void broken_files_load_empty()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, missing);
        if (!missing) {
            QVERIFY(testsupport::write_file(_photo_path(), bytes));
            QVERIFY(testsupport::write_file(_canvas_path(), bytes));
        }
        // Both loaders get the same bytes, and equality with a default order covers every field
        // that the comparison looks at.
        QCOMPARE(core::load_photo_order(), PhotoOrder{});
        QCOMPARE(core::load_canvas_order(), CanvasOrder{});
    }

    void canvas_round_trip()
    {
        CanvasOrder order;
        order.positions = {{"A3", QStringLiteral("/фото/гone"), 4}, {"A5", "/two", 1}};
        QVERIFY(core::save_canvas_order(order));
        QCOMPARE(
            testsupport::read_file(_canvas_path()),
            QStringLiteral("{\n  \"positions\": [\n    {\n      \"format\": \"A3\",\n      \"folder\": \"/фото/гone\",\n"
                           "      \"photo_count\": 4\n    },\n    {\n      \"format\": \"A5\",\n      \"folder\": \"/two\",\n"
                           "      \"photo_count\": 1\n    }\n  ]\n}")
                .toUtf8());
        QCOMPARE(core::load_canvas_order(), order); // folders are not checked
    }

    void canvas_counts_data()
    {
        QTest::addColumn<QString>("position");
        QTest::addColumn<QString>("shape"); // empty: dropped
        // An absent count reads as 0 and keeps the position, unlike the null count further down,
        // which drops it.
        QTest::newRow("no count") << "{\"format\": \"A4\", \"folder\": \"/x\"}"
                                  << "A4:0";
        QTest::newRow("digits") << "{\"format\": \"A4\", \"folder\": \"/x\", \"photo_count\": \"12\"}"
                                << "A4:12";
        QTest::newRow("signed with blanks") << "{\"format\": \"A4\", \"folder\": \"/x\", \"photo_count\": \" -3 \"}"
                                            << "A4:-3";
        // A JSON number is cut towards zero, 7.9 to 7, while the same kind of value as text,
        // "7.5", is refused.
        QTest::newRow("fraction") << "{\"format\": \"A4\", \"folder\": \"/x\", \"photo_count\": 7.9}"
                                  << "A4:7";
        QTest::newRow("wrong text") << "{\"format\": \"A4\", \"folder\": \"/x\", \"photo_count\": \"7.5\"}"
                                    << "";
        QTest::newRow("word") << "{\"format\": \"A4\", \"folder\": \"/x\", \"photo_count\": \"abc\"}"
                              << "";
        // This is 2^64 - 1, too large for a signed 64-bit count; the position is dropped instead
        // of wrapping or being clamped.
        QTest::newRow("past 64-bit range") << "{\"format\": \"A4\", \"folder\": \"/x\", \"photo_count\": 18446744073709551615}"
                                           << "";
        QTest::newRow("null") << "{\"format\": \"A4\", \"folder\": \"/x\", \"photo_count\": null}"
                              << "";
        QTest::newRow("no folder") << "{\"format\": \"A4\", \"photo_count\": 2}"
                                   << "";
        QTest::newRow("no format") << "{\"folder\": \"/x\", \"photo_count\": 2}"
                                   << "";
        // Neither the letter case of the format nor the size of the count is checked on load.
        QTest::newRow("any format") << "{\"format\": \"a4\", \"folder\": \"/x\", \"photo_count\": 1000}"
                                    << "a4:1000";
    }

    void canvas_counts()
    {
        QFETCH(QString, position);
        QFETCH(QString, shape);
        // The leading A2 position is always valid, so a dropped second position can be told from a
        // load that failed as a whole.
        const QString json = "{\"positions\": [{\"format\": \"A2\", \"folder\": \"/y\", \"photo_count\": 1}, %1]}";
        QVERIFY(testsupport::write_file(_canvas_path(), json.arg(position).toUtf8()));
        QCOMPARE(_shape(core::load_canvas_order()), shape.isEmpty() ? QString("A2:1") : "A2:1," + shape);
    }

    void saving_edges()
    {
        // The data folder does not exist yet, so the first save has to create it.
        QVERIFY(!QFileInfo::exists(_home->data_dir()));
        QVERIFY(core::save_photo_order(PhotoOrder{}));
        QCOMPARE(testsupport::read_file(_photo_path()),
                 QByteArray("{\n  \"paper_type\": null,\n  \"material\": \"none\",\n  \"positions\": []\n}"));
        QVERIFY(core::save_canvas_order(CanvasOrder{}));
        QCOMPARE(testsupport::read_file(_canvas_path()), QByteArray("{\n  \"positions\": []\n}"));

        // A null order is refused, and the canvas draft saved above keeps its content.
        QVERIFY(!core::save_photo_order(nullptr));
        QVERIFY(!core::save_canvas_order(nullptr));
        QCOMPARE(testsupport::read_file(_canvas_path()), QByteArray("{\n  \"positions\": []\n}"));

        // Putting a folder where the file belongs makes the write fail whatever rights the user
        // has; the save must report that.
        QVERIFY(QFile::remove(_photo_path()));
        QVERIFY(QDir().mkpath(_photo_path()));
        QVERIFY(!core::save_photo_order(PhotoOrder{}));
    }

    void clearing()
    {
        // Clearing when there is no draft counts as success, because the wanted state is already
        // reached.
        QVERIFY(core::clear_photo_order());
        QVERIFY(core::clear_canvas_order());
        QVERIFY(core::save_photo_order(PhotoOrder{}));
        QVERIFY(core::save_canvas_order(CanvasOrder{}));
        QVERIFY(core::clear_photo_order());
        QVERIFY(core::clear_canvas_order());
        QVERIFY(!QFileInfo::exists(_photo_path()));
        QVERIFY(!QFileInfo::exists(_canvas_path()));

        // Clearing removes files only: a folder on the draft's path makes it return false and is
        // left in place.
        QVERIFY(QDir().mkpath(_photo_path()));
        QVERIFY(QDir().mkpath(_canvas_path()));
        QVERIFY(!core::clear_photo_order());
        QVERIFY(!core::clear_canvas_order());
        QVERIFY(QFileInfo(_photo_path()).isDir());
        QVERIFY(QFileInfo(_canvas_path()).isDir());
        // A folder at the path is no draft: the loads give empty orders.
        QCOMPARE(core::load_photo_order(), PhotoOrder{});
        QCOMPARE(core::load_canvas_order(), CanvasOrder{});
    }
};

QTEST_GUILESS_MAIN(TestOrderDrafts)
#include "test_order_drafts.moc"

/*
 * Checks how order manifests are loaded, saved, appended to, counted and summarised, by running
 * the core functions against real files under a throwaway home. Tests that touch disk usually
 * plant a file, call one function, then compare its result and the bytes left behind. Loading is
 * expected to be lenient, turning bad content into an empty manifest, while appending must refuse
 * such content and leave it alone. The table-driven tests take their rows from the slot of the
 * same name ending in _data, where a null byte array stands for a missing file or an omitted
 * argument.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <memory>

#include "core/order_manifest.h"
#include "fixtures.h"

using core::Json;
using testsupport::TempHome;

namespace {

Json _j(const char *text) { return Json::parse(text); }

QByteArray _read(const QString &path) { return testsupport::read_file(path); }

} // namespace

class TestOrderManifest : public QObject {
    Q_OBJECT

private:
    // Replaced for every test and every data row, so no files carry over between them. The path
    // helpers below dereference it and are usable only between init() and cleanup().
    std::unique_ptr<TempHome> _home;
    QString _order() const { return _home->data_dir() + QStringLiteral("/orders/order_001"); }
    QString _file() const { return _order() + QStringLiteral("/manifest.json"); }
    // Has to match the temporary name the save really uses. With another name, the checks that no
    // temporary remains would pass without proving anything, and the blocking folder in
    // failed_save_keeps_old_manifest() would block nothing.
    QString _tmp() const { return _order() + QStringLiteral("/manifest.json.tmp"); }

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, with cleanup()
    // after each.
    void init() { _home = std::make_unique<TempHome>(); }
    void cleanup() { _home.reset(); }

    void load_data()
    {
        QTest::addColumn<QByteArray>("content"); // null: no file
        QTest::addColumn<QByteArray>("items");
        QTest::addColumn<qint64>("total");
        QTest::newRow("no file") << QByteArray() << QByteArray("[]") << qint64(0);
        QTest::newRow("array") << QByteArray("[{\"type\":\"photo\"}]") << QByteArray("[]") << qint64(0);
        // The JSON after the mark is valid, so the empty result shows that the mark alone makes
        // the content unusable.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"items\":[1],\"price_total\":5}") << QByteArray("[]")
                                         << qint64(0);
        QTest::newRow("not UTF-8") << QByteArray("{\"items\":[\"\xff\"],\"price_total\":5}") << QByteArray("[]") << qint64(0);
        QTest::newRow("not JSON") << QByteArray("{\"items\":[") << QByteArray("[]") << qint64(0);
        QTest::newRow("nested past the limit") << testsupport::nested_json("items") << QByteArray("[]") << qint64(0);
        QTest::newRow("wrong members") << QByteArray("{\"items\":{\"a\":1},\"price_total\":\"1500\"}") << QByteArray("[]")
                                       << qint64(0);
        // The value is whole but written as a floating-point number. Only integers are accepted as
        // a total, so 1500.0 gives 0, not 1500.
        QTest::newRow("fractional total") << QByteArray("{\"items\":[],\"price_total\":1500.0}") << QByteArray("[]")
                                          << qint64(0);
        // This is the largest unsigned 64-bit value, beyond what qint64 can hold. It must become 0
        // and not wrap to -1. The missing list also becomes an empty one.
        QTest::newRow("total too large") << QByteArray("{\"price_total\":18446744073709551615}") << QByteArray("[]")
                                         << qint64(0);
        // Loading does not validate elements: a number, a string and an object all come through in
        // order. The unknown member "extra" is dropped, and a negative total is kept.
        QTest::newRow("elements as they are")
            << QByteArray("{\"extra\":true,\"items\":[1,\"x\",{\"type\":\"canvas\",\"format\":\"A4\"}],\"price_total\":-7}")
            << QByteArray("[1,\"x\",{\"type\":\"canvas\",\"format\":\"A4\"}]") << qint64(-7);
    }
    void load()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, items);
        QFETCH(qint64, total);
        // A null array skips the write, leaving no order folder at all, which differs from an
        // empty file.
        if (!content.isNull())
            QVERIFY(testsupport::write_file(_file(), content));
        const Json m = core::load_manifest(_order());
        // The comparison is on dumped text, so member order matters: items must be inserted before
        // price_total to match what the loader builds.
        Json expected = Json::object();
        expected["items"] = Json::parse(items.constData());
        expected["price_total"] = total;
        QCOMPARE(QString::fromStdString(m.dump()), QString::fromStdString(expected.dump()));
    }

    void load_without_folder_and_independent_copies()
    {
        QCOMPARE(QString::fromStdString(core::load_manifest(std::nullopt).dump()),
                 QStringLiteral("{\"items\":[],\"price_total\":0}"));
        QVERIFY(testsupport::write_file(_file(), "{\"items\":[{\"type\":\"book\"}],\"price_total\":10}"));
        Json a = core::load_manifest(_order());
        const Json b = core::load_manifest(_order());
        // Changes one result deeply and at the top level, then checks the other. It would fail if
        // the two loads shared nested data, for example through a cache.
        a["items"][0]["type"] = "photo";
        a["price_total"] = 99;
        QCOMPARE(b["items"][0]["type"].get<std::string>(), std::string("book"));
        QCOMPARE(b["price_total"].get<qint64>(), qint64(10));
    }

    void save_form_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("items and total, extras dropped")
            << QByteArray("{\"price_total\":1200,\"order_name\":\"Выпуск\",\"items\":[{\"type\":\"photo\","
                          "\"folder_name\":\"10x15 фото\",\"quantity\":2},[]]}")
            << QByteArray("{\n  \"items\": [\n    {\n      \"type\": \"photo\",\n      \"folder_name\": \"10x15 фото\",\n"
                          "      \"quantity\": 2\n    },\n    []\n  ],\n  \"price_total\": 1200\n}");
        QTest::newRow("wrong members become defaults") << QByteArray("{\"items\":\"none\",\"price_total\":12.5}")
                                                       << QByteArray("{\n  \"items\": [],\n  \"price_total\": 0\n}");
    }
    void save_form()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QByteArray, written);
        // The order folder does not exist yet: the save makes it.
        QVERIFY(core::save_manifest(_order(), Json::parse(manifest.constData())));
        // Compares raw bytes, not parsed JSON, so a change of indentation or escaping fails here
        // even when the data is equal.
        QCOMPARE(_read(_file()), written);
        QVERIFY(!QFile::exists(_tmp()));
        QCOMPARE(core::manifest_path(_order()), _file());
    }

    void save_refuses_bad_arguments()
    {
        QVERIFY(!core::save_manifest(std::nullopt, _j("{\"items\":[]}")));
        QVERIFY(!core::save_manifest(_order(), _j("[1,2]")));
        // The refusal must come before any folder is created, so even the data directory is still
        // absent.
        QVERIFY(!QFileInfo::exists(_home->data_dir()));
    }

    void failed_save_keeps_old_manifest()
    {
        const QByteArray old = "{\"items\":[{\"type\":\"canvas\"}],\"price_total\":300}";
        QVERIFY(testsupport::write_file(_file(), old));
        // The temporary name is taken by a folder, so the new content cannot be written.
        QVERIFY(QDir().mkpath(_tmp()));
        QVERIFY(!core::save_manifest(_order(), _j("{\"items\":[],\"price_total\":0}")));
        // The append is valid in itself and the old manifest is readable, so it fails only at the
        // writing step. This shows that append_items() passes a failed save back to its caller.
        QVERIFY(!core::append_items(_order(), _j("[{\"type\":\"photo\"}]"), 10));
        QCOMPARE(_read(_file()), old);
    }

    void failed_rename_leaves_no_temporary()
    {
        // A folder where the manifest belongs makes the final rename fail.
        QVERIFY(testsupport::write_file(_file() + QStringLiteral("/inner"), "keep"));
        QVERIFY(!core::save_manifest(_order(), _j("{\"items\":[],\"price_total\":0}")));
        // Here the temporary was written before the rename failed, so the save has to remove it
        // itself.
        QVERIFY(!QFile::exists(_tmp()));
        QCOMPARE(_read(_file() + QStringLiteral("/inner")), QByteArray("keep"));
    }

    void append_data()
    {
        QTest::addColumn<QByteArray>("existing"); // null: no file
        QTest::addColumn<QByteArray>("items");
        QTest::addColumn<QByteArray>("delta"); // null: the default
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("after"); // null: the file is unchanged (or absent)
        const QByteArray two = "{\"items\":[{\"type\":\"book\",\"total_price\":100},{\"type\":\"canvas\"}],"
                               "\"price_total\":100}";
        // Appending nothing still creates the manifest and applies the delta: 0 + 500 gives 500.
        QTest::newRow("empty list into a new order") << QByteArray() << QByteArray("[]") << QByteArray("500") << true
                                                     << QByteArray("{\"items\":[],\"price_total\":500}");
        // New items go after the old ones, and the two similar photo entries are not merged. The
        // total becomes 100 + 50 = 150; it is not recalculated from the items.
        QTest::newRow("after existing items")
            << two << QByteArray("[{\"type\":\"photo\",\"quantity\":3},{\"type\":\"photo\",\"quantity\":1}]")
            << QByteArray("50") << true
            << QByteArray("{\"items\":[{\"type\":\"book\",\"total_price\":100},{\"type\":\"canvas\"},"
                          "{\"type\":\"photo\",\"quantity\":3},{\"type\":\"photo\",\"quantity\":1}],\"price_total\":150}");
        // A delta that is not an integer counts as 0 and does not fail the call: item 7 is added,
        // the total stays 100 and the result is true.
        QTest::newRow("fractional delta") << two << QByteArray("[7]") << QByteArray("12.5") << true
                                          << QByteArray("{\"items\":[{\"type\":\"book\",\"total_price\":100},"
                                                        "{\"type\":\"canvas\"},7],\"price_total\":100}");
        QTest::newRow("default delta") << two << QByteArray("[7]") << QByteArray() << true
                                       << QByteArray("{\"items\":[{\"type\":\"book\",\"total_price\":100},"
                                                     "{\"type\":\"canvas\"},7],\"price_total\":100}");
        // Saving over what could not be read would lose the earlier batches.
        QTest::newRow("unreadable manifest")
            << QByteArray("{\"items\":[{\"type\":\"book\"}") << QByteArray("[1]") << QByteArray("5") << false << QByteArray();
        QTest::newRow("manifest with a byte-order mark")
            << QByteArray("\xEF\xBB\xBF") + two << QByteArray("[1]") << QByteArray("5") << false << QByteArray();
        QTest::newRow("manifest not an object")
            << QByteArray("[{\"type\":\"book\"}]") << QByteArray("[1]") << QByteArray("5") << false << QByteArray();
        QTest::newRow("items not a list") << two << QByteArray("{\"type\":\"photo\"}") << QByteArray("5") << false
                                          << QByteArray();
    }
    void append()
    {
        QFETCH(QByteArray, existing);
        QFETCH(QByteArray, items);
        QFETCH(QByteArray, delta);
        QFETCH(bool, ok);
        QFETCH(QByteArray, after);
        if (!existing.isNull())
            QVERIFY(testsupport::write_file(_file(), existing));
        const Json list = Json::parse(items.constData());
        // A null delta calls the two-argument form, so the default itself is tested. Otherwise the
        // delta goes in as Json, which lets a row pass 12.5 unrounded.
        const bool result = delta.isNull() ? core::append_items(_order(), list)
                                           : core::append_items(_order(), list, Json::parse(delta.constData()));
        QCOMPARE(result, ok);
        if (after.isNull()) {
            if (existing.isNull())
                QVERIFY(!QFileInfo::exists(_file()));
            else
                QCOMPARE(_read(_file()), existing);
        } else {
            // Parsing and dumping again removes the indentation, so rows can state the content
            // compactly. The exact layout is left to save_form().
            QCOMPARE(QString::fromStdString(Json::parse(_read(_file()).constData()).dump()), QString::fromUtf8(after));
        }
        // Holds for successful and refused appends alike.
        QVERIFY(!QFile::exists(_tmp()));
    }

    void append_without_folder()
    {
        QVERIFY(!core::append_items(std::nullopt, _j("[]"), 5));
        QVERIFY(!QFileInfo::exists(_home->data_dir()));
    }

    void count_by_type_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<qint64>("books");
        QTest::addColumn<qint64>("photos");
        QTest::addColumn<qint64>("canvases");
        // Books come from books_count, so spreads_count is ignored and the result is 2. Photos
        // give 10 + 3 = 13. Types match exactly, so "Photo", " photo" and "complex_book" add
        // nothing, and neither do counts that are null, false, text or absent. Elements that are
        // not objects are skipped.
        QTest::newRow("every kind") << QByteArray("{\"items\":["
                                                  "{\"type\":\"book\",\"books_count\":2,\"spreads_count\":20},"
                                                  "{\"type\":\"photo\",\"quantity\":10},"
                                                  "{\"type\":\"photo\",\"package_index\":\"1.2\",\"quantity\":3},"
                                                  "{\"type\":\"canvas\",\"quantity\":4},"
                                                  "{\"type\":\"Photo\",\"quantity\":5},"
                                                  "{\"type\":\" photo\",\"quantity\":6},"
                                                  "{\"type\":\"photo\",\"quantity\":null},"
                                                  "{\"type\":\"photo\",\"quantity\":false},"
                                                  "{\"type\":\"photo\",\"quantity\":\"8\"},"
                                                  "{\"type\":\"canvas\"},"
                                                  "{\"type\":\"complex_book\",\"books_count\":9},"
                                                  "{\"quantity\":9}, 3, \"photo\"]}")
                                    << qint64(2) << qint64(13) << qint64(4);
        QTest::newRow("not a map") << QByteArray("[{\"type\":\"book\",\"books_count\":2}]") << qint64(0) << qint64(0)
                                   << qint64(0);
        QTest::newRow("no items") << QByteArray("{\"price_total\":5}") << qint64(0) << qint64(0) << qint64(0);
        // An item whose count would carry the sum past the range counts as malformed.
        QTest::newRow("sums past the range")
            << QByteArray("{\"items\":["
                          "{\"type\":\"photo\",\"quantity\":9223372036854775807},"
                          "{\"type\":\"photo\",\"quantity\":1},"
                          "{\"type\":\"photo\",\"quantity\":-2},"
                          "{\"type\":\"canvas\",\"quantity\":-9223372036854775807},"
                          "{\"type\":\"canvas\",\"quantity\":-5},"
                          "{\"type\":\"book\",\"books_count\":4611686018427387904},"
                          "{\"type\":\"book\",\"books_count\":4611686018427387904}]}")
            << qint64(4611686018427387904) << qint64(9223372036854775805) << qint64(-9223372036854775807);
    }
    void count_by_type()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(qint64, books);
        QFETCH(qint64, photos);
        QFETCH(qint64, canvases);
        const core::ManifestCounts counts = core::count_by_type(Json::parse(manifest.constData()));
        QCOMPARE(counts.books, books);
        QCOMPARE(counts.photos, photos);
        QCOMPARE(counts.canvases, canvases);
    }

    void summary()
    {
        const core::ManifestSummary none = core::get_manifest_summary(std::nullopt);
        QCOMPARE(none.size_bytes, 0);
        QCOMPARE(none.items_count, 0);
        // The order folder does not exist yet, and its size is reported as 0.
        QCOMPARE(core::get_manifest_summary(_order()).size_bytes, 0);

        QVERIFY(core::append_items(_order(),
                                   _j("[{\"type\":\"book\",\"books_count\":3},{\"type\":\"canvas\",\"quantity\":2},"
                                      "{\"type\":\"photo\",\"quantity\":4}, 1]"),
                                   4200));
        core::ManifestSummary s = core::get_manifest_summary(_order());
        QCOMPARE(s.books, 3);
        QCOMPARE(s.photos, 4);
        QCOMPARE(s.canvases, 2);
        QCOMPARE(s.price_total, 4200);
        // Counts every element of the list, including the bare 1 that belongs to no type, so it
        // can exceed the number of typed entries.
        QCOMPARE(s.items_count, 4);
        QCOMPARE(s.size_bytes, QFileInfo(_file()).size());

        // Batches and a leftover temporary count too; the work folders do not.
        QVERIFY(testsupport::write_file(_order() + QStringLiteral("/canvas_001/A4/.a.jpg"), QByteArray(1000, 'a')));
        QVERIFY(testsupport::write_file(_tmp(), QByteArray(20, 't')));
        // Lies beside the orders folder, not inside this order, so its one byte must not appear in
        // the sum.
        QVERIFY(testsupport::write_file(_home->data_dir() + QStringLiteral("/_work/photo/10x15/p.jpg"), "p"));
        s = core::get_manifest_summary(_order());
        QCOMPARE(s.size_bytes, QFileInfo(_file()).size() + 1020);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include after it is
// required because a class with Q_OBJECT is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestOrderManifest)
#include "test_order_manifest.moc"

/*
 * Checks how a canvas order takes files, counts them against a limit of 100, prices them and turns
 * into a manifest. Each case builds its own order from paths in one temporary folder, filled once
 * in initTestCase. The loaded price list outlives a case: the early cases expect zero prices, and
 * priced_order, which loads them, comes last. Qt Test runs the slots in the order of their
 * declaration, so moving a case can change its result.
 */
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "core/canvas_order.h"
#include "fake_service.h"
#include "service_test.h"
#include "fixtures.h"

using core::CanvasOrder;
using core::CanvasPosition;
using core::Json;

class TestCanvasOrder : public testsupport::ServiceTest {
    Q_OBJECT
    QTemporaryDir _tmp;

    QString _p(const QString &name) const { return _tmp.filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        // This slot hides the base class slot of the same name, so the base setup runs only if it
        // is called here.
        ServiceTest::initTestCase();
        QVERIFY(_tmp.isValid());
        // The extensions vary in case because matching ignores it: b.JPEG and c.jPg are counted
        // below. x.png and .jpg, which has no name before the dot, are there to be refused.
        for (const char *name : {"one/a.jpg", "one/b.JPEG", "one/x.png", "one/.jpg", "two/c.jPg"})
            QVERIFY(testsupport::write_file(_p(name), "data"));
        // A folder with a photo's extension: a check of the name alone would accept it.
        QVERIFY(QDir().mkpath(_p("one/folder.jpg")));
    }

    // Runs first: no price list has been loaded yet.
    void unpriced_order()
    {
        CanvasOrder order;
        QVERIFY(order.is_empty());
        QCOMPARE(order.length(), 0);
        QCOMPARE(order.total_canvases(), 0);
        QCOMPARE(order.to_manifest(), (Json{{"items", Json::array()}, {"price_total", 0}}));

        order.add_position("A4", {_p("one/a.jpg")});
        const Json m = order.to_manifest();
        // Without prices the amounts are zero, not an error or a missing key.
        QCOMPARE(m["items"][0]["unit_price"], Json(0));
        QCOMPARE(m["items"][0]["total_price"], Json(0));
        QCOMPARE(m["price_total"], Json(0));
    }

    void rejected_additions_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("message");
        const QString none = QStringLiteral("Нет JPG/JPEG в выбранных файлах");
        // The format is checked before the files: the list is empty here, yet the message is about
        // the format. Format names are case-sensitive.
        QTest::newRow("lower case, no files") << "a4" << QStringList{} << QStringLiteral("Неизвестный формат: a4");
        QTest::newRow("photo format") << "10x15" << QStringList{"one/a.jpg"} << QStringLiteral("Неизвестный формат: 10x15");
        QTest::newRow("no files") << "A3" << QStringList{} << none;
        // Wrong extension, a folder, a bare extension and a file that does not exist: together
        // they give the same message as an empty list.
        QTest::newRow("nothing acceptable")
            << "A3" << QStringList{"one/x.png", "one/folder.jpg", "one/.jpg", "one/missing.jpg"} << none;
    }

    void rejected_additions()
    {
        QFETCH(QString, format);
        QFETCH(QStringList, files);
        QFETCH(QString, message);
        for (QString &f : files)
            f = _p(f);
        CanvasOrder order;
        // One accepted position beforehand lets the final comparison show that a refused addition
        // neither changes nor drops what was there.
        order.add_position("A5", {_p("one/a.jpg")});
        const CanvasOrder before = order;
        try {
            order.add_position(format, files);
            QFAIL("no error");
        } catch (const core::InvalidValueError &e) {
            QCOMPARE(e.message(), message);
        }
        QCOMPARE(order, before);
    }

    void additions_merge_and_number_the_manifest()
    {
        CanvasOrder order;
        // The missing file is skipped without an error, so 2 of the 3 paths count. The returned
        // reference is read at once, because a later addition may move the list's elements.
        const CanvasPosition &first = order.add_position("A3", {_p("one/a.jpg"), _p("one/missing.jpg"), _p("one/b.JPEG")});
        QCOMPARE(first.photo_count, 2);
        order.add_position("A5", {_p("two/c.jPg")});
        // The A3 position is found again by format although the folder differs. It keeps folder
        // "one", and the repeated path counts twice: 2 + 2 = 4.
        CanvasPosition &again = order.add_position("A3", {_p("two/c.jPg"), _p("two/c.jPg")});

        QCOMPARE(&again, &order.positions[0]);
        QCOMPARE(order.positions, (QList<CanvasPosition>{{"A3", _p("one"), 4}, {"A5", _p("two"), 1}}));
        QCOMPARE(order.length(), 2);
        QCOMPARE(order.total_canvases(), 5);

        const Json items = order.to_manifest()["items"];
        QCOMPARE(items.size(), size_t(2));
        // Comparing the text, not parsed values, also fixes the order of the keys.
        QCOMPARE(QByteArray::fromStdString(items[0].dump()),
                 QByteArray(R"({"type":"canvas","folder_name":"canvas_001","format":"A3","quantity":4,)"
                            R"("unit_price":0,"total_price":0})"));
        QCOMPARE(items[1]["folder_name"], Json("canvas_002"));
        QCOMPARE(items[1]["format"], Json("A5"));
    }

    void limit_data()
    {
        QTest::addColumn<int>("adding");
        QTest::addColumn<QString>("message"); // empty: accepted
        QTest::newRow("reaches 100") << 2 << QString();
        QTest::newRow("one over") << 3 << QStringLiteral("Превышен лимит 100. Сейчас: 98, добавляется: 3.");
    }

    void limit()
    {
        QFETCH(int, adding);
        QFETCH(QString, message);
        CanvasOrder order;
        // The same path repeated 98 times gives 98 canvases. Adding 2 makes exactly 100 and
        // passes; adding 3 would make 101 and throws.
        order.add_position("A2", QStringList(98, _p("one/a.jpg")));
        const CanvasOrder before = order;
        const QStringList files(adding, _p("one/b.JPEG"));
        if (message.isEmpty()) {
            order.add_position("A4", files);
            QCOMPARE(order.total_canvases(), 100);
            return;
        }
        try {
            order.add_position("A4", files);
            QFAIL("no error");
        } catch (const core::OverflowError &e) {
            QCOMPARE(e.message(), message);
        }
        QCOMPARE(order, before);
    }

    void exceeds_limit_only_past_the_limit()
    {
        CanvasOrder order;
        // Filling positions directly bypasses the checks in add_position, so counts it would
        // refuse can be tried.
        order.positions.append({"A4", _p("one"), 100});
        QVERIFY(!order.exceeds_limit());
        // The argument is the number about to be added: 100 + 1 is over, while 100 alone is not.
        QVERIFY(order.exceeds_limit(1));
        order.positions.append({"A4", _p("one"), 1});
        QVERIFY(order.exceeds_limit());
        order.clear();
        QVERIFY(order.is_empty());
        // Emptiness depends on the positions, not on their counts: one with zero canvases still
        // makes the order non-empty.
        order.positions.append({"A4", _p("one"), 0});
        QVERIFY(!order.is_empty());
        // Counts read from a draft may sum past the integer range: still over the limit.
        order.clear();
        order.positions.append({"A4", _p("one"), std::numeric_limits<qint64>::max()});
        order.positions.append({"A2", _p("one"), std::numeric_limits<qint64>::max()});
        QVERIFY(order.exceeds_limit());
        // A negative addition must not bring an overflowing sum back under the limit.
        QVERIFY(order.exceeds_limit(-1));
        QVERIFY_THROWS_EXCEPTION(core::OverflowError, order.total_canvases());
        // The stored count fits by itself; only adding 10 to it passes the qint64 maximum, by 5.
        order.positions = {{"A4", _p("one"), std::numeric_limits<qint64>::max() - 5}};
        QVERIFY(order.exceeds_limit(10));
    }

    void priced_order()
    {
        service().set_json("GET", "/api/photo-prices", Json{{"prices", Json::array()}});
        // The single load call below brings in this canvas list too. It has no A2 entry, so the A2
        // position is worth zero: 3 x 1500 + 0 = 4500.
        service().set_json("GET", "/api/canvas-prices",
                           Json{{"prices", Json::array({Json{{"format", "A4"}, {"price_per_unit", 1500}}})}});
        QVERIFY(core::load_photo_prices().has_value());

        CanvasOrder order;
        order.add_position("A4", QStringList(3, _p("one/a.jpg")));
        order.add_position("A2", QStringList(2, _p("one/a.jpg")));
        QCOMPARE(order.total_price(), 4500);
        const Json m = order.to_manifest();
        QCOMPARE(m["items"][0]["unit_price"], Json(1500));
        QCOMPARE(m["items"][0]["total_price"], Json(4500));
        QCOMPARE(m["items"][1]["total_price"], Json(0));
        QCOMPARE(m["price_total"], Json(4500));
        QCOMPARE(m.begin().key(), std::string("items"));

        // A price and a count whose product or sum does not fit: no wrapped total.
        service().set_json("GET", "/api/canvas-prices",
                           Json{{"prices", Json::array({Json{{"format", "A4"}, {"price_per_unit", qint64(1) << 62}}})}});
        // This load must replace the list read earlier, or the price would still be 1500 and
        // nothing would overflow.
        QVERIFY(core::load_photo_prices(5, true).has_value());
        QVERIFY_THROWS_EXCEPTION(core::OverflowError, order.total_price());
        QVERIFY_THROWS_EXCEPTION(core::OverflowError, order.to_manifest());
        CanvasOrder one;
        one.add_position("A4", {_p("one/a.jpg")});
        // One canvas at 2^62 still fits qint64. The position added next needs 2 x 2^62 = 2^63, one
        // past the maximum.
        QCOMPARE(one.total_price(), qint64(1) << 62);
        one.positions.append({"A4", _p("two"), 2});
        QVERIFY_THROWS_EXCEPTION(core::OverflowError, one.total_price());
    }
};

QTEST_GUILESS_MAIN(TestCanvasOrder)
#include "test_canvas_order.moc"

/*
 * Checks how a photo order takes in files, merges them by format, keeps to its limit and works out
 * its price. The files are real ones, made once in initTestCase, because acceptance depends on
 * what is on disk as well as on the name. Prices reach total_price() through a list that
 * load_photo_prices() fetches from the fake service and that outlives a single order. The test for
 * unknown prices therefore has to run before the one that loads them, and Qt Test runs the slots
 * in the order of their declaration. Refused additions are compared with a copy made beforehand,
 * since they must leave the order unchanged.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "core/photo_order.h"
#include "fake_service.h"
#include "service_test.h"
#include "fixtures.h"

using core::Json;
using core::PhotoOrder;
using core::PhotoPosition;

class TestPhotoOrder : public testsupport::ServiceTest {
    Q_OBJECT
    QTemporaryDir _tmp;

    QString _p(const QString &name) const { return _tmp.filePath(name); }

    // An order already holding 'count' photos of 10x15 (one file repeated).
    PhotoOrder _order_with(int count) const
    {
        PhotoOrder order;
        // Repeated files count separately, so one small file on disk is enough for thousands of
        // photos.
        order.add_position("10x15", QStringList(count, _p("a.jpg")));
        return order;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // This slot hides the base class slot of the same name, so the base setup has to be called
        // here.
        ServiceTest::initTestCase();
        QVERIFY(_tmp.isValid());
        for (const char *name :
             {"a.jpg", "b.JPG", "c.Jpeg", "d.jpeg", "x.png", ".jpg", "a.", "noext", "a.jpg.txt", "other/e.jpg"})
            QVERIFY(testsupport::write_file(_p(name), "data"));
        // A folder with an acceptable name: the extension alone must not be enough.
        QVERIFY(QDir().mkpath(_p("folder.jpg")));
        QVERIFY(QFile::link(_p("a.jpg"), _p("link.jpg")));
        // The target is never created, so this link has a good name but no file behind it, unlike
        // link.jpg.
        QVERIFY(QFile::link(_p("gone.jpg"), _p("broken.jpg")));
    }

    // Runs first: no price list has been loaded yet.
    void new_order_and_prices_unknown()
    {
        PhotoOrder order;
        QVERIFY(order.is_empty());
        QCOMPARE(order.total_photos(), 0);
        QCOMPARE(order.total_price(), 0);
        QVERIFY(!order.paper_type.has_value());
        QCOMPARE(order.material, QString("none"));

        order.add_position("10x15", {_p("a.jpg"), _p("b.JPG")});
        // An unknown price counts as 0 and is not an error, even though the order holds two
        // photos.
        QCOMPARE(order.total_price(), 0);
    }

    void rejected_additions_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("message");
        const QString none = QStringLiteral("Нет JPG/JPEG в выбранных файлах");
        // Format names are matched exactly, including the case of the letter.
        QTest::newRow("capital X") << "10X15" << QStringList{"a.jpg"} << QStringLiteral("Неизвестный формат: 10X15");
        // Both the format and the file list are wrong here, and the message names the format, so
        // the format is checked first.
        QTest::newRow("cyrillic x, no files")
            << QStringLiteral("10х15") << QStringList{} << QStringLiteral("Неизвестный формат: 10х15");
        QTest::newRow("canvas format") << "A4" << QStringList{"a.jpg"} << QStringLiteral("Неизвестный формат: A4");
        QTest::newRow("no files") << "15x20" << QStringList{} << none;
        // A single acceptable entry would let the addition succeed, so the row proves that each of
        // them is refused. Among them, ".jpg" is only an extension and "a.jpg.txt" has the right
        // ending in the wrong place.
        QTest::newRow("nothing acceptable")
            << "15x20" << QStringList{"x.png", "folder.jpg", "missing.jpg", ".jpg", "a.", "noext", "a.jpg.txt", "broken.jpg"}
            << none;
    }

    void rejected_additions()
    {
        QFETCH(QString, format);
        QFETCH(QStringList, files);
        QFETCH(QString, message);
        for (QString &f : files)
            f = _p(f);
        PhotoOrder order;
        // The order starts with content, so the final comparison would also notice damage to a
        // position that was already there.
        order.add_position("20x30", {_p("a.jpg"), _p("d.jpeg")});
        const PhotoOrder before = order;
        try {
            order.add_position(format, files);
            QFAIL("no error");
        } catch (const core::InvalidValueError &e) {
            QCOMPARE(e.message(), message);
        }
        QCOMPARE(order, before);
    }

    void acceptable_files_are_kept_in_order()
    {
        PhotoOrder order;
        const PhotoPosition &pos = order.add_position("30x45", {_p("b.JPG"), _p("missing.jpg"), _p("c.Jpeg"), _p("x.png"),
                                                                _p("link.jpg"), _p("b.JPG")});
        // Six files go in and four stay: the missing one and the PNG are dropped without an error.
        // The repeated b.JPG is kept twice, and the link keeps its own path.
        QCOMPARE(pos.files, (QStringList{_p("b.JPG"), _p("c.Jpeg"), _p("link.jpg"), _p("b.JPG")}));
        QCOMPARE(pos.photo_count, 4);
        QCOMPARE(order.total_photos(), 4);
    }

    void additions_merge_by_format()
    {
        PhotoOrder order;
        order.add_position("15x20", {_p("a.jpg"), _p("b.JPG")});
        order.add_position("10x15", {_p("c.Jpeg")});
        // The reference points into order.positions, so it is taken from the last addition;
        // appending another position could move the elements and leave it dangling.
        PhotoPosition &again = order.add_position("15x20", {_p("other/e.jpg"), _p("a.jpg"), _p("b.JPG")});

        QCOMPARE(order.positions.size(), 2);
        // The caller gets the stored position and not a copy, and merging keeps the position in
        // its first place.
        QCOMPARE(&again, &order.positions[0]);
        QCOMPARE(order.positions[0].format, QString("15x20"));
        QCOMPARE(order.positions[1].format, QString("10x15"));
        QCOMPARE(again.files, (QStringList{_p("a.jpg"), _p("b.JPG"), _p("other/e.jpg"), _p("a.jpg"), _p("b.JPG")}));
        QCOMPARE(again.photo_count, 5);
        // One of the files lies in the "other" subfolder, yet the answer is the folder of the
        // first file, a.jpg.
        QCOMPARE(again.folder(), _tmp.path());
        QCOMPARE(order.total_photos(), 6);
        QCOMPARE(PhotoPosition{}.folder(), QString());
    }

    void limit_data()
    {
        QTest::addColumn<int>("existing");
        QTest::addColumn<int>("adding");
        QTest::addColumn<QString>("message"); // empty: accepted
        QTest::newRow("reaches the limit") << 2990 << 10 << QString();
        // 2990 + 11 = 3001, one past the limit. The message gives 11 and not 12, because the PNG
        // added in limit() is left out of the count.
        QTest::newRow("one over") << 2990 << 11 << QStringLiteral("Превышен лимит 3000 фото. Сейчас: 2990, добавляется: 11.");
        QTest::newRow("empty order, too many")
            << 0 << 3001 << QStringLiteral("Превышен лимит 3000 фото. Сейчас: 0, добавляется: 3001.");
    }

    void limit()
    {
        QFETCH(int, existing);
        QFETCH(int, adding);
        QFETCH(QString, message);
        // An order of 0 photos cannot come from _order_with: add_position throws when it gets no
        // acceptable file.
        PhotoOrder order = existing ? _order_with(existing) : PhotoOrder{};
        const PhotoOrder before = order;
        // Junk among the files does not count towards the limit.
        QStringList files = QStringList(adding, _p("d.jpeg")) << _p("x.png");
        if (message.isEmpty()) {
            order.add_position("15x20", files);
            QCOMPARE(order.total_photos(), existing + adding);
            QVERIFY(!order.exceeds_limit());
            // The argument is a number of photos still to be added: 3000 fits, 3000 + 1 does not.
            QVERIFY(order.exceeds_limit(1));
            return;
        }
        try {
            order.add_position("15x20", files);
            QFAIL("no error");
        } catch (const core::OverflowError &e) {
            QCOMPARE(e.message(), message);
            // what() carries the same text in UTF-8, so the Cyrillic message survives for code
            // that catches std::exception.
            QCOMPARE(QString::fromStdString(e.what()), message);
        }
        QCOMPARE(order, before);
    }

    void exceeds_limit_only_past_the_limit()
    {
        PhotoOrder order;
        // Built by hand because add_position would refuse to go past the limit. The file lists are
        // empty, so the check must rest on photo_count.
        order.positions.append(PhotoPosition{"10x15", {}, 3000});
        QVERIFY(!order.exceeds_limit());
        order.positions.append(PhotoPosition{"15x20", {}, 1});
        QVERIFY(order.exceeds_limit());
    }

    void clear_keeps_the_options()
    {
        PhotoOrder order = _order_with(3);
        // Clearing empties the positions only; both options are set to values other than the
        // defaults so that a reset would show.
        order.paper_type = "fuji_lustre";
        order.material = "foam";
        order.clear();
        QVERIFY(order.is_empty());
        QCOMPARE(order.total_photos(), 0);
        QCOMPARE(order.paper_type, std::optional<QString>("fuji_lustre"));
        QCOMPARE(order.material, QString("foam"));
    }

    void price_follows_material_and_cache()
    {
        service().set_json("GET", "/api/photo-prices",
                           Json{{"prices",
                                 Json::array({Json{{"format", "10x15"}, {"material", "none"}, {"price_per_unit", 12}},
                                              Json{{"format", "10x15"}, {"material", "foam"}, {"price_per_unit", 40}},
                                              Json{{"format", "30x45"}, {"material", "foam"}, {"price_per_unit", 100}}})}});
        service().set_json("GET", "/api/canvas-prices", Json{{"prices", Json::array()}});
        QVERIFY(core::load_photo_prices().has_value());

        PhotoOrder order;
        order.add_position("10x15", QStringList(5, _p("a.jpg")));
        order.add_position("30x45", QStringList(3, _p("b.JPG")));
        // 5 * 12 = 60. The list has no price for 30x45 with material "none", so those three photos
        // add 0.
        QCOMPARE(order.total_price(), 60);
        order.paper_type = "fuji_glossy";
        // The paper type has no influence on the price.
        QCOMPARE(order.total_price(), 60);
        order.material = "foam";
        QCOMPARE(order.total_price(), 5 * 40 + 3 * 100);
        order.material = "Foam";
        // The material must match exactly; with a capital letter no price is found for either
        // position.
        QCOMPARE(order.total_price(), 0);

        // A service price that makes the total leave the integer range: no wrapped total.
        service().set_json(
            "GET", "/api/photo-prices",
            Json{{"prices",
                  Json::array({Json{{"format", "10x15"}, {"material", "none"}, {"price_per_unit", qint64(1) << 61}}})}});
        // The checks below need the new price in place of the 12 loaded earlier, hence the second
        // argument, which the first load did not pass.
        QVERIFY(core::load_photo_prices(5, true).has_value());
        order.material = "none";
        // 5 * 2^61 is more than a signed 64-bit number can hold (just under 4 * 2^61), so the call
        // must throw.
        QVERIFY_THROWS_EXCEPTION(core::OverflowError, order.total_price());
        PhotoOrder small;
        small.add_position("10x15", QStringList(3, _p("a.jpg")));
        // 3 * 2^61 still fits, so a huge price alone is no error; only a total out of range is.
        QCOMPARE(small.total_price(), 3 * (qint64(1) << 61));
    }
};

QTEST_GUILESS_MAIN(TestPhotoOrder)
#include "test_photo_order.moc"

// The photobook price list over real HTTP against the fake service. The cache lives for the whole
// process, so the test functions run in the order a session would meet them.
#include <QtTest>

#include "core/prices.h"
#include "fake_service.h"
#include "service_test.h"
#include "fixtures.h"

using namespace core;
using testsupport::FakeService;
using testsupport::Reply;

namespace {

const char *const PATH = "/api/prices";

// One reply that holds several cases at once: a format listed twice, a price written as 1500.0, an
// option whose id is a number, and a key the loader has to ignore.
Json full_reply()
{
    return Json::parse(R"({
        "formats": [
            {"format": "21x21", "cover_price": 100, "spread_price": 10},
            {"format": "26x26", "cover_price": 1500.0, "spread_price": 40},
            {"format": "21x21", "cover_price": 200, "spread_price": 30}
        ],
        "options": [
            {"option_id": "a", "name": "Ламинация", "price": 30},
            {"option_id": "b", "name": "Коробка", "price": 40},
            {"option_id": 7, "name": "Числовой", "price": 500},
            {"option_id": "c", "name": "Калька", "price": 20}
        ],
        "packages": {"medium": {"a": true, "b": false, "c": true}},
        "extra": "ignored"
    })");
}

// The figures behind the orderPrice rows. "medium" costs 30 + 20 = 50, as b is switched off.
// "falsy" costs 0: zero, null and an empty text count as off, and its text key "7" does not match
// the numeric id 7. "unknown" costs 40: zzz is no known option, and the 1 given for b counts as
// on.
PricesData worked_example()
{
    PricesData d;
    d.formats.insert("21x21", {200, 30});
    d.options = {{"a", "A", 30}, {"b", "B", 40}, {"c", "C", 20}, {7, "N", 500}};
    d.packages = Json::parse(R"({
        "medium": {"a": true, "b": false, "c": true},
        "falsy": {"a": 0, "b": null, "c": "", "7": true},
        "unknown": {"zzz": true, "b": 1}
    })");
    return d;
}

} // namespace

class TestPrices : public testsupport::ServiceTest {
    Q_OBJECT

private Q_SLOTS:
    // This slot takes the place of the base class's one, so the base setup has to be called by
    // hand, and before service() is used.
    void initTestCase()
    {
        ServiceTest::initTestCase();
        QCOMPARE(PRICES_URL, service().base_url() + PATH);
    }

    // These failures give an empty result instead of an exception, in contrast to the wrong shapes
    // further down. The rows must run before the first good load, because later a failed load
    // falls back to the list already held.
    void failureBeforeAnyLoadGivesNothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("delay_ms");
        // The body would be readable, so the failure comes from the status alone.
        QTest::newRow("server error") << 500 << QByteArray(R"({"formats": []})") << 0;
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << 0;
        // The byte FF cannot occur in UTF-8. The rest of the body is well-formed JSON, so the
        // encoding is what gets it refused.
        QTest::newRow("not UTF-8") << 200 << QByteArray("{\"formats\": [], \"x\": \"\xff\"}") << 0;
        QTest::newRow("nested past the limit") << 200 << testsupport::nested_json("formats") << 0;
        QTest::newRow("time-out") << 200 << QByteArray("{}") << 2500;
    }
    void failureBeforeAnyLoadGivesNothing()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, delay_ms);
        Reply r = Reply::text(body, status, "application/json");
        r.delay_ms = delay_ms;
        service().set_reply("GET", PATH, r);
        // A limit of 1 is shorter than the 2500 ms delay of the time-out row and leaves room for
        // the replies sent at once.
        QVERIFY(!load_prices(1));
        QVERIFY(!get_prices());
    }

    // Fills the cache that the following tests rely on, then shows when the service is asked: once
    // for the first load, not at all for a plain repeat, and again for a forced one.
    void loadsOnceAndAnswersFromCache()
    {
        service().clear_requests();
        service().set_json("GET", PATH, full_reply());
        const auto prices = load_prices();
        QVERIFY(prices);
        QCOMPARE(prices->formats.value("21x21"), (FormatPrice{200, 30}));  // the later entry wins
        QCOMPARE(prices->formats.value("26x26"), (FormatPrice{1500, 40})); // integral float
        QCOMPARE(prices->options.size(), 4);
        // Option ids are compared with their JSON type, so the number 7 finds the option and the
        // text "7" does not.
        QCOMPARE(prices->find_option(Json(7))->name, QString::fromUtf8("Числовой"));
        QVERIFY(!prices->find_option(Json("7")));
        QCOMPARE(get_prices(), prices);

        const auto reqs = service().requests_to(PATH);
        QCOMPARE(reqs.size(), 1);
        QCOMPARE(reqs[0].method, QByteArray("GET"));
        QCOMPARE(reqs[0].header("User-Agent"), QByteArray("Vellumo/1.0.9"));
        QVERIFY(reqs[0].query.isEmpty() && reqs[0].body.isEmpty());

        // The service now offers empty lists. Had the plain load asked it, both the result and the
        // request count would have changed.
        service().set_json("GET", PATH, Json::parse(R"({"formats": [], "options": []})"));
        QCOMPARE(load_prices(), prices);
        QCOMPARE(service().requests_to(PATH).size(), 1); // answered from the cache

        // Forced: always asks, and falls back to the list held when the service fails.
        service().set_reply("GET", PATH, Reply::text("down", 503));
        QCOMPARE(load_prices(5, true), prices);
        QCOMPARE(service().requests_to(PATH).size(), 2);
    }

    // Readable JSON of the wrong shape throws PricesError, while an HTTP failure quietly returns
    // the held list. In both cases the cache stays as it was.
    void wrongShapeRaisesAndKeepsCache_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("formats not an array") << QByteArray(R"({"formats": {}})");
        QTest::newRow("options null") << QByteArray(R"({"options": null})");
        QTest::newRow("no spread_price") << QByteArray(R"({"formats": [{"format": "21x21", "cover_price": 1}]})");
        QTest::newRow("option without price") << QByteArray(R"({"options": [{"option_id": "a", "name": "A"}]})");
        // Prices are whole numbers: 10.5 is refused rather than rounded, while 1500.0 passed in
        // the test above.
        QTest::newRow("fractional price")
            << QByteArray(R"({"formats": [{"format": "21x21", "cover_price": 10.5, "spread_price": 1}]})");
        QTest::newRow("price as text") << QByteArray(R"({"options": [{"option_id": "a", "name": "A", "price": "30"}]})");
    }
    void wrongShapeRaisesAndKeepsCache()
    {
        QFETCH(QByteArray, body);
        // There must be a list to lose, otherwise the comparison at the end would hold for an
        // empty cache as well.
        const auto before = get_prices();
        QVERIFY(before);
        service().set_reply("GET", PATH, Reply::text(body, 200, "application/json"));
        // The load has to be forced, because a plain one would be answered from the filled cache
        // and would not see the bad body.
        QVERIFY_THROWS_EXCEPTION(PricesError, load_prices(5, true));
        QCOMPARE(get_prices(), before);
    }

    // The reply has one format but no options, which already counts as empty. It still replaces
    // the full list held so far.
    void emptyListIsStoredAndFetchedAgain()
    {
        service().clear_requests();
        service().set_json("GET", PATH, Json::parse(R"({"formats": [{"format": "19x27", "cover_price": 1, "spread_price": 2}],
                                       "options": []})"));
        const auto prices = load_prices(5, true);
        QVERIFY(prices && prices->is_empty());
        QCOMPARE(get_prices(), prices);
        QVERIFY(prices->packages.empty()); // no packages key: every package costs 0
        QCOMPARE(calc_package_price("medium", *prices), 0);
        // A plain call, yet it sends a request: an empty list does not satisfy the cache. With the
        // forced load before it, that makes 2.
        load_prices();
        QCOMPARE(service().requests_to(PATH).size(), 2);
    }

    // Prices are complete when both lists have entries, so a missing half makes the whole count as
    // empty. The photo and canvas pair differs here, as one filled list is enough for it.
    void isEmpty_data()
    {
        QTest::addColumn<bool>("formats");
        QTest::addColumn<bool>("options");
        QTest::addColumn<bool>("empty");
        QTest::newRow("both") << true << true << false;
        QTest::newRow("no options") << true << false << true;
        QTest::newRow("no formats") << false << true << true;
    }
    void isEmpty()
    {
        QFETCH(bool, formats);
        QFETCH(bool, options);
        QFETCH(bool, empty);
        PricesData d;
        if (formats)
            d.formats.insert("21x21", {1, 1});
        if (options)
            d.options = {{"a", "A", 1}};
        QCOMPARE(d.is_empty(), empty);
    }

    // In the worked example the covers cost 200 x 2 = 400, the spreads 30 x 10 = 300 and the
    // packages 50 x 2 = 100, together 800. The spread count covers the whole order and is not
    // multiplied by the number of books.
    void orderPrice_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<qint64>("books");
        QTest::addColumn<qint64>("spreads");
        QTest::addColumn<QString>("package");
        QTest::addColumn<QList<qint64>>("expected"); // the seven values in record order
        QTest::newRow("worked example") << "21x21" << qint64(2) << qint64(10) << "medium"
                                        << QList<qint64>{200, 30, 50, 400, 300, 100, 800};
        // An unknown format makes covers and spreads free but leaves the package charged: 50 x 2 =
        // 100.
        QTest::newRow("unknown format") << "30x30" << qint64(2) << qint64(10) << "medium"
                                        << QList<qint64>{0, 0, 50, 0, 0, 100, 100};
        QTest::newRow("unknown package") << "21x21" << qint64(2) << qint64(10) << "maximum"
                                         << QList<qint64>{200, 30, 0, 400, 300, 0, 700};
        QTest::newRow("both unknown") << "x" << qint64(3) << qint64(4) << "y" << QList<qint64>{0, 0, 0, 0, 0, 0, 0};
        // With no books the covers and packages fall to 0, but the 10 spreads are still charged.
        QTest::newRow("no books") << "21x21" << qint64(0) << qint64(10) << "medium"
                                  << QList<qint64>{200, 30, 50, 0, 300, 0, 300};
        // Falsy flags, and a numeric option id that a package's text key never reaches.
        QTest::newRow("falsy flags") << "21x21" << qint64(1) << qint64(0) << "falsy"
                                     << QList<qint64>{200, 30, 0, 200, 0, 0, 200};
        // The key zzz matches no option and is skipped without an error, so b alone gives 40.
        QTest::newRow("absent option") << "21x21" << qint64(1) << qint64(0) << "unknown"
                                       << QList<qint64>{200, 30, 40, 200, 0, 40, 240};
    }
    void orderPrice()
    {
        QFETCH(QString, format);
        QFETCH(qint64, books);
        QFETCH(qint64, spreads);
        QFETCH(QString, package);
        QFETCH(QList<qint64>, expected);
        const OrderPrice r = calc_order_price(format, books, spreads, package, worked_example());
        // The fields are listed in the same order as the figures in the expected column.
        QCOMPARE((QList<qint64>{r.cover_price, r.spread_price, r.package_price, r.covers_total, r.spreads_total,
                                r.package_total, r.total}),
                 expected);
        // The package price can also be asked for on its own and must agree with the third figure
        // of the full calculation.
        QCOMPARE(calc_package_price(package, worked_example()), expected[2]);
    }

    void orderPriceOutOfRange_data()
    {
        // Service prices near the top of the range; the cost must fail instead of wrapping.
        QTest::addColumn<qint64>("cover");
        QTest::addColumn<qint64>("option");
        QTest::addColumn<qint64>("books");
        QTest::addColumn<qint64>("spreads");
        // This is 2^62. It fits, but doubling it gives 2^63, one more than the largest qint64.
        const qint64 big = std::numeric_limits<qint64>::max() / 2 + 1;
        QTest::newRow("covers times books") << big << qint64(0) << qint64(2) << qint64(0);
        // The test gives the format a spread price of 2, so 2^62 spreads cost 2^63.
        QTest::newRow("spreads times count") << qint64(1) << qint64(0) << qint64(1) << big;
        // Covers and packages cost 2^62 each and both fit, so the overflow appears when they are
        // added to the total.
        QTest::newRow("sum of the totals") << big << big << qint64(1) << qint64(0);
        // With no books the package total would be 0, so the error has to come from adding up the
        // options themselves: the largest qint64 plus 1.
        QTest::newRow("package options summed") << qint64(0) << std::numeric_limits<qint64>::max() << qint64(0) << qint64(0);
    }
    void orderPriceOutOfRange()
    {
        QFETCH(qint64, cover);
        QFETCH(qint64, option);
        QFETCH(qint64, books);
        QFETCH(qint64, spreads);
        PricesData d;
        d.formats.insert("21x21", {cover, 2});
        // Two options of one package: the second one's price is 1, so a price at the very top
        // overflows only the package sum.
        d.options = {{"a", "A", option}, {"b", "B", option == std::numeric_limits<qint64>::max() ? 1 : 0}};
        // Both flags are on, so the two option prices are added.
        d.packages = Json::parse(R"({"p": {"a": true, "b": true}})");
        QVERIFY_THROWS_EXCEPTION(core::PricesError, calc_order_price("21x21", books, spreads, "p", d));
    }
};

QTEST_GUILESS_MAIN(TestPrices)
#include "test_prices.moc"

/*
 * Drives the photo and canvas price loader over HTTP against a fake service and checks what the
 * cache holds after good, empty, broken and slow replies. A test sets the replies, calls
 * load_photo_prices and then reads the result through the returned data and the two unit price
 * getters, with the service's request log showing whether the cache answered. Replies and cached
 * prices left by one test are the starting point of the next, so the early tests cannot be
 * reordered or run alone. The data-driven test at the end loads its own starting list and does not
 * depend on them.
 */
#include <QtTest>

#include "core/photo_prices.h"
#include "fixtures.h"
#include "fake_service.h"
#include "service_test.h"

using core::Json;
using testsupport::FakeService;
using testsupport::Reply;

namespace {

const QByteArray PHOTO = "/api/photo-prices";
const QByteArray CANVAS = "/api/canvas-prices";

// The price is passed as Json rather than as a number so that the rows below can put 12.5, "12" or
// a value past the qint64 range into an otherwise correct entry.
Json _photo_entry(const char *format, const char *material, const Json &price)
{
    return Json{{"format", format}, {"material", material}, {"price_per_unit", price}};
}

// A canvas entry has no material: its price is looked up by format alone.
Json _canvas_entry(const char *format, const Json &price) { return Json{{"format", format}, {"price_per_unit", price}}; }

// Wraps whatever it is given, which lets a row pass an object where the loader expects an array.
Json _prices(const Json &entries) { return Json{{"prices", entries}}; }

} // namespace

// The cache lives for the whole process, so the functions below run as one story, in order.
class TestPhotoPrices : public testsupport::ServiceTest {
    Q_OBJECT
    qsizetype _hits(const QByteArray &path) const { return service().requests_to(path).size(); }

private Q_SLOTS:
    // Has to run while nothing has been loaded yet. With no list to fall back on, a failed load
    // returns no value, and the getters answer 0 instead of failing.
    void failed_first_load_gives_none_and_retries()
    {
        service().set_reply("GET", PHOTO, Reply::text("down", 503));
        service().set_reply("GET", CANVAS, Reply::text("down", 503));
        QVERIFY(!core::load_photo_prices().has_value());
        QCOMPARE(core::get_photo_unit_price("10x15", "none"), 0);
        QCOMPARE(core::get_canvas_unit_price("A4"), 0);
        QVERIFY(!core::load_photo_prices().has_value());
        // Two loads make two requests, so a failure is not remembered as an answer. The getters
        // called in between add none.
        QCOMPARE(_hits(PHOTO), 2);
        QCOMPARE(_hits(CANVAS), 0); // without the photo list the canvas list is not asked for

        // The count checked above guarantees that the log has a first element.
        const auto req = service().requests_to(PHOTO).first();
        QCOMPARE(req.method, QByteArray("GET"));
        QCOMPARE(req.header("User-Agent"), QByteArray("Vellumo/1.1.0"));
        QVERIFY(req.body.isEmpty());
        // The loader must be pointed at the fake service, otherwise the request counts in this
        // class would say nothing about it.
        QCOMPARE(PHOTO_PRICES_URL, service().base_url() + PHOTO);
        QCOMPARE(CANVAS_PRICES_URL, service().base_url() + CANVAS);
    }

    // An empty list is a valid answer, so the result has a value, but it does not count as a
    // filled cache. Two plain loads therefore ask for both lists twice, giving 2 and 2.
    void empty_lists_are_fetched_again()
    {
        service().set_json("GET", PHOTO, _prices(Json::array()));
        service().set_json("GET", CANVAS, _prices(Json::array()));
        // Drops the requests logged by the test before, so the counts start from 0.
        service().clear_requests();
        const auto first = core::load_photo_prices();
        QVERIFY(first.has_value());
        QVERIFY(first->is_empty());
        QVERIFY(core::load_photo_prices()->is_empty());
        QCOMPARE(_hits(PHOTO), 2);
        QCOMPARE(_hits(CANVAS), 2);
        const auto req = service().requests_to(CANVAS).first();
        QCOMPARE(req.header("User-Agent"), QByteArray("Vellumo/1.1.0"));
        QVERIFY(req.body.isEmpty());
    }

    // One price in either list is enough to make the cache count as filled. The photo reply is
    // still the empty list set by the test before, and the single canvas price stops further
    // requests.
    void one_canvas_price_fills_the_cache()
    {
        service().set_json("GET", CANVAS, _prices(Json::array({_canvas_entry("A4", 1500)})));
        service().clear_requests();
        const auto got = core::load_photo_prices();
        QVERIFY(got && !got->is_empty());
        QCOMPARE(core::get_canvas_unit_price("A4"), 1500);
        // Formats are matched with their case: "a4" is not "A4", and an unknown format costs 0.
        QCOMPARE(core::get_canvas_unit_price("a4"), 0);
        QCOMPARE(core::get_photo_unit_price("10x15", "none"), 0);

        // The service now has a photo price, but the filled cache answers both loads. The counts
        // stay at 1 and the photo price stays 0 until something forces a new load.
        service().set_json("GET", PHOTO, _prices(Json::array({_photo_entry("10x15", "none", 12)})));
        core::load_photo_prices();
        core::load_photo_prices();
        QCOMPARE(_hits(PHOTO), 1);
        QCOMPARE(_hits(CANVAS), 1);
        QCOMPARE(core::get_photo_unit_price("10x15", "none"), 0);
    }

    void failed_photo_list_keeps_the_cache_and_asks_no_canvas_list()
    {
        // The third entry lacks its material: the call keeps the cache and goes no further.
        service().set_json("GET", PHOTO,
                           _prices(Json::array({_photo_entry("10x15", "none", 12), _photo_entry("15x20", "none", 20),
                                                Json{{"format", "20x30"}, {"price_per_unit", 30}}})));
        service().set_json("GET", CANVAS, _prices(Json::array({_canvas_entry("A4", 1600)})));
        service().clear_requests();
        const auto before = core::load_photo_prices(); // filled and whole: no request
        // The second argument forces a request although the cache is filled. The photo list is
        // taken whole or not at all, so its two good entries are dropped together with the broken
        // third.
        const auto got = core::load_photo_prices(5, true);
        QVERIFY(got.has_value());
        QCOMPARE(*got, *before);
        QCOMPARE(core::get_photo_unit_price("10x15", "none"), 0);
        QCOMPARE(core::get_canvas_unit_price("A4"), 1500);
        QCOMPARE(_hits(CANVAS), 0);

        // The failed list is asked for again on the next call, and the load reads both lists.
        service().set_json("GET", PHOTO, _prices(Json::array({_photo_entry("10x15", "none", 12)})));
        core::load_photo_prices();
        QCOMPARE(core::get_photo_unit_price("10x15", "none"), 12);
        QCOMPARE(core::get_canvas_unit_price("A4"), 1600);
        // The photo path was asked by the forced load and by the plain one after it. The canvas
        // path was asked by the plain one alone, because the forced load stopped before reaching
        // it.
        QCOMPARE(_hits(PHOTO), 2);
        QCOMPARE(_hits(CANVAS), 1);

        // Both lists have now been read to the end, so a plain load is answered from the cache
        // again.
        core::load_photo_prices();
        QCOMPARE(_hits(PHOTO), 2);
        QCOMPARE(_hits(CANVAS), 1);
    }

    // Canvas entries are taken one by one, unlike the photo list: A5 and A3 are kept, then A2
    // without a price ends the reading. The forced load gets this far because the photo reply left
    // by the test before is a good one.
    void canvas_list_failing_midway_keeps_only_what_it_read()
    {
        service().set_json("GET", CANVAS,
                           _prices(Json::array({_canvas_entry("A5", 700), _canvas_entry("A3", 2000), Json{{"format", "A2"}}})));
        service().clear_requests();
        const auto got = core::load_photo_prices(5, true);
        QCOMPARE(core::get_photo_unit_price("10x15", "none"), 12);
        QCOMPARE(core::get_canvas_unit_price("A5"), 700);
        QCOMPARE(core::get_canvas_unit_price("A3"), 2000);
        QCOMPARE(core::get_canvas_unit_price("A4"), 0); // the earlier list is not mixed in
        QCOMPARE(core::get_canvas_unit_price("A2"), 0);
        QCOMPARE(got->canvas.size(), 2);

        // The broken list is fetched again by the next call.
        service().set_json("GET", CANVAS, _prices(Json::array({_canvas_entry("A5", 800)})));
        core::load_photo_prices();
        // The retry reads both lists again, not just the broken one, so the photo count also rises
        // from 1 to 2.
        QCOMPARE(_hits(PHOTO), 2);
        QCOMPARE(_hits(CANVAS), 2);
        QCOMPARE(core::get_canvas_unit_price("A5"), 800);
        // The retry replaces the partial list, so A3 from the broken reply is gone.
        QCOMPARE(core::get_canvas_unit_price("A3"), 0);
        core::load_photo_prices();
        QCOMPARE(_hits(CANVAS), 2);
    }

    // Here the photo request fails by its status instead of by a bad entry, and the outcome is the
    // same: the forced load returns the data held before.
    void forced_load_with_failing_photo_list_keeps_the_cache()
    {
        const auto before = core::load_photo_prices();
        QVERIFY(before && !before->is_empty());
        service().set_reply("GET", PHOTO, Reply::text("oops", 500));
        const auto after = core::load_photo_prices(5, true);
        QVERIFY(after.has_value());
        QCOMPARE(*after, *before);
    }

    // The test first loads a list where 10x15 on "none" costs 1. Refused rows expect that 1 back,
    // and accepted rows expect some other price, so the price alone tells whether the reply
    // replaced the cache.
    void photo_reply_shapes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("delay_ms");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("material");
        QTest::addColumn<qint64>("price"); // of 10x15 on material after the call

        const auto dump = [](const Json &j) { return QByteArray::fromStdString(j.dump()); };
        QTest::newRow("last entry wins")
            << dump(_prices(Json::array({_photo_entry("10x15", "none", 12), _photo_entry("10x15", "none", 15)}))) << 200 << 0
            << true << "none" << qint64(15);
        // "None" is stored as spelled, so asking for "none" finds nothing and gives 0.
        QTest::newRow("material case counts")
            << dump(_prices(Json::array({_photo_entry("10x15", "None", 12)}))) << 200 << 0 << true << "none" << qint64(0);
        QTest::newRow("material as given") << dump(_prices(Json::array({_photo_entry("10x15", "foam", 25)}))) << 200 << 0
                                           << true << "foam" << qint64(25);
        // 14.0 is written to the body as a float and is accepted because it has no fractional
        // part.
        QTest::newRow("whole float") << dump(_prices(Json::array({_photo_entry("10x15", "none", 14.0)}))) << 200 << 0 << true
                                     << "none" << qint64(14);
        // A missing key is read as an empty list and replaces the cache, so the price drops from 1
        // to 0. A key holding something other than an array is refused further down.
        QTest::newRow("no prices key") << dump(Json{{"other", 1}}) << 200 << 0 << true << "none" << qint64(0);
        QTest::newRow("fraction") << dump(_prices(Json::array({_photo_entry("10x15", "none", 12.5)}))) << 200 << 0 << false
                                  << "none" << qint64(1);
        // This is 2^64 - 1, while qint64 ends at 2^63 - 1. Converting it without a range check
        // would turn it into a negative price.
        QTest::newRow("past 64-bit range")
            << dump(_prices(Json::array({_photo_entry("10x15", "none", Json(std::uint64_t(18446744073709551615ULL)))}))) << 200
            << 0 << false << "none" << qint64(1);
        QTest::newRow("price as text") << dump(_prices(Json::array({_photo_entry("10x15", "none", "12")}))) << 200 << 0 << false
                                       << "none" << qint64(1);
        QTest::newRow("entry not object") << dump(_prices(Json::array({5}))) << 200 << 0 << false << "none" << qint64(1);
        QTest::newRow("prices not array") << dump(_prices(Json::object())) << 200 << 0 << false << "none" << qint64(1);
        QTest::newRow("array reply") << dump(Json::array({_photo_entry("10x15", "none", 9)})) << 200 << 0 << false << "none"
                                     << qint64(1);
        QTest::newRow("broken json") << QByteArray("{\"prices\": [") << 200 << 0 << false << "none" << qint64(1);
        QTest::newRow("nested past the limit")
            << testsupport::nested_json("prices") << 200 << 0 << false << "none" << qint64(1);
        // The body is a good list, so the status alone has to make the load fail.
        QTest::newRow("error status") << dump(_prices(Json::array({_photo_entry("10x15", "none", 9)}))) << 404 << 0 << false
                                      << "none" << qint64(1);
        QTest::newRow("too slow") << dump(_prices(Json::array({_photo_entry("10x15", "none", 9)}))) << 200 << 2500 << false
                                  << "none" << qint64(1);
    }

    void photo_reply_shapes()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(int, delay_ms);
        QFETCH(bool, accepted);
        QFETCH(QString, material);
        QFETCH(qint64, price);

        // With an empty canvas list, the one photo price is what makes the cache count as filled.
        service().set_json("GET", CANVAS, _prices(Json::array()));
        service().set_json("GET", PHOTO, _prices(Json::array({_photo_entry("10x15", "none", 1)})));
        // Forced, so that each row starts from price 1 whatever the row before it left behind.
        core::load_photo_prices(5, true);
        QCOMPARE(core::get_photo_unit_price("10x15", "none"), 1);

        Reply reply = Reply::text(body, status, "application/json");
        reply.delay_ms = delay_ms;
        service().set_reply("GET", PHOTO, reply);
        // The first argument limits the waiting time: a limit of 1 runs out before the reply
        // delayed by 2500 ms arrives.
        const auto got = core::load_photo_prices(1, true);
        QVERIFY(got.has_value());
        QCOMPARE(core::get_photo_unit_price("10x15", material), price);
        // A refused reply must leave the starting list as it was, with its single entry and
        // nothing added from a half-read reply.
        if (!accepted)
            QCOMPARE(got->photo.size(), 1);
    }
};

// No test here needs a window, so a core application is enough. The .moc include that follows is
// needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestPhotoPrices)
#include "test_photo_prices.moc"

// The order history store over a temporary HOME and the fake service: the per-account cache file,
// what a sync writes and returns, and what it leaves alone when the service fails.
#include <QDir>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

#include "core/client_config.h"
#include "core/json_io.h"
#include "core/orders_history.h"
#include "fake_service.h"
#include "fixtures.h"
#include "service_test.h"

using core::Json;
using testsupport::Reply;

// Lets a Reply be stored in a test data column: addColumn<Reply> and QFETCH in
// failed_sync_returns_the_cache pass it through the meta-type system.
Q_DECLARE_METATYPE(Reply)

namespace {

// Two different ids, so that two accounts can be told apart. Each serves both as a cache folder
// name and as the client_id value in the request.
const QString CLIENT = QStringLiteral("0c6f1a2b-3d4e-4f50-8a9b-cdef01234567");
const QString OTHER = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// Built at each call because QDir::homePath() follows the HOME of the moment; a constant at file
// level would be fixed before main. The trailing slash matters: callers append a folder name
// directly, and one test cuts the slash off with chopped(1).
QString galleries() { return QDir::homePath() + QStringLiteral("/Library/Application Support/Vellumo/galleries/"); }
QString cache_of(const QString &folder) { return galleries() + folder + QStringLiteral("/orders_history.json"); }

// A file that cannot be parsed becomes JSON null, so a comparison against it fails with a message
// instead of reading an empty optional.
Json file_json(const QString &path) { return core::json_parse(testsupport::read_file(path)).value_or(Json()); }

} // namespace

// Several tests plant a cache file and a canned reply first, then check both the returned record
// and the bytes on disk. The two are checked apart because they may differ, as when the cache
// cannot be written.
class TestOrdersHistory : public testsupport::ServiceTest {
    Q_OBJECT

private Q_SLOTS:

    void read_without_client_uses_anonymous_folder()
    {
        // Called before any client data is saved in this test, so no id can be found and the
        // fallback folder is used.
        const Json h = core::load_cached_orders();
        QCOMPARE(h, core::_empty());
        // Comparing the dumped text also pins the key order and the two-space indent.
        QCOMPARE(core::json_dump(h), QByteArray(R"({
  "orders": [],
  "last_sync": null,
  "total_orders": 0,
  "total_sum": 0
})"));
        // A read may create the account's folder, but it must not leave a cache file in it.
        QVERIFY(QFileInfo(galleries() + "_anonymous").isDir());
        QVERIFY(!QFileInfo::exists(cache_of("_anonymous")));
        // Each call hands out its own record.
        Json changed = core::_empty();
        changed["orders"].push_back(1);
        QCOMPARE(core::_empty()["orders"].size(), size_t(0));
    }

    void cached_file_reads_leniently_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("expected"); // the record read, as JSON
        // Only a missing "orders" is filled in, as an empty list after the existing keys. The
        // totals are not added, so such a record can lack them.
        QTest::newRow("last_sync only") << QByteArray(R"({"last_sync": "2025-01-01T00:00:00+00:00"})")
                                        << QByteArray(R"({"last_sync": "2025-01-01T00:00:00+00:00", "orders": []})");
        // With "orders" present nothing is added, not even last_sync, and unknown keys survive at
        // the top level and inside an order.
        QTest::newRow("other keys kept") << QByteArray(R"({"orders": [{"order_id": 1, "x": {"y": 2}}], "extra": true})")
                                         << QByteArray(R"({"orders": [{"order_id": 1, "x": {"y": 2}}], "extra": true})");
        const QByteArray empty = core::json_dump(core::_empty());
        // Valid JSON that is not an object ends the same way as broken text: the full empty
        // record, not an error.
        QTest::newRow("array") << QByteArray("[1, 2]") << empty;
        QTest::newRow("null") << QByteArray("null") << empty;
        QTest::newRow("cut off") << QByteArray(R"({"orders": [{"order_id": 1)") << empty;
        QTest::newRow("not UTF-8") << QByteArray("{\"orders\": [\"\xff\xfe\"]}") << empty;
    }
    void cached_file_reads_leniently()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, expected);
        // load_cached_orders() is called below without an id, so the saved client is what leads it
        // to the planted file.
        core::save_client_data({{"client_id", core::s8(CLIENT)}});
        testsupport::write_file(cache_of(CLIENT), content);
        QCOMPARE(core::load_cached_orders(), *core::json_parse(expected));
        QCOMPARE(testsupport::read_file(cache_of(CLIENT)), content); // a read never rewrites
    }

    void sync_replaces_the_cache_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QByteArray>("stored"); // orders, total_orders and total_sum as stored
        // Each key the service leaves out gets its default: an empty list or 0.
        QTest::newRow("empty object") << QByteArray("{}") << QByteArray(R"({"orders": [], "total_orders": 0, "total_sum": 0})");
        QTest::newRow("extra keys dropped")
            << QByteArray(
                   R"({"total_sum": 5400, "page": 1, "orders": [{"order_id": 9, "comment": "ёж"}, {"order_id": "A-2"}], "total_orders": 2})")
            << QByteArray(
                   R"({"orders": [{"order_id": 9, "comment": "ёж"}, {"order_id": "A-2"}], "total_orders": 2, "total_sum": 5400})");
        // A default replaces only a missing key. The null total_orders stays null and the string
        // stays in "orders", while the absent total_sum becomes 0.
        QTest::newRow("values copied unchecked") << QByteArray(R"({"orders": "none", "total_orders": null})")
                                                 << QByteArray(R"({"orders": "none", "total_orders": null, "total_sum": 0})");
    }
    void sync_replaces_the_cache()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, stored);
        // The old order 1 appears in none of the expected records, which shows that a sync
        // replaces the list and does not merge into it.
        testsupport::write_file(cache_of(CLIENT), R"({"orders": [{"order_id": 1}]})");
        service().set_reply("GET", "/api/my-orders", Reply::text(reply, 200, "application/json"));

        const Json got = core::sync_orders(CLIENT);
        const Json file = file_json(cache_of(CLIENT));
        QCOMPARE(got, file);
        QStringList keys;
        for (auto it = file.begin(); it != file.end(); ++it)
            keys << QString::fromStdString(it.key());
        // The lists are compared by position, so the order of the keys in the file is part of the
        // check. Sorted keys would put last_sync first.
        QCOMPARE(keys, (QStringList{"orders", "last_sync", "total_orders", "total_sum"}));
        // The time is in UTC with a numeric offset, and the fraction is either absent or exactly
        // six digits: 2025-01-01T00:00:00+00:00 matches, while an ending in Z or three digits of
        // milliseconds does not.
        QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$)")
                    .match(QString::fromStdString(file["last_sync"].get<std::string>()))
                    .hasMatch());
        // The stamp changes from run to run, so it is taken out before the rest is compared
        // exactly.
        Json without = file;
        without.erase("last_sync");
        QCOMPARE(without, *core::json_parse(stored));
        QVERIFY(!testsupport::read_file(cache_of(CLIENT)).endsWith('\n'));
        QVERIFY(!QFileInfo::exists(cache_of(CLIENT) + ".tmp"));

        const auto asked = service().requests_to("/api/my-orders");
        // Also guards the lines below: a failed QCOMPARE leaves the test before asked[0] is read
        // from an empty list.
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].method, QByteArray("GET"));
        QCOMPARE(asked[0].query_value("client_id"), CLIENT.toUtf8());
        QCOMPARE(asked[0].header("User-Agent"), QByteArray("Vellumo/1.0.9"));
    }

    void failed_sync_returns_the_cache_data()
    {
        QTest::addColumn<Reply>("reply");
        // The body would be a usable history, so only the status can make the sync refuse it.
        QTest::newRow("status 500") << Reply::json(Json{{"orders", Json::array({1})}}, 500);
        QTest::newRow("not JSON") << Reply::text("<html>oops</html>", 200, "text/html");
        // This row and the next arrive with status 200 and parse well, but are not objects, so
        // they count as failures too.
        QTest::newRow("JSON array") << Reply::json(Json::array({1, 2}));
        QTest::newRow("JSON null") << Reply::text("null", 200, "application/json");
        QTest::newRow("status 404") << Reply::text("gone", 404);
    }
    void failed_sync_returns_the_cache()
    {
        QFETCH(Reply, reply);
        // The odd "old" stamp and the missing totals would change if a failed sync touched the
        // record or filled it in.
        const QByteArray cached = R"({"orders": [{"order_id": 3}], "last_sync": "old"})";
        testsupport::write_file(cache_of(CLIENT), cached);
        service().set_reply("GET", "/api/my-orders", reply);
        QCOMPARE(core::sync_orders(CLIENT), *core::json_parse(cached));
        QCOMPARE(testsupport::read_file(cache_of(CLIENT)), cached);
    }

    void id_is_trimmed_once_for_request_and_cache()
    {
        service().set_json("GET", "/api/my-orders", Json{{"orders", Json::array({Json{{"order_id", 1}}})}});
        core::sync_orders(QStringLiteral("  ") + CLIENT + QStringLiteral("\t"));
        QCOMPARE(service().requests_to("/api/my-orders")[0].query_value("client_id"), CLIENT.toUtf8());
        QVERIFY(QFileInfo::exists(cache_of(CLIENT)));
        // The reading side trims as well; otherwise the leading space would point to another
        // folder and the order would not be found.
        QCOMPARE(core::load_cached_orders(QStringLiteral(" ") + CLIENT)["orders"].size(), size_t(1));

        // A character that means something in a query travels encoded and arrives as it was.
        service().clear_requests();
        core::sync_orders(QStringLiteral("a&client_id=b c+d"));
        const auto asked = service().requests_to("/api/my-orders");
        // Unencoded, the value would split at the ampersand into two items, the second one also
        // named client_id. The inner space stays, since only the ends are trimmed.
        QCOMPARE(asked[0].query_items.size(), 1);
        QCOMPARE(asked[0].query_value("client_id"), QByteArray("a&client_id=b c+d"));
    }

    void accounts_keep_separate_files()
    {
        service().set_json("GET", "/api/my-orders", Json{{"orders", Json::array({Json{{"order_id", 1}}})}});
        core::sync_orders(CLIENT);
        // The second account gets an empty list, so a shared file would lose the first account's
        // order and show 0 where 1 is expected below.
        service().set_json("GET", "/api/my-orders", Json{{"orders", Json::array()}});
        core::sync_orders(OTHER);
        QCOMPARE(core::load_cached_orders(CLIENT)["orders"].size(), size_t(1));
        QCOMPARE(core::load_cached_orders(OTHER)["orders"].size(), size_t(0));
        // Without an id, the signed-in client's file is meant.
        core::save_client_data({{"client_id", core::s8(OTHER)}});
        QCOMPARE(core::_history_path(), cache_of(OTHER));
    }

    void unwritable_cache_still_returns_the_fresh_history()
    {
        const QByteArray cached = R"({"orders": []})";
        testsupport::write_file(cache_of(CLIENT), cached);
        QVERIFY(QDir().mkpath(cache_of(CLIENT) + ".tmp")); // the temporary file cannot be made
        service().set_json("GET", "/api/my-orders", Json{{"orders", Json::array({Json{{"order_id", 8}}})}});
        const Json got = core::sync_orders(CLIENT);
        QCOMPARE(got["orders"], Json::array({Json{{"order_id", 8}}}));
        QCOMPARE(testsupport::read_file(cache_of(CLIENT)), cached);
        // The same write, called directly, reports the failure by returning false. sync_orders
        // does not let that hide the fresh record.
        QVERIFY(!core::_write_history(got, CLIENT));
    }

    void folder_that_cannot_be_made_reaches_the_caller()
    {
        // Without its last slash the path names the galleries folder itself, so a plain file there
        // blocks every account folder below it.
        testsupport::write_file(galleries().chopped(1), "a file where the folder belongs");
        QVERIFY_THROWS_EXCEPTION(std::exception, core::load_cached_orders(CLIENT));
        // The two calls differ on the same obstacle: loading throws, writing returns false.
        QVERIFY(!core::_write_history(core::_empty(), CLIENT));
    }
};

// Runs with a QCoreApplication, so no display is needed. The include below brings in the moc
// output that a Q_OBJECT class defined in a .cpp file requires.
QTEST_GUILESS_MAIN(TestOrdersHistory)
#include "test_orders_history.moc"

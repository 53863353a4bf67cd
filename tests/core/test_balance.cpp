// The balance lookup against the fake service, with the client record in a temporary HOME.
#include <QtTest>

#include <memory>

#include "core/balance.h"
#include "core/client_config.h"
#include "fake_service.h"
#include "service_test.h"
#include "fixtures.h"

using core::Json;
using testsupport::FakeService;
using testsupport::Reply;

// Lets a data column hold a Reply, which QTest stores by its meta type.
Q_DECLARE_METATYPE(Reply)

namespace {

const QString UUID = QStringLiteral("0c6f1a2b-3d4e-4f50-8a9b-cdef01234567");

// Flattens the optional record into one string, so a single comparison covers all its fields:
// balance -150, status vip and no name give "-150|vip|". Status and name are filled in by one arg
// call, so a "%3" inside the status would not be replaced.
QString describe(const std::optional<core::BalanceRecord> &r)
{
    return r ? QStringLiteral("%1|%2|%3").arg(r->balance).arg(r->status, r->fio) : QStringLiteral("none");
}

} // namespace

class TestBalance : public testsupport::ServiceTest {
    Q_OBJECT

    std::unique_ptr<FakeService> _plain; // plain http, made on first use

public:
    TestBalance() : ServiceTest(true) {} // the service is reached over https

private Q_SLOTS:
    void no_usable_client_sends_nothing_data()
    {
        QTest::addColumn<QByteArray>("record"); // empty: no record at all
        QTest::newRow("no record") << QByteArray();
        QTest::newRow("empty record") << QByteArray("{}");
        QTest::newRow("no client_id") << QByteArray("{\"fio\":\"Иван\"}");
        QTest::newRow("empty client_id") << QByteArray("{\"client_id\":\"\"}");
        QTest::newRow("client_id not text") << QByteArray("{\"client_id\":42}");
        // The id becomes the last part of the request path, so text with slashes and dots would
        // lead to a different path.
        QTest::newRow("client_id that is no UUID") << QByteArray("{\"client_id\":\"../../api/admin\"}");
    }

    void no_usable_client_sends_nothing()
    {
        QFETCH(QByteArray, record);
        // The same record goes into the main and the backup file, so neither can supply a usable
        // id in place of the other.
        if (!record.isEmpty()) {
            QVERIFY(testsupport::write_file(core::APPDATA_FILE(), record));
            QVERIFY(testsupport::write_file(core::BACKUP_FILE(), record));
        }
        // Any client path would be answered with an empty object, which reads as "0|new|". A
        // "none" therefore cannot come from a request that merely went unanswered.
        service().set_prefix_handler("GET", "/api/client/", [](const auto &) { return Reply::json(Json::object()); });
        QCOMPARE(describe(core::load_balance()), QStringLiteral("none"));
        QVERIFY(service().requests().isEmpty());
    }

    void redirects_stay_with_the_service_over_https_data()
    {
        QTest::addColumn<QString>("location"); // "{tls}" and "{plain}" stand for the two services
        QTest::addColumn<QString>("expected");
        QTest::newRow("same service over https") << "{tls}/api/moved/x"
                                                 << "7|new|";
        QTest::newRow("relative to the service") << "/api/moved/x"
                                                 << "7|new|";
        QTest::newRow("down to http") << "{plain}/api/moved/x"
                                      << "none";
        // The port is that of the https service, so a check of scheme and port alone would let
        // this target through.
        QTest::newRow("another host name") << "https://localhost:{port}/api/moved/x"
                                           << "none";
    }
    void redirects_stay_with_the_service_over_https()
    {
        QFETCH(QString, location);
        QFETCH(QString, expected);
        if (!_plain)
            _plain = std::make_unique<FakeService>();
        FakeService &tls = service();
        // The text after the last colon of the base address: one ending in ":4433" gives "4433".
        const QString port = tls.base_url().section(QLatin1Char(':'), -1);
        location.replace("{tls}", tls.base_url()).replace("{plain}", _plain->base_url()).replace("{port}", port);

        QVERIFY(core::save_client_data(Json{{"client_id", core::s8(UUID)}}));
        // Each possible source has its own balance: 1 is the redirect's own body, 7 the https
        // target and 9 the plain one. The result thus tells which reply was read.
        Reply moved = Reply::json(Json{{"balance", 1}}, 302);
        moved.headers = {{"Location", location.toUtf8()}};
        tls.set_reply("GET", "/api/client/" + UUID.toLatin1(), moved);
        tls.set_json("GET", "/api/moved/x", Json{{"balance", 7}});
        _plain->set_json("GET", "/api/moved/x", Json{{"balance", 9}});
        QCOMPARE(describe(core::load_balance()), expected);
        QVERIFY(_plain->requests_to("/api/moved/x").isEmpty());
        // Tells a redirect that was refused from one that was followed and then failed: both give
        // "none", but only the second leaves a request here.
        QCOMPARE(tls.requests_to("/api/moved/x").size(), expected == QLatin1String("none") ? 0 : 1);
    }

    void reply_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty object takes the defaults") << Reply::json(Json::object()) << "0|new|";
        QTest::newRow("values unchanged, extras dropped")
            << Reply::json(Json{{"fio", "Иван Петров"}, {"balance", -150}, {"status", "vip"}, {"phone", "+7"}})
            << "-150|vip|Иван Петров";
        // A number with a point passes as long as its value is whole: 2500.0 becomes 2500, while
        // 10.5 in the next row makes the whole record fail.
        QTest::newRow("whole number written with a point") << Reply::json(Json{{"balance", 2500.0}}) << "2500|new|";
        QTest::newRow("fractional balance") << Reply::json(Json{{"balance", 10.5}}) << "none";
        QTest::newRow("balance as text") << Reply::json(Json{{"balance", "100"}}) << "none";
        // One more than the largest signed 64-bit value, 9223372036854775807. It is sent as raw
        // text so that the digits arrive exactly as written.
        QTest::newRow("balance beyond 64-bit signed")
            << Reply::text("{\"balance\": 9223372036854775808}", 200, "application/json") << "none";
        // A null balance refuses the record, although a missing one counts as 0; null in the
        // status or name is treated like a missing value.
        QTest::newRow("balance null") << Reply::json(Json{{"balance", nullptr}}) << "none";
        QTest::newRow("null status and name take the defaults")
            << Reply::json(Json{{"balance", 1}, {"status", nullptr}, {"fio", nullptr}}) << "1|new|";
        QTest::newRow("name not text") << Reply::json(Json{{"fio", Json::array({"Иван"})}}) << "none";
        QTest::newRow("404") << Reply::json(Json{{"detail", "Client not found"}}, 404) << "none";
        // The body alone would be a valid record, so it is the status code that refuses it.
        QTest::newRow("500") << Reply::json(Json{{"balance", 5}}, 500) << "none";
        QTest::newRow("not JSON") << Reply::text("<html>") << "none";
        QTest::newRow("JSON array") << Reply::text("[1]", 200, "application/json") << "none";
        QTest::newRow("nested past the limit")
            << Reply::text("{\"balance\": 5, \"x\": " + testsupport::nested_json() + "}", 200, "application/json") << "none";
        // The redirect carries a readable balance of 5; "none" shows that its body is not taken
        // for the answer either.
        QTest::newRow("redirect elsewhere is not followed") << [] {
            Reply r = Reply::json(Json{{"balance", 5}}, 302);
            r.headers = {{"Location", "http://example.invalid/api/client/x"}};
            return r;
        }() << "none";
        // The reply would be valid but comes 1.5 seconds after the limit, so this row takes about
        // five seconds to run.
        QTest::newRow("silence beyond 5 seconds") << [] {
            Reply r = Reply::json(Json{{"balance", 5}});
            r.delay_ms = 6500;
            return r;
        }() << "none";
    }

    void reply()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, expected);
        // The local record has a name of its own, yet no row expects it: a reply without a name
        // gives an empty one, not the stored one.
        QVERIFY(core::save_client_data(Json{{"client_id", core::s8(UUID)}, {"fio", "Локальное имя"}}));
        service().set_reply("GET", "/api/client/" + UUID.toLatin1(), reply);
        QCOMPARE(describe(core::load_balance()), expected);
        const auto reqs = service().requests();
        // Exactly one request in every row, so an error status or a timeout must not lead to a
        // second try. The count relies on the request log being empty when a row starts.
        QCOMPARE(reqs.size(), 1);
        QCOMPARE(reqs[0].method, QByteArray("GET"));
        QCOMPARE(reqs[0].path, "/api/client/" + UUID.toLatin1());
        QVERIFY(reqs[0].body.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestBalance)
#include "test_balance.moc"

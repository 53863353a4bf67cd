// This computer's identity, and its verification and unbinding with the service.
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <unistd.h>

#include "core/hwid.h"
#include "core/uploader.h"
#include "fake_service.h"
#include "service_test.h"
#include "fixtures.h"
#include "platform/hwid_source.h"

using core::Json;
using testsupport::FakeService;
using testsupport::Reply;

// Checks two things: text and numbers taken from the local system and hashed into an identifier,
// and the calls that send that identifier over HTTP. Identity tests compare core and platform
// results with fixed values or with ones recomputed here by sha256_hex and uname. Network tests
// first set a reply on the shared service(), then make the core call, then compare the returned
// JSON or the thrown error. Where requests are counted, exactly one or none is expected, so
// nothing recorded by an earlier row may remain.
Q_DECLARE_METATYPE(Reply)

namespace {

QString sha256_hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Waits at most five seconds. The trim removes the newline uname prints, which would otherwise
// spoil both the direct comparison and the fallback text built from it.
QString uname(const QString &flag)
{
    QProcess p;
    p.start(QStringLiteral("uname"), {flag});
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// What a verification call ended in: "ok", an error type's name, or "runtime".
struct Outcome {
    QString kind;
    // Comes from message() for the four specific errors and from what(), read as UTF-8, for any
    // other runtime_error.
    QString text;
    // Filled for "limit" alone and null for every other kind.
    Json hwids;
};

// Handlers are tried from top to bottom, so std::runtime_error must stay last: placed earlier, it
// would take any specific error derived from it and report "runtime". An exception outside these
// types is not caught and reaches the test framework. The call's return value is dropped.
template <typename Call> Outcome outcome_of(Call call)
{
    try {
        call();
        return {QStringLiteral("ok"), {}, {}};
    } catch (const core::HwidLimitError &e) {
        return {QStringLiteral("limit"), e.message(), e.hwids};
    } catch (const core::HwidNotBoundError &e) {
        return {QStringLiteral("not_bound"), e.message(), {}};
    } catch (const core::HwidMismatchError &e) {
        return {QStringLiteral("mismatch"), e.message(), {}};
    } catch (const core::ClientNotFoundError &e) {
        return {QStringLiteral("not_found"), e.message(), {}};
    } catch (const std::runtime_error &e) {
        return {QStringLiteral("runtime"), QString::fromUtf8(e.what()), {}};
    }
}

// Well formed on purpose: unbinding sends no request for an id that is_uuid_client_id rejects, so
// rows expecting one need an id that passes.
const QString UUID = QStringLiteral("3f2b8c1e-9a4d-4e6f-b7c2-1d0e5a9f8b34");

} // namespace

// Each slot ending in _data fills a table, and Qt Test runs the slot of the same name without that
// ending once per row.
class TestHwid : public testsupport::ServiceTest {
    Q_OBJECT

private Q_SLOTS:
    // ---- identity ----

    void node_number_data()
    {
        QTest::addColumn<QStringList>("interfaces"); // name address flags [addr_assign_type]
        QTest::addColumn<quint64>("expected");
        // List order would give wlan0 and 0x0b, which is 11. Sorted by name, eth0 comes first and
        // its last byte 0x2a gives 42.
        QTest::newRow("first by name") << QStringList{"wlan0 00:00:00:00:00:0b 0x1003", "eth1 00:00:00:00:01:00 0x1003",
                                                      "eth0 00:00:00:00:00:2a 0x1003"}
                                       << quint64(42);
        // Each skipped entry shows a separate reason: a_loop has a real address but flags 0x9
        // include the loopback bit 0x8, while b_zero lacks that bit and has only zeros. For z the
        // first byte is the most significant, so 0a:1b:... becomes 0x0a1b....
        QTest::newRow("loopback and zero addresses skipped")
            << QStringList{"a_loop 02:00:00:00:00:01 0x9", "b_zero 00:00:00:00:00:00 0x1003", "lo 00:00:00:00:00:00 0x9",
                           "z 0a:1b:2c:3d:4e:5f 0x1003"}
            << quint64(0x0a1b2c3d4e5fULL);
        // Only six hexadecimal bytes count: ib0 has twenty, tun0 has no address file and x0 holds
        // "gg". The all-ones address of y0 is still accepted as a value.
        QTest::newRow("addresses of another shape skipped")
            << QStringList{"ib0 80:00:00:00:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01 0x1003", "tun0 - 0x1091",
                           "x0 gg:00:00:00:00:01 0x1003", "y0 ff:ff:ff:ff:ff:ff 0x1003"}
            << quint64(0xffffffffffffULL);
        QTest::newRow("nothing usable") << QStringList{"lo 00:00:00:00:00:00 0x9", "dummy0 00:00:00:00:00:00 0x83"}
                                        << platform::FALLBACK_NODE;
        QTest::newRow("no interfaces") << QStringList{} << platform::FALLBACK_NODE;
        // The fourth field outranks the name: br-1a2b and docker0 sort before eth0, but type 0
        // marks a permanent address, so eth0 wins with 42.
        QTest::newRow("permanent address before random and set ones")
            << QStringList{"br-1a2b 02:42:00:00:00:01 0x1003 1", "docker0 02:42:00:00:00:02 0x1003 3",
                           "eth0 00:00:00:00:00:2a 0x1003 0"}
            << quint64(42);
        // Type 1 is passed over although br-1a2b sorts first. Of the two type 3 entries, docker0
        // precedes veth1, giving 0x024200000002.
        QTest::newRow("set address when none is permanent")
            << QStringList{"br-1a2b 02:42:00:00:00:01 0x1003 1", "docker0 02:42:00:00:00:02 0x1003 3",
                           "veth1 02:42:00:00:00:03 0x1003 3"}
            << quint64(0x024200000002ULL);
        // A random address may differ when the interface is created again, which would change the
        // identifier, so the constant is used even with nothing else available.
        QTest::newRow("random addresses only") << QStringList{"ifb0 86:15:1c:bc:c6:79 0x82 1"} << platform::FALLBACK_NODE;
    }

    void node_number()
    {
        QFETCH(QStringList, interfaces);
        QFETCH(quint64, expected);
        // A fresh folder for each row, removed at the end of the slot, so interfaces of one row
        // cannot be picked up by the next.
        QTemporaryDir net;
        QVERIFY2(net.isValid(), qPrintable(net.errorString()));
        for (const QString &line : interfaces) {
            const QStringList f = line.split(' ');
            const QString dir = net.path() + '/' + f[0];
            // A dash leaves the address file out altogether, which differs from a file with
            // unusable content.
            if (f[1] != "-")
                QVERIFY(testsupport::write_file(dir + "/address", f[1].toLatin1() + '\n'));
            QVERIFY(testsupport::write_file(dir + "/flags", f[2].toLatin1() + '\n'));
            // Rows with three fields have no addr_assign_type file, and their addresses must still
            // be usable: a missing type does not count as random.
            if (f.size() > 3)
                QVERIFY(testsupport::write_file(dir + "/addr_assign_type", f[3].toLatin1() + '\n'));
        }
        QCOMPARE(platform::node_number(net.path()), expected);
    }

    // Reads the real machine, so it holds on Linux only. The fallback joins the decimal node
    // number, the system and the machine type with bars: node 42 on x86_64 would hash
    // "42|Linux|x86_64". The macOS source must be empty here, and a second call must return the
    // same identifier.
    void identifier_on_linux_is_hash_of_fallback()
    {
        QCOMPARE(platform::system_name(), QStringLiteral("Linux"));
        QCOMPARE(platform::machine_type(), uname("-m"));
        const QString fallback = platform::fallback_text();
        QCOMPARE(fallback, QStringLiteral("%1|Linux|%2").arg(platform::node_number()).arg(uname("-m")));
        QCOMPARE(core::_get_macos_hwid(), QString());
        const QString id = core::get_hwid();
        QCOMPARE(id, sha256_hex(fallback));
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(id).hasMatch());
        QCOMPARE(core::get_hwid(), id);
    }

    // Text made of nothing but bars carries no value. Hashing it would give every such machine one
    // shared identifier, so the fallback text is hashed instead. Bars only matter for that
    // decision: "|x|" is hashed whole, with its bars.
    void source_text_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("falls_back");
        QTest::newRow("platform UUID") << "A1B2-C3" << false;
        QTest::newRow("two lines hashed as one") << "first\nsecond" << false;
        QTest::newRow("bars around a value are kept") << "|x|" << false;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("one bar") << "|" << true;
        QTest::newRow("two bars") << "||" << true;
    }

    void source_text()
    {
        QFETCH(QString, source);
        QFETCH(bool, falls_back);
        QCOMPARE(core::_hwid_from_source(source), sha256_hex(falls_back ? platform::fallback_text() : source));
    }

    void run_command_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");
        QTest::newRow("output trimmed") << "printf '  ABC-1\\n\\n'"
                                        << "ABC-1";
        // The exit status is ignored, so output printed before exit 3 still counts.
        QTest::newRow("failing status still prints") << "echo value; exit 3"
                                                     << "value";
        QTest::newRow("standard error dropped") << "echo err >&2; echo out"
                                                << "out";
        // The pipe and redirection need a shell. The last program, awk, gets no input and prints
        // nothing, so the failure shows only as empty text.
        QTest::newRow("missing command") << "no_such_command_vellumo 2>/dev/null | awk '{print}'"
                                         << "";
        QTest::newRow("inner line break kept") << "printf 'a\\nb'"
                                               << "a\nb";
        // Bytes 0xFF and 0xFE can never occur in UTF-8. The whole output is dropped rather than
        // filled with replacement characters.
        QTest::newRow("not UTF-8") << "printf '\\377\\376'"
                                   << "";
    }

    void run_command()
    {
        QFETCH(QString, command);
        QFETCH(QString, expected);
        QCOMPARE(core::_run(command), expected);
    }

    void run_command_stops_at_time_limit()
    {
        QElapsedTimer t;
        t.start();
        // The limit is 300 ms. "early" has been printed by then, yet partial output is discarded
        // and the result is empty.
        QCOMPARE(core::_run("echo early; sleep 20", 300), QString());
        // Five seconds leaves room for a slow machine but stays far below the 20 seconds of sleep,
        // so waiting for the command to end would fail here.
        QVERIFY(t.elapsed() < 5000);
    }

    void hostname_is_the_systems()
    {
        // Zero-filled and offered one byte short, so the text stays terminated even if gethostname
        // cuts a long name without adding a terminator.
        char buf[256] = {};
        QCOMPARE(::gethostname(buf, sizeof buf - 1), 0);
        const QString expected = QString::fromUtf8(buf).trimmed();
        QCOMPARE(core::get_hostname(), expected.isEmpty() ? QStringLiteral("Компьютер") : expected);
    }

    // ---- verification ----

    void verify_request_body_data()
    {
        QTest::addColumn<QString>("hostname");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty host name is null") << "" << QByteArray("{\"client_id\":\"c\",\"hwid\":\"h\",\"hostname\":null}");
        QTest::newRow("name sent unchanged")
            << "Компьютер" << QByteArray("{\"client_id\":\"c\",\"hwid\":\"h\",\"hostname\":\"Компьютер\"}");
    }

    void verify_request_body()
    {
        QFETCH(QString, hostname);
        QFETCH(QByteArray, body);
        service().set_json("POST", "/api/verify", Json{{"status", "ok"}, {"action", "bound"}});
        QCOMPARE(core::verify_hwid("c", "h", hostname), (Json{{"status", "ok"}, {"action", "bound"}}));
        const auto reqs = service().requests_to("/api/verify");
        QCOMPARE(reqs.size(), 1);
        // Parsing and dumping again removes spacing differences but keeps key order. The expected
        // text has hwid before hostname, so the order is checked along with the values.
        QCOMPARE(QByteArray::fromStdString(reqs[0].json()->dump()), body);
    }

    void verify_answers_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text"); // ends with "*": a prefix
        // Empty means the list is not compared. An expected empty list is written "[]".
        QTest::addColumn<QByteArray>("hwids");

        const Json three = Json::array({Json{{"hwid", "a"}, {"hostname", "Mac"}}, Json{{"hwid", "b"}, {"hostname", "PC"}},
                                        Json{{"hwid", "c"}, {"hostname", ""}}});
        // The extra keys are merged into the detail object, so an empty object leaves hwids out
        // entirely.
        auto limit = [](const Json &detail_extra) {
            Json d = {{"error", "HWID_LIMIT"}, {"message", "limit"}};
            d.update(detail_extra);
            return Reply::json(Json{{"detail", d}}, 403);
        };
        // The error text is the code, not the "limit" sent as message, and the third entry keeps
        // its empty hostname.
        QTest::newRow("limit with three devices") << limit({{"hwids", three}}) << "limit"
                                                  << "HWID_LIMIT" << QByteArray::fromStdString(three.dump());
        QTest::newRow("limit without hwids") << limit(Json::object()) << "limit"
                                             << "HWID_LIMIT" << QByteArray("[]");
        QTest::newRow("limit with null hwids") << limit({{"hwids", nullptr}}) << "limit"
                                               << "HWID_LIMIT" << QByteArray("[]");
        QTest::newRow("limit with text hwids") << limit({{"hwids", "a,b"}}) << "limit"
                                               << "HWID_LIMIT" << QByteArray("[]");
        // Dropped are a number, an object without hwid and one whose hwid is the number 5. The
        // last entry stays although it has no hostname.
        QTest::newRow("limit drops broken entries")
            << limit({{"hwids", Json::array({1, Json{{"hostname", "x"}}, Json{{"hwid", 5}}, Json{{"hwid", "ok"}}})}}) << "limit"
            << "HWID_LIMIT" << QByteArray("[{\"hwid\":\"ok\"}]");
        QTest::newRow("not bound with message")
            << Reply::json(Json{{"detail", {{"error", "HWID_NOT_BOUND"}, {"message", "Войдите заново"}}}}, 403) << "not_bound"
            << "Войдите заново" << QByteArray();
        QTest::newRow("not bound, empty message")
            << Reply::json(Json{{"detail", {{"error", "HWID_NOT_BOUND"}, {"message", ""}}}}, 403) << "not_bound"
            << "HWID not bound" << QByteArray();
        // The code counts only under detail.error. As plain detail text it is an ordinary 403,
        // which ends as a mismatch.
        QTest::newRow("403 with text detail") << Reply::json(Json{{"detail", "HWID_LIMIT"}}, 403) << "mismatch"
                                              << "HWID mismatch" << QByteArray();
        QTest::newRow("403 not JSON") << Reply::text("Forbidden", 403) << "mismatch"
                                      << "HWID mismatch" << QByteArray();
        // The code is present, but the body is nested too deeply to be parsed, so it is handled
        // like a 403 that is not JSON.
        QTest::newRow("403 nested past the limit")
            << Reply::text("{\"detail\": {\"error\": \"HWID_LIMIT\", \"hwids\": [" + testsupport::nested_json() + "]}}", 403,
                           "application/json")
            << "mismatch"
            << "HWID mismatch" << QByteArray();
        QTest::newRow("403 code in lower case") << Reply::json(Json{{"detail", {{"error", "hwid_limit"}}}}, 403) << "mismatch"
                                                << "HWID mismatch" << QByteArray();
        QTest::newRow("404 client not found") << Reply::json(Json{{"detail", "Client not found"}}, 404) << "not_found"
                                              << "Client not found on server" << QByteArray();
        QTest::newRow("404 longer text") << Reply::json(Json{{"detail", "Error: Client not found (id)"}}, 404) << "not_found"
                                         << "Client not found on server" << QByteArray();
        QTest::newRow("404 other detail") << Reply::json(Json{{"detail", "No route"}}, 404) << "runtime"
                                          << "Server error: No route" << QByteArray();
        // The phrase is recognised only inside a JSON detail. Here the raw body becomes the error
        // text and the kind stays "runtime".
        QTest::newRow("404 not JSON") << Reply::text("<h1>Client not found</h1>", 404) << "runtime"
                                      << "Server error: <h1>Client not found</h1>" << QByteArray();
        QTest::newRow("500 without detail") << Reply::text("{\"x\":1}", 500, "application/json") << "runtime"
                                            << "Server error: {\"x\":1}" << QByteArray();
        QTest::newRow("401") << Reply::json(Json{{"detail", "Unauthorized"}}, 401) << "runtime"
                             << "Server error: Unauthorized" << QByteArray();
        // Verification needs a JSON answer even with status 200, whereas unbinding accepts an
        // empty body as null.
        QTest::newRow("success with empty body") << Reply::text("", 200) << "runtime"
                                                 << "*" << QByteArray();
        QTest::newRow("timeout") <<
            [] {
                Reply r = Reply::json(Json{{"status", "ok"}});
                // Must outlast the time limit of 1 that verify_answers passes, or the reply would
                // arrive and count as success.
                r.delay_ms = 2500;
                return r;
            }() << "runtime"
                                 << "Network error: *" << QByteArray();
    }

    void verify_answers()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QByteArray, hwids);
        service().set_reply("POST", "/api/verify", reply);
        const Outcome o = outcome_of([] { core::verify_hwid(UUID, "h", "pc", 1); });
        QCOMPARE(o.kind, kind);
        if (text.endsWith('*')) {
            // The size check demands real detail after the prefix: "Network error: *" has 16
            // characters, so the message needs at least 17.
            QVERIFY2(o.text.startsWith(text.chopped(1)) && o.text.size() > text.size(), qPrintable(o.text));
            // A bare star leaves an empty prefix that matches everything, so the two known
            // prefixes are ruled out separately.
            if (text == "*")
                QVERIFY(!o.text.startsWith("Network error") && !o.text.startsWith("Server error"));
        } else {
            QCOMPARE(o.text, text);
        }
        if (!hwids.isEmpty())
            QCOMPARE(QByteArray::fromStdString(o.hwids.dump()), hwids);
    }

    void unbind_data()
    {
        QTest::addColumn<QString>("client_id");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("outcome"); // "ok <reply JSON>" or the error text

        QTest::newRow("success") << UUID << Reply::json(Json{{"ok", true}}) << "ok {\"ok\":true}";
        QTest::newRow("2xx with empty body") << UUID << Reply::text("", 200) << "ok null";
        QTest::newRow("204") << UUID << Reply::text("", 204) << "ok null";
        // Unbinding gives 403 no special meaning. A detail that is an object is printed as text,
        // with a space after each colon and comma.
        QTest::newRow("403 is a plain failure")
            << UUID << Reply::json(Json{{"detail", {{"error", "HWID_LIMIT"}, {"hwids", Json::array()}}}}, 403)
            << "Server error: {\"error\": \"HWID_LIMIT\", \"hwids\": []}";
        QTest::newRow("404 is a plain failure")
            << UUID << Reply::json(Json{{"detail", "Client not found"}}, 404) << "Server error: Client not found";
        // The id becomes part of the request path, so this one is refused before anything is sent
        // and the prepared success reply goes unused.
        QTest::newRow("id that is no UUID") << "../../admin" << Reply::json(Json{{"ok", true}}) << "Client not found on server";
    }

    void unbind()
    {
        QFETCH(QString, client_id);
        QFETCH(Reply, reply);
        QFETCH(QString, outcome);
        // Matching by prefix answers whichever id is in the path, leaving the exact path to be
        // checked from the recorded request.
        service().set_prefix_handler("POST", "/api/client/", [reply](const testsupport::RecordedRequest &) { return reply; });
        QString got;
        try {
            got = "ok " + QString::fromStdString(core::unbind_specific_hwid(client_id, "hw-2").dump());
        } catch (const std::runtime_error &e) {
            got = QString::fromUtf8(e.what());
        }
        QCOMPARE(got, outcome);
        const auto reqs = service().requests();
        // For a refused id the error text alone is not enough: the service must also have received
        // nothing.
        if (!core::is_uuid_client_id(client_id)) {
            QVERIFY(reqs.isEmpty());
            return;
        }
        QCOMPARE(reqs.size(), 1);
        QCOMPARE(reqs[0].path, "/api/client/" + UUID.toLatin1() + "/unbind-specific");
        QCOMPARE(QByteArray::fromStdString(reqs[0].json()->dump()), QByteArray("{\"hwid\":\"hw-2\"}"));
    }
};

QTEST_GUILESS_MAIN(TestHwid)
#include "test_hwid.moc"

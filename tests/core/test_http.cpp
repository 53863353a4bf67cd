/*
 * Exercises the HTTP client calls over real loopback sockets and compares both what the caller
 * gets back and what the server received. Routed replies come from FakeService, which also records
 * parsed requests, while RawCaptureServer keeps the exact bytes for tests that compare a request
 * head literally. Tests register a reply, make the call, then inspect the Response and the
 * recorded requests. The plain service is created once before the tests and its request log is
 * cleared before each one, so request counts refer to the current test or data row. Environment
 * variables, the temporary directory and process limits are shared too, so tests that alter them
 * must put them back or use their own file names.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "core/http.h"
#include "fake_service.h"

using namespace core::http;
using testsupport::FakeService;
using testsupport::RawCaptureServer;
using testsupport::Reply;

namespace {

// A loopback port that nothing listens on: bound once to learn a free number, then closed.
int _dead_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads the chosen number back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Fills n bytes with a repeatable sequence whose i / 251 term shifts the plain multiples of 7, so
// it does not simply repeat every 256 bytes and a lost, doubled or swapped block shows up in a
// comparison. Byte 1 is 7, byte 250 is 1750 & 0xff = 214, and byte 251 is (1757 + 1) & 0xff = 222.
QByteArray _pattern(qint64 n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i)
        b[i] = char((i * 7 + i / 251) & 0xff);
    return b;
}

// Restores an environment variable when the test ends, however it ends.
struct EnvGuard {
    QByteArray name, old;
    // Tells an unset variable from one set to an empty value, as qgetenv returns an empty array
    // for both and the destructor must restore the right one.
    bool had;
    explicit EnvGuard(const char *n) : name(n), old(qgetenv(n)), had(qEnvironmentVariableIsSet(n)) {}
    ~EnvGuard() { had ? qputenv(name.constData(), old) : qunsetenv(name.constData()); }
    // An empty value removes the variable instead of setting it to an empty string, so callers can
    // pass an empty array to mean "not set".
    void set(const QByteArray &v) { v.isEmpty() ? qunsetenv(name.constData()) : qputenv(name.constData(), v); }
};

} // namespace

class TestHttp : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeService> _svc;
    // Started on first use by whichever TLS test runs first and then kept, so each of those tests
    // also works when run alone.
    std::unique_ptr<FakeService> _tls;
    // One directory serves the whole run, so tests use different file names in it; a file left by
    // one test would otherwise upset another's existence check.
    QTemporaryDir _tmp;

    // The path is appended to the base URL as it stands, so a query string in it must already be
    // percent-encoded.
    Request _req(const QString &path, int timeout_ms = 5000) const
    {
        Request r;
        r.url = _svc->base_url() + path;
        r.timeout_ms = timeout_ms;
        return r;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Must come before the first request, and in particular before the test that calls the
        // client from several threads.
        global_init();
        _svc = std::make_unique<FakeService>();
    }
    // Qt Test calls this before each test function and again before each data row, which is why
    // the tests can expect exactly one recorded request.
    void init() { _svc->clear_requests(); }

    void json_round_trip()
    {
        // The handler returns the JSON it parsed with the X-Client value added, so a single reply
        // shows whether the body and a non-ASCII header both survived the trip.
        _svc->set_handler("POST", "/api/echo", [](const testsupport::RecordedRequest &rq) {
            core::Json out = *rq.json();
            out["seen"] = rq.header("X-Client").toStdString();
            Reply r = Reply::json(out, 201);
            r.headers = {{"X-Reply", "yes"}};
            return r;
        });
        // The query is already encoded: %D0%B0%20b stands for a Cyrillic letter, a space and b. If
        // the client encoded it again, the decoded value checked below would still contain percent
        // signs.
        Request req = _req("/api/echo?client_id=%D0%B0%20b&x=1");
        req.headers = {{"X-Client", "Фото"}};
        const core::Json sent = {{"name", "Иванов"}, {"count", 3}};
        const Response r = post_json(req, sent);

        QVERIFY(r.ok());
        QCOMPARE(r.status, 201L);
        QCOMPARE(r.reason, QStringLiteral("Created"));
        // The server sent X-Reply, so this lookup also pins down that header names match
        // regardless of case.
        QCOMPARE(r.header("x-reply"), QByteArray("yes"));
        core::Json expected = sent;
        expected["seen"] = "Фото";
        QCOMPARE(r.json()->dump(), expected.dump());

        const auto rec = _svc->requests_to("/api/echo");
        QCOMPARE(rec.size(), 1);
        QCOMPARE(rec[0].method, QByteArray("POST"));
        // The request listed only X-Client, so this type was supplied by post_json.
        QCOMPARE(rec[0].header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(rec[0].query_value("client_id"), QByteArray("а b"));
        QCOMPARE(rec[0].query_value("x"), QByteArray("1"));
    }

    void redirects_followed_only_when_asked()
    {
        Reply moved = Reply::text("", 302);
        moved.headers = {{"Location", "/api/moved-here"}};
        _svc->set_reply("GET", "/api/old", moved);
        _svc->set_json("GET", "/api/moved-here", core::Json{{"ok", true}});

        // With follow_redirects left at its default, the 302 itself is the result. The target's
        // log must be checked before the second call, which does reach it.
        const Response plain = get(_req("/api/old"));
        QCOMPARE(plain.status, 302L);
        QVERIFY(_svc->requests_to("/api/moved-here").isEmpty());

        Request req = _req("/api/old");
        req.follow_redirects = true;
        const Response followed = get(req);
        QCOMPARE(followed.status, 200L);
        QCOMPARE(_svc->requests_to("/api/moved-here").size(), 1);
    }

    void redirect_never_leaves_https()
    {
        if (!_tls)
            _tls = std::make_unique<FakeService>(true);
        EnvGuard curl_env("CURL_CA_BUNDLE");
        // The TLS service's CA has to be accepted here, otherwise the call would fail in the
        // handshake and the redirect would not be tested at all.
        curl_env.set(_tls->ca_file().toLocal8Bit());
        Reply down = Reply::text("", 302);
        down.headers = {{"Location", (_svc->base_url() + "/api/plain").toUtf8()}};
        _tls->set_reply("GET", "/api/down", down);
        _svc->set_json("GET", "/api/plain", core::Json{{"ok", true}});

        Request req{_tls->base_url() + "/api/down", {}, 5000};
        req.follow_redirects = true;
        const Response r = get(req);
        // A refused redirect counts as a failure even though a status arrived, so the caller sees
        // both the error and the 302.
        QVERIFY(!r.ok());
        QCOMPARE(r.status, 302L); // the https reply came; the step down to http did not happen
        QVERIFY(r.body.isEmpty());
        QVERIFY(_svc->requests_to("/api/plain").isEmpty());
    }

    // Only HTTP(S): a URL handed over by a reply must not turn into a file read or another protocol.
    void other_schemes_refused_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("file") << QStringLiteral("file");
        QTest::newRow("gopher") << QStringLiteral("gopher");
        QTest::newRow("dict") << QStringLiteral("dict");
    }
    void other_schemes_refused()
    {
        QFETCH(QString, scheme);
        // Gives the gopher and dict rows a port that really listens, so a connection count of zero
        // shows the scheme was refused before connecting, not that the connection failed.
        RawCaptureServer raw;
        const QString secret = _tmp.filePath("secret.txt");
        QFile f(secret);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("private");
        f.close();
        // The file row points at a file that exists and can be read, so a failure cannot be put
        // down to a missing path.
        const QString url = scheme == "file" ? QUrl::fromLocalFile(secret).toString()
                                             : QStringLiteral("%1://127.0.0.1:%2/x").arg(scheme).arg(raw.port());
        const Response r = put(Request{url, {}, 3000}, "payload");
        QCOMPARE(r.error, ErrorKind::Other);
        QVERIFY(r.body.isEmpty());
        QCOMPARE(raw.connection_count(), 0);
        // The same URL is tried through download, which writes to disk, and a refusal must not
        // leave a destination file behind.
        QVERIFY(!download(Request{url, {}, 3000}, _tmp.filePath("copy.txt")).ok());
        QVERIFY(!QFile::exists(_tmp.filePath("copy.txt")));
    }

    // libcurl's own Accept and Expect go only when listed empty; the caller's User-Agent goes as given.
    void caller_headers_sent_exactly_data()
    {
        QTest::addColumn<bool>("is_post");
        QTest::addColumn<QByteArray>("lines"); // caller's lines between Host and the end of the head
        QTest::newRow("GET, own agent, no Accept") << false << QByteArray("User-Agent: Vellumo/1.1.0\r\n");
        QTest::newRow("large POST, no Accept or Expect")
            << true << QByteArray("Content-Type: image/jpeg\r\nContent-Length: 2097152\r\n");
    }
    void caller_headers_sent_exactly()
    {
        QFETCH(bool, is_post);
        QFETCH(QByteArray, lines);
        RawCaptureServer raw;
        Request req{raw.base_url() + "/api/x", {}, 5000};
        // An empty value asks for the header to be left out, so neither Accept nor Expect may
        // appear in the expected head.
        if (is_post)
            req.headers = {{"Content-Type", "image/jpeg"}, {"Accept", ""}, {"Expect", ""}};
        else
            req.headers = {{"User-Agent", "Vellumo/1.1.0"}, {"Accept", ""}};
        // Two pieces are 2 * 1048576 = 2097152 bytes, the Content-Length written in the data row;
        // changing STREAM_PIECE means changing that row too.
        const QByteArray body(2 * STREAM_PIECE, 'j');
        const Response r = is_post ? post(req, body) : get(req);
        QVERIFY2(r.ok(), qPrintable(describe_error(r)));
        // The head is compared byte for byte, so an extra header, a different order or different
        // letter case fails the test. The final CRLF is the blank line that ends the head.
        const QByteArray head = (is_post ? "POST" : "GET") + QByteArray(" /api/x HTTP/1.1\r\nHost: 127.0.0.1:")
                                + QByteArray::number(raw.port()) + "\r\n" + lines + "\r\n";
        QCOMPARE(raw.raw_heads().value(0), head);
        if (is_post)
            QVERIFY(raw.raw_requests().value(0).mid(head.size()) == body);
    }

    // Calls from several threads at once share nothing: each gets its own reply, none is lost.
    void parallel_calls_from_threads()
    {
        _svc->set_handler("POST", "/api/echo-id", [](const testsupport::RecordedRequest &rq) { return Reply::text(rq.body); });
        constexpr int THREADS = 8, CALLS = 6;
        // Workers only count mismatches, because a QCOMPARE inside a thread's lambda would return
        // from that lambda alone; the verdict is given on the test thread after the joins.
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < CALLS; ++i) {
                    // Calls per thread stay far below 100, so the ids cannot collide: thread 7,
                    // call 5 sends 705. A reply delivered to the wrong caller therefore has the
                    // wrong body.
                    const QByteArray id = QByteArray::number(t * 100 + i);
                    const Response r = post(_req("/api/echo-id"), id);
                    if (!r.ok() || r.body != id)
                        ++wrong;
                }
            });
        for (auto &th : threads)
            th.join();
        QCOMPARE(wrong.load(), 0);
        // Checks the server's side as well: 8 * 6 = 48 requests must have arrived, with none
        // dropped or sent twice.
        QCOMPARE(_svc->requests_to("/api/echo-id").size(), THREADS * CALLS);
    }

    void methods_send_raw_bodies_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("GET") << QByteArray("GET") << QByteArray();
        QTest::newRow("POST") << QByteArray("POST") << QByteArray("a=1&b=\xd0\xb9");
        // The pattern starts with a zero byte, so a body handled as a C string would arrive empty.
        QTest::newRow("PUT binary") << QByteArray("PUT") << _pattern(70000);
    }
    void methods_send_raw_bodies()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        _svc->set_reply(method, "/raw", Reply::text("done"));
        Request req = _req("/raw");
        req.headers = {{"Content-Type", "image/jpeg"}};
        const Response r = method == "GET" ? get(req) : method == "POST" ? post(req, body) : put(req, body);
        QVERIFY2(r.ok(), qPrintable(describe_error(r)));
        QCOMPARE(r.body, QByteArray("done"));
        const auto rec = _svc->requests_to("/raw");
        QCOMPARE(rec.size(), 1);
        QCOMPARE(rec[0].method, method);
        QCOMPARE(rec[0].body, body);
    }

    void fake_service_parses_multipart()
    {
        // The raw body must survive next to the parsed parts: chunk tests compare both.
        const QByteArray b = "XyZ";
        // The chunk's data starts with CRLF and contains CRLF, two dashes and X, the beginning of
        // the real delimiter. A parser that split on a partial match would cut the part short.
        static const char raw[] = "--XyZ\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\nu-1\r\n"
                                  "--XyZ\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"заказ.zip.part0000\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n\r\n--X\x00\xff\r\n--XyZ--\r\n";
        // The explicit length keeps the embedded zero byte, where building from the pointer alone
        // would stop; the 1 taken off is the literal's terminator.
        const QByteArray full(raw, sizeof raw - 1);
        _svc->set_json("POST", "/api/upload/chunk", core::Json::object());
        Request req = _req("/api/upload/chunk");
        req.headers = {{"Content-Type", "multipart/form-data; boundary=" + b}};
        QVERIFY(post(req, full).ok());
        const auto rec = _svc->requests_to("/api/upload/chunk");
        QCOMPARE(rec.size(), 1);
        QCOMPARE(rec[0].body, full);
        QCOMPARE(rec[0].header("Content-Type"), "multipart/form-data; boundary=" + b);
        QCOMPARE(rec[0].parts.size(), 2);
        QCOMPARE(rec[0].part("upload_id")->data, QByteArray("u-1"));
        const auto *chunk = rec[0].part("chunk");
        QVERIFY(chunk);
        QCOMPARE(QString::fromUtf8(chunk->filename), QStringLiteral("заказ.zip.part0000"));
        QCOMPARE(chunk->content_type, QByteArray("application/octet-stream"));
        // Seven bytes: CRLF, two dashes, X, 0x00 and 0xff. The CRLF before the closing delimiter
        // belongs to the delimiter and is not part of the data.
        QCOMPARE(chunk->data, QByteArray("\r\n--X\x00\xff", 7));
    }

    void fake_service_routes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<long>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("exact beats prefix") << "/api/gallery/fixed" << 200L << QByteArray("exact");
        QTest::newRow("longest prefix") << "/api/gallery/t1/orders" << 200L << QByteArray("orders:/api/gallery/t1/orders");
        // Without its query the path is /api/gallery/t1, which lacks the trailing slash of the
        // longer prefix, so the shorter one answers. The expected body also shows that the
        // handler's path excludes the query.
        QTest::newRow("shorter prefix") << "/api/gallery/t1?x=1" << 200L << QByteArray("gallery:/api/gallery/t1");
        QTest::newRow("no route") << "/api/other" << 404L << QByteArray("{\"detail\":\"Not Found\"}");
    }
    void fake_service_routes()
    {
        QFETCH(QString, path);
        QFETCH(long, status);
        QFETCH(QByteArray, body);
        // Builds a handler that replies with its tag and the request path, so the body reveals
        // which route was chosen. Capturing the pointer is enough because the tags are string
        // literals.
        auto echo = [](const char *tag) {
            return [tag](const testsupport::RecordedRequest &rq) { return Reply::text(tag + (":" + rq.path)); };
        };
        // The shorter prefix is registered first and the exact path last, so a lookup that took
        // the first match would fail the other rows.
        _svc->set_prefix_handler("GET", "/api/gallery/", echo("gallery"));
        _svc->set_prefix_handler("GET", "/api/gallery/t1/", echo("orders"));
        _svc->set_reply("GET", "/api/gallery/fixed", Reply::text("exact"));
        const Response r = get(_req(path));
        QCOMPARE(r.status, status);
        QCOMPARE(r.body, body);
    }

    void stream_post_sends_exact_bytes()
    {
        RawCaptureServer raw("HTTP/1.1 200 OK", "{\"ok\":true}");
        // Two full pieces plus a remainder, 2097152 + 12345 = 2109497 bytes, so the reader is
        // exercised with both full and partial requests.
        const QByteArray payload = _pattern(2 * STREAM_PIECE + 12345);
        const QByteArray type = "multipart/form-data; boundary=----VellumoBoundary0123456789abcdef";
        Request req;
        req.url = raw.base_url() + "/api/upload/chunk";
        req.timeout_ms = 10000;
        req.headers = {{"Content-Type", type}};

        // The same Request is used twice, showing that a call leaves nothing behind in it that
        // changes the next one; only the reader's position starts afresh.
        for (int call = 0; call < 2; ++call) {
            QList<qint64> asked;
            qint64 pos = 0;
            const Response r = post_stream(req, payload.size(), [&](char *buf, qint64 max) {
                asked.append(max);
                const qint64 n = std::min<qint64>(max, payload.size() - pos);
                memcpy(buf, payload.constData() + pos, size_t(n));
                pos += n;
                return n;
            });
            QVERIFY2(r.ok(), qPrintable(describe_error(r)));
            QCOMPARE(r.json()->dump(), std::string("{\"ok\":true}"));
            // The last request is cut to the 12345 bytes still owed, and the reader is not called
            // again once the announced size has been supplied.
            QCOMPARE(asked, (QList<qint64>{STREAM_PIECE, STREAM_PIECE, 12345}));
        }

        // The caller listed only Content-Type, yet no Accept or Expect is expected: post_stream
        // leaves them out without being given empty entries, unlike the calls in the header test
        // above.
        const QByteArray head = "POST /api/upload/chunk HTTP/1.1\r\n"
                                "Host: 127.0.0.1:"
                                + QByteArray::number(raw.port())
                                + "\r\n"
                                  "Content-Type: "
                                + type
                                + "\r\n"
                                  "Content-Length: "
                                + QByteArray::number(payload.size()) + "\r\n\r\n";
        const auto heads = raw.raw_heads();
        const auto requests = raw.raw_requests();
        QCOMPARE(heads.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(heads[i], head);
            QVERIFY(requests[i].mid(head.size()) == payload);
        }
        // Each call opened its own connection; reuse would have given a count of 1.
        QCOMPARE(raw.connection_count(), 2);
    }

    void stream_post_reader_failures_data()
    {
        QTest::addColumn<qint64>("give"); // what the reader returns on its second call
        QTest::newRow("read error") << qint64(-1);
        QTest::newRow("ends early") << qint64(0);
    }
    void stream_post_reader_failures()
    {
        QFETCH(qint64, give);
        RawCaptureServer raw;
        Request req;
        req.url = raw.base_url() + "/up";
        int calls = 0;
        // The announced size is 10 bytes more than one piece, so a second read is needed. The
        // first fills its buffer and the second returns -1 or 0 while 10 bytes are still owed;
        // both must fail the call instead of sending a short body.
        const Response r = post_stream(req, STREAM_PIECE + 10, [&](char *buf, qint64 max) -> qint64 {
            if (calls++ > 0)
                return give;
            memset(buf, 'a', size_t(max));
            return max;
        });
        QVERIFY(!r.ok());
        QCOMPARE(r.error, ErrorKind::Other);
        QVERIFY(!describe_error(r).isEmpty());
    }

    void transport_errors_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("timeout_ms");
        QTest::addColumn<int>("stall_ms");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("time-out") << QStringLiteral("/slow") << 300 << 0 << int(ErrorKind::Timeout) << "timed out";
        // A stall limit replaces the whole-call limit, so the 300 ms here must not fire.
        QTest::newRow("stalled reply") << QStringLiteral("/slow") << 300 << 1000 << int(ErrorKind::Timeout) << "timed out";
        QTest::newRow("refused") << QStringLiteral("http://127.0.0.1:%1/x").arg(_dead_port()) << 3000 << 0
                                 << int(ErrorKind::Connect) << "could not connect";
    }
    void transport_errors()
    {
        QFETCH(QString, url);
        QFETCH(int, timeout_ms);
        QFETCH(int, stall_ms);
        QFETCH(int, kind);
        QFETCH(QString, text);
        Reply slow = Reply::json(core::Json::object());
        // The delay exceeds both limits under test, 300 ms and 1000 ms, so a call that ends before
        // 2400 ms cannot have waited for the reply.
        slow.delay_ms = 2500;
        _svc->set_reply("GET", "/slow", slow);
        // Rows starting with a slash go to the fake service; the refused row brings a complete URL
        // with its own port.
        Request req = url.startsWith('/') ? _req(url, timeout_ms) : Request{url, {}, timeout_ms};
        req.stall_timeout_ms = stall_ms;
        QElapsedTimer t;
        t.start();
        const Response r = get(req);
        QCOMPARE(int(r.error), kind);
        // No reply head arrived in any of these rows, so the status stays 0 and only the error
        // kind tells them apart.
        QCOMPARE(r.status, 0L);
        QVERIFY(!r.ok());
        QCOMPARE(describe_error(r), text);
        QVERIFY(!r.error_text.isEmpty());
        QVERIFY(t.elapsed() < 2400);
        // Applies to the stall row alone: at least 950 ms must pass, which shows that the 300 ms
        // limit was not in force. The 50 ms allow for timer inaccuracy.
        if (stall_ms > 0)
            QVERIFY(t.elapsed() >= stall_ms - 50);
    }

    void https_uses_ca_bundle_data()
    {
        QTest::addColumn<bool>("curl_bundle"); // CURL_CA_BUNDLE names the test CA
        QTest::addColumn<bool>("system_curl"); // CURL_CA_BUNDLE names the system bundle
        QTest::addColumn<bool>("ssl_file");    // SSL_CERT_FILE names the test CA
        QTest::addColumn<bool>("accepted");
        QTest::newRow("CURL_CA_BUNDLE") << true << false << false << true;
        QTest::newRow("SSL_CERT_FILE fallback") << false << false << true << true;
        // The system bundle does not know the test CA while SSL_CERT_FILE does, so failure here
        // shows that CURL_CA_BUNDLE wins and the two are not combined.
        QTest::newRow("CURL_CA_BUNDLE first") << false << true << true << false;
        QTest::newRow("neither") << false << false << false << false;
    }
    void https_uses_ca_bundle()
    {
        QFETCH(bool, curl_bundle);
        QFETCH(bool, system_curl);
        QFETCH(bool, ssl_file);
        QFETCH(bool, accepted);
        if (!_tls)
            _tls = std::make_unique<FakeService>(true);
        FakeService &tls = *_tls;
        tls.set_json("GET", "/api/prices", core::Json{{"a", 1}});
        // Both variables are guarded and set in each row, so values from the surrounding
        // environment cannot decide the outcome.
        EnvGuard curl_env("CURL_CA_BUNDLE"), ssl_env("SSL_CERT_FILE");
        const QByteArray ca = tls.ca_file().toLocal8Bit();
        curl_env.set(curl_bundle ? ca : system_curl ? QByteArray("/etc/ssl/certs/ca-certificates.crt") : QByteArray());
        ssl_env.set(ssl_file ? ca : QByteArray());

        const Response r = get(Request{tls.base_url() + "/api/prices", {}, 5000});
        if (accepted) {
            QVERIFY2(r.ok(), qPrintable(r.error_text));
            QCOMPARE(r.json()->dump(), std::string("{\"a\":1}"));
        } else {
            QCOMPARE(r.error, ErrorKind::Tls);
            QCOMPARE(describe_error(r), QStringLiteral("TLS failure"));
        }
    }

    void download_with_progress()
    {
        const QByteArray content = _pattern(300000);
        _svc->set_reply("GET", "/files/update.zip", Reply::text(content, 200, "application/zip"));
        const QString path = _tmp.filePath("update.zip");
        QList<QPair<qint64, qint64>> seen;
        // Returning true lets the transfer continue; the failing-download test returns false to
        // stop it.
        const Response r = download(_req("/files/update.zip"), path, [&](qint64 done, qint64 total) {
            seen.append({done, total});
            return true;
        });
        QVERIFY2(r.ok(), qPrintable(describe_error(r)));
        // Content of a successful download goes to the file only and is not also kept in memory.
        QVERIFY(r.body.isEmpty());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == content);
        QVERIFY(!seen.isEmpty());
        // The final report must be complete, here 300000 of 300000. Earlier ones may repeat a
        // value but not go backwards, as the loop below checks.
        QCOMPARE(seen.last(), (QPair<qint64, qint64>{content.size(), content.size()}));
        for (int i = 1; i < seen.size(); ++i)
            QVERIFY(seen[i].first >= seen[i - 1].first);
    }

    void failed_download_leaves_no_file_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("abort");
        QTest::addColumn<long>("status");
        QTest::addColumn<QByteArray>("body");
        // An error reply's body is handed back in the Response, so the caller can read the detail,
        // and is not left on disk as the requested file.
        QTest::newRow("404") << QByteArray("/files/missing.zip") << false << 404L << QByteArray("{\"detail\":\"Not Found\"}");
        // The status line had already arrived when the transfer was stopped, so status 200 stands
        // beside a failed result.
        QTest::newRow("aborted by progress") << QByteArray("/files/big.zip") << true << 200L << QByteArray();
    }
    void failed_download_leaves_no_file()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, abort);
        QFETCH(long, status);
        QFETCH(QByteArray, body);
        _svc->set_reply("GET", "/files/big.zip", Reply::text(_pattern(4 * STREAM_PIECE), 200, "application/zip"));
        const QString file = _tmp.filePath("out.zip");
        // The temporary QFile closes at the end of the statement, leaving an empty file for the
        // download to replace.
        QVERIFY(QFile(file).open(QIODevice::WriteOnly)); // an earlier file is not kept either
        const Response r = download(_req(QString::fromLatin1(path)), file,
                                    [&](qint64 done, qint64) { return !(abort && done > 0); });
        QVERIFY(!r.ok());
        QCOMPARE(r.status, status);
        QCOMPARE(r.body, body);
        QVERIFY(!QFile::exists(file));
    }

    // A small reply stays in the file's write buffer until the end, so a full disk shows only there.
    void download_onto_full_disk_fails()
    {
        _svc->set_reply("GET", "/files/small.zip", Reply::text(_pattern(5000), 200, "application/zip"));
        const QString file = _tmp.filePath("small.zip");
        // Exceeding the file size limit raises SIGXFSZ, which by default ends the process; with
        // the signal ignored, the write fails with an error that the client can report.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old_limit{};
        ::getrlimit(RLIMIT_FSIZE, &old_limit);
        rlimit small = old_limit;
        // The 5000-byte reply cannot fit in 1000 bytes. Only the soft limit is lowered, since an
        // unprivileged process could not raise the hard limit again.
        small.rlim_cur = 1000;
        ::setrlimit(RLIMIT_FSIZE, &small);
        const Response r = download(_req("/files/small.zip"), file);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        // The limit and the handler are restored before the first check, because a failing QVERIFY
        // returns at once and would leave later tests, and any log file, under the 1000-byte
        // limit.
        std::signal(SIGXFSZ, old_handler);
        QVERIFY(!r.ok());
        QCOMPARE(r.error, ErrorKind::Other);
        QVERIFY(!r.error_text.isEmpty());
        QVERIFY(!QFile::exists(file));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"

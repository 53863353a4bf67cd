// How the local stand-in service reads requests sent byte by byte: a client's bytes never end the
// service or forge its log, bodies are cut at the payload limit and never inflated, and framing
// edge cases are served or refused as a sound server would.
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QUrl>
#include <QtTest>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fixtures.h"
#include "lab_service.h"

using testsupport::LabService;
using Json = nlohmann::json;

namespace {

// What one raw exchange brought back: every byte the service sent, and whether it then closed.
struct RawReply {
    std::string text;
    bool closed = false;

    struct Answer {
        int status = 0;
        std::string head, body;
    };
    // The responses in the text, in order, each read past by its Content-Length.
    std::vector<Answer> answers() const
    {
        std::vector<Answer> found;
        for (size_t at = 0; text.compare(at, 7, "HTTP/1.") == 0 && at + 12 <= text.size();) {
            const size_t end = text.find("\r\n\r\n", at);
            if (end == std::string::npos)
                break;
            Answer a;
            a.status = std::atoi(text.c_str() + at + 9);
            a.head = text.substr(at, end + 2 - at);
            const size_t length = a.head.find("\r\nContent-Length: ");
            const size_t n = length != std::string::npos ? std::strtoull(a.head.c_str() + length + 18, nullptr, 10) : 0;
            a.body = text.substr(end + 4, n);
            found.push_back(a);
            at = end + 4 + n;
        }
        return found;
    }
    QList<int> statuses() const
    {
        QList<int> found;
        for (const Answer &a : answers())
            found << a.status;
        return found;
    }
};

// Sends the bytes on a new connection, in pieces when given, and reads what comes back until the
// service closes it or the time is up.
RawReply raw_exchange(int port, const std::string &bytes, int wait_ms = 30000)
{
    RawReply reply;
    const int fd = testsupport::connect_loopback(port);
    if (fd < 0)
        return reply;
    const timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // refused before the end: what it answered still counts
        sent += size_t(n);
    }
    QDeadlineTimer deadline(wait_ms);
    char buf[4096];
    while (!deadline.hasExpired()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(std::max<qint64>(deadline.remainingTime(), 1))) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reply.closed = true;
            break;
        }
        reply.text.append(buf, size_t(n));
    }
    ::close(fd);
    return reply;
}

// How many times a head holds a field of this name.
int field_count(const std::string &head, const std::string &name)
{
    const std::string lower = QByteArray::fromStdString(head).toLower().toStdString();
    const std::string needle = "\r\n" + QByteArray::fromStdString(name).toLower().toStdString() + ":";
    int n = 0;
    for (size_t at = 0; (at = lower.find(needle, at)) != std::string::npos; at += needle.size())
        ++n;
    return n;
}

const std::string boundary = "vellumo-test-boundary";

// A chunk post's form for part 0 of the upload, its part holding these bytes.
std::string form_body(const std::string &upload, const std::string &part)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n" + upload + "\r\n--" + boundary
           + "\r\nContent-Disposition: form-data; name=\"chunk_index\"\r\n\r\n0\r\n--" + boundary
           + "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"part\"\r\nContent-Type: "
             "application/octet-stream\r\n\r\n"
           + part + "\r\n--" + boundary + "--\r\n";
}

// A chunk post of part 0 sent in chunks: the form's fields in a first chunk, then the piece's chunks
// as given (with their last chunk), then the form's end would follow; chunks holds it all.
std::string chunked_part(const std::string &upload, const std::string &part_chunks)
{
    const std::string form = form_body(upload, "");
    const std::string head = form.substr(0, form.size() - ("\r\n--" + boundary + "--\r\n").size());
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    auto hex = [](size_t n) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%zx", n);
        return std::string(buf);
    };
    // The last chunk of part_chunks is taken off so the form's end comes before it.
    const std::string last = "0\r\n\r\n";
    const std::string body = part_chunks.substr(0, part_chunks.size() - last.size());
    return "POST /api/upload/chunk HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: multipart/form-data; "
           "boundary=" + boundary + "\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(head.size()) + "\r\n" + head + "\r\n"
           + body + hex(tail.size()) + "\r\n" + tail + "\r\n" + last;
}

// The bytes compressed by gzip; empty when that fails.
std::string gzipped(const std::string &bytes)
{
    QProcess gzip;
    gzip.start("gzip", {"-c", "-n"});
    if (!gzip.waitForStarted(30000))
        return {};
    gzip.write(bytes.data(), qint64(bytes.size()));
    gzip.closeWriteChannel();
    if (!gzip.waitForFinished(60000) || gzip.exitCode() != 0)
        return {};
    return gzip.readAllStandardOutput().toStdString();
}

int status_of(const LabService &lab, const std::string &path)
{
    const RawReply r = raw_exchange(QUrl(lab.base_url()).port(),
                                    "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return r.answers().empty() ? 0 : r.answers().front().status;
}

} // namespace

class TestLabServiceHttp : public QObject {
    Q_OBJECT
    std::unique_ptr<LabService> lab;

    int port() const { return QUrl(lab->base_url()).port(); }

    // A new client's new upload of one part; its id, or "" when a step failed.
    std::string open_upload()
    {
        static int phones = 0;
        httplib::Client client(lab->base_url().toStdString());
        client.set_read_timeout(30);
        const auto reg = client.Post("/api/register",
                                     Json{{"fio", "Орлова Вера"}, {"phone", "+7900555" + std::to_string(1000 + ++phones)},
                                          {"password", "secret1"}}
                                         .dump(),
                                     "application/json");
        if (!reg || reg->status != 200)
            return {};
        const auto init = client.Post("/api/upload/init",
                                      Json{{"client_id", Json::parse(reg->body)["client_id"]},
                                           {"filename", "Orlova_20260101_000000.zip"},
                                           {"total_chunks", 1}}
                                          .dump(),
                                      "application/json");
        return init && init->status == 200 ? Json::parse(init->body).value("upload_id", std::string()) : std::string();
    }

    // The files under a folder of the state, relative to it, sorted.
    QStringList files_under(const QString &rel) const
    {
        const QString root = lab->state() + "/" + rel;
        QStringList found;
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next().mid(root.size() + 1);
        found.sort();
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        lab = std::make_unique<LabService>();
        QVERIFY2(lab->ok(), qPrintable(lab->log()));
    }

    // Bytes a client chose, invalid UTF-8 or a line break among them, reach replies and log lines
    // only escaped: one such request once ended the whole service, and a path could write a line
    // of its own into the log. Each is answered once with a valid JSON body, the service answers
    // on, and its log shows the bytes as \xNN with no line it did not write.
    void client_bytes_never_end_the_service_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("logged"); // what the log shows of the bytes, where it shows them
        const QByteArray host = "Host: 127.0.0.1\r\nConnection: close\r\n";
        const QByteArray login = "POST /api/login HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
        const auto json_body = [&](const QByteArray &path, const QByteArray &body) {
            return "POST " + path + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: "
                   + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        };
        QTest::newRow("a transfer coding") << login + "Transfer-Encoding: c\xffhunked\r\n\r\n" << 501
                                           << QByteArray("c\\xffhunked");
        QTest::newRow("a coding in a list") << login + "Transfer-Encoding: x\xfe\\y, chunked\r\n\r\n0\r\n\r\n" << 501
                                            << QByteArray("x\\xfe\\\\y");
        QTest::newRow("a content coding") << login + "Content-Encoding: gz\xffip\r\nContent-Length: 2\r\n\r\n{}" << 415
                                          << QByteArray("gz\\xffip");
        QTest::newRow("a path, percent-encoded")
            << "GET /api/%FF%0A[lab_service]%20forged HTTP/1.1\r\n" + host + "\r\n" << 404
            << QByteArray("/api/\\xff\\x0a[lab_service] forged");
        QTest::newRow("a path, raw") << "GET /api/\xff\xfe\x80 HTTP/1.1\r\n" + host + "\r\n" << 404
                                     << QByteArray("/api/\\xff\\xfe\\x80");
        QTest::newRow("a query") << "GET /api/prices?x=%FF%0A&\xff=1 HTTP/1.1\r\n" + host + "\r\n" << 200 << QByteArray();
        QTest::newRow("an echoed header") << "GET /api/check-update HTTP/1.1\r\n" + host + "User-Agent: Vellumo/\xff\xfe\r\n\r\n"
                                          << 200 << QByteArray();
        QTest::newRow("a gallery token") << "GET /api/gallery/%FF%0Ax/orders HTTP/1.1\r\n" + host + "\r\n" << 404
                                         << QByteArray("/api/gallery/\\xff\\x0ax/orders");
        QTest::newRow("a JSON string") << json_body("/api/login", "{\"phone\": \"\xff\", \"password\": \"x\"}") << 400
                                       << QByteArray();
        QTest::newRow("a JSON key") << json_body("/api/login", "{\"\xff\\n\": 1}") << 400 << QByteArray();
        QTest::newRow("an upload id") << json_body("/api/upload/finish", "{\"upload_id\": \"\\u00ff\\n[lab_service] x\"}")
                                      << 404 << QByteArray();
    }
    void client_bytes_never_end_the_service()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, logged);
        const RawReply reply = raw_exchange(QUrl(lab->base_url()).port(), request.toStdString());
        QVERIFY2(reply.closed, reply.text.c_str());
        const auto answers = reply.answers();
        QCOMPARE(answers.size(), size_t(1));
        QCOMPARE(answers[0].status, status);
        QVERIFY2(Json::accept(answers[0].body), answers[0].body.c_str()); // strict: invalid UTF-8 fails
        QVERIFY2(Json::parse(answers[0].body).is_object(), answers[0].body.c_str());
        QCOMPARE(status_of(*lab, "/api/prices"), 200); // the service answers on
        QTRY_VERIFY_WITH_TIMEOUT(lab->log().contains("/api/prices 200"), 20000);
        const QString log = lab->log();
        if (!logged.isEmpty())
            QVERIFY2(log.contains(QString::fromLatin1(logged)), qPrintable(log));
        QVERIFY2(!log.contains(QChar::ReplacementCharacter), qPrintable(log));
        for (const QString &line : log.split('\n', Qt::SkipEmptyParts))
            QVERIFY2(line.startsWith("[lab_service] ") && !line.startsWith("[lab_service] forged")
                         && !line.startsWith("[lab_service] x"),
                     qPrintable(line));
    }

    // A part's body sent in chunks is cut where a declared length would be refused: the service
    // refuses the chunk that would pass 200 MiB before reading it, keeps nothing of that upload piece and
    // ends the connection; an endless body once filled the disk. A chunked part under the limit is
    // stored as before.
    void a_chunked_part_is_cut_at_the_limit()
    {
        const std::string upload = open_upload();
        QVERIFY(!upload.empty());
        const std::string piece(1 << 20, 'p');
        std::string chunks;
        for (int i = 0; i < 202; ++i)
            chunks += "100000\r\n" + piece + "\r\n";
        chunks += "0\r\n\r\n";
        const RawReply cut = raw_exchange(port(), chunked_part(upload, chunks), 120000);
        QVERIFY2(cut.closed, cut.text.substr(0, 2000).c_str());
        const auto answers = cut.answers();
        QCOMPARE(answers.size(), size_t(1));
        QCOMPARE(answers[0].status, 413);
        QVERIFY2(answers[0].body.find("at most 209715200 bytes") != std::string::npos, answers[0].body.c_str());
        QVERIFY2(answers[0].head.find("\r\nConnection: close\r\n") != std::string::npos, answers[0].head.c_str());
        QCOMPARE(field_count(answers[0].head, "Connection"), 1);
        QCOMPARE(field_count(answers[0].head, "Keep-Alive"), 0);
        QCOMPARE(files_under("uploads/" + QString::fromStdString(upload)), QStringList{"upload.json"});
        QCOMPARE(QDir(lab->state() + "/uploads").entryList(QDir::Files | QDir::Hidden), QStringList());

        const RawReply stored = raw_exchange(port(), chunked_part(upload, "300000\r\n" + std::string(3 << 20, 's') + "\r\n0\r\n\r\n"));
        QCOMPARE(stored.statuses(), QList<int>{200});
        QCOMPARE(QFileInfo(lab->state() + "/uploads/" + QString::fromStdString(upload) + "/chunks/000000.part").size(),
                 qint64(3 << 20));
    }

    // A request body with a content coding is refused at its head (415, naming the one coding
    // taken), and nothing of it is stored: the library would inflate it, so a small body became a
    // part of any size. The program never sends one.
    void a_compressed_body_is_refused()
    {
        const std::string upload = open_upload();
        QVERIFY(!upload.empty());
        const std::string form = form_body(upload, std::string(8 << 20, 'z'));
        const std::string zipped = gzipped(form);
        QVERIFY(!zipped.empty() && zipped.size() < form.size() / 100);
        const RawReply part = raw_exchange(port(), "POST /api/upload/chunk HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                                   "multipart/form-data; boundary=" + boundary + "\r\nContent-Encoding: gzip\r\n"
                                                   "Content-Length: " + std::to_string(zipped.size()) + "\r\n\r\n" + zipped);
        QVERIFY(part.closed);
        QCOMPARE(part.statuses(), QList<int>{415});
        QVERIFY2(part.text.find("\r\nAccept-Encoding: identity\r\n") != std::string::npos, part.text.c_str());
        QVERIFY2(part.text.find("\r\nConnection: close\r\n") != std::string::npos, part.text.c_str());
        QCOMPARE(files_under("uploads/" + QString::fromStdString(upload)), QStringList{"upload.json"});
        QCOMPARE(QDir(lab->state() + "/uploads").entryList(QDir::Files | QDir::Hidden), QStringList());

        const std::string login = gzipped(Json{{"phone", "+79005550000"}, {"password", "x"}}.dump());
        const RawReply json = raw_exchange(port(), "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                                   "Content-Encoding: GZIP\r\nContent-Length: " + std::to_string(login.size())
                                                   + "\r\n\r\n" + login + "GET /api/prices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(json.closed);
        QCOMPARE(json.statuses(), QList<int>{415});

        const std::string plain = form_body(upload, "plain");
        const RawReply identity = raw_exchange(port(), "POST /api/upload/chunk HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                       "Content-Type: multipart/form-data; boundary=" + boundary
                                                       + "\r\nContent-Encoding: identity\r\nContent-Length: "
                                                       + std::to_string(plain.size()) + "\r\n\r\n" + plain);
        QCOMPARE(identity.statuses(), QList<int>{200});
        QCOMPARE(testsupport::read_file(lab->state() + "/uploads/" + QString::fromStdString(upload) + "/chunks/000000.part"),
                 QByteArray("plain"));
    }

    // Framing a sound server serves or refuses: HTTP/1.0 with a chunked body is served and the
    // connection ends there; one empty line before a request line is skipped, a second is not; a
    // later HTTP/1.x is served as 1.1; empty elements of Transfer-Encoding are skipped, one with no
    // coding at all is refused. A response that ends its connection says so in one Connection
    // field and offers no Keep-Alive. Each request is followed on the same connection by a call
    // that asks to close.
    void framing_edge_cases_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QList<int>>("statuses");
        const QByteArray body = "{\"name\": \"x\"}"; // 0xd bytes
        const auto create = [&](const QByteArray &version, const QByteArray &fields) {
            return "POST /api/gallery/create " + version + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + fields
                   + "\r\n" + "d\r\n" + body + "\r\n0\r\n\r\n";
        };
        const QByteArray prices = "GET /api/prices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        QTest::newRow("HTTP/1.0, chunked") << create("HTTP/1.0", "Transfer-Encoding: chunked\r\n") << QList<int>{200};
        QTest::newRow("HTTP/1.0, chunked, keep-alive")
            << create("HTTP/1.0", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n") << QList<int>{200};
        QTest::newRow("an empty line first") << "\r\n" + prices << QList<int>{200, 200};
        QTest::newRow("an empty line between requests") << prices + "\r\n" << QList<int>{200, 200};
        QTest::newRow("two empty lines first") << "\r\n\r\n" + prices << QList<int>{400};
        QTest::newRow("HTTP/1.2") << QByteArray("GET /api/prices HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n") << QList<int>{200, 200};
        QTest::newRow("HTTP/1.9, chunked") << create("HTTP/1.9", "Transfer-Encoding: chunked\r\n") << QList<int>{200, 200};
        QTest::newRow("HTTP/3.0") << QByteArray("GET /api/prices HTTP/3.0\r\nHost: 127.0.0.1\r\n\r\n") << QList<int>{505};
        QTest::newRow("HTTP/1.x") << QByteArray("GET /api/prices HTTP/1.x\r\nHost: 127.0.0.1\r\n\r\n") << QList<int>{400};
        QTest::newRow("an empty element first") << create("HTTP/1.1", "Transfer-Encoding: ,chunked\r\n") << QList<int>{200, 200};
        QTest::newRow("empty elements around") << create("HTTP/1.1", "Transfer-Encoding: , chunked ,\r\n") << QList<int>{200, 200};
        QTest::newRow("no coding at all") << create("HTTP/1.1", "Transfer-Encoding: ,\r\n") << QList<int>{400};
        QTest::newRow("a 413 of a handler")
            << "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
                   + QByteArray::number((4 << 20) + 1) + "\r\n\r\n{"
            << QList<int>{413};
        QTest::newRow("a handler hanging up")
            << QByteArray("PUT /storage/x/y?expires=1&signature=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nabcd")
            << QList<int>{403};
        QTest::newRow("close asked") << QByteArray("GET /api/prices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                                     << QList<int>{200};
    }
    void framing_edge_cases()
    {
        QFETCH(QByteArray, request);
        QFETCH(QList<int>, statuses);
        const std::string next = "GET /api/canvas-prices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        const RawReply reply = raw_exchange(port(), request.toStdString() + next);
        QVERIFY2(reply.closed, reply.text.c_str());
        QCOMPARE(reply.statuses(), statuses);
        const auto answers = reply.answers();
        const std::string head = answers.back().head;
        QCOMPARE(field_count(head, "Connection"), 1);
        QVERIFY2(head.find("\r\nConnection: close\r\n") != std::string::npos, head.c_str());
        QCOMPARE(field_count(head, "Keep-Alive"), 0);
        QCOMPARE(status_of(*lab, "/api/canvas-prices"), 200); // the service answers on
    }
};

QTEST_MAIN(TestLabServiceHttp)
#include "test_lab_service_http.moc"

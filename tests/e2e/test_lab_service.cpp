// The program's own service calls against the local stand-in service: accounts and computers,
// balance, price lists, the chunked order upload and what it leaves in the state folder, the
// order history, galleries with pre-signed storage PUTs and the visitor-order command, and the
// update check.
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>
#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "core/api.h"
#include "core/balance.h"
#include "core/client_config.h"
#include "core/gallery_client.h"
#include "core/http.h"
#include "core/photo_prices.h"
#include "core/prices.h"
#include "core/uploader.h"
#include "fixtures.h"
#include "lab_service.h"
#include "ui/register_dialog.h"

using testsupport::LabService;
using Json = core::Json;

namespace {

using testsupport::connect_loopback;
using testsupport::vm_hwm_kib;

QStringList zip_entries(const QString &path)
{
    QStringList names;
    archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, QFile::encodeName(path).constData(), 65536) == ARCHIVE_OK) {
        archive_entry *e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK)
            names << QString::fromUtf8(archive_entry_pathname_utf8(e));
    }
    archive_read_free(a);
    names.sort();
    return names;
}

core::http::Response call(const QByteArray &method, const QString &url, const Json &body = Json(),
                          const core::http::Headers &headers = {})
{
    core::http::Request r;
    r.url = url;
    r.headers = headers;
    r.timeout_ms = 10000;
    if (method == "GET")
        return core::http::get(r);
    if (method == "PUT")
        return core::http::put(r, body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump()));
    return core::http::post_json(r, body);
}

Json parsed(const core::http::Response &r) { return core::json_parse(r.body).value_or(Json()); }

// An uncompressed ZIP at zip_path holding one file of the given bytes; false when Info-ZIP fails.
bool stored_zip(const QString &zip_path, const QString &src_dir, const QString &name, const QByteArray &bytes)
{
    if (!testsupport::write_file(src_dir + "/" + name, bytes))
        return false;
    QProcess zip;
    zip.setWorkingDirectory(src_dir);
    zip.start("zip", {"-q", "-0", zip_path, name});
    return zip.waitForFinished(60000) && zip.exitCode() == 0;
}

QByteArray random_bytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// True once the peer has closed the socket (what it sent before is read away).
bool peer_closed(int fd)
{
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
        if (n < 0)
            return false;
    }
}

// What one raw exchange brought back: every byte the service sent, and whether it then closed.
struct RawReply {
    std::string text;
    bool closed = false;
    // The status of each response in the text, in order, each read past by its Content-Length.
    QList<int> statuses() const
    {
        QList<int> found;
        for (size_t at = 0; text.compare(at, 7, "HTTP/1.") == 0 && at + 12 <= text.size();) {
            found << std::atoi(text.c_str() + at + 9);
            const size_t end = text.find("\r\n\r\n", at);
            const size_t length = text.find("\r\nContent-Length: ", at);
            if (end == std::string::npos)
                break;
            at = end + 4 + (length < end ? std::strtoull(text.c_str() + length + 18, nullptr, 10) : 0);
        }
        return found;
    }
    // The head of the last of those responses, with its CRLF; empty when there is none.
    std::string last_head() const
    {
        std::string head;
        for (size_t at = 0; text.compare(at, 7, "HTTP/1.") == 0 && at + 12 <= text.size();) {
            const size_t end = text.find("\r\n\r\n", at);
            if (end == std::string::npos)
                break;
            head = text.substr(at, end + 2 - at);
            const size_t length = head.find("\r\nContent-Length: ");
            at = end + 4 + (length != std::string::npos ? std::strtoull(head.c_str() + length + 18, nullptr, 10) : 0);
        }
        return head;
    }
};

// Sends the bytes on a new connection and reads what comes back until the service closes it or
// the time is up.
RawReply raw_exchange(int port, const std::string &bytes, int wait_ms = 20000)
{
    RawReply reply;
    const int fd = connect_loopback(port);
    if (fd < 0)
        return reply;
    const timeval patience{10, 0};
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

// A state file as a write cut off halfway leaves it.
bool cut_in_half(const QString &path)
{
    const QByteArray bytes = testsupport::read_file(path);
    return !bytes.isEmpty() && testsupport::write_file(path, bytes.left(bytes.size() / 2));
}

// A client registered with the service; its id, or "" when that failed.
std::string register_directly(httplib::Client &client, const std::string &phone)
{
    const auto res = client.Post("/api/register",
                                 Json{{"fio", "Орлова Вера"}, {"phone", phone}, {"password", "secret1"}}.dump(),
                                 "application/json");
    return res && res->status == 200 ? Json::parse(res->body).value("client_id", std::string()) : std::string();
}

// An upload opened and sent in that many chunks, to be finished; its id, or "" when a step failed.
std::string send_parts(httplib::Client &client, const std::string &client_id, const QByteArray &zip, int chunks = 1,
                       httplib::Result *failed = nullptr)
{
    auto init = client.Post("/api/upload/init",
                            Json{{"client_id", client_id}, {"filename", "Orlova_20260101_000000.zip"}, {"total_chunks", chunks}}
                                .dump(),
                            "application/json");
    if (!init || init->status != 200) {
        if (failed)
            *failed = std::move(init);
        return {};
    }
    const std::string upload = Json::parse(init->body)["upload_id"];
    const qsizetype step = (zip.size() + chunks - 1) / chunks;
    for (int i = 0; i < chunks; ++i) {
        const httplib::MultipartFormDataItems form{
            {"upload_id", upload, "", ""},
            {"chunk_index", std::to_string(i), "", ""},
            {"chunk", zip.mid(i * step, step).toStdString(), "part", "application/octet-stream"}};
        auto chunk = client.Post("/api/upload/chunk", form);
        if (!chunk || chunk->status != 200) {
            if (failed)
                *failed = std::move(chunk);
            return {};
        }
    }
    return upload;
}

httplib::Result finish_upload(httplib::Client &client, const std::string &upload)
{
    return client.Post("/api/upload/finish", Json{{"upload_id", upload}, {"price_total", 10}}.dump(), "application/json");
}

// An order sent in that many chunks: init, the chunks, finish; the finish reply, or that of the
// step that failed.
httplib::Result send_order(httplib::Client &client, const std::string &client_id, const QByteArray &zip, int chunks = 1)
{
    httplib::Result failed(nullptr, httplib::Error::Unknown);
    const std::string upload = send_parts(client, client_id, zip, chunks, &failed);
    return upload.empty() ? std::move(failed) : finish_upload(client, upload);
}

// The names under the state's uploads and orders that end in ".tmp": what a write or a finish
// broken off leaves behind.
QStringList tmp_files(const QString &state)
{
    QStringList found;
    for (const QString &top : {QStringLiteral("/uploads"), QStringLiteral("/orders")}) {
        QDirIterator it(state + top, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            if (it.next().endsWith(".tmp"))
                found << it.filePath().mid(state.size() + 1);
    }
    return found;
}

// Holds the state folder's lock as the tool's own commands do, until dropped; then waits for the
// thread given.
struct StateHeld {
    int fd = -1;
    std::thread *waiting = nullptr;
    explicit StateHeld(const QString &state)
        : fd(::open(QFile::encodeName(state + "/.lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    void release()
    {
        if (fd >= 0) {
            ::flock(fd, LOCK_UN);
            ::close(fd);
            fd = -1;
        }
    }
    ~StateHeld()
    {
        release();
        if (waiting && waiting->joinable())
            waiting->join();
    }
};

qint64 balance_of(const LabService &lab, const std::string &client_id)
{
    const auto client = lab.json(QString::fromStdString("clients/" + client_id + ".json"));
    return client ? (*client)["balance"].get<qint64>() : -1;
}

} // namespace

class TestLabService : public QObject {
    Q_OBJECT
    std::unique_ptr<LabService> lab;
    std::unique_ptr<testsupport::TempHome> home;

    // Registers through the program's own worker; the new client id.
    QString register_client(const QString &phone, const QString &hwid)
    {
        ui::RegisterWorker w(Json{{"fio", "Петрова Анна"},
                                  {"phone", phone.toStdString()},
                                  {"email", "a@example.ru"},
                                  {"address", "Москва, ул. Мира, 1"},
                                  {"hwid", hwid.toStdString()},
                                  {"password", "secret1"}});
        QSignalSpy ok(&w, &ui::RegisterWorker::finished_ok);
        w.start();
        // To its end, however long a loaded machine takes: its calls have time-outs of their own,
        // and a QThread destroyed while it runs takes the binary down.
        w.wait();
        QCoreApplication::processEvents();
        return ok.isEmpty() ? QString() : core::jstr(ok.at(0).at(0).value<Json>()["client_id"]);
    }

    // Logs in through the program's own worker: "ok", "limit:<n>" or the error text.
    QString login(const QString &phone, const QString &password, const QString &hwid, const QString &unbind = {})
    {
        ui::LoginWorker w(phone, password, hwid, QStringLiteral("Студия"), unbind);
        QSignalSpy ok(&w, &ui::LoginWorker::finished_ok);
        QSignalSpy err(&w, &ui::LoginWorker::finished_err);
        QSignalSpy limit(&w, &ui::LoginWorker::finished_hwid_limit);
        w.start();
        // To its end, however long a loaded machine takes: its calls have time-outs of their own,
        // and a QThread destroyed while it runs takes the binary down.
        w.wait();
        QCoreApplication::processEvents();
        if (!ok.isEmpty())
            return QStringLiteral("ok");
        if (!limit.isEmpty())
            return QStringLiteral("limit:%1").arg(limit.at(0).at(0).value<Json>().size());
        return err.isEmpty() ? QStringLiteral("nothing") : err.at(0).at(0).toString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        lab = std::make_unique<LabService>();
        QVERIFY2(lab->ok(), qPrintable(lab->log()));
        qputenv("VELLUMO_API_BASE", lab->base_url().toUtf8());
        QCOMPARE(API_BASE, lab->base_url());
    }
    void init() { home = std::make_unique<testsupport::TempHome>(); }
    void cleanup() { home.reset(); }

    void accounts_and_computers()
    {
        const QString id = register_client("+79005550001", "pc-1");
        QVERIFY(!id.isEmpty());
        QCOMPARE(login("8 (900) 555-00-01", "wrong", "pc-1"), QStringLiteral("Неверный телефон или пароль"));
        QCOMPARE(login(" +7 900 555-00-01 ", "secret1", "pc-1"), QStringLiteral("ok"));

        QCOMPARE(core::jstr(core::verify_hwid(id, "pc-1")["action"]), QStringLiteral("matched"));
        QCOMPARE(core::jstr(core::verify_hwid(id, "pc-2", "Ноутбук")["action"]), QStringLiteral("bound"));
        core::verify_hwid(id, "pc-3");
        try {
            core::verify_hwid(id, "pc-4");
            QFAIL("a fourth computer was admitted");
        } catch (const core::HwidLimitError &e) {
            QCOMPARE(e.hwids.size(), size_t(3));
            QCOMPARE(e.hwids[1]["hostname"], "Ноутбук");
        }
        QCOMPARE(login("+79005550001", "secret1", "pc-4"), QStringLiteral("limit:3"));
        QCOMPARE(login("+79005550001", "secret1", "pc-4", "pc-3"), QStringLiteral("ok")); // gives pc-3 up
        core::unbind_specific_hwid(id, "pc-2");
        QCOMPARE(core::jstr(core::verify_hwid(id, "pc-5")["action"]), QStringLiteral("bound"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, core::unbind_specific_hwid(id, "pc-2"));
        QVERIFY_THROWS_EXCEPTION(core::ClientNotFoundError, core::verify_hwid("00000000-0000-4000-8000-000000000000", "pc-1"));

        QVERIFY(core::save_client_data({{"client_id", id.toStdString()}, {"fio", "Петрова Анна"}}));
        const auto balance = core::load_balance();
        QVERIFY(balance);
        QCOMPARE(balance->balance, 100000);
        QCOMPARE(balance->status, QStringLiteral("new"));
        QCOMPARE(balance->fio, QStringLiteral("Петрова Анна"));
        QCOMPARE(register_client("+79005550001", "pc-9"), QString()); // the number is taken
    }

    void price_lists()
    {
        const auto book = core::load_prices(5, true);
        QVERIFY(book && !book->is_empty());
        QCOMPARE(book->formats.value("21x21").cover, 900);
        QVERIFY(core::load_photo_prices(5, true));
        QCOMPARE(core::get_photo_unit_price("10x15", "none"), 20);
        QCOMPARE(core::get_photo_unit_price("30x45", "foam"), 650);
        QCOMPARE(core::get_canvas_unit_price("A4"), 1400);
    }

    // The real upload: archive, chunk, finish; the order lands in the state folder and the history.
    void order_upload_is_stored()
    {
        const QString id = register_client("+79005550002", "pc-1");
        const QString order = home->path() + "/order_001";
        QVERIFY(testsupport::make_jpeg(order + "/big_order_001/10x15/1.1_a.jpg"));
        QVERIFY(testsupport::make_jpeg(order + "/big_order_001/15x20/1.2_b.jpg"));
        const Json items = Json::array({{{"type", "photo"},
                                         {"folder_name", "10x15"},
                                         {"format", "10x15"},
                                         {"package_index", "1.1"},
                                         {"package_name", "Анна"},
                                         {"material", "none"},
                                         {"paper_type", "fuji_glossy"},
                                         {"quantity", 1},
                                         {"unit_price", 20},
                                         {"total_price", 20}}});
        const Json info{{"items", items}, {"price_total", 20}, {"order_name", "Школа №5"}, {"comment", nullptr}};
        const Json reply = core::upload_order_from_folder(order, id, "Петрова Анна", info);
        QCOMPARE(reply["order_id"], 1001);
        const QString dir = lab->state() + "/orders/1001";
        const QString archive = core::jstr(reply["filename"]);
        QVERIFY2(archive.startsWith("Петрова_Анна_") && archive.endsWith(".zip"), qPrintable(archive));
        QCOMPARE(QFileInfo(dir + "/" + archive).size(), reply["size_bytes"].get<qint64>());
        QCOMPARE(zip_entries(dir + "/" + archive), (QStringList{"big_order1/10x15/1.1_a.jpg", "big_order1/15x20/1.2_b.jpg"}));
        const auto manifest = lab->json("orders/1001/manifest.json");
        QVERIFY(manifest);
        QCOMPARE((*manifest)["price_total"], 20);
        QCOMPARE((*manifest)["items"][0]["package_name"], "Анна");
        QCOMPARE((*lab->json("orders/1001/order.json"))["finish"]["order_name"], "Школа №5");

        const Json history = parsed(call("GET", lab->base_url() + "/api/my-orders?client_id=" + id));
        QCOMPARE(history["total_orders"], 1);
        QCOMPARE(history["total_sum"], 20);
        QCOMPARE(history["orders"][0]["order_id"], 1001);
        QCOMPARE(history["orders"][0]["items"][0]["quantity"], 1);
        QCOMPARE(parsed(call("GET", lab->base_url() + "/api/client/" + id))["balance"], 100000 - 20);
    }

    // Parts are put together in order whatever order they came in; a gap or a non-ZIP is refused.
    void chunks_are_reassembled_and_checked_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("three parts, sent backwards") << "zip";
        QTest::newRow("a part missing") << "gap";
        QTest::newRow("not a ZIP") << "text";
        QTest::newRow("a ZIP cut by 32 bytes at its end") << "cut";
        QTest::newRow("a ZIP whose end signature is changed") << "end";
    }
    void chunks_are_reassembled_and_checked()
    {
        QFETCH(QString, kind);
        const QMap<QString, QString> phones{{"zip", "+79005550003"}, {"gap", "+79005550004"}, {"text", "+79005550005"},
                                            {"cut", "+79005550007"}, {"end", "+79005550008"}};
        const QString id = register_client(phones[kind], "pc");
        const QString file = home->path() + "/x.zip";
        if (kind == "text") {
            QVERIFY(testsupport::write_file(file, QByteArray(3000, 'x')));
        } else {
            QVERIFY(stored_zip(file, home->path() + "/src", "a.bin", random_bytes(30000)));
        }
        // Damaged ends: every entry is still whole, so only the central directory tells.
        QByteArray bytes = testsupport::read_file(file);
        if (kind == "cut")
            QVERIFY(testsupport::write_file(file, bytes.left(bytes.size() - 32)));
        if (kind == "end") {
            const qsizetype at = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
            QVERIFY(at > 0);
            bytes[at + 3] = '\x07';
            QVERIFY(testsupport::write_file(file, bytes));
        }
        const QStringList parts = core::split_file(file, QFileInfo(file).size() / 3 + 1);
        QCOMPARE(parts.size(), 3);
        const Json init = core::_api_post_json("/api/upload/init", {{"client_id", id.toStdString()},
                                                                    {"filename", "Test_20260101_000000.zip"},
                                                                    {"total_chunks", 3}});
        const QString upload = core::jstr(init["upload_id"]);
        for (int i = 2; i >= 0; --i)
            if (!(kind == "gap" && i == 1))
                core::_api_post_chunk(upload, i, parts[i]);
        const Json finish{{"upload_id", upload.toStdString()},
                          {"price_total", 0},
                          {"order_name", nullptr},
                          {"comment", nullptr},
                          {"items", Json::array()}};
        if (kind == "zip") {
            const Json reply = core::_api_post_json("/api/upload/finish", finish);
            const QString stored = lab->state() + "/orders/" + QString::number(reply["order_id"].get<qint64>())
                                   + "/Test_20260101_000000.zip";
            QCOMPARE(testsupport::read_file(stored), testsupport::read_file(file));
            return;
        }
        try {
            core::_api_post_json("/api/upload/finish", finish);
            QFAIL("the finish was accepted");
        } catch (const std::runtime_error &e) {
            const QString what = QString::fromUtf8(e.what());
            QVERIFY2(what.startsWith("/api/upload/finish: HTTP 422: "), qPrintable(what));
            QVERIFY2(what.contains(kind == "gap" ? "missing chunks: 1" : "not a valid ZIP"), qPrintable(what));
        }
    }

    // A client that times out and posts a part again may do so while the first post still runs: every
    // post of the part succeeds, the stored part is whole, and the upload still finishes.
    void concurrent_posts_of_one_chunk()
    {
        const QString id = register_client("+79005550006", "pc");
        const QString file = home->path() + "/order.zip";
        QVERIFY(stored_zip(file, home->path() + "/src", "a.bin", random_bytes(12 << 20)));
        const QStringList parts = core::split_file(file, QFileInfo(file).size() / 3 + 1);
        QCOMPARE(parts.size(), 3);
        const QString upload = core::jstr(core::_api_post_json("/api/upload/init", {{"client_id", id.toStdString()},
                                                                                    {"filename", "Many_20260101_000000.zip"},
                                                                                    {"total_chunks", 3}})["upload_id"]);
        core::_api_post_chunk(upload, 0, parts[0]);
        core::_api_post_chunk(upload, 2, parts[2]);

        constexpr int writers = 32;
        std::latch start(writers);
        std::mutex m;
        QStringList failures;
        std::vector<std::thread> threads;
        for (int i = 0; i < writers; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                try {
                    core::_api_post_chunk(upload, 1, parts[1]);
                } catch (const std::exception &e) {
                    std::lock_guard<std::mutex> g(m);
                    failures << QString::fromUtf8(e.what());
                }
            });
        for (std::thread &t : threads)
            t.join();
        QVERIFY2(failures.isEmpty(),
                 qPrintable(QString("%1 of %2 failed: %3").arg(failures.size()).arg(writers).arg(failures.value(0))));
        const QString chunks = lab->state() + "/uploads/" + upload + "/chunks";
        QCOMPARE(testsupport::read_file(chunks + "/000001.part"), testsupport::read_file(parts[1]));
        QCOMPARE(QDir(chunks).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{"000000.part", "000001.part", "000002.part"}));

        const Json retry = core::_api_post_chunk(upload, 1, parts[1]);
        QCOMPARE(retry["size"].get<qint64>(), QFileInfo(parts[1]).size());
        const Json reply = core::_api_post_json("/api/upload/finish", {{"upload_id", upload.toStdString()},
                                                                       {"price_total", 0},
                                                                       {"order_name", nullptr},
                                                                       {"comment", nullptr},
                                                                       {"items", Json::array()}});
        const QString stored = lab->state() + "/orders/" + QString::number(reply["order_id"].get<qint64>())
                               + "/Many_20260101_000000.zip";
        QVERIFY(testsupport::read_file(stored) == testsupport::read_file(file));
        QVERIFY(!QFileInfo::exists(lab->state() + "/uploads/" + upload));
    }

    // The chunk call's form as other clients may send it: fields in any order, part bytes that look
    // like the boundary, and forms that are refused without leaving anything behind.
    void chunk_call_forms_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::newRow("fields after the chunk") << "after" << 200;
        QTest::newRow("bytes that look like the boundary") << "lookalike" << 200;
        QTest::newRow("an empty chunk") << "empty" << 200;
        QTest::newRow("no chunk") << "no chunk" << 422;
        QTest::newRow("an unknown upload") << "unknown" << 404;
        QTest::newRow("an index out of range") << "range" << 422;
        QTest::newRow("not a form") << "json" << 422;
        QTest::newRow("a form cut off") << "cut" << 400;
    }
    void chunk_call_forms()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        static int phone = 10;
        const QString id = register_client(QStringLiteral("+790055500%1").arg(phone++), "pc");
        const std::string upload = core::jstr(core::_api_post_json("/api/upload/init",
                                                                   {{"client_id", id.toStdString()},
                                                                    {"filename", "Form_20260101_000000.zip"},
                                                                    {"total_chunks", 2}})["upload_id"])
                                       .toStdString();

        // Random bytes with pieces of the delimiter scattered at odd offsets, some across read blocks.
        const std::string boundary = "----vellumo-form-7f3a";
        std::string chunk;
        if (kind != "empty") {
            const QByteArray noise = random_bytes(3 << 20);
            chunk.assign(noise.constData(), size_t(noise.size()));
        }
        if (kind == "lookalike")
            for (size_t at = 4093, i = 0; at + 64 < chunk.size(); at += 65521 + 7 * i++) {
                const std::string piece = "\r\n--" + boundary.substr(0, i % boundary.size()) + (i % 2 ? "\r\n" : "-");
                chunk.replace(at, piece.size(), piece);
            }
        const auto field = [&](const std::string &name, const std::string &value, bool file = false) {
            return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\""
                   + (file ? "; filename=\"x.part\"\r\nContent-Type: application/octet-stream" : "") + "\r\n\r\n" + value
                   + "\r\n";
        };
        const std::string id_field = field("upload_id", kind == "unknown" ? "0123abcd-0000-4000-8000-000000000000" : upload);
        const std::string index_field = field("chunk_index", kind == "range" ? "2" : "1");
        const std::string chunk_field = kind == "no chunk" ? std::string() : field("chunk", chunk, true);
        std::string body = kind == "after" ? chunk_field + id_field + index_field : id_field + index_field + chunk_field;
        body += "--" + boundary + "--\r\n";
        if (kind == "cut")
            body.resize(body.size() - boundary.size() - 8);

        httplib::Client client(lab->base_url().toStdString());
        client.set_read_timeout(30);
        const auto res = kind == "json"
                             ? client.Post("/api/upload/chunk", Json{{"upload_id", upload}, {"chunk_index", 1}}.dump(),
                                           "application/json")
                             : client.Post("/api/upload/chunk", body, "multipart/form-data; boundary=" + boundary);
        QVERIFY(res);
        QCOMPARE(res->status, status);
        const QString chunks = lab->state() + "/uploads/" + QString::fromStdString(upload) + "/chunks";
        if (status == 200) {
            QCOMPARE(Json::parse(res->body)["size"].get<size_t>(), chunk.size());
            QVERIFY(testsupport::read_file(chunks + "/000001.part") == QByteArray::fromStdString(chunk));
        }
        QCOMPARE(QDir(chunks).entryList(QDir::Files | QDir::Hidden),
                 status == 200 ? QStringList{"000001.part"} : QStringList());
        QCOMPARE(QDir(lab->state() + "/uploads").entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    void galleries()
    {
        const Json created = parsed(call(
            "POST", lab->base_url() + "/api/gallery/create",
            {{"name", "Выпускной"}, {"source_folder", "/x"}, {"days", 9}, {"client_info", ""}, {"products", Json::array()}}));
        const QString token = core::jstr(created["token"]);
        QVERIFY(!token.isEmpty());
        QCOMPARE(core::jstr(created["url"]), lab->base_url() + "/g/" + token);
        QVERIFY(core::jstr(created["expires_at"]).endsWith('Z'));

        const QString base = lab->base_url() + "/api/gallery/" + token;
        const Json url_reply = parsed(call("POST", base + "/upload-url", {{"filename", "../IMG 1.JPG"}}));
        const QString put_url = core::jstr(url_reply["upload_url"]);
        QVERIFY(put_url.startsWith(lab->base_url() + "/storage/" + token + "/"));
        core::http::Request put;
        put.url = put_url;
        put.headers = {{"Content-Type", "image/jpeg"}};
        QCOMPARE(core::http::put(put, "JPEGBYTES").status, 200);
        QCOMPARE(testsupport::read_file(lab->state() + "/galleries/" + token + "/thumbs/" + core::jstr(url_reply["key"])),
                 QByteArray("JPEGBYTES"));
        put.url = put_url.left(put_url.size() - 4) + "0000";
        QCOMPARE(core::http::put(put, "X").status, 403);

        QCOMPARE(call("PUT", base, {{"name", "Выпускной 2026"}}).status, 200);
        QCOMPARE((*lab->json("galleries/" + token + "/gallery.json"))["name"], "Выпускной 2026");
        QCOMPARE(call("PUT", lab->base_url() + "/api/gallery/abcdef", {{"name", "x"}}).status, 404);

        QString out;
        QCOMPARE(lab->run({"add-gallery-order", "--token", token, "--customer", "Ольга", "--size", "15x20", "IMG_1.JPG",
                           "IMG_2.JPG"},
                          &out),
                 0);
        const Json orders = parsed(call("GET", base + "/orders"));
        QCOMPARE(orders["count"], 1);
        QCOMPARE(orders["orders"][0]["customer_name"], "Ольга");
        QCOMPARE(orders["orders"][0]["order_number"], 1);
        QCOMPARE(orders["orders"][0]["items"][0]["filename"], "IMG_1.JPG;IMG_2.JPG");
        QCOMPARE(orders["orders"][0]["items"][0]["product_size"], "15x20");
        QVERIFY(!core::jstr(orders["orders"][0]["order_id"]).isEmpty());
        QCOMPARE(lab->run({"add-gallery-order", "--token", "abcdef", "a.jpg"}), 1);
    }

    // Clients trickling their request heads or bodies a byte every two seconds neither keep others
    // from being answered nor keep their connections for long; slow bodies come from more clients
    // than the service has workers.
    void slow_clients_are_cut_off_data()
    {
        QTest::addColumn<bool>("bodies");
        QTest::addColumn<int>("slow");
        QTest::addColumn<int>("within"); // seconds for the ordinary calls to be answered
        QTest::newRow("heads") << false << 64 << 60;
        QTest::newRow("bodies") << true << 160 << 60;
        // More than twice the workers: their time counts from the accept, not from when a worker
        // takes them, and a refused one no longer holds its worker while it lingers.
        QTest::newRow("bodies from many more clients than workers") << true << 300 << 10;
    }
    void slow_clients_are_cut_off()
    {
        QFETCH(bool, bodies);
        QFETCH(int, slow);
        QFETCH(int, within);
        const int port = QUrl(lab->base_url()).port();
        // A body's head is sent at once; a head is sent a byte at a time and never ends. The body is
        // small enough that only its pace, not its size, gets it refused.
        const std::string head = bodies ? "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                          "application/json\r\nContent-Length: 60000\r\n\r\n{"
                                        : "GET /api/prices HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        std::vector<int> sockets;
        for (int i = 0; i < slow; ++i) {
            sockets.push_back(connect_loopback(port));
            QVERIFY(sockets.back() >= 0);
            if (bodies)
                QCOMPARE(::send(sockets.back(), head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
        }
        std::atomic_bool stop{false};
        std::atomic_int closed{0};
        std::thread trickler([&] {
            std::vector<bool> open(sockets.size(), true);
            for (size_t at = 0; !stop; ++at) {
                const char byte = bodies ? ' ' : at < head.size() ? head[at] : 'a';
                for (size_t i = 0; i < sockets.size(); ++i)
                    if (open[i] && (peer_closed(sockets[i]) || ::send(sockets[i], &byte, 1, MSG_NOSIGNAL) != 1)) {
                        open[i] = false;
                        ++closed;
                    }
                for (int step = 0; step < 20 && !stop; ++step)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto finish = qScopeGuard([&] {
            stop = true;
            trickler.join();
            for (int fd : sockets)
                ::close(fd);
        });
        std::this_thread::sleep_for(std::chrono::seconds(3)); // every slow client has begun

        std::atomic_int answered{0};
        QElapsedTimer took;
        took.start();
        std::vector<std::thread> ordinary;
        for (int i = 0; i < 3; ++i)
            ordinary.emplace_back([&] {
                httplib::Client client(lab->base_url().toStdString());
                client.set_connection_timeout(60);
                client.set_read_timeout(60);
                const auto res = client.Get("/api/prices");
                if (res && res->status == 200)
                    ++answered;
            });
        for (std::thread &t : ordinary)
            t.join();
        QCOMPARE(answered.load(), 3);
        QVERIFY2(took.elapsed() < within * 1000, qPrintable(QStringLiteral("answered after %1 ms").arg(took.elapsed())));
        // Still trickling, every slow client is hung up on.
        QTRY_COMPARE_WITH_TIMEOUT(closed.load(), slow, 90000);
    }

    // Clients that download ranges of the update slowly, more of them than the service has workers,
    // hold none of its workers: ordinary calls are answered beside them while their downloads go on.
    void slow_downloads_leave_the_workers_free()
    {
        LabService own; // a service of its own: its workers are this test's alone
        QVERIFY2(own.ok(), qPrintable(own.log()));
        const QString package = home->path() + "/Vellumo-9.5.0.zip";
        QVERIFY(testsupport::write_file(package, random_bytes(12 << 20)));
        QCOMPARE(own.run({"set-update", "--version", "9.5.0", "--package", package}), 0);
        const int port = QUrl(own.base_url()).port();
        constexpr int readers = 160;
        const std::string ask = "GET /files/update/Vellumo-9.5.0.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Range: bytes=1000-10000999\r\n\r\n";
        std::vector<int> sockets;
        for (int i = 0; i < readers; ++i) {
            sockets.push_back(connect_loopback(port));
            QVERIFY(sockets.back() >= 0);
            QCOMPARE(::send(sockets.back(), ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
        }
        // Each reads 10 KB every 50 ms: 200 KB/s, 50 s for its range.
        std::atomic_bool stop{false};
        std::vector<size_t> got(readers, 0);
        std::thread reading([&] {
            std::vector<char> buf(10000);
            while (!stop) {
                for (int i = 0; i < readers; ++i) {
                    const ssize_t n = ::recv(sockets[size_t(i)], buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n > 0)
                        got[size_t(i)] += size_t(n);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const auto finish = qScopeGuard([&] {
            stop = true;
            if (reading.joinable())
                reading.join();
            for (int fd : sockets)
                ::close(fd);
        });
        std::this_thread::sleep_for(std::chrono::seconds(2)); // every download has begun

        std::atomic_int answered{0};
        QElapsedTimer took;
        took.start();
        std::vector<std::thread> ordinary;
        for (int i = 0; i < 3; ++i)
            ordinary.emplace_back([&] {
                httplib::Client client(own.base_url().toStdString());
                client.set_connection_timeout(60);
                client.set_read_timeout(60);
                const auto res = client.Get("/api/prices");
                if (res && res->status == 200)
                    ++answered;
            });
        for (std::thread &t : ordinary)
            t.join();
        QCOMPARE(answered.load(), 3);
        QVERIFY2(took.elapsed() < 10000, qPrintable(QStringLiteral("answered after %1 ms").arg(took.elapsed())));
        stop = true;
        reading.join();
        for (int i = 0; i < readers; ++i)
            QVERIFY2(got[size_t(i)] > 100000, qPrintable(QStringLiteral("reader %1 got %2 bytes").arg(i).arg(got[size_t(i)])));
    }

    // Bodies that declare a large length and then send almost nothing hold none of the budget that
    // large JSON bodies share: a sound finish of 1,500 items sent meanwhile is read and answered.
    void declared_lengths_hold_no_budget()
    {
        const int port = QUrl(lab->base_url()).port();
        const std::string head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 3200000\r\n\r\n{";
        std::vector<int> holders;
        const auto finish = qScopeGuard([&] {
            for (int fd : holders)
                ::close(fd);
        });
        for (int i = 0; i < 8; ++i) {
            holders.push_back(connect_loopback(port));
            QVERIFY(holders.back() >= 0);
            QCOMPARE(::send(holders.back(), head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // every body is being read

        Json items = Json::array();
        for (int i = 0; i < 1500; ++i)
            items.push_back({{"type", "photo_print"},
                             {"folder_name", "10x15 глянцевая " + std::to_string(i)},
                             {"format", "10x15"},
                             {"quantity", 2}});
        const std::string body =
            Json{{"upload_id", "0123abcd-0000-4000-8000-000000000000"}, {"price_total", 4500}, {"items", items}}.dump();
        QVERIFY(body.size() > 120000);
        httplib::Client client(lab->base_url().toStdString());
        client.set_read_timeout(30);
        const auto res = client.Post("/api/upload/finish", body, "application/json");
        QVERIFY2(res, qPrintable(QString::fromStdString(httplib::to_string(res.error()))));
        QCOMPARE(res->status, 404); // no such upload: the body was read
    }

    // What a large JSON body takes is counted as its values are built, not only by its text: an
    // array of a million and a half numbers would take some 50 MiB as a value, more than all large
    // bodies may hold at once, and is refused; a text of the same size that is one string is read.
    void large_json_values_are_counted_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("status");
        QTest::newRow("a string") << "\"" + QByteArray(3000000, 'a') + "\"" << 401;
        QByteArray zeros(3000001, ',');
        for (qsizetype i = 0; i < zeros.size(); i += 2)
            zeros[i] = '0';
        QTest::newRow("an array of numbers") << "[" + zeros + "]" << 413;
    }
    void large_json_values_are_counted()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, status);
        httplib::Client client(lab->base_url().toStdString());
        client.set_read_timeout(30);
        const auto res = client.Post("/api/login", ("{\"phone\": " + value + ", \"password\": \"secret1\"}").toStdString(),
                                     "application/json");
        QVERIFY2(res, qPrintable(QString::fromStdString(httplib::to_string(res.error()))));
        QCOMPARE(res->status, status);
        QCOMPARE(call("GET", lab->base_url() + "/api/prices").status, 200); // the service answers on
    }

    // Requests are read as strictly as a real server would: a head that is malformed, over-long or
    // framed in two ways is answered once with an error and the connection ends there, so nothing
    // after it (here an ordinary call sent on the same connection) is read as another request. Sound
    // heads that only look unusual are served, and the call after them too.
    void requests_are_read_strictly_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QList<int>>("statuses");
        const QByteArray login = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
        QTest::newRow("a bad version") << QByteArray("GET /api/prices HTTP/1.2.3\r\nHost: 127.0.0.1\r\n\r\n")
                                       << QList<int>{400};
        QTest::newRow("a bare LF in the path") << QByteArray("GET /api/pr\nices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                               << QList<int>{400};
        QTest::newRow("a NUL in the path")
            << QByteArray("GET /api/") + '\0' + "prices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" << QList<int>{400};
        QTest::newRow("an over-long header")
            << "GET /api/prices HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + QByteArray(9000, 'a') + "\r\n\r\n"
            << QList<int>{431};
        const QByteArray smuggled = "GET /api/photo-prices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        QTest::newRow("a body on a GET") << "GET /api/prices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                                + QByteArray::number(smuggled.size()) + "\r\n\r\n" + smuggled
                                         << QList<int>{400};
        QTest::newRow("two different lengths") << login + "Content-Length: 2\r\nContent-Length: 30\r\n\r\n{}"
                                               << QList<int>{400};
        QTest::newRow("two lengths in one field") << login + "Content-Length: 2, 30\r\n\r\n{}" << QList<int>{400};
        QTest::newRow("a length that is no number") << login + "Content-Length: +2\r\n\r\n{}" << QList<int>{400};
        QTest::newRow("an unknown transfer coding")
            << login + "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}" << QList<int>{501};
        QTest::newRow("chunked under another coding")
            << login + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" << QList<int>{501};
        QTest::newRow("chunked and a length")
            << login + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n"
            << QList<int>{400};
        QTest::newRow("a 70 KiB request line")
            << "GET /api/prices?q=" + QByteArray(70 << 10, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            << QList<int>{414};
        QTest::newRow("a folded header") << QByteArray("GET /api/prices HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n  2\r\n\r\n")
                                         << QList<int>{400};
        QTest::newRow("a space before the colon") << QByteArray("GET /api/prices HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n")
                                                  << QList<int>{400};
        QTest::newRow("another major version") << QByteArray("GET /api/prices HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n")
                                               << QList<int>{505};
        QTest::newRow("an unknown method") << QByteArray("BREW /api/prices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                           << QList<int>{501};
        QTest::newRow("a path past the longest the service has")
            << "GET /api/client/" + QByteArray(2000, 'p') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" << QList<int>{414};
        QTest::newRow("a long storage key, percent-encoded") // routed, and refused for its signature
            << "PUT /storage/" + QByteArray(32, 'a') + "/" + QByteArray(1000, 'k').toPercentEncoding("", "k")
                   + "?expires=1&signature=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
            << QList<int>{403};
        QTest::newRow("the same length twice") << login + "Content-Length: 2\r\ncontent-length: 2\r\n\r\n{}"
                                               << QList<int>{401, 200};
        QTest::newRow("a sound chunked body")
            << QByteArray("POST /api/gallery/create HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: Chunked\r\n\r\n7\r\n{\"name\"\r\n6\r\n: \"x\"}\r\n0\r\n\r\n")
            << QList<int>{200, 200};
    }
    void requests_are_read_strictly()
    {
        QFETCH(QByteArray, head);
        QFETCH(QList<int>, statuses);
        const std::string next = "GET /api/canvas-prices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        const RawReply reply = raw_exchange(QUrl(lab->base_url()).port(), head.toStdString() + next);
        QVERIFY2(reply.closed, reply.text.c_str());
        QCOMPARE(reply.statuses(), statuses);
        if (statuses.size() == 1) {
            QVERIFY2(reply.text.find("\r\nConnection: close\r\n") != std::string::npos, reply.text.c_str());
            QVERIFY2(reply.text.find("\"detail\"") != std::string::npos, reply.text.c_str());
        }
        QCOMPARE(call("GET", lab->base_url() + "/api/canvas-prices").status, 200); // the service answers on
    }

    // What frames a message: with neither Content-Length nor Transfer-Encoding a request has no
    // body; a chunked body is read chunk by chunk, each size in hex digits with optional extensions
    // and each chunk ending with CRLF, its trailer fields dropped; a "close" connection option in
    // any case or list ends the connection after the answer; an HTTP/1.1 request names exactly one
    // valid Host; and an absolute-form target is served as its path. A request refused for its
    // framing is answered once and the connection ends, so nothing after it is read as a request.
    void messages_are_framed_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QByteArray>("detail"); // what the first answer says, where that tells
        const QByteArray json = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";
        QTest::newRow("a finish without a length") << "POST /api/upload/finish HTTP/1.1\r\n" + json + "\r\n"
                                                   << QList<int>{400} << QByteArray("body must be a JSON object");
        QTest::newRow("a chunk post without a length")
            << QByteArray("POST /api/upload/chunk HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << QList<int>{422, 200}
            << QByteArray("upload_id, chunk_index and chunk are required");

        const QByteArray create = "POST /api/gallery/create HTTP/1.1\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n";
        const QByteArray body = "{\"name\": \"Галерея\", \"days\": 9, \"x\": 1}"; // 0x2d bytes
        QTest::newRow("a sound chunk") << create + "2d\r\n" + body + "\r\n0\r\n\r\n" << QList<int>{200, 200} << QByteArray();
        for (const char *size : {"+2d", " 2d", "2dZZ", "0x2d", "2d\r", "2d ;", "2d;=1", "-0", ""})
            QTest::addRow("the chunk size \"%s\"", size)
                << create + size + "\r\n" + body + "\r\n0\r\n\r\n" << QList<int>{400} << QByteArray();
        QTest::newRow("a chunk size past any body")
            << create + "10000000000000000\r\n" + body + "\r\n0\r\n\r\n" << QList<int>{400} << QByteArray();
        QTest::newRow("chunk data not followed by CRLF")
            << create + "2d\r\n" + body + "Z\r\nGET /api/check-update HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            << QList<int>{400} << QByteArray();
        QTest::newRow("chunk data followed by a bare LF") << create + "2d\r\n" + body + "\n0\r\n\r\n" << QList<int>{400} << QByteArray();
        QTest::newRow("chunk extensions")
            << create + "2d;part=1 ; note=\"a; b\"\r\n" + body + "\r\n0;last\r\n\r\n" << QList<int>{200, 200} << QByteArray();
        QTest::newRow("a trailer section")
            << create + "2d\r\n" + body + "\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n" << QList<int>{200, 200} << QByteArray();
        QTest::newRow("a malformed trailer field") << create + "2d\r\n" + body + "\r\n0\r\nX-Checksum 1\r\n\r\n"
                                                   << QList<int>{400} << QByteArray();
        QTest::newRow("a request line where a chunk size belongs") << create + "2d\r\n" + body + "\r\n"
                                                                   << QList<int>{400} << QByteArray();

        const QByteArray prices = "GET /api/prices HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        QTest::newRow("close in capitals") << prices + "Connection: CLOSE\r\n\r\n" << QList<int>{200} << QByteArray();
        QTest::newRow("close in a list") << prices + "Connection: keep-alive, close\r\n\r\n" << QList<int>{200} << QByteArray();
        QTest::newRow("close in a second field") << prices + "Connection: keep-alive\r\nconnection: Close\r\n\r\n"
                                                 << QList<int>{200} << QByteArray();
        QTest::newRow("keep-alive") << prices + "Connection: keep-alive\r\n\r\n" << QList<int>{200, 200} << QByteArray();

        QTest::newRow("no Host") << QByteArray("GET /api/prices HTTP/1.1\r\n\r\n") << QList<int>{400} << QByteArray();
        QTest::newRow("two Hosts") << prices + "Host: 127.0.0.1\r\n\r\n" << QList<int>{400} << QByteArray();
        for (const char *host : {"127.0.0.1 80", "127.0.0.1/api", "127.0.0.1:http", "user@127.0.0.1", "[::1", "::1"})
            QTest::addRow("the Host \"%s\"", host)
                << "GET /api/prices HTTP/1.1\r\nHost: " + QByteArray(host) + "\r\n\r\n" << QList<int>{400} << QByteArray();
        for (const char *host : {"[::1]:8080", "localhost:", "xn--80a.xn--p1ai", ""})
            QTest::addRow("the Host \"%s\"", host)
                << "GET /api/prices HTTP/1.1\r\nHost: " + QByteArray(host) + "\r\n\r\n" << QList<int>{200, 200} << QByteArray();
        QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /api/prices HTTP/1.0\r\n\r\n") << QList<int>{200} << QByteArray();
        QTest::newRow("an absolute-form target")
            << QByteArray("GET http://127.0.0.1:1/api/prices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << QList<int>{200, 200} << QByteArray();
        QTest::newRow("an absolute-form target in capitals, with a query")
            << QByteArray("GET HTTP://LAB.EXAMPLE/api/check-update?from=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            << QList<int>{200, 200} << QByteArray();
    }
    void messages_are_framed()
    {
        QFETCH(QByteArray, request);
        QFETCH(QList<int>, statuses);
        QFETCH(QByteArray, detail);
        const std::string next = "GET /api/canvas-prices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        const RawReply reply = raw_exchange(QUrl(lab->base_url()).port(), request.toStdString() + next);
        QVERIFY2(reply.closed, reply.text.c_str());
        QCOMPARE(reply.statuses(), statuses);
        if (!detail.isEmpty()) {
            const size_t first_end = reply.text.find("HTTP/1.1 ", 1);
            QVERIFY2(reply.text.substr(0, first_end).find(detail.toStdString()) != std::string::npos, reply.text.c_str());
        }
        // The last answer before the end says so.
        QVERIFY2(reply.last_head().find("\r\nConnection: close\r\n") != std::string::npos, reply.text.c_str());
        QCOMPARE(call("GET", lab->base_url() + "/api/canvas-prices").status, 200); // the service answers on
    }

    // A JSON body nested deeper than the program's own documents may be is refused as it is read:
    // a gallery keeps what it is sent, and copying or printing a million levels overflowed the
    // worker's stack and took the whole service down.
    void deep_json_bodies_data()
    {
        QTest::addColumn<int>("levels");
        QTest::addColumn<int>("status");
        QTest::newRow("fifty levels") << 50 << 200;
        QTest::newRow("a million levels") << 1000000 << 400;
    }
    void deep_json_bodies()
    {
        QFETCH(int, levels);
        QFETCH(int, status);
        const std::string body = "{\"name\": \"Глубокая\", \"days\": 9, \"products\": " + std::string(size_t(levels), '[')
                                 + std::string(size_t(levels), ']') + "}";
        httplib::Client client(lab->base_url().toStdString());
        client.set_read_timeout(30);
        const auto before = QDir(lab->state() + "/galleries").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        const auto res = client.Post("/api/gallery/create", body, "application/json");
        QVERIFY2(res, qPrintable(QString::fromStdString(httplib::to_string(res.error()))));
        QCOMPARE(res->status, status);
        QCOMPARE(call("GET", lab->base_url() + "/api/prices").status, 200); // the service answers on
        if (status != 200)
            QCOMPARE(QDir(lab->state() + "/galleries").entryList(QDir::Dirs | QDir::NoDotAndDotDot), before);
    }

    // A JSON body past the limit is refused with 413 before it is held, whether its length is told
    // or it comes in chunks, and the service goes on answering; a body under the limit is read,
    // and an order part, written to disk as it comes, may be far longer.
    void long_bodies_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("status");
        QTest::newRow("register") << "/api/register" << false << 413;
        QTest::newRow("login") << "/api/login" << false << 413;
        QTest::newRow("verify") << "/api/verify" << false << 413;
        QTest::newRow("upload init") << "/api/upload/init" << false << 413;
        QTest::newRow("upload finish") << "/api/upload/finish" << false << 413;
        QTest::newRow("gallery create") << "/api/gallery/create" << false << 413;
        QTest::newRow("register, sent in chunks") << "/api/register" << true << 413;
        QTest::newRow("login, sent in chunks") << "/api/login" << true << 413;
        QTest::newRow("an order part") << "/api/upload/chunk" << false << 200;
    }
    void long_bodies()
    {
        QFETCH(QString, path);
        QFETCH(bool, chunked);
        QFETCH(int, status);
        constexpr size_t size = size_t(64) << 20;
        httplib::Client client(lab->base_url().toStdString());
        client.set_read_timeout(120);
        client.set_write_timeout(120);

        if (path == "/api/upload/chunk") {
            static int phone = 40;
            const QString id = register_client(QStringLiteral("+790055500%1").arg(phone++), "pc");
            const std::string upload = core::jstr(core::_api_post_json("/api/upload/init",
                                                                       {{"client_id", id.toStdString()},
                                                                        {"filename", "Long_20260101_000000.zip"},
                                                                        {"total_chunks", 1}})["upload_id"])
                                           .toStdString();
            httplib::MultipartFormDataItems form{{"upload_id", upload, "", ""},
                                                 {"chunk_index", "0", "", ""},
                                                 {"chunk", std::string(size, 'p'), "000000.part", "application/octet-stream"}};
            const auto res = client.Post("/api/upload/chunk", form);
            QVERIFY(res);
            QCOMPARE(res->status, status);
            QCOMPARE(QFileInfo(lab->state() + "/uploads/" + QString::fromStdString(upload) + "/chunks/000000.part").size(),
                     qint64(size));
            return;
        }

        const std::string open = "{\"fio\": \"", close = "\"}";
        const std::string piece(1 << 20, 'a');
        const size_t pieces = size / piece.size();
        size_t step = 0;
        const auto in_chunks = [&](size_t, httplib::DataSink &sink) {
            const std::string &next = step == 0 ? open : step <= pieces ? piece : close;
            if (!sink.write(next.data(), next.size()))
                return false;
            if (++step > pieces + 1)
                sink.done();
            return true;
        };
        const httplib::Result res = chunked ? client.Post(path.toStdString(), in_chunks, "application/json")
                                            : client.Post(path.toStdString(), open + std::string(size, 'a') + close,
                                                          "application/json");
        QVERIFY2(res, qPrintable(QString::fromStdString(httplib::to_string(res.error()))));
        QCOMPARE(res->status, status);
        QVERIFY(res->body.find("too large") != std::string::npos);

        // The service answers on, and reads a body a little under the limit.
        QCOMPARE(call("GET", lab->base_url() + "/api/prices").status, 200);
        const auto under = client.Post(path.toStdString(), open + std::string(3 << 20, 'a') + close, "application/json");
        QVERIFY(under);
        QVERIFY2(under->status != 413 && under->status < 500, qPrintable(QString::number(under->status)));
    }

    // Sixteen downloads of a 16 MiB package at once are sent from the disk: the service's peak
    // memory stays far below the 256 MiB that holding each package would take.
    void update_downloads_are_streamed()
    {
        LabService own; // a service of its own, so its peak memory is this test's alone
        QVERIFY2(own.ok(), qPrintable(own.log()));
        const QString package = home->path() + "/Vellumo-9.0.0.zip";
        const QByteArray bytes = random_bytes(16 << 20);
        QVERIFY(testsupport::write_file(package, bytes));
        QCOMPARE(own.run({"set-update", "--version", "9.0.0", "--package", package}), 0);
        const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        const long before = vm_hwm_kib(own.pid());
        QVERIFY(before > 0);

        constexpr int downloads = 16;
        std::latch start(downloads);
        std::mutex m;
        QStringList failures;
        std::vector<std::thread> threads;
        for (int i = 0; i < downloads; ++i)
            threads.emplace_back([&] {
                httplib::Client client(own.base_url().toStdString());
                client.set_read_timeout(120);
                QCryptographicHash hash(QCryptographicHash::Sha256);
                start.arrive_and_wait();
                const auto res = client.Get("/files/update/Vellumo-9.0.0.zip", [&](const char *data, size_t n) {
                    hash.addData(QByteArrayView(data, qsizetype(n)));
                    return true;
                });
                std::lock_guard<std::mutex> g(m);
                if (!res || res->status != 200)
                    failures << QStringLiteral("no download: %1").arg(res ? res->status : -1);
                else if (hash.result().toHex() != digest)
                    failures << QStringLiteral("the package came changed");
            });
        for (std::thread &t : threads)
            t.join();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        const long peak = vm_hwm_kib(own.pid());
        QVERIFY2(peak - before < 128 * 1024, qPrintable(QStringLiteral("peak %1 KiB, %2 KiB at rest").arg(peak).arg(before)));
    }

    // A gallery created without a whole number of days lives the program's fixed nine days.
    void gallery_days_data()
    {
        QTest::addColumn<QString>("days");
        QTest::addColumn<int>("lives");
        QTest::addColumn<int>("status");
        QTest::newRow("no days") << "" << 9 << 200;
        QTest::newRow("null") << "null" << 9 << 200;
        QTest::newRow("not a number") << "\"5\"" << 9 << 200;
        QTest::newRow("three") << "3" << 3 << 200;
        QTest::newRow("a hundred years") << "36500" << 36500 << 200;
        // Past that the date would leave the calendar, or the sum overflow: refused, nothing stored.
        QTest::newRow("a day more") << "36501" << 0 << 422;
        QTest::newRow("huge") << "1000000000000000000" << 0 << 422;
        QTest::newRow("past 2^63") << "18446744073709551615" << 0 << 422;
        QTest::newRow("zero") << "0" << 0 << 422;
        QTest::newRow("negative") << "-3" << 0 << 422;
    }
    void gallery_days()
    {
        QFETCH(QString, days);
        QFETCH(int, lives);
        QFETCH(int, status);
        Json details{{"name", "Свадьба"}, {"source_folder", "/x"}, {"client_info", ""}, {"products", Json::array()}};
        if (!days.isEmpty())
            details["days"] = Json::parse(days.toStdString());
        const int galleries = QDir(lab->state() + "/galleries").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
        const core::http::Response reply = call("POST", lab->base_url() + "/api/gallery/create", details);
        QCOMPARE(reply.status, status);
        if (status != 200) {
            QVERIFY(core::jstr(parsed(reply)["detail"]).contains("days"));
            QCOMPARE(QDir(lab->state() + "/galleries").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), galleries);
            return;
        }
        const Json created = parsed(reply);
        QVERIFY(!core::jstr(created["token"]).isEmpty());
        const QDateTime expires = QDateTime::fromString(core::jstr(created["expires_at"]), Qt::ISODate);
        QVERIFY2(expires.isValid(), qPrintable(core::jstr(created["expires_at"])));
        QVERIFY(qAbs(expires.secsTo(QDateTime::currentDateTimeUtc().addDays(lives))) < 300);
    }

    // A state file cut off halfway, or holding the wrong thing, stops the service before it serves
    // anything, with the file named; the file itself is left for the operator to look at.
    void damaged_state_is_refused_at_start_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content"); // "" for the good file cut in half
        QTest::newRow("config cut in half") << "config.json" << QByteArray();
        QTest::newRow("config a list") << "config.json" << QByteArray("[]");
        QTest::newRow("config without a secret") << "config.json" << QByteArray(R"({"start_balance": 100000})");
        QTest::newRow("config with an empty secret") << "config.json" << QByteArray(R"({"secret": ""})");
        QTest::newRow("config with a number for a secret") << "config.json" << QByteArray(R"({"secret": 5})");
        QTest::newRow("config with a text for the limit") << "config.json" << QByteArray(R"({"secret": "k1", "hwid_limit": "3"})");
        QTest::newRow("counters cut in half") << "counters.json" << QByteArray();
        QTest::newRow("counters with a text") << "counters.json" << QByteArray(R"({"order_id": "1002"})");
        QTest::newRow("counters empty") << "counters.json" << QByteArray(" ");
        QTest::newRow("counters a FIFO") << "counters.json" << QByteArray("fifo");
        QTest::newRow("counters at the largest number") << "counters.json" << QByteArray(R"({"order_id": 9223372036854775807})");
        QTest::newRow("counters past the largest number") << "counters.json" << QByteArray(R"({"order_id": 9223372036854775808})");
    }
    void damaged_state_is_refused_at_start()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QByteArray left;
        LabService damaged([&](const QString &state) {
            const QByteArray whole = file == "config.json"
                                         ? QByteArray(R"({"start_balance": 100000, "start_status": "new", "hwid_limit": 3, )"
                                                      R"("secret": "0f3a9c5be1d24e6f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f"})")
                                         : QByteArray(R"({"order_id": 1002, "gallery_order_number": 4})");
            left = content.isEmpty() ? whole.left(whole.size() / 2) : content;
            if (content == "fifo")
                ::mkfifo(QFile::encodeName(state + "/" + file).constData(), 0600);
            else
                testsupport::write_file(state + "/" + file, left);
        });
        QVERIFY2(!damaged.ok(), qPrintable(damaged.log()));
        QTRY_COMPARE_WITH_TIMEOUT(damaged.exit_code(), 1, 60000);
        const QString log = damaged.log();
        QVERIFY2(log.contains(damaged.state() + "/" + file + " is damaged"), qPrintable(log));
        if (content != "fifo")
            QCOMPARE(testsupport::read_file(damaged.state() + "/" + file), left);
    }

    // An order is never written over an order already on disk: a counter behind the folders (lost,
    // or restored from an old copy) numbers past them, and a counter file cut in half while the
    // service runs refuses the finish, keeping the upload, until it is mended.
    void order_folders_are_never_written_over_data()
    {
        QTest::addColumn<QByteArray>("counters"); // "-" for no file, "" for the file cut in half
        QTest::addColumn<int>("order");           // 0: the finish is refused
        QTest::newRow("no counter file") << QByteArray("-") << 1003;
        QTest::newRow("a counter behind") << QByteArray(R"({"order_id": 1001, "gallery_order_number": 2})") << 1003;
        QTest::newRow("cut in half") << QByteArray() << 0;
        QTest::newRow("not an object") << QByteArray("[1001]") << 0;
        QTest::newRow("at the largest number") << QByteArray(R"({"order_id": 9223372036854775807})") << 0;
    }
    void order_folders_are_never_written_over()
    {
        QFETCH(QByteArray, counters);
        QFETCH(int, order);
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        QVERIFY(stored_zip(home->path() + "/order.zip", home->path(), "1.jpg", "JPEG"));
        const QByteArray zip = testsupport::read_file(home->path() + "/order.zip");
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, "+79005551001");
        QVERIFY(!id.empty());
        for (int expected : {1001, 1002}) {
            const auto first = send_order(client, id, zip);
            QVERIFY(first && first->status == 200);
            QCOMPARE(Json::parse(first->body)["order_id"], expected);
        }
        // Order 1002 left as it was, with nothing numbered past it on disk but its folder.
        const QString counter_file = own.state() + "/counters.json";
        if (counters == "-")
            QVERIFY(QFile::remove(counter_file));
        else if (counters.isEmpty())
            QVERIFY(cut_in_half(counter_file));
        else
            QVERIFY(testsupport::write_file(counter_file, counters));
        const QByteArray counters_now = testsupport::read_file(counter_file);
        const QByteArray kept = testsupport::read_file(own.state() + "/orders/1002/order.json");

        const auto next = send_order(client, id, zip);
        QVERIFY(next);
        QCOMPARE(testsupport::read_file(own.state() + "/orders/1002/order.json"), kept);
        const QStringList uploads = QDir(own.state() + "/uploads").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (order == 0) {
            QCOMPARE(next->status, 500);
            QVERIFY2(next->body.find("counters.json is damaged") != std::string::npos, next->body.c_str());
            QCOMPARE(QDir(own.state() + "/orders").entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                     (QStringList{"1001", "1002"}));
            QCOMPARE(testsupport::read_file(counter_file), counters_now); // left for the operator
            QCOMPARE(uploads.size(), 1); // the upload can be finished once the file is mended
            return;
        }
        QCOMPARE(next->status, 200);
        QCOMPARE(Json::parse(next->body)["order_id"], order);
        QCOMPARE((*own.json(QStringLiteral("orders/%1/order.json").arg(order)))["order_id"], order);
        QCOMPARE((*own.json("counters.json"))["order_id"], order + 1);
        QVERIFY(uploads.isEmpty());
    }

    // A disk that fills up while the archive is put together fails the finish as the service's
    // fault, keeping every part for a later try, instead of calling the client's archive broken.
    void a_full_disk_fails_the_finish()
    {
        // Files past 1 MiB cannot be written; the write fails (EFBIG) instead of killing the service.
        LabService own({}, [] {
            const rlimit limit{1 << 20, 1 << 20};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
        });
        QVERIFY2(own.ok(), qPrintable(own.log()));
        QVERIFY(stored_zip(home->path() + "/big.zip", home->path(), "1.jpg", random_bytes(1300 << 10)));
        const QByteArray zip = testsupport::read_file(home->path() + "/big.zip");
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, "+79005551002");
        QVERIFY(!id.empty());
        const auto res = send_order(client, id, zip, 2);
        QVERIFY(res);
        QCOMPARE(res->status, 500);
        QVERIFY2(res->body.find("cannot assemble the archive") != std::string::npos, res->body.c_str());
        QCOMPARE(QDir(own.state() + "/orders").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        const QStringList uploads = QDir(own.state() + "/uploads").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(uploads.size(), 1);
        QCOMPARE(QDir(own.state() + "/uploads/" + uploads[0] + "/chunks").entryList(QDir::Files),
                 (QStringList{"000000.part", "000001.part"}));
    }

    // A config damaged while the service runs leaves it no key: it hands out no URL and takes no
    // PUT, not even one signed with the empty key.
    void no_signature_without_a_secret_data()
    {
        QTest::addColumn<QByteArray>("config"); // "" for the good file cut in half
        QTest::newRow("cut in half") << QByteArray();
        QTest::newRow("an empty secret") << QByteArray(R"({"hwid_limit": 3, "secret": ""})");
        QTest::newRow("no secret") << QByteArray(R"({"hwid_limit": 3})");
    }
    void no_signature_without_a_secret()
    {
        QFETCH(QByteArray, config);
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const auto created = client.Post("/api/gallery/create", Json{{"name", "Сад"}, {"days", 9}}.dump(), "application/json");
        QVERIFY(created && created->status == 200);
        const std::string token = Json::parse(created->body)["token"];
        const auto url = client.Post("/api/gallery/" + token + "/upload-url", R"({"filename": "a.jpg"})", "application/json");
        QVERIFY(url && url->status == 200);
        const std::string key = Json::parse(url->body)["key"];

        const QString config_file = own.state() + "/config.json";
        QVERIFY(config.isEmpty() ? cut_in_half(config_file) : testsupport::write_file(config_file, config));
        const auto refused = client.Post("/api/gallery/" + token + "/upload-url", R"({"filename": "b.jpg"})", "application/json");
        QVERIFY(refused);
        QCOMPARE(refused->status, 500);
        QVERIFY(refused->body.find("upload_url") == std::string::npos);

        const std::string expires = std::to_string(QDateTime::currentSecsSinceEpoch() + 600);
        const QByteArray empty_key_signature =
            QMessageAuthenticationCode::hash(QByteArray::fromStdString("PUT\n" + token + "/" + key + "\n" + expires), QByteArray(),
                                             QCryptographicHash::Sha256)
                .toHex();
        for (const std::string &signature : {empty_key_signature.toStdString(), std::string()}) {
            httplib::Client put(own.base_url().toStdString());
            const auto res = put.Put("/storage/" + token + "/" + key + "?expires=" + expires + "&signature=" + signature,
                                     "JPEG", "image/jpeg");
            QVERIFY(res);
            QCOMPARE(res->status, 500);
        }
        QVERIFY(!QFileInfo::exists(own.state() + "/galleries/" + QString::fromStdString(token) + "/thumbs/"
                                   + QString::fromStdString(key)));
    }

    // Ranges of an update package as RFC 9110 has them: the end clipped to the last byte, a range
    // that starts past it refused with 416 and the size, and each part of several with the real
    // total. The columns name the bytes sent as "first-last" pieces.
    void update_download_ranges_data()
    {
        QTest::addColumn<QString>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("pieces");
        QTest::newRow("no range") << "" << 200 << QStringList{"0-999"};
        QTest::newRow("the first two") << "bytes=0-1" << 206 << QStringList{"0-1"};
        QTest::newRow("the end past the last byte") << "bytes=999-1100" << 206 << QStringList{"999-999"};
        QTest::newRow("an open end") << "bytes=990-" << 206 << QStringList{"990-999"};
        QTest::newRow("the last five") << "bytes=-5" << 206 << QStringList{"995-999"};
        QTest::newRow("a suffix longer than the file") << "bytes=-5000" << 206 << QStringList{"0-999"};
        QTest::newRow("two pieces") << "bytes=0-0,-1" << 206 << QStringList{"0-0", "999-999"};
        QTest::newRow("one of two past the end") << "bytes=5000-,3-4" << 206 << QStringList{"3-4"};
        QTest::newRow("an empty suffix") << "bytes=-0" << 416 << QStringList();
        QTest::newRow("a start at the end") << "bytes=1000-" << 416 << QStringList();
        QTest::newRow("both past the end") << "bytes=1000-2000,5000-" << 416 << QStringList();
        QTest::newRow("too many pieces") << "bytes=" + QStringList(QList<QString>(17, "0-0")).join(',') << 200
                                         << QStringList{"0-999"};
        // A header that does not parse is ignored, as is a unit other than bytes.
        QTest::newRow("a piece that ends before it starts") << "bytes=0-1,5-2" << 200 << QStringList{"0-999"};
        QTest::newRow("no numbers") << "bytes=a-b" << 200 << QStringList{"0-999"};
        QTest::newRow("no pieces") << "bytes=" << 200 << QStringList{"0-999"};
        QTest::newRow("another unit") << "pages=0-1" << 200 << QStringList{"0-999"};
    }
    void update_download_ranges()
    {
        QFETCH(QString, range);
        QFETCH(int, status);
        QFETCH(QStringList, pieces);
        LabService own; // the shared one offers no package until the update check's own test
        QVERIFY2(own.ok(), qPrintable(own.log()));
        const QByteArray package = random_bytes(1000);
        const QString path = home->path() + "/Vellumo-7.0.0.zip";
        QVERIFY(testsupport::write_file(path, package));
        QCOMPARE(own.run({"set-update", "--version", "7.0.0", "--package", path}), 0);
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(5); // a Content-Length past what is sent would hold the client that long
        httplib::Headers headers;
        if (!range.isEmpty())
            headers.emplace("Range", range.toStdString());
        const auto res = client.Get("/files/update/Vellumo-7.0.0.zip", headers);
        QVERIFY2(res, qPrintable(QString::fromStdString(httplib::to_string(res.error()))));
        QCOMPARE(res->status, status);
        QCOMPARE(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
        if (status == 416) {
            QCOMPARE(res->get_header_value("Content-Range"), std::string("bytes */1000"));
            return;
        }
        const auto span = [](const QString &piece) {
            const QStringList ends = piece.split('-');
            return std::pair<qsizetype, qsizetype>(ends[0].toLongLong(), ends[1].toLongLong());
        };
        const auto content_range = [&](const QString &piece) {
            return QStringLiteral("bytes %1/1000").arg(piece).toStdString();
        };
        if (status == 200 || pieces.size() == 1) {
            const auto [first, last] = span(pieces[0]);
            QCOMPARE(res->get_header_value("Content-Range"), status == 200 ? std::string() : content_range(pieces[0]));
            QCOMPARE(res->get_header_value("Content-Type"), std::string("application/zip"));
            QVERIFY(QByteArray::fromStdString(res->body) == package.mid(first, last - first + 1));
            return;
        }
        const std::string type = res->get_header_value("Content-Type"), prefix = "multipart/byteranges; boundary=";
        QVERIFY2(type.rfind(prefix, 0) == 0 && type.size() > prefix.size(), type.c_str());
        const std::string boundary = type.substr(prefix.size());
        std::string expected;
        for (const QString &piece : pieces) {
            const auto [first, last] = span(piece);
            expected += "--" + boundary + "\r\nContent-Type: application/zip\r\nContent-Range: " + content_range(piece)
                        + "\r\n\r\n" + package.mid(first, last - first + 1).toStdString() + "\r\n";
        }
        expected += "--" + boundary + "--\r\n";
        QVERIFY(res->body == expected);
    }

    // A Range header on a JSON call is no reason to send half a reply, nor one that does not parse
    // a reason to refuse the call.
    void json_replies_ignore_ranges_data()
    {
        QTest::addColumn<QString>("range");
        QTest::newRow("a range") << "bytes=0-3";
        QTest::newRow("a range that ends before it starts") << "bytes=5-2";
        QTest::newRow("another unit") << "items=0-3";
    }
    void json_replies_ignore_ranges()
    {
        QFETCH(QString, range);
        httplib::Client client(lab->base_url().toStdString());
        const auto res = client.Get("/api/canvas-prices", {{"Range", range.toStdString()}});
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QVERIFY(!res->has_header("Content-Range"));
        QVERIFY(Json::parse(res->body, nullptr, false).is_object());
    }

    // Photo names of any length a file system allows (and their %XX forms, three times as long) get
    // a storage key that keeps them whole up to 1,024 bytes, kept on disk under one plain file name.
    void long_photo_names_are_stored_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kept"); // what the key holds after its random prefix
        const QString long_ascii = QString(246, 'a') + ".JPG";
        QTest::newRow("short") << "IMG 1.JPG" << "IMG_1.JPG";
        QTest::newRow("250 bytes") << long_ascii << long_ascii;
        QTest::newRow("250 bytes of Cyrillic") << QString(123, QChar(0x0424)) + ".JPG" << QString(246, '_') + ".JPG";
        QTest::newRow("750 bytes of escapes") << QString("%FF").repeated(250) << QString("_FF").repeated(250);
        QTest::newRow("past the limit") << QString(1100, 'b') << QString(1024 - 9, 'b');
        QTest::newRow("a way up") << "../../../../" + long_ascii << long_ascii;
    }
    void long_photo_names_are_stored()
    {
        QFETCH(QString, name);
        QFETCH(QString, kept);
        const QString token = core::jstr(parsed(call("POST", lab->base_url() + "/api/gallery/create",
                                                     {{"name", "Ключи"}, {"days", 9}}))["token"]);
        QVERIFY(!token.isEmpty());
        const Json reply = core::gallery_client::_get_upload_url(token, name);
        const QString key = core::jstr(reply["key"]);
        QVERIFY2(key.size() == 9 + kept.size() && key.mid(9) == kept, qPrintable(key));
        QVERIFY(key.toUtf8().size() <= 1024);
        core::gallery_client::_s3_put_file(core::jstr(reply["upload_url"]), "JPEGBYTES");
        const QString gallery = lab->state() + "/galleries/" + token;
        const QStringList stored = QDir(gallery + "/thumbs").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(stored.size(), 1);
        QVERIFY2(stored[0].toUtf8().size() <= 255, qPrintable(stored[0]));
        QCOMPARE(testsupport::read_file(gallery + "/thumbs/" + stored[0]), QByteArray("JPEGBYTES"));
        QCOMPARE(QDir(gallery).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"gallery.json", "orders.json", "thumbs"}));
    }

    // The program's own publication of a folder whose one photo has a 250-byte name.
    void a_long_photo_name_is_published()
    {
        const QString folder = home->path() + "/Долгие имена";
        QVERIFY(testsupport::make_jpeg(folder + "/" + QString(246, 'c') + ".jpg"));
        const Json result = core::gallery_client::publish_gallery(Json{{"name", "Долгие имена"}, {"days", 9}}, folder);
        const QString token = core::jstr(result["token"]);
        QVERIFY(!token.isEmpty());
        const QString thumbs = lab->state() + "/galleries/" + token + "/thumbs";
        const QStringList stored = QDir(thumbs).entryList(QDir::Files);
        QCOMPARE(stored.size(), 1);
        QVERIFY(testsupport::read_file(thumbs + "/" + stored[0]).startsWith("\xff\xd8"));
    }

    void update_check()
    {
        const core::http::Headers ua{{"User-Agent", "Vellumo/2.0.0"}};
        QCOMPARE(parsed(call("GET", lab->base_url() + "/api/check-update", Json(), ua)), (Json{{"version", "2.0.0"}}));
        const QString package = home->path() + "/Vellumo-2.1.0.zip";
        QVERIFY(testsupport::write_file(package, "PK-package"));
        QCOMPARE(lab->run({"set-update", "--version", "2.1.0", "--package", package}), 0);
        const Json offer = parsed(call("GET", lab->base_url() + "/api/check-update", Json(), ua));
        QCOMPARE(offer["version"], "2.1.0");
        QCOMPARE(core::jstr(offer["sha256"]),
                 QString::fromLatin1(QCryptographicHash::hash("PK-package", QCryptographicHash::Sha256).toHex()));
        QCOMPARE(call("GET", core::jstr(offer["url"])).body, QByteArray("PK-package"));
        QCOMPARE(offer["mandatory"], false);
    }

    // The finish knob of the tool: a finish answered late only after its order is stored and
    // billed, and one that stores nothing and hangs up unanswered, leaving the upload to be
    // finished again; set-finish alone makes finishes plain again.
    void a_finish_can_be_delayed_or_dropped_data()
    {
        QTest::addColumn<bool>("drop");
        QTest::newRow("answered late") << false;
        QTest::newRow("dropped unanswered") << true;
    }
    void a_finish_can_be_delayed_or_dropped()
    {
        QFETCH(bool, drop);
        // Long enough that a loaded machine still sees the order billed well before the answer.
        constexpr int delay_ms = 8000;
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        QVERIFY(stored_zip(home->path() + "/order.zip", home->path() + "/src", "1.jpg", random_bytes(5000)));
        const QByteArray zip = testsupport::read_file(home->path() + "/order.zip");
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, "+79005551010");
        QVERIFY(!id.empty());
        const qint64 balance = balance_of(own, id);
        QStringList knob{"set-finish", "--delay-ms", QString::number(delay_ms)};
        if (drop)
            knob << "--drop";
        QString out;
        QCOMPARE(own.run(knob, &out), 0);
        QVERIFY(QFileInfo::exists(own.state() + "/finish.json"));

        const std::string upload = send_parts(client, id, zip);
        QVERIFY(!upload.empty());
        std::atomic_bool answered{false};
        std::atomic<qint64> answered_at{0};
        int status = 0;
        QElapsedTimer took;
        took.start();
        // A jthread: joined also when a check below leaves the function.
        std::jthread finisher([&] {
            httplib::Client late(own.base_url().toStdString());
            late.set_read_timeout(60);
            const auto r = finish_upload(late, upload);
            status = r ? r->status : -1;
            answered_at = took.elapsed();
            answered = true;
        });
        qint64 billed_at = 0;
        if (!drop) {
            // Stored and billed while the answer is still held back. The order is renamed into
            // place before it is billed, so the wait is for both.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(own.state() + "/orders/1001/order.json")
                                         && balance_of(own, id) != balance,
                                     60000);
            billed_at = took.elapsed();
            QVERIFY(!answered);
            QCOMPARE(balance_of(own, id), balance - 10);
        }
        finisher.join();
        if (!drop) // held back after the billing, not before the store
            QVERIFY2(answered_at - billed_at >= delay_ms / 2,
                     qPrintable(QStringLiteral("billed at %1 ms, answered at %2 ms").arg(billed_at).arg(answered_at)));
        QVERIFY(took.elapsed() >= delay_ms);
        const QStringList uploads = QDir(own.state() + "/uploads").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (drop) {
            QCOMPARE(status, -1); // the connection ended without an answer
            QCOMPARE(QDir(own.state() + "/orders").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
            QCOMPARE(uploads, QStringList{QString::fromStdString(upload)});
            QCOMPARE(QDir(own.state() + "/uploads/" + uploads[0] + "/chunks").entryList(QDir::Files),
                     QStringList{"000000.part"});
            QCOMPARE(balance_of(own, id), balance);
        } else {
            QCOMPARE(status, 200);
            QVERIFY(uploads.isEmpty());
        }

        QCOMPARE(own.run({"set-finish"}, &out), 0);
        QVERIFY(!QFileInfo::exists(own.state() + "/finish.json"));
        took.restart();
        const auto again = drop ? finish_upload(client, upload) : send_order(client, id, zip);
        QVERIFY(again);
        QCOMPARE(again->status, 200);
        QVERIFY(took.elapsed() < delay_ms);
        QCOMPARE(Json::parse(again->body)["order_id"], drop ? 1001 : 1002);
        QCOMPARE(balance_of(own, id), balance - (drop ? 10 : 20));
    }

    // The archive is put together and checked while another holds the state's lock (as the
    // tool's own commands do), so logins and other finishes need not wait for it; the order is
    // stored only once the lock is free. Killed meanwhile, the service leaves the upload as it
    // was, with nothing half-made, and after a restart the same finish stores it, billed once.
    void a_finish_locks_the_state_only_to_store_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("the lock freed") << false;
        QTest::newRow("killed while it waits") << true;
    }
    void a_finish_locks_the_state_only_to_store()
    {
        QFETCH(bool, killed);
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        QVERIFY(stored_zip(home->path() + "/order.zip", home->path() + "/src", "1.jpg", random_bytes(3 << 20)));
        const QByteArray zip = testsupport::read_file(home->path() + "/order.zip");
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, "+79005551020");
        QVERIFY(!id.empty());
        const qint64 balance = balance_of(own, id);
        const std::string upload = send_parts(client, id, zip, 3);
        QVERIFY(!upload.empty());

        std::atomic_bool answered{false};
        int status = 0;
        const std::string base = own.base_url().toStdString();
        std::thread finisher;
        StateHeld held(own.state()); // dropped first, so a failure below ends the finish too
        QVERIFY(held.fd >= 0);
        finisher = std::thread([&] {
            httplib::Client c(base);
            c.set_read_timeout(30);
            const auto r = finish_upload(c, upload);
            status = r ? r->status : -1;
            answered = true;
        });
        held.waiting = &finisher;
        QTRY_VERIFY2_WITH_TIMEOUT(own.log().contains("bytes put together and checked"), qPrintable(own.log()), 60000);
        QVERIFY(!answered);
        QCOMPARE(QDir(own.state() + "/orders").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        if (killed)
            own.kill();
        held.release();
        finisher.join();
        if (!killed) {
            QCOMPARE(status, 200);
            QCOMPARE((*own.json("orders/1001/order.json"))["upload_id"], upload);
            QCOMPARE(balance_of(own, id), balance - 10);
            return;
        }
        QCOMPARE(status, -1);
        QVERIFY2(own.restart(), qPrintable(own.log()));
        QCOMPARE(QDir(own.state() + "/orders").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(tmp_files(own.state()), QStringList());
        QCOMPARE(QDir(own.state() + "/uploads/" + QString::fromStdString(upload) + "/chunks").entryList(QDir::Files),
                 (QStringList{"000000.part", "000001.part", "000002.part"}));
        QCOMPARE(balance_of(own, id), balance);
        httplib::Client again(own.base_url().toStdString());
        again.set_read_timeout(30);
        const auto retry = finish_upload(again, upload);
        QVERIFY(retry);
        QCOMPARE(retry->status, 200);
        QCOMPARE(Json::parse(retry->body)["order_id"], 1001);
        QCOMPARE(testsupport::read_file(own.state() + "/orders/1001/Orlova_20260101_000000.zip"), zip);
        QCOMPARE(balance_of(own, id), balance - 10);
    }

    // What a process stopped in the middle of a finish leaves is mended when the service starts
    // again: a folder no order was stored in is removed, an order stored but not yet billed or
    // whose upload is still there is billed exactly once and its upload removed, and an order
    // being put together in its upload is dropped, the upload kept whole for the retry.
    void broken_off_finishes_are_mended_at_start_data()
    {
        QTest::addColumn<QString>("left");
        QTest::newRow("an archive half written in a numbered folder") << "half";
        QTest::newRow("a whole archive without its order record") << "unrecorded";
        QTest::newRow("an empty numbered folder") << "empty";
        QTest::newRow("stored, not billed, the upload kept") << "unbilled";
        QTest::newRow("stored and billed, the upload kept") << "billed";
        QTest::newRow("an order staged in its upload") << "staged";
    }
    void broken_off_finishes_are_mended_at_start()
    {
        QFETCH(QString, left);
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        QVERIFY(stored_zip(home->path() + "/order.zip", home->path() + "/src", "1.jpg", random_bytes(20000)));
        const QByteArray zip = testsupport::read_file(home->path() + "/order.zip");
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, "+79005551030");
        QVERIFY(!id.empty());
        const qint64 balance = balance_of(own, id);
        const std::string first = send_parts(client, id, zip);
        QVERIFY(!first.empty());
        const QString first_dir = own.state() + "/uploads/" + QString::fromStdString(first);
        const QByteArray meta = testsupport::read_file(first_dir + "/upload.json");
        const auto stored = finish_upload(client, first);
        QVERIFY(stored && stored->status == 200);
        QCOMPARE(balance_of(own, id), balance - 10);
        const std::string second = left == "staged" ? send_parts(client, id, zip) : std::string();
        const QString second_dir = own.state() + "/uploads/" + QString::fromStdString(second);
        const QString name = "Orlova_20260101_000000.zip";

        QVERIFY2(own.restart([&](const QString &state) {
            if (left == "half" || left == "unrecorded" || left == "empty") {
                QDir().mkpath(state + "/orders/1002");
                if (left == "half")
                    testsupport::write_file(state + "/orders/1002/" + name + ".1a2b3c4d.tmp", zip.left(zip.size() / 2));
                if (left == "unrecorded")
                    testsupport::write_file(state + "/orders/1002/" + name, zip);
            } else if (left == "unbilled" || left == "billed") {
                testsupport::write_file(first_dir + "/upload.json", meta);
                testsupport::write_file(first_dir + "/chunks/000000.part", zip);
                if (left == "unbilled") {
                    const QString file = state + QString::fromStdString("/clients/" + id + ".json");
                    Json record = *core::read_json_file(file);
                    record["balance"] = balance;
                    record.erase("billed_orders");
                    testsupport::write_file(file, QByteArray::fromStdString(record.dump()));
                }
            } else {
                QDir().mkpath(second_dir + "/order.1a2b3c4d.tmp");
                testsupport::write_file(second_dir + "/order.1a2b3c4d.tmp/" + name, zip);
                testsupport::write_file(second_dir + "/chunks/000000.part.5e6f7a8b.tmp", zip.left(100));
            }
        }),
                 qPrintable(own.log()));
        QCOMPARE(tmp_files(own.state()), QStringList());
        QCOMPARE(QDir(own.state() + "/orders").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"1001"});
        QCOMPARE(balance_of(own, id), balance - 10);
        httplib::Client again(own.base_url().toStdString());
        again.set_read_timeout(30);
        const auto history = again.Get("/api/my-orders?client_id=" + id);
        QVERIFY(history && history->status == 200);
        QCOMPARE(Json::parse(history->body)["total_orders"], 1);
        const QStringList uploads = QDir(own.state() + "/uploads").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        if (left != "staged") {
            QCOMPARE(uploads, QStringList());
            return;
        }
        QCOMPARE(uploads, QStringList{QString::fromStdString(second)});
        QCOMPARE(QDir(second_dir + "/chunks").entryList(QDir::Files | QDir::Hidden), QStringList{"000000.part"});
        const auto retry = finish_upload(again, second);
        QVERIFY(retry);
        QCOMPARE(retry->status, 200);
        QCOMPARE(Json::parse(retry->body)["order_id"], 1002);
        QCOMPARE(balance_of(own, id), balance - 20);
    }

    // A state folder the service cannot write to stops it before it serves anything, with the
    // folder named: it would otherwise answer logins it cannot keep and leave no address.
    void an_unwritable_state_is_refused_at_start_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("the state folder") << "";
        QTest::newRow("its clients folder") << "/clients";
        QTest::newRow("its orders folder") << "/orders";
    }
    void an_unwritable_state_is_refused_at_start()
    {
        QFETCH(QString, folder);
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        // As root the service runs without the right to pass over file modes, so the modes bind
        // it as they bind its owner; it stays root, so it can still reach a binary in a private
        // folder (another user could not).
        const bool root = ::geteuid() == 0;
        const QString target = own.state() + folder;
        QVERIFY(!own.restart([&](const QString &) { ::chmod(QFile::encodeName(target).constData(), 0555); },
                             [root] {
                                 if (root && (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0
                                              || ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
                                     ::_exit(99);
                             }));
        QTRY_COMPARE_WITH_TIMEOUT(own.exit_code(), 1, 60000);
        const QString log = own.log();
        QVERIFY2(log.contains("cannot write to the state folder " + target + ":"), qPrintable(log));
        ::chmod(QFile::encodeName(target).constData(), 0755);
    }

    // An order past some tens of MiB is not copied into one file, which takes seconds per
    // gigabyte: its parts are kept in the order folder as they came, listed in the order record,
    // and checked as one archive.
    void a_big_order_is_kept_in_its_parts()
    {
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        QVERIFY(stored_zip(home->path() + "/big.zip", home->path() + "/src", "1.jpg", random_bytes(70 << 20)));
        const QByteArray zip = testsupport::read_file(home->path() + "/big.zip");
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(60);
        const std::string id = register_directly(client, "+79005551040");
        QVERIFY(!id.empty());
        const auto res = send_order(client, id, zip, 3);
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        const Json order = *own.json("orders/1001/order.json");
        QCOMPARE(order["size_bytes"].get<qint64>(), zip.size());
        QCOMPARE(order["entries"], 1);
        const QString folder = "Orlova_20260101_000000.zip.parts/";
        QCOMPARE(order["archive_parts"],
                 Json::array({(folder + "000000.part").toStdString(), (folder + "000001.part").toStdString(),
                              (folder + "000002.part").toStdString()}));
        QByteArray joined;
        for (const Json &part : order["archive_parts"])
            joined += testsupport::read_file(own.state() + "/orders/1001/" + QString::fromStdString(part.get<std::string>()));
        QVERIFY(joined == zip);
        QCOMPARE(QDir(own.state() + "/uploads").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }
};

QTEST_MAIN(TestLabService)
#include "test_lab_service.moc"

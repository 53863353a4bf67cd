// What the local stand-in service keeps in its state folder, tried the way an unlucky or a careless
// client and a broken-off process would: stale copies of a record, changes that cannot be saved,
// totals the lab would refuse, finishes sent again, a counter at its end and uploads left idle.
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>
#include <httplib.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "fixtures.h"
#include "lab_service.h"

using testsupport::LabService;
using Json = core::Json;

namespace {

const char *PHONE = "+79005551090";
const char *ARCHIVE_NAME = "Orlova_20260101_000000.zip";

// A client registered with its first computer; its id, or "" when that failed.
std::string register_directly(httplib::Client &client, const std::string &phone, const std::string &hwid = "HW-KNOWN")
{
    const auto res = client.Post(
        "/api/register", Json{{"fio", "Орлова Вера"}, {"phone", phone}, {"password", "secret1"}, {"hwid", hwid}}.dump(),
        "application/json");
    return res && res->status == 200 ? Json::parse(res->body).value("client_id", std::string()) : std::string();
}

httplib::Result post(httplib::Client &client, const std::string &path, const Json &body)
{
    return client.Post(path, body.dump(), "application/json");
}

int status_of(const httplib::Result &r) { return r ? r->status : -1; }

// An uncompressed ZIP holding one file of the given bytes, made by Info-ZIP; empty when that fails.
QByteArray stored_zip(const QString &work, const QByteArray &bytes)
{
    QDir().mkpath(work + "/src");
    if (!testsupport::write_file(work + "/src/1.jpg", bytes))
        return {};
    QProcess zip;
    zip.setWorkingDirectory(work + "/src");
    QFile::remove(work + "/order.zip");
    zip.start("zip", {"-q", "-0", work + "/order.zip", "1.jpg"});
    if (!zip.waitForFinished(60000) || zip.exitCode() != 0)
        return {};
    return testsupport::read_file(work + "/order.zip");
}

QByteArray random_bytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// An upload opened and sent in one part, to be finished; its id, or "" when a step failed.
std::string send_parts(httplib::Client &client, const std::string &client_id, const QByteArray &zip)
{
    auto init = post(client, "/api/upload/init", Json{{"client_id", client_id}, {"filename", ARCHIVE_NAME}, {"total_chunks", 1}});
    if (!init || init->status != 200)
        return {};
    const std::string upload = Json::parse(init->body)["upload_id"];
    const httplib::MultipartFormDataItems form{{"upload_id", upload, "", ""},
                                               {"chunk_index", "0", "", ""},
                                               {"chunk", zip.toStdString(), "part", "application/octet-stream"}};
    auto chunk = client.Post("/api/upload/chunk", form);
    return chunk && chunk->status == 200 ? upload : std::string();
}

httplib::Result finish(httplib::Client &client, const std::string &upload, const Json &total = Json(10))
{
    Json body{{"upload_id", upload}, {"order_name", "Заказ"}, {"comment", ""}, {"items", Json::array()}};
    if (!total.is_discarded())
        body["price_total"] = total;
    return post(client, "/api/upload/finish", body);
}

Json record_of(const LabService &lab, const std::string &client_id)
{
    return lab.json(QString::fromStdString("clients/" + client_id + ".json")).value_or(Json());
}

QStringList order_folders(const LabService &lab)
{
    return QDir(lab.state() + "/orders").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// Every name under the state folder (relative, sorted), the lock and the address left out.
QStringList state_names(const QString &state)
{
    QStringList found;
    QDirIterator it(state, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = it.next().mid(state.size() + 1);
        if (rel != ".lock" && rel != "service.url")
            found << rel;
    }
    found.sort();
    return found;
}

// Run as root, the service gives up the right to pass over file modes, so a folder's modes bind it
// as they bind its owner.
void without_mode_override()
{
    if (::geteuid() == 0
        && (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 || ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
        ::_exit(99);
}

// Gives a file the modification time of hours ago.
bool age(const QString &path, int hours)
{
    const timespec then{::time(nullptr) - hours * 3600, 0};
    const timespec times[2] = {then, then};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

class TestLabServiceState : public QObject {
    Q_OBJECT
    std::unique_ptr<testsupport::TempHome> home;

private Q_SLOTS:
    void init() { home = std::make_unique<testsupport::TempHome>(); }
    void cleanup() { home.reset(); }

    // A login finds a client by the record under its own name only: a copy left by a write broken
    // off, or one put aside under another name, would roll the balance and the billing back.
    void stale_copies_are_never_read_data()
    {
        QTest::addColumn<QString>("pattern"); // %1 the client id, %2 a number for each copy
        QTest::newRow("a write broken off") << "%1.json.%2.tmp";
        QTest::newRow("a copy under another id") << "0000000%2-0000-4000-8000-000000000000.json";
        QTest::newRow("a copy put aside") << "%1.json.%2";
        QTest::newRow("a copy with another name") << "%1-%2.json";
    }
    void stale_copies_are_never_read()
    {
        QFETCH(QString, pattern);
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, PHONE);
        QVERIFY(!id.empty());
        const QString real = own.state() + QString::fromStdString("/clients/" + id + ".json");
        Json now = record_of(own, id);
        Json stale = now;
        now["balance"] = 99360;
        now["billed_orders"] = Json::array({1001, 1002});
        stale["balance"] = 99660;
        stale["billed_orders"] = Json::array({1001});
        QVERIFY(testsupport::write_file(real, QByteArray::fromStdString(now.dump(2))));
        // Several copies, so whichever order the folder is listed in, one comes before the record.
        for (int i = 0; i < 8; ++i)
            QVERIFY(testsupport::write_file(own.state() + "/clients/"
                                                + QString(pattern)
                                                      .replace("%1", QString::fromStdString(id))
                                                      .replace("%2", QString("%1").arg(i, 16, 16, QChar('0'))),
                                            QByteArray::fromStdString(stale.dump(2))));
        const auto login = post(client, "/api/login", Json{{"phone", PHONE}, {"password", "secret1"}, {"hwid", "HW-NEW"}});
        QCOMPARE(status_of(login), 200);
        QCOMPARE(Json::parse(login->body)["client_id"], id);
        const Json after = record_of(own, id);
        QCOMPARE(after["balance"], 99360);
        QCOMPARE(after["billed_orders"], Json::array({1001, 1002}));
        QCOMPARE(after["hwids"].size(), size_t(2));
    }

    // What every atomic write broken off leaves is removed at start, in every folder; in update/
    // only what the tool itself writes, since a package keeps the name it was given.
    void leftovers_are_removed_at_start()
    {
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, PHONE);
        QVERIFY(!id.empty());
        const auto gallery = post(client, "/api/gallery/create", Json{{"title", "Выпускной"}});
        QCOMPARE(status_of(gallery), 200);
        const QString token = QString::fromStdString(Json::parse(gallery->body)["token"].get<std::string>());
        const QString hex = "0123456789abcdef";
        const QStringList leftovers{"counters.json." + hex + ".tmp",
                                    "service.url." + hex + ".tmp",
                                    "config.json." + hex + ".tmp",
                                    ".probe." + hex + ".tmp",
                                    "clients/" + QString::fromStdString(id) + ".json." + hex + ".tmp",
                                    "clients/.probe." + hex + ".tmp",
                                    "orders/.probe." + hex + ".tmp",
                                    "galleries/.probe." + hex + ".tmp",
                                    "galleries/" + token + "/gallery.json." + hex + ".tmp",
                                    "galleries/" + token + "/orders.json." + hex + ".tmp",
                                    "galleries/" + token + "/thumbs.abcd_1.jpg." + hex + ".tmp",
                                    "update/update.json." + hex + ".tmp",
                                    "update/.probe." + hex + ".tmp"};
        const QStringList kept{"update/Vellumo-2.0." + hex + ".tmp", "galleries/" + token + "/thumbs/abcd_1.jpg." + hex + ".tmp"};
        const QStringList before = state_names(own.state());
        QVERIFY2(own.restart([&](const QString &state) {
            QDir().mkpath(state + "/galleries/" + token + "/thumbs");
            for (const QString &rel : leftovers + kept)
                testsupport::write_file(state + "/" + rel, "{\"balance\": 1");
        }),
                 qPrintable(own.log()));
        QStringList expected = before + kept;
        expected << "galleries/" + token + "/thumbs";
        expected.removeDuplicates();
        expected.sort();
        QCOMPARE(state_names(own.state()), expected);
    }

    // A change to a client that cannot be saved is answered 500, not as done; what needs no write
    // still works on a record that cannot be written.
    void unsaved_changes_are_no_success_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("status");
        QTest::newRow("login with a new computer") << "login new" << 500;
        QTest::newRow("login with a known computer") << "login known" << 200;
        QTest::newRow("verify a new computer") << "verify new" << 500;
        QTest::newRow("verify a known computer") << "verify known" << 200;
        QTest::newRow("unbind a computer") << "unbind" << 500;
    }
    void unsaved_changes_are_no_success()
    {
        QFETCH(QString, call);
        QFETCH(int, status);
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        QVERIFY2(own.restart({}, without_mode_override), qPrintable(own.log()));
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, PHONE);
        QVERIFY(!id.empty());
        const QString clients = own.state() + "/clients";
        const QString file = clients + QString::fromStdString("/" + id + ".json");
        const QByteArray before = testsupport::read_file(file);
        QCOMPARE(::chmod(QFile::encodeName(clients).constData(), 0555), 0);
        const std::string hwid = call.endsWith("known") || call == "unbind" ? "HW-KNOWN" : "HW-NEW";
        httplib::Result res(nullptr, httplib::Error::Unknown);
        if (call.startsWith("login"))
            res = post(client, "/api/login", Json{{"phone", PHONE}, {"password", "secret1"}, {"hwid", hwid}});
        else if (call.startsWith("verify"))
            res = post(client, "/api/verify", Json{{"client_id", id}, {"hwid", hwid}});
        else
            res = post(client, "/api/client/" + id + "/unbind-specific", Json{{"hwid", hwid}});
        ::chmod(QFile::encodeName(clients).constData(), 0755);
        QCOMPARE(status_of(res), status);
        QVERIFY(testsupport::read_file(file) == before);
        QCOMPARE(QDir(clients).entryList(QDir::Files | QDir::Hidden), QStringList{QString::fromStdString(id + ".json")});
    }

    // A total is a whole number of roubles from 0 to 2^53-1, and a balance may go into debt only
    // as far: anything else is refused with 422, nothing stored or billed, the upload kept.
    void totals_are_checked_data()
    {
        QTest::addColumn<QString>("total"); // JSON text; "" sends none
        QTest::addColumn<qint64>("balance");
        QTest::addColumn<int>("status");
        QTest::newRow("nothing to pay") << "0" << qint64(100000) << 200;
        QTest::newRow("ten roubles") << "10" << qint64(100000) << 200;
        QTest::newRow("more than the balance: a debt") << "150000" << qint64(100000) << 200;
        QTest::newRow("the largest total") << "9007199254740991" << qint64(0) << 200;
        QTest::newRow("negative") << "-5000" << qint64(100000) << 422;
        QTest::newRow("a fraction") << "10.0" << qint64(100000) << 422;
        QTest::newRow("a text") << "\"10\"" << qint64(100000) << 422;
        QTest::newRow("none") << "" << qint64(100000) << 422;
        QTest::newRow("null") << "null" << qint64(100000) << 422;
        QTest::newRow("past the largest") << "9007199254740992" << qint64(1LL << 60) << 422;
        QTest::newRow("the largest 64-bit number") << "9223372036854775807" << qint64(100000) << 422;
        QTest::newRow("a debt past the largest") << "9007199254740991" << qint64(-1) << 422;
    }
    void totals_are_checked()
    {
        QFETCH(QString, total);
        QFETCH(qint64, balance);
        QFETCH(int, status);
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        const QByteArray zip = stored_zip(home->path(), random_bytes(20000));
        QVERIFY(!zip.isEmpty());
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, PHONE);
        QVERIFY(!id.empty());
        const QString file = own.state() + QString::fromStdString("/clients/" + id + ".json");
        Json record = record_of(own, id);
        record["balance"] = balance;
        QVERIFY(testsupport::write_file(file, QByteArray::fromStdString(record.dump(2))));
        const std::string upload = send_parts(client, id, zip);
        QVERIFY(!upload.empty());
        const Json sent = total.isEmpty() ? Json(Json::value_t::discarded) : Json::parse(total.toStdString());
        const auto res = finish(client, upload, sent);
        QCOMPARE(status_of(res), status);
        const Json after = record_of(own, id);
        if (status == 200) {
            QCOMPARE(order_folders(own), QStringList{"1001"});
            QCOMPARE(after["balance"].get<qint64>(), balance - sent.get<qint64>());
            QCOMPARE(after["billed_orders"], Json::array({1001}));
            return;
        }
        QCOMPARE(order_folders(own), QStringList());
        QCOMPARE(after["balance"].get<qint64>(), balance);
        QVERIFY(!after.contains("billed_orders"));
        QVERIFY(QFile::exists(own.state() + QString::fromStdString("/uploads/" + upload + "/upload.json")));
    }

    // A finish sent again gets the order stored for it, billed once: after its answer, at the same
    // time as the first, after a restart; a client that retries never makes a second order.
    void a_finish_sent_again_gets_the_stored_order_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("after the answer") << "after";
        QTest::newRow("at the same time") << "together";
        QTest::newRow("after a restart") << "restart";
    }
    void a_finish_sent_again_gets_the_stored_order()
    {
        QFETCH(QString, how);
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        const QByteArray zip = stored_zip(home->path(), random_bytes(20000));
        QVERIFY(!zip.isEmpty());
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, PHONE);
        QVERIFY(!id.empty());
        const qint64 balance = record_of(own, id)["balance"].get<qint64>();
        const std::string upload = send_parts(client, id, zip);
        QVERIFY(!upload.empty());
        // Each answer as its status and body.
        std::vector<std::pair<int, std::string>> answers;
        const auto keep = [](const httplib::Result &r) { return std::pair(status_of(r), r ? r->body : std::string()); };
        if (how == "together") {
            answers.resize(4);
            std::vector<std::jthread> senders; // joined when the block ends, also on a failed check
            for (auto &answer : answers)
                senders.emplace_back([&answer, &own, &upload, &keep] {
                    httplib::Client c(own.base_url().toStdString());
                    c.set_read_timeout(30);
                    answer = keep(finish(c, upload));
                });
            senders.clear();
        } else {
            answers.push_back(keep(finish(client, upload)));
            if (how == "restart")
                QVERIFY2(own.restart(), qPrintable(own.log()));
            httplib::Client again(own.base_url().toStdString());
            again.set_read_timeout(30);
            answers.push_back(keep(finish(again, upload)));
            answers.push_back(keep(finish(again, upload)));
        }
        for (const auto &[status, text] : answers) {
            QCOMPARE(status, 200);
            const Json body = Json::parse(text);
            QCOMPARE(body["order_id"], 1001);
            QCOMPARE(body["size_bytes"].get<qint64>(), zip.size());
            QCOMPARE(body["filename"], ARCHIVE_NAME);
        }
        QCOMPARE(order_folders(own), QStringList{"1001"});
        const Json after = record_of(own, id);
        QCOMPARE(after["balance"].get<qint64>(), balance - 10);
        QCOMPARE(after["billed_orders"], Json::array({1001}));
        QCOMPARE(QDir(own.state() + "/uploads").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // The order counter stops one short of the largest number, which the start-up reads as damage:
    // the finish that would reach it is refused, and the service still starts on its own state.
    void the_order_counter_stops_before_its_end()
    {
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        const QByteArray zip = stored_zip(home->path(), random_bytes(20000));
        QVERIFY(!zip.isEmpty());
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, PHONE);
        QVERIFY(!id.empty());
        const qint64 balance = record_of(own, id)["balance"].get<qint64>();
        QVERIFY(testsupport::write_file(own.state() + "/counters.json", "{\"order_id\": 9223372036854775805}"));
        const std::string first = send_parts(client, id, zip), second = send_parts(client, id, zip);
        QVERIFY(!first.empty() && !second.empty());
        const auto stored = finish(client, first);
        QCOMPARE(status_of(stored), 200);
        QCOMPARE(Json::parse(stored->body)["order_id"].get<qint64>(), 9223372036854775805LL);
        QCOMPARE(status_of(finish(client, second)), 500);
        QCOMPARE(order_folders(own), QStringList{"9223372036854775805"});
        QCOMPARE(record_of(own, id)["balance"].get<qint64>(), balance - 10);
        QVERIFY(QFile::exists(own.state() + QString::fromStdString("/uploads/" + second + "/upload.json")));
        QVERIFY2(own.restart(), qPrintable(own.log()));
        httplib::Client again(own.base_url().toStdString());
        again.set_read_timeout(30);
        QCOMPARE(status_of(finish(again, second)), 500);
        QCOMPARE(status_of(finish(again, first)), 200);
        QCOMPARE(record_of(own, id)["balance"].get<qint64>(), balance - 10);
    }

    // An upload with no part and no finish for a day is removed, at start and while serving; one
    // with a recent part or a recent finish tried stays.
    void idle_uploads_are_removed_data()
    {
        QTest::addColumn<bool>("at_start");
        QTest::newRow("at start") << true;
        QTest::newRow("while serving") << false;
    }
    void idle_uploads_are_removed()
    {
        QFETCH(bool, at_start);
        LabService own;
        QVERIFY2(own.ok(), qPrintable(own.log()));
        if (!at_start) {
            qputenv("LAB_SERVICE_SWEEP_MS", "100");
            const bool up = own.restart();
            qunsetenv("LAB_SERVICE_SWEEP_MS");
            QVERIFY2(up, qPrintable(own.log()));
        }
        const QByteArray zip = stored_zip(home->path(), random_bytes(20000));
        QVERIFY(!zip.isEmpty());
        httplib::Client client(own.base_url().toStdString());
        client.set_read_timeout(30);
        const std::string id = register_directly(client, PHONE);
        QVERIFY(!id.empty());
        const std::string idle = send_parts(client, id, zip), fresh = send_parts(client, id, zip),
                          recent_part = send_parts(client, id, zip), tried = send_parts(client, id, zip);
        QVERIFY(!idle.empty() && !fresh.empty() && !recent_part.empty() && !tried.empty());
        const auto dir = [&](const std::string &upload) { return own.state() + QString::fromStdString("/uploads/" + upload); };
        const auto age_all = [&](const std::string &upload, bool parts) {
            bool ok = age(dir(upload) + "/upload.json", 25) && age(dir(upload), 25);
            if (parts)
                ok = ok && age(dir(upload) + "/chunks/000000.part", 25) && age(dir(upload) + "/chunks", 25);
            return ok;
        };
        QVERIFY(age_all(recent_part, false));
        if (at_start) {
            // A finish tried (and refused) counts as use, as a part does.
            QVERIFY(age_all(tried, true));
            QCOMPARE(status_of(finish(client, tried, Json("10"))), 422);
            QVERIFY(age_all(idle, true));
            QVERIFY2(own.restart(), qPrintable(own.log()));
        } else {
            QVERIFY(age_all(idle, true));
        }
        // The idle one is moved out of sight before it is removed: wait until it is gone whole.
        const auto left = [&] {
            return QDir(own.state() + "/uploads").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        };
        QStringList kept_names;
        for (const std::string &kept : {fresh, recent_part, tried})
            kept_names << QString::fromStdString(kept);
        kept_names.sort();
        QTRY_COMPARE_WITH_TIMEOUT(left(), kept_names, 30000);
        for (const std::string &kept : {fresh, recent_part, tried})
            QVERIFY2(QFile::exists(dir(kept) + "/upload.json"), kept.c_str());
        httplib::Client again(own.base_url().toStdString());
        again.set_read_timeout(30);
        QCOMPARE(status_of(finish(again, recent_part)), 200);
    }
};

QTEST_MAIN(TestLabServiceState)
#include "test_lab_service_state.moc"

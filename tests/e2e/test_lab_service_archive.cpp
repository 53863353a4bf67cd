// The stand-in service's check of an order archive at the finish: archives built here byte by
// byte, each damaged as a careless or hostile writer would damage one, are refused with nothing
// stored or billed; sound ones (stored, deflated and ZIP64 entries, Cyrillic names, several parts,
// and the program's own archive) are stored.
#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>
#include <httplib.h>

#include <functional>
#include <optional>
#include <sys/stat.h>

#include "core/uploader.h"
#include "fixtures.h"
#include "lab_service.h"

using testsupport::LabService;
using Json = core::Json;

namespace {

QByteArray random_bytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// Text that deflates well, so a deflated entry is made of real codes and not stored blocks.
QByteArray text_bytes(qsizetype size)
{
    QByteArray bytes;
    for (int line = 0; bytes.size() < size; ++line)
        bytes += "строка " + QByteArray::number(line) + " заказа: 10x15, глянец, 2 шт.\n";
    return bytes.left(size);
}

// A raw deflate stream: zlib's, without qCompress's length and zlib's own head and trailer.
QByteArray deflated(const QByteArray &data)
{
    const QByteArray z = qCompress(data, 6);
    return z.mid(4 + 2, z.size() - 4 - 2 - 4);
}

void put(QByteArray &out, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((value >> (8 * i)) & 0xFF);
}

// One entry of an archive built here, with what a damaged one says differently.
struct Member {
    Member(const QByteArray &n, const QByteArray &d, quint16 m) : name(n), data(d), method(m) {}
    QByteArray name;
    QByteArray data;
    quint16 method;                  // 0 stored, 8 deflated; any other kept as stored bytes
    quint16 flags = 0;               // besides the UTF-8 flag of a non-ASCII name
    bool zip64 = false;              // sizes and offset in ZIP64 fields of both headers
    bool descriptor = false;         // CRC-32 and sizes after the data
    quint32 mode = S_IFREG | 0644;   // in the directory's attributes, made by Unix
    QByteArray central_name;         // what the directory calls it, when not its name
    std::optional<quint64> declared; // the size both headers give, for both sizes
    std::optional<quint32> crc;      // the CRC-32 both headers give
    std::optional<quint32> descriptor_crc;
    QByteArray packed_tail;   // bytes after its data, counted in its compressed size
    QByteArray after;         // bytes after the entry that belong to no entry
    qsizetype flip_every = 0; // a byte of its stored bytes changed every so many, from their middle on
};

struct Shape {
    QByteArray before;                                // bytes ahead of the archive; offsets not moved for them
    bool zip64_end = false;                           // a ZIP64 end record and its locator
    std::optional<quint64> end_entries, end_dir_size; // what the ZIP64 end record says instead
    QList<QPair<int, QByteArray>> listed_again;       // the directory lists member i once more, under this name
};

QByteArray zip_of(const QList<Member> &members, const Shape &shape = {})
{
    QByteArray out, directory;
    for (const Member &m : members) {
        const quint64 offset = quint64(out.size());
        QByteArray packed = (m.method == 8 ? deflated(m.data) : m.data) + m.packed_tail;
        const quint64 size = m.declared.value_or(quint64(m.data.size()));
        const quint64 csize = m.declared.value_or(quint64(packed.size()));
        const quint32 crc = m.crc.value_or(testsupport::crc32_of(m.data));
        bool ascii = true;
        for (char c : m.name + m.central_name)
            ascii = ascii && uchar(c) < 0x80;
        const quint16 flags = m.flags | (ascii ? 0 : 0x0800) | (m.descriptor ? 0x0008 : 0);
        const quint16 version = m.zip64 ? 45 : 20;
        QByteArray local;
        put(local, 0x04034b50, 4);
        put(local, version, 2);
        put(local, flags, 2);
        put(local, m.method, 2);
        put(local, 0, 2);      // time
        put(local, 0x0021, 2); // 1 January 1980
        put(local, m.descriptor ? 0 : crc, 4);
        put(local, m.descriptor ? 0 : m.zip64 ? 0xFFFFFFFF : csize, 4);
        put(local, m.descriptor ? 0 : m.zip64 ? 0xFFFFFFFF : size, 4);
        put(local, quint64(m.name.size()), 2);
        put(local, m.zip64 ? 20 : 0, 2);
        local += m.name;
        if (m.zip64) {
            put(local, 0x0001, 2);
            put(local, 16, 2);
            put(local, m.descriptor ? 0 : size, 8);
            put(local, m.descriptor ? 0 : csize, 8);
        }
        if (m.flip_every > 0)
            for (qsizetype i = packed.size() / 2; i < packed.size(); i += m.flip_every)
                packed[i] = char(packed[i] ^ 0x5A);
        out += local + packed;
        if (m.descriptor) {
            put(out, 0x08074b50, 4);
            put(out, m.descriptor_crc.value_or(crc), 4);
            put(out, csize, m.zip64 ? 8 : 4);
            put(out, size, m.zip64 ? 8 : 4);
        }
        out += m.after;

        const QByteArray central_name = m.central_name.isEmpty() ? m.name : m.central_name;
        QByteArray c;
        put(c, 0x02014b50, 4);
        put(c, (3u << 8) | version, 2);
        put(c, version, 2);
        put(c, flags, 2);
        put(c, m.method, 2);
        put(c, 0, 2);
        put(c, 0x0021, 2);
        put(c, crc, 4);
        put(c, m.zip64 ? 0xFFFFFFFF : csize, 4);
        put(c, m.zip64 ? 0xFFFFFFFF : size, 4);
        put(c, quint64(central_name.size()), 2);
        put(c, m.zip64 ? 28 : 0, 2);
        put(c, 0, 2); // comment
        put(c, 0, 2); // disk
        put(c, 0, 2); // internal attributes
        put(c, quint64(m.mode) << 16, 4);
        put(c, m.zip64 ? 0xFFFFFFFF : offset, 4);
        c += central_name;
        if (m.zip64) {
            put(c, 0x0001, 2);
            put(c, 24, 2);
            put(c, size, 8);
            put(c, csize, 8);
            put(c, offset, 8);
        }
        directory += c;
    }
    // Copies of directory records under other names, each pointing at its member's local header.
    quint64 count = quint64(members.size());
    for (const auto &[index, name] : shape.listed_again) {
        const QByteArray records = directory;
        const auto u16 = [&](qsizetype p) { return quint16(uchar(records[p]) | uchar(records[p + 1]) << 8); };
        qsizetype at = 0;
        for (int i = 0; i < index; ++i)
            at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
        QByteArray copy = records.mid(at, 46);
        copy[28] = char(name.size() & 0xFF);
        copy[29] = char(name.size() >> 8);
        copy += name + records.mid(at + 46 + u16(at + 28), u16(at + 30) + u16(at + 32));
        directory += copy;
        ++count;
    }
    const quint64 dir_offset = quint64(out.size());
    out += directory;
    if (shape.zip64_end) {
        const quint64 record = quint64(out.size());
        put(out, 0x06064b50, 4);
        put(out, 44, 8);
        put(out, (3u << 8) | 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, shape.end_entries.value_or(count), 8);
        put(out, shape.end_entries.value_or(count), 8);
        put(out, shape.end_dir_size.value_or(quint64(directory.size())), 8);
        put(out, dir_offset, 8);
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, record, 8);
        put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    put(out, shape.zip64_end ? 0xFFFF : count, 2);
    put(out, shape.zip64_end ? 0xFFFF : count, 2);
    put(out, shape.zip64_end ? 0xFFFFFFFF : quint64(directory.size()), 4);
    put(out, shape.zip64_end ? 0xFFFFFFFF : dir_offset, 4);
    put(out, 0, 2);
    return shape.before + out;
}

// Two small entries, one stored and one deflated; the row changes what it damages.
QList<Member> pair(const std::function<void(Member &stored, Member &packed)> &damage = {})
{
    Member a("order/10x15/a.jpg", random_bytes(3000), 0);
    Member b("order/10x15/b.jpg", text_bytes(20000), 8);
    if (damage)
        damage(a, b);
    return {a, b};
}

// A client registered with the service; its id, or "" when that failed.
std::string register_client(httplib::Client &client, int n)
{
    const std::string phone = "+7900777" + std::to_string(1000 + n);
    const auto res = client.Post("/api/register",
                                 Json{{"fio", "Орлова Вера"}, {"phone", phone}, {"password", "secret1"}}.dump(),
                                 "application/json");
    return res && res->status == 200 ? Json::parse(res->body).value("client_id", std::string()) : std::string();
}

// The archive sent as an order in that many parts, then finished with a total of 10; the finish's
// answer, or that of the step that failed.
httplib::Result send_order(httplib::Client &client, const std::string &client_id, const QByteArray &zip, int parts)
{
    auto init = client.Post(
        "/api/upload/init",
        Json{{"client_id", client_id}, {"filename", "Orlova_20260101_000000.zip"}, {"total_chunks", parts}}.dump(),
        "application/json");
    if (!init || init->status != 200)
        return init;
    const std::string upload = Json::parse(init->body)["upload_id"];
    const qsizetype step = (zip.size() + parts - 1) / parts;
    for (int i = 0; i < parts; ++i) {
        const httplib::MultipartFormDataItems form{{"upload_id", upload, "", ""},
                                                   {"chunk_index", std::to_string(i), "", ""},
                                                   {"chunk", zip.mid(i * step, step).toStdString(), "part",
                                                    "application/octet-stream"}};
        auto chunk = client.Post("/api/upload/chunk", form);
        if (!chunk || chunk->status != 200)
            return chunk;
    }
    return client.Post("/api/upload/finish", Json{{"upload_id", upload}, {"price_total", 10}}.dump(), "application/json");
}

qint64 balance_of(const LabService &lab, const std::string &client_id)
{
    const auto client = lab.json(QString::fromStdString("clients/" + client_id + ".json"));
    return client ? (*client)["balance"].get<qint64>() : -1;
}

QStringList orders_of(const LabService &lab)
{
    return QDir(lab.state() + "/orders").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A sound archive past the size the service keeps in its parts: stored, deflated, ZIP64 and
// described entries, a folder entry, Cyrillic names, ZIP64 end records.
QByteArray sound_big_zip(qsizetype flip_every = 0)
{
    Member folder("Заказ/", {}, 0);
    folder.mode = S_IFDIR | 0755;
    Member big("Заказ/10x15/фото_001.jpg", random_bytes(34 << 20), 0);
    big.flip_every = flip_every;
    Member zip64("Заказ/15x20/большое.jpg", random_bytes(1 << 20), 8);
    zip64.zip64 = true;
    Member described("Заказ/15x20/описание.txt", text_bytes(4 << 20), 8);
    described.descriptor = true;
    Member both("Заказ/15x20/копия.jpg", random_bytes(300000), 0);
    both.zip64 = both.descriptor = true;
    const QList<Member> members{folder, big,       Member("Заказ/10x15/фото_002.jpg", random_bytes(32 << 20), 8),
                                zip64,  described, both};
    Shape shape;
    shape.zip64_end = true;
    return zip_of(members, shape);
}

} // namespace

class TestLabServiceArchive : public QObject {
    Q_OBJECT
    std::unique_ptr<LabService> lab;
    std::unique_ptr<testsupport::TempHome> home;
    int clients = 0;

private Q_SLOTS:
    void initTestCase()
    {
        lab = std::make_unique<LabService>();
        QVERIFY2(lab->ok(), qPrintable(lab->log()));
    }
    void init() { home = std::make_unique<testsupport::TempHome>(); }
    void cleanup() { home.reset(); }

    // Each of these would unpack wrongly, partly or outside the order folder at the lab.
    void damaged_archives_are_refused_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<int>("parts");
        QTest::addColumn<QString>("why"); // a pattern of the reason given

        QTest::newRow("stored entry: a byte of its data changed")
            << zip_of(pair([](Member &a, Member &) { a.flip_every = 1 << 20; })) << 1
            << "a.jpg.: its data does not match its CRC-32";
        QTest::newRow("deflated entry: a CRC-32 that is not its data's")
            << zip_of(pair([](Member &, Member &b) { b.crc = testsupport::crc32_of(b.data) ^ 1; })) << 1
            << "b.jpg.: its data does not match its CRC-32";
        QTest::newRow("deflated entry: a byte of its stream changed")
            << zip_of(pair([](Member &, Member &b) { b.flip_every = 1 << 20; })) << 1
            << "b.jpg.: (its data does not match its CRC-32|its deflated data is damaged|it unpacks to)";
        QTest::newRow("central and local names differ")
            << zip_of(pair([](Member &, Member &b) { b.central_name = "order/10x15/c.jpg"; })) << 1
            << "its local header names it .order/10x15/b.jpg.";
        Shape twice;
        twice.listed_again = {{1, "order/10x15/b.jpg"}};
        QTest::newRow("an entry listed twice") << zip_of(pair(), twice) << 1 << "unpack to the same path";
        Shape shared;
        shared.listed_again = {{0, "order/10x15/other.jpg"}};
        QTest::newRow("two entries on one local header") << zip_of(pair(), shared) << 1 << "share one local header";
        QTest::newRow("entry sizes running 2 GB past the end of the file")
            << zip_of(pair([](Member &a, Member &) { a.declared = quint64(a.data.size()) + (quint64(2) << 30); })) << 1
            << "a.jpg. runs 21474\\d+ bytes past the end of the archive";
        QTest::newRow("compression method 99")
            << zip_of(pair([](Member &, Member &b) { b.method = 99; })) << 1 << "compressed by method 99";
        QTest::newRow("the encryption flag")
            << zip_of(pair([](Member &a, Member &) { a.flags = 0x0001; })) << 1 << "a.jpg. is encrypted";
        QTest::newRow("name ../../etc/evil.jpg") << zip_of(pair([](Member &, Member &b) { b.name = "../../etc/evil.jpg"; }))
                                                 << 1 << "evil.jpg. would unpack outside the order folder";
        QTest::newRow("name /abs/path.jpg")
            << zip_of(pair([](Member &, Member &b) { b.name = "/abs/path.jpg"; })) << 1 << "path.jpg. has an absolute path";
        Shape more;
        more.zip64_end = true;
        more.end_entries = 3;
        QTest::newRow("a ZIP64 end record counting another number of entries")
            << zip_of(pair(), more) << 1 << "counts 3 entries|central directory (is damaged|ends)";
        Shape longer;
        longer.zip64_end = true;
        longer.end_dir_size = 200;
        QTest::newRow("a ZIP64 end record giving another directory size")
            << zip_of(pair(), longer) << 1 << "central directory given by the end record runs past it";
        Shape junk;
        junk.before = random_bytes(5000);
        QTest::newRow("5,000 bytes of junk before the archive")
            << zip_of(pair(), junk) << 1 << "5000 bytes lie between the central directory and the end record, or before";
        // And what an unpacker would also trip over.
        QTest::newRow("bytes between two entries") << zip_of(pair([](Member &a, Member &) { a.after = QByteArray(700, 'x'); }))
                                                   << 1 << "700 bytes before entry .order/10x15/b.jpg. belong to no entry";
        QTest::newRow("bytes after a deflated stream, within its size")
            << zip_of(pair([](Member &, Member &b) { b.packed_tail = "tail"; })) << 1 << "4 bytes follow its deflated stream";
        QTest::newRow("a data descriptor that disagrees") << zip_of(pair([](Member &, Member &b) {
            b.descriptor = true;
            b.descriptor_crc = 1234;
        })) << 1 << "its data descriptor disagrees";
        QTest::newRow("a symbolic link") << zip_of(pair([](Member &a, Member &) { a.mode = S_IFLNK | 0777; })) << 1
                                         << "is a symbolic link";
        QTest::newRow("a file beneath a file")
            << zip_of(pair([](Member &a, Member &b) { b.name = a.name + "/b.jpg"; })) << 1 << "lies beneath the file";
        QTest::newRow("a big archive in three parts, a byte of one entry changed every 4 KiB")
            << sound_big_zip(4096) << 3 << "фото_001.jpg.: its data does not match its CRC-32";
        QTest::newRow("an empty archive") << zip_of({}) << 1 << "holds no entries|Unrecognized archive format";
    }
    void damaged_archives_are_refused()
    {
        QFETCH(QByteArray, archive);
        QFETCH(int, parts);
        QFETCH(QString, why);
        httplib::Client client(lab->base_url().toStdString());
        client.set_read_timeout(120);
        const std::string id = register_client(client, ++clients);
        QVERIFY(!id.empty());
        const qint64 balance = balance_of(*lab, id);
        const QStringList orders = orders_of(*lab);
        const auto res = send_order(client, id, archive, parts);
        QVERIFY(res);
        QCOMPARE(res->status, 422);
        const QString detail = QString::fromStdString(Json::parse(res->body).value("detail", std::string()));
        QVERIFY2(detail.startsWith("the upload is not a valid ZIP archive: "), qPrintable(detail));
        QVERIFY2(QRegularExpression(why).match(detail).hasMatch(), qPrintable(detail));
        QCOMPARE(orders_of(*lab), orders);
        QCOMPARE(balance_of(*lab, id), balance);
        const auto history = client.Get("/api/my-orders?client_id=" + id);
        QVERIFY(history && history->status == 200);
        QCOMPARE(Json::parse(history->body)["total_orders"], 0);
    }

    void sound_archives_are_stored_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<int>("parts");
        QTest::addColumn<int>("entries");
        QTest::newRow("two small entries") << zip_of(pair()) << 1 << 2;
        QTest::newRow("stored, deflated, ZIP64 and described entries, Cyrillic names, in three parts")
            << sound_big_zip() << 3 << 6;
        // What the program itself sends, big enough to be kept in its parts.
        testsupport::TempHome here;
        const QString order = here.path() + "/Заказ_001";
        for (int i = 0; i < 4; ++i)
            QVERIFY(testsupport::write_file(order + QString("/большой_заказ/10x15/фото %1.jpg").arg(i),
                                            random_bytes(18 << 20)));
        QVERIFY(testsupport::write_file(order + "/большой_заказ/описание.txt", text_bytes(1 << 20)));
        const QString zip = here.path() + "/order.zip";
        core::create_order_zip(order, zip);
        QTest::newRow("the program's own archive, in two parts") << testsupport::read_file(zip) << 2 << 5;
    }
    void sound_archives_are_stored()
    {
        QFETCH(QByteArray, archive);
        QFETCH(int, parts);
        QFETCH(int, entries);
        httplib::Client client(lab->base_url().toStdString());
        client.set_read_timeout(120);
        const std::string id = register_client(client, ++clients);
        QVERIFY(!id.empty());
        const qint64 balance = balance_of(*lab, id);
        const auto res = send_order(client, id, archive, parts);
        QVERIFY(res);
        QVERIFY2(res->status == 200, res->body.c_str());
        const Json reply = Json::parse(res->body);
        const QString dir = lab->state() + "/orders/" + QString::number(reply["order_id"].get<qint64>());
        const Json order = *lab->json(dir.mid(lab->state().size() + 1) + "/order.json");
        QCOMPARE(order["entries"], entries);
        QByteArray stored;
        if (order.contains("archive_parts"))
            for (const Json &part : order["archive_parts"])
                stored += testsupport::read_file(dir + "/" + QString::fromStdString(part.get<std::string>()));
        else
            stored = testsupport::read_file(dir + "/Orlova_20260101_000000.zip");
        QVERIFY(stored == archive);
        QCOMPARE(balance_of(*lab, id), balance - 10);
    }
};

QTEST_MAIN(TestLabServiceArchive)
#include "test_lab_service_archive.moc"

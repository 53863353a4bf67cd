// The order archive, its chunked upload and the finish items, against the fake service over HTTPS.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "core/fs_util.h"
#include "core/uploader.h"
#include "capture.h"
#include "fake_service.h"
#include "service_test.h"
#include "fixtures.h"

using core::Json;
using testsupport::FakeService;
using testsupport::RawCaptureServer;
using testsupport::Reply;
using testsupport::ZipReadEntry;

// Builds order folders on disk, has core turn them into archives, chunks and requests, and
// compares the outcome with expected names, bytes, progress events and error texts. Archives are
// read back through testsupport and, in the stricter tests, also decoded from their raw ZIP
// records with the little-endian helpers here or handed to outside tools. Upload tests script
// replies on the shared fake service, call core, then examine the requests the service recorded.
// TMPDIR is redirected before the service starts, so leftover upload folders can be counted, and
// the default replies are set again ahead of each test, so a test only overrides the reply it is
// about.
Q_DECLARE_METATYPE(Reply)

namespace {

// JSON written with apostrophes for quotes, to keep the tables readable.
QByteArray q(const char *text) { return QByteArray(text).replace('\'', '"'); }

// The fixed seed makes the bytes the same on each run, so a failure can be repeated. Deflate
// cannot shrink them, which the upload tests rely on: an input just above one chunk must still
// give an archive above one chunk.
QByteArray random_bytes(qint64 n)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen(4711);
    auto *w = reinterpret_cast<quint32 *>(b.data());
    gen.fillRange(w, n / 4);
    // The generator fills whole 32-bit words, so up to three bytes are left over. With n = 10, two
    // words cover bytes 0 to 7 and this loop sets bytes 8 and 9; without it they would stay
    // uninitialized and differ between runs.
    for (qint64 i = n / 4 * 4; i < n; ++i)
        b[i] = char(gen.generate());
    return b;
}

// Builds an order folder: "a/b.jpg" is a file (its own path as content), "a/" an empty folder.
void make_tree(const QString &root, const QStringList &paths)
{
    // The root is made even when the list is empty, because an order folder that exists but holds
    // nothing must give an empty archive, while a missing one is an error.
    QDir().mkpath(root);
    for (const QString &p : paths) {
        // A failed QVERIFY records the failure and returns from this helper only, so the calling
        // test carries on with an incomplete tree.
        if (p.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(root + QLatin1Char('/') + p));
        else
            QVERIFY(testsupport::write_file(root + QLatin1Char('/') + p, p.toUtf8()));
    }
}

// Sorts by character code, case-sensitively, and the expected lists in the tables must be written
// in that same order: digits before capitals, capitals before small letters, Cyrillic last. So
// "Manifest.json" comes before "canvas1/.DS_Store". Names that occur twice stay twice, so a
// doubled entry shows up as a mismatch.
QStringList sorted_names(const QList<ZipReadEntry> &entries)
{
    QStringList names;
    for (const ZipReadEntry &e : entries)
        names << e.name;
    names.sort();
    return names;
}

// One central directory record, as the bytes on disk say.
struct CentralRecord {
    QString name;
    QByteArray name_bytes; // as stored
    // The high byte names the host system, 3 for Unix, and the low byte the ZIP version. Readers
    // take the permission bits in the external attributes as a Unix mode only when the host says
    // Unix.
    quint16 made_by = 0;
    quint16 flags = 0;
    quint16 method = 0;
    quint16 dos_time = 0;
    quint16 dos_date = 0;
    quint32 crc = 0;
    quint32 compressed = 0;
    quint32 uncompressed = 0;
    // For a Unix host the upper 16 bits hold the file's mode, type bits included, so tests shift
    // right by 16 before comparing.
    quint32 external = 0;
    quint32 local_offset = 0;
};

// Reads an unsigned little-endian number of up to 4 bytes, going from the last byte to the first.
// Bytes 34 12 (hex) with width 2 give 0x12, then 0x1234. The quint8 cast keeps bytes above 0x7F
// from being sign-extended into the higher bits. The caller must make sure that at + width lies
// inside the array.
quint32 le(const QByteArray &b, qsizetype at, int width)
{
    quint32 v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | quint8(b[at + i]);
    return v;
}

// The upper half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
// undefined. The shift binds tighter than the bitwise or, so the two halves join correctly without
// more brackets.
quint64 le64(const QByteArray &b, qsizetype at) { return le(b, at, 4) | quint64(le(b, at + 4, 4)) << 32; }

// Reads the directory through the classic end record alone, so it suits archives below the ZIP64
// limits; read_big_directory handles the others. Without an end record the list is empty, and a
// wrong record signature ends it early, so callers compare the number of records with what they
// expect.
QList<CentralRecord> central_directory(const QByteArray &zip)
{
    QList<CentralRecord> out;
    // Searches from the back because compressed data or names earlier in the file may happen to
    // contain the same four bytes.
    const qsizetype eocd = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (eocd < 0)
        return out;
    // In the end record the directory's start is at offset 16 and the total number of entries at
    // offset 10.
    qsizetype at = le(zip, eocd + 16, 4);
    const int count = int(le(zip, eocd + 10, 2));
    for (int i = 0; i < count && zip.mid(at, 4) == QByteArray("PK\x01\x02", 4); ++i) {
        CentralRecord r;
        r.made_by = quint16(le(zip, at + 4, 2));
        r.flags = quint16(le(zip, at + 8, 2));
        r.method = quint16(le(zip, at + 10, 2));
        r.dos_time = quint16(le(zip, at + 12, 2));
        r.dos_date = quint16(le(zip, at + 14, 2));
        r.crc = le(zip, at + 16, 4);
        r.compressed = le(zip, at + 20, 4);
        r.uncompressed = le(zip, at + 24, 4);
        r.external = le(zip, at + 38, 4);
        r.local_offset = le(zip, at + 42, 4);
        const int name_len = int(le(zip, at + 28, 2));
        const int extra_len = int(le(zip, at + 30, 2));
        const int comment_len = int(le(zip, at + 32, 2));
        r.name_bytes = zip.mid(at + 46, name_len);
        r.name = QString::fromUtf8(r.name_bytes);
        out << r;
        // A record is 46 fixed bytes followed by name, extra field and comment. All three lengths
        // must be added, or the next signature check would look at the wrong place.
        at += 46 + name_len + extra_len + comment_len;
    }
    return out;
}

// The local header at a central record's offset tells the same story as the record.
void check_local_header(const QByteArray &zip, const CentralRecord &r)
{
    // A local header has no "made by" field, so its flags, method, time, date, check sum and sizes
    // sit two bytes earlier than in the central record: the flags are at 6 here and at 8 there.
    // The name length is at 26 and the name itself starts at 30.
    const qsizetype at = r.local_offset;
    QCOMPARE(zip.mid(at, 4), QByteArray("PK\x03\x04", 4));
    QCOMPARE(quint16(le(zip, at + 6, 2)), r.flags);
    QCOMPARE(quint16(le(zip, at + 8, 2)), r.method);
    QCOMPARE(quint16(le(zip, at + 10, 2)), r.dos_time);
    QCOMPARE(quint16(le(zip, at + 12, 2)), r.dos_date);
    QCOMPARE(le(zip, at + 14, 4), r.crc);
    QCOMPARE(le(zip, at + 18, 4), r.compressed);
    QCOMPARE(le(zip, at + 22, 4), r.uncompressed);
    QCOMPARE(QString::fromUtf8(zip.mid(at + 30, le(zip, at + 26, 2))), r.name);
}

using testsupport::crc32_of;

// Unpacks the two 16-bit DOS fields: 7 bits of years since 1980, 4 of month and 5 of day, then 5
// bits of hours, 6 of minutes and 5 of two-second steps. Date 21199 is 41, 6, 15, so 2021-06-15;
// time 21135 is 10, 20, 15, so 10:20:30. An odd second cannot be expressed.
QDateTime dos_to_local(quint16 date, quint16 time)
{
    return QDateTime(QDate(1980 + (date >> 9), (date >> 5) & 15, date & 31),
                     QTime(time >> 11, (time >> 5) & 63, (time & 31) * 2));
}

// Sets access and modification time together, in whole seconds. It has to run after the last write
// to the file, since writing would move the modification time to now.
void set_mtime(const QString &path, const QDateTime &when)
{
    utimbuf t{time_t(when.toSecsSinceEpoch()), time_t(when.toSecsSinceEpoch())};
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &t), 0);
}

// Writes a file under a byte path (which need not be UTF-8) into an existing folder.
bool raw_file(const QByteArray &path, const QByteArray &bytes)
{
    // O_EXCL makes an existing file an error, so two names that fall together on disk are noticed
    // and not silently merged.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // The close comes first in the condition so that the descriptor is released even when the
    // write failed or was short. An error reported only on closing also counts as failure.
    return ::close(fd) == 0 && ok;
}

// Info-ZIP's unzip with the given arguments: exit code and standard output as bytes.
QPair<int, QByteArray> run_unzip(const QStringList &args)
{
    QProcess unzip;
    unzip.start("unzip", args);
    // A tool that cannot be started or runs longer than two minutes gives -1, which no caller
    // takes for success, since they compare the code with 0.
    if (!unzip.waitForFinished(120000))
        return {-1, {}};
    return {unzip.exitCode(), unzip.readAllStandardOutput()};
}

// One central directory record of an archive too large to read whole, with its ZIP64 fields
// applied, and the name its local header gives.
struct BigRecord {
    QByteArray name;
    // Stays empty when no local header is found at the record's offset, so comparing it with the
    // central name also proves that the offset is right.
    QByteArray local_name;
    quint16 made_by = 0;
    quint16 needed = 0;
    quint16 local_needed = 0;
    quint16 flags = 0;
    quint32 external = 0;
    quint64 size = 0;
    quint64 offset = 0;
};

// The records of the archive at path, read from its end records and directory by seeking.
std::optional<QList<BigRecord>> read_big_directory(const QString &path)
{
    QFile f(path);
    // 22 bytes is the size of an end record without a comment, hence the smallest archive there
    // can be.
    if (!f.open(QIODevice::ReadOnly) || f.size() < 22)
        return std::nullopt;
    // An archive comment can be at most 65535 bytes long, so the end record starts within the last
    // 22 + 65535 = 65557 bytes. Only that tail is loaded, however many gigabytes the archive has.
    const qint64 tail_at = std::max<qint64>(0, f.size() - 65557);
    f.seek(tail_at);
    const QByteArray tail = f.readAll();
    const qsizetype eocd = tail.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (eocd < 0)
        return std::nullopt;
    quint64 entries = le(tail, eocd + 10, 2);
    quint64 dir_size = le(tail, eocd + 12, 4);
    quint64 dir_at = le(tail, eocd + 16, 4);
    // The ZIP64 locator is 20 bytes long and stands directly before the classic end record; its 8
    // bytes at offset 8 point to the ZIP64 end record. When it is there, the 64-bit count, size
    // and offset replace the classic fields, which may hold only the marker values.
    if (eocd >= 20 && tail.mid(eocd - 20, 4) == QByteArray("PK\x06\x07", 4)) {
        f.seek(qint64(le64(tail, eocd - 20 + 8)));
        const QByteArray record = f.read(56);
        if (record.size() != 56 || !record.startsWith(QByteArray("PK\x06\x06", 4)))
            return std::nullopt;
        entries = le64(record, 32);
        dir_size = le64(record, 40);
        dir_at = le64(record, 48);
    }
    f.seek(qint64(dir_at));
    const QByteArray dir = f.read(qint64(dir_size));
    // A read that comes up short means the end record's size or offset is wrong, and parsing a
    // partial directory could then pass for a shorter but valid one.
    if (quint64(dir.size()) != dir_size)
        return std::nullopt;
    QList<BigRecord> out;
    qsizetype at = 0;
    for (quint64 i = 0; i < entries; ++i) {
        // The length check comes first so that the fixed 46 bytes can be decoded without reading
        // past the end. Unlike central_directory, a bad record here discards the whole result.
        if (at + 46 > dir.size() || dir.mid(at, 4) != QByteArray("PK\x01\x02", 4))
            return std::nullopt;
        BigRecord r;
        r.made_by = quint16(le(dir, at + 4, 2));
        r.needed = quint16(le(dir, at + 6, 2));
        r.flags = quint16(le(dir, at + 8, 2));
        r.external = le(dir, at + 38, 4);
        quint64 size = le(dir, at + 24, 4);
        quint64 compressed = le(dir, at + 20, 4);
        quint64 offset = le(dir, at + 42, 4);
        const int name_len = int(le(dir, at + 28, 2));
        const int extra_len = int(le(dir, at + 30, 2));
        r.name = dir.mid(at + 46, name_len);
        // The ZIP64 field holds, in this order, only the values that did not fit.
        const QByteArray extra = dir.mid(at + 46 + name_len, extra_len);
        // The extra area is a chain of blocks, each with a 2-byte id, a 2-byte length and then its
        // data. Blocks with other ids are stepped over by 4 + len, which always moves forward, so
        // the loop ends even for a length of 0.
        for (qsizetype e = 0; e + 4 <= extra.size();) {
            const quint32 id = le(extra, e, 2);
            const qsizetype len = le(extra, e + 2, 2);
            if (id == 0x0001) {
                qsizetype v = e + 4;
                // Only a field at the 0xFFFFFFFF marker takes the next 8 bytes. For a small photo
                // stored past 4 GiB, both sizes fit in 32 bits, so the first 8 bytes are the
                // offset and not the size. The bound keeps a block that is too short from lending
                // bytes of the next one.
                for (quint64 *field : {&size, &compressed, &offset})
                    if (*field == 0xFFFFFFFFu && v + 8 <= e + 4 + len) {
                        *field = le64(extra, v);
                        v += 8;
                    }
            }
            e += 4 + len;
        }
        r.size = size;
        r.offset = offset;
        // The offset already has its ZIP64 value applied here, otherwise the seek for entries past
        // 4 GiB would land at the marker value. The name is read by simply continuing, since it
        // follows the 30 fixed bytes directly.
        f.seek(qint64(offset));
        const QByteArray local = f.read(30);
        if (local.size() == 30 && local.startsWith(QByteArray("PK\x03\x04", 4))) {
            r.local_needed = quint16(le(local, 4, 2));
            r.local_name = f.read(le(local, 26, 2));
        }
        out << r;
        at += 46 + name_len + extra_len + qsizetype(le(dir, at + 32, 2));
    }
    return out;
}

// Tools run side by side, each to its end: exit code and both outputs as bytes, by the order
// they were started in.
class ToolRuns {
public:
    struct Run {
        // The value -1 stands for a run that was killed or crashed, so a check against 0 fails for
        // it as for an ordinary error code.
        int code = -1;
        QByteArray out;
    };
    // LC_ALL overrides the other locale variables, so the chosen locale holds whatever the machine
    // running the tests has set. The function returns without waiting; results come from finish().
    void start(const QString &program, const QStringList &args, const QString &locale = QStringLiteral("C.UTF-8"))
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LC_ALL", locale);
        p->setProcessEnvironment(env);
        // Warnings that a tool writes to standard error end up in the same text as its normal
        // output, so one search for "warning" covers both.
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(program, args);
        _running.push_back(std::move(p));
    }
    // Waits for the tools one after another in the order of their start, so a result's index
    // equals the position of its start() call. The limit of 20 minutes applies to each wait on its
    // own. A tool that exceeds it is killed and waited for again, and its output so far is kept
    // for the failure message.
    QList<Run> finish()
    {
        QList<Run> out;
        for (const std::unique_ptr<QProcess> &p : _running) {
            if (!p->waitForFinished(20 * 60000)) {
                p->kill();
                p->waitForFinished();
                out.append(Run{-1, p->readAll()});
                continue;
            }
            const QByteArray text = p->readAll();
            // After a crash the exit code carries no meaning, so such a run is reported as -1.
            out.append(Run{p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1, text});
        }
        // Emptying the list makes a second call, such as the one from the destructor, return at
        // once with no runs.
        _running.clear();
        return out;
    }
    // A failed check leaves the test early, and this still sees the tools through to their end. In
    // the large archive test the object is declared after the guard that deletes the files, so it
    // is destroyed first and the tools have stopped before their input goes away.
    ~ToolRuns() { finish(); }

private:
    std::vector<std::unique_ptr<QProcess>> _running;
};

// Fills a file of the given size with bytes no compressor can shrink, from a xorshift generator
// (fast enough for tens of MiB).
bool write_noise(const QString &path, qint64 size, quint64 seed)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // The block holds 131072 words of 8 bytes, which is 1 MiB per write.
    std::vector<quint64> block(131072);
    // A xorshift generator whose state is 0 would give zeros for ever, which would deflate to
    // almost nothing. Setting the lowest bit rules that state out for any seed.
    quint64 x = seed | 1;
    for (qint64 done = 0; done < size;) {
        for (quint64 &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        // The last write takes only what is missing. For 64 MiB + 4097 bytes the loop writes 64
        // full blocks and then 4097 bytes of a 65th.
        const qint64 n = std::min<qint64>(size - done, qint64(block.size() * sizeof(quint64)));
        if (f.write(reinterpret_cast<const char *>(block.data()), n) != n)
            return false;
        done += n;
    }
    // QFile buffers its writes, so an error such as a full disk may appear only now; the flush
    // makes it part of the result.
    return f.flush();
}

// One call of the upload's progress callback. The comparison lets whole lists of calls be checked
// at once, so order, stage and both numbers all count.
struct Event {
    QString stage;
    qint64 done, total;
    bool operator==(const Event &o) const { return stage == o.stage && done == o.done && total == o.total; }
};

} // namespace

// QtTest runs the private slots as tests, in the order they are declared, and feeds a test from
// the slot with the same name and "_data" added. The public functions are helpers and are not run
// as tests. The object lives for the whole run, so its two temporary folders are shared by the
// tests, and each test works under a path of its own.
class TestUploader : public testsupport::ServiceTest {
    Q_OBJECT
public:
    TestUploader() : ServiceTest(true) {}

    QTemporaryDir _tmp; // the system's temporary folder for the program under test
    QTemporaryDir _work;

    // Lists the upload folders still present in the redirected temporary folder. An upload must
    // remove its folder on success and on failure alike, so tests expect an empty list afterwards.
    // Hidden entries are included so that none slips by.
    QStringList leftover_upload_folders() const
    {
        return QDir(_tmp.path()).entryList({QStringLiteral("vellumo_order_*")}, QDir::AllEntries | QDir::Hidden);
    }

    // These values come back in the expectations: "u-1" in the chunk and finish requests, 77 and
    // 123 in the reply of a completed upload. Changing one here means changing it in the tables
    // too.
    void set_default_replies()
    {
        service().set_json("POST", "/api/upload/init", Json{{"upload_id", "u-1"}});
        service().set_json("POST", "/api/upload/chunk", Json{{"ok", true}});
        service().set_json("POST", "/api/upload/finish", Json{{"order_id", 77}, {"size_bytes", 123}});
    }

    // Makes an order of one tiny file, which gives an archive of a single chunk. The random number
    // in the name gives data rows that run the same test separate folders, since the work folder
    // is not emptied between them.
    QString small_order()
    {
        const QString root = _work.path() + QStringLiteral("/small_%1").arg(QRandomGenerator::global()->generate());
        make_tree(root, {QStringLiteral("canvas_001/A4/b.jpg")});
        return root;
    }

private Q_SLOTS:
    // Qt takes its temporary path from TMPDIR on Unix, so the variable must be set before the base
    // class starts the service and before core makes an upload folder. The two QTemporaryDir
    // members were made earlier, when the object was constructed, and are not affected.
    void initTestCase()
    {
        qputenv("TMPDIR", QFile::encodeName(_tmp.path()));
        ServiceTest::initTestCase();
    }

    // Runs before each data row as well as before each plain test. The default replies go in after
    // the base class has done its own setup, and a test's own set_reply call then comes on top of
    // them.
    void init()
    {
        ServiceTest::init();
        set_default_replies();
    }

    // ---- archive ----

    void archive_matches_lab_layout()
    {
        const QString root = _work.path() + QStringLiteral("/layout");
        make_tree(root, {"book_001/001-00.jpg", "book_001/001-01.jpg", "book_001/001-02.jpg", "book_001/002-00.jpg",
                         "book_001/readme.txt", "photo_001/10x15 пенокартон/a.jpg", "canvas_001/A4/b.jpg",
                         "big_order_001/10x15/1.2_c.jpg", "notes.txt"});
        QVERIFY(testsupport::write_file(root + "/manifest.json",
                                        q("{'items': [{'type': 'photo', 'material': 'foam', 'paper_type': 'fuji_lustre'}],"
                                          "'price_total': 10}")));
        const QString zip = _work.path() + "/layout.zip";
        const qint64 size = core::create_order_zip(root, zip);
        // The function reports the archive's size itself, and the upload's split and finish
        // time-out count in such bytes, so the returned number must agree with the file on disk.
        QCOMPARE(size, QFileInfo(zip).size());

        // A book cover, page 00, goes into a folder named after the number of its spreads: 001 has
        // 001-01 and 001-02, so its cover lands in "2р", while 002 has a cover only and gets "0р".
        // The photo folder takes its labels from the manifest, foam and fuji_lustre becoming
        // "пенокартон" and "мат". Files that are not book pages keep the original folder name.
        const QMap<QString, QString> expected = {
            {"book1/2р/001-00.jpg", "book_001/001-00.jpg"},
            {"book1/001-01.jpg", "book_001/001-01.jpg"},
            {"book1/001-02.jpg", "book_001/001-02.jpg"},
            {"book1/0р/002-00.jpg", "book_001/002-00.jpg"},
            {"book_001/readme.txt", "book_001/readme.txt"},
            {"photo1_пенокартон_мат/10x15 пенокартон/a.jpg", "photo_001/10x15 пенокартон/a.jpg"},
            {"canvas1/A4/b.jpg", "canvas_001/A4/b.jpg"},
            {"big_order1/10x15/1.2_c.jpg", "big_order_001/10x15/1.2_c.jpg"},
            {"notes.txt", "notes.txt"},
        };
        const std::optional<QList<ZipReadEntry>> entries_read = testsupport::zip_read(zip);
        QVERIFY(entries_read);
        const QList<ZipReadEntry> &entries = *entries_read;
        QMap<QString, QString> got;
        for (const ZipReadEntry &e : entries)
            got[e.name] = QString::fromUtf8(e.data); // each file holds its own path on disk
        QCOMPARE(got, expected);
        // The map would swallow an entry that was written twice under one name, so the number of
        // entries is compared as well.
        QCOMPARE(entries.size(), expected.size());

        QProcess unzip;
        unzip.start("unzip", {"-t", "-q", zip});
        QVERIFY(unzip.waitForFinished(30000));
        QCOMPARE(unzip.exitCode(), 0);
    }

    // Each row gives the files on disk, the manifest's text and the entry names expected from
    // them. The names must be listed in the order sorted_names produces, not in the order the
    // files are listed.
    void entry_names_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QByteArray>("manifest"); // empty: no manifest.json
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("cover without spreads")
            << QStringList{"book_001/002-00.jpg"} << QByteArray() << QStringList{"book1/0р/002-00.jpg"};
        QTest::newRow("spreads without cover") << QStringList{"book_001/001-01.jpg", "book_001/001-02.JPG"} << QByteArray()
                                               << QStringList{"book1/001-01.jpg", "book1/001-02.JPG"};
        // The cover folder is named after the spread count and not after the book, so the covers
        // of 001 and 002, with one spread each, lie side by side in "1р".
        QTest::newRow("two books, same spread count share a folder")
            << QStringList{"book_001/001-00.jpg", "book_001/001-01.jpg", "book_001/002-00.jpg", "book_001/002-01.jpeg"}
            << QByteArray()
            << QStringList{"book1/001-01.jpg", "book1/002-01.jpeg", "book1/1р/001-00.jpg", "book1/1р/002-00.jpg"};
        // Spreads are counted by file and not by page number: 001-01.jpg and 001-01.jpeg make two,
        // so the cover goes to "2р".
        QTest::newRow("jpg and jpeg of one spread both count")
            << QStringList{"book_001/001-00.jpg", "book_001/001-01.jpg", "book_001/001-01.jpeg"} << QByteArray()
            << QStringList{"book1/001-01.jpeg", "book1/001-01.jpg", "book1/2р/001-00.jpg"};
        // A page needs a three-digit book number and a two-digit page number directly in the batch
        // folder. Anything else keeps its path, including the original "book_001" instead of the
        // short "book1".
        QTest::newRow("no page names keep their path")
            << QStringList{"book_001/001-end.jpg", "book_001/0001-00.jpg", "book_001/001-7.jpg", "book_001/sub/001-01.jpg"}
            << QByteArray()
            << QStringList{"book_001/0001-00.jpg", "book_001/001-7.jpg", "book_001/001-end.jpg", "book_001/sub/001-01.jpg"};
        QTest::newRow("book batches numbered by name") << QStringList{"book_010/001-01.jpg", "book_002/001-01.jpg"}
                                                       << QByteArray() << QStringList{"book1/001-01.jpg", "book2/001-01.jpg"};
        // Batches are numbered in text order, so photo_1000 comes before photo_999 because "1"
        // sorts before "9". The empty canvas_001 gives no entry but still uses up number 1, which
        // makes canvas_003 the second canvas folder.
        QTest::newRow("gaps close, names compare as text")
            << QStringList{"photo_999/10x15 фото/a.jpg", "photo_1000/10x15 фото/b.jpg", "canvas_003/A4/c.jpg", "canvas_001/"}
            << QByteArray() << QStringList{"canvas2/A4/c.jpg", "photo1_фото/10x15 фото/b.jpg", "photo2_фото/10x15 фото/a.jpg"};
        QTest::newRow("prefix is case-sensitive and needs a folder")
            << QStringList{"Photo_001/a.jpg", "photo_002", "Book_001/001-00.jpg"} << QByteArray()
            << QStringList{"Book_001/001-00.jpg", "Photo_001/a.jpg", "photo_002"};
        // A file named exactly manifest.json is left out at any depth, as the one inside
        // canvas_001 shows, while different case or a longer name keeps a file in. Hidden files
        // are archived like others.
        QTest::newRow("only the exact manifest name is left out")
            << QStringList{"canvas_001/manifest.json", "Manifest.json", "manifest.json.tmp", "canvas_001/.DS_Store",
                           ".DS_Store"}
            << QByteArray("{}") << QStringList{".DS_Store", "Manifest.json", "canvas1/.DS_Store", "manifest.json.tmp"};
        QTest::newRow("labels from the manifest")
            << QStringList{"photo_001/10x15 пластик/a.jpg"}
            << q("{'items': [{'type': 'photo', 'material': 'plastic', 'paper_type': 'fuji_glossy'}]}")
            << QStringList{"photo1_пластик_глянец/10x15 пластик/a.jpg"};
        // An unknown material falls back to "фото", whereas an unknown paper type adds no label at
        // all.
        QTest::newRow("unknown material and paper")
            << QStringList{"photo_001/10x15/a.jpg"}
            << q("{'items': [{'type': 'photo', 'material': 'gold', 'paper_type': 'silk'}]}")
            << QStringList{"photo1_фото/10x15/a.jpg"};
        QTest::newRow("manifest that is no JSON")
            << QStringList{"photo_001/10x15/a.jpg"} << QByteArray("{items:") << QStringList{"photo1_фото/10x15/a.jpg"};
        // The item with a package_index is passed over, and so is the book. Of the remaining photo
        // items, photo_001 uses two because it holds two formats, photo_002 gets the plastic one,
        // and photo_003 finds none left and falls back to "фото". Counting one item per batch
        // would give photo_002 the second vinyl item.
        QTest::newRow("batches take one item per format, bulk items skipped")
            << QStringList{"photo_001/10x15 винил/a.jpg", "photo_001/20x30 винил/b.jpg", "photo_002/10x15 пластик/c.jpg",
                           "photo_003/10x15/d.jpg"}
            << QByteArray(q("{'items': ["
                            "{'type': 'photo', 'package_index': '1.1', 'material': 'foam', 'paper_type': 'fuji_lustre'},"
                            "{'type': 'book', 'material': 'foam'},"
                            "{'type': 'photo', 'material': 'vinyl', 'paper_type': 'fuji_lustre'},"
                            "{'type': 'photo', 'material': 'vinyl', 'paper_type': 'fuji_lustre'},"
                            "{'type': 'photo', 'material': 'plastic', 'paper_type': 'fuji_glossy'}]}"))
            << QStringList{"photo1_винил_мат/10x15 винил/a.jpg", "photo1_винил_мат/20x30 винил/b.jpg",
                           "photo2_пластик_глянец/10x15 пластик/c.jpg", "photo3_фото/10x15/d.jpg"};
        // The number 5 is no item and ends the reading of the list, so the foam item after it is
        // never used and photo_002 falls back to "фото". The first item has no paper type, which
        // leaves "винил" as the only label.
        QTest::newRow("manifest walk stops at a broken element")
            << QStringList{"photo_001/10x15/a.jpg", "photo_002/10x15/b.jpg"}
            << QByteArray(q("{'items': [{'type': 'photo', 'material': 'vinyl'}, 5,"
                            "{'type': 'photo', 'material': 'foam'}]}"))
            << QStringList{"photo1_винил/10x15/a.jpg", "photo2_фото/10x15/b.jpg"};
    }

    void entry_names()
    {
        QFETCH(QStringList, files);
        QFETCH(QByteArray, manifest);
        QFETCH(QStringList, expected);
        // The row's name becomes part of the path, so rows do not find one another's files.
        const QString root = _work.path() + "/names_" + QTest::currentDataTag();
        make_tree(root, files);
        if (!manifest.isEmpty())
            QVERIFY(testsupport::write_file(root + "/manifest.json", manifest));
        const QString zip = root + ".zip";
        core::create_order_zip(root, zip);
        const std::optional<QList<ZipReadEntry>> read = testsupport::zip_read(zip);
        QVERIFY(read);
        QCOMPARE(sorted_names(*read), expected);
    }

    // Two files can claim to be the cover of one book, here by extension and case. The one listed
    // last is placed in the cover folder, and the earlier one falls back to its path on disk, so
    // neither file is lost.
    void later_cover_replaces_earlier_one()
    {
        const QString root = _work.path() + "/two_covers";
        make_tree(root, {"book_001/001-00.jpg", "book_001/001-00.JPEG", "book_001/001-01.jpg"});
        // The walk keeps the file system's own order, so the test asks the same listing which
        // cover comes last.
        QStringList covers = QDir(root + "/book_001").entryList({"001-00.*"}, QDir::Files, QDir::Unsorted);
        QCOMPARE(covers.size(), 2);
        const QString zip = root + ".zip";
        core::create_order_zip(root, zip);
        // The book has one spread, hence "1р". covers[1] is the later file of the listing and
        // covers[0] the one it replaced.
        QStringList expected{"book1/001-01.jpg", "book1/1р/" + covers[1], "book_001/" + covers[0]};
        expected.sort();
        const std::optional<QList<ZipReadEntry>> read = testsupport::zip_read(zip);
        QVERIFY(read);
        QCOMPARE(sorted_names(*read), expected);
    }

    void empty_order_gives_end_record_only_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::newRow("nothing") << QStringList{};
        QTest::newRow("manifest only") << QStringList{"manifest.json"};
        // Folders without files leave no trace: the archive holds no directory entries.
        QTest::newRow("empty batch folders") << QStringList{"photo_001/10x15/", "book_001/"};
    }

    void empty_order_gives_end_record_only()
    {
        QFETCH(QStringList, files);
        const QString root = _work.path() + "/empty_" + QTest::currentDataTag();
        make_tree(root, files);
        int calls = 0;
        const qint64 size = core::create_order_zip(root, root + ".zip", [&](qint64, qint64) { ++calls; });
        // An archive without entries is only the 22-byte end record. The progress callback must
        // stay silent, since there is no file to report and the total would be 0.
        QCOMPARE(size, 22);
        QCOMPARE(calls, 0);
        QCOMPARE(testsupport::read_file(root + ".zip").left(4), QByteArray("PK\x05\x06", 4));
    }

    void progress_once_per_file()
    {
        const QString root = _work.path() + "/progress";
        QVERIFY(testsupport::write_file(root + "/canvas_001/A4/a.jpg", QByteArray(1000, 'a')));
        QVERIFY(testsupport::write_file(root + "/canvas_001/A4/b.jpg", QByteArray(20, 'b')));
        QVERIFY(testsupport::write_file(root + "/notes.txt", QByteArray(300, 'c')));
        // The manifest does not go into the archive, so its 5000 bytes must not appear in the
        // total either: 1000 + 20 + 300 = 1320.
        QVERIFY(testsupport::write_file(root + "/manifest.json", QByteArray(5000, ' ')));
        QList<QPair<qint64, qint64>> calls;
        core::create_order_zip(root, root + ".zip", [&](qint64 d, qint64 t) { calls.append({d, t}); });
        QCOMPARE(calls.size(), 3);
        QCOMPARE(calls.last(), qMakePair(qint64(1320), qint64(1320)));
        // The test does not fix the order in which files finish, only that the amount done rises
        // with each call and that the total stays the same.
        for (qsizetype i = 1; i < calls.size(); ++i) {
            QVERIFY(calls[i].first > calls[i - 1].first);
            QCOMPARE(calls[i].second, qint64(1320));
        }
    }

    void entries_deflated_with_utf8_flag_and_times()
    {
        const QString root = _work.path() + "/flags";
        make_tree(root, {"notes.txt", "book_001/001-00.jpg", "canvas_001/A4/old.jpg"});
        QVERIFY(testsupport::write_file(root + "/notes.txt", QByteArray(4000, 'x')));
        // An even number of seconds survives ZIP's two-second steps, so the time can be compared
        // without rounding.
        const QDateTime when(QDate(2021, 6, 15), QTime(10, 20, 30));
        set_mtime(root + "/notes.txt", when);
        set_mtime(root + "/book_001/001-00.jpg", when);
        set_mtime(root + "/canvas_001/A4/old.jpg", QDateTime(QDate(1970, 1, 2), QTime(0, 0)));
        const QString zip = root + ".zip";
        core::create_order_zip(root, zip);

        QMap<QString, CentralRecord> records;
        for (const CentralRecord &r : central_directory(testsupport::read_file(zip)))
            records[r.name] = r;
        QCOMPARE(records.keys(), (QStringList{"book1/0р/001-00.jpg", "canvas1/A4/old.jpg", "notes.txt"}));
        for (const CentralRecord &r : records)
            QCOMPARE(r.method, quint16(8));
        // Bit 0x0800 marks a name as UTF-8. The cover's path contains the Cyrillic "р" and needs
        // it, while a pure ASCII name goes without it.
        QVERIFY(records["book1/0р/001-00.jpg"].flags & 0x0800);
        QVERIFY(!(records["notes.txt"].flags & 0x0800));
        QCOMPARE(dos_to_local(records["notes.txt"].dos_date, records["notes.txt"].dos_time), when);
        QCOMPARE(dos_to_local(records["book1/0р/001-00.jpg"].dos_date, records["book1/0р/001-00.jpg"].dos_time), when);
        // ZIP dates start in 1980, so an older file gets the earliest possible moment, midnight on
        // 1 January 1980, and not a date that has wrapped around.
        QCOMPARE(dos_to_local(records["canvas1/A4/old.jpg"].dos_date, records["canvas1/A4/old.jpg"].dos_time),
                 QDateTime(QDate(1980, 1, 1), QTime(0, 0)));

        QProcess unzip;
        unzip.start("unzip", {"-t", "-q", zip});
        QVERIFY(unzip.waitForFinished(30000));
        QCOMPARE(unzip.exitCode(), 0);
    }

    // Every entry read back by libarchive and from the raw records: bytes, sizes, CRC, time,
    // permission bits, name and flags, over files that span several compressed pieces, empty
    // ones, compressible ones and more small files than are compressed at once.
    void archive_reads_back_entry_for_entry()
    {
        const QString root = _work.path() + "/readback";
        struct Want {
            QByteArray data;
            QDateTime when;
            int mode;
        };
        QMap<QString, Want> want; // entry name -> what it must hold
        // Creates one file and notes under its entry name what the archive must hold. The time is
        // set last, after the content is written. A failed check inside leaves only the lambda,
        // not the test.
        const auto add = [&](const QString &rel, const QString &entry, const QByteArray &data, const QDateTime &when,
                             int mode) {
            const QString path = root + QLatin1Char('/') + rel;
            QVERIFY(testsupport::write_file(path, data));
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
            set_mtime(path, when);
            // ZIP keeps local time in two-second steps.
            want[entry] = {data, when.addSecs(-(when.time().second() % 2)), mode};
        };
        const QDateTime when(QDate(2022, 3, 4), QTime(5, 6, 7));
        add("notes.txt", "notes.txt", QByteArray(4000, 'x'), when, 0644);
        add("canvas_001/A4/пустой.jpg", "canvas1/A4/пустой.jpg", QByteArray(), when.addDays(1), 0600);
        add("canvas_001/A4/big.jpg", "canvas1/A4/big.jpg", random_bytes(9 * 1048576 + 123), when.addDays(2), 0755);
        add("canvas_001/A5/zeros.jpg", "canvas1/A5/zeros.jpg", QByteArray(5 * 1048576, '\0'), when.addDays(3), 0640);
        // The sizes run from 1 byte for i = 0 to 69300 for i = 39, that is 1 + 39 * 1777 = 69304
        // less the 4 bytes cut by 39 % 7. The shifting start also gives neighbouring files
        // different beginnings, so an entry with its neighbour's data would be noticed.
        for (int i = 0; i < 40; ++i)
            add(QStringLiteral("big_order_001/10x15/%1.jpg").arg(i), QStringLiteral("big_order1/10x15/%1.jpg").arg(i),
                random_bytes(1 + i * 1777).mid(i % 7), when.addSecs(i), 0644);
        const QString zip = root + ".zip";
        core::create_order_zip(root, zip);

        const std::optional<QList<ZipReadEntry>> read = testsupport::zip_read(zip);
        QVERIFY(read);
        QList<QString> read_order;
        for (const ZipReadEntry &e : *read) {
            read_order << e.name;
            // Checked before the lookup because operator[] would insert an empty record for an
            // unknown name, and the size comparison below would then count it as expected.
            QVERIFY2(want.contains(e.name), qPrintable(e.name));
            const Want &w = want[e.name];
            QVERIFY2(e.data == w.data, qPrintable(e.name));
            QCOMPARE(e.size, qint64(w.data.size()));
            QCOMPARE(e.mode & S_IFMT, quint32(S_IFREG));
            QCOMPARE(int(e.mode & 07777), w.mode);
            QCOMPARE(e.mtime, w.when);
        }
        QCOMPARE(read_order.size(), want.size());

        const QByteArray bytes = testsupport::read_file(zip);
        const QList<CentralRecord> records = central_directory(bytes);
        QCOMPARE(records.size(), want.size());
        quint32 last_offset = 0;
        for (qsizetype i = 0; i < records.size(); ++i) {
            const CentralRecord &r = records[i];
            const Want &w = want[r.name];
            QCOMPARE(r.name, read_order[i]); // one order in the directory and in the file
            // The offsets must rise strictly, so the directory lists the entries in the order they
            // lie in the file, although files are compressed side by side.
            QVERIFY(i == 0 || r.local_offset > last_offset);
            last_offset = r.local_offset;
            QCOMPARE(r.method, quint16(8));
            QCOMPARE(r.crc, crc32_of(w.data));
            QCOMPARE(r.uncompressed, quint32(w.data.size()));
            // A name of ASCII letters has as many UTF-8 bytes as characters, and a Cyrillic one
            // has more. So the flag must be set exactly for the names that need it.
            QCOMPARE(bool(r.flags & 0x0800), r.name.toUtf8().size() != r.name.size());
            QVERIFY(!(r.flags & 0x0009)); // neither encrypted nor with a trailing descriptor
            QCOMPARE(r.made_by >> 8, 3);  // Unix, so the permission bits below are read
            QCOMPARE(int(r.external >> 16), int(S_IFREG) | w.mode);
            QCOMPARE(dos_to_local(r.dos_date, r.dos_time), w.when);
            check_local_header(bytes, r);
        }
        // The archive method alone would not prove compression, since deflate can also store data
        // as it is. 5 MiB of zeros must come out below 100000 bytes.
        for (const CentralRecord &r : records)
            if (r.name == "canvas1/A5/zeros.jpg")
                QVERIFY(r.compressed < 100000); // really deflated

        // The checks above need no outside program and have already run, so a machine without
        // unzip loses only this last comparison.
        if (QStandardPaths::findExecutable("unzip").isEmpty())
            QSKIP("unzip is not installed");
        QProcess unzip;
        unzip.start("unzip", {"-t", zip});
        QVERIFY(unzip.waitForFinished(60000));
        const QString out = QString::fromUtf8(unzip.readAllStandardOutput());
        QCOMPARE(unzip.exitCode(), 0);
        QVERIFY2(out.contains("No errors detected"), qPrintable(out));
        QCOMPARE(out.count(QStringLiteral("OK")), want.size());
    }

    // A write error ends the archive with the system's text, even while later files are still
    // being compressed.
    void full_disk_fails_with_system_text()
    {
        // Writes to this Linux device fail with "no space left", error 28, so a full disk can be
        // tried out without filling one.
        if (!QFileInfo::exists("/dev/full"))
            QSKIP("no /dev/full here");
        const QString root = _work.path() + "/full";
        // Thirty files of incompressible data, about 9 MB together, leave plenty of work
        // outstanding when the first write fails. The call must still come back with the error and
        // not hang on the rest.
        for (int i = 0; i < 30; ++i)
            QVERIFY(testsupport::write_file(root + QStringLiteral("/canvas_001/A4/%1.jpg").arg(i), random_bytes(300000)));
        try {
            core::create_order_zip(root, "/dev/full");
            QFAIL("no error");
        } catch (const std::runtime_error &e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith("[Errno 28] "), e.what());
        }
    }

    void linked_folders_are_not_entered()
    {
        const QString outside = _work.path() + "/outside";
        QVERIFY(testsupport::write_file(outside + "/secret.txt", "secret"));
        const QString root = _work.path() + "/links";
        make_tree(root, {"canvas_001/A4/a.jpg"});
        // Three kinds of link are tried: a folder outside the order linked into a batch, a link
        // back to the order's own root, which would make a walk that follows links go round in
        // circles, and a link that itself has the name of a batch. None may add an entry.
        QVERIFY(QFile::link(outside, root + "/canvas_001/A5"));
        QVERIFY(QFile::link(root, root + "/canvas_001/loop"));
        QVERIFY(QFile::link(outside, root + "/photo_001"));
        const QString zip = root + ".zip";
        core::create_order_zip(root, zip);
        const std::optional<QList<ZipReadEntry>> read = testsupport::zip_read(zip);
        QVERIFY(read);
        QCOMPARE(sorted_names(*read), QStringList{"canvas1/A4/a.jpg"});
    }

    // More entries than the classic end record counts: a ZIP64 end record and its locator carry
    // the count, and Info-ZIP and libarchive read every entry back whole. One folder grows from
    // the most entries the classic record holds to past them.
    void zip64_by_entry_count()
    {
        const QString root = _work.path() + "/many";
        QVERIFY(QDir().mkpath(root + "/big_order_001/10x15"));
        const QByteArray dir = QFile::encodeName(root) + "/big_order_001/10x15/";
        int made = 0;
        // 65535 is the largest count the 16-bit field can hold. The counter made lives outside the
        // loop, so the second round adds only the 65 missing files to the same folder.
        for (const auto &[count, zip64] : {std::pair{65535, false}, std::pair{65600, true}}) {
            for (; made < count; ++made)
                QVERIFY(raw_file(dir + QByteArray::number(made) + ".jpg", QByteArray::number(made)));
            const QString zip = root + QStringLiteral("_%1.zip").arg(count);
            core::create_order_zip(root, zip);

            const QByteArray bytes = testsupport::read_file(zip);
            // The archive carries no comment, so the end record is exactly the last 22 bytes and
            // needs no search.
            const qsizetype eocd = bytes.size() - 22;
            QCOMPARE(bytes.mid(eocd, 4), QByteArray("PK\x05\x06", 4));
            quint64 entries = le(bytes, eocd + 10, 2);
            quint64 dir_size = le(bytes, eocd + 12, 4);
            quint64 dir_at = le(bytes, eocd + 16, 4);
            quint64 dir_end = quint64(eocd);
            // With 65535 entries the count field reads 0xFFFF in either form, so only the presence
            // of the locator tells a classic archive from a ZIP64 one. It must appear for the
            // larger count and be absent for the smaller.
            QCOMPARE(bytes.mid(eocd - 20, 4) == QByteArray("PK\x06\x07", 4), zip64);
            if (zip64) {
                QCOMPARE(entries, quint64(0xFFFF));
                const qsizetype record = qsizetype(le64(bytes, eocd - 20 + 8));
                // The locator's pointer must lead to the 56-byte record directly before the
                // locator. The entry count is held twice in that record, at offsets 24 and 32.
                QCOMPARE(record, eocd - 20 - 56);
                QCOMPARE(bytes.mid(record, 4), QByteArray("PK\x06\x06", 4));
                QCOMPARE(le64(bytes, record + 24), quint64(count));
                entries = le64(bytes, record + 32);
                dir_size = le64(bytes, record + 40);
                dir_at = le64(bytes, record + 48);
                dir_end = quint64(record);
            }
            QCOMPARE(entries, quint64(count));
            // The directory must end exactly where the next record begins, so a wrong size or
            // offset, or stray bytes in between, would show here.
            QCOMPARE(dir_at + dir_size, dir_end);
            QCOMPARE(bytes.mid(qsizetype(dir_at), 4), QByteArray("PK\x01\x02", 4));

            const std::optional<QList<ZipReadEntry>> read = testsupport::zip_read(zip);
            QVERIFY(read);
            QCOMPARE(read->size(), count);
            // Each file contains its own number, so the name can be rebuilt from the data. This
            // ties all 65600 names to their contents without keeping a list.
            for (const ZipReadEntry &e : *read)
                QVERIFY2(e.name == "big_order1/10x15/" + QString::fromUtf8(e.data) + ".jpg", qPrintable(e.name));

            if (QStandardPaths::findExecutable("unzip").isEmpty())
                QSKIP("unzip is not installed");
            const auto [code, out] = run_unzip({"-t", zip});
            QCOMPARE(code, 0);
            QVERIFY(out.contains("No errors detected"));
            QCOMPARE(out.count("OK\n"), count);
        }
    }

    // An order past 4 GiB: a photo larger than 4 GiB (sparse, so it costs little disk) and, all
    // under Cyrillic names, the same 64 MiB of noise linked again and again until the entries
    // lie past 4 GiB in the archive. minizip marks such entries as made on MS-DOS; every entry
    // must still say Unix, with the version ZIP64 needs in both its headers, the UTF-8 flag and
    // its permission bits, so Info-ZIP tests the archive without a warning under a UTF-8 locale
    // and under none, and 7-Zip and Python agree.
    void archive_past_4_gib_says_unix_for_every_entry()
    {
        constexpr qint64 GIB = 1LL << 30;
        // Slightly more than 64 MiB matters: 64 entries of 67112961 bytes make 4295229504, already
        // past 4 GiB (4294967296) even before the headers are counted. So of the 66 noise entries
        // the last two begin beyond the 32-bit range, wherever the other files fall.
        constexpr qint64 NOISE = 64 * 1048576 + 4097;
        constexpr int LINKS = 66; // about 4.1 GiB of deflated noise
        const QString root = _work.path() + "/past_4_gib";
        const QString zip = root + ".zip";
        // The guard runs on a failed check and on a skip too, so gigabytes do not stay on the disk
        // for the tests that follow.
        const auto drop = qScopeGuard([&] {
            core::remove_tree(root);
            QFile::remove(zip);
        });
        const QByteArray work = QFile::encodeName(_work.path());
        struct statvfs fs;
        QCOMPARE(::statvfs(work.constData(), &fs), 0);
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize; the blocks kept
        // back for root are not included.
        const qint64 free_bytes = qint64(fs.f_bavail) * qint64(fs.f_frsize);
        if (free_bytes < LINKS * NOISE + 2 * GIB)
            QSKIP(qPrintable(QStringLiteral("%1 MiB free, the archive needs 4.2 GiB").arg(free_bytes >> 20)));

        const QString folder = root + QStringLiteral("/photo_001/10x15 пенокартон");
        const QString entry_folder = QStringLiteral("photo1_фото/10x15 пенокартон/");
        QVERIFY(QDir().mkpath(folder));
        struct Want {
            qint64 size;
            int mode;
        };
        QMap<QByteArray, Want> want; // entry name -> size and permission bits

        const QString big = folder + QStringLiteral("/большой снимок.jpg");
        {
            // The block closes the file before the archive is made, so the random tail has left
            // QFile's buffer. Growing the file first and writing only its last 1 MiB leaves a hole
            // of 4 GiB, which reads as zeros and deflates to little.
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(4 * GIB + 1048576));
            QVERIFY(f.seek(4 * GIB));
            QCOMPARE(f.write(random_bytes(1048576)), qint64(1048576));
        }
        // No chmod follows for this file: the 0644 expected is what QFile's usual mode of 0666
        // becomes under a umask of 022.
        want[(entry_folder + QStringLiteral("большой снимок.jpg")).toUtf8()] = {4 * GIB + 1048576, 0644};

        const QString noise = folder + QStringLiteral("/ряд_00.jpg");
        QVERIFY(write_noise(noise, NOISE, 0x9E3779B97F4A7C15ULL));
        QCOMPARE(::chmod(QFile::encodeName(noise).constData(), 0640), 0);
        want[(entry_folder + QStringLiteral("ряд_00.jpg")).toUtf8()] = {NOISE, 0640};
        for (int i = 1; i < LINKS; ++i) {
            const QString name = QStringLiteral("ряд_%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
            // Hard links share one file on disk, so 66 names cost the space of one, and the mode
            // of 0640 set on the first holds for them all. Unlike symbolic links they are ordinary
            // files to a directory walk.
            QCOMPARE(::link(QFile::encodeName(noise).constData(), QFile::encodeName(folder + "/" + name).constData()), 0);
            want[(entry_folder + name).toUtf8()] = {NOISE, 0640};
        }
        for (int i = 1; i <= 5; ++i) {
            const QString name = QStringLiteral("снимок_%1.jpg").arg(i);
            QVERIFY(testsupport::write_file(folder + "/" + name, random_bytes(1000 * i)));
            QCOMPARE(::chmod(QFile::encodeName(folder + "/" + name).constData(), 0600), 0);
            want[(entry_folder + name).toUtf8()] = {1000 * i, 0600};
        }

        core::create_order_zip(root, zip);

        const std::optional<QList<BigRecord>> records = read_big_directory(zip);
        QVERIFY(records);
        QCOMPARE(records->size(), want.size());
        int past_4_gib = 0;
        for (const BigRecord &r : *records) {
            QVERIFY2(want.contains(r.name), r.name.constData());
            const Want &w = want[r.name];
            QCOMPARE(r.local_name, r.name);
            QCOMPARE(r.size, quint64(w.size));
            // Either a size or an offset at the 32-bit limit calls for a ZIP64 field. The version
            // then has to be 45, meaning 4.5, and is 20 for a plain deflated entry. A small photo
            // stored late in the archive needs 45 because of its offset alone.
            const bool zip64 = r.size >= 0xFFFFFFFFu || r.offset >= 0xFFFFFFFFu;
            past_4_gib += r.offset >= 0xFFFFFFFFu;
            QCOMPARE(r.made_by >> 8, 3); // Unix
            QCOMPARE(r.made_by & 0xFF, zip64 ? 45 : 20);
            QCOMPARE(r.needed, quint16(zip64 ? 45 : 20));
            QCOMPARE(r.local_needed, r.needed); // the local header has its ZIP64 field too
            QVERIFY(r.flags & 0x0800);
            QCOMPARE(int(r.external >> 16), int(S_IFREG) | w.mode);
        }
        // Makes sure the test's own data reaches the case it is meant for; with smaller input the
        // offset checks above would hold without having tried anything.
        QVERIFY2(past_4_gib > 0, "no entry lies past 4 GiB");
        QVERIFY(QFileInfo(zip).size() > 4 * GIB);

        const QString unzip = QStandardPaths::findExecutable("unzip");
        const QString zipinfo = QStandardPaths::findExecutable("zipinfo");
        // Info-ZIP is required here, so its absence fails the test, while 7-Zip and Python are
        // optional and only leave a note.
        QVERIFY2(!unzip.isEmpty() && !zipinfo.isEmpty(), "Info-ZIP's unzip and zipinfo are needed");
        const QString seven = QStandardPaths::findExecutable("7z");
        const QString python = QStandardPaths::findExecutable("python3");
        // Each reads the whole archive, so they run at once.
        ToolRuns tools;
        // The position of each start fixes the index of its result: 0 and 1 are the two unzip
        // runs, 2 is zipinfo, and the optional tools follow from 3. A tool added in front would
        // shift the indexes used below.
        tools.start(unzip, {"-t", zip});
        // A lab's script may run with no locale at all: Info-ZIP then escapes the UTF-8 names.
        tools.start(unzip, {"-t", zip}, QStringLiteral("C"));
        tools.start(zipinfo, {zip});
        if (!seven.isEmpty()) {
            tools.start(seven, {"t", zip});
            tools.start(seven, {"l", "-slt", zip});
        }
        // Python reads each member whole (check sum and local header included), then gives its
        // name, host and mode.
        if (!python.isEmpty())
            tools.start(python, {"-c",
                                 "import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1])\n"
                                 "assert z.testzip() is None\n"
                                 "for i in z.infolist():\n"
                                 "    print(i.create_system, oct(i.external_attr >> 16), i.file_size, i.filename)\n",
                                 zip});
        const QList<ToolRuns::Run> runs = tools.finish();

        for (const ToolRuns::Run &tested : {runs[0], runs[1]}) {
            QVERIFY2(tested.code == 0, tested.out.right(3000).constData());
            // Info-ZIP can finish with a code of 0 or an "OK" and still complain about an entry,
            // so its text is searched for warnings and for names that differ between the two
            // headers.
            QVERIFY2(!tested.out.toLower().contains("warning") && !tested.out.contains("mismatching"),
                     tested.out.left(3000).constData());
            QVERIFY(tested.out.contains("No errors detected"));
            QCOMPARE(tested.out.count("  OK\n"), want.size());
        }

        // zipinfo's long lines: mode, version, host, size, ... name.
        const ToolRuns::Run &listed = runs[2];
        QCOMPARE(listed.code, 0);
        QMap<QByteArray, QByteArray> hosts;
        for (const QByteArray &line : listed.out.split('\n')) {
            // The names contain blanks, so splitting works only for the columns in front. The host
            // is the third column, and the name is cut from the untouched line, starting at the
            // entry folder. Lines that do not begin with "-" are zipinfo's header and summary.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 9 && line.startsWith('-'))
                hosts[line.mid(line.indexOf(entry_folder.toUtf8()))] = fields[2];
        }
        QCOMPARE(hosts.keys(), want.keys());
        for (auto it = hosts.cbegin(); it != hosts.cend(); ++it)
            QVERIFY2(it.value() == "unx", (it.key() + ": " + it.value()).constData());

        // Advances only for tools that were started. Without 7-Zip, Python's result is at index 3,
        // and with it at 5, since 7-Zip has two runs.
        qsizetype next = 3;
        if (!seven.isEmpty()) {
            const ToolRuns::Run &t = runs[next++];
            QVERIFY2(t.code == 0 && t.out.contains("Everything is Ok"), t.out.right(3000).constData());
            const ToolRuns::Run &l = runs[next++];
            QCOMPARE(l.code, 0);
            // Both counts must equal the number of entries: the first shows that enough entries
            // name Unix, the second that no further entry names another host.
            QCOMPARE(l.out.count("\nHost OS = Unix\n"), want.size());
            QCOMPARE(l.out.count("\nHost OS = "), want.size());
        } else {
            qInfo("7z is not installed: 7-Zip's view not checked");
        }

        if (!python.isEmpty()) {
            const ToolRuns::Run &p = runs[next++];
            QVERIFY2(p.code == 0, p.out.right(3000).constData());
            QStringList got, expected;
            for (const QByteArray &line : p.out.split('\n'))
                if (!line.isEmpty())
                    got << QString::fromUtf8(line);
            // Python prints the host number, the mode in octal, the size and the name. For a noise
            // file that is "3 0o100640 67112961" and its name, where 100000 octal marks a regular
            // file.
            for (auto it = want.cbegin(); it != want.cend(); ++it)
                expected << QStringLiteral("3 0o%1 %2 %3")
                                .arg(int(S_IFREG) | it->mode, 0, 8)
                                .arg(it->size)
                                .arg(QString::fromUtf8(it.key()));
            got.sort();
            expected.sort();
            QCOMPARE(got, expected);
        } else {
            qInfo("python3 is not installed: Python's view not checked");
        }
    }

    // A name that is not UTF-8 goes in under its own bytes, without the UTF-8 flag; UTF-8 names
    // keep the flag. Both readers find every entry under its bytes, with its content.
    void names_outside_utf8_keep_their_bytes()
    {
        const QString root = _work.path() + "/raw";
        // QTemporaryDir removes by Qt's lossy names and would leave these files behind.
        const auto remove = qScopeGuard([&] { core::remove_tree(root); });
        QVERIFY(QDir().mkpath(root + "/big_order_001/10x15"));
        const QByteArray dir = QFile::encodeName(root) + "/big_order_001/10x15/";
        // The bytes FF and FE never occur in UTF-8, so this name cannot be decoded without loss.
        // The other two names cover a Cyrillic one, which needs the flag, and an ASCII one, which
        // does not.
        const QMap<QByteArray, QByteArray> want = {{"1.1_IMG_\xff\xfe.jpg", "raw"},
                                                   {"1.1_Фото.jpg", "utf8"},
                                                   {"1.2_a.jpg", "ascii"}};
        for (auto it = want.cbegin(); it != want.cend(); ++it)
            QVERIFY(raw_file(dir + it.key(), it.value()));
        const QString zip = root + ".zip";
        core::create_order_zip(root, zip);

        const QByteArray bytes = testsupport::read_file(zip);
        QMap<QByteArray, bool> utf8_flag;
        for (const CentralRecord &r : central_directory(bytes)) {
            utf8_flag[r.name_bytes] = r.flags & 0x0800;
            check_local_header(bytes, r);
        }
        QCOMPARE(utf8_flag, (QMap<QByteArray, bool>{{"big_order1/10x15/1.1_IMG_\xff\xfe.jpg", false},
                                                    {"big_order1/10x15/1.1_Фото.jpg", true},
                                                    {"big_order1/10x15/1.2_a.jpg", false}}));

        const std::optional<QList<ZipReadEntry>> entries = testsupport::zip_read(zip);
        QVERIFY(entries);
        QMap<QByteArray, QByteArray> read;
        // The cut of 17 bytes removes "big_order1/10x15/", leaving the file's name on disk. The
        // raw bytes are used because a decoded name would no longer match.
        for (const ZipReadEntry &e : *entries)
            read[e.raw_name.mid(17)] = e.data;
        QCOMPARE(read, want);

        if (QStandardPaths::findExecutable("unzip").isEmpty())
            QSKIP("unzip is not installed");
        const auto [list_code, listing] = run_unzip({"-l", zip});
        QCOMPARE(list_code, 0);
        QVERIFY2(listing.contains("  big_order1/10x15/1.1_IMG_\xff\xfe.jpg\n"), listing.constData());
        const auto [test_code, tested] = run_unzip({"-t", zip});
        QCOMPARE(test_code, 0);
        QVERIFY2(tested.contains("big_order1/10x15/1.1_IMG_\xff\xfe.jpg "), tested.constData());
        QCOMPARE(tested.count("OK\n"), want.size());
    }

    void missing_order_folder_fails_without_archive()
    {
        const QString zip = _work.path() + "/missing.zip";
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, core::create_order_zip(_work.path() + "/no_such_order", zip));
        // The failure must come before the output is created, or at least leave nothing behind, so
        // that a file found at the target path can be taken for an archive.
        QVERIFY(!QFile::exists(zip));
    }

    // ---- pieces of the upload ----

    void sanitize_fio_data()
    {
        QTest::addColumn<QString>("fio");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "Иван Петров"
                               << "Иван_Петров";
        // Each blank becomes an underscore of its own, so two blanks give two. The apostrophe is
        // dropped without a replacement, and the hyphen stays.
        QTest::newRow("hyphen, two blanks, apostrophe") << "А-Б  В'Г"
                                                        << "А-Б__ВГ";
        // White space at the ends is cut off first. A tab inside the name is not treated like a
        // blank: it disappears, which joins the two words.
        QTest::newRow("surrounding white space and tabs") << "\t Anna\tMaria \n"
                                                          << "AnnaMaria";
        // When nothing usable is left, the name falls back to "client", so the archive's file name
        // never begins with the bare underscore before the date.
        QTest::newRow("blanks only") << "   "
                                     << "client";
        QTest::newRow("punctuation only") << "!?.,'"
                                          << "client";
        QTest::newRow("cut to 50") << QString(60, QChar(u'Ж')) << QString(50, QChar(u'Ж'));
        // This letter takes two UTF-16 units in a QString. It must be recognized as one letter,
        // because looking at the units singly would find two halves that are no letters and drop
        // them.
        QTest::newRow("letters beyond the BMP count once")
            << QString::fromUcs4(U"\U0001D400x") << QString::fromUcs4(U"\U0001D400x");
    }

    void sanitize_fio()
    {
        QFETCH(QString, fio);
        QFETCH(QString, expected);
        QCOMPARE(core::_sanitize_fio(fio), expected);
    }

    void split_file_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<QList<int>>("parts");
        QTest::newRow("smaller than a chunk") << 3 << 4 << QList<int>{3};
        QTest::newRow("exactly two chunks") << 8 << 4 << QList<int>{4, 4};
        QTest::newRow("rest in the last") << 10 << 4 << QList<int>{4, 4, 2};
        // The numbers work out as 3145733 bytes in total, 2097153 in the first part and 3145733 -
        // 2097153 = 1048580, or 1048576 + 4, in the second. Neither part is a whole number of MiB,
        // so the copying has to stop in the middle of a block.
        QTest::newRow("chunk above the copy block")
            << 3 * 1048576 + 5 << 2 * 1048576 + 1 << QList<int>{2 * 1048576 + 1, 1048576 + 4};
    }

    void split_file()
    {
        QFETCH(int, size);
        QFETCH(int, chunk);
        QFETCH(QList<int>, parts);
        const QString path = _work.path() + "/split_" + QTest::currentDataTag() + "/A_20250131_235959.zip";
        const QByteArray data = random_bytes(size);
        QVERIFY(testsupport::write_file(path, data));
        QList<QPair<qint64, qint64>> calls;
        const QStringList got = core::split_file(path, chunk, [&](qint64 d, qint64 t) { calls.append({d, t}); });
        QCOMPARE(got.size(), parts.size());
        QByteArray joined;
        qint64 done = 0;
        for (qsizetype i = 0; i < got.size(); ++i) {
            // The parts are numbered from 0 with four digits, so their names also sort in upload
            // order.
            QCOMPARE(got[i], path + QStringLiteral(".part%1").arg(i, 4, 10, QLatin1Char('0')));
            const QByteArray part = testsupport::read_file(got[i]);
            QCOMPARE(part.size(), parts[i]);
            joined += part;
            done += part.size();
            // Progress comes once per part, after it, with the sum of bytes so far. For 10 bytes
            // in chunks of 4 the calls are 4, 8 and 10 of 10.
            QCOMPARE(calls[i], qMakePair(done, qint64(size)));
        }
        QCOMPARE(calls.size(), parts.size());
        QVERIFY(joined == data);
    }

    // A chunk file that cannot be written (here a file size limit, as a full disk would) ends the split
    // with the system's reason and the file's name, not with a silent or unknown error.
    void split_file_reports_write_errors()
    {
        const QString path = _work.path() + "/split_limit/A_20250131_235959.zip";
        QVERIFY(testsupport::write_file(path, random_bytes(300000)));
        rlimit old{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // By default this signal ends the process when a file grows past the limit. Once it is
        // ignored, the write itself fails with EFBIG, and that is the error under test.
        const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit low = old;
        // Only the soft limit is lowered, so the old value can be set again afterwards. It comes
        // after the 300000-byte source was written, and at 100000 it already stops the first part
        // of 200000 bytes.
        low.rlim_cur = 100000;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &low), 0);
        QString error;
        try {
            core::split_file(path, 200000);
        } catch (const std::runtime_error &e) {
            error = QString::fromUtf8(e.what());
        }
        ::setrlimit(RLIMIT_FSIZE, &old);
        // Both settings are restored before the first check, because a failed check returns at
        // once and would leave the limit in force for the tests that follow.
        std::signal(SIGXFSZ, old_signal);
        QVERIFY2(error.startsWith(QStringLiteral("[Errno %1] ").arg(EFBIG)), qPrintable(error));
        QVERIFY2(error.endsWith(path + ".part0000'"), qPrintable(error));
    }

    void chunk_request_is_byte_exact()
    {
        RawCaptureServer raw("HTTP/1.1 200 OK", "{\"ok\": true}");
        const QString part = _work.path() + "/raw/Иван_20250101_000000.zip.part0003";
        const QByteArray data = random_bytes(2 * 1048576 + 777);
        QVERIFY(testsupport::write_file(part, data));
        const QString url = raw.base_url() + "/api/upload/chunk";
        // The same chunk is sent twice to show that each request makes a new boundary and opens
        // its own connection.
        QCOMPARE(core::_post_chunk_to(url, "up-9", 3, part), (Json{{"ok", true}}));
        QCOMPARE(core::_post_chunk_to(url, "up-9", 3, part), (Json{{"ok", true}}));
        QCOMPARE(raw.connection_count(), 2);

        QByteArrayList boundaries;
        for (const QByteArray &request : raw.raw_requests()) {
            const qsizetype head_end = request.indexOf("\r\n\r\n") + 4;
            // The text is cut before the final blank line, so the first three lines keep their
            // "\r" and the fourth has none. Exactly four lines also proves that no other header,
            // such as a User-Agent, is sent.
            const QByteArrayList lines = request.left(head_end - 4).split('\n');
            QCOMPARE(lines.size(), 4);
            QCOMPARE(lines[0], QByteArray("POST /api/upload/chunk HTTP/1.1\r"));
            QCOMPARE(lines[1], "Host: 127.0.0.1:" + QByteArray::number(raw.port()) + "\r");
            const QRegularExpression type_re(
                "^Content-Type: multipart/form-data; boundary=(----VellumoBoundary[0-9a-f]{16})\r$");
            const QRegularExpressionMatch m = type_re.match(QString::fromLatin1(lines[2]));
            QVERIFY2(m.hasMatch(), lines[2].constData());
            const QByteArray b = m.captured(1).toLatin1();
            boundaries << b;
            const QByteArray body = request.mid(head_end);
            QCOMPARE(lines[3], "Content-Length: " + QByteArray::number(body.size()));
            // The body is rebuilt around the boundary that the request announced. The order of the
            // three fields, the line ends and the raw UTF-8 in the file name all count, since the
            // comparison is byte for byte.
            const QByteArray expected = "--" + b
                                        + "\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\nup-9\r\n"
                                          "--"
                                        + b
                                        + "\r\nContent-Disposition: form-data; name=\"chunk_index\"\r\n\r\n3\r\n"
                                          "--"
                                        + b + "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\""
                                        + QStringLiteral("Иван_20250101_000000.zip.part0003").toUtf8()
                                        + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b
                                        + "--\r\n";
            QVERIFY(body == expected);
        }
        QCOMPARE(boundaries.size(), 2);
        QVERIFY(boundaries[0] != boundaries[1]);
    }

    void chunk_reply_data()
    {
        QTest::addColumn<QByteArray>("status_line");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // empty: success; ends with "*": a prefix
        // The status decides before the content does: 399 still counts as success when the body is
        // JSON, while 413 and 500 are server errors that quote the body. If that body is not
        // UTF-8, the text falls back to "HTTP 500".
        QTest::newRow("399 with JSON is success") << QByteArray("HTTP/1.1 399 Odd") << QByteArray("{\"a\":1}") << "";
        QTest::newRow("413 with HTML") << QByteArray("HTTP/1.1 413 Payload Too Large") << QByteArray("<html>too big</html>")
                                       << "Server error 413: <html>too big</html>";
        QTest::newRow("500 not UTF-8") << QByteArray("HTTP/1.1 500 Internal Server Error") << QByteArray("\xff\xfe oops")
                                       << "Server error 500: HTTP 500";
        // A status of 200 is not enough. An empty body, text that is not JSON, or JSON nested too
        // deeply is reported as a network error, so a damaged reply never passes for a stored
        // chunk.
        QTest::newRow("200 empty body") << QByteArray("HTTP/1.1 200 OK") << QByteArray() << "Network error: *";
        QTest::newRow("200 not JSON") << QByteArray("HTTP/1.1 200 OK") << QByteArray("ok") << "Network error: *";
        QTest::newRow("200 nested past the limit")
            << QByteArray("HTTP/1.1 200 OK") << testsupport::nested_json("ok") << "Network error: *";
    }

    void chunk_reply()
    {
        QFETCH(QByteArray, status_line);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        RawCaptureServer raw(status_line, body, body.startsWith('{') ? "application/json" : "text/html");
        const QString part = _work.path() + "/reply/x.zip.part0000";
        QVERIFY(testsupport::write_file(part, "abc"));
        QString got;
        try {
            core::_post_chunk_to(raw.base_url() + "/api/upload/chunk", "u", 0, part);
        } catch (const std::runtime_error &e) {
            got = QString::fromUtf8(e.what());
        }
        // For a prefix the message must also be longer than the pattern, so that "Network error: "
        // with no reason after it fails. The success row expects an empty text, which means that
        // nothing was thrown.
        if (error.endsWith('*'))
            QVERIFY2(got.startsWith(error.chopped(1)) && got.size() > error.size(), qPrintable(got));
        else
            QCOMPARE(got, error);
    }

    void chunk_without_connection_is_network_error()
    {
        int port;
        {
            // The server is created only to obtain a free port and is gone when the block ends, so
            // the connection attempt meets a port with no listener.
            RawCaptureServer gone;
            port = gone.port();
        }
        const QString part = _work.path() + "/noconn/x.zip.part0000";
        QVERIFY(testsupport::write_file(part, "abc"));
        QString got;
        try {
            core::_post_chunk_to(QStringLiteral("http://127.0.0.1:%1/api/upload/chunk").arg(port), "u", 0, part);
        } catch (const std::runtime_error &e) {
            got = QString::fromUtf8(e.what());
        }
        // "Network error: " has 15 characters, so a longer text must also give a reason.
        QVERIFY2(got.startsWith("Network error: ") && got.size() > 15, qPrintable(got));
    }

    // ---- the whole upload ----

    void upload_round_trip_in_two_parts()
    {
        const QString root = _work.path() + "/big";
        // The photo is one chunk and 4096 bytes of data that deflate cannot shrink, so the archive
        // is certain to need a second part.
        const QByteArray big = random_bytes(core::CHUNK_SIZE + 4096);
        QVERIFY(testsupport::write_file(root + "/canvas_001/A3/big.jpg", big));
        make_tree(root, {"book_001/001-00.jpg", "book_001/001-01.jpg"});
        const Json order_info = {
            {"items",
             Json::array({Json{
                 {"type", "canvas"}, {"folder_name", "A3"}, {"quantity", 1}, {"unit_price", 900}, {"total_price", 900}}})},
            {"price_total", 900},
            {"order_name", "Лето"},
            {"comment", nullptr}};
        // Two parts give the finish 10 s more than its base: an answer after 1.5 s still comes
        // within a base of 1 s.
        const testsupport::ScopedEnv short_finish("VELLUMO_FINISH_TIMEOUT_MS", "1000");
        // The reply is held back for 1500 ms, longer than the base of 1000 ms, and still has to
        // arrive within 1000 + 10000 ms for two parts.
        Reply late = Reply::json(Json{{"order_id", 77}, {"size_bytes", 123}});
        late.delay_ms = 1500;
        service().set_reply("POST", "/api/upload/finish", late);
        QList<Event> events;
        const Json reply = core::upload_order_from_folder(root, "c-1", "  Иван Петров ", order_info,
                                                          [&](const QString &s, qint64 d, qint64 t) {
                                                              events.append({s, d, t});
                                                          });
        QCOMPARE(reply, (Json{{"order_id", 77}, {"size_bytes", 123}}));
        QVERIFY(leftover_upload_folders().isEmpty());

        const auto inits = service().requests_to("/api/upload/init");
        QCOMPARE(inits.size(), 1);
        const Json init = *inits[0].json();
        QCOMPARE(Json(init.items().begin().key()), Json("client_id"));
        // The texts are compared so that the order of the keys counts too. The file name contains
        // the current time, so it is taken from the request itself here and checked against a
        // pattern further down.
        QCOMPARE(init.dump(), Json({{"client_id", "c-1"}, {"filename", init["filename"]}, {"total_chunks", 2}}).dump());
        const QString filename = QString::fromStdString(init["filename"].get<std::string>());
        QVERIFY2(QRegularExpression("^Иван_Петров_\\d{8}_\\d{6}\\.zip$").match(filename).hasMatch(), qPrintable(filename));

        const auto chunks = service().requests_to("/api/upload/chunk");
        QCOMPARE(chunks.size(), 2);
        // Appending the chunks' data in the order of arrival must give back a readable archive,
        // which shows that no byte was lost or repeated at the cut.
        const QString reassembled = _work.path() + "/reassembled.zip";
        QFile out(reassembled);
        QVERIFY(out.open(QIODevice::WriteOnly));
        for (int i = 0; i < 2; ++i) {
            const auto &c = chunks[i];
            QCOMPARE(c.header("Content-Length").toLongLong(), c.body.size());
            QVERIFY(c.header("User-Agent").isEmpty());
            QCOMPARE(c.part("upload_id")->data, QByteArray("u-1"));
            QCOMPARE(c.part("chunk_index")->data, QByteArray::number(i));
            QCOMPARE(QString::fromUtf8(c.part("chunk")->filename), filename + QStringLiteral(".part000%1").arg(i));
            QCOMPARE(c.part("chunk")->content_type, QByteArray("application/octet-stream"));
            out.write(c.part("chunk")->data);
        }
        QCOMPARE(chunks[0].part("chunk")->data.size(), core::CHUNK_SIZE);
        out.close();
        const std::optional<QList<ZipReadEntry>> entries_read = testsupport::zip_read(reassembled);
        QVERIFY(entries_read);
        const QList<ZipReadEntry> &entries = *entries_read;
        QMap<QString, QByteArray> got;
        for (const ZipReadEntry &e : entries)
            got[e.name] = e.data;
        QCOMPARE(got.keys(), (QStringList{"book1/001-01.jpg", "book1/1р/001-00.jpg", "canvas1/A3/big.jpg"}));
        QVERIFY(got["canvas1/A3/big.jpg"] == big);

        const auto finishes = service().requests_to("/api/upload/finish");
        QCOMPARE(finishes.size(), 1);
        QCOMPARE(finishes[0].json()->dump(), Json({{"upload_id", "u-1"},
                                                   {"price_total", 900},
                                                   {"order_name", "Лето"},
                                                   {"comment", nullptr},
                                                   {"items", Json::array({Json{{"type", "canvas"},
                                                                               {"folder_name", "A3"},
                                                                               {"quantity", 1},
                                                                               {"unit_price", 900},
                                                                               {"total_price", 900}}})}})
                                                 .dump());

        // make_tree stores a file's path as its content, and both page paths are 19 characters
        // long, so the two small files add 38 bytes to the photo's size.
        const qint64 source_total = big.size() + QByteArray("book_001/001-00.jpg").size() * 2;
        const qint64 archive_size = QFileInfo(reassembled).size();
        QList<Event> archive_events, rest;
        // Archive events are set apart because the files can finish in any order. Only their
        // number, their last call and their place before the other stages are fixed, while the
        // remaining events must match exactly.
        for (const Event &e : events)
            (e.stage == "archive" ? archive_events : rest).append(e);
        QCOMPARE(archive_events.size(), 3);
        QCOMPARE(archive_events.last(), (Event{"archive", source_total, source_total}));
        QCOMPARE(events.mid(0, 3), archive_events);
        QCOMPARE(rest, (QList<Event>{{"split", core::CHUNK_SIZE, archive_size},
                                     {"split", archive_size, archive_size},
                                     {"upload", 1, 2},
                                     {"upload", 2, 2},
                                     {"finish", 1, 1}}));
    }

    void finish_payload_data()
    {
        QTest::addColumn<QByteArray>("order_info"); // "none": no order information
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("none") << QByteArray("none")
                              << q("{'upload_id':'u-1','price_total':null,'order_name':null,'comment':null,'items':[]}");
        QTest::newRow("empty") << QByteArray("{}")
                               << q("{'upload_id':'u-1','price_total':null,'order_name':null,'comment':null,'items':[]}");
        // The type loses its blanks, the quantity becomes a number and session_id is dropped. A
        // price_total that was not given is still sent, as null.
        QTest::newRow("items without price_total")
            << q("{'items':[{'type':' photo ','folder_name':'10x15','quantity':'3','session_id':'s'}],'order_name':'A'}")
            << q("{'upload_id':'u-1','price_total':null,'order_name':'A','comment':null,'items':[{'type':'photo','folder_name':'10x15','quantity':3}]}");
        // Only the items are converted. The order's own fields go out as they came, so a total
        // given as text stays text.
        QTest::newRow("values passed unconverted")
            << q("{'comment':'к','price_total':'1500','items':[]}")
            << q("{'upload_id':'u-1','price_total':'1500','order_name':null,'comment':'к','items':[]}");
    }

    void finish_payload()
    {
        QFETCH(QByteArray, order_info);
        QFETCH(QByteArray, payload);
        // A missing order and an empty one take different routes into the upload, yet both must
        // lead to the same payload with nulls and an empty list.
        const std::optional<Json> info = order_info == "none" ? std::nullopt : core::json_parse(order_info);
        core::upload_order_from_folder(small_order(), "c-1", "x", info);
        const auto finishes = service().requests_to("/api/upload/finish");
        QCOMPARE(finishes.size(), 1);
        QCOMPARE(finishes[0].json()->dump(), core::json_parse(payload)->dump());
    }

    void upload_without_progress_callback_reports_nothing()
    {
        // An empty customer name and an absent callback go through the whole upload together. The
        // file name then starts with "client_".
        const Json reply = core::upload_order_from_folder(small_order(), "c-1", "");
        QCOMPARE(reply["order_id"], Json(77));
        const QString filename = QString::fromStdString((*service().requests_to("/api/upload/init")[0].json())["filename"]);
        QVERIFY(filename.startsWith("client_"));
        QVERIFY(leftover_upload_folders().isEmpty());
    }

    void upload_failures_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("error"); // ends with "*": a prefix
        // Shows how far the upload came: 0 means the chunks never started, and 1 means the single
        // chunk of the small order went out. The 1 in the rows where the chunk itself fails also
        // shows that it is not sent a second time.
        QTest::addColumn<int>("chunks_sent");

        QTest::newRow("init 500 with detail") << QByteArray("/api/upload/init") << Reply::json(Json{{"detail", "boom"}}, 500)
                                              << "/api/upload/init: HTTP 500: boom" << 0;
        QTest::newRow("init 400 without detail") << QByteArray("/api/upload/init") << Reply::text("bad request", 400)
                                                 << "/api/upload/init: HTTP 400: bad request" << 0;
        QTest::newRow("init without upload_id") << QByteArray("/api/upload/init") << Reply::json(Json{{"id", 1}})
                                                << "/api/upload/init: reply has no upload_id" << 0;
        // An upload_id with a line break is refused as soon as it arrives, before it is put into a
        // multipart request.
        QTest::newRow("init upload_id with line break")
            << QByteArray("/api/upload/init") << Reply::json(Json{{"upload_id", "a\r\nb"}})
            << "/api/upload/init: upload_id holds a line break" << 0;
        QTest::newRow("init not JSON") << QByteArray("/api/upload/init") << Reply::text("<html>") << "*" << 0;
        QTest::newRow("chunk 413") << QByteArray("/api/upload/chunk") << Reply::text("<h1>413</h1>", 413, "text/html")
                                   << "Server error 413: <h1>413</h1>" << 1;
        QTest::newRow("chunk 200 empty") << QByteArray("/api/upload/chunk") << Reply::text("", 200) << "Network error: *" << 1;
        QTest::newRow("finish 500") << QByteArray("/api/upload/finish") << Reply::json(Json{{"detail", "nope"}}, 500)
                                    << "/api/upload/finish: HTTP 500: nope" << 1;
        // A detail that is not text is written out as JSON with a blank after the colon, so the
        // message still shows what the service said.
        QTest::newRow("finish detail object")
            << QByteArray("/api/upload/finish") << Reply::json(Json{{"detail", {{"x", 1}}}}, 422)
            << "/api/upload/finish: HTTP 422: {\"x\": 1}" << 1;
    }

    void upload_failures()
    {
        QFETCH(QByteArray, path);
        QFETCH(Reply, reply);
        QFETCH(QString, error);
        QFETCH(int, chunks_sent);
        service().set_reply("POST", path, reply);
        QList<Event> events;
        QString got;
        QString err_text;
        {
            // The capture ends with this block, before the checks, so their own output is not
            // caught along with the upload's.
            testsupport::StreamCapture capture(stderr);
            try {
                core::upload_order_from_folder(small_order(), "c-1", "x", Json{{"items", Json::array()}, {"price_total", 5}},
                                               [&](const QString &s, qint64 d, qint64 t) {
                                                   events.append({s, d, t});
                                               });
                QFAIL("the upload did not fail");
            } catch (const std::runtime_error &e) {
                got = QString::fromUtf8(e.what());
            }
            err_text = capture.text();
        }
        if (error.endsWith('*'))
            QVERIFY2(got.startsWith(error.chopped(1)) && !got.isEmpty(), qPrintable(got));
        else
            QCOMPARE(got, error);
        QVERIFY(leftover_upload_folders().isEmpty());
        QCOMPARE(service().requests_to("/api/upload/chunk").size(), chunks_sent);
        // The finish stage is reported only after the service has accepted the order, so a failed
        // upload never shows it.
        for (const Event &e : events)
            QVERIFY(e.stage != "finish");
        // An upload event follows a chunk that was accepted. So only the finish rows have one,
        // while a failed init or chunk has none.
        QCOMPARE(std::count_if(events.begin(), events.end(), [](const Event &e) { return e.stage == "upload"; }),
                 qsizetype(path == "/api/upload/finish" ? 1 : 0));
        // Once the finish fails, the chunks are already with the service, and the log keeps the
        // error together with the complete payload. Earlier failures must not write such lines.
        if (path == "/api/upload/finish") {
            QCOMPARE(err_text, "[FINISH] Ошибка: " + got
                                   + "\n[FINISH] payload: {\"upload_id\": \"u-1\", \"price_total\": 5, "
                                     "\"order_name\": null, \"comment\": null, \"items\": []}\n");
        } else {
            QVERIFY2(!err_text.contains("[FINISH]"), qPrintable(err_text));
        }
    }

    void finish_timeout_grows_with_the_archive_data()
    {
        QTest::addColumn<qint64>("archive_bytes");
        QTest::addColumn<QByteArray>("base_ms"); // VELLUMO_FINISH_TIMEOUT_MS; empty: unset
        QTest::addColumn<int>("timeout_ms");
        // The base is 30000 ms, and each part after the first adds 10000 ms. One byte past a chunk
        // starts a second part and gives 40000, and 78 parts give 30000 + 77 * 10000 = 800000. An
        // archive of 0 bytes gets the base and nothing less.
        QTest::newRow("empty archive") << qint64(0) << QByteArray() << 30000;
        QTest::newRow("one byte") << qint64(1) << QByteArray() << 30000;
        QTest::newRow("exactly one part") << core::CHUNK_SIZE << QByteArray() << 30000;
        QTest::newRow("one byte into the second part") << core::CHUNK_SIZE + 1 << QByteArray() << 40000;
        QTest::newRow("exactly two parts") << 2 * core::CHUNK_SIZE << QByteArray() << 40000;
        QTest::newRow("8.1 GB in 78 parts") << qint64(8106258168LL) << QByteArray() << 800000;
        QTest::newRow("stand-in base, one part") << qint64(5000) << QByteArray("1500") << 1500;
        // The environment variable replaces only the base, not the addition per part: 1500 + 2 *
        // 10000 = 21500. A value that is not a number leaves the base at 30000.
        QTest::newRow("stand-in base, three parts") << 3 * core::CHUNK_SIZE << QByteArray("1500") << 21500;
        QTest::newRow("base not a number") << qint64(5000) << QByteArray("soon") << 30000;
    }
    void finish_timeout_grows_with_the_archive()
    {
        QFETCH(qint64, archive_bytes);
        QFETCH(QByteArray, base_ms);
        QFETCH(int, timeout_ms);
        // The variable is set only for rows that name a value, and it is put back when the
        // optional goes out of scope at the end of the row.
        std::optional<testsupport::ScopedEnv> env;
        if (!base_ms.isEmpty())
            env.emplace("VELLUMO_FINISH_TIMEOUT_MS", base_ms);
        QCOMPARE(core::finish_timeout_ms(archive_bytes), timeout_ms);
    }

    // A finish that went out and got no readable answer is told apart from one the service
    // refused: the order may be stored.
    void unanswered_finish_data()
    {
        QTest::addColumn<Reply>("finish");
        QTest::addColumn<bool>("unanswered");
        Reply late = Reply::json(Json{{"order_id", 77}});
        // The small order has one part, so its time-out is the base alone, set to 1000 ms in the
        // test. A delay of 3000 ms is well past it.
        late.delay_ms = 3000;
        Reply cut = Reply::json(Json{{"order_id", 77}, {"padding", std::string(4000, 'x')}});
        cut.drop = true;
        Reply gone = Reply::json(Json{{"order_id", 77}});
        gone.hang_up = true;
        QTest::newRow("answer after the time-out") << late << true;
        QTest::newRow("connection closed without an answer") << gone << true;
        QTest::newRow("success with a cut-off body") << cut << true;
        // A status of 503 is a clear answer: the service did not take the order. It must therefore
        // end as an ordinary failure and not as one with an open outcome.
        QTest::newRow("refused") << Reply::json(Json{{"detail", "busy"}}, 503) << false;
    }
    void unanswered_finish()
    {
        QFETCH(Reply, finish);
        QFETCH(bool, unanswered);
        const testsupport::ScopedEnv short_finish("VELLUMO_FINISH_TIMEOUT_MS", "1000");
        service().set_reply("POST", "/api/upload/finish", finish);
        QString kind, text, err_text;
        // The starting value of -1 cannot pass the size check below, so the test notices if the
        // error does not carry the archive's size.
        qint64 archive_bytes = -1;
        {
            testsupport::StreamCapture capture(stderr);
            // The handler for the special error stands before the general one because handlers are
            // tried in order. Should the upload go through after all, the kind "answered" matches
            // neither expectation.
            try {
                core::upload_order_from_folder(small_order(), "c-1", "x", Json{{"items", Json::array()}, {"price_total", 5}});
                kind = "answered";
            } catch (const core::FinishUnansweredError &e) {
                kind = "unanswered";
                text = QString::fromUtf8(e.what());
                archive_bytes = e.archive_bytes;
            } catch (const std::runtime_error &e) {
                kind = "failed";
                text = QString::fromUtf8(e.what());
            }
            err_text = capture.text();
        }
        QVERIFY2(kind == (unanswered ? "unanswered" : "failed"), qPrintable(kind + ": " + text));
        QVERIFY(!text.isEmpty());
        // Both kinds of failure leave the error and the payload in the log, since either may call
        // for looking up or repeating the order by hand.
        QVERIFY2(err_text.startsWith("[FINISH] Ошибка: " + text + "\n[FINISH] payload: "), qPrintable(err_text));
        if (unanswered) {
            // The archive of one small file: its local header, data and central directory.
            QVERIFY2(archive_bytes > 22 && archive_bytes < 1000, qPrintable(QString::number(archive_bytes)));
        }
        QVERIFY(leftover_upload_folders().isEmpty());
    }

    // Whether the service holds a sent order, as its history shows it.
    void held_order_data()
    {
        QTest::addColumn<Reply>("history");
        // The values "-" and "[]" differ: the first means that the history could not be read
        // before the send, the second that it was read and held no orders.
        QTest::addColumn<QByteArray>("known");     // order numbers before the send; "-": unknown
        QTest::addColumn<QByteArray>("sent_name"); // JSON
        QTest::addColumn<QString>("held");          // "yes", "no" or "unknown"
        QTest::addColumn<QByteArray>("reply");      // when held
        const auto history = [](const char *orders) { return Reply::json(Json{{"orders", *core::json_parse(q(orders))}}); };
        const char *mixed = "[{'order_id':1002,'order_name':'Лето','price_total':900,'size_bytes':4096},"
                            "{'order_id':1001,'order_name':'Лето','price_total':900,'size_bytes':10}]";
        // Both orders have the right name and total, but 1001 was known before the send, so 1002
        // must be the new one. Its own size is returned and not that of the sent archive.
        QTest::newRow("new order of that name and total")
            << history(mixed) << QByteArray("['1001']") << QByteArray("'Лето'") << "yes"
            << q("{'order_id':1002,'size_bytes':4096}");
        QTest::newRow("only an earlier order") << history(mixed) << QByteArray("['1001','1002']") << QByteArray("'Лето'")
                                               << "no" << QByteArray();
        QTest::newRow("another name") << history(mixed) << QByteArray("['1001']") << QByteArray("'Зима'") << "no"
                                      << QByteArray();
        // The name matches and the order is new, but 901 is not the 900 that was sent, so it
        // belongs to another order.
        QTest::newRow("another total")
            << history("[{'order_id':7,'order_name':'Лето','price_total':901}]") << QByteArray("[]") << QByteArray("'Лето'")
            << "no" << QByteArray();
        // The total before the discount, 900, is what was sent, so it matches although price_total
        // is 810. Blanks around the name are ignored, the order number stays text, and the
        // archive's own 333 bytes fill in for the missing size.
        QTest::newRow("total before the discount, number as text, no size")
            << history("[{'order_id':'A-7','order_name':' Лето ','price_total':810,'price_total_base':900}]")
            << QByteArray("[]") << QByteArray("'Лето'") << "yes" << q("{'order_id':'A-7','size_bytes':333}");
        // A missing name and a null name both match an order that was sent without one. Order 8
        // was known already, which leaves 9.
        QTest::newRow("no name either side")
            << history("[{'order_id':8,'price_total':900,'size_bytes':1},{'order_id':9,'order_name':null,'price_total':900}]")
            << QByteArray("['8']") << QByteArray("null") << "yes" << q("{'order_id':9,'size_bytes':333}");
        QTest::newRow("history not readable")
            << Reply::text("down", 500) << QByteArray("[]") << QByteArray("'Лето'") << "unknown" << QByteArray();
        // A fitting order exists, but without the earlier history it may be an older one just like
        // it, so the answer has to stay open. Saying yes or no could lose the order or send it
        // twice.
        QTest::newRow("history before the send unknown")
            << history(mixed) << QByteArray("-") << QByteArray("'Лето'") << "unknown" << QByteArray();
        // When no order fits at all, the earlier history is not needed, and the answer is a
        // definite no.
        QTest::newRow("history before the send unknown, no order of that name")
            << history(mixed) << QByteArray("-") << QByteArray("'Зима'") << "no" << QByteArray();
    }
    void held_order()
    {
        QFETCH(Reply, history);
        QFETCH(QByteArray, known);
        QFETCH(QByteArray, sent_name);
        QFETCH(QString, held);
        QFETCH(QByteArray, reply);
        service().set_reply("GET", "/api/my-orders", history);
        core::SentOrder sent;
        // Leaving known_ids unset tells core that the earlier history is unknown; an empty list
        // would say that there were no orders. The ids are text here although the history gives
        // numbers, so 1001 has to match "1001".
        if (known != "-") {
            sent.known_ids = QStringList();
            const Json ids = *core::json_parse(q(known.constData()));
            for (const Json &id : ids)
                *sent.known_ids << QString::fromStdString(id.get<std::string>());
        }
        sent.order_name = *core::json_parse(q(sent_name.constData()));
        sent.price_total = 900;
        sent.archive_bytes = 333;
        const core::HeldOrder got = core::held_order("c-1", {sent});
        const QString got_held = got.held == core::Held::Yes ? "yes" : got.held == core::Held::No ? "no" : "unknown";
        QCOMPARE(got_held, held);
        if (held == "yes")
            QCOMPARE(got.reply.dump(), core::json_parse(reply)->dump());
        const auto asked = service().requests_to("/api/my-orders");
        // The history is asked for once, with the client's id; a reply that cannot be read is not
        // asked for again.
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].query_value("client_id"), QByteArray("c-1"));
    }

    void archive_failure_removes_temp_folder()
    {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, core::upload_order_from_folder(_work.path() + "/absent", "c-1", "x"));
        QVERIFY(leftover_upload_folders().isEmpty());
        // The archive is made before the first request, so an order that cannot be read never
        // opens an upload on the service.
        QVERIFY(service().requests().isEmpty());
    }

    // ---- finish items ----

    void finish_items_data()
    {
        QTest::addColumn<QByteArray>("items");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QStringList>("warnings");

        QTest::newRow("not a list") << q("{'type':'book'}") << QByteArray("[]") << QStringList{};
        QTest::newRow("null") << QByteArray("null") << QByteArray("[]") << QStringList{};
        // Elements that are no objects, and objects whose type is missing or blank, vanish without
        // a message. A type that has text but is unknown is reported on standard error, as a later
        // row shows.
        QTest::newRow("numbers and text dropped silently")
            << q("[1, 'photo', null, {'folder_name':'x'}, {'type':'  '}]") << QByteArray("[]") << QStringList{};
        // The output has a fixed order of keys, whatever the order of the input. Keys not on the
        // list are left out, and so is a null, here lamination_type. The text '500' becomes the
        // number 500.
        QTest::newRow("book keys in order, extras dropped")
            << QByteArray(q("[{'total_price':'500','session_id':'s','book_number':2,'lamination_type':null,'type':'book',"
                            "'spreads_count':10,'books_count':1,'folder_name':' book_001 ','format':'20x20','package':'p',"
                            "'spread_type':'s','material':'m','unit_price':500,'extra':1}]"))
            << QByteArray(q("[{'type':'book','folder_name':'book_001','format':'20x20','package':'p','spread_type':'s',"
                            "'material':'m','books_count':1,'spreads_count':10,'unit_price':500,'total_price':500}]"))
            << QStringList{};
        // The comparison of types is case-sensitive, so "Photo" is refused. A refused item does
        // not stop the ones after it.
        QTest::newRow("unknown and case-different types")
            << QByteArray(q("[{'type':'poster','folder_name':'a'},{'type':'Photo','folder_name':'b'},"
                            "{'type':'complex_book','folder_name':'c'}]"))
            << q("[{'type':'complex_book','folder_name':'c'}]")
            << QStringList{"[FINISH] пропущен item с неизвестным type='poster'",
                           "[FINISH] пропущен item с неизвестным type='Photo'"};
        // A folder name must be text that is not blank; the number 5 is not turned into "5". The
        // type in the message is already stripped, so " canvas" appears as 'canvas'.
        QTest::newRow("folder name blank, numeric or missing")
            << q("[{'type':'book','folder_name':'   '},{'type':' canvas','folder_name':5},{'type':'photo'}]")
            << QByteArray("[]")
            << QStringList{"[FINISH] пропущен item без folder_name: type='book'",
                           "[FINISH] пропущен item без folder_name: type='canvas'",
                           "[FINISH] пропущен item без folder_name: type='photo'"};
        // Fractions are cut towards zero, so 99.99 gives 99 and -2.9 gives -2. Text may have
        // blanks around the number but nothing else, so '3 pcs' is dropped, and a boolean does not
        // count as 1. A value that cannot be converted removes its key, not the item.
        QTest::newRow("integer conversions")
            << QByteArray(q("[{'type':'photo','folder_name':'f','books_count':true,'spreads_count':' -12 ','quantity':'3 pcs',"
                            "'unit_price':99.99,'total_price':-2.9}]"))
            << q("[{'type':'photo','folder_name':'f','spreads_count':-12,'unit_price':99,'total_price':-2}]") << QStringList{};
        QTest::newRow("integers refused")
            << QByteArray(q("[{'type':'photo','folder_name':'f','quantity':'12.5','unit_price':[1],"
                            "'total_price':{'a':1},'books_count':'abc'}]"))
            << q("[{'type':'photo','folder_name':'f'}]") << QStringList{};
        // The largest 64-bit number is accepted and one more is refused, so nothing wraps around.
        // The smallest, -9223372036854775808, is left out as well. Digits of other scripts count:
        // the Arabic-Indic text reads as 31.
        QTest::newRow("integer texts at the 64-bit edge and in other scripts")
            << QByteArray(q("[{'type':'photo','folder_name':'f','books_count':'9223372036854775807',"
                            "'spreads_count':'٣١','quantity':'9223372036854775808',"
                            "'unit_price':'-9223372036854775808','total_price':'+99999999999999999999'}]"))
            << q("[{'type':'photo','folder_name':'f','books_count':9223372036854775807,'spreads_count':31}]") << QStringList{};
        // A number becomes its text, and a list becomes compact JSON text. After q() has replaced
        // the apostrophes, the expected string holds [1, {"a": "б"}], with blanks after the
        // separators and the Cyrillic letter unescaped. Stripping also removes a no-break space.
        QTest::newRow("text forms")
            << QByteArray(q("[{'type':'photo','folder_name':'f','package_name':7,'spread_distribution':[1, {'a': 'б'}],"
                            "'paper_type':'\\u00a0fuji_glossy\\t\\n'}]"))
            << QByteArray(
                   q("[{'type':'photo','folder_name':'f','package_name':'7','spread_distribution':'[1, {\\'a\\': \\'б\\'}]',"
                     "'paper_type':'fuji_glossy'}]"))
            << QStringList{};
        QTest::newRow("spread distribution as text is stripped")
            << q("[{'type':'book','folder_name':'f','spread_distribution':'  1,2  '}]")
            << q("[{'type':'book','folder_name':'f','spread_distribution':'1,2'}]") << QStringList{};
    }

    void finish_items()
    {
        QFETCH(QByteArray, items);
        QFETCH(QByteArray, expected);
        QFETCH(QStringList, warnings);
        Json got;
        QString err;
        {
            // The warnings go to standard error and not into the result, so they are captured only
            // around the call itself.
            testsupport::StreamCapture capture(stderr);
            got = core::_finish_items(*core::json_parse(items));
            err = capture.text();
        }
        // Comparing the dumped text checks the order of the keys and keeps a number apart from the
        // same number as text.
        QCOMPARE(got.dump(), core::json_parse(expected)->dump());
        // One line per skipped item, in the order of the items, with a line break after the last.
        // Without warnings nothing at all may be written.
        QCOMPARE(err, warnings.isEmpty() ? QString() : warnings.join('\n') + '\n');
    }
};

// The guiless main gives the tests a QCoreApplication, which QProcess and networking need, without
// a display. The moc output is included at the end because the class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestUploader)
#include "test_uploader.moc"

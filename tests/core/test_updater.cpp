// The update check, the verified download and unpacking of a package, and the hand-over to the
// updater program, against the fake service on loopback.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <csignal>
#include <langinfo.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs_util.h"
#include "core/updater.h"
#include "service_test.h"

using core::Json;
using testsupport::Reply;
using testsupport::ZipEntry;

// QFETCH and addColumn carry cell values in a QVariant, which needs these types declared as
// metatypes.
Q_DECLARE_METATYPE(Json)
Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(QList<ZipEntry>)

namespace {

// Gives 64 lower-case hex digits, the form in which the refusal messages quote a digest.
QString sha_of(const QByteArray &b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

// lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
// permission bits, and -1 for a path that cannot be read equals no mode a test expects.
int mode_of(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Turns the outcome of a call into text that a single comparison can judge: the message of an
// UpdateError, or the fixed text in brackets when none came. Any other exception passes through
// and fails the test, so an error of the wrong kind cannot be taken for the expected one.
QString update_error(const std::function<void()> &call)
{
    try {
        call();
    } catch (const core::UpdateError &e) {
        return e.message();
    }
    return QStringLiteral("(no UpdateError)");
}

// Holds the code apply_update wanted to end the process with; -1 means it never got that far. It
// outlives a test, so each test that reads it sets it to -1 first.
int g_exit_code = -1;
// Put in place of the real exit by initTestCase(). Because it returns, apply_update returns as
// well and the test can go on to look at the result.
void record_exit(int code) { g_exit_code = code; }

using testsupport::crc32_of;

// One entry of a ZIP archive written byte by byte, so that its headers can say what a tool
// never would.
struct RawEntry {
    QByteArray name;
    QByteArray data;
    bool deflate = false;
    // Signed and 64 bits wide so that -1 lies outside the range of real check sums, every 32-bit
    // value of which can then be asked for.
    qint64 crc = -1;         // what both headers give as the check sum; -1: the right one
    qint64 central_crc = -1; // what the central directory alone gives; -1: as crc
    // Only the uncompressed size can be made to lie. The compressed size in both headers always
    // matches the bytes written, so a reader still finds the next entry.
    qint64 size = -1;        // the declared size of the bytes; -1: the right one
    quint16 flags = 0x0800;  // bit 11: the name is UTF-8
    // The full Unix mode with the file type: 0100755 is a regular file, 040755 a folder and
    // 0120777 a symbolic link whose data is its target.
    quint32 mode = 0100755;
    QByteArray local_name{};  // what the local header alone gives as the name; empty: as name
    QByteArray local_extra{}; // the local header's extra fields
};

// Builds the archive in two buffers at once: each entry appends its local header and bytes to body
// and its directory record to central. The two are then joined and closed with the end record.
// Since the headers are filled separately, an entry can say one thing in its local header and
// another in the directory. No entries at all gives just the end record.
QByteArray raw_zip(const QList<RawEntry> &entries)
{
    // ZIP numbers are little-endian, so the lowest byte goes first: 0x0314 in two bytes becomes 14
    // 03.
    const auto le = [](QByteArray &to, quint64 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            to.append(char((value >> (8 * i)) & 0xFF));
    };
    QByteArray body, central;
    for (const RawEntry &e : entries) {
        // qCompress gives a zlib stream after its own four-byte length: the raw deflate data lies
        // between the two-byte zlib header and the four-byte Adler-32 at the end.
        const QByteArray packed = e.deflate ? qCompress(e.data, 9) : QByteArray();
        // The front to skip is 4 + 2 = 6 bytes, and with the 4 at the end 10 bytes go in all: a
        // packed result of 50 bytes leaves 40 of raw deflate data.
        const QByteArray stored = e.deflate ? packed.mid(6, packed.size() - 10) : e.data;
        // The check sum covers the uncompressed data, also for a deflated entry.
        const quint32 crc = e.crc >= 0 ? quint32(e.crc) : crc32_of(e.data);
        // Falls back to the local header's value, so a wrong crc shows up in both places unless
        // central_crc is given as well.
        const quint32 central_crc = e.central_crc >= 0 ? quint32(e.central_crc) : crc;
        const quint32 size = e.size >= 0 ? quint32(e.size) : quint32(e.data.size());
        const quint16 method = e.deflate ? 8 : 0;
        // Taken before the header is appended, because the directory record must point at the
        // first byte of its local header.
        const quint32 offset = quint32(body.size());
        le(body, 0x04034b50, 4);
        le(body, 20, 2);
        le(body, e.flags, 2);
        le(body, method, 2);
        le(body, 0, 2);      // time
        // The DOS date packs year, month and day: (2024 - 1980) << 9 is 0x5800, 1 << 5 is 0x20 and
        // the day is 1, together 0x5821.
        le(body, 0x5821, 2); // 2024-01-01
        le(body, crc, 4);
        le(body, quint32(stored.size()), 4);
        le(body, size, 4);
        // The replacement name goes into the local header only; the directory record further down
        // keeps e.name. That is how an entry gets two different names.
        const QByteArray local_name = e.local_name.isEmpty() ? e.name : e.local_name;
        le(body, quint32(local_name.size()), 2);
        le(body, quint32(e.local_extra.size()), 2);
        body += local_name + e.local_extra + stored;
        le(central, 0x02014b50, 4);
        // The high byte, 3, names Unix as the system, which tells a reader that the upper half of
        // the external attributes is a Unix mode.
        le(central, 0x0314, 2); // made on Unix
        le(central, 20, 2);
        le(central, e.flags, 2);
        le(central, method, 2);
        le(central, 0, 2);
        le(central, 0x5821, 2);
        le(central, central_crc, 4);
        le(central, quint32(stored.size()), 4);
        le(central, size, 4);
        le(central, quint32(e.name.size()), 2);
        // Lengths of the extra field and comment, the disk number and the internal attributes. The
        // extra length stays 0 even when local_extra is set, so the directory shows no trace of
        // that field.
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, 0, 2);
        // The mode fills the upper 16 of the 32 attribute bits: a link's 0120777 is 0xA1FF and is
        // written as 0xA1FF0000.
        le(central, quint64(e.mode) << 16, 4);
        le(central, offset, 4);
        central += e.name;
    }
    QByteArray zip = body + central;
    le(zip, 0x06054b50, 4);
    le(zip, 0, 4);
    // The count is given twice, once for this disk and once for the whole archive, which are the
    // same in a single-part ZIP.
    le(zip, quint32(entries.size()), 2);
    le(zip, quint32(entries.size()), 2);
    le(zip, quint32(central.size()), 4);
    // The directory starts right behind the entries, so its offset equals the size of body. It
    // sits 16 bytes into the end record, where a later test changes it.
    le(zip, quint32(body.size()), 4);
    // The length of the archive comment. With none, the end record is 4 + 4 + 2 + 2 + 4 + 4 + 2 =
    // 22 bytes long.
    le(zip, 0, 2);
    return zip;
}

// The process's locale for one test, put back afterwards: what a package holds must not depend
// on it. C is the locale of a user whose environment names none, with ASCII as its character set.
class ProcessLocale {
public:
    // setlocale returns a pointer to storage that its next call may overwrite, so the old name is
    // copied into _old before the body sets the new locale.
    explicit ProcessLocale(const QByteArray &name) : _old(std::setlocale(LC_ALL, nullptr))
    {
        _ok = std::setlocale(LC_ALL, name.constData()) != nullptr;
    }
    // Runs when the scope is left, also through a failed QVERIFY, so one test's locale cannot leak
    // into the next.
    ~ProcessLocale() { std::setlocale(LC_ALL, _old.constData()); }
    bool ok() const { return _ok; }
    // A copy would put the old locale back a second time, perhaps after another test has set its
    // own.
    ProcessLocale(const ProcessLocale &) = delete;
    ProcessLocale &operator=(const ProcessLocale &) = delete;

private:
    QByteArray _old;
    bool _ok = false;
};

// One locale with ASCII and one with UTF-8 as its character set; tests run their rows under both
// and expect the same result.
const QList<QByteArray> LOCALES = {"C", "C.UTF-8"};

// A folder that holds only limit bytes: a tmpfs of that size mounted in a mount namespace of
// this thread alone (where the system lets the test mount one), or the process's file size limit
// (with SIGXFSZ ignored, so that a write past it fails with EFBIG instead of ending the process).
class SmallDisk {
public:
    // Sets one of the two limits, and ok() tells whether it took. A tmpfs needs rights that many
    // systems withhold, so the caller must ask before relying on it.
    SmallDisk(const QString &dir, qint64 limit, bool as_tmpfs) : _dir(QFile::encodeName(dir)), _tmpfs(as_tmpfs)
    {
        if (as_tmpfs) {
            const QByteArray options = "size=" + QByteArray::number(limit) + ",mode=0755";
            // The order matters: the thread first gets its own mount namespace, then all mounts in
            // it are made private, and only then is the tmpfs mounted. Without the middle step a
            // shared mount could pass the tmpfs on to the rest of the system. The chain stops at
            // the first call that fails and leaves _ok false.
            _ok = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                  && ::mount("tmpfs", _dir.constData(), "tmpfs", 0, options.constData()) == 0;
            return;
        }
        ::getrlimit(RLIMIT_FSIZE, &_old);
        _old_handler = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit keeps its old value, because a process
        // without privileges could not raise it again in the destructor.
        const rlimit small{rlim_t(limit), _old.rlim_max};
        _ok = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    // Undoes only the kind of limit that was set. The tmpfs is unmounted if it was mounted at all,
    // and MNT_DETACH takes it out of the tree even while something in it is still open.
    ~SmallDisk()
    {
        if (_tmpfs) {
            if (_ok)
                ::umount2(_dir.constData(), MNT_DETACH);
            return;
        }
        ::setrlimit(RLIMIT_FSIZE, &_old);
        // The signal's handler comes back after the file size limit is raised, so no moment is
        // left in which a write could end the process.
        std::signal(SIGXFSZ, _old_handler);
    }
    bool ok() const { return _ok; }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

private:
    QByteArray _dir;
    bool _tmpfs;
    bool _ok = false;
    rlimit _old{};
    void (*_old_handler)(int) = SIG_DFL;
};

} // namespace

// Most tests follow one path: zip_of() or raw_zip() makes package bytes, serve() offers them and
// returns the update information, download_update() fetches and unpacks them into "new" in the
// working folder, and apply_update() hands that folder over. Refusals are read through
// update_error(). As a rule, a test of a refusal also checks that no "new" is left, since that
// folder is what a hand-over would start from.
class TestUpdater : public testsupport::ServiceTest {
    Q_OBJECT

    QTemporaryDir _tmp; // the system's temporary folder for the program under test
    // Holds the test's own material, such as made.zip, outside.sh and the hand-over folders. It
    // lies apart from _tmp, so it can show whether something reached beyond the update folder.
    // Both folders last for the whole run, not for one test.
    QTemporaryDir _work;

    // Serves the package bytes at path and returns update information for them.
    Json serve(const QByteArray &bytes, const QByteArray &path = "/pkg/update.zip")
    {
        // A second call with the same path replaces the earlier reply. The digest below is that of
        // these very bytes, so a package gets past the digest check unless a test changes the
        // information afterwards.
        service().set_reply("GET", path, Reply::text(bytes, 200, "application/zip"));
        return Json{{"version", "2.1.0"},
                    {"url", (service().base_url() + path).toStdString()},
                    {"sha256", sha_of(bytes).toStdString()}};
    }

    // A program outside every update folder that a hostile package would like started.
    QString outside_program() const { return _work.path() + QStringLiteral("/outside.sh"); }

    // Each call overwrites the same made.zip and returns its bytes, so several packages can be
    // held at once. Empty bytes mean the archive could not be made; a test that expects a refusal
    // should check for that, or it might pass for the wrong reason.
    QByteArray zip_of(const QList<ZipEntry> &entries)
    {
        const QString path = _work.path() + QStringLiteral("/made.zip");
        QFile::remove(path);
        if (!testsupport::make_zip(path, entries))
            return {};
        return testsupport::read_file(path);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // This slot hides the one of the base class, so that one has to be called by name, and
        // first.
        ServiceTest::initTestCase();
        // QDir::tempPath() reads TMPDIR, so from here on the working folder is created below _tmp
        // and not in the machine's shared temporary folder.
        qputenv("TMPDIR", QFile::encodeName(_tmp.path()));
        core::_exit_after_handover = record_exit;
    }

    // ---- version comparison ----

    void is_newer_data()
    {
        // The remote version is a Json value because it comes from a server and may be no text at
        // all; the local one is always text.
        QTest::addColumn<Json>("remote");
        QTest::addColumn<QString>("local");
        QTest::addColumn<bool>("newer");
        const auto row = [](const char *tag, const Json &remote, const char *local, bool newer) {
            QTest::newRow(tag) << remote << QString::fromUtf8(local) << newer;
        };
        row("2.0.1", "2.0.1", "2.0.0", true);
        row("2.1", "2.1", "2.0.0", true);
        row("2.0.0.1", "2.0.0.1", "2.0.0", true);
        // Versions compare like lists: with an equal beginning the longer one is greater, even if
        // its extra part is zero. The "shorter" row below shows the same rule from the other side.
        row("longer with zero", "2.0.0.0", "2.0.0", true);
        row("leading zero", "2.01.0", "2.0.0", true);
        // What follows the first hyphen is dropped before comparing, so 2.0.1-beta counts as
        // 2.0.1.
        row("suffix ignored", "2.0.1-beta", "2.0.0", true);
        row("bare hyphen", "3.0.0-", "2.0.0", true);
        // Each part is read as an integer that may have blanks around it or a plus sign, which
        // makes this 2.1.0.
        row("blanks and plus", " 2 .+1. 0", "2.0.0", true);
        // Parts compare as numbers; as text "10" would sort before "9".
        row("by value", "10.0.0", "9.9.9", true);
        // The local part is 2 to the power of 64, one more than an unsigned 64-bit integer holds.
        // Parsing into such a type would overflow, so parts must be compared at any length.
        row("beyond 64 bits", "2.99999999999999999999999", "2.18446744073709551616", true);
        row("same", "2.0.0", "2.0.0", false);
        row("shorter", "2.0", "2.0.0", false);
        // Without its suffix this is 2.0.0 and equal to the local version, so a release candidate
        // is not offered over its own release or the other way round.
        row("rc of same", "2.0.0-rc1", "2.0.0", false);
        row("older", "1.9.9", "2.0.0", false);
        row("v prefix", "v2.1.0", "2.0.0", false);
        row("letter part", "2.1.x", "2.0.0", false);
        row("empty part", "2..1", "2.0.0", false);
        row("empty text", "", "2.0.0", false);
        // Cutting at the first hyphen leaves nothing here, and an empty version is never newer.
        row("leading hyphen", "-2.1", "2.0.0", false);
        // A JSON number is refused although its digits would read as 2.1.
        row("number", 2.1, "2.0.0", false);
        row("null", nullptr, "2.0.0", false);
        // Together with the next two rows: an unreadable local version behaves as 0.0.0, so 0.0.1
        // is offered and 0.0.0 is not.
        row("unreadable local, 0.0.1", "0.0.1", "abc", true);
        row("unreadable local, 1.0.0", "1.0.0", "abc", true);
        row("unreadable local, 0.0.0", "0.0.0", "abc", false);
    }

    void is_newer()
    {
        QFETCH(Json, remote);
        QFETCH(QString, local);
        QFETCH(bool, newer);
        QCOMPARE(core::_is_newer(remote, local.toStdString()), newer);
    }

    // ---- check ----

    void check_update_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<QString>("failure"); // a piece of the reason; empty: no failure
        // The extra key has no meaning to the check and must still reach the caller.
        const Json newer = {{"version", "2.1.0"}, {"url", "https://x/p.zip"}, {"sha256", "ab"}, {"extra", 1}};
        QTest::newRow("newer") << Reply::json(newer) << true << QString();
        QTest::newRow("mandatory") << Reply::json(Json{{"version", "3.0"}, {"mandatory", true}}) << true << QString();
        QTest::newRow("only version") << Reply::json(Json{{"version", "2.0.1"}}) << true << QString();
        QTest::newRow("same") << Reply::json(Json{{"version", "2.0.0"}}) << false << QString();
        // A readable answer without a version means there is nothing to offer; it is not reported
        // as a failure.
        QTest::newRow("no version") << Reply::json(Json{{"url", "https://x"}}) << false << QString();
        // The body would offer 9.0, but an error status wins over it.
        QTest::newRow("status 500") << Reply::json(Json{{"version", "9.0"}}, 500) << false << QString("500");
        QTest::newRow("html") << Reply::text("<html>9.0</html>", 200, "text/html") << false
                              << QString("ответ сервера не читается");
        QTest::newRow("empty body") << Reply::text("", 200) << false << QString("ответ сервера не читается");
        QTest::newRow("list") << Reply::text("[1]", 200) << false << QString("ответ сервера не читается");
        // One byte that is not UTF-8 makes the whole answer unreadable, although the rest of it is
        // well formed.
        QTest::newRow("not utf-8") << Reply::text("{\"version\": \"9.0\xff\"}", 200) << false
                                   << QString("ответ сервера не читается");
    }

    void check_update()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, offered);
        QFETCH(QString, failure);
        service().set_reply("GET", "/api/check-update", reply);
        QString why;
        // The second argument is the time-out in seconds; the reason for a failure comes back
        // through the pointer.
        const std::optional<Json> info = core::check_update("2.0.0", 5, &why);
        QCOMPARE(info.has_value(), offered);
        if (offered)
            QCOMPARE(*info, Json::parse(reply.body.toStdString())); // handed on whole
        QCOMPARE(why.isEmpty(), failure.isEmpty());
        // An empty piece is contained in any text, so for rows without a failure this proves
        // nothing and the comparison before it does the work.
        QVERIFY2(why.contains(failure), qPrintable(why));
        const auto reqs = service().requests_to("/api/check-update");
        // Exactly one request, so a failed check is not repeated on its own.
        QCOMPARE(reqs.size(), 1);
        QCOMPARE(reqs[0].method, QByteArray("GET"));
        QCOMPARE(reqs[0].header("User-Agent"), QByteArray("Vellumo/2.0.0"));
        QVERIFY(reqs[0].body.isEmpty() && reqs[0].query.isEmpty());
    }

    void check_time_out_says_why()
    {
        Reply late = Reply::json(Json{{"version", "9.0"}});
        // The reply comes after 2.5 seconds and the check below waits for 1, so it gives up well
        // before the answer arrives.
        late.delay_ms = 2500;
        service().set_reply("GET", "/api/check-update", late);
        QString why;
        QVERIFY(!core::check_update("anything", 1, &why));
        QCOMPARE(why, QString("сервер не ответил вовремя"));
        // The local version goes into the header as given, even if it is no version number.
        // value(0) yields an empty request instead of crashing if none was made.
        QCOMPARE(service().requests_to("/api/check-update").value(0).header("User-Agent"), QByteArray("Vellumo/anything"));
    }

    // ---- download ----

    void download_reports_blocks_and_unpacks_with_permission_bits()
    {
        // The entries cover what a package may hold: a program, a folder, files with different
        // permission bits and two links. The second link climbs out of lib and back in, which is
        // allowed because it ends inside the package.
        const QByteArray script = "#!/bin/sh\necho hi\n";
        const QByteArray bytes = zip_of({{"updater.exe", script, 0755},
                                         {"lib/", {}, 0755},
                                         {"lib/data.bin", QByteArray(30000, 'd'), 0640},
                                         {"readme.txt", "текст", 0644},
                                         {"current", {}, 0, "lib/data.bin"},
                                         {"lib/back", {}, 0, "../lib/./data.bin"}});
        QVERIFY(!bytes.isEmpty());
        Json info = serve(bytes);
        // Blanks and upper case around a right digest do not spoil it.
        info["sha256"] = ("  " + sha_of(bytes).toUpper() + " ").toStdString();

        // Whatever an earlier package left is gone before this one arrives.
        const QString work = core::update_work_dir();
        QVERIFY(testsupport::write_file(work + "/new/stale.txt", "old"));
        QVERIFY(testsupport::write_file(work + "/Vellumo_1.0.zip", "old"));

        QList<QPair<qint64, qint64>> calls;
        // The callback gets the bytes done and the total; each call is recorded for the comparison
        // below.
        const QString fresh = core::download_update(info, [&](qint64 d, qint64 t) { calls.append({d, t}); });
        QCOMPARE(fresh, work + "/new");
        QList<QPair<qint64, qint64>> expected;
        // One call comes before each block of 8192 bytes and a last one reports the end. For a
        // package of 20000 bytes that is 0, 8192, 16384 and 20000, each with 20000 as the total.
        for (qint64 at = 0; at < bytes.size(); at += 8192)
            expected.append({at, qint64(bytes.size())});
        expected.append({qint64(bytes.size()), qint64(bytes.size())});
        QCOMPARE(calls, expected);

        // The complete list shows that both stale files are gone and that the downloaded archive
        // stays beside the unpacked folder.
        QCOMPARE(testsupport::list_files(work), (QStringList{"Vellumo_2.1.0.zip", "new/current", "new/lib/back",
                                                             "new/lib/data.bin", "new/readme.txt", "new/updater.exe"}));
        QCOMPARE(testsupport::read_file(fresh + "/updater.exe"), script);
        QCOMPARE(mode_of(fresh + "/updater.exe"), 0755);
        QCOMPARE(mode_of(fresh + "/lib/data.bin"), 0640);
        QCOMPARE(mode_of(fresh + "/readme.txt"), 0644);
        QCOMPARE(QFileInfo(fresh + "/current").symLinkTarget(), QFileInfo(fresh + "/lib/data.bin").absoluteFilePath());
        // Reading through the link proves that its target resolves on disk and that the link is
        // not just there by name.
        QCOMPARE(testsupport::read_file(fresh + "/lib/back"), QByteArray(30000, 'd'));
        QCOMPARE(testsupport::read_file(fresh + "/readme.txt"), QByteArray("текст"));
        // The working folder lies in a folder of this user alone.
        QCOMPARE(mode_of(QFileInfo(work).path()), 0700);
        QCOMPARE(mode_of(work), 0700);
    }

    void refusals_before_download_data()
    {
        QTest::addColumn<Json>("info");
        QTest::addColumn<QString>("message");
        // A well-formed digest, so that the rows with a bad address can only be refused for the
        // address.
        const std::string sha(64, 'a');
        QTest::newRow("no url") << Json{{"sha256", sha}} << QString("URL обновления не указан");
        QTest::newRow("empty url") << Json{{"url", ""}, {"sha256", sha}} << QString("URL обновления не указан");
        QTest::newRow("null url") << Json{{"url", nullptr}, {"sha256", sha}} << QString("URL обновления не указан");
        QTest::newRow("no sha256") << Json{{"url", "https://example.org/p.zip"}}
                                   << QString("Обновление без контрольной суммы SHA-256 не устанавливается");
        // Blanks are trimmed first, so a digest made of nothing else counts as absent.
        QTest::newRow("blank sha256") << Json{{"url", "https://example.org/p.zip"}, {"sha256", "  "}}
                                      << QString("Обновление без контрольной суммы SHA-256 не устанавливается");
        // Plain http is refused for a foreign host, whereas the other tests download from the fake
        // service on loopback without complaint.
        QTest::newRow("plain http elsewhere") << Json{{"url", "http://example.org/p.zip"}, {"sha256", sha}}
                                              << QString("Ошибка скачивания: небезопасный адрес обновления (нужен https://): "
                                                         "http://example.org/p.zip");
        QTest::newRow("file url") << Json{{"url", "file:///etc/passwd"}, {"sha256", sha}}
                                  << QString("Ошибка скачивания: небезопасный адрес обновления (нужен https://): "
                                             "file:///etc/passwd");
    }

    void refusals_before_download()
    {
        QFETCH(Json, info);
        QFETCH(QString, message);
        const QString keep = core::update_work_dir() + "/keep.txt";
        QVERIFY(testsupport::write_file(keep, "x"));
        QCOMPARE(update_error([&] { core::download_update(info); }), message);
        QVERIFY(QFile::exists(keep)); // refused before the folder was touched
        // These refusals come from the information alone, before any connection to the service.
        QVERIFY(service().requests().isEmpty());
    }

    void redirects_are_checked_hop_by_hop()
    {
        const QByteArray bytes = zip_of({{"a.txt", "a"}});
        Json info = serve(bytes, "/pkg/real.zip");
        // The Location is a bare path, so the download has to resolve it against the address it
        // came from.
        Reply to_real = Reply::text("", 302);
        to_real.headers = {{"Location", "/pkg/real.zip"}};
        service().set_reply("GET", "/pkg/moved.zip", to_real);
        info["url"] = (service().base_url() + "/pkg/moved.zip").toStdString();
        QCOMPARE(testsupport::list_files(core::download_update(info)), QStringList{"a.txt"});

        // The first address passes the check here; the refusal has to come from checking the
        // address that the redirect names, and the message quotes that one.
        Reply away = Reply::text("", 302);
        away.headers = {{"Location", "http://example.org/evil.zip"}};
        service().set_reply("GET", "/pkg/away.zip", away);
        info["url"] = (service().base_url() + "/pkg/away.zip").toStdString();
        QCOMPARE(update_error([&] { core::download_update(info); }),
                 "Ошибка скачивания: небезопасный адрес обновления (нужен https://): http://example.org/evil.zip");
        // The successful download above left a "new" folder. Its absence now shows that the second
        // attempt cleared it before failing, so an old package cannot be handed over as the new
        // one.
        QVERIFY(!QFileInfo::exists(core::update_work_dir() + "/new"));
    }

    void wrong_digest_is_refused_and_deleted()
    {
        const QByteArray bytes = zip_of({{"updater.exe", "x", 0755}});
        Json info = serve(bytes);
        // Given in upper case, while the message is expected to show it in lower case, the form
        // used for comparing.
        const QString wrong = QString(64, 'A');
        info["sha256"] = wrong.toStdString();
        QCOMPARE(update_error([&] { core::download_update(info); }),
                 "SHA-256 не совпал.\nОжидался: " + wrong.toLower() + "\nПолучен: " + sha_of(bytes));
        // Neither the archive with the wrong digest nor anything unpacked from it remains.
        QCOMPARE(testsupport::list_files(core::update_work_dir()), QStringList());
    }

    void download_failures_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("status 404") << Reply::text("nope", 404)
                                    << QString("Ошибка скачивания: сервер ответил ошибкой HTTP 404");
        Reply slow = Reply::text("late", 200);
        // Four seconds of silence against the stall limit of one second that the test sets.
        slow.delay_ms = 4000;
        QTest::newRow("stalled") << slow << QString("Ошибка скачивания: ");
        // The digest of these bytes is right, so this row gets through the download and fails only
        // at unpacking, as the other prefix shows.
        QTest::newRow("not a zip") << Reply::text("plain text, no archive", 200) << QString("Ошибка распаковки: ");
    }

    void download_failures()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, prefix);
        // Called for the digest that matches the body. The plain reply it installs is replaced at
        // once by the row's own, with its status and delay.
        Json info = serve(reply.body);
        service().set_reply("GET", "/pkg/update.zip", reply);
        core::_download_stall_timeout_s = 1;
        const QString message = update_error([&] { core::download_update(info); });
        // The stall limit is global, so it goes back right after the call, before a check can
        // leave the function early.
        core::_download_stall_timeout_s = 30;
        QVERIFY2(message.startsWith(prefix), qPrintable(message));
        QVERIFY(!QFileInfo::exists(core::update_work_dir() + "/new"));
    }

    void progress_error_stops_download()
    {
        const Json info = serve(zip_of({{"a.txt", QByteArray(50000, 'a')}}));
        const QString message = update_error([&] {
            // The opening call reports 0 bytes and passes; the first one that reports progress
            // throws. The exception must end the download and come out as an UpdateError with its
            // text kept.
            core::download_update(info, [](qint64 done, qint64) {
                if (done > 0)
                    throw std::runtime_error("остановлено");
            });
        });
        QCOMPARE(message, QString("Ошибка скачивания: остановлено"));
    }

    void malicious_packages_are_refused_data()
    {
        QTest::addColumn<QList<ZipEntry>>("entries");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("outside"); // what must not appear (relative: to the working folder)
        // A good entry comes before the bad one, so part of the package may be on disk when the
        // refusal comes.
        QTest::newRow("dot-dot") << QList<ZipEntry>{{"ok.txt", "1"}, {"../evil.txt", "x"}}
                                 << QString("путь выходит за папку обновления: ../evil.txt") << QString("evil.txt");
        // Backslashes are turned into slashes before the path is judged, as the path in the
        // message shows; otherwise the whole name would look like one harmless file name.
        QTest::newRow("dot-dot with backslashes")
            << QList<ZipEntry>{{"sub\\..\\..\\evil.txt", "x"}}
            << QString("путь выходит за папку обновления: sub/../../evil.txt") << QString("evil.txt");
        // The absolute path points into a folder the test can write to, so the absence of the file
        // is due to the refusal and not to lacking rights.
        const QString abs = _work.path() + "/abs_evil.txt";
        QTest::newRow("absolute") << QList<ZipEntry>{{abs, "x"}} << QString("абсолютный путь в архиве: " + abs) << abs;
        QTest::newRow("escaping link") << QList<ZipEntry>{{"lib/out", {}, 0, "../../.."}}
                                       << QString("ссылка выходит за папку обновления: lib/out -> ../../..") << QString();
        QTest::newRow("absolute link") << QList<ZipEntry>{{"passwd", {}, 0, "/etc/passwd"}}
                                       << QString("ссылка выходит за папку обновления: passwd -> /etc/passwd") << QString();
        // The link points at the package folder itself, so the file would even land inside.
        // Writing through any link of the package is refused all the same.
        QTest::newRow("write through link")
            << QList<ZipEntry>{{"dir", {}, 0, "."}, {"dir/x.txt", "x"}} << QString("dir/x.txt: ") << QString();
        // Twenty folders, well within the depth bound, but more than the system takes as one path.
        const QString long_name = (QString(250, 'x') + "/").repeated(20) + "f.txt";
        // The name has 20 * 251 + 5 = 5025 characters, over the 4096 bytes Linux takes for a path.
        // The message quotes only its first 120 characters.
        QTest::newRow("path longer than the system takes")
            << QList<ZipEntry>{{"updater.exe", "x", 0755}, {long_name, "x"}}
            << QString("слишком длинный путь в архиве: " + long_name.left(120) + "…") << QString();
        // Each file stays under the bound of 1048576 bytes set by the test, but together they make
        // 1200000: the bound is on the sum.
        QTest::newRow("oversize total") << QList<ZipEntry>{{"a.bin", QByteArray(600000, 'a')},
                                                           {"b.bin", QByteArray(600000, 'b')}}
                                        << QString("распакованное обновление больше 1 МБ") << QString();
    }

    void malicious_packages_are_refused()
    {
        QFETCH(QList<ZipEntry>, entries);
        QFETCH(QString, reason);
        QFETCH(QString, outside);
        const QByteArray bytes = zip_of(entries);
        QVERIFY(!bytes.isEmpty());
        // Lowered so that the oversize row needs about a megabyte instead of gigabytes. It is
        // global and is put back directly after the call.
        core::_max_unpacked_bytes = 1048576;
        const QString message = update_error([&] { core::download_update(serve(bytes)); });
        // The cast comes before the shift because 4 << 30 does not fit an int.
        core::_max_unpacked_bytes = qint64(4) << 30;
        QVERIFY2(message.startsWith("Ошибка распаковки: " + reason), qPrintable(message));
        const QString work = core::update_work_dir();
        QVERIFY(!QFileInfo::exists(work + "/new")); // nothing half-unpacked is left to hand over
        if (!outside.isEmpty())
            QVERIFY(!QFileInfo::exists(outside.startsWith('/') ? outside : work + "/" + outside));
    }

    // The archives written byte by byte below install whole when nothing in them lies: names in
    // UTF-8 with and without the flag that says so, stored and deflated bytes, a folder named twice.
    void sound_hand_made_package_installs()
    {
        // 14 bytes repeated 400 times give 5600 bytes, which deflate shrinks a great deal, so the
        // deflated entry really differs from a stored one.
        const QByteArray data = QByteArray("program bytes ").repeated(400);
        const QByteArray zip = raw_zip({{"updater.exe", "#!/bin/sh\n"},
                                        {.name = "lib/", .data = {}, .mode = 040755},
                                        {.name = "lib/данные.bin", .data = data, .deflate = true},
                                        {.name = "lib/отчёт.txt", .data = "текст", .flags = 0},
                                        {.name = "lib/", .data = {}, .mode = 040755}});
        // The second "lib/" entry is accepted: a folder may be named again, unlike a file.
        const QString fresh = core::download_update(serve(zip));
        QCOMPARE(testsupport::list_files(fresh), (QStringList{"lib/данные.bin", "lib/отчёт.txt", "updater.exe"}));
        QCOMPARE(testsupport::read_file(fresh + "/lib/данные.bin"), data);
        QCOMPARE(testsupport::read_file(fresh + "/lib/отчёт.txt"), QByteArray("текст"));
        QCOMPARE(mode_of(fresh + "/updater.exe"), 0755);
    }

    // What a package holds is what its central directory says, under any locale of the user:
    // names flagged as UTF-8 or not, links with their targets, the permission bits.
    void sound_package_installs_from_its_directory_data()
    {
        // Each locale becomes a row, so a failure names the locale it happened under.
        QTest::addColumn<QByteArray>("locale");
        for (const QByteArray &locale : LOCALES)
            QTest::newRow(locale.constData()) << locale;
    }

    void sound_package_installs_from_its_directory()
    {
        QFETCH(QByteArray, locale);
        const QByteArray data = QByteArray("program bytes ").repeated(400);
        // The data of the last two entries are link targets, marked as such by the mode alone. If
        // the mode were lost they would unpack as small text files, which the checks of the link
        // targets would show.
        const Json info = serve(raw_zip({{"updater.exe", "#!/bin/sh\n"},
                                         {.name = "lib/", .data = {}, .mode = 040750},
                                         {.name = "lib/отчёт.txt", .data = "текст", .mode = 0100640},
                                         {.name = "lib/данные.bin", .data = data, .deflate = true, .flags = 0},
                                         {.name = "текущий", .data = "lib/отчёт.txt", .mode = 0120777},
                                         {.name = "lib/назад", .data = "../lib/данные.bin", .flags = 0, .mode = 0120777}}));
        QString fresh;
        {
            // The inner block limits the foreign locale to the download. The checks after it run
            // under the process's own locale again and can read the Cyrillic names.
            ProcessLocale process_locale(locale);
            QVERIFY(process_locale.ok());
            // Makes sure that the switch took effect: the character set must be UTF-8 for C.UTF-8
            // and something else for C. Otherwise both rows might test the same thing.
            QCOMPARE(QByteArray(nl_langinfo(CODESET)) == "UTF-8", locale.endsWith("UTF-8"));
            QCOMPARE(update_error([&] { fresh = core::download_update(info); }), QString("(no UpdateError)"));
        }
        QCOMPARE(testsupport::list_files(fresh),
                 (QStringList{"lib/данные.bin", "lib/назад", "lib/отчёт.txt", "updater.exe", "текущий"}));
        QCOMPARE(mode_of(fresh + "/updater.exe"), 0755);
        // The folder ends with its own bits from the archive, although files were written into it
        // after its entry.
        QCOMPARE(mode_of(fresh + "/lib"), 0750);
        QCOMPARE(mode_of(fresh + "/lib/отчёт.txt"), 0640);
        QCOMPARE(mode_of(fresh + "/lib/данные.bin"), 0755);
        QCOMPARE(testsupport::read_file(fresh + "/lib/данные.bin"), data);
        // The target is stored relative to the link; symLinkTarget gives it back as an absolute
        // path, so it is compared with the full path of the file.
        QCOMPARE(QFile::symLinkTarget(fresh + "/текущий"), fresh + "/lib/отчёт.txt");
        QCOMPARE(QFile::symLinkTarget(fresh + "/lib/назад"), fresh + "/lib/данные.bin");
        QCOMPARE(testsupport::read_file(fresh + "/текущий"), QByteArray("текст"));
    }

    // A package whose central directory cannot be read is refused whole, never unpacked from the
    // local headers (which carry no permission bits and no link types).
    void packages_without_a_readable_directory_are_refused_data()
    {
        QTest::addColumn<QByteArray>("zip");
        const QByteArray sound = raw_zip({{"updater.exe", "#!/bin/sh\n"},
                                          {.name = "lib/a.txt", .data = "a", .mode = 0100644},
                                          {.name = "current", .data = "lib/a.txt", .mode = 0120777}});
        // raw_zip() writes no archive comment, so the end record is exactly the last 22 bytes. The
        // next check confirms it by the signature before anything is cut or changed by position.
        const qsizetype end = sound.size() - 22;
        QCOMPARE(sound.mid(end, 4), QByteArray("PK\x05\x06"));
        // Reads from the highest byte down, shifting what it has each time. The cast to uchar
        // keeps a byte above 0x7F from being sign-extended into the higher bits.
        const auto le32 = [&](qsizetype at) {
            quint32 v = 0;
            for (int i = 3; i >= 0; --i)
                v = v << 8 | uchar(sound[at + i]);
            return v;
        };
        const quint32 directory = le32(end + 16);
        // Returns a copy in which only the four bytes of the directory offset differ, so each row
        // has this one defect.
        const auto with_offset = [&](quint32 offset) {
            QByteArray zip = sound;
            for (int i = 0; i < 4; ++i)
                zip[end + 16 + i] = char(offset >> (8 * i));
            return zip;
        };
        QByteArray signature = sound;
        signature[end + 1] = 'X';
        // Removes the 22 bytes of the end record and the last 10 of the directory, like a download
        // that broke off.
        QTest::newRow("last 32 bytes cut") << sound.left(sound.size() - 32);
        QTest::newRow("end signature byte changed") << signature;
        // An offset that is wrong by a single byte must be noticed, and not repaired by searching
        // for the next signature.
        QTest::newRow("directory offset one past") << with_offset(directory + 1);
        QTest::newRow("directory offset one short") << with_offset(directory - 1);
        QTest::newRow("directory offset zero") << with_offset(0);
        // Keeps every local header and all the data, so a reader that goes from entry to entry
        // could unpack it. It would do so without modes and links, which is why the package has to
        // be refused.
        QTest::newRow("no directory at all") << sound.left(directory);
        QTest::newRow("not a ZIP") << QByteArray("plain text, no archive");
    }

    void packages_without_a_readable_directory_are_refused()
    {
        QFETCH(QByteArray, zip);
        const Json info = serve(zip);
        const QString message = update_error([&] { core::download_update(info); });
        // The check stops at the opening bracket: the technical detail that follows differs from
        // row to row.
        QVERIFY2(message.startsWith("Ошибка распаковки: не читается оглавление архива ZIP (центральный каталог): пакет "
                                    "повреждён, скачан не полностью или не является архивом ZIP ("),
                 qPrintable(message));
        const QString fresh = core::update_work_dir() + "/new";
        QVERIFY(!core::lexists(fresh));
        g_exit_code = -1;
        // The hand-over is tried anyway with the folder the failed download would have made. It
        // has to refuse by itself and must not reach the exit.
        QCOMPARE(update_error([&] { core::apply_update(fresh, info); }), "Папка обновления не найдена: " + fresh);
        QCOMPARE(g_exit_code, -1);
    }

    // A package of no entries is an archive all the same: it unpacks to an empty folder, which
    // the hand-over then refuses for want of the updater program.
    void empty_package_unpacks_to_an_empty_folder()
    {
        const QByteArray empty = raw_zip({});
        // Only the end record, so this is the smallest archive there can be.
        QCOMPARE(empty.size(), 22);
        const Json info = serve(empty);
        const QString fresh = core::download_update(info);
        QVERIFY(QFileInfo(fresh).isDir());
        QCOMPARE(testsupport::list_files(fresh), QStringList());
        // The digest and address are in order here; the empty folder alone is the reason for the
        // refusal.
        QCOMPARE(update_error([&] { core::apply_update(fresh, info); }), "updater.exe не найден в " + fresh);
    }

    // A warning of the reader is no success: bytes that do not match their check sum or their
    // declared size refuse the package, and nothing of it is left to hand over.
    void damaged_entries_are_refused_data()
    {
        QTest::addColumn<QByteArray>("zip");
        QTest::addColumn<QString>("reason");
        const QByteArray data = QByteArray("program bytes ").repeated(400);
        // Puts the damaged entry second, behind a sound updater.exe, so that a file has already
        // been read well when the damage turns up.
        const auto package = [](const RawEntry &damaged) { return raw_zip({{"updater.exe", "#!/bin/sh\n"}, damaged}); };
        // The first number is the check sum worked out from the bytes, the second the one the
        // headers declare. The part after the second colon is the reader's own wording, passed on
        // in the message.
        const QString bad_sum = QStringLiteral("lib/a.bin: повреждённая запись: ZIP bad CRC: 0x%1 should be 0x12345678")
                                    .arg(crc32_of(data), 0, 16);
        const QString bad_size = QStringLiteral("lib/a.bin: повреждённая запись: ZIP uncompressed data is wrong size");
        QTest::newRow("stored, bytes not matching the check sum")
            << package({.name = "lib/a.bin", .data = data, .crc = 0x12345678}) << bad_sum;
        QTest::newRow("deflated, a wrong check sum in both headers")
            << package({.name = "lib/a.bin", .data = data, .deflate = true, .crc = 0x12345678}) << bad_sum;
        // The local header keeps the right sum and only the directory's is wrong, so the
        // disagreement itself is the defect reported.
        QTest::newRow("deflated, the two headers' check sums differ")
            << package({.name = "lib/a.bin", .data = data, .deflate = true, .central_crc = 0x12345678})
            << QString("lib/a.bin: повреждённая запись: Inconsistent CRC32 values");
        // Declares 11200 bytes where 5600 are stored.
        QTest::newRow("stored, declared larger than its bytes")
            << package({.name = "lib/a.bin", .data = data, .size = data.size() * 2}) << bad_size;
        // Declares 100 bytes where the data inflate to 5600; taking the first 100 and stopping
        // there would install a cut file.
        QTest::newRow("deflated, declared smaller than its bytes")
            << package({.name = "lib/a.bin", .data = data, .deflate = true, .size = 100}) << bad_size;
        // The reader would install the local header's name, which Python's zipfile refuses.
        QTest::newRow("the local header names another file")
            << raw_zip({{.name = "updater.exe", .data = "#!/bin/sh\n", .local_name = "evil.so"}})
            << QString("у записи разные имена в оглавлении архива и в её заголовке: updater.exe и evil.so");
        QTest::newRow("the local header's name one byte longer")
            << package({.name = "lib/a.bin", .data = data, .local_name = "lib/a.bin2"})
            << QString("у записи разные имена в оглавлении архива и в её заголовке: lib/a.bin и lib/a.bin2");
        // Info-ZIP's field for a UTF-8 name, whose check sum ties it to the plain name: the reader
        // takes it from the local header, where the directory knows nothing of it.
        QByteArray unicode_path;
        // The field starts with its id 75 70, the length 0x000C and the version 1. The length is
        // 12: 1 for the version, 4 for the check sum and 7 for "evil.so". The count 5 is given
        // because the text contains a zero byte, at which append would otherwise stop.
        unicode_path.append("\x75\x70\x0C\x00\x01", 5);
        // The sum has to be that of the plain name in the header, or a reader would take the field
        // as out of date and ignore it, and the row would test nothing.
        const quint32 name_sum = crc32_of("updater.exe");
        for (int i = 0; i < 4; ++i)
            unicode_path.append(char(name_sum >> (8 * i)));
        unicode_path.append("evil.so");
        QTest::newRow("the local header's Unicode path field names another file")
            << raw_zip({{.name = "updater.exe", .data = "#!/bin/sh\n", .local_extra = unicode_path}})
            << QString("у записи разные имена в оглавлении архива и в её заголовке: updater.exe и evil.so");
    }

    void damaged_entries_are_refused()
    {
        QFETCH(QByteArray, zip);
        QFETCH(QString, reason);
        const QString message = update_error([&] { core::download_update(serve(zip)); });
        // Only the beginning is compared, since the reader's own wording may go on after it.
        QVERIFY2(message.startsWith("Ошибка распаковки: " + reason), qPrintable(message));
        QVERIFY(!core::lexists(core::update_work_dir() + "/new"));
    }

    // A write the disk cannot take is only a warning to libarchive, which then pads the file to
    // its size with a hole: the package is refused instead, naming the file and the reason.
    void package_larger_than_the_disk_is_refused_data()
    {
        QTest::addColumn<bool>("as_tmpfs");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a tmpfs of 1 MiB") << true << QString("на диске не хватает места");
        QTest::newRow("a file size limit of 1 MiB") << false << QString("файл больше, чем позволяет система");
    }

    void package_larger_than_the_disk_is_refused()
    {
        QFETCH(bool, as_tmpfs);
        QFETCH(QString, reason);
        QTemporaryDir small;
        QVERIFY2(small.isValid(), qPrintable(small.errorString()));
        // 16 bytes times 196608 make 3 MiB, three times the limit. Deflated, this repeated text is
        // tiny, so the archive itself fits and only the unpacked file does not.
        const QByteArray big = QByteArray("0123456789abcdef").repeated(3 << 16);
        const Json info = serve(raw_zip({{"updater.exe", "#!/bin/sh\n"}, {.name = "big.bin", .data = big, .deflate = true}}));
        const QByteArray old = qgetenv("TMPDIR");
        // Runs however the function ends, also by the QSKIP or a failed check below, so later
        // tests get their temporary folder back.
        const auto restore = qScopeGuard([&] { qputenv("TMPDIR", old); });
        QString message;
        {
            // Declared in an inner block so that the limit is lifted before the folder it is
            // mounted on is removed.
            SmallDisk disk(small.path(), 1 << 20, as_tmpfs);
            if (!disk.ok())
                QSKIP("the system lets no test mount a tmpfs here; the file size limit row still runs");
            // Set after the limit is in place, so that the working folder is created on the small
            // disk.
            qputenv("TMPDIR", QFile::encodeName(small.path()));
            message = update_error([&] { core::download_update(info); });
            // Looked at while the disk is still there: once a tmpfs is unmounted, everything in it
            // is gone and this check would pass for no reason.
            QVERIFY(!core::lexists(core::update_work_dir() + "/new"));
            // The archive is left in place because the download went well; only the unpacking
            // failed.
            QVERIFY(QFileInfo::exists(core::update_work_dir() + "/Vellumo_2.1.0.zip"));
        }
        // Compared in full: the entry, the reason in plain words and the reader's own words in
        // brackets, with the same frame for both kinds of limit.
        QCOMPARE(message, "Ошибка распаковки: big.bin: не удалось записать файл: " + reason + " (Write failed)");
    }

    // Names are the lab's own and UTF-8: any other bytes refuse the package, named so that the
    // name can be read, instead of two names turning into one file.
    void names_not_in_utf8_are_refused_data()
    {
        QTest::addColumn<QByteArray>("zip");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QByteArray>("locale");
        // A sound first entry, which makes the faulty one number 2 in the archive.
        const RawEntry updater{"updater.exe", "#!/bin/sh\n"};
        for (const QByteArray &locale : LOCALES) {
            // Puts the locale into the row's name and its last column, so every case runs once
            // under each locale with the same expected message.
            const auto row = [&](const char *tag, const QByteArray &zip, const QString &reason) {
                QTest::addRow("%s, %s", locale.constData(), tag) << zip << reason << locale;
            };
            // Both names differ in one bad byte and would become the same file if bad bytes were
            // replaced by a common sign. The refusal names the first, with the byte written out as
            // \\xFF.
            row("no UTF-8 flag",
                raw_zip({updater, {.name = "n\xff.txt", .data = "1", .flags = 0}, {.name = "n\xfe.txt", .data = "2", .flags = 0}}),
                "имя записи не в кодировке UTF-8: n\\xFF.txt");
            // RawEntry sets the UTF-8 flag by default, so this header claims an encoding the name
            // does not have. The message then gives the entry's position instead of its name.
            row("UTF-8 flag on other bytes", raw_zip({updater, {"n\xff.txt", "1"}, {"n\xfe.txt", "2"}}),
                "имя записи № 2 не в кодировке UTF-8");
            // D0 opens a two-byte sequence that 01 does not continue. The good Cyrillic part stays
            // readable, and the control byte is written out too, so it cannot disturb the output.
            row("a cut sequence and a control byte", raw_zip({updater, {.name = "отчёт/\xd0\x01.txt", .data = "1", .flags = 0}}),
                "имя записи не в кодировке UTF-8: отчёт/\\xD0\\x01.txt");
            // These three bytes encode U+D800, half of a surrogate pair. The pattern of bits looks
            // like UTF-8, but the standard does not allow such code points.
            row("an encoded surrogate", raw_zip({updater, {.name = "a\xed\xa0\x80.txt", .data = "1", .flags = 0}}),
                "имя записи не в кодировке UTF-8: a\\xED\\xA0\\x80.txt");
            // Each byte takes four characters when written out, so the bound of 120 characters
            // shows 30 of the 3000.
            row("long", raw_zip({updater, {.name = QByteArray(3000, '\xff'), .data = "1", .flags = 0}}),
                "имя записи не в кодировке UTF-8: " + QString("\\xFF").repeated(30) + "…");
            // The name of the link is sound and its target is not; the message names the link and
            // does not print the target.
            row("link target, no UTF-8 flag",
                raw_zip({updater, {.name = "ссылка", .data = "n\xff.txt", .flags = 0, .mode = 0120777}}),
                "цель ссылки не в кодировке UTF-8: ссылка");
            row("link target, UTF-8 flag on other bytes",
                raw_zip({updater, {.name = "ссылка", .data = "n\xff.txt", .mode = 0120777}}),
                "цель ссылки не в кодировке UTF-8: ссылка");
        }
    }

    void names_not_in_utf8_are_refused()
    {
        QFETCH(QByteArray, zip);
        QFETCH(QString, reason);
        QFETCH(QByteArray, locale);
        const Json info = serve(zip);
        // Lives until the function returns, so the download and all checks run under the row's
        // locale.
        ProcessLocale process_locale(locale);
        QVERIFY(process_locale.ok());
        QCOMPARE(update_error([&] { core::download_update(info); }), "Ошибка распаковки: " + reason);
        QVERIFY(!core::lexists(core::update_work_dir() + "/new"));
    }

    // No entry replaces another: not one name given twice (which copy was meant cannot be told),
    // not another spelling of the same place, not a name that a case-insensitive or normalising
    // file system takes for an earlier one, and no file where a folder of other entries lies.
    void entries_meeting_on_one_place_are_refused_data()
    {
        QTest::addColumn<QList<ZipEntry>>("entries");
        QTest::addColumn<QString>("reason");
        const auto row = [](const char *tag, const QList<ZipEntry> &entries, const QString &reason) {
            QTest::newRow(tag) << entries << reason;
        };
        // Refused although both entries are well formed; the last one does not simply win.
        row("one name twice", {{"lib/a.txt", "1"}, {"lib/a.txt", "2"}}, "lib/a.txt: в архиве две записи с этим именем");
        row("a link after a file", {{"a.txt", "1"}, {"a.txt", {}, 0, "b.txt"}}, "a.txt: в архиве две записи с этим именем");
        // After dropping the empty part and the dot both names are lib/a.txt. The message gives
        // the later entry as it was written and the earlier one it meets.
        row("another spelling", {{"lib/a.txt", "1"}, {"lib//./a.txt", "2"}}, "lib//./a.txt: ложится на место записи lib/a.txt");
        row("letter case", {{"Readme.txt", "1"}, {"README.TXT", "2"}}, "README.TXT: ложится на место записи Readme.txt");
        // Letter case is compared for all letters and not just for ASCII ones.
        row("Cyrillic letter case", {{"Справка.txt", "1"}, {"справка.txt", "2"}},
            "справка.txt: ложится на место записи Справка.txt");
        // libarchive itself gives both names composed.
        row("composed and decomposed", {{"caf\u00e9.txt", "1"}, {"cafe\u0301.txt", "2"}},
            "caf\u00e9.txt: в архиве две записи с этим именем");
        // lib is a file already, so lib/a.txt has no folder to go into. The meeting is found on
        // the way to the entry and not only at its own place.
        row("a file on a folder's way", {{"lib", "x"}, {"lib/a.txt", "1"}}, "lib/a.txt: ложится на место записи lib");
        row("a folder where a file was", {{"lib", "x"}, {"lib/", {}, 0755}}, "lib/: ложится на место записи lib");
        // No entry names the folder lib; it exists because lib/a.txt needs it. The message
        // therefore names that entry, and the difference in letter case does not help LIB.
        row("a file where a folder was", {{"lib/a.txt", "1"}, {"LIB", "x"}}, "LIB: ложится на место записи lib/a.txt");
    }

    void entries_meeting_on_one_place_are_refused()
    {
        QFETCH(QList<ZipEntry>, entries);
        QFETCH(QString, reason);
        // The rows hold only the entries that meet; the updater program goes in front, so that its
        // absence cannot be the reason for a refusal.
        const QByteArray bytes = zip_of(QList<ZipEntry>{{"updater.exe", "#!/bin/sh\n", 0755}} + entries);
        QVERIFY(!bytes.isEmpty());
        QCOMPARE(update_error([&] { core::download_update(serve(bytes)); }), "Ошибка распаковки: " + reason);
        QVERIFY(!core::lexists(core::update_work_dir() + "/new"));
    }

    // The bound counts folders: a file or a link under 128 of them, or the 128th folder itself,
    // installs; one more is refused.
    void depth_bound_data()
    {
        QTest::addColumn<QList<ZipEntry>>("entries");
        QTest::addColumn<bool>("installs");
        // d128 is "d/" 128 times, thus 256 characters. Every name built on it lies exactly at the
        // bound, and every name built on d129 one folder past it.
        const QString d128 = QStringLiteral("d/").repeated(128), d129 = d128 + "d/";
        QTest::newRow("a file under 128 folders") << QList<ZipEntry>{{d128 + "f.txt", "f"}} << true;
        QTest::newRow("a link under 128 folders") << QList<ZipEntry>{{d128 + "f.txt", "f"}, {d128 + "l", {}, 0, "f.txt"}}
                                                  << true;
        // Here the entry is itself a folder and counts towards the bound, while the file or link
        // at the end of the rows above does not.
        QTest::newRow("the 128th folder as an entry") << QList<ZipEntry>{{d128, {}, 0755}} << true;
        QTest::newRow("a file under 129 folders") << QList<ZipEntry>{{d129 + "f.txt", "f"}} << false;
        QTest::newRow("a link under 129 folders") << QList<ZipEntry>{{d129 + "l", {}, 0, "f.txt"}} << false;
        QTest::newRow("the 129th folder as an entry") << QList<ZipEntry>{{d129, {}, 0755}} << false;
    }

    void depth_bound()
    {
        QFETCH(QList<ZipEntry>, entries);
        QFETCH(bool, installs);
        const QByteArray bytes = zip_of(QList<ZipEntry>{{"updater.exe", "#!/bin/sh\n", 0755}} + entries);
        QVERIFY(!bytes.isEmpty());
        // The entry at the bound is the last in each row, so it is the one to look for afterwards
        // or to find in the message.
        const QString last = entries.last().name;
        const QString message = update_error([&] { core::download_update(serve(bytes)); });
        const QString fresh = core::update_work_dir() + "/new";
        if (installs) {
            QCOMPARE(message, QString("(no UpdateError)"));
            QVERIFY(core::lexists(fresh + "/" + last));
        } else {
            // The message carries the first 120 characters of the name, here 60 of the folders,
            // followed by an ellipsis.
            QCOMPARE(message, "Ошибка распаковки: слишком глубокая вложенность папок (больше 128): " + last.left(120) + "…");
            QVERIFY(!core::lexists(fresh));
        }
    }

    // Links are judged where they lead on disk once the whole package is there: a target read as
    // text may stay inside while on disk it passes through another link and out.
    void links_are_judged_on_disk_data()
    {
        QTest::addColumn<QList<ZipEntry>>("entries");
        QTest::addColumn<QString>("reason");
        // Ten folders deep. The link L in the innermost one gets ten steps up as its target and so
        // leads back to the package folder.
        const QString deep = QStringLiteral("a/b/c/d/e/f/g/h/i/j");
        // As text this goes down eleven names and up eleven again, so it seems to stay inside. On
        // disk L has already led back to the package folder, so the eleven steps start there and
        // climb out towards the root, from where the rest names outside.sh.
        QString climb = deep + "/L/" + QString("../").repeated(11) + outside_program().mid(1);
        QTest::newRow("through a link home")
            << QList<ZipEntry>{{deep + "/L", {}, 0, QString("../").repeated(9) + ".."}, {"updater.exe", {}, 0, climb}}
            << "ссылка проходит через другую ссылку: updater.exe -> " + climb;
        // An entry may not replace a folder that an earlier one made...
        QTest::newRow("folder made a link later") << QList<ZipEntry>{{"q/r/d/", {}, 0755},
                                                                     {"updater.exe", {}, 0, "q/r/d/../../../outside.sh"},
                                                                     {"q/r/d", {}, 0, "../.."}}
                                                  << QString("q/r/d: ложится на место записи q/r/d/");
        // ...but a link may name a way that a later link then takes.
        QTest::newRow("way made a link later") << QList<ZipEntry>{{"updater.exe", {}, 0, "q/r/d/../../../outside.sh"},
                                                                  {"q/r/d", {}, 0, "../.."}}
                                               << QString("ссылка проходит через другую ссылку: updater.exe -> "
                                                          "q/r/d/../../../outside.sh");
        // An absolute target needs no walk on disk: it is refused as leading out, even for the
        // entry with the name of the updater program.
        QTest::newRow("updater.exe, a link out") << QList<ZipEntry>{{"updater.exe", {}, 0, outside_program()}}
                                                 << "ссылка выходит за папку обновления: updater.exe -> " + outside_program();
        // As text this is just y, inside the package. Without the folder nowhere the system cannot
        // walk the path, so where it leads cannot be judged.
        QTest::newRow("through a missing folder") << QList<ZipEntry>{{"x", {}, 0, "nowhere/../y"}}
                                                  << QString("ссылка проходит через то, чего нет в пакете: x -> nowhere/../y");
    }

    void links_are_judged_on_disk()
    {
        QFETCH(QList<ZipEntry>, entries);
        QFETCH(QString, reason);
        const QString marker = outside_program() + ".ran";
        // The script leaves a marker when it runs, so the last check can tell whether anything
        // outside the package was started.
        QVERIFY(testsupport::write_file(outside_program(), "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n"));
        QCOMPARE(::chmod(QFile::encodeName(outside_program()).constData(), 0755), 0);
        // A second copy where the q/r/d rows would arrive: q/r/d leads to "new", and three steps
        // up from there pass the working folder and the per-user folder and end in _tmp. The file
        // has to exist, or those links would be harmless merely for lack of a target.
        QVERIFY(testsupport::write_file(_tmp.path() + "/outside.sh", testsupport::read_file(outside_program())));
        QCOMPARE(::chmod(QFile::encodeName(_tmp.path() + "/outside.sh").constData(), 0755), 0);
        const Json info = serve(zip_of(entries));
        const QString message = update_error([&] { core::download_update(info); });
        QCOMPARE(message, "Ошибка распаковки: " + reason);
        const QString fresh = core::update_work_dir() + "/new";
        QVERIFY(!core::lexists(fresh));
        g_exit_code = -1;
        // Even with the target programs in place the hand-over finds no folder to start from.
        QCOMPARE(update_error([&] { core::apply_update(fresh, info); }), "Папка обновления не найдена: " + fresh);
        QCOMPARE(g_exit_code, -1);
        QVERIFY(!QFileInfo::exists(marker));
    }

    // The deep ones are refused at any open-file limit, with a message of sensible length, leave
    // no "new" behind, and the sound package offered next installs.
    void deep_packages_are_refused_data()
    {
        QTest::addColumn<QList<ZipEntry>>("entries");
        QTest::addColumn<int>("open_files");
        // 20000 characters of path, far more than one system call takes, so removing or creating
        // such folders needs one step at a time.
        const QString deep = QStringLiteral("d/").repeated(10000);
        QList<ZipEntry> folders;
        // Every level from 1 to 300 is an entry of its own, and each name is short enough for the
        // system. Level 129 is the first past the bound.
        for (int level = 1; level <= 300; ++level)
            folders.append({QStringLiteral("d/").repeated(level), {}, 0755});
        // With 20000 files allowed, code that holds one folder open per level could still get
        // through; with 1024 it would run out. Both must end in the same refusal.
        for (const int limit : {20000, 1024}) {
            QTest::addRow("file 10,000 folders deep, %d open files", limit)
                << QList<ZipEntry>{{"updater.exe", "#!/bin/sh\n", 0755}, {deep + "f.txt", "deep"}} << limit;
            QTest::addRow("link 10,000 folders deep, %d open files", limit)
                << QList<ZipEntry>{{"updater.exe", "#!/bin/sh\n", 0755}, {deep + "l", {}, 0, "../f.txt"}} << limit;
            QTest::addRow("300 folders, each its own entry, %d open files", limit)
                << (QList<ZipEntry>{{"updater.exe", "#!/bin/sh\n", 0755}} + folders) << limit;
        }
    }

    void deep_packages_are_refused()
    {
        QFETCH(QList<ZipEntry>, entries);
        QFETCH(int, open_files);
        // The two packages need different addresses, because a second reply for the same path
        // would replace the first.
        const Json deep = serve(zip_of(entries), "/pkg/deep.zip");
        const Json sound = serve(zip_of({{"updater.exe", "#!/bin/sh\n", 0755}, {"lib/a.txt", "a"}}));
        // Set after both archives are made, so the limit bears on the code under test and not on
        // the making of the packages.
        testsupport::OpenFileLimit limit{ulong(open_files)};
        if (!limit.ok())
            QSKIP("the hard limit of open files is lower than this row needs");
        const QString message = update_error([&] { core::download_update(deep); });
        QVERIFY2(message.startsWith("Ошибка распаковки: слишком глубокая вложенность папок (больше 128): d/d/d/"),
                 qPrintable(message));
        // The full name would make the message over 20000 characters long.
        QVERIFY2(message.size() < 300, qPrintable(message));
        const QString fresh = core::update_work_dir() + "/new";
        QVERIFY(!core::lexists(fresh));
        // The refusal must leave the working folder in a state in which the next good package
        // installs.
        QCOMPARE(core::download_update(sound), fresh);
        QCOMPARE(testsupport::list_files(fresh), (QStringList{"lib/a.txt", "updater.exe"}));
    }

    // A "new" folder too deep for any path, as an earlier run may have left it, goes before the
    // next package arrives.
    void deep_leftover_goes_before_the_next_update_data()
    {
        QTest::addColumn<int>("open_files");
        QTest::newRow("20000 open files") << 20000;
        QTest::newRow("1024 open files") << 1024;
    }

    void deep_leftover_goes_before_the_next_update()
    {
        QFETCH(int, open_files);
        const QString work = core::update_work_dir();
        QVERIFY(QDir().mkpath(work + "/new/file"));
        QVERIFY(QDir().mkpath(work + "/new/link"));
        QVERIFY(testsupport::make_deep_folders(work + "/new/file", 10000));
        // Like the row of folders before it, but given the path of _work as a target to link to,
        // so that the removal meets a link leading to a folder with files in it.
        QVERIFY(testsupport::make_deep_folders(work + "/new/link", 10000, QFile::encodeName(_work.path())));
        // Clears the deep folders even if a check fails midway; otherwise they would stay in the
        // shared temporary folder for the tests that follow.
        const auto tidy = qScopeGuard([&] { core::remove_tree(work + "/new"); });
        const Json sound = serve(zip_of({{"updater.exe", "#!/bin/sh\n", 0755}}));
        testsupport::OpenFileLimit limit{ulong(open_files)};
        if (!limit.ok())
            QSKIP("the hard limit of open files is lower than this row needs");
        // A failing inner QCOMPARE leaves only the lambda, so the outer comparison still runs;
        // QtTest has counted the failure by then.
        QCOMPARE(update_error([&] { QCOMPARE(core::download_update(sound), work + "/new"); }), QString("(no UpdateError)"));
        // One file per name: the leftovers are gone at every depth and only the new package is
        // there.
        QCOMPARE(testsupport::list_files(work), (QStringList{"Vellumo_2.1.0.zip", "new/updater.exe"}));
        QVERIFY(QFileInfo::exists(_work.path() + "/made.zip")); // the link's target stays
    }

    void working_folder_must_be_ours_alone_data()
    {
        QTest::addColumn<bool>("as_link");
        QTest::newRow("a link") << true;
        QTest::newRow("writable by others") << false;
    }

    void working_folder_must_be_ours_alone()
    {
        QFETCH(bool, as_link);
        QTemporaryDir tmp;
        QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
        const QByteArray old = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        // The per-user folder carries the user's number in its name. The test puts it there first,
        // in a state that must not be accepted.
        const QString mine = tmp.path() + QStringLiteral("/vellumo-%1").arg(::getuid());
        const QString elsewhere = tmp.path() + "/elsewhere";
        // Has the layout of a real working folder, so that code that followed the link would find
        // it, clear it out and delete keep.txt.
        QVERIFY(QDir().mkpath(elsewhere + "/Vellumo_update"));
        QVERIFY(testsupport::write_file(elsewhere + "/Vellumo_update/keep.txt", "x"));
        if (as_link) {
            QVERIFY(testsupport::make_link(elsewhere, mine));
        } else {
            QVERIFY(QDir().mkpath(mine));
            // The mode is set separately because mkpath is subject to the umask, which usually
            // takes away the right of others to write.
            QCOMPARE(::chmod(QFile::encodeName(mine).constData(), 0777), 0);
        }
        const QString message = update_error([&] { core::download_update(serve(zip_of({{"a", "a"}}))); });
        // Put back before the first check, as a failing one would return and leave the later tests
        // with a folder that is about to vanish.
        qputenv("TMPDIR", old);
        QCOMPARE(message, "Папка обновления " + mine + " не принадлежит только вам: обновление отменено.");
        QVERIFY(QFile::exists(elsewhere + "/Vellumo_update/keep.txt"));
        // The folder is judged before anything is fetched.
        QVERIFY(service().requests().isEmpty());
    }

    void unblock_step_gets_the_folder_as_its_own_argument()
    {
        QTemporaryDir bin;
        QVERIFY2(bin.isValid(), qPrintable(bin.errorString()));
        const QString record = bin.path() + "/argv.txt";
        // Stands in for the real program and writes each argument it gets on its own line. A
        // folder glued to another argument, or split at a blank, would show up in the list.
        QVERIFY(testsupport::write_file(bin.path() + "/powershell",
                                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.toUtf8()
                                            + "'\n"));
        QCOMPARE(::chmod(QFile::encodeName(bin.path() + "/powershell").constData(), 0755), 0);
        const QByteArray old_path = qgetenv("PATH");
        // Placed in front of the old PATH, so that this powershell is found before any other while
        // the rest of the tools stay reachable.
        qputenv("PATH", QFile::encodeName(bin.path()) + ":" + old_path);
        const QString fresh = core::download_update(serve(zip_of({{"a.exe", "a"}})));
        qputenv("PATH", old_path);
        const QStringList argv = QString::fromUtf8(testsupport::read_file(record)).split('\n', Qt::SkipEmptyParts);
        const QString script = core::update_work_dir() + "/unblock.ps1";
        QCOMPARE(argv, (QStringList{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script, fresh}));
        // The helper script is a temporary of the download: it was passed to the program above and
        // is deleted once that has run.
        QVERIFY(!QFile::exists(script));
    }

    // ---- hand-over ----

    void hand_over_refusals_data()
    {
        QTest::addColumn<QString>("dir"); // relative to the test's folder
        QTest::addColumn<Json>("info");
        QTest::addColumn<bool>("dev_run");
        QTest::addColumn<QString>("message"); // {dir} stands for the folder's path
        // The digest is no real one; the hand-over asks only that an address and a digest are
        // there, as failed_start_is_no_update_error() shows by getting past this point with the
        // same value.
        const Json full = {{"url", "https://x/p.zip"}, {"sha256", "ab"}};
        QTest::newRow("development run") << "with" << full << true << "Обновление работает только для собранного exe";
        QTest::newRow("no folder") << "absent" << full << false << "Папка обновления не найдена: {dir}";
        // The information is empty too, but the message speaks of the updater program: the folder
        // is looked at before the information.
        QTest::newRow("no updater") << "without" << Json::object() << false << "updater.exe не найден в {dir}";
        // The link leads to a sound program in the folder "with". It is refused all the same,
        // because that program is not part of the package.
        QTest::newRow("updater is a link out")
            << "linked" << full << false << "updater.exe в {dir} — ссылка, а не программа: обновление отменено.";
        QTest::newRow("no sha256") << "with" << Json{{"url", "https://x/p.zip"}} << false << "В update_info нет url или sha256";
        QTest::newRow("empty url") << "with" << Json{{"url", ""}, {"sha256", "ab"}} << false
                                   << "В update_info нет url или sha256";
    }

    void hand_over_refusals()
    {
        QFETCH(QString, dir);
        QFETCH(Json, info);
        QFETCH(bool, dev_run);
        QFETCH(QString, message);
        const QString root = _work.path() + "/handover";
        QVERIFY(testsupport::write_file(root + "/with/updater.exe", "#!/bin/sh\n"));
        QVERIFY(QDir().mkpath(root + "/without"));
        QVERIFY(QDir().mkpath(root + "/linked"));
        // The rows share one folder in _work, and the link from an earlier row is still there;
        // making it again would fail.
        if (!QFileInfo::exists(root + "/linked/updater.exe"))
            QVERIFY(testsupport::make_link(root + "/with/updater.exe", root + "/linked/updater.exe"));
        if (dev_run)
            qputenv("VELLUMO_DEV_ROOT", QFile::encodeName(root));
        g_exit_code = -1;
        const QString got = update_error([&] { core::apply_update(root + "/" + dir, info); });
        // Removed right after the call, so that the variable cannot make the later hand-over tests
        // look like development runs.
        qunsetenv("VELLUMO_DEV_ROOT");
        // replace() changes the text it is called on, hence the copy of the fetched message.
        QCOMPARE(got, QString(message).replace("{dir}", root + "/" + dir));
        QCOMPARE(g_exit_code, -1);
    }

    // A downloaded package's own updater program starts detached, with the 13-element command
    // line, in the temporary folder, and the process then ends with code 0.
    void hand_over_starts_updater_program()
    {
        const QString record = _work.path() + "/updater_argv.txt";
        QFile::remove(record);
        // The script records its folder, its session number (field 6 of its stat entry in /proc),
        // its process number, its own path and then each argument. It writes to a .tmp name and
        // renames that at the end, so the test waiting for the record never reads half of it.
        const QByteArray script =
            "#!/bin/sh\n{ pwd; cut -d' ' -f6 /proc/$$/stat; echo $$; printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
            + record.toUtf8() + ".tmp' && mv '" + record.toUtf8() + ".tmp' '" + record.toUtf8() + "'\n";
        Json info = serve(zip_of({{"updater.exe", script, 0755}, {"main.exe", "new build", 0755}}));
        // The digest is turned to upper case to show two things: the download accepts it, and the
        // command line checked below passes it on as given and not in lower case.
        info["sha256"] = QString::fromStdString(info["sha256"].get<std::string>()).toUpper().toStdString();
        const QString fresh = core::download_update(info);
        g_exit_code = -1;
        core::apply_update(fresh, info);
        QCOMPARE(g_exit_code, 0);
        // The program runs detached, so there is nothing to wait on except its record.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 30000);
        QStringList lines = QString::fromUtf8(testsupport::read_file(record)).split('\n');
        // The text ends with a newline, so splitting leaves an empty last piece, which is taken
        // off before the fields are read from the front.
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines.takeFirst(), QFileInfo(QDir::tempPath()).canonicalFilePath());
        const QString session = lines.takeFirst();
        const QString own_pid = lines.takeFirst();
        QCOMPARE(session, own_pid); // the leader of a session of its own
        // The program must not share the session of the test either, or it could end together with
        // it.
        QVERIFY(session.toLongLong() != ::getsid(0));
        // Thirteen elements: the program's own path and six options with a value each. The target
        // is the folder of the running program, and the process number lets the updater tell which
        // process is handing over.
        QCOMPARE(lines, (QStringList{fresh + "/updater.exe", "--target", QCoreApplication::applicationDirPath(), "--url",
                                     QString::fromStdString(info["url"].get<std::string>()), "--sha256",
                                     QString::fromStdString(info["sha256"].get<std::string>()), "--source", fresh, "--pid",
                                     QString::number(QCoreApplication::applicationPid()), "--exe", "main.exe"}));
    }

    void failed_start_is_no_update_error()
    {
        const QString dir = _work.path() + "/folder_updater";
        // A folder with the name of the program: it exists, so the check for a missing updater is
        // passed, but the system cannot execute it.
        QVERIFY(QDir().mkpath(dir + "/updater.exe"));
        g_exit_code = -1;
        try {
            core::apply_update(dir, Json{{"url", "https://x/p.zip"}, {"sha256", "ab"}});
            // Reached only if the call returns normally. With the recorded exit in place, that is
            // what a successful start would look like.
            QFAIL("started");
        } catch (const core::UpdateError &e) {
            QFAIL(qPrintable(e.message()));
        } catch (const std::runtime_error &e) {
            // This failure comes as a plain runtime_error and not as an UpdateError, so a caller
            // can tell a refusal from a start that went wrong. The text after the colon is the
            // system's reason and is left open.
            QVERIFY2(QString::fromUtf8(e.what()).startsWith("Не удалось запустить " + dir + "/updater.exe: "), e.what());
        }
        // After a failed start the running program must stay alive, so the exit may not be
        // reached.
        QCOMPARE(g_exit_code, -1);
    }
};

QTEST_GUILESS_MAIN(TestUpdater)
#include "test_updater.moc"

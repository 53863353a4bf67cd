/*
 * Checks the client's record, which is kept in two copies: client.json, the main one, and
 * .client_data, its companion. Loading repairs a missing or bad copy from the other, saving writes
 * the main copy first, and clearing removes both. The other cases cover the client id read from
 * that record and the folder name made from an id. Each case and each data row gets a fresh
 * temporary home, so files never carry over, but the announcement of the paths happens once per
 * process and is used up in initTestCase.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

#include "core/client_config.h"
#include "core/galleries_store.h"
#include "capture.h"
#include "fixtures.h"

using core::Json;
using testsupport::read_file;
using testsupport::stdout_lines;
using testsupport::write_file;

namespace {

// Returns the permission bits, or -1 when the file cannot be examined, so a missing file never
// passes as 0600.
int _mode(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The layout, with two spaces of indent and no final newline, is exactly what a save writes, so
// files can be compared byte for byte. SAME_ID differs from RECORD only in the name, OTHER also in
// the id.
const QByteArray RECORD = "{\n  \"client_id\": \"6f1d2c3b-aaaa-4bbb-8ccc-0123456789ab\",\n  \"fio\": \"Анна\"\n}";
const QByteArray OTHER = "{\n  \"client_id\": \"other-id\",\n  \"fio\": \"Олег\"\n}";
const QByteArray SAME_ID = "{\n  \"client_id\": \"6f1d2c3b-aaaa-4bbb-8ccc-0123456789ab\",\n  \"fio\": \"Иная\"\n}";
const QByteArray NO_ID = "{\n  \"fio\": \"Анна\"\n}";

} // namespace

class TestClientConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void load_repairs_data();
    void load_repairs();
    void save_writes_private_copies();
    void save_reports_main_copy_failure();
    void save_on_full_disk_keeps_both_copies();
    void clear_removes_both();
    void user_dir_names_data();
    void user_dir_names();
    void user_dir_failure_raises();
    void current_client_id_data();
    void current_client_id();

private:
    // Set only between init and cleanup; main_file and backup_file dereference it, so they must
    // not be called from initTestCase.
    std::unique_ptr<testsupport::TempHome> _home;
    QString main_file() const { return _home->data_dir() + QStringLiteral("/client.json"); }
    QString backup_file() const { return _home->data_dir() + QStringLiteral("/.client_data"); }
};

void TestClientConfig::initTestCase()
{
    // The paths are announced on first use, once per process.
    testsupport::TempHome home;
    // This home is local because init has not run yet when initTestCase starts.
    const QString dir = home.data_dir();
    const QStringList lines = stdout_lines([] { core::load_client_data(); });
    QCOMPARE(lines, QStringList({QStringLiteral("[CLIENT_CONFIG] data dir : ") + dir,
                                 QStringLiteral("[CLIENT_CONFIG] config   : ") + dir + QStringLiteral("/client.json"),
                                 QStringLiteral("[CLIENT_CONFIG] backup   : ") + dir + QStringLiteral("/.client_data")}));
    // The second load is silent. The later cases rely on this when they compare the whole output,
    // so the announcement has to be used up here.
    QCOMPARE(stdout_lines([] { core::load_client_data(); }), QStringList());
}

// Runs before every data row, not just every test function, which keeps one row's repaired files
// away from the next.
void TestClientConfig::init() { _home = std::make_unique<testsupport::TempHome>(); }

void TestClientConfig::cleanup() { _home.reset(); }

void TestClientConfig::load_repairs_data()
{
    // "-" in a file column: no such file. Empty "returned": no record.
    QTest::addColumn<QByteArray>("main");
    // The files after the load are compared as well as the returned record, since loading may
    // rewrite either copy.
    QTest::addColumn<QByteArray>("backup");
    QTest::addColumn<QByteArray>("returned");
    QTest::addColumn<QByteArray>("main_after");
    QTest::addColumn<QByteArray>("backup_after");
    QTest::addColumn<bool>("read_fail");
    const QByteArray none = "-";
    // Nothing to repair from, so no file appears either.
    QTest::newRow("neither") << none << none << QByteArray() << none << none << false;
    QTest::newRow("only companion") << none << RECORD << RECORD << RECORD << RECORD << false;
    QTest::newRow("only main") << RECORD << none << RECORD << RECORD << RECORD << false;
    // An empty object counts as no record, although it parses without a failure line.
    QTest::newRow("empty main object") << QByteArray("{}") << RECORD << RECORD << RECORD << RECORD << false;
    // Text that does not parse is reported and then replaced from the companion. The rows with a
    // failure line differ from the others in this report, not in the repair.
    QTest::newRow("invalid main") << QByteArray("{\"client_id\": ") << RECORD << RECORD << RECORD << RECORD << true;
    // The three leading bytes alone make the copy unreadable: OTHER after them is valid, yet
    // RECORD from the companion wins.
    QTest::newRow("main with byte-order mark")
        << QByteArray("\xEF\xBB\xBF") + OTHER << RECORD << RECORD << RECORD << RECORD << true;
    // A list parses, so nothing is reported, but it is not an object and cannot serve as a record.
    QTest::newRow("main holds a list") << QByteArray("[1, 2]") << RECORD << RECORD << RECORD << RECORD << false;
    // Chopping 2 bytes takes off the newline and the closing brace, so one more member can be
    // added before the object is closed again.
    QTest::newRow("main nested past the limit") << OTHER.chopped(2) + ",\n  \"x\": " + testsupport::nested_json() + "\n}"
                                                << RECORD << RECORD << RECORD << RECORD << true;
    // With no companion to repair from, the unusable main copy is left as it is and no companion
    // is made from it.
    QTest::newRow("main holds a text alone")
        << QByteArray("\"abc\"") << none << QByteArray() << QByteArray("\"abc\"") << none << false;
    // A differing id marks the companion as belonging to another record, and it is overwritten
    // from the main copy.
    QTest::newRow("different ids: main wins") << RECORD << OTHER << RECORD << RECORD << RECORD << false;
    // Only the ids are compared. The same id with another name is no reason to rewrite the
    // companion.
    QTest::newRow("same id, other name: left alone") << RECORD << SAME_ID << RECORD << RECORD << SAME_ID << false;
    // Two missing ids compare as equal, so the companion keeps its unrelated content.
    QTest::newRow("no id in either: equal")
        << NO_ID << QByteArray("{\"x\": 1}") << NO_ID << NO_ID << QByteArray("{\"x\": 1}") << false;
}

void TestClientConfig::load_repairs()
{
    QFETCH(QByteArray, main);
    QFETCH(QByteArray, backup);
    QFETCH(QByteArray, returned);
    QFETCH(QByteArray, main_after);
    QFETCH(QByteArray, backup_after);
    QFETCH(bool, read_fail);
    if (main != "-")
        QVERIFY(write_file(main_file(), main));
    if (backup != "-")
        QVERIFY(write_file(backup_file(), backup));

    std::optional<Json> record;
    const QStringList lines = stdout_lines([&] { record = core::load_client_data(); });

    // A missing record becomes an empty text, which is how the table writes it. A returned record
    // is dumped in the files' own layout.
    QCOMPARE(record ? core::json_dump(*record) : QByteArray(), returned);
    QCOMPARE(QFileInfo::exists(main_file()) ? read_file(main_file()) : QByteArray("-"), main_after);
    QCOMPARE(QFileInfo::exists(backup_file()) ? read_file(backup_file()) : QByteArray("-"), backup_after);
    if (read_fail) {
        QCOMPARE(lines.size(), 1);
        // Only the start is compared, because the reason after the arrow comes from the parser.
        QVERIFY2(lines[0].startsWith(QStringLiteral("[CLIENT_CONFIG] read FAIL: ") + main_file() + " -> "),
                 qPrintable(lines[0]));
    } else {
        QCOMPARE(lines, QStringList());
    }
    // A copy written by the repair is private to the user.
    if (main_after != main && main_after != "-")
        QCOMPARE(_mode(main_file()), 0600);
    // A copy the load did not touch keeps the mode the test gave it, so the mode is checked only
    // where the content changed.
    if (backup_after != backup && backup_after != "-")
        QCOMPARE(_mode(backup_file()), 0600);
}

void TestClientConfig::save_writes_private_copies()
{
    // Parsing RECORD and saving it must give back the same bytes, which also shows that the order
    // of the keys is kept.
    const Json data = Json::parse(RECORD.constData());
    bool ok = false;
    const QStringList lines = stdout_lines([&] { ok = core::save_client_data(data); });
    QVERIFY(ok);
    QCOMPARE(read_file(main_file()), RECORD);
    QCOMPARE(read_file(backup_file()), RECORD);
    QCOMPARE(_mode(main_file()), 0600);
    QCOMPARE(_mode(backup_file()), 0600);
    // The folder itself is closed to others too, not only the files in it.
    QCOMPARE(_mode(_home->data_dir()), 0700);
    QCOMPARE(lines,
             QStringList(
                 {QStringLiteral("[CLIENT_CONFIG] save -> main=True (%1), backup=True (%2)").arg(main_file(), backup_file())}));

    // A copy left readable by others is tightened by the next save.
    QVERIFY(QFile::setPermissions(main_file(), QFileDevice::Permissions(0x6644)));
    // Saving a different record shows that the content is replaced along with the mode.
    QVERIFY(core::save_client_data(Json::parse(OTHER.constData())));
    QCOMPARE(_mode(main_file()), 0600);
    QCOMPARE(read_file(main_file()), OTHER);
}

void TestClientConfig::save_reports_main_copy_failure()
{
    // A folder where the main copy should be: it cannot be replaced, and the companion copy keeps
    // the record it had rather than moving ahead of the main one.
    QVERIFY(QDir().mkpath(main_file()));
    QVERIFY(write_file(backup_file(), OTHER));
    bool ok = true;
    const QStringList lines = stdout_lines([&] { ok = core::save_client_data(Json::parse(RECORD.constData())); });
    QVERIFY(!ok);
    // The companion must not hold a newer record than the main copy: a later load could otherwise
    // restore data whose saving was reported as failed.
    QCOMPARE(read_file(backup_file()), OTHER);
    // The new content goes through a .tmp file beside the target, and a failed replacement must
    // not leave it behind.
    QVERIFY(!QFileInfo::exists(main_file() + QStringLiteral(".tmp")));
    // There is a single write failure, for the main copy. A try at the companion after that would
    // have changed its content or added a line.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith(QStringLiteral("[CLIENT_CONFIG] write FAIL: ") + main_file() + " -> "), qPrintable(lines[0]));
    QCOMPARE(lines[1],
             QStringLiteral("[CLIENT_CONFIG] save -> main=False (%1), backup=False (%2)").arg(main_file(), backup_file()));
    QCOMPARE(lines[2], QStringLiteral("[CLIENT_CONFIG] WARNING: main config NOT saved!"));
    // The output may name paths and reasons, but never the id from the record.
    for (const QString &line : lines)
        QVERIFY2(!line.contains(QStringLiteral("6f1d2c3b")), qPrintable(line));
}

void TestClientConfig::save_on_full_disk_keeps_both_copies()
{
    // A good save first puts RECORD in both copies, so any damage from the failing save shows.
    QVERIFY(core::save_client_data(Json::parse(RECORD.constData())));
    // A file size limit below the record's size makes every write of it fail part-way, as a full
    // disk does; SIGXFSZ is ignored so the write reports EFBIG instead of ending the process.
    Json big = Json::parse(OTHER.constData());
    // 4096 characters pass the limit of 1024 bytes set below, while RECORD stays well under it.
    big["address"] = std::string(4096, 'x');
    bool ok = true;
    {
        // The signal has to be ignored before the limit drops, since its default action ends the
        // process.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit old_limit;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        struct rlimit limit = old_limit;
        // Only the soft limit is lowered. An unprivileged process cannot raise a lowered hard
        // limit again, and the rest of the run needs the old one.
        limit.rlim_cur = 1024;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        ok = core::save_client_data(big);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        // The handler comes back after the limit has been lifted, so no write can meet the low
        // limit with the default action in force.
        std::signal(SIGXFSZ, old_handler);
    }
    QVERIFY(!ok);
    QCOMPARE(read_file(main_file()), RECORD);
    QCOMPARE(read_file(backup_file()), RECORD);
    QCOMPARE(_mode(main_file()), 0600);
    QCOMPARE(_mode(backup_file()), 0600);
    // Exactly two entries means no partial temporary file remains. QDir::Hidden is needed because
    // .client_data starts with a dot.
    QCOMPARE(QDir(_home->data_dir()).entryList(QDir::Files | QDir::Hidden), QStringList({".client_data", "client.json"}));
    // A missing record becomes a null value here, so the check fails cleanly instead of reading an
    // empty optional.
    QVERIFY(core::load_client_data().value_or(Json()) == Json::parse(RECORD.constData()));
}

void TestClientConfig::clear_removes_both()
{
    // Clearing when no copy exists is not an error and prints nothing.
    QCOMPARE(stdout_lines([] { core::clear_client_data(); }), QStringList());
    QVERIFY(write_file(main_file(), RECORD));
    QVERIFY(write_file(backup_file(), RECORD));
    QCOMPARE(stdout_lines([] { core::clear_client_data(); }),
             QStringList({QStringLiteral("[CLIENT_CONFIG] removed: ") + main_file(),
                          QStringLiteral("[CLIENT_CONFIG] removed: ") + backup_file()}));
    QVERIFY(!QFileInfo::exists(main_file()));
    QVERIFY(!QFileInfo::exists(backup_file()));
    // With both copies gone the load has nothing to restore; a companion left behind would bring
    // the record back.
    QVERIFY(!core::load_client_data());
}

void TestClientConfig::user_dir_names_data()
{
    QTest::addColumn<QString>("client_id");
    QTest::addColumn<QString>("folder");
    QTest::newRow("uuid") << "6f1d2c3b-aaaa-4bbb-8ccc-0123456789ab"
                          << "6f1d2c3b-aaaa-4bbb-8ccc-0123456789ab";
    // Blanks at the ends are trimmed first. ASCII letters in either case, digits, hyphens and
    // underscores are then kept.
    QTest::newRow("blanks around") << "  ab_C-9 \t"
                                   << "ab_C-9";
    // A null, an empty and an all-blank id share one folder name.
    QTest::newRow("no value") << QString() << "_anonymous";
    QTest::newRow("empty") << ""
                           << "_anonymous";
    QTest::newRow("only blanks") << "   "
                                 << "_anonymous";
    // Each dot and slash becomes an underscore: "../" gives three, then a, "/" gives one, b, "."
    // gives one, c. No separator is left to lead out of the galleries folder.
    QTest::newRow("slash and dots") << "../a/b.c"
                                    << "___a_b_c";
    // Left as it is, this id would name the parent folder.
    QTest::newRow("dots alone") << ".."
                                << "__";
    QTest::newRow("non-ASCII letters") << "Иван"
                                       << "____";
    // The emoji takes two UTF-16 units in a QString but gives a single underscore, so replacement
    // goes by whole characters.
    QTest::newRow("character beyond the BMP") << "x\U0001F600y"
                                              << "x_y";
}

void TestClientConfig::user_dir_names()
{
    QFETCH(QString, client_id);
    QFETCH(QString, folder);
    const QString path = core::user_dir(client_id);
    QCOMPARE(path, _home->data_dir() + QStringLiteral("/galleries/") + folder);
    // Asking for the path also creates the folder.
    QVERIFY(QFileInfo(path).isDir());
    // Exactly one entry directly under galleries shows that an id with slashes did not create
    // nested folders.
    QCOMPARE(QDir(_home->data_dir() + QStringLiteral("/galleries")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList{folder});
}

void TestClientConfig::user_dir_failure_raises()
{
    // A plain file takes the place of the parent folder, so the client's folder cannot be created
    // and the call must throw, not return a path.
    QVERIFY(write_file(_home->data_dir() + QStringLiteral("/galleries"), "not a folder"));
    QVERIFY_THROWS_EXCEPTION(core::UserDirError, core::user_dir(QStringLiteral("abc")));
}

void TestClientConfig::current_client_id_data()
{
    QTest::addColumn<QByteArray>("main"); // "-": no record
    QTest::addColumn<QString>("expected");
    QTest::newRow("no record") << QByteArray("-") << "";
    QTest::newRow("trimmed text") << QByteArray("{\"client_id\": \"  abc \"}") << "abc";
    // A numeric id is turned into text, but 0 counts as no id, as do null and a missing key.
    QTest::newRow("number") << QByteArray("{\"client_id\": 123}") << "123";
    QTest::newRow("zero") << QByteArray("{\"client_id\": 0}") << "";
    QTest::newRow("null") << QByteArray("{\"client_id\": null}") << "";
    QTest::newRow("missing") << QByteArray("{\"fio\": \"Анна\"}") << "";
}

void TestClientConfig::current_client_id()
{
    QFETCH(QByteArray, main);
    QFETCH(QString, expected);
    if (main != "-")
        QVERIFY(write_file(main_file(), main));
    // Every case without a usable id gives an empty text, and none of them throws.
    QCOMPARE(core::_current_client_id(), expected);
}

QTEST_GUILESS_MAIN(TestClientConfig)
#include "test_client_config.moc"

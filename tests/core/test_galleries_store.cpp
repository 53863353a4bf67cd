// The per-account gallery store, its migration from the older flat layout and the expiry.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

#include "core/client_config.h"
#include "core/galleries_store.h"
#include "capture.h"
#include "fixtures.h"

using core::Json;
using testsupport::read_file;
using testsupport::stdout_lines;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

// Lets JSON be written with single quotes and no escapes: {'a': 1} becomes {"a": 1}. A text passed
// in can therefore not contain an apostrophe of its own.
QByteArray q(const char *text) { return QByteArray(text).replace('\'', '"'); }

// Key order in the text matters where a test later compares dump() output as a string.
Json j(const char *text) { return Json::parse(q(text).toStdString()); }

// Makes id the current account, which decides the folder that the store functions use from then
// on. A failed QVERIFY returns from this helper only, so the calling test carries on with the
// failure recorded.
void sign_in(const char *id)
{
    Json rec = Json::object();
    rec["client_id"] = id;
    QVERIFY(core::save_client_data(rec));
}

QStringList names(const QList<Json> &records)
{
    QStringList out;
    // dump() keeps the JSON quotes, so a string name shows as "a" with quotes and could not be
    // confused with a number or null. A record without the key shows as "-".
    for (const Json &r : records)
        out << (r.contains("name") ? QString::fromStdString(r["name"].dump()) : QStringLiteral("-"));
    return out;
}

int mode_of(const QString &path)
{
    // Zeroed first, so a path that cannot be read gives mode 0, which no check here expects.
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return int(st.st_mode & 0777);
}

// Lists one level, sorted by name. Hidden and System are asked for so that dot files and broken
// links show up too; without them a leftover could go unseen in the checks for an empty folder.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// Qt Test calls init() before and cleanup() after each test function, and for table tests around
// each row, so a row starts with a fresh home, signed in as acc-1 and without a store. The two
// members are the state shared between these slots and the tests.
class TestGalleriesStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Must come before sign_in, which already saves client data. cleanup() has dropped the
        // previous home by now; otherwise this assignment would build the new home while the old
        // one still existed.
        _home = std::make_unique<TempHome>();
        sign_in("acc-1");
        // Spelled out by hand instead of asked from core, so the tests also pin down the folder
        // layout.
        _udir = _home->data_dir() + QStringLiteral("/galleries/acc-1");
    }
    // Also runs after a failed test, so one test's files do not reach the next.
    void cleanup() { _home.reset(); }

    void missing_store_reads_empty_and_creates_only_the_folder();
    void loading_skips_what_is_not_a_gallery_data();
    void loading_skips_what_is_not_a_gallery();
    void written_file_byte_for_byte_and_private();
    void add_merges_into_the_first_record_of_the_name();
    void update_and_remove_write_only_when_something_matched();
    void unparsable_store_is_moved_aside_before_the_first_write();
    void failed_write_is_reported_and_keeps_the_old_file();
    void each_account_has_its_own_store();
    void migration_takes_the_legacy_layout_once();
    void migration_leaves_existing_account_data_alone();
    void migration_keeps_legacy_files_whose_copy_failed();
    void migration_knows_its_own_folder_by_the_cleaned_id();
    void migration_without_client_touches_nothing();
    void expiry_data();
    void expiry();
    void expiry_of_two_writes_once_and_keeps_untouched_file_otherwise();
    void a_gone_gallerys_folders_go_without_what_links_point_at();
    void names_and_tokens_data();
    void names_and_tokens();
    void tokens();

private:
    std::unique_ptr<TempHome> _home;
    // Stays the folder of acc-1 even when a test signs in under another id.
    QString _udir;
};

void TestGalleriesStore::missing_store_reads_empty_and_creates_only_the_folder()
{
    QList<Json> got;
    // A store that does not exist yet is a normal start: an empty list and no log line. A file
    // that exists but is empty is logged, as the table below shows.
    const QStringList log = stdout_lines([&] { got = core::load_galleries(); });
    QVERIFY(got.isEmpty());
    QVERIFY(log.isEmpty());
    QVERIFY(QFileInfo(_udir).isDir());
    // The account folder is closed to other users, and reading has left no file in it.
    QCOMPARE(mode_of(_udir), 0700);
    QVERIFY(entries(_udir).isEmpty());
    QCOMPARE(core::get_store_path(), _udir + QStringLiteral("/galleries.json"));
}

void TestGalleriesStore::loading_skips_what_is_not_a_gallery_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("expected");
    // The line drawn here: content that cannot be parsed is logged, while valid JSON of the wrong
    // shape quietly yields no galleries.
    QTest::addColumn<bool>("logged");
    QTest::newRow("invalid json") << QByteArray("{\"galleries\": [") << QStringList() << true;
    QTest::newRow("empty file") << QByteArray() << QStringList() << true;
    // The JSON structure is fine and just the byte 0xff is wrong, yet the whole file counts as
    // unreadable, not the one record.
    QTest::newRow("not utf-8") << QByteArray("{\"galleries\": [{\"name\": \"\xff\"}]}") << QStringList() << true;
    QTest::newRow("top-level array") << q("[{'name': 'a'}]") << QStringList() << false;
    QTest::newRow("no galleries") << q("{'version': 1}") << QStringList() << false;
    QTest::newRow("galleries object") << q("{'galleries': {'name': 'a'}}") << QStringList() << false;
    // Of ten elements seven are dropped: the number, the string, the record without a name, and
    // the names that are empty, null, false or 0. The other three stay distinct, so names are
    // neither trimmed nor folded to one case.
    QTest::newRow("skipped elements")
        << q("{'galleries': [1, 'x', {'token': 't'}, {'name': ''}, {'name': null}, {'name': false}, {'name': 0},"
             " {'name': 'a'}, {'name': 'a '}, {'name': 'A'}]}")
        << QStringList{"\"a\"", "\"a \"", "\"A\""} << false;
    // The version number is not checked on reading.
    QTest::newRow("any version") << q("{'version': 2, 'galleries': [{'name': 'b'}]}") << QStringList{"\"b\""} << false;
}

void TestGalleriesStore::loading_skips_what_is_not_a_gallery()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, expected);
    QFETCH(bool, logged);
    QVERIFY(write_file(_udir + QStringLiteral("/galleries.json"), content));
    QList<Json> got;
    const QStringList log = stdout_lines([&] { got = core::load_galleries(); });
    QCOMPARE(names(got), expected);
    // One line for the whole file at most; dropped elements are not reported.
    QCOMPARE(log.size(), logged ? 1 : 0);
    if (logged)
        QVERIFY(log.first().startsWith(QStringLiteral("[galleries_store] load error ") + _udir + "/galleries.json: "));
}

void TestGalleriesStore::written_file_byte_for_byte_and_private()
{
    // Three things here do not survive the rewrite: the extra key, version 7 and the record
    // without a name. The next write puts down only version 1 and the records that loading
    // accepted.
    QVERIFY(write_file(_udir + QStringLiteral("/galleries.json"),
                       q("{'extra': 1, 'version': 7, 'galleries': [{'token': 'lost'}, {'name': 'Старая', 'days': 9}]}")));
    // Chosen to show what the writer must keep: the order of the keys, null, 150.0 with its
    // fraction, and a line break inside a string, which goes back to disk as the escape \n.
    QVERIFY(core::add_gallery(j("{'name': 'Выпуск 11-Б', 'token': 'tok_1', 'expires_at': null, 'source_folder': '/p',"
                                " 'days': 9, 'client_info': 'Привет\\nмир', 'products': [{'group': 'Фото', 'size':"
                                " '10x15', 'price': 150.0}], 'created_at': '2026-01-02T03:04:05.123000+00:00'}")));
    const QByteArray expected = q("{\n"
                                  "  'version': 1,\n"
                                  "  'galleries': [\n"
                                  "    {\n"
                                  "      'name': 'Старая',\n"
                                  "      'days': 9\n"
                                  "    },\n"
                                  "    {\n"
                                  "      'name': 'Выпуск 11-Б',\n"
                                  "      'token': 'tok_1',\n"
                                  "      'expires_at': null,\n"
                                  "      'source_folder': '/p',\n"
                                  "      'days': 9,\n"
                                  "      'client_info': 'Привет\\nмир',\n"
                                  "      'products': [\n"
                                  "        {\n"
                                  "          'group': 'Фото',\n"
                                  "          'size': '10x15',\n"
                                  "          'price': 150.0\n"
                                  "        }\n"
                                  "      ],\n"
                                  "      'created_at': '2026-01-02T03:04:05.123000+00:00'\n"
                                  "    }\n"
                                  "  ]\n"
                                  "}");
    const QString path = _udir + QStringLiteral("/galleries.json");
    QCOMPARE(read_file(path), expected);
    QCOMPARE(mode_of(path), 0600);
    // The side file used for writing must be gone after a successful save.
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".tmp")));
    // Saving no galleries writes a file with an empty list; it does not delete the store.
    QVERIFY(core::save_galleries({}));
    QCOMPARE(read_file(path), q("{\n  'version': 1,\n  'galleries': []\n}"));
}

void TestGalleriesStore::add_merges_into_the_first_record_of_the_name()
{
    // Two records share the name g, so the test can tell which of them a merge changes.
    QVERIFY(core::save_galleries({j("{'name': 'x'}"), j("{'name': 'g', 'token': 'old', 'days': 9}"),
                                  j("{'name': 'g', 'token': 'twin'}")}));
    QVERIFY(core::add_gallery(j("{'name': 'g', 'token': 'new', 'client_info': 'ci'}")));
    const QList<Json> got = core::load_galleries();
    QCOMPARE(got.size(), 3);
    // The merge keeps the record's place and fields: token is replaced where it stood, days stays,
    // and client_info, being new, goes to the end.
    QCOMPARE(QByteArray::fromStdString(got[1].dump()), q("{'name':'g','token':'new','days':9,'client_info':'ci'}"));
    QCOMPARE(QByteArray::fromStdString(got[2].dump()), q("{'name':'g','token':'twin'}"));
    // Lookup by name also answers with the first of the twins, so it reads the record that
    // add_gallery has changed.
    QCOMPARE(QByteArray::fromStdString(core::get_gallery(QStringLiteral("g"))->dump()),
             QByteArray::fromStdString(got[1].dump()));
    // Names match exactly; another letter case or a trailing blank is another gallery.
    QVERIFY(!core::get_gallery(QStringLiteral("G")));
    QVERIFY(!core::get_gallery(QStringLiteral("g ")));

    const QByteArray before = read_file(core::get_store_path());
    // An empty name, no name and a value that is not an object are refused before any write, which
    // the unchanged bytes confirm.
    QVERIFY(!core::add_gallery(j("{'name': ''}")));
    QVERIFY(!core::add_gallery(j("{'token': 't'}")));
    QVERIFY(!core::add_gallery(j("['name']")));
    QCOMPARE(read_file(core::get_store_path()), before);
}

void TestGalleriesStore::update_and_remove_write_only_when_something_matched()
{
    const QString path = _udir + QStringLiteral("/galleries.json");
    // The skipped element shows whether the file was rewritten.
    const QByteArray content = q("{'galleries': [{'name': 'a', 'n': 1}, {'name': 'b'}, {'name': 'a'}, 7]}");
    QVERIFY(write_file(path, content));
    QVERIFY(!core::update_gallery(QStringLiteral("zzz"), j("{'n': 2}")));
    // An unknown name is a success for removal, since the wished state is already there, but a
    // failure for update above, since there is nothing to change. Neither rewrites the file, so
    // the 7 is still in it.
    QVERIFY(core::remove_gallery(QStringLiteral("zzz")));
    QCOMPARE(read_file(path), content);

    // Changes the first "a" only: n goes from 1 to 2 and m is added. The second "a", at index 2
    // once the 7 is dropped, remains without fields.
    QVERIFY(core::update_gallery(QStringLiteral("a"), j("{'n': 2, 'm': 3}")));
    QCOMPARE(QByteArray::fromStdString(core::load_galleries()[0].dump()), q("{'name':'a','n':2,'m':3}"));
    QCOMPARE(QByteArray::fromStdString(core::load_galleries()[2].dump()), q("{'name':'a'}"));
    // Removal takes all records of the name, unlike update, so just b is left.
    QVERIFY(core::remove_gallery(QStringLiteral("a")));
    QCOMPARE(names(core::load_galleries()), QStringList{"\"b\""});
}

void TestGalleriesStore::unparsable_store_is_moved_aside_before_the_first_write()
{
    const QString path = _udir + QStringLiteral("/galleries.json");
    const QByteArray broken("{\"galleries\": [{\"name\": \"a\"");
    QVERIFY(write_file(path, broken));
    // A broken store reads as empty, so saving a list built from it would wipe out whatever the
    // file still held. The copy kept aside is what prevents that loss.
    QVERIFY(core::load_galleries().isEmpty());
    QVERIFY(core::add_gallery(j("{'name': 'new'}")));
    QCOMPARE(names(core::load_galleries()), QStringList{"\"new\""});
    const QStringList aside = QDir(_udir).entryList({QStringLiteral("galleries.json.corrupt-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    // The stamp is eight digits, an underscore and six digits, with nothing after it.
    QVERIFY(QRegularExpression(QStringLiteral("^galleries\\.json\\.corrupt-\\d{8}_\\d{6}$")).match(aside[0]).hasMatch());
    QCOMPARE(read_file(_udir + QLatin1Char('/') + aside[0]), broken);
    // A readable store that merely holds no list is not kept aside.
    QVERIFY(write_file(path, "[]"));
    QVERIFY(core::add_gallery(j("{'name': 'x'}")));
    // Still one file aside: "[]" can be parsed, so it is simply overwritten.
    QCOMPARE(QDir(_udir).entryList({QStringLiteral("galleries.json.corrupt-*")}, QDir::Files).size(), 1);
}

void TestGalleriesStore::failed_write_is_reported_and_keeps_the_old_file()
{
    QVERIFY(core::add_gallery(j("{'name': 'kept'}")));
    const QString path = core::get_store_path();
    const QByteArray before = read_file(path);
    // A folder in the temporary file's place makes the write fail even for root.
    QVERIFY(QDir().mkpath(path + QStringLiteral(".tmp/x")));
    bool ok = true;
    // The failure is reported twice, by the false result for the caller and by one log line with
    // the store's path.
    const QStringList log = stdout_lines([&] { ok = core::add_gallery(j("{'name': 'lost'}")); });
    QVERIFY(!ok);
    QCOMPARE(log.size(), 1);
    QVERIFY(log[0].startsWith(QStringLiteral("[galleries_store] save error ") + path + QStringLiteral(": ")));
    // The store keeps its bytes because new content goes to the side file first and reaches the
    // real name only when that has worked.
    QCOMPARE(read_file(path), before);
    // These two names exist, so false here means the write failed. For removal it is the only way
    // to tell, as an unknown name gives true.
    QVERIFY(!core::remove_gallery(QStringLiteral("kept")));
    QVERIFY(!core::update_gallery(QStringLiteral("kept"), j("{'a': 1}")));
}

void TestGalleriesStore::each_account_has_its_own_store()
{
    QVERIFY(core::add_gallery(j("{'name': 'one'}")));
    // The blanks around the id are trimmed and the slash becomes "_", giving acc_2. Left as it is,
    // the slash would make a folder acc with a folder 2 inside.
    sign_in("  acc/2 ");
    QCOMPARE(core::get_store_path(), _home->data_dir() + QStringLiteral("/galleries/acc_2/galleries.json"));
    QVERIFY(core::load_galleries().isEmpty());
    QVERIFY(core::add_gallery(j("{'name': 'two'}")));
    // Signed out, the store functions still work, on a folder of their own named _anonymous.
    core::clear_client_data();
    QCOMPARE(core::get_store_path(), _home->data_dir() + QStringLiteral("/galleries/_anonymous/galleries.json"));
    QVERIFY(core::load_galleries().isEmpty());
    // Going back to the first account finds its gallery again, so switching neither moves nor
    // clears a store.
    sign_in("acc-1");
    QCOMPARE(names(core::load_galleries()), QStringList{"\"one\""});
}

// The old layout has galleries.json, orders_history.json and thumbs directly in the data folder,
// and one cache folder per token under galleries, where the account folders now live as well.
// Migration has to tell the two kinds of folder apart by name.
void TestGalleriesStore::migration_takes_the_legacy_layout_once()
{
    const QString base = _home->data_dir();
    const QByteArray store_bytes("{\"galleries\": [{\"name\": \"\xff\xfe\"}]}"); // not UTF-8: copied as bytes
    QVERIFY(write_file(base + QStringLiteral("/galleries.json"), store_bytes));
    QVERIFY(write_file(base + QStringLiteral("/orders_history.json"), "[1]"));
    const QDateTime old_time = QDateTime::currentDateTimeUtc().addDays(-3);
    QFile hist(base + QStringLiteral("/orders_history.json"));
    // ReadWrite, because setFileTime needs an open file and WriteOnly alone would empty it.
    QVERIFY(hist.open(QIODevice::ReadWrite));
    QVERIFY(hist.setFileTime(old_time, QFileDevice::FileModificationTime));
    hist.close();
    QVERIFY(write_file(base + QStringLiteral("/thumbs/Выпуск/a.jpg"), "thumb"));
    QVERIFY(write_file(base + QStringLiteral("/galleries/tok_A/orders_cache.json"), "{}"));
    QVERIFY(write_file(base + QStringLiteral("/galleries/tok-B/sub/x"), "x"));
    // Has the shape of an account id, though it would pass as a token too, being made of letters,
    // digits and hyphens. It must be left alone as another account's folder.
    const QString uuid = QStringLiteral("0123abcd-0000-4000-8000-00000000ABCD");
    QVERIFY(write_file(base + QStringLiteral("/galleries/") + uuid + QStringLiteral("/galleries.json"), "{}"));
    QVERIFY(write_file(base + QStringLiteral("/galleries/_anonymous/galleries.json"), "{}"));
    // Names starting with "_", a plain file and a name with blanks are no token caches, so these
    // stay where they are.
    QVERIFY(write_file(base + QStringLiteral("/galleries/_reserved/x"), "x"));
    QVERIFY(write_file(base + QStringLiteral("/galleries/plain_file"), "x"));
    QVERIFY(write_file(base + QStringLiteral("/galleries/not a token/x"), "x"));

    const QStringList log = stdout_lines([] { core::migrate_legacy_if_needed(); });

    QCOMPARE(read_file(_udir + QStringLiteral("/galleries.json")), store_bytes);
    QCOMPARE(read_file(_udir + QStringLiteral("/orders_history.json")), QByteArray("[1]"));
    // Compared in whole seconds, as the file system may not keep the exact fraction. The three
    // days set above make a copy stamped "now" stand out.
    QCOMPARE(QFileInfo(_udir + QStringLiteral("/orders_history.json")).lastModified().toSecsSinceEpoch(),
             old_time.toSecsSinceEpoch());
    QCOMPARE(read_file(_udir + QStringLiteral("/thumbs/Выпуск/a.jpg")), QByteArray("thumb"));
    QCOMPARE(read_file(_udir + QStringLiteral("/orders_cache/tok_A/orders_cache.json")), QByteArray("{}"));
    QCOMPARE(read_file(_udir + QStringLiteral("/orders_cache/tok-B/sub/x")), QByteArray("x"));
    // The copy is private even though the old file was made without asking for that mode.
    QCOMPARE(mode_of(_udir + QStringLiteral("/galleries.json")), 0600);

    const QStringList top = entries(base);
    const QStringList json_aside = top.filter(QStringLiteral("galleries.json.old_"));
    const QStringList hist_aside = top.filter(QStringLiteral("orders_history.json.old_"));
    QCOMPARE(json_aside.size(), 1);
    QCOMPARE(hist_aside.size(), 1);
    // Both old files are renamed, not deleted, and carry the same stamp, so one run can be
    // recognised by it.
    QCOMPARE(json_aside[0].mid(QStringLiteral("galleries.json.old_").size()),
             hist_aside[0].mid(QStringLiteral("orders_history.json.old_").size()));
    QVERIFY(!top.contains(QStringLiteral("thumbs")));
    QVERIFY(!top.contains(QStringLiteral("galleries.json")));
    // Gone are tok_A and tok-B; what remains is the other account, the names that are no tokens
    // and the account's own folder.
    QCOMPARE(entries(base + QStringLiteral("/galleries")),
             (QStringList{uuid, QStringLiteral("_anonymous"), QStringLiteral("_reserved"), QStringLiteral("acc-1"),
                          QStringLiteral("not a token"), QStringLiteral("plain_file")}));
    QVERIFY(log.contains(QStringLiteral("[galleries_store] skip other client_id: ") + uuid));
    QVERIFY(log.contains(QStringLiteral("[galleries_store] migrated ") + base + QStringLiteral("/galleries.json → ") + _udir
                         + QStringLiteral("/galleries.json")));
    QVERIFY(log.contains(QStringLiteral("[galleries_store] migrated cache tok_… → ") + _udir
                         + QStringLiteral("/orders_cache/tok_…")));
    // The log may show a token only in its shortened form, here "tok_…", so the full one must
    // appear in no line.
    QVERIFY(log.filter(QStringLiteral("tok_A")).isEmpty());

    // A second run finds nothing to take but still names the other account.
    const QStringList again = stdout_lines([] { core::migrate_legacy_if_needed(); });
    QCOMPARE(again, QStringList{QStringLiteral("[galleries_store] skip other client_id: ") + uuid});
}

void TestGalleriesStore::migration_leaves_existing_account_data_alone()
{
    const QString base = _home->data_dir();
    // "mine" is not even JSON, yet it wins: an existing file of the account is kept and the old
    // one is not copied over it.
    QVERIFY(write_file(_udir + QStringLiteral("/galleries.json"), "mine"));
    QVERIFY(write_file(_udir + QStringLiteral("/thumbs/g/own.jpg"), "own"));
    QVERIFY(write_file(_udir + QStringLiteral("/orders_cache/tok/orders_cache.json"), "own"));
    QVERIFY(write_file(base + QStringLiteral("/galleries.json"), "legacy"));
    QVERIFY(write_file(base + QStringLiteral("/thumbs/g/old.jpg"), "old"));
    QVERIFY(write_file(base + QStringLiteral("/galleries/tok/orders_cache.json"), "old"));
    core::migrate_legacy_if_needed();
    QCOMPARE(read_file(_udir + QStringLiteral("/galleries.json")), QByteArray("mine"));
    // The folder g is not merged either: old.jpg does not join own.jpg.
    QCOMPARE(entries(_udir + QStringLiteral("/thumbs/g")), QStringList{"own.jpg"});
    QCOMPARE(read_file(_udir + QStringLiteral("/orders_cache/tok/orders_cache.json")), QByteArray("own"));
    // The old thumbs and cache folders are cleared away although nothing was taken from them,
    // while the old galleries.json is kept under its .old_ name.
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/thumbs")));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/galleries/tok")));
    QCOMPARE(entries(base).filter(QStringLiteral("galleries.json.old_")).size(), 1);
}

void TestGalleriesStore::migration_keeps_legacy_files_whose_copy_failed()
{
    const QString base = _home->data_dir();
    QVERIFY(write_file(base + QStringLiteral("/galleries.json"), "legacy"));
    QVERIFY(write_file(base + QStringLiteral("/orders_history.json"), "hist"));
    // Folders in the side names of the copies make both copies fail, even for root.
    QVERIFY(QDir().mkpath(_udir + QStringLiteral("/galleries.json.tmp/x")));
    QVERIFY(QDir().mkpath(_udir + QStringLiteral("/orders_history.json.tmp/x")));
    const QStringList log = stdout_lines([] { core::migrate_legacy_if_needed(); });
    // The two files are handled apart: the first failure does not stop the second copy from being
    // tried, and both leave their own line.
    QVERIFY(log.filter(QStringLiteral("[galleries_store] migrate json error: ")).size() == 1);
    QVERIFY(log.filter(QStringLiteral("[galleries_store] migrate orders_history error: ")).size() == 1);
    // An old file stays under its old name until its copy has worked; renamed earlier, the next
    // run would not find it.
    QCOMPARE(read_file(base + QStringLiteral("/galleries.json")), QByteArray("legacy"));
    QCOMPARE(read_file(base + QStringLiteral("/orders_history.json")), QByteArray("hist"));
    QVERIFY(!QFileInfo::exists(_udir + QStringLiteral("/galleries.json")));
    // Once the obstacle is gone the next run takes them.
    QDir(_udir + QStringLiteral("/galleries.json.tmp")).removeRecursively();
    // Both obstacles must be gone before the second run, or that file would be kept back once
    // more.
    QDir(_udir + QStringLiteral("/orders_history.json.tmp")).removeRecursively();
    core::migrate_legacy_if_needed();
    QCOMPARE(read_file(_udir + QStringLiteral("/galleries.json")), QByteArray("legacy"));
    QCOMPARE(read_file(_udir + QStringLiteral("/orders_history.json")), QByteArray("hist"));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/galleries.json")));
}

void TestGalleriesStore::migration_knows_its_own_folder_by_the_cleaned_id()
{
    // The saved id still has its blanks and slash, while the folder is called acc_2. That name is
    // also a valid token, so comparing it with the raw id would make migration take the account's
    // own folder for a token cache.
    sign_in(" acc/2 ");
    const QString own = _home->data_dir() + QStringLiteral("/galleries/acc_2");
    QVERIFY(write_file(own + QStringLiteral("/galleries.json"), "{}"));
    QVERIFY(write_file(_home->data_dir() + QStringLiteral("/galleries/tok_9/orders_cache.json"), "{}"));
    core::migrate_legacy_if_needed();
    // The own store is still in place, and tok_9 has moved into its orders_cache.
    QCOMPARE(testsupport::list_files(own), (QStringList{"galleries.json", "orders_cache/tok_9/orders_cache.json"}));
}

void TestGalleriesStore::migration_without_client_touches_nothing()
{
    // With nobody signed in there is no account to give the old files to, so they wait, without a
    // log line.
    core::clear_client_data();
    const QString base = _home->data_dir();
    QVERIFY(write_file(base + QStringLiteral("/galleries.json"), "legacy"));
    QVERIFY(write_file(base + QStringLiteral("/thumbs/g/a.jpg"), "x"));
    const QStringList before = testsupport::list_files(base);
    QCOMPARE(stdout_lines([] { core::migrate_legacy_if_needed(); }), QStringList());
    QCOMPARE(testsupport::list_files(base), before);
}

void TestGalleriesStore::expiry_data()
{
    QTest::addColumn<QString>("expires_at");
    QTest::addColumn<bool>("expired");
    // Taken once, when the table is filled, so the rows need slack: two seconds back is surely
    // past, and an hour ahead stays in the future however slowly the rows run.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString past = now.addSecs(-2).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    const QString future = now.addSecs(3600).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    QTest::newRow("Z in the past") << past + "Z" << true;
    QTest::newRow("offset in the past") << past + "+00:00" << true;
    QTest::newRow("micro fraction in the past") << past + ".123456+00:00" << true;
    // Written as three hours later with +03:00, this is the same instant as the rows above. Code
    // that ignored the offset would see a time still to come.
    QTest::newRow("later zone, same instant past")
        << now.addSecs(-2).addSecs(3 * 3600).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + "+03:00" << true;
    // Without an offset the instant is not known, so the gallery is kept even when the time looks
    // past. The same goes for a bare date and for text that is no time at all: in doubt, nothing
    // is deleted.
    QTest::newRow("no offset") << past << false;
    QTest::newRow("date alone") << QStringLiteral("2000-01-01") << false;
    QTest::newRow("future") << future + "Z" << false;
    QTest::newRow("garbage") << QStringLiteral("soon") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestGalleriesStore::expiry()
{
    QFETCH(QString, expires_at);
    QFETCH(bool, expired);
    const QString thumbs = core::thumbs_dir_for(QStringLiteral("Выпуск 2024!"));
    // Blank and exclamation mark each become "_", so the folder can be found from the gallery's
    // name alone.
    QVERIFY(thumbs.endsWith(QStringLiteral("/thumbs/Выпуск_2024_")));
    QVERIFY(write_file(thumbs + QStringLiteral("/a.jpg"), "x"));
    QVERIFY(write_file(_udir + QStringLiteral("/orders_cache/tok_1/orders_cache.json"), "{}"));
    Json rec = j("{'name': 'Выпуск 2024!', 'token': 'tok_1'}");
    rec["expires_at"] = expires_at.toStdString();
    // The second record never expires, and keeps the list from being empty after the clean-up.
    QVERIFY(core::save_galleries({rec, j("{'name': 'keep', 'expires_at': null}")}));
    // Starts at -1, a value that neither expected count could be confused with.
    int count = -1;
    const QStringList log = stdout_lines([&] { count = core::cleanup_expired_galleries(); });
    QCOMPARE(count, expired ? 1 : 0);
    // Record, thumbnails and orders cache share one fate: all gone when expired, all there
    // otherwise.
    QCOMPARE(names(core::load_galleries()).contains("\"Выпуск 2024!\""), !expired);
    QCOMPARE(QFileInfo::exists(thumbs + QStringLiteral("/a.jpg")), !expired);
    QCOMPARE(QFileInfo::exists(_udir + QStringLiteral("/orders_cache/tok_1")), !expired);
    if (expired)
        QCOMPARE(log, QStringList{QStringLiteral("[galleries_store] Удалена галерея Выпуск 2024! (истёк %1)").arg(expires_at)});
}

void TestGalleriesStore::expiry_of_two_writes_once_and_keeps_untouched_file_otherwise()
{
    const QString path = _udir + QStringLiteral("/galleries.json");
    // The 5 is the marker again: any rewrite would drop it, so equal bytes prove that the file was
    // not written.
    const QByteArray content = q("{'galleries': [{'name': 'a', 'expires_at': '2999-01-01T00:00:00Z'}, 5]}");
    QVERIFY(write_file(path, content));
    QCOMPARE(core::cleanup_expired_galleries(), 0);
    QCOMPARE(read_file(path), content);

    // An expired record without a token, and one whose token could not name a folder.
    QVERIFY(write_file(path, q("{'galleries': [{'name': 'x', 'token': '', 'expires_at': '2000-01-01T00:00:00Z'},"
                               " {'name': 'y', 'token': '../..', 'expires_at': '2000-01-01T00:00:00+00:00'},"
                               " {'name': 'z'}]}")));
    // Seen from orders_cache, "../.." is the folder above this account's, so using that token as a
    // path would take this file and the store with it.
    QVERIFY(write_file(_udir + QStringLiteral("/outside"), "stays"));
    QStringList log;
    int count = 0;
    log = stdout_lines([&] { count = core::cleanup_expired_galleries(); });
    // Both records count as removed although neither had a cache folder that could be named from
    // its token.
    QCOMPARE(count, 2);
    QCOMPARE(log.size(), 2);
    QCOMPARE(names(core::load_galleries()), QStringList{"\"z\""});
    QVERIFY(QFileInfo::exists(_udir + QStringLiteral("/outside")));
    QVERIFY(QFileInfo::exists(path));
}

void TestGalleriesStore::a_gone_gallerys_folders_go_without_what_links_point_at()
{
    const QString keep = _home->path() + QStringLiteral("/keep");
    // Lies outside the data folder and is reached through links from both folders about to be
    // removed.
    QVERIFY(write_file(keep + QStringLiteral("/photo.jpg"), "precious"));
    const QString thumbs = core::thumbs_dir_for(QStringLiteral("Выпуск 2024!"));
    QVERIFY(write_file(thumbs + QStringLiteral("/a.jpg"), "x"));
    QVERIFY(testsupport::make_link(keep, thumbs + QStringLiteral("/linked")));
    const QString other_thumbs = core::thumbs_dir_for(QStringLiteral("other"));
    QVERIFY(write_file(other_thumbs + QStringLiteral("/b.jpg"), "y"));
    const QString cache = _udir + QStringLiteral("/orders_cache/tok_1");
    QVERIFY(write_file(cache + QStringLiteral("/orders_cache.json"), "{}"));
    QVERIFY(testsupport::make_link(keep, cache + QStringLiteral("/linked")));
    QVERIFY(testsupport::make_link(keep + QStringLiteral("/photo.jpg"), cache + QStringLiteral("/photo.jpg")));
    QVERIFY(write_file(_udir + QStringLiteral("/orders_cache/tok_2/orders_cache.json"), "{}"));

    // Takes the folder of this one token; its neighbour tok_2 stays.
    QVERIFY(core::remove_orders_cache_dir(QStringLiteral("tok_1")));
    QVERIFY(!QFileInfo::exists(cache));
    QVERIFY(QFileInfo::exists(_udir + QStringLiteral("/orders_cache/tok_2/orders_cache.json")));
    // A token that could not name a folder removes nothing.
    QVERIFY(core::remove_orders_cache_dir(QStringLiteral("..")));
    QVERIFY(core::remove_orders_cache_dir(QString()));
    // Used as a folder name, ".." would have meant the account folder itself and an empty token
    // the whole orders_cache.
    QCOMPARE(entries(_udir), (QStringList{"orders_cache", "thumbs"}));
    // Takes the gallery's name as the user sees it and finds the folder by the same cleaning as
    // thumbs_dir_for.
    QVERIFY(core::remove_thumbs_dir(QStringLiteral("Выпуск 2024!")));
    QVERIFY(!QFileInfo::exists(thumbs));
    QCOMPARE(entries(_udir + QStringLiteral("/thumbs")), QStringList{"other"});
    QCOMPARE(read_file(keep + QStringLiteral("/photo.jpg")), QByteArray("precious"));
    QCOMPARE(entries(keep), QStringList{"photo.jpg"});
}

void TestGalleriesStore::names_and_tokens_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");
    QTest::newRow("punctuation") << QStringLiteral("Выпускной 2024!") << QStringLiteral("Выпускной_2024_");
    // Letters beyond ASCII and the hyphen are kept; the blank is replaced.
    QTest::newRow("hyphen kept") << QStringLiteral("Выпуск 11-Б") << QStringLiteral("Выпуск_11-Б");
    QTest::newRow("separators") << QStringLiteral("a/b.c") << QStringLiteral("a_b_c");
    // The middle character is a no-break space. Blanks at the ends are trimmed, which leaves
    // nothing here, and a name with nothing left becomes "gallery".
    QTest::newRow("blanks only") << QStringLiteral(" \u00a0 ") << QStringLiteral("gallery");
    QTest::newRow("empty") << QString() << QStringLiteral("gallery");
    // One "_" for one blank: runs are not joined, so "a b" and "a   b" get different folders.
    QTest::newRow("runs kept apart") << QStringLiteral("a   b") << QStringLiteral("a___b");
    // The emoji takes two QChars in UTF-16. Replacing unit by unit would give "a__b".
    QTest::newRow("emoji is one") << QStringLiteral("a\U0001F600b") << QStringLiteral("a_b");
    QTest::newRow("cut at 50") << QString(60, QLatin1Char('x')) << QString(50, QLatin1Char('x'));
}

void TestGalleriesStore::names_and_tokens()
{
    QFETCH(QString, name);
    QFETCH(QString, safe);
    QCOMPARE(core::safe_gallery_name(name), safe);
}

void TestGalleriesStore::tokens()
{
    QVERIFY(core::is_valid_token(QStringLiteral("aZ0_-")));
    // 128 characters is the longest token accepted; 129 is refused in the list below.
    QVERIFY(core::is_valid_token(QString(128, QLatin1Char('a'))));
    // A token names a folder, so dots, slashes, blanks and non-ASCII letters are out. "a\n" is
    // there because a pattern ending in $ also matches before a final line break.
    for (const QString &bad : {QString(), QString(129, QLatin1Char('a')), QStringLiteral(".."), QStringLiteral("a/b"),
                               QStringLiteral("a b"), QStringLiteral("a%2F"), QStringLiteral("тест"), QStringLiteral("a\n")})
        QVERIFY2(!core::is_valid_token(bad), qPrintable(bad));
    // The token has 13 characters, and its middle must not reach the log.
    QVERIFY(!core::token_for_log(QStringLiteral("abcdefgh12345")).contains(QStringLiteral("efgh")));
}

QTEST_GUILESS_MAIN(TestGalleriesStore)
#include "test_galleries_store.moc"

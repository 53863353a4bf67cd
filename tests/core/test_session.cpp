/*
 * Runs the session store of core::session against a throwaway home folder and judges it by the
 * exact bytes of session.json as well as by what the calls return. One path goes from save_session
 * through the file to load_session and ensure_session_id; the others feed ensure_session_id files
 * it cannot use, and make the write itself fail. Every test starts with no session.json, because
 * init() builds a new TempHome and cleanup() drops it.
 */
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#include "core/session.h"
#include "fixtures.h"

using core::Json;
using testsupport::read_file;
using testsupport::write_file;

namespace {
// Accepts lower-case hex only, with the version digit 4 opening the third group and one of 8, 9, a
// or b opening the fourth, as a random UUID has them.
bool _is_uuid4(const QString &id)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return re.match(id).hasMatch();
}
} // namespace

class TestSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void without_file();
    void save_writes_six_members_and_round_trips();
    void defaults_give_new_ids();
    void unusable_stored_id_data();
    void unusable_stored_id();
    void path_text_data();
    void path_text();
    void save_failure_raises();

private:
    std::unique_ptr<testsupport::TempHome> _home;
    QString file() const { return _home->data_dir() + QStringLiteral("/session.json"); }
};

// QtTest calls this before each test and before each data row, so rows cannot see one another's
// file.
void TestSession::init() { _home = std::make_unique<testsupport::TempHome>(); }

void TestSession::cleanup() { _home.reset(); }

void TestSession::without_file()
{
    QCOMPARE(core::SESSION_FILE(), file());
    QVERIFY(!core::load_session());
    // Clearing with nothing stored must pass quietly; an exception here would fail the test.
    core::clear_session();
    // With no stored id to return, every call makes up a new one and does not save it, which is
    // why the two differ.
    const QString a = core::ensure_session_id();
    const QString b = core::ensure_session_id();
    QVERIFY2(_is_uuid4(a), qPrintable(a));
    QVERIFY(_is_uuid4(b));
    QVERIFY(a != b);
    // None of the calls above may create the data folder as a side effect.
    QVERIFY(!QFileInfo::exists(_home->path() + QStringLiteral("/Library")));
}

void TestSession::save_writes_six_members_and_round_trips()
{
    const Json state = Json::parse(R"({"covers": ["00_обложка.jpg"], "history": [{"k": 1}], "empty": {}})");
    core::save_session(QStringLiteral("/Users/anna/Книга/"), QStringLiteral("/tmp/_work/book"), state, true, true,
                       QStringLiteral("2f6c1c1e-8f1a-4c4e-9d0a-0b1e2c3d4e5f"));
    // Compared byte for byte: two-space indent, the members in this order, Cyrillic text
    // unescaped, an empty object on one line and no newline at the end. The source folder has lost
    // its trailing slash.
    QCOMPARE(read_file(file()), QByteArray("{\n"
                                           "  \"source_folder\": \"/Users/anna/Книга\",\n"
                                           "  \"target_folder\": \"/tmp/_work/book\",\n"
                                           "  \"finished\": true,\n"
                                           "  \"prepared\": true,\n"
                                           "  \"session_id\": \"2f6c1c1e-8f1a-4c4e-9d0a-0b1e2c3d4e5f\",\n"
                                           "  \"state\": {\n"
                                           "    \"covers\": [\n"
                                           "      \"00_обложка.jpg\"\n"
                                           "    ],\n"
                                           "    \"history\": [\n"
                                           "      {\n"
                                           "        \"k\": 1\n"
                                           "      }\n"
                                           "    ],\n"
                                           "    \"empty\": {}\n"
                                           "  }\n"
                                           "}"));
    // A usable stored id comes back as it is instead of a new one.
    QCOMPARE(core::ensure_session_id(), QStringLiteral("2f6c1c1e-8f1a-4c4e-9d0a-0b1e2c3d4e5f"));
    const auto loaded = core::load_session();
    QVERIFY(loaded);
    QVERIFY((*loaded)["state"] == state);

    // A later save replaces the whole file; nothing of the earlier one is merged.
    QVERIFY(write_file(file(), read_file(file()).replace("\"finished\"", "\"extra\": 1,\n  \"finished\"")));
    core::save_session(QStringLiteral("/a"), QStringLiteral("/b"), Json::object(), false);
    QVERIFY(!core::load_session()->contains("extra"));

    core::clear_session();
    QVERIFY(!core::load_session());
    QVERIFY(!QFileInfo::exists(file()));
}

void TestSession::defaults_give_new_ids()
{
    // The last two arguments are left out here, so the checks below pin their defaults: prepared
    // is false and the id is null.
    core::save_session(QStringLiteral("/a"), QStringLiteral("/b"), Json::object(), false);
    const Json loaded = *core::load_session();
    QVERIFY(loaded["prepared"] == false);
    QVERIFY(loaded["session_id"].is_null());
    // A stored null counts as no id, so each call still gives a different one.
    QVERIFY(core::ensure_session_id() != core::ensure_session_id());
}

void TestSession::unusable_stored_id_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not json") << QByteArray("{\"session_id\": \"abc\"");
    QTest::newRow("empty id") << QByteArray("{\"session_id\": \"\"}");
    QTest::newRow("false id") << QByteArray("{\"session_id\": false}");
    QTest::newRow("no id") << QByteArray("{\"state\": {}}");
    QTest::newRow("top level list") << QByteArray("[{\"session_id\": \"abc\"}]");
    // The id in this row is readable; the depth of the nested value alone makes the whole document
    // unusable.
    QTest::newRow("nested past the limit") << QByteArray("{\"session_id\": \"abc\", \"state\": ") + testsupport::nested_json()
                                                  + "}";
}

void TestSession::unusable_stored_id()
{
    QFETCH(QByteArray, content);
    QVERIFY(write_file(file(), content));
    const QString id = core::ensure_session_id();
    QVERIFY2(_is_uuid4(id), qPrintable(id));
    // Making a new id leaves the unusable file exactly as it was.
    QCOMPARE(read_file(file()), content);
}

void TestSession::path_text_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("stored");
    QTest::newRow("trailing separator") << "/Users/anna/book/"
                                        << "/Users/anna/book";
    QTest::newRow("doubled and dot parts") << "/Users//anna/./book"
                                           << "/Users/anna/book";
    // The ".." stays because anna could be a link, and then dropping both parts would name another
    // folder.
    QTest::newRow("parent part kept") << "/Users/anna/../book"
                                      << "/Users/anna/../book";
    // Cutting the trailing separator must not turn the root into an empty path.
    QTest::newRow("root") << "/"
                          << "/";
    QTest::newRow("relative") << "book/"
                              << "book";
}

void TestSession::path_text()
{
    QFETCH(QString, given);
    QFETCH(QString, stored);
    core::save_session(given, given, Json::object(), false);
    QCOMPARE(core::jstr((*core::load_session())["target_folder"]), stored);
    QCOMPARE(core::jstr((*core::load_session())["source_folder"]), stored);
}

void TestSession::save_failure_raises()
{
    // session.json taken by a folder: the write cannot happen and the caller must hear of it.
    QVERIFY(QDir().mkpath(file()));
    QVERIFY_THROWS_EXCEPTION(core::SessionError,
                             core::save_session(QStringLiteral("/a"), QStringLiteral("/b"), Json::object(), false));
    // The second cause of failure: with a plain file named Library in the new HOME, the data
    // folder cannot be created. Changing HOME in mid-test works because the path is looked up at
    // each call.
    QVERIFY(write_file(_home->path() + QStringLiteral("/x/Library"), "x"));
    qputenv("HOME", QFile::encodeName(_home->path() + QStringLiteral("/x")));
    QVERIFY_THROWS_EXCEPTION(core::SessionError,
                             core::save_session(QStringLiteral("/a"), QStringLiteral("/b"), Json::object(), false));
}

// The Q_OBJECT class is declared in this .cpp, so its moc output has to be included below it.
QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"

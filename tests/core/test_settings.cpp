/*
 * Checks the settings store through its getters and setters against a settings.json in a fresh
 * temporary home. Getters turn whatever the file holds into a usable value or a default and leave
 * the file alone, while a setter reads the file, changes its own key and writes the whole back.
 * The tests therefore put raw bytes in the file first, call one side, and compare both the
 * returned values and the bytes left on disk. A failed write is reported by save_settings as false
 * and swallowed by the setters.
 */
#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <memory>

#include "core/settings.h"
#include "fixtures.h"

using core::Json;
using testsupport::read_file;
using testsupport::write_file;

class TestSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void defaults_without_file();
    void first_setter_writes_only_its_key();
    void damaged_file_reads_empty_data();
    void damaged_file_reads_empty();
    void setters_keep_order_and_foreign_keys();
    void stored_values_data();
    void stored_values();
    void last_drive_data();
    void last_drive();
    void splitter_round_trip_data();
    void splitter_round_trip();
    void unwritable_folder_is_absorbed();

private:
    std::unique_ptr<testsupport::TempHome> _home;
    QString file() const { return _home->data_dir() + QStringLiteral("/settings.json"); }
};

void TestSettings::init() { _home = std::make_unique<testsupport::TempHome>(); }

void TestSettings::cleanup() { _home.reset(); }

void TestSettings::defaults_without_file()
{
    QCOMPARE(core::SETTINGS_FILE(), file());
    // Without a stored folder the home folder itself is the answer.
    QCOMPARE(core::get_last_dir(), _home->path());
    QCOMPARE(core::get_theme(), QStringLiteral("dark"));
    QCOMPARE(core::get_hint_collapsed(), false);
    // An empty list is how the getter says that no usable sizes are stored.
    QCOMPARE(core::get_splitter_sizes(), QList<int>());
    QVERIFY(!QFileInfo::exists(_home->path() + QStringLiteral("/Library")));
}

void TestSettings::first_setter_writes_only_its_key()
{
    core::set_hint_collapsed(true);
    // Defaults of the other settings are not written along with the one that was set.
    QCOMPARE(read_file(file()), QByteArray("{\n  \"hint_collapsed\": true\n}"));
    QCOMPARE(core::get_hint_collapsed(), true);
}

void TestSettings::damaged_file_reads_empty_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not json") << QByteArray("{\"theme\": \"light\",");
    // The JSON after the mark is well formed; the three leading bytes alone make the file count as
    // damaged.
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"theme\": \"light\"}");
    // Two bad bytes inside one value spoil the whole file, not just that value.
    QTest::newRow("invalid utf-8") << QByteArray("{\"theme\": \"li\xFF\xFEght\"}");
    QTest::newRow("top level list") << QByteArray("[\"light\"]");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("nested past the limit") << QByteArray("{\"theme\": \"light\", \"x\": ") + testsupport::nested_json() + "}";
}

void TestSettings::damaged_file_reads_empty()
{
    QFETCH(QByteArray, content);
    QVERIFY(write_file(file(), content));
    QCOMPARE(core::json_dump(core::load_settings()), QByteArray("{}"));
    QCOMPARE(core::get_theme(), QStringLiteral("dark"));
    // Setting a value on top of a damaged file starts from an empty object, so the old bytes are
    // replaced and the result holds this one key.
    core::set_theme(QStringLiteral("light"));
    QCOMPARE(read_file(file()), QByteArray("{\n  \"theme\": \"light\"\n}"));
}

void TestSettings::setters_keep_order_and_foreign_keys()
{
    // The file starts in compact form with a key no setter knows. The result must keep zeta and
    // window, and only the layout changes.
    QVERIFY(write_file(file(), "{\"zeta\": 1, \"theme\": \"dark\", \"window\": {\"tabs\": [], \"x\": {}}}"));
    core::set_theme(QStringLiteral("light"));
    core::set_last_dir(QStringLiteral("/Users/анна/Фото"));
    core::set_splitter_sizes({300, 700});
    // The theme is set twice, yet stays second: a known key is changed in place, while last_dir
    // and splitter_sizes, being new, go to the end in the order of their calls.
    core::set_theme(QStringLiteral("dark"));
    QCOMPARE(read_file(file()), QByteArray("{\n"
                                           "  \"zeta\": 1,\n"
                                           "  \"theme\": \"dark\",\n"
                                           "  \"window\": {\n"
                                           "    \"tabs\": [],\n"
                                           "    \"x\": {}\n"
                                           "  },\n"
                                           "  \"last_dir\": \"/Users/анна/Фото\",\n"
                                           "  \"splitter_sizes\": [\n"
                                           "    300,\n"
                                           "    700\n"
                                           "  ]\n"
                                           "}"));
}

void TestSettings::stored_values_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("last_dir"); // "~" stands for the home folder
    QTest::addColumn<bool>("hint");
    QTest::addColumn<QList<int>>("sizes");
    const QList<int> none;
    QTest::newRow("unknown theme kept") << QByteArray(R"({"theme": "sepia"})") << "sepia"
                                        << "~" << false << none;
    // An empty text is still a text, so it is returned and not replaced by the home folder.
    QTest::newRow("empty last_dir kept") << QByteArray(R"({"last_dir": ""})") << "dark"
                                         << "" << false << none;
    // A number or null where text belongs falls back to the default of that key.
    QTest::newRow("non-text values") << QByteArray(R"({"theme": 5, "last_dir": null})") << "dark"
                                     << "~" << false << none;
    // The hint is read by truthiness: any number but zero is true, as the rows below continue with
    // texts and null.
    QTest::newRow("hint number and sizes") << QByteArray(R"({"hint_collapsed": 2, "splitter_sizes": [300, 700]})") << "dark"
                                           << "~" << true << QList<int>{300, 700};
    // "no" is true because it is not empty. Fractions are cut towards zero, so -2.5 gives -2,
    // where rounding down would give -3.
    QTest::newRow("hint text, fractions cut")
        << QByteArray(R"({"hint_collapsed": "no", "splitter_sizes": [300.9, -2.5]})") << "dark"
        << "~" << true << QList<int>{300, -2};
    // Texts of whole numbers are taken too, with blanks around them or a plus sign in front.
    QTest::newRow("hint null, texts of numbers")
        << QByteArray(R"({"hint_collapsed": null, "splitter_sizes": [" 12 ", "+7"]})") << "dark"
        << "~" << false << QList<int>{12, 7};
    QTest::newRow("hint zero, booleans") << QByteArray(R"({"hint_collapsed": 0, "splitter_sizes": [true, false]})") << "dark"
                                         << "~" << false << QList<int>{1, 0};
    // Only a list of exactly two is accepted; three sizes are not cut down to the first two.
    QTest::newRow("hint empty text, three sizes")
        << QByteArray(R"({"hint_collapsed": "", "splitter_sizes": [1, 2, 3]})") << "dark"
        << "~" << false << none;
    // One unusable element discards the pair, including the good 1 beside it.
    QTest::newRow("null size") << QByteArray(R"({"splitter_sizes": [1, null]})") << "dark"
                               << "~" << false << none;
    // A fraction written as text is refused, although the number 300.9 above is cut and accepted.
    QTest::newRow("fraction text") << QByteArray(R"({"splitter_sizes": ["1.5", 2]})") << "dark"
                                   << "~" << false << none;
    QTest::newRow("not a list") << QByteArray(R"({"splitter_sizes": "300,700"})") << "dark"
                                << "~" << false << none;
    // 1e20 does not fit an int, so the pair is dropped instead of being clamped.
    QTest::newRow("too large") << QByteArray(R"({"splitter_sizes": [1e20, 2]})") << "dark"
                               << "~" << false << none;
}

void TestSettings::stored_values()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, theme);
    QFETCH(QString, last_dir);
    QFETCH(bool, hint);
    QFETCH(QList<int>, sizes);
    QVERIFY(write_file(file(), content));
    QCOMPARE(core::get_theme(), theme);
    // The rows use "~" because QtTest builds them before init() runs, when _home is still null.
    QCOMPARE(core::get_last_dir(), last_dir == QLatin1String("~") ? _home->path() : last_dir);
    QCOMPARE(core::get_hint_collapsed(), hint);
    QCOMPARE(core::get_splitter_sizes(), sizes);
    // Reading must not tidy the file: even values that were ignored or converted stay as written.
    QCOMPARE(read_file(file()), content);
}

void TestSettings::last_drive_data()
{
    QTest::addColumn<QString>("drive");
    QTest::addColumn<QString>("stored"); // empty: nothing written
    QTest::newRow("lower-case letter") << "d:/Photo"
                                       << "D:";
    // The first character need not be a Latin letter; it is upper-cased, and what follows the
    // colon is dropped.
    QTest::newRow("any first character") << "é:"
                                         << "É:";
    // This character takes two UTF-16 units in a QString, so the colon sits at index 2. It must
    // still count as one character before the colon.
    QTest::newRow("character beyond the BMP") << "\U0001F4F7:x"
                                              << "\U0001F4F7:";
    // The second character is U and not a colon, so there is no drive to remember.
    QTest::newRow("unix path") << "/Users/anna"
                               << "";
    QTest::newRow("one character") << "c"
                                   << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestSettings::last_drive()
{
    QFETCH(QString, drive);
    QFETCH(QString, stored);
    core::set_last_drive(drive);
    if (stored.isEmpty()) {
        // A path without a drive is ignored so completely that not even an empty settings file
        // appears.
        QVERIFY(!QFileInfo::exists(file()));
        return;
    }
    QCOMPARE(core::json_dump(core::load_settings()), core::json_dump(Json({{"last_drive", stored.toStdString()}})));
}

void TestSettings::splitter_round_trip_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<bool>("stored");
    QTest::newRow("two") << QList<int>{240, 960} << true;
    // The values are not checked for range, only for how many there are.
    QTest::newRow("zero and negative") << QList<int>{0, -15} << true;
    QTest::newRow("one") << QList<int>{240} << false;
    QTest::newRow("three") << QList<int>{1, 2, 3} << false;
    QTest::newRow("none") << QList<int>{} << false;
}

void TestSettings::splitter_round_trip()
{
    QFETCH(QList<int>, sizes);
    QFETCH(bool, stored);
    core::set_splitter_sizes(sizes);
    QCOMPARE(QFileInfo::exists(file()), stored);
    // A refused list leaves nothing behind, so the getter answers as on a first run.
    QCOMPARE(core::get_splitter_sizes(), stored ? sizes : QList<int>());
}

void TestSettings::unwritable_folder_is_absorbed()
{
    // A file where the data folder's parent should be: nothing can be created below it.
    QVERIFY(write_file(_home->path() + QStringLiteral("/Library/Application Support"), "x"));
    // save_settings reports the failure by its result, where save_session throws.
    QCOMPARE(core::save_settings(Json({{"theme", "light"}})), false);
    core::set_theme(QStringLiteral("light"));
    // The setter has no way to tell its caller: the new theme is lost and the default is read
    // back.
    QCOMPARE(core::get_theme(), QStringLiteral("dark"));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"

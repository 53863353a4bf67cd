// The photobook naming engine against real folders: every test builds its own target folder.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/renamer.h"
#include "fixtures.h"

using namespace core;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Each file holds its own original name, so a test can tell where a page came from.
void put(const QString &dir, const QStringList &names)
{
    // A name may carry a subfolder, as in "sub/b.jpg". A failing QVERIFY leaves this helper but
    // not the test that called it.
    for (const QString &n : names)
        QVERIFY(write_file(dir + QLatin1Char('/') + n, n.toUtf8()));
}

QStringList entries(const QString &dir)
{
    // Hidden and system entries are listed too, so a forgotten temporary or an odd entry shows up
    // when a test compares the folder before and after.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QString p(const QString &dir, const QString &name) { return dir + QLatin1Char('/') + name; }

// Makes every write beyond `bytes` fail (EFBIG), even for root; restored on destruction.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Writing past the limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write itself returns an error that the engine can report.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &_old);
        // The hard limit is left as it was and just the soft one is lowered, which allows the
        // destructor to raise it again without special rights.
        rlimit lim = _old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &_old); }

private:
    rlimit _old{};
};

// A type of its own, unrelated to the engine's errors, so that catching it proves an exception
// from a callback passes through unchanged.
struct ThrownByCallback {};

} // namespace

// Covers the names, the rename state, the folder intake, the page assignment and the copying of
// shared pages and covers. The tests share nothing: the target is the subfolder "work" of a new
// temporary folder, and source photos that must count as the user's own are put beside it.
class TestRenamer : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _tmp;
    QString _t; // the target folder of the current test

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. Some tests also call it by
    // hand to go on with an empty folder, after which paths built from the old _t are stale and
    // have to be built again.
    void init()
    {
        _tmp = std::make_unique<QTemporaryDir>();
        QVERIFY2(_tmp->isValid(), qPrintable(_tmp->errorString()));
        // The target is one level down, so a file in the temporary folder itself lies outside it.
        _t = _tmp->path() + QStringLiteral("/work");
        QVERIFY(QDir().mkpath(_t));
    }

    // ---- names of the scheme ----

    void sortKeyOrdersPagesForDisplay()
    {
        // The names are mixed so that the groups must be told apart: covers, a book's end page,
        // shared pages, spreads, the common end page and then other names. The end page comes
        // before copy2.jpg, although plain natural order would put it after.
        QStringList names{"end.jpg",    "copy10.jpg",  "img_9.JPG",   "002-01.jpg", "001-02.jpg",
                          "000-03.jpg", "003-end.jpg", "001-00.jpg",  "IMG_10.jpg", "002-00.jpg",
                          "copy2.jpg",  "001-01.jpg",  "000-01.jpeg", "002-02.jpg", "003-00.jpg"};
        std::stable_sort(names.begin(), names.end(),
                         [](const QString &a, const QString &b) { return sort_key(a) < sort_key(b); });
        QCOMPARE(names, (QStringList{"001-00.jpg", "002-00.jpg", "003-00.jpg", "003-end.jpg", "000-01.jpeg", "000-03.jpg",
                                     "001-01.jpg", "002-01.jpg", "001-02.jpg", "002-02.jpg", "end.jpg", "copy2.jpg",
                                     "copy10.jpg", "img_9.JPG", "IMG_10.jpg"}));
        // The folder and the case of the extension do not matter. The position 5 stands before the
        // book 2 in the key, which is why 002-01 is shown before 001-02.
        QCOMPARE(sort_key("/some/folder/002-05.JPEG"), (DisplayKey{2, 5, 2, {}}));
    }

    // An order of 0 asks for equal keys, meaning that sorting keeps such names in the order they
    // came in.
    void naturalKeyCompares_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order"); // -1: a first, 0: equal keys
        const QString forty(40, QLatin1Char('9'));
        QTest::newRow("case ignored, numbers by value") << "Img_2.jpg"
                                                        << "img_9.JPG" << -1;
        QTest::newRow("9 before 10") << "img_9.JPG"
                                     << "IMG_10.jpg" << -1;
        QTest::newRow("leading zeros do not count") << "IMG_10.jpg"
                                                    << "IMG_0010.jpg" << 0;
        // Both names begin with "photo" once the case is dropped. The blank is U+0020 and the dot
        // U+002E, so the name with the blank comes first.
        QTest::newRow("blank before dot") << "Photo 1.jpg"
                                          << "photo.jpg" << -1;
        // The two numbers differ in their fortieth digit. Converted to a 64-bit integer or a
        // double they would overflow or look equal.
        QTest::newRow("40-digit runs exact") << QString("a" + forty.left(39) + "8") << QString("a" + forty) << -1;
        // A run of two nines is smaller than a run of forty, so the number decides and not the
        // character that follows the digits.
        QTest::newRow("long run above short") << "a99.jpg" << QString("a" + forty + ".jpg") << -1;
        // U+0663 is the Arabic-Indic digit three, so both names hold the number 3 and have equal
        // keys.
        QTest::newRow("Arabic-Indic digits are numbers") << QString::fromUtf8("p\u0663.jpg") << "p3.jpg" << 0;
        // U+1F600 is the larger code point, but in UTF-16 it starts with the unit D83D, which is
        // below FF5E. Comparing unit by unit would turn the order round.
        QTest::newRow("text by code point, not UTF-16 unit")
            << QString::fromUtf8("a\uFF5E") << QString::fromUcs4(U"a\U0001F600") << -1;
        QTest::newRow("leading digits") << "1a"
                                        << "a" << -1; // an empty text run comes first
    }
    void naturalKeyCompares()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const auto ka = natural_key(a);
        const auto kb = natural_key(b);
        if (order == 0) {
            QCOMPARE(ka == kb, true);
        } else {
            // Both directions are checked, so a comparison that answers true either way is caught.
            QCOMPARE(ka < kb, order < 0);
            QCOMPARE(kb<ka, order> 0);
        }
    }

    // A key alternates text runs, marked 1, with number runs, marked 0, and begins and ends with a
    // text run that may be empty. Runs at the same place are thus of the same kind when two keys
    // are compared.
    void naturalKeyShape()
    {
        QCOMPARE(natural_key(""), (NaturalKey{{1, ""}}));
        // The leading zeros are dropped, which makes "007" and "7" the same number. An empty text
        // run stands on both sides of it.
        QCOMPARE(natural_key("007"), (NaturalKey{{1, ""}, {0, "7"}, {1, ""}}));
        QCOMPARE(natural_key("IMG_12b3.JPG"), (NaturalKey{{1, "img_"}, {0, "12"}, {1, "b"}, {0, "3"}, {1, ".jpg"}}));
        // A superscript two is a digit in some sense, but not a decimal one.
        QCOMPARE(natural_key(QString::fromUtf8("x\u00B2.jpg")), (NaturalKey{{1, QString::fromUtf8("x\u00B2.jpg")}}));
        // a01, a1 and a001 have equal keys, so they keep their given order while b.jpg moves
        // behind them.
        QStringList names{"a01.jpg", "b.jpg", "a1.jpg", "a001.jpg"};
        sort_natural(names);
        QCOMPARE(names, (QStringList{"a01.jpg", "a1.jpg", "a001.jpg", "b.jpg"})); // stable on ties
    }

    // Only the name is judged, without looking at the disk: these paths need not exist. What
    // counts is the part after the last dot of the file name, in either case.
    void isValidPhoto_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("valid");
        QTest::newRow("upper") << "a.JPG" << true;
        QTest::newRow("mixed jpeg") << "/x/b.Jpeg" << true;
        QTest::newRow("double extension") << "x.png.jpg" << true;
        // A name made of a leading dot and "jpg" has no extension; it is a hidden file called
        // ".jpg". With a second dot in front, the last one does separate an extension.
        QTest::newRow("only .jpg") << ".jpg" << false;
        QTest::newRow("two leading dots") << "..jpg" << true;
        QTest::newRow("ends in dot") << "a.jpg." << false;
        QTest::newRow("jpg then png") << "x.jpg.png" << false;
        QTest::newRow("jpe") << "photo.jpe" << false;
        QTest::newRow("no dot") << "jpg" << false;
        QTest::newRow("dot in folder only") << "/a.jpg/readme" << false;
    }
    void isValidPhoto()
    {
        QFETCH(QString, path);
        QFETCH(bool, valid);
        QCOMPARE(is_valid_photo(path), valid);
    }

    // The patterns must cover the whole name. A further character in front or behind, another
    // extension or a missing number leaves no match at all.
    void patternsMatchWholeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kinds"); // patterns that match, in the order R G E B C
        QTest::addColumn<int>("number");    // group 1 of the first match, -1 when none
        QTest::newRow("cover") << "001-00.jpg"
                               << "R" << 1;
        // A shared page has the form of a page of book 0, so it matches both patterns. Code that
        // treats shared pages differently has to test for them as well.
        QTest::newRow("shared is a page too") << "000-05.JPEG"
                                              << "RG" << 0;
        QTest::newRow("end any case") << "End.JpG"
                                      << "E" << -1;
        QTest::newRow("book end") << "003-end.jpeg"
                                  << "B" << 3;
        QTest::newRow("copy") << "copy12.jpg"
                              << "C" << 12;
        // Digits of other scripts are accepted, and digits_value turns the Arabic-Indic 002 into
        // 2.
        QTest::newRow("unicode digits") << QString::fromUtf8("\u0660\u0660\u0662-\u0660\u0665.jpg") << "R" << 2;
        // A pattern ending in a plain $ would accept this name, because $ also matches just before
        // a final line break.
        QTest::newRow("trailing newline") << "001-00.jpg\n"
                                          << "" << -1;
        QTest::newRow("prefix") << "x001-00.jpg"
                                << "" << -1;
        QTest::newRow("four digits") << "0001-00.jpg"
                                     << "" << -1;
        QTest::newRow("png") << "end.png"
                             << "" << -1;
        QTest::newRow("copy without number") << "copy.jpg"
                                             << "" << -1;
    }
    void patternsMatchWholeNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, kinds);
        QFETCH(int, number);
        // The order of this list gives the order of the letters in the result, so it must agree
        // with the kinds column.
        const QList<QPair<QChar, const QRegularExpression *>> all{
            {'R', &RENAMED_RE}, {'G', &GENERAL_RE}, {'E', &END_RE}, {'B', &BOOK_END_RE}, {'C', &COPY_RE}};
        QString got;
        int first = -1;
        for (const auto &[k, re] : all) {
            const auto m = re->match(name);
            if (!m.hasMatch())
                continue;
            // The number is taken from the first pattern that matches; for 000-05 that is the page
            // pattern, giving book 0. The end page is left out because its name holds no number,
            // so -1 remains.
            if (got.isEmpty() && re != &END_RE)
                first = digits_value(m.captured(1));
            got += k;
        }
        QCOMPARE(got, kinds);
        QCOMPARE(first, number);
    }

    // ---- rename state ----

    void freshStateRecordForm()
    {
        // The text form is compared, so the order of the keys and the use of null are fixed along
        // with the values. simplified() removes the line breaks and indentation first.
        const Json d = RenameState().to_dict();
        QCOMPARE(QString::fromUtf8(json_dump(d)).simplified(),
                 QString("{ \"book_counter\": 0, \"spread_counter\": 0, \"current_book\": 0, \"history\": [], "
                         "\"last_renamed\": null, \"general_positions\": [], \"general_files\": [], "
                         "\"end_file\": null, \"renamed_map\": {}, \"cover_duplicates\": [], \"cloned_books\": [] }"));
        // An empty record gives a fresh state, so fields may be absent when a record is read.
        QCOMPARE(RenameState::from_dict(Json::object()), RenameState());
    }

    // The history holds the four forms an entry can take here: with a source, without one, a cover
    // copy marker, and a marker that remembers the path the cover came from.
    void stateRoundTrip()
    {
        RenameState s;
        s.book_counter = 2;
        s.spread_counter = 4;
        s.current_book = 2;
        s.history = {{"/src/a.jpg", "/w/001-00.jpg"},
                     {std::nullopt, "/w/002-00.jpg"},
                     HistoryEntry::cover_copy_marker(),
                     HistoryEntry::cover_copy_marker("/w/7.jpg")};
        s.last_renamed = "/w/002-00.jpg";
        s.general_positions = {3, 7};
        s.general_files = {"/w/000-03.jpg", "/w/000-07.jpg"};
        s.end_file = "/w/end.jpg";
        s.renamed_map = {{"a.jpg", "001-00.jpg"}, {QString::fromUtf8("обложка.jpg"), "002-00.jpg"}};
        s.cover_duplicates = {"/w/copy1.jpg", "/w/copy2.jpg"};
        // This field is held as JSON and has to come back as it was given.
        s.cloned_books = Json::parse(R"([{"source_book": 1, "new_book": 3, "files": ["/w/003-00.jpg"]}])");
        const Json d = s.to_dict();
        QCOMPARE(d["history"][2], Json::parse(R"(["__DUPLICATE__", null])"));
        // The record goes through text and back, so a name that did not survive the encoding, such
        // as the Cyrillic one, would be noticed too.
        QCOMPARE(RenameState::from_dict(Json::parse(json_dump(d).toStdString())), s);
    }

    // The rows that are valid hold one history pair without a source and no end page, because that
    // is what the test checks after reading them.
    void fromDictReadsStoredForms_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<bool>("valid");
        QTest::newRow("pair without source") << QByteArray(R"({"history": [[null, "/w/001-00.jpg"]]})") << true;
        // An empty text stands for an absent path, so both the source and the end page are read as
        // unset.
        QTest::newRow("empty texts are no path") << QByteArray(R"({"history": [["", ""]], "end_file": ""})") << true;
        QTest::newRow("positions null") << QByteArray(R"({"general_positions": null})") << false;
        QTest::newRow("history element of three") << QByteArray(R"({"history": [["a", "b", "c"]]})") << false;
        QTest::newRow("number as a path") << QByteArray(R"({"history": [[5, "/w/x.jpg"]]})") << false;
        QTest::newRow("map null") << QByteArray(R"({"renamed_map": null})") << false;
        QTest::newRow("not an object") << QByteArray(R"([1, 2])") << false;
        // 999 and 99 are the highest numbers that fit the three digits of a book and the two
        // digits of a spread.
        QTest::newRow("counters at the last numbers")
            << QByteArray(R"({"history": [[null, "/w/001-00.jpg"]], "book_counter": 999, "current_book": 999,
                             "spread_counter": 99})")
            << true;
        // Adding one to this counter for the next cover would overflow an int, so the record is
        // already refused when it is read.
        QTest::newRow("book counter at the int limit") << QByteArray(R"({"book_counter": 2147483647})") << false;
        QTest::newRow("spread counter at the int limit") << QByteArray(R"({"spread_counter": 2147483647})") << false;
        QTest::newRow("current book past the last") << QByteArray(R"({"current_book": 1000})") << false;
        QTest::newRow("negative book counter") << QByteArray(R"({"book_counter": -1})") << false;
    }
    void fromDictReadsStoredForms()
    {
        QFETCH(QByteArray, record);
        QFETCH(bool, valid);
        const Json d = Json::parse(record.toStdString());
        if (!valid) {
            QVERIFY_THROWS_EXCEPTION(RenameError, RenameState::from_dict(d));
            return;
        }
        const RenameState s = RenameState::from_dict(d);
        QCOMPARE(s.history.size(), 1);
        QVERIFY(!s.history[0].source);
        QVERIFY(!s.end_file);
    }

    // The message shown to the user holds the bare file name, while the full path stays available
    // in the path field for the caller.
    void conflictErrorNamesFileOnly()
    {
        const ConflictError e("/deep/folder/001-00.jpg");
        QCOMPARE(e.message(), QString::fromUtf8("Файл 001-00.jpg уже существует"));
        QCOMPARE(e.path, QString("/deep/folder/001-00.jpg"));
    }

    // ---- folder intake ----

    void targetHasRenamedFiles_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<bool>("has");
        QTest::newRow("end") << QStringList{"end.jpg"} << QStringList{} << true;
        QTest::newRow("shared") << QStringList{"000-03.jpeg"} << QStringList{} << true;
        QTest::newRow("cover upper") << QStringList{"002-00.JPG"} << QStringList{} << true;
        QTest::newRow("book end") << QStringList{"001-end.jpg"} << QStringList{} << true;
        // Cover copies and pages that were merely numbered are not yet part of a book, so they do
        // not count as renamed.
        QTest::newRow("copies and plain") << QStringList{"copy1.jpg", "1.jpg", "IMG_5.jpg"} << QStringList{} << false;
        // A folder does not count even when its name fits the scheme, and neither does a file of
        // another type.
        QTest::newRow("folder and png") << QStringList{"001-00.png"} << QStringList{"001-01.jpg"} << false;
    }
    void targetHasRenamedFiles()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        QFETCH(bool, has);
        put(_t, files);
        for (const QString &f : folders)
            QVERIFY(QDir(_t).mkdir(f));
        QCOMPARE(target_has_renamed_files(_t), has);
        // A folder that does not exist is answered with false rather than an error.
        QCOMPARE(target_has_renamed_files(p(_t, "missing")), false);
    }

    void clearTargetFolder()
    {
        // The folder goes with its contents and subfolders and is not merely emptied.
        put(_t, {"a.jpg", "sub/b.jpg"});
        clear_target_folder(_t);
        QVERIFY(!QFileInfo::exists(_t));
        clear_target_folder(_t); // missing: nothing to do
    }

    // Photos get the numbers 1, 2, 3 in natural order and their extension in small letters, with
    // jpeg and jpg kept apart. Other files and the contents of subfolders stay untouched.
    void prepareFolderRenumbersInNaturalOrder()
    {
        put(_t, {"IMG_10.JPG", "IMG_2.jpg", "img_1.jpeg", "notes.txt", "a.png", "sub/IMG_0.jpg"});
        QList<QPair<int, int>> calls;
        QStringList seen_during; // the folder at the first callback: every file already moved
        // The first call comes after page 1 has its final name while page 3 still has its
        // temporary one. That shows the two passes: first everything moves to a temporary name,
        // then to the final one.
        const int n = prepare_folder(_t, [&](int done, int total) {
            if (calls.isEmpty())
                seen_during = entries(_t);
            calls.append({done, total});
        });
        QCOMPARE(n, 3);
        QCOMPARE(calls, (QList<QPair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
        QVERIFY(seen_during.contains("1.jpeg") && seen_during.contains("__tmp_prep_00003__.jpg"));
        QCOMPARE(entries(_t), (QStringList{"1.jpeg", "2.jpg", "3.jpg", "a.png", "notes.txt", "sub"}));
        // The content tells which photo became which page: img_1.jpeg is first and IMG_10.JPG
        // last, after IMG_2.
        QCOMPARE(read_file(p(_t, "1.jpeg")), QByteArray("img_1.jpeg"));
        QCOMPARE(read_file(p(_t, "3.jpg")), QByteArray("IMG_10.JPG"));
        QCOMPARE(entries(p(_t, "sub")), QStringList{"IMG_0.jpg"});
    }

    // A folder already numbered comes out unchanged. Sorting as plain text would put 10.jpg right
    // after 1.jpg and shuffle the pages.
    void prepareFolderKeepsNumberedNames()
    {
        QStringList names;
        for (int i = 1; i <= 12; ++i)
            names << QString("%1.jpg").arg(i);
        put(_t, names);
        QCOMPARE(prepare_folder(_t), 12);
        for (int i = 1; i <= 12; ++i)
            QCOMPARE(read_file(p(_t, QString("%1.jpg").arg(i))), QString("%1.jpg").arg(i).toUtf8());
        // Two passes let a file take a name another one held: 10.jpg becomes 2.jpg.
        init();
        // In natural order 2 comes before 10, and a.jpg is last. So 2.jpg becomes 1.jpg, and
        // 10.jpg takes the name that 2.jpg held.
        put(_t, {"2.jpg", "10.jpg", "a.jpg"});
        QCOMPARE(prepare_folder(_t), 3);
        QCOMPARE(read_file(p(_t, "2.jpg")), QByteArray("10.jpg"));
        QCOMPARE(read_file(p(_t, "3.jpg")), QByteArray("a.jpg"));
    }

    // A folder without photos gives 0 and no progress call. A missing folder is an error here,
    // although clear_target_folder and target_has_renamed_files accept one.
    void prepareFolderWithoutPhotos()
    {
        put(_t, {"notes.txt", "a.png"});
        bool called = false;
        QCOMPARE(prepare_folder(_t, [&](int, int) { called = true; }), 0);
        QVERIFY(!called);
        QCOMPARE(entries(_t), (QStringList{"a.png", "notes.txt"}));
        QVERIFY_THROWS_EXCEPTION(RenameError, prepare_folder(p(_t, "missing")));
    }

    void prepareFolderTemporaryNames_data()
    {
        // "name/" is a folder. An empty "refused" means the run succeeds with "result" in order.
        QTest::addColumn<QStringList>("names");
        // The name that the error message has to contain.
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QStringList>("result"); // what 1.jpg, 2.jpg, ... hold afterwards
        QTest::newRow("leftover at its own temporary name")
            << QStringList{"__tmp_prep_00001__.jpg", "b.jpg"} << "" << QStringList{"__tmp_prep_00001__.jpg", "b.jpg"};
        // It sorts first and leaves its place before a.jpg needs it.
        QTest::newRow("leftover at a later page's temporary name")
            << QStringList{"a.jpg", "b.jpg", "__tmp_prep_00002__.jpg"} << ""
            << QStringList{"__tmp_prep_00002__.jpg", "a.jpg", "b.jpg"};
        // Such names can remain after an interrupted run. They sort as 1, 2 and 3, so each page is
        // already at the temporary name it needs.
        QTest::newRow("leftovers of a whole run")
            << QStringList{"__tmp_prep_00002__.jpg", "__tmp_prep_00001__.jpg", "__tmp_prep_00003__.jpeg"} << ""
            << QStringList{"__tmp_prep_00001__.jpg", "__tmp_prep_00002__.jpg", "__tmp_prep_00003__.jpeg"};
        // __a.jpg sorts first and its temporary name is still held by the next page.
        QTest::newRow("page still at the name")
            << QStringList{"__a.jpg", "__tmp_prep_00001__.jpg"} << "__tmp_prep_00001__.jpg" << QStringList{};
        QTest::newRow("folder at the name")
            << QStringList{"a.jpg", "__tmp_prep_00001__.jpg/"} << "__tmp_prep_00001__.jpg" << QStringList{};
        // The temporary name takes the extension of its page, so b.jpg needs the .jpg form and the
        // .png file is not in its way.
        QTest::newRow("other file type at the name")
            << QStringList{"a.jpg", "b.jpg", "__tmp_prep_00002__.png"} << "" << QStringList{"a.jpg", "b.jpg"};
    }

    void prepareFolderTemporaryNames()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, refused);
        QFETCH(QStringList, result);
        for (const QString &n : names) {
            if (n.endsWith('/'))
                QVERIFY(QDir(_t).mkpath(n.chopped(1)));
            else
                put(_t, {n});
        }
        const QStringList before = entries(_t);
        if (!refused.isEmpty()) {
            try {
                prepare_folder(_t);
                QFAIL("no error");
            } catch (const RenameError &e) {
                QVERIFY2(e.message().contains(refused), qPrintable(e.message()));
            }
            // The refusal leaves the listing as it was, so no page is stranded under a temporary
            // name.
            QCOMPARE(entries(_t), before);
            return;
        }
        QCOMPARE(prepare_folder(_t), int(result.size()));
        for (int i = 0; i < result.size(); ++i) {
            // The final name keeps the kind of extension the photo had, so the number alone is not
            // enough to find it.
            const QString ext = result[i].endsWith(".jpeg") ? ".jpeg" : ".jpg";
            QCOMPARE(read_file(p(_t, QString::number(i + 1) + ext)), result[i].toUtf8());
        }
    }

    void prepareFolderRefusesNonUtf8Name()
    {
        // A name the program cannot spell back stops the run before any page moves.
        put(_t, {"a.jpg", "b.jpg"});
        // The bytes FF and FE are not valid UTF-8, so the name cannot be given as a QString. It is
        // built as raw bytes and created through the system call, and O_EXCL makes sure the file
        // is new.
        const QByteArray raw = QFile::encodeName(_t) + "/IMG_\xff\xfe.jpg";
        const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
        const QStringList before = entries(_t);
        try {
            prepare_folder(_t);
            QFAIL("no error");
        } catch (const RenameError &e) {
            // The message has to show the readable part of the name and say that the encoding is
            // the reason, so that the user can find the file.
            QVERIFY2(e.message().contains(QStringLiteral("IMG_")) && e.message().contains(QStringLiteral("UTF-8")),
                     qPrintable(e.message()));
        }
        QCOMPARE(entries(_t), before);
        // The file is looked up by its raw bytes, because the listing compared above may not spell
        // its name exactly.
        QVERIFY(::access(raw.constData(), F_OK) == 0);
        // Once it is gone the folder prepares as usual.
        QVERIFY(::unlink(raw.constData()) == 0);
        QCOMPARE(prepare_folder(_t), 2);
    }

    // The folder stands at a final name, not at a temporary one, so the run gets as far as placing
    // page 1 before it stops. The folder itself is neither replaced nor removed.
    void prepareFolderStopsAtFolderOnFinalName()
    {
        put(_t, {"a.jpg", "b.jpg", "c.jpg"});
        QVERIFY(QDir(_t).mkdir("2.jpg"));
        QVERIFY_THROWS_EXCEPTION(RenameError, prepare_folder(_t));
        QVERIFY(QFileInfo(p(_t, "2.jpg")).isDir());
        QCOMPARE(read_file(p(_t, "1.jpg")), QByteArray("a.jpg"));
    }

    // ---- page assignment ----

    void coverOnFreshState()
    {
        // The photo lies outside the target folder, so it is copied and stays where it was. The
        // copy has the extension in small letters and keeps the time of the last change.
        put(_tmp->path(), {"a.JPG"});
        RenameState s;
        const QString src = p(_tmp->path(), "a.JPG");
        const QString page = rename_cover(s, src, _t);
        QCOMPARE(page, p(_t, "001-00.jpg"));
        QCOMPARE(read_file(page), QByteArray("a.JPG"));
        QVERIFY(QFileInfo::exists(src));
        QCOMPARE(QFileInfo(page).lastModified(), QFileInfo(src).lastModified());
        // The first cover makes book 1 the current one and leaves its spread counter at 0, so the
        // next spread is the first.
        QCOMPARE((QList<int>{s.book_counter, s.current_book, s.spread_counter}), (QList<int>{1, 1, 0}));
        // The history keeps the full paths of source and page, which undo_last needs later. The
        // map below holds bare names.
        QCOMPARE(s.history, (QList<HistoryEntry>{{src, page}}));
        QCOMPARE(s.last_renamed, std::optional<QString>(page));
        QCOMPARE(s.renamed_map, (QMap<QString, QString>{{"a.JPG", "001-00.jpg"}}));
    }

    // The messages are compared word for word because they are shown to the user.
    void refusedInputChangesNothing_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("message");
        QTest::newRow("png cover") << "cover"
                                   << "x.png" << 0 << QString::fromUtf8("Файл x.png не JPG/JPEG");
        QTest::newRow("jpe end") << "end"
                                 << "x.jpe" << 0 << QString::fromUtf8("Файл x.jpe не JPG/JPEG");
        // A spread needs a book to belong to, and a fresh state has none.
        QTest::newRow("spread first") << "spread"
                                      << "x.jpg" << 0 << QString::fromUtf8("Сначала отметьте обложку (Пробел)");
        QTest::newRow("position 0") << "general"
                                    << "x.jpg" << 0 << QString::fromUtf8("Позиция должна быть от 1 до 99");
        QTest::newRow("position 100") << "general"
                                      << "x.jpg" << 100 << QString::fromUtf8("Позиция должна быть от 1 до 99");
    }
    void refusedInputChangesNothing()
    {
        QFETCH(QString, op);
        QFETCH(QString, source);
        QFETCH(int, position);
        QFETCH(QString, message);
        put(_tmp->path(), {source});
        const QString src = p(_tmp->path(), source);
        RenameState s;
        try {
            if (op == "cover")
                rename_cover(s, src, _t);
            else if (op == "spread")
                rename_spread(s, src, _t);
            else if (op == "general")
                rename_general(s, src, _t, position);
            else
                rename_end(s, src, _t);
            QFAIL("no error");
        } catch (const RenameError &e) {
            QCOMPARE(e.message(), message);
        }
        // Nothing may have moved, neither a counter nor a history entry, and no file may have
        // appeared.
        QCOMPARE(s, RenameState());
        QVERIFY(entries(_t).isEmpty());
    }

    void spreadSkipsTakenPositions()
    {
        QString src = p(_t, "s.jpg");
        // Book 1 has reached position 1. Positions 2 and 3 are held by shared pages, whose places
        // count for every book, so the next free one is 4. The counter jumps to the position that
        // was used.
        put(_t, {"s.jpg", "001-00.jpg", "001-01.jpg", "000-02.jpg", "000-03.JPEG", "002-04.jpg"});
        RenameState s;
        s.book_counter = 1;
        s.current_book = 1;
        s.spread_counter = 1;
        QCOMPARE(rename_spread(s, src, _t), p(_t, "001-04.jpg")); // 002-04 belongs to another book
        QCOMPARE(s.spread_counter, 4);

        // After the cover of book 2 was undone: back in book 1, past its own spreads.
        init();
        src = p(_t, "s.jpg");
        // The counter is back at 0, but the files 01 to 05 of book 1 are still there. The folder
        // decides, so the next position is 6.
        put(_t, {"s.jpg", "001-00.jpg", "001-01.jpg", "001-02.jpg", "001-03.jpg", "001-04.jpg", "001-05.jpg", "002-01.jpg"});
        s = RenameState();
        s.book_counter = 1;
        s.current_book = 1;
        QCOMPARE(rename_spread(s, src, _t), p(_t, "001-06.jpg"));

        // A book started with the current book unset goes to book 1.
        init();
        src = p(_t, "s.jpg");
        put(_t, {"s.jpg"});
        s = RenameState();
        // Two books exist but none is current. The spread goes to book 1 and not to book 2, the
        // last one started.
        s.book_counter = 2;
        QCOMPARE(rename_spread(s, src, _t), p(_t, "001-01.jpg"));
        QCOMPARE(s.current_book, 1);

        // A folder that cannot be listed still leaves the book raised, and nothing recorded.
        s = RenameState();
        s.book_counter = 2;
        QVERIFY_THROWS_EXCEPTION(RenameError, rename_spread(s, src, p(_t, "missing")));
        // The current book goes from 0 to 1 before the folder is read, so that change remains
        // after the error.
        QCOMPARE((QList<int>{s.book_counter, s.current_book, s.spread_counter}), (QList<int>{2, 1, 0}));
        QVERIFY(s.history.isEmpty() && !s.last_renamed);
    }

    // When the numbers run out, the call fails and leaves the state as it was, instead of making a
    // name the patterns would no longer recognise.
    void nameOutsideSchemeIsRefused()
    {
        put(_tmp->path(), {"s.jpg"});
        const QString src = p(_tmp->path(), "s.jpg");
        RenameState s;
        // The next cover would belong to book 1000, which needs four digits.
        s.book_counter = 999;
        const RenameState before = s;
        QVERIFY_THROWS_EXCEPTION(RenameError, rename_cover(s, src, _t));
        QCOMPARE(s, before);

        QStringList full;
        // Fills book 1 from its cover 00 up to 99, so the next spread would need position 100.
        for (int i = 0; i <= 99; ++i)
            full << QString("001-%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
        put(_t, full);
        s = RenameState();
        s.book_counter = 1;
        s.current_book = 1;
        const RenameState spread_before = s;
        QVERIFY_THROWS_EXCEPTION(RenameError, rename_spread(s, src, _t));
        QCOMPARE(s, spread_before);
        QVERIFY(!QFileInfo::exists(p(_t, "001-100.jpg")));
    }

    // A position holds one page, whatever extension or case its file name has. Comparing exact
    // names would let 000-05.jpg and 000-05.jpeg stand side by side.
    void positionTakenWhateverExtension_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("existing");
        QTest::addColumn<QString>("source");
        QTest::newRow("shared .jpeg over .jpg") << "general"
                                                << "000-05.jpg"
                                                << "p.jpeg";
        QTest::newRow("shared same name") << "general"
                                          << "000-05.jpg"
                                          << "p.jpg";
        QTest::newRow("second end page") << "end"
                                         << "END.JPEG"
                                         << "p.jpg";
        QTest::newRow("cover over other case") << "cover"
                                               << "001-00.JPG"
                                               << "p.jpg";
    }
    void positionTakenWhateverExtension()
    {
        QFETCH(QString, op);
        QFETCH(QString, existing);
        QFETCH(QString, source);
        put(_t, {existing});
        put(_tmp->path(), {source});
        const QString src = p(_tmp->path(), source);
        RenameState s;
        // Position 5 is listed already, so the refused call must neither add it a second time nor
        // take it out.
        s.general_positions = {5};
        try {
            if (op == "general")
                rename_general(s, src, _t, 5);
            else if (op == "end")
                rename_end(s, src, _t);
            else
                rename_cover(s, src, _t);
            QFAIL("no conflict");
        } catch (const ConflictError &e) {
            // The error names the file that is in the way, as it is spelled on disk, and not the
            // name that was wanted.
            QCOMPARE(e.path, p(_t, existing));
        }
        QCOMPARE(entries(_t), QStringList{existing});
        QVERIFY(s.history.isEmpty());
        QCOMPARE(s.general_positions, QList<int>{5});
        QVERIFY(!s.end_file);
    }

    // The counter goes up before the conflict is found and stays there. A second try therefore
    // gets 003 instead of meeting the same file again, unlike the refusal at 999, which changes
    // nothing.
    void coverConflictStillAdvancesBook()
    {
        put(_tmp->path(), {"c.jpg"});
        put(_t, {"002-00.jpg"});
        RenameState s;
        s.book_counter = 1;
        QVERIFY_THROWS_EXCEPTION(ConflictError, rename_cover(s, p(_tmp->path(), "c.jpg"), _t));
        QCOMPARE(s.book_counter, 2);
        QCOMPARE(rename_cover(s, p(_tmp->path(), "c.jpg"), _t), p(_t, "003-00.jpg"));
    }

    // The counters start at 7, 3 and 9, and what undo_last makes of them depends on the name of
    // the page it takes back.
    void undoRollsBack_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QList<int>>("counters"); // book_counter, current_book, spread_counter after
        // Undoing cover 003 returns to book 2 with the spread counter at 0. The result comes from
        // the 3 in the name and not from subtracting 1 from 7.
        QTest::newRow("third cover") << "003-00.jpg" << QList<int>{2, 2, 0};
        QTest::newRow("first cover") << "001-00.jpg" << QList<int>{0, 0, 0};
        // Undoing spread 5 of book 2 makes that book current again with 4 spreads. The number of
        // books stays 7.
        QTest::newRow("spread") << "002-05.jpg" << QList<int>{7, 2, 4};
        // An end page of a book and a name outside the scheme lose their file and their entry,
        // while the counters stay.
        QTest::newRow("book end") << "002-end.jpg" << QList<int>{7, 3, 9};
        QTest::newRow("odd name") << "a-b-c.jpg" << QList<int>{7, 3, 9};
    }
    void undoRollsBack()
    {
        QFETCH(QString, page);
        QFETCH(QList<int>, counters);
        put(_t, {page});
        RenameState s;
        s.book_counter = 7;
        s.current_book = 3;
        s.spread_counter = 9;
        s.renamed_map = {{"src.jpg", page}};
        s.history = {{"/u/src.jpg", p(_t, page)}};
        QCOMPARE(undo_last(s, _t), std::optional<QString>("/u/src.jpg"));
        QCOMPARE((QList<int>{s.book_counter, s.current_book, s.spread_counter}), counters);
        QVERIFY(!QFileInfo::exists(p(_t, page)));
        QVERIFY(s.renamed_map.isEmpty());
        // After the undo the last renamed path is the source of the page taken back, not the page
        // of an earlier step.
        QCOMPARE(s.last_renamed, std::optional<QString>("/u/src.jpg"));
        QVERIFY(s.history.isEmpty());
    }

    void undoOfSharedAndEndPages()
    {
        put(_tmp->path(), {"g.jpg", "e.jpg"});
        RenameState s;
        const QString g = rename_general(s, p(_tmp->path(), "g.jpg"), _t, 7);
        rename_general(s, p(_tmp->path(), "g.jpg"), _t, 3);
        rename_end(s, p(_tmp->path(), "e.jpg"), _t);
        // The positions are kept in rising order, although 7 was given before 3.
        QCOMPARE(s.general_positions, (QList<int>{3, 7}));
        QCOMPARE(undo_last(s, _t), std::optional<QString>(p(_tmp->path(), "e.jpg")));
        QVERIFY(!s.end_file);
        undo_last(s, _t);
        // Undoing the second shared page takes out its own position 3 and leaves the earlier 7
        // with its file.
        QCOMPARE(s.general_positions, QList<int>{7});
        QCOMPARE(s.general_files, QStringList{g});
        QCOMPARE(entries(_t), QStringList{"000-07.jpg"});
        // The same source used twice: its map entry goes with the later step.
        QVERIFY(s.renamed_map.isEmpty());
    }

    void undoRespectsWhatIsOnDisk()
    {
        put(_tmp->path(), {"a.jpg", "outside.jpg"});
        const QString src = p(_tmp->path(), "a.jpg");
        RenameState s;
        rename_cover(s, src, _t);
        const QString spread = rename_spread(s, src, _t);
        // The map has one entry for a source name, so the spread has replaced the cover made from
        // the same photo.
        QCOMPARE(s.renamed_map.value("a.jpg"), QString("001-01.jpg"));
        QVERIFY(QFile::remove(spread)); // deleted by hand
        QCOMPARE(undo_last(s, _t), std::optional<QString>(src));
        // The page file is already gone, yet the step is still undone and the counter falls from 1
        // to 0.
        QCOMPARE(s.spread_counter, 0);
        QVERIFY(!s.renamed_map.contains("a.jpg"));   // although the cover remains
        QCOMPARE(rename_spread(s, src, _t), spread); // the same position is offered again

        // A restored entry pointing outside the target folder deletes nothing.
        s.history.append({src, p(_tmp->path(), "outside.jpg")});
        undo_last(s, _t);
        QVERIFY(QFileInfo::exists(p(_tmp->path(), "outside.jpg")));

        // The cover-copy marker is only taken off.
        s.history.append(HistoryEntry::cover_copy_marker());
        s.cover_duplicates = {p(_t, "copy1.jpg")};
        const RenameState before = s;
        // A marker stands for no single page, so there is no source to return. The list of copies
        // stays, as taking the copies back is the work of remove_cover_duplicates.
        QCOMPARE(undo_last(s, _t), std::nullopt);
        QCOMPARE(s.history, before.history.mid(0, before.history.size() - 1));
        QCOMPARE(s.cover_duplicates, before.cover_duplicates);
        s.history.clear();
        // An empty history gives the same answer as a marker: no source and no error.
        QCOMPARE(undo_last(s, _t), std::nullopt);
    }

    // ---- shared spreads into every book ----

    void copySharedIntoEveryBook()
    {
        // Book 1 ends at spread 2 and book 2 at spread 4, with 3 left free for the shared page.
        // The end page goes behind the spreads: 001-04 in book 1 and 002-05 in book 2.
        put(_t, {"001-00.jpg", "001-01.jpg", "001-02.jpg", "002-00.jpg", "002-01.jpg", "002-02.jpg", "002-04.jpg", "000-03.jpg",
                 "end.jpg"});
        RenameState s;
        s.book_counter = 2;
        s.current_book = 2;
        s.history = {{"/u/a.jpg", p(_t, "001-00.jpg")}};
        s.general_positions = {3};
        s.general_files = {p(_t, "000-03.jpg")};
        s.end_file = p(_t, "end.jpg");
        QList<QPair<int, int>> calls;
        copy_shared_to_all(_t, s, [&](int done, int total) { calls.append({done, total}); });
        // Two books times two shared pages make four copies, each reported once.
        QCOMPARE(calls, (QList<QPair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
        QCOMPARE(entries(_t), (QStringList{"001-00.jpg", "001-01.jpg", "001-02.jpg", "001-03.jpg", "001-04.jpg", "002-00.jpg",
                                           "002-01.jpg", "002-02.jpg", "002-03.jpg", "002-04.jpg", "002-05.jpg"}));
        QCOMPARE(read_file(p(_t, "002-03.jpg")), QByteArray("000-03.jpg"));
        QCOMPARE(read_file(p(_t, "001-04.jpg")), QByteArray("end.jpg"));
        // The shared originals are gone and the earlier steps can no longer be undone, so the
        // history and the shared fields are emptied. The book counters stay, because the books
        // still exist.
        QVERIFY(s.history.isEmpty() && s.general_files.isEmpty() && s.general_positions.isEmpty() && !s.end_file);
        QCOMPARE((QList<int>{s.book_counter, s.current_book}), (QList<int>{2, 2}));
        QVERIFY_THROWS_EXCEPTION(RenameError, copy_shared_to_all(_t, s)); // nothing shared left
    }

    // The end page takes the first free position after the last spread a book has of its own,
    // stepping over shared pages that stand there.
    void endPagePlacement_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<int>("books");
        QTest::addColumn<QStringList>("made");
        // The cover counts as position 0. Position 1 goes to the shared page, so the end page gets
        // 2, with its extension in small letters.
        QTest::newRow("cover only, 1 shared")
            << QStringList{"001-00.jpg", "000-01.jpg", "End.JPEG"} << 1 << QStringList{"001-01.jpg", "001-02.jpeg"};
        // The book's own spreads end at 2, so the end page goes to 3 and does not wait for the
        // shared page at 5.
        QTest::newRow("end before a later shared")
            << QStringList{"001-01.jpg", "001-02.jpg", "000-05.jpg", "end.jpg"} << 1 << QStringList{"001-03.jpg", "001-05.jpg"};
        // The state's counter says how many books there are. Book 3 gets its shared page although
        // the folder holds no file of it.
        QTest::newRow("book without pages") << QStringList{"001-00.jpg", "002-00.jpg", "000-02.JPG"} << 3
                                            << QStringList{"001-02.jpg", "002-02.jpg", "003-02.jpg"};
        // Positions 1 and 2 of book 1 are free but not used, as the end page must follow spread 3.
        // Book 2 has no spreads, so it starts at 1.
        QTest::newRow("only an end page") << QStringList{"001-03.jpg", "end.jpg"} << 2
                                          << QStringList{"001-04.jpg", "002-01.jpg"};
    }
    void endPagePlacement()
    {
        QFETCH(QStringList, files);
        QFETCH(int, books);
        QFETCH(QStringList, made);
        put(_t, files);
        RenameState s;
        s.book_counter = books;
        copy_shared_to_all(_t, s);
        QStringList expected;
        for (const QString &f : files) {
            // The shared originals are removed by the copying, so they are left out of the
            // expected listing.
            if (!GENERAL_RE.match(f).hasMatch() && !END_RE.match(f).hasMatch())
                expected << f;
        }
        expected << made;
        expected.sort();
        QCOMPARE(entries(_t), expected);
    }

    void copySharedRefuses_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<int>("books");
        QTest::addColumn<QString>("message");
        QTest::newRow("no book") << QStringList{"000-02.jpg"} << 0 << QString::fromUtf8("Нет ни одной книги");
        // None of these is a shared page: the wrong extension, an ordinary name, and a folder
        // whose name looks like one.
        QTest::newRow("nothing shared") << QStringList{"end.txt", "notes.jpg", "000-02.jpg/x"} << 2
                                        << QString::fromUtf8("Нет общих разворотов и виньетки");
        // The end page would need position 100. The empty message means that just the kind of
        // error is checked.
        QTest::newRow("end page past 99") << QStringList{"001-99.jpg", "end.jpg"} << 1 << QString();
    }
    void copySharedRefuses()
    {
        QFETCH(QStringList, files);
        QFETCH(int, books);
        QFETCH(QString, message);
        put(_t, files);
        RenameState s;
        s.book_counter = books;
        // One history entry shows that a refused call does not clear the history the way a
        // completed one does.
        s.history = {{"/u/a.jpg", p(_t, "x.jpg")}};
        const RenameState before = s;
        const QStringList on_disk = entries(_t);
        try {
            copy_shared_to_all(_t, s);
            QFAIL("no error");
        } catch (const RenameError &e) {
            if (!message.isEmpty())
                QCOMPARE(e.message(), message);
        }
        QCOMPARE(s, before);
        QCOMPARE(entries(_t), on_disk);
    }

    // Whatever stops the copying midway, the folder and the state end as they began.
    void copySharedRollsBack_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("conflict");
        // The name in the way belongs to book 2, so a copy already made for book 1 would have to
        // be removed again.
        QTest::newRow("name taken") << "conflict" << QStringList{"000-03.jpg", "002-03.jpg"} << "002-03.jpg";
        QTest::newRow("taken under other case") << "conflict" << QStringList{"000-03.jpg", "002-03.JPEG"} << "002-03.JPEG";
        QTest::newRow("callback raises") << "callback" << QStringList{"000-03.jpg", "end.jpg"} << "";
        QTest::newRow("write fails") << "write" << QStringList{"000-03.jpg", "end.jpg"} << "";
        QTest::newRow("source turns into a folder") << "folder" << QStringList{"000-03.jpg", "end.jpg"} << "";
    }
    void copySharedRollsBack()
    {
        QFETCH(QString, failure);
        QFETCH(QStringList, files);
        QFETCH(QString, conflict);
        put(_t, files);
        // The file is written before the limit is set. Its 64 KiB exceed the 4096 bytes allowed
        // later, while the shared page, which holds just its own name, still fits.
        if (failure == "write") // the end page is too big to be written again
            QVERIFY(write_file(p(_t, "end.jpg"), QByteArray(64 * 1024, 'e')));
        RenameState s;
        s.book_counter = 2;
        s.general_positions = {3};
        s.history = {{"/u/a.jpg", p(_t, "000-03.jpg")}};
        const RenameState before = s;
        const QStringList on_disk = entries(_t);
        int calls = 0;
        auto cb = [&](int, int) {
            ++calls;
            if (failure == "callback" && calls == 2)
                throw ThrownByCallback();
            if (failure == "folder" && calls == 2) {
                // The second call comes after the shared page has been copied into both books, so
                // the end page is next and is now a folder. Its name stays the same, so the two
                // listings can still be compared.
                QFile::remove(p(_t, "end.jpg"));
                QDir(_t).mkdir("end.jpg");
            }
        };
        try {
            // The limit lives inside the try block, so it is lifted before a handler runs and does
            // not touch the checks or the test log.
            std::unique_ptr<FileSizeLimit> limit;
            if (failure == "write")
                limit = std::make_unique<FileSizeLimit>(4096);
            copy_shared_to_all(_t, s, cb);
            QFAIL("no error");
        } catch (const ConflictError &e) {
            QCOMPARE(e.path, p(_t, conflict));
        } catch (const RenameError &) {
            // Both cases are reported as the engine's own error. The conflict handler stands first
            // because a conflict would also be caught here.
            QVERIFY(failure == "write" || failure == "folder");
        } catch (const ThrownByCallback &) {
            QCOMPARE(failure, QString("callback"));
        }
        QCOMPARE(s, before);
        QCOMPARE(entries(_t), on_disk);
        if (failure == "write")
            QCOMPARE(calls, 2); // both shared copies were made before the end page failed
    }

    // ---- cover copies ----

    void duplicateCoverRefuses_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("message");
        const QString range = QString::fromUtf8("Количество книг: от 2 до 99");
        // One copy and a hundred lie just outside the range from 2 to 99.
        QTest::newRow("one") << 1 << QStringList{} << "5.jpg" << range;
        QTest::newRow("hundred") << 100 << QStringList{} << "5.jpg" << range;
        QTest::newRow("missing source") << 2 << QStringList{} << "gone.jpg" << QString::fromUtf8("Файл gone.jpg не найден");
        // The message gives the number of copies found, and the search also finds one with a
        // capital extension.
        QTest::newRow("copies present") << 3 << QStringList{"copy7.JPEG"} << "5.jpg"
                                        << QString::fromUtf8("В папке уже есть 1 копий обложки. Откатите их "
                                                             "(клавиша X) перед новым размножением.");
        QTest::newRow("copy1 taken by a folder")
            << 3 << QStringList{"copy1.jpg/x"} << "5.jpg" << QString::fromUtf8("Файл copy1.jpg уже существует");
    }
    void duplicateCoverRefuses()
    {
        QFETCH(int, count);
        QFETCH(QStringList, files);
        QFETCH(QString, source);
        QFETCH(QString, message);
        // The usual source is put in each row, so "gone.jpg" is missing because of its name and
        // not because the folder is empty.
        put(_t, files + QStringList{"5.jpg"});
        const QStringList on_disk = entries(_t);
        RenameState s;
        try {
            duplicate_cover(s, p(_t, source), _t, count);
            QFAIL("no error");
        } catch (const RenameError &e) {
            QCOMPARE(e.message(), message);
        }
        QCOMPARE(entries(_t), on_disk);
        QCOMPARE(s, RenameState());
    }

    void duplicateCoverFromTargetAndElsewhere()
    {
        // The photo is already in the target folder, so it turns into one of the copies: 12.JPG
        // disappears, and the marker in the history remembers its old name. That is how it can be
        // given back afterwards.
        put(_t, {"12.JPG"});
        RenameState s;
        const QStringList copies = duplicate_cover(s, p(_t, "12.JPG"), _t, 3);
        QCOMPARE(copies, (QStringList{p(_t, "copy1.jpg"), p(_t, "copy2.jpg"), p(_t, "copy3.jpg")}));
        QCOMPARE(s.cover_duplicates, copies);
        QVERIFY(s.history.last().is_cover_copy_marker());
        QCOMPARE(entries(_t), (QStringList{"copy1.jpg", "copy2.jpg", "copy3.jpg"}));
        QCOMPARE(read_file(p(_t, "copy3.jpg")), QByteArray("12.JPG"));
        // Taking them back returns the page to its name instead of losing it.
        QCOMPARE(remove_cover_duplicates(s, _t), 3);
        QCOMPARE(entries(_t), QStringList{"12.JPG"});
        QVERIFY(s.cover_duplicates.isEmpty() && s.history.isEmpty());

        // The user's own file is only copied; 99 copies are allowed.
        put(_tmp->path(), {"own.jpeg"});
        // This source lies outside the target folder and therefore stays in place. 99 is the
        // highest count allowed.
        const QStringList many = duplicate_cover(s, p(_tmp->path(), "own.jpeg"), _t, 99);
        QCOMPARE(many.size(), 99);
        QCOMPARE(many.last(), p(_t, "copy99.jpeg"));
        QCOMPARE(read_file(p(_tmp->path(), "own.jpeg")), QByteArray("own.jpeg"));
        QCOMPARE(remove_cover_duplicates(s, _t), 99);
        QCOMPARE(entries(_t), QStringList{"12.JPG"});
    }

    void duplicateCoverFailureKeepsCover_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("later name taken") << "conflict";
        QTest::newRow("later copy fails") << "write";
    }
    void duplicateCoverFailureKeepsCover()
    {
        QFETCH(QString, failure);
        QVERIFY(write_file(p(_t, "7.jpg"), QByteArray(64 * 1024, 'c')));
        // A folder at the third of five names lets the first two be free, so the failure comes at
        // a later copy.
        if (failure == "conflict")
            QVERIFY(QDir(_t).mkdir("copy3.jpg"));
        const QStringList on_disk = entries(_t);
        RenameState s;
        try {
            std::unique_ptr<FileSizeLimit> limit;
            if (failure == "write")
                limit = std::make_unique<FileSizeLimit>(4096);
            duplicate_cover(s, p(_t, "7.jpg"), _t, 5);
            QFAIL("no error");
        } catch (const ConflictError &e) {
            QCOMPARE(e.path, p(_t, "copy3.jpg"));
        } catch (const RenameError &) {
            QCOMPARE(failure, QString("write"));
        }
        QCOMPARE(entries(_t), on_disk);
        // The size is checked too, because a cover cut off at the limit would still appear under
        // the right name.
        QCOMPARE(read_file(p(_t, "7.jpg")).size(), 64 * 1024);
        QCOMPARE(s, RenameState());
        // No copy may remain, since duplicate_cover refuses to run while find_existing_copies
        // still reports one.
        QVERIFY(find_existing_copies(_t).isEmpty());
    }

    void findExistingCopies()
    {
        // Copies are ordered by their number, so 10 comes after 2, whatever the extension. A name
        // without a number, with other characters around it or belonging to a folder does not
        // count.
        put(_t,
            {"copy10.jpg", "copy2.jpg", "copy1.jpeg", "copy.jpg", "copy_3.jpg", "xcopy4.jpg", "copy5.png", "copy6.jpg/inner"});
        QCOMPARE(find_existing_copies(_t), (QStringList{p(_t, "copy1.jpeg"), p(_t, "copy2.jpg"), p(_t, "copy10.jpg")}));
        QVERIFY(find_existing_copies(p(_t, "missing")).isEmpty());
        // A missing folder simply has no copies, but a path that is a file and not a folder is an
        // error.
        QVERIFY_THROWS_EXCEPTION(RenameError, find_existing_copies(p(_t, "copy2.jpg")));
    }

    void removeCoverDuplicates()
    {
        put(_tmp->path(), {"c.jpg", "keep.jpg"});
        RenameState s;
        duplicate_cover(s, p(_tmp->path(), "c.jpg"), _t, 3);
        QVERIFY(QFile::remove(p(_t, "copy2.jpg"))); // by hand
        // The result counts the files that were really there: three were recorded, one was deleted
        // by hand, and two are left.
        QCOMPARE(remove_cover_duplicates(s, _t), 2);
        QVERIFY(entries(_t).isEmpty());

        // Covers made from the copies stay, and so does the marker behind them.
        duplicate_cover(s, p(_tmp->path(), "c.jpg"), _t, 2);
        rename_cover(s, p(_t, "copy1.jpg"), _t);
        rename_cover(s, p(_t, "copy2.jpg"), _t);
        // rename_cover copies its source even inside the target folder, so both copies still exist
        // and are removed here. The covers made from them are files of their own.
        QCOMPARE(remove_cover_duplicates(s, _t), 2);
        QCOMPARE(entries(_t), (QStringList{"001-00.jpg", "002-00.jpg"}));
        QVERIFY(s.history[0].is_cover_copy_marker());
        // The marker is no longer the last entry, since two covers follow it, so it stays and the
        // history keeps its three entries.
        QCOMPARE(s.history.size(), 3);

        // Nothing recorded: only a trailing marker goes; paths outside the folder are left alone.
        s.history.append(HistoryEntry::cover_copy_marker());
        QCOMPARE(remove_cover_duplicates(s, _t), 0);
        QCOMPARE(s.history.size(), 3);
        s.cover_duplicates = {p(_tmp->path(), "keep.jpg")};
        QCOMPARE(remove_cover_duplicates(s, _t), 0);
        QVERIFY(QFileInfo::exists(p(_tmp->path(), "keep.jpg")));
    }

    void renamedCoverSurvivesSessionReload()
    {
        put(_t, {"4.jpg"});
        RenameState s;
        duplicate_cover(s, p(_t, "4.jpg"), _t, 2);
        // The state goes through its record form, so the old name of the cover must be stored in
        // it and not just held in memory.
        RenameState restored = RenameState::from_dict(s.to_dict());
        QCOMPARE(remove_cover_duplicates(restored, _t), 2);
        QCOMPARE(entries(_t), QStringList{"4.jpg"});
        // A restored record pointing the cover elsewhere moves nothing out of the folder, and the
        // page stays as copy1 rather than being deleted.
        duplicate_cover(s, p(_t, "4.jpg"), _t, 2);
        Json d = s.to_dict();
        // The last history entry is the marker of the second run, and its second element is the
        // path the cover should return to. It now points outside the target folder.
        d["history"].back()[1] = s8(p(_tmp->path(), "4.jpg"));
        restored = RenameState::from_dict(d);
        // Just copy2 is removed and counted. copy1 holds the only remaining page, as 4.jpg was
        // turned into it.
        QCOMPARE(remove_cover_duplicates(restored, _t), 1);
        QVERIFY(!QFileInfo::exists(p(_tmp->path(), "4.jpg")));
        QCOMPARE(entries(_t), QStringList{"copy1.jpg"});
    }
};

QTEST_GUILESS_MAIN(TestRenamer)
#include "test_renamer.moc"

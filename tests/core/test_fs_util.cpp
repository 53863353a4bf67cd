/*
 * Runs the file-system helpers of core against real files, folders, links and FIFOs, mostly laid
 * out in a temporary folder that goes away with the test function. Where a slot has a partner
 * ending in _data, Qt Test calls that partner first to fill a table, then runs the slot once per
 * row, and QFETCH reads the row's values. The usual path is to build a small tree with the
 * fixtures, call the helper, then check both its result and whatever lies outside the tree,
 * because a link must not carry a removal or a copy over to its target. The helpers at the top go
 * straight to POSIX calls, so link texts and times are checked without help from core.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs_util.h"
#include "fixtures.h"

using testsupport::list_files;
using testsupport::make_link;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// The result is a temporary at most call sites, so its constData() pointer holds until the end of
// that full expression. Keep the array in a variable when the pointer must live longer, as
// name_codec does with path.
QByteArray _enc(const QString &p) { return QFile::encodeName(p); }

QByteArray _link_text(const QString &link)
{
    char buf[4096];
    const ssize_t n = ::readlink(_enc(link).constData(), buf, sizeof buf);
    // readlink() adds no closing NUL, so the length has to come from its result. A failure (-1)
    // gives an empty array, which matches no expected link text.
    return n > 0 ? QByteArray(buf, n) : QByteArray();
}

// A past time with nanoseconds, so a copy that loses precision or sets "now" shows.
const timespec OLD_TIME = {1262304000, 123456789};

bool _set_old_time(const QString &path)
{
    // The first entry is the access time, the second the modification time, which is the one
    // _has_old_mtime checks.
    const timespec times[2] = {OLD_TIME, OLD_TIME};
    // With AT_SYMLINK_NOFOLLOW a link would be stamped itself instead of its target.
    return ::utimensat(AT_FDCWD, _enc(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Compares the nanoseconds too: a copy that rounds to microseconds would store 123456000 instead
// of 123456789 and fail. A path that cannot be read counts as a mismatch.
bool _has_old_mtime(const QString &path)
{
    struct stat st;
    return ::lstat(_enc(path).constData(), &st) == 0 && st.st_mtim.tv_sec == OLD_TIME.tv_sec
           && st.st_mtim.tv_nsec == OLD_TIME.tv_nsec;
}

} // namespace

// Qt Test finds the slots through the meta-object, so a new test has to be declared under Q_SLOTS
// to run. The class holds no data; whatever a test needs lives in its own locals.
class TestFsUtil : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void remove_tree_leaves_link_targets();
    void remove_top_link_data();
    void remove_top_link();
    void remove_tree_walks_any_depth_data();
    void remove_tree_walks_any_depth();
    void remove_empty_tree_at_data();
    void remove_empty_tree_at();
    void copy_file_keeps_time_data();
    void copy_file_keeps_time();
    void copy_file_overwrite();
    void copy_tree_keeps_times_and_links();
    void copy_file_at_never_writes_through_a_link();
    void copy_file_at_never_waits_on_a_fifo();
    void list_dir_names_entries_once();
    void name_codec_data();
    void name_codec();
    void extensions_data();
    void extensions();
};

// The tree holds three kinds of links (to a folder, to a file, to nothing), and all of them have
// to go as plain entries.
void TestFsUtil::remove_tree_leaves_link_targets()
{
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QString outside = tmp.path() + QStringLiteral("/outside");
    QVERIFY(write_file(outside + QStringLiteral("/a.jpg"), "a"));
    QVERIFY(write_file(outside + QStringLiteral("/deep/b.jpg"), "b"));
    QVERIFY(write_file(outside + QStringLiteral("/.hidden"), "h"));
    const QString tree = tmp.path() + QStringLiteral("/tree");
    QVERIFY(write_file(tree + QStringLiteral("/sub/own.jpg"), "o"));
    QVERIFY(write_file(tree + QStringLiteral("/.dot/x"), "x"));
    QVERIFY(make_link(outside, tree + QStringLiteral("/sub/to_folder")));
    QVERIFY(make_link(outside + QStringLiteral("/a.jpg"), tree + QStringLiteral("/to_file.jpg")));
    // This link exists although its target does not. Code that asked about the target would take
    // the entry for absent, and the folder around it could then not be emptied.
    QVERIFY(make_link(tmp.path() + QStringLiteral("/missing"), tree + QStringLiteral("/dangling")));

    // Each entry that goes is told, so a long removal can keep its window answering.
    QList<qint64> told;
    // A failed QCOMPARE in here returns from the lambda, not from the test; Qt Test still records
    // the failure.
    QVERIFY(core::remove_tree(tree, false, false, [&told](qint64 done, qint64 total) {
        QCOMPARE(total, 0);
        told.append(done);
    }));
    // The five are sub/own.jpg, .dot/x, to_folder, to_file.jpg and dangling; the three are sub,
    // .dot and the tree itself. A walk through to_folder would add entries from outside and push
    // the count past 8.
    QCOMPARE(told, QList<qint64>({1, 2, 3, 4, 5, 6, 7, 8})); // five files and links, three folders
    QVERIFY(!core::lexists(tree));
    QCOMPARE(list_files(outside), QStringList({".hidden", "a.jpg", "deep/b.jpg"}));
    QCOMPARE(read_file(outside + QStringLiteral("/deep/b.jpg")), QByteArray("b"));
    QVERIFY(core::remove_tree(tree)); // gone already: nothing to do is success
}

void TestFsUtil::remove_top_link_data()
{
    QTest::addColumn<bool>("remove_top_link");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("link kept") << false << QString();
    QTest::newRow("link removed as a link") << true << QString();
    // A final "/" makes the system look through the link: its target's files must still stay.
    QTest::newRow("final slash, link kept") << false << QStringLiteral("/");
    // Two slashes, because taking off just one would leave "link/", which still resolves to the
    // target folder.
    QTest::newRow("final slash, link removed as a link") << true << QStringLiteral("//");
}

void TestFsUtil::remove_top_link()
{
    QFETCH(bool, remove_top_link);
    QFETCH(QString, suffix);
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QString target = tmp.path() + QStringLiteral("/target");
    QVERIFY(write_file(target + QStringLiteral("/a.jpg"), "a"));
    const QString link = tmp.path() + QStringLiteral("/link");
    QVERIFY(make_link(target, link));
    // The flag doubles as the expected result: when the link may not be removed the call reports
    // false and leaves it, otherwise it reports true and the link is gone.
    QCOMPARE(core::remove_tree(link + suffix, remove_top_link), remove_top_link);
    QCOMPARE(core::lexists(link), !remove_top_link);
    QCOMPARE(list_files(target), QStringList{"a.jpg"});
}

void TestFsUtil::remove_tree_walks_any_depth_data()
{
    // Two limits, two kinds of bottom entry and two entry points make eight rows. With 10,000
    // levels, a limit of 20000 leaves room for one open folder per level, while 1024 does not.
    QTest::addColumn<int>("open_files");
    QTest::addColumn<bool>("with_link");
    QTest::addColumn<bool>("by_descriptor");
    for (const int limit : {20000, 1024})
        for (const bool link : {false, true})
            for (const bool at : {false, true})
                QTest::addRow("%d open files, %s, %s", limit, link ? "link at the bottom" : "file at the bottom",
                              at ? "remove_tree_at" : "remove_tree")
                    << limit << link << at;
}

// 10,000 levels: 20,000 bytes of path, ten times what the system takes, and more folders than
// the open-file limit; a link at the bottom goes as a link, its target stays.
void TestFsUtil::remove_tree_walks_any_depth()
{
    QFETCH(int, open_files);
    QFETCH(bool, with_link);
    QFETCH(bool, by_descriptor);
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QString outside = tmp.path() + QStringLiteral("/outside");
    QVERIFY(write_file(outside + QStringLiteral("/kept.jpg"), "k"));
    const QString tree = tmp.path() + QStringLiteral("/tree");
    QVERIFY(QDir().mkpath(tree));
    // The link target is passed as bytes; an empty array goes with the rows named "file at the
    // bottom".
    QVERIFY(testsupport::make_deep_folders(tree, 10000, with_link ? _enc(outside) : QByteArray()));
    // Whatever happens below, the deep tree must not outlive the test.
    const auto tidy = qScopeGuard([&] { core::remove_tree(tree); });
    // Declared after tidy, so it is destroyed first, and the clean-up of a failed row runs once
    // this object is gone.
    testsupport::OpenFileLimit limit{ulong(open_files)};
    // QSKIP returns from the function, and tidy still removes the deep tree built above.
    if (!limit.ok())
        QSKIP("the hard limit of open files is lower than this row needs");
    bool ok = false;
    if (by_descriptor) {
        // The parent folder is what gets opened; the tree is then named relative to it, so no path
        // has to be resolved by the helper for its starting point.
        const core::UniqueFd dir(::open(_enc(tmp.path()).constData(), O_RDONLY | O_DIRECTORY));
        ok = core::remove_tree_at(dir.get(), "tree");
    } else {
        ok = core::remove_tree(tree);
    }
    QVERIFY(ok);
    QVERIFY(!core::lexists(tree));
    QCOMPARE(list_files(outside), QStringList{"kept.jpg"});
}

void TestFsUtil::remove_empty_tree_at_data()
{
    QTest::addColumn<QString>("content"); // what lies at tree/a/b/x besides the empty folders
    // The enum travels as int, a type that table columns and QCOMPARE handle without registration.
    QTest::addColumn<int>("result");
    QTest::newRow("folders only") << QStringLiteral("folder") << int(core::EmptyTree::Removed);
    QTest::newRow("a file") << QStringLiteral("file") << int(core::EmptyTree::HoldsFiles);
    QTest::newRow("a link to a folder") << QStringLiteral("link") << int(core::EmptyTree::HoldsFiles);
    QTest::newRow("a FIFO") << QStringLiteral("fifo") << int(core::EmptyTree::HoldsFiles);
    // A missing tree has the same result as a removed one, so a caller can repeat the call.
    QTest::newRow("nothing at the name") << QStringLiteral("none") << int(core::EmptyTree::Removed);
}

// Only a tree of folders goes; anything else anywhere below keeps it all, and a link is never
// looked through.
void TestFsUtil::remove_empty_tree_at()
{
    QFETCH(QString, content);
    QFETCH(int, result);
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QString outside = tmp.path() + QStringLiteral("/outside");
    // The link's target holds nothing but empty folders. Following the link would therefore make
    // the tree look removable and put these folders at risk.
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/empty/inside")));
    const QString tree = tmp.path() + QStringLiteral("/tree");
    const QString x = tree + QStringLiteral("/a/b/x");
    // In the "none" row even the tree's own folder is not created.
    if (content != QLatin1String("none")) {
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/a/b")));
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/c/d")));
    }
    if (content == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(x));
    else if (content == QLatin1String("file"))
        QVERIFY(write_file(x, "x"));
    else if (content == QLatin1String("link"))
        QVERIFY(make_link(outside, x));
    else if (content == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(_enc(x).constData(), 0644), 0);
    // For the rows that keep the tree this is a and c; the list is compared again after the call.
    const QStringList before = QDir(tree).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const core::UniqueFd dir(::open(_enc(tmp.path()).constData(), O_RDONLY | O_DIRECTORY));
    QCOMPARE(int(core::remove_empty_tree_at(dir.get(), "tree")), result);
    if (result == int(core::EmptyTree::Removed)) {
        QVERIFY(!core::lexists(tree));
    } else {
        // c/d is empty and could go on its own. That it stays shows the rule is all or nothing,
        // not "remove what is empty and stop at the first obstacle".
        QVERIFY(core::lexists(x));
        QVERIFY(QFileInfo::exists(tree + QStringLiteral("/c/d")));
        QCOMPARE(QDir(tree).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    }
    QVERIFY(QFileInfo::exists(outside + QStringLiteral("/empty/inside")));
}

void TestFsUtil::copy_file_keeps_time_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("writable") << 0644;
    // Covers a source without write permission: whatever mode the copy ends up with, it must still
    // receive the old time.
    QTest::newRow("read-only") << 0444;
}

void TestFsUtil::copy_file_keeps_time()
{
    QFETCH(int, mode);
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QString from = tmp.path() + QStringLiteral("/Фото 01.jpg");
    const QString to = tmp.path() + QStringLiteral("/copy.jpg");
    QVERIFY(write_file(from, "jpeg bytes"));
    QCOMPARE(::chmod(_enc(from).constData(), mode_t(mode)), 0);
    // Has to follow write_file, since writing sets the time to now. It works on a 0444 file too,
    // because setting explicit times asks for ownership, not write permission.
    QVERIFY(_set_old_time(from));
    QVERIFY(core::copy_file(from, to));
    QCOMPARE(read_file(to), QByteArray("jpeg bytes"));
    QVERIFY(_has_old_mtime(to));
}

void TestFsUtil::copy_file_overwrite()
{
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QString from = tmp.path() + QStringLiteral("/new.jpg");
    const QString to = tmp.path() + QStringLiteral("/old.jpg");
    QVERIFY(write_file(from, "new"));
    QVERIFY(write_file(to, "old"));
    // Without the third argument an existing target makes the copy fail, and the old bytes stay.
    QVERIFY(!core::copy_file(from, to));
    QCOMPARE(read_file(to), QByteArray("old"));
    QVERIFY(core::copy_file(from, to, true));
    QCOMPARE(read_file(to), QByteArray("new"));
}

void TestFsUtil::copy_file_at_never_writes_through_a_link()
{
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QString from = tmp.path() + QStringLiteral("/new.jpg");
    QVERIFY(write_file(from, "new"));
    QVERIFY(write_file(tmp.path() + QStringLiteral("/elsewhere/kept.jpg"), "kept"));
    QVERIFY(make_link(tmp.path() + QStringLiteral("/elsewhere/kept.jpg"), tmp.path() + QStringLiteral("/to_file.jpg")));
    // A plain open with O_CREAT would follow this link and create elsewhere/none.jpg, which the
    // listing of that folder below would show.
    QVERIFY(make_link(tmp.path() + QStringLiteral("/elsewhere/none.jpg"), tmp.path() + QStringLiteral("/dangling.jpg")));
    const core::UniqueFd dir(::open(_enc(tmp.path()).constData(), O_RDONLY | O_DIRECTORY));
    QVERIFY(dir.get() >= 0);
    // The result is an error number, not a bool: 0 is success, and a name already taken by a link
    // is EEXIST whether or not the link's target exists.
    QCOMPARE(core::copy_file_at(from, dir.get(), "to_file.jpg"), EEXIST);
    QCOMPARE(core::copy_file_at(from, dir.get(), "dangling.jpg"), EEXIST);
    QCOMPARE(list_files(tmp.path() + QStringLiteral("/elsewhere")), QStringList{"kept.jpg"});
    QCOMPARE(read_file(tmp.path() + QStringLiteral("/elsewhere/kept.jpg")), QByteArray("kept"));
    // A free name works with the same source and descriptor, so the refusals above came from the
    // links and not from the set-up.
    QCOMPARE(core::copy_file_at(from, dir.get(), "fresh.jpg"), 0);
    QCOMPARE(read_file(tmp.path() + QStringLiteral("/fresh.jpg")), QByteArray("new"));
}

// A FIFO where a file was expected is refused at once; opening it plainly would wait for a
// writer that never comes.
void TestFsUtil::copy_file_at_never_waits_on_a_fifo()
{
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QString fifo = tmp.path() + QStringLiteral("/photo.jpg");
    QCOMPARE(::mkfifo(_enc(fifo).constData(), 0644), 0);
    const core::UniqueFd dir(::open(_enc(tmp.path()).constData(), O_RDONLY | O_DIRECTORY));
    // launch::async forces a real thread; a deferred call would never become ready in wait_for.
    // The lambda holds fifo and dir by reference, which is sound because copy is declared after
    // them, and the future's destructor waits for the thread before they go.
    auto copy = std::async(std::launch::async, [&] { return core::copy_file_at(fifo, dir.get(), "copy.jpg"); });
    const bool waited = copy.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    if (waited) {
        // Let the copy go on so that the test can end.
        const int writer = ::open(_enc(fifo).constData(), O_WRONLY | O_NONBLOCK);
        copy.wait();
        ::close(writer);
    }
    QVERIFY2(!waited, "the copy waited on the FIFO");
    // Any error number will do here. get() may be called just once on a future.
    QVERIFY(copy.get() != 0);
    QVERIFY(!core::lexists(tmp.path() + QStringLiteral("/copy.jpg")));
}

void TestFsUtil::copy_tree_keeps_times_and_links()
{
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QString src = tmp.path() + QStringLiteral("/src");
    QVERIFY(write_file(src + QStringLiteral("/book/01.jpg"), "1"));
    QVERIFY(write_file(src + QStringLiteral("/.meta"), "m"));
    // The link text is relative, so it can be compared as it stands after the copy.
    QVERIFY(make_link(QStringLiteral("book/01.jpg"), src + QStringLiteral("/cover.jpg")));
    QVERIFY(_set_old_time(src + QStringLiteral("/book/01.jpg")));
    // Adding 01.jpg set the folder's time to now, so it is stamped after its content exists. A
    // copy faces the same order: a folder's time set before its files are created would be lost,
    // and the check of dst/book would fail.
    QVERIFY(_set_old_time(src + QStringLiteral("/book")));
    const QString dst = tmp.path() + QStringLiteral("/dst");
    QVERIFY(core::copy_tree(src, dst));
    QCOMPARE(list_files(dst), list_files(src));
    QCOMPARE(read_file(dst + QStringLiteral("/book/01.jpg")), QByteArray("1"));
    QVERIFY(_has_old_mtime(dst + QStringLiteral("/book/01.jpg")));
    QVERIFY(_has_old_mtime(dst + QStringLiteral("/book")));
    QVERIFY(core::is_symlink(dst + QStringLiteral("/cover.jpg")));
    // With the relative text kept, the copied link leads to the file in dst, not back into src.
    QCOMPARE(_link_text(dst + QStringLiteral("/cover.jpg")), QByteArray("book/01.jpg"));
}

void TestFsUtil::list_dir_names_entries_once()
{
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    // The byte 0xff cannot occur in UTF-8, so this name does not survive Qt's own decoding. That
    // is why the file is made through its raw bytes below.
    const QByteArray name = QByteArray("\xff-not-utf8.jpg");
    QVERIFY(write_file(tmp.path() + QStringLiteral("/.hidden"), "h"));
    QVERIFY(write_file(tmp.path() + QStringLiteral("/sub/a.jpg"), "a"));
    QVERIFY(make_link(QStringLiteral("gone"), tmp.path() + QStringLiteral("/dangling")));
    const int fd = ::open((_enc(tmp.path()) + '/' + name).constData(), O_WRONLY | O_CREAT, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    // Runs before tmp is destroyed, as locals go in reverse order, so the folder holds no file
    // that Qt cannot name.
    const auto remove = qScopeGuard([&] { ::unlink((_enc(tmp.path()) + '/' + name).constData()); });
    const auto entries = core::list_dir(_enc(tmp.path()));
    QVERIFY(entries);
    QList<QByteArray> names;
    for (const core::DirEntry &e : *entries) {
        names << e.name;
        QCOMPARE(e.text, core::decode_name(e.name));
    }
    // A folder is read in no promised order. Sorted by bytes, 0xff comes last, after "sub".
    std::sort(names.begin(), names.end());
    // "." and ".." are not listed, nor is a.jpg inside sub. The extra parentheses keep the commas
    // of the braced list within one macro argument.
    QCOMPARE(names, (QList<QByteArray>{".hidden", "dangling", "sub", name}));

    int error = 0;
    // A failure is told apart from an empty folder by the missing result; the reason arrives
    // through the pointer as an errno value.
    QVERIFY(!core::list_dir(_enc(tmp.path() + QStringLiteral("/missing")), &error));
    QCOMPARE(error, ENOENT);
    QVERIFY(!core::list_dir(_enc(tmp.path() + QStringLiteral("/.hidden")), &error));
    QCOMPARE(error, ENOTDIR);
}

void TestFsUtil::name_codec_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("raw_bytes"); // bytes outside UTF-8 sequences
    QTest::newRow("ascii") << QByteArray("IMG_0001.jpg") << 0;
    QTest::newRow("cyrillic") << QByteArray("Фото №5.jpg") << 0;
    // These bytes are U+1F480, in UTF-16 the pair D83D DC80. A codec that marks raw bytes with a
    // lone low surrogate must not take the second half for a marked byte 80.
    QTest::newRow("four-byte, low half DC80") << QByteArray("\xf0\x9f\x92\x80.jpg") << 0;
    QTest::newRow("highest code point") << QByteArray("\xf4\x8f\xbf\xbf") << 0;
    QTest::newRow("ff fe") << QByteArray("IMG_\xff\xfe.jpg") << 2;
    QTest::newRow("latin-1") << QByteArray("caf\xe9.jpg") << 1;
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \x80 escape.
    QTest::newRow("lone continuation") << QByteArray("a\x80"
                                                     "b")
                                       << 1;
    // E2 announces three bytes and 82 fits, but "." does not continue the sequence. Both bytes
    // count as raw, not the broken sequence as one.
    QTest::newRow("cut sequence") << QByteArray("\xe2\x82.jpg") << 2;
    QTest::newRow("cut at the end") << QByteArray("a\xd0") << 1;
    // A two-byte spelling of "/", invalid in UTF-8. Decoded leniently, it would put a path
    // separator inside a name.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << 2;
    // The three bytes spell U+DC80, a surrogate, which UTF-8 does not allow, so they are three raw
    // bytes.
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xb2\x80") << 3;
    QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << 4;
    QTest::newRow("valid then raw") << QByteArray("Я\xffЯ") << 1;
}

// Every byte string comes back exactly; valid UTF-8 reads as Qt reads it, anything else keeps
// its bytes instead of turning into replacement characters.
void TestFsUtil::name_codec()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, raw_bytes);
    const bool utf8 = raw_bytes == 0;
    const QString text = core::decode_name(bytes);
    QCOMPARE(core::encode_name(text), bytes);
    // For rows with raw bytes the text must differ from Qt's decoding, since that one has already
    // lost them.
    QCOMPARE(text == QString::fromUtf8(bytes), utf8);
    QCOMPARE(text.contains(QChar::ReplacementCharacter), false);
    if (utf8)
        QCOMPARE(core::encode_name(text), QFile::encodeName(text));
    // Shown, a byte that is not UTF-8 is a replacement character and the rest reads as it is.
    const QString shown = core::display_name(text);
    QCOMPARE(shown == text, utf8);
    // An unpaired surrogate would not survive the trip through UTF-8, so this proves that none is
    // left in the shown text.
    QCOMPARE(QString::fromUtf8(shown.toUtf8()), shown);
    QCOMPARE(shown.count(QChar::ReplacementCharacter), raw_bytes);

    // The name works as a path: a file made under its bytes is found again through the text.
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QByteArray path = _enc(tmp.path()) + '/' + bytes;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    // QTemporaryDir removes by Qt's lossy names and would leave the file behind.
    const auto remove = qScopeGuard([&] { ::unlink(path.constData()); });
    // The lookup starts from the decoded text, so it succeeds only if lexists turns it back into
    // the exact bytes on disk.
    QVERIFY(core::lexists(tmp.path() + QLatin1Char('/') + text));
}

void TestFsUtil::extensions_data()
{
    // The expected extension keeps its dot and its letter case; the jpeg column ignores case.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("jpeg");
    QTest::newRow("jpg") << "a.jpg"
                         << ".jpg" << true;
    QTest::newRow("JPEG") << "/x.y/b.JPEG"
                          << ".JPEG" << true;
    QTest::newRow("mixed case") << "c.JpG"
                                << ".JpG" << true;
    QTest::newRow("last dot") << "a.jpg.txt"
                              << ".txt" << false;
    QTest::newRow("dot opens the name") << "dir/.jpg"
                                        << "" << false;
    QTest::newRow("dot closes the name") << "a."
                                         << "" << false;
    // The last dot is at index 1, not at the start of the name, so this one does have an
    // extension, unlike ".jpg".
    QTest::newRow("two dots open the name") << "..jpg"
                                            << ".jpg" << true;
    QTest::newRow("none") << "noext"
                          << "" << false;
    QTest::newRow("dot only in the folder") << "x.jpg/noext"
                                            << "" << false;
    QTest::newRow("other") << "a.png"
                           << ".png" << false;
}

void TestFsUtil::extensions()
{
    QFETCH(QString, path);
    QFETCH(QString, extension);
    QFETCH(bool, jpeg);
    QCOMPARE(core::file_extension(path), extension);
    QCOMPARE(core::has_jpeg_extension(path), jpeg);
}

// Builds a main() with a QCoreApplication, so no display is needed. The .moc include below it
// belongs to a Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestFsUtil)
#include "test_fs_util.moc"

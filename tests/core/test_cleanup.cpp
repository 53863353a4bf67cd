/*
 * Builds real folder trees in temporary places, runs the cleanups on them and compares what is
 * left on disk. Three cleanups are covered: leftovers of an old program folder, gallery thumbnails
 * past a given age, and unsent work with its progress reports. Links to a folder outside the
 * cleaned tree recur throughout, because a removal must take the link and leave its target whole.
 * Waiting and progress go through callbacks, which lets the cases record them without real delays.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "capture.h"
#include "core/cleanup.h"
#include "core/fs_util.h"
#include "fixtures.h"

using testsupport::list_files;
using testsupport::make_link;
using testsupport::stdout_lines;
using testsupport::write_file;

namespace {

// Sets a folder's own modification time to days ago (fractions allowed).
bool _age(const QString &path, double days)
{
    // Call this after the folder's contents are in place: creating an entry inside a folder sets
    // its modification time to now and would undo the ageing.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The shift is cut to whole seconds: 11 days is 950400 s, and 0.0001 days is 8.64 s, which
    // becomes 8.
    const timespec t = {now.tv_sec - time_t(days * 86400), now.tv_nsec};
    const timespec times[2] = {t, t};
    // With AT_SYMLINK_NOFOLLOW a link gets the new time itself and its target keeps its own.
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A leftover of the given kind at path: "dir", "file", "link" (to an existing folder), "dangling".
bool _make(const QString &kind, const QString &path, const QString &outside)
{
    // The tree holds what a careless recursive removal trips over: nested folders, a hidden file,
    // and a link leading out of the tree.
    if (kind == QLatin1String("dir"))
        return write_file(path + QStringLiteral("/Contents/MacOS/app"), "old") && write_file(path + "/.hidden", "h")
               && make_link(outside, path + QStringLiteral("/to_outside"));
    if (kind == QLatin1String("file"))
        return write_file(path, "old");
    if (kind == QLatin1String("link"))
        return make_link(outside, path);
    // The target is a name that is never created, so the link exists while following it finds
    // nothing.
    if (kind == QLatin1String("dangling"))
        return make_link(path + QStringLiteral(".missing"), path);
    return true;
}

} // namespace

class TestCleanup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void old_folder_data();
    void old_folder();
    void development_run_uses_program_folder();
    void thumbs_without_folder();
    void thumbs_pruned_by_age();
    void thumbs_zero_days();
    void unsent_work_removed_with_progress();
};

void TestCleanup::old_folder_data()
{
    // The two places are handled separately, so a row can expect one leftover to go and the other
    // to stay.
    QTest::addColumn<QString>("beside"); // kind of leftover beside the executable ("" none)
    QTest::addColumn<QString>("above");  // kind of leftover one folder higher
    QTest::addColumn<bool>("beside_stays");
    QTest::addColumn<bool>("above_stays");
    QTest::addColumn<int>("pauses");
    QTest::newRow("none") << ""
                          << "" << false << false << 0;
    QTest::newRow("folders in both places") << "dir"
                                            << "dir" << false << false << 0;
    QTest::newRow("only above") << ""
                                << "dir" << false << false << 0;
    // A plain file is not removed, yet it is waited for: 5 pauses for this place, none for the
    // folder above, which goes at once.
    QTest::newRow("file beside, folder above") << "file"
                                               << "dir" << true << false << 5;
    // Neither a link nor a file is removed. Each place uses up its own 5 pauses, which makes 10.
    QTest::newRow("link beside, file above") << "link"
                                             << "file" << true << true << 10;
    // The link stays on disk but costs no pauses, unlike the link to an existing folder in the row
    // before.
    QTest::newRow("dangling link counts as absent") << "dangling"
                                                    << "" << true << false << 0;
}

void TestCleanup::old_folder()
{
    QFETCH(QString, beside);
    QFETCH(QString, above);
    QFETCH(bool, beside_stays);
    QFETCH(bool, above_stays);
    QFETCH(int, pauses);
    QTemporaryDir root;
    QVERIFY2(root.isValid(), qPrintable(root.errorString()));
    // These two files are the target of the links made below and must survive in every row.
    const QString outside = root.path() + QStringLiteral("/outside");
    QVERIFY(write_file(outside + QStringLiteral("/keep1.jpg"), "1") && write_file(outside + "/sub/keep2.jpg", "2"));
    const QString exe_dir = root.path() + QStringLiteral("/Vellumo.app/Contents/MacOS");
    QVERIFY(QDir().mkpath(exe_dir));
    // The cleanup looks beside the executable and one folder higher, so the same name is prepared
    // in both places.
    const QString near = exe_dir + QStringLiteral("/Vellumo.old");
    const QString far = root.path() + QStringLiteral("/Vellumo.app/Contents/Vellumo.old");
    QVERIFY(_make(beside, near, outside));
    QVERIFY(_make(above, far, outside));

    platform::RunInfo run;
    run.packaged = true;
    run.executable_dir = exe_dir;
    run.program_dir = exe_dir;
    // The pause function only notes the requested milliseconds, so the row with 10 pauses does not
    // really take 5 seconds.
    QList<int> waits;
    core::cleanup_old_folder(run, [&](int ms) { waits << ms; });

    // The parentheses build a list of that many elements, each 500: for 5 pauses it is five times
    // 500, and for 0 it is empty.
    QCOMPARE(waits, QList<int>(pauses, 500));
    // lexists looks at the entry itself, so a dangling link still counts as present; a check that
    // follows links would report it gone.
    QCOMPARE(core::lexists(near), beside_stays);
    QCOMPARE(core::lexists(far), above_stays);
    QCOMPARE(list_files(outside), QStringList({"keep1.jpg", "sub/keep2.jpg"}));
}

void TestCleanup::development_run_uses_program_folder()
{
    QTemporaryDir root;
    QVERIFY2(root.isValid(), qPrintable(root.errorString()));
    const QString project = root.path() + QStringLiteral("/project");
    const QString build = root.path() + QStringLiteral("/build/bin");
    QVERIFY(write_file(project + QStringLiteral("/Vellumo.old/x"), "x"));
    QVERIFY(write_file(build + QStringLiteral("/Vellumo.old/x"), "x"));
    platform::RunInfo run;
    // In an unpackaged run program_dir decides. The two folders differ here, unlike in old_folder,
    // so using the wrong one would delete the copy under build.
    run.packaged = false;
    run.executable_dir = build;
    run.program_dir = project;
    core::cleanup_old_folder(run, [](int) {});
    QVERIFY(!core::lexists(project + QStringLiteral("/Vellumo.old")));
    QVERIFY(core::lexists(build + QStringLiteral("/Vellumo.old/x")));
}

void TestCleanup::thumbs_without_folder()
{
    testsupport::TempHome home;
    QCOMPARE(stdout_lines([] { core::cleanup_old_gallery_thumbs(); }), QStringList());
    // The cleanup must not create the data folder just to find it empty.
    QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/Library")));
}

void TestCleanup::thumbs_pruned_by_age()
{
    testsupport::TempHome home;
    const QString thumbs = home.data_dir() + QStringLiteral("/thumbs");
    QTemporaryDir outside_dir;
    QVERIFY2(outside_dir.isValid(), qPrintable(outside_dir.errorString()));
    const QString outside = outside_dir.path() + QStringLiteral("/old_target");
    QVERIFY(write_file(outside + QStringLiteral("/a.jpg"), "a"));
    // The target's age matters because link_to_old below is judged by it.
    QVERIFY(_age(outside, 30));

    QVERIFY(write_file(thumbs + QStringLiteral("/Свадьба_11/t1.jpg"), "1"));
    QVERIFY(make_link(outside, thumbs + QStringLiteral("/Свадьба_11/link_out")));
    // The folders of 11 and 9 days lie on either side of the default age limit: the first goes,
    // the second stays.
    QVERIFY(_age(thumbs + QStringLiteral("/Свадьба_11"), 11));
    QVERIFY(write_file(thumbs + QStringLiteral("/recent_9/t.jpg"), "9"));
    QVERIFY(_age(thumbs + QStringLiteral("/recent_9"), 9));
    QVERIFY(write_file(thumbs + QStringLiteral("/old_file.jpg"), "f"));
    // Age alone is not enough: a plain file directly in the thumbs folder stays even at 40 days.
    QVERIFY(_age(thumbs + QStringLiteral("/old_file.jpg"), 40));
    QVERIFY(make_link(outside, thumbs + QStringLiteral("/link_to_old")));
    // Thumbnails kept under an account's own folder are outside this cleanup, however old they
    // are.
    const QString account = home.data_dir() + QStringLiteral("/galleries/abc/thumbs/gallery_old");
    QVERIFY(write_file(account + QStringLiteral("/t.jpg"), "k"));
    QVERIFY(_age(account, 40));

    QStringList lines = stdout_lines([] { core::cleanup_old_gallery_thumbs(); });
    // Folder listings come in no promised order, so the lines are sorted; Latin letters sort
    // before Cyrillic ones.
    lines.sort();
    QCOMPARE(lines, QStringList({QStringLiteral("[cleanup] thumbs removed: link_to_old"),
                                 QStringLiteral("[cleanup] thumbs removed: Свадьба_11")}));
    // The link is judged by its old target, yet neither it nor the target is removed.
    QCOMPARE(list_files(thumbs), QStringList({"old_file.jpg", "recent_9/t.jpg"}));
    QVERIFY(core::is_symlink(thumbs + QStringLiteral("/link_to_old")));
    QCOMPARE(list_files(outside), QStringList({"a.jpg"}));
    QVERIFY(QFileInfo::exists(account + QStringLiteral("/t.jpg")));
}

void TestCleanup::thumbs_zero_days()
{
    testsupport::TempHome home;
    const QString thumbs = home.data_dir() + QStringLiteral("/thumbs");
    QVERIFY(write_file(thumbs + QStringLiteral("/just_now/t.jpg"), "1"));
    // With a limit of zero days the age must still be above zero, so the folder is set about 8
    // seconds back.
    QVERIFY(_age(thumbs + QStringLiteral("/just_now"), 0.0001));
    QVERIFY(write_file(thumbs + QStringLiteral("/young/t.jpg"), "1"));
    QVERIFY(_age(thumbs + QStringLiteral("/young"), 1));
    QStringList lines = stdout_lines([] { core::cleanup_old_gallery_thumbs(0); });
    lines.sort();
    QCOMPARE(lines, QStringList({QStringLiteral("[cleanup] thumbs removed: just_now"),
                                 QStringLiteral("[cleanup] thumbs removed: young")}));
    QCOMPARE(list_files(thumbs), QStringList());
}

void TestCleanup::unsent_work_removed_with_progress()
{
    testsupport::TempHome home;
    const QString data = home.data_dir();
    QVERIFY(!core::unsent_work_has_folders());
    QTemporaryDir outside_dir;
    QVERIFY2(outside_dir.isValid(), qPrintable(outside_dir.errorString()));
    QVERIFY(write_file(outside_dir.path() + QStringLiteral("/mine.jpg"), "m"));
    // The tree mixes work folders, two orders and loose files beside them. The loose files are not
    // among the 14 progress steps, but they must be gone at the end.
    for (const char *rel : {"_work/photo/10x15/a.jpg", "_work/photo/10x15/b.jpg", "_work/books/001-00.jpg",
                            "orders/order_001/photo_001/10x15/c.jpg", "orders/order_002/manifest.json",
                            "orders/current.txt", "session.json", "photo_order.json", "canvas_order.json"})
        QVERIFY(write_file(data + QLatin1Char('/') + QLatin1String(rel), "x"));
    QVERIFY(make_link(outside_dir.path(), data + QStringLiteral("/_work/canvas")));
    QVERIFY(core::unsent_work_has_folders());

    QList<qint64> done;
    const QStringList lines = stdout_lines([&done] {
        // The total is expected to stay 0 throughout. Another value is stored as -1, which makes
        // the comparison with 1 to 14 fail.
        core::run_cleanups(QStringLiteral("closeEvent"), core::unsent_work_cleanups(),
                           [&done](qint64 d, qint64 total) { done << (total == 0 ? d : -1); });
    });
    QVERIFY(lines.isEmpty());
    // One count over both trees: the work folder's 8 entries (a link among them), then the two
    // orders' 6 entries.
    QList<qint64> expected;
    // The work folder gives 8: itself, photo, 10x15, two photos, books, its one page and the
    // canvas link. The orders give 4 for order_001 down to c.jpg and 2 for order_002 with its
    // manifest.
    for (qint64 i = 1; i <= 14; ++i)
        expected << i;
    QCOMPARE(done, expected);
    // list_files reports files, so this shows that no file is left, not that every folder is gone.
    QCOMPARE(list_files(data), QStringList());
    QVERIFY(!core::unsent_work_has_folders());
    QCOMPARE(list_files(outside_dir.path()), QStringList({"mine.jpg"})); // the link went, not its target
}

QTEST_GUILESS_MAIN(TestCleanup)
#include "test_cleanup.moc"

/*
 * Checks the scanning, copying, summing up and listing of photo orders against real folder trees
 * built on disk. A typical test lays out group, pupil and format folders, runs scan_big_order on
 * the root, passes one package to copy_with_index and then compares the target folder, the
 * returned errors and the package itself. The copy changes the package it is given by dropping
 * photos it could not bring over, so paths needed for later checks are taken before it runs. Scans
 * are compared as short text lines that combine index, name, formats and file names.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs_util.h"
#include "core/photo_package.h"
#include "fixtures.h"

using core::PackagePosition;
using core::PhotoPackage;

namespace {

// Drops the folders, so expected values need not contain the temporary path. The order is kept,
// which lets a comparison of the result check the sorting too.
QStringList _names(const QStringList &paths)
{
    QStringList out;
    for (const QString &p : paths)
        out << QFileInfo(p).fileName();
    return out;
}

// "index name format:file,file; format:file" for a compact comparison of a scan.
QStringList _describe(const QList<PhotoPackage> &packages)
{
    QStringList out;
    for (const PhotoPackage &p : packages) {
        QStringList parts;
        for (const PackagePosition &pos : p.positions)
            parts << pos.format + ":" + _names(pos.files).join(",");
        // A pupil with index 2.1 and two photos in one format gives "2.1 Ева 20x30:1.jpg,2.jpg".
        // Positions are not sorted here, so tests with several formats must allow for the order in
        // which the scan found them.
        out << p.index() + " " + p.name + " " + parts.join("; ");
    }
    return out;
}

// Writes a file under a byte path (which need not be UTF-8), making its folders.
bool _raw_file(const QByteArray &path, const QByteArray &bytes)
{
    // Each slash after the first character ends one parent folder: for /a/b/c.jpg this makes /a,
    // then /a/b, and leaves the file name alone. Folders that already exist are accepted, so
    // several files can share parents.
    for (qsizetype at = path.indexOf('/', 1); at > 0; at = path.indexOf('/', at + 1))
        if (::mkdir(path.left(at).constData(), 0755) != 0 && errno != EEXIST)
            return false;
    // O_EXCL makes a second write to the same path fail, so two fixtures cannot silently become
    // one.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    // A short write counts as failure, because a cut fixture would make later content checks
    // misleading.
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // The close comes first in the condition so that the descriptor is released even when the
    // write failed.
    return ::close(fd) == 0 && ok;
}

// Reads through the byte path, with no conversion to QString on the way. A file that cannot be
// opened gives an empty array, the same as an empty file, so callers should compare with content
// that is not empty.
QByteArray _raw_read(const QByteArray &path)
{
    QByteArray out;
    const int fd = ::open(path.constData(), O_RDONLY);
    char buf[4096];
    // The descriptor is tested before the read, so a failed open skips the loop. End of file gives
    // 0 and an error gives -1, and both end it.
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, n);
    if (fd >= 0)
        ::close(fd);
    return out;
}

} // namespace

// Qt Test runs the private slots on one object, and a slot ending in _data supplies the rows for
// the slot of the same name without that ending. The temporary folder and the counter are
// therefore shared by all tests, and separation comes from each test asking _dir for its own
// folders.
class TestPhotoPackage : public QObject {
    Q_OBJECT
    QTemporaryDir _tmp;
    // Raised before use, so the first folder is named 1. It is not reset between tests or data
    // rows, which keeps the names unique for the whole run.
    int _n = 0;

    // A fresh folder for one test.
    QString _dir()
    {
        const QString d = _tmp.filePath(QString::number(++_n));
        QDir().mkpath(d);
        return d;
    }
    // By default a failed QVERIFY returns from the function it stands in, so here it marks the
    // test as failed but the calling test goes on. The default content "jpeg" is relied on by
    // tests that read a copy back without having given bytes of their own.
    static void _file(const QString &path, const QByteArray &bytes = "jpeg") { QVERIFY(testsupport::write_file(path, bytes)); }

private Q_SLOTS:
    // Qt Test calls this slot before the others and skips them if it fails, so no test runs
    // without a usable temporary folder.
    void initTestCase() { QVERIFY(_tmp.isValid()); }

    // Follows one order from the scan through the totals and the content list to the copy, with
    // noise among the folders that must be left out at each level.
    void establishment_tree()
    {
        const QString root = _dir();
        _file(root + "/readme.txt");
        // The hidden folder yields no package but still takes group number 1. That is why "Группа
        // 2" is expected as 2 and "Группа 10" as 3: the number is the place in the sorted list,
        // not the digits in the name.
        QDir().mkpath(root + "/.cache/nothing");
        const QString g2 = root + QStringLiteral("/Группа 2");
        // The letter between the numbers is the Cyrillic one here, while the expected format is
        // written with the Latin x.
        _file(g2 + QStringLiteral("/Тимофей/10х15/IMG_10.JPG"));
        _file(g2 + QStringLiteral("/Тимофей/10х15/IMG_2.jpg"));
        _file(g2 + QStringLiteral("/Тимофей/10х15/notes.txt"));
        _file(g2 + QStringLiteral("/Тимофей/15X20/p1.jpeg"), "p1");
        _file(g2 + QStringLiteral("/Ева/20x30/1.jpg"));
        _file(g2 + QStringLiteral("/Ева/20x30/2.jpg"));
        // A pupil with an empty format folder sorts third in the group and gets no package, so the
        // scan returns three packages for four pupils.
        QDir().mkpath(g2 + QStringLiteral("/Ян/10x15"));
        const QString g10 = root + QStringLiteral("/Группа 10");
        _file(g10 + QStringLiteral("/Аня/10x15/a.jpg"));
        // The folder name is not a format, so this photo counts nowhere although it is a valid
        // JPEG name.
        _file(g10 + QStringLiteral("/Аня/Разное/b.jpg"));

        QList<PhotoPackage> packages = core::scan_big_order(root);
        QCOMPARE(packages.size(), 3);
        // Listing order decides the order of one pupil's formats.
        const bool cyr_first = packages[1].positions.value(0).format == "10x15";
        // Both outcomes list IMG_2 before IMG_10, since photos sort by the value of their digits.
        // Only the order of the two format folders is left open.
        const QString tim = cyr_first ? QStringLiteral("10x15:IMG_2.jpg,IMG_10.JPG; 15x20:p1.jpeg")
                                      : QStringLiteral("15x20:p1.jpeg; 10x15:IMG_2.jpg,IMG_10.JPG");
        QCOMPARE(_describe(packages),
                 (QStringList{QStringLiteral("2.1 Ева 20x30:1.jpg,2.jpg"), QStringLiteral("2.2 Тимофей ") + tim,
                              QStringLiteral("3.1 Аня 10x15:a.jpg")}));
        QCOMPARE(packages[1].folder, g2 + QStringLiteral("/Тимофей"));
        // The format is normalised but the recorded path keeps the Cyrillic folder name, as the
        // copy must find the file under the name it has on disk.
        QCOMPARE(packages[1].positions[cyr_first ? 0 : 1].files.first(), g2 + QStringLiteral("/Тимофей/10х15/IMG_2.jpg"));

        const core::PackageSummary s = core::summarize(packages);
        // Two photos for Ева, three for Тимофей and one for Аня.
        QCOMPARE(s.total_photos, 6);
        QCOMPARE(s.total_packages, 3);
        using Sums = QList<QPair<QString, qint64>>;
        // Formats come in the order they first appear across the packages, and equal formats are
        // added up: 10x15 has two photos from Тимофей and one from Аня, which makes 3.
        const Sums sums = cyr_first ? Sums{{"20x30", 2}, {"10x15", 3}, {"15x20", 1}}
                                    : Sums{{"20x30", 2}, {"15x20", 1}, {"10x15", 3}};
        QCOMPARE(s.by_format, sums);

        const QString tim_parts = cyr_first ? QStringLiteral("10x15 - 2шт, 15x20 - 1шт")
                                            : QStringLiteral("15x20 - 1шт, 10x15 - 2шт");
        // Names are padded to the longest name in their own group plus two blanks. Тимофей has 7
        // letters, so Ева is filled up to 9 places, while Аня, alone in her group, gets just the
        // two blanks.
        QCOMPARE(core::build_content_list(packages), QStringLiteral("Гр2.\nЕва      20x30 - 2шт\nТимофей  ") + tim_parts
                                                         + QStringLiteral("\nГр3.\nАня  10x15 - 1шт\n"));

        // The copy keeps content, times and permission bits.
        const QString src = g2 + QStringLiteral("/Тимофей/15X20/p1.jpeg");
        QVERIFY(QFile::setPermissions(src, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        // A moment well in the past, so that a copy stamped with the current time cannot pass for
        // one that kept the time of its source.
        const QDateTime old = QDateTime::fromSecsSinceEpoch(1600000000);
        {
            // Qt sets file times through an open file. The inner block closes it again before the
            // copy starts.
            QFile f(src);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
        }
        const QString target = _dir() + "/big_order_001";
        const core::CopyResult r = core::copy_with_index(packages[1], target);
        QCOMPARE(r.count, 3);
        QVERIFY(r.errors.isEmpty());
        // The listing is in plain text order, so IMG_10 stands before IMG_2 here, unlike in the
        // scan. Copies lie in a folder named by the normalised format and carry the package index
        // before the file name.
        QCOMPARE(testsupport::list_files(target),
                 (QStringList{"10x15/2.2_IMG_10.JPG", "10x15/2.2_IMG_2.jpg", "15x20/2.2_p1.jpeg"}));
        const QString copy = target + "/15x20/2.2_p1.jpeg";
        QCOMPARE(testsupport::read_file(copy), QByteArray("p1"));
        QCOMPARE(QFileInfo(copy).lastModified(), old);
        // Qt's permission flags use one hexadecimal digit for each class, so the mask 0x0777
        // covers user, group and others and leaves out the separate owner digit.
        QCOMPARE(QFileInfo(copy).permissions() & 0x0777, QFileInfo(src).permissions() & 0x0777);
        QCOMPARE(testsupport::read_file(src), QByteArray("p1"));
    }

    // A photo or pupil folder whose name is not UTF-8 reaches the batch under its own bytes,
    // beside the other photos.
    void names_outside_utf8_keep_their_bytes()
    {
        const QString source = _dir(), batch = _dir();
        // QTemporaryDir removes by Qt's lossy names and would leave these files behind.
        const auto remove = qScopeGuard([&] { core::remove_tree(source), core::remove_tree(batch); });
        const QByteArray root = QFile::encodeName(source);
        // The bytes ff and fe cannot occur in UTF-8, and e9 followed by a plain "t" below is a
        // broken sequence. Such names would be damaged by an ordinary conversion to QString and
        // back.
        QVERIFY(_raw_file(root + "/Группа/Анна/10x15/IMG_\xff\xfe.jpg", "raw"));
        QVERIFY(_raw_file(root + "/Группа/Анна/10x15/IMG_1.jpg", "one"));
        QVERIFY(_raw_file(root + "/Группа/P\xe9tr/10x15/a.jpg", "petr"));

        QList<PhotoPackage> packages = core::scan_big_order(QFile::decodeName(root));
        QCOMPARE(packages.size(), 2);
        QCOMPARE(core::summarize(packages).total_photos, 3);
        const QByteArray target = QFile::encodeName(batch) + "/big_order_001";
        // The loop takes each package by reference because the copy may change it, and the totals
        // afterwards must see that change.
        for (PhotoPackage &p : packages) {
            const core::CopyResult r = core::copy_with_index(p, QFile::decodeName(target));
            QVERIFY(r.errors.isEmpty());
            // The Latin P sorts before the Cyrillic А, so the first package is the pupil with one
            // photo and the second is Анна with two.
            QCOMPARE(r.count, p == packages[0] ? 1 : 2);
        }
        QCOMPARE(core::summarize(packages).total_photos, 3);

        // The entries are read as bytes, since a listing through QString names could not show
        // whether the original bytes survived.
        const auto entries = core::list_dir(target + "/10x15");
        QVERIFY(entries);
        QList<QByteArray> names;
        for (const core::DirEntry &e : *entries)
            names << e.name;
        // Folder listings come in no fixed order. QByteArray compares bytes as unsigned values, so
        // the digit 1 sorts before the byte ff.
        std::sort(names.begin(), names.end());
        QCOMPARE(names, (QList<QByteArray>{"1.1_a.jpg", "1.2_IMG_1.jpg", "1.2_IMG_\xff\xfe.jpg"}));
        // The content is checked along with the name, so photos stored under each other's names
        // would be noticed.
        QCOMPARE(_raw_read(target + "/10x15/1.2_IMG_\xff\xfe.jpg"), QByteArray("raw"));
        QCOMPARE(_raw_read(target + "/10x15/1.1_a.jpg"), QByteArray("petr"));
    }

    // A root that is missing or is a plain file gives an empty list, not an exception.
    void roots_without_packages()
    {
        const QString root = _dir();
        QVERIFY(core::scan_big_order(root + "/missing").isEmpty());
        _file(root + "/file");
        QVERIFY(core::scan_big_order(root + "/file").isEmpty());
        // Each file in this tree breaks one condition: the first lies in a folder that is no
        // format, the second is not a JPEG, and the others lie above the format level, with the
        // pupil, the group or the root.
        _file(root + "/tree/g/p/photos/a.jpg");
        _file(root + "/tree/g/p/10x15/a.png");
        _file(root + "/tree/g/p/b.jpg");
        _file(root + "/tree/g/c.jpg");
        _file(root + "/tree/d.jpg");
        QVERIFY(core::scan_big_order(root + "/tree").isEmpty());
    }

    void format_folder_names_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("format"); // empty: not a format
        QTest::newRow("latin") << "30x45"
                               << "30x45";
        QTest::newRow("latin capital") << "10X15"
                                       << "10x15";
        QTest::newRow("cyrillic") << QStringLiteral("20х30") << "20x30";
        QTest::newRow("cyrillic capital") << QStringLiteral("10Х15") << "10x15";
        QTest::newRow("blanks around") << QStringLiteral(" 15х20 ") << "15x20";
        // Blanks are taken off at the ends only. Inside the name they make it something other than
        // a format.
        QTest::newRow("blanks inside") << "10 x 15"
                                       << "";
        // The order of the sides matters: 10x15 is a format, but the same numbers turned round are
        // not matched to it.
        QTest::newRow("turned") << "15x10"
                                << "";
        QTest::newRow("with paper") << QStringLiteral("10x15 мат") << "";
        QTest::newRow("canvas") << "A4"
                                << "";
    }

    void format_folder_names()
    {
        QFETCH(QString, folder);
        QFETCH(QString, format);
        const QString root = _dir();
        // The folder name goes into the path unchanged, including blanks at its ends, so the
        // cleaning up is left to the scan.
        _file(root + "/g/p/" + folder + "/a.jpg");
        const auto packages = core::scan_big_order(root);
        // With no valid format folder the pupil has no positions, and a pupil without positions
        // produces no package at all.
        if (format.isEmpty()) {
            QVERIFY(packages.isEmpty());
        } else {
            QCOMPARE(packages.size(), 1);
            QCOMPARE(packages[0].positions.size(), 1);
            QCOMPARE(packages[0].positions[0].format, format);
        }
    }

    void photo_files_at_any_depth()
    {
        const QString root = _dir();
        const QString f = root + "/g/p/10x15";
        // The names probe the edges of the suffix rule: case does not matter, the last suffix
        // decides, a leading dot is allowed, but ".jpg" alone has nothing before the suffix and is
        // no photo.
        for (const char *name : {"a.JPG", "._a.jpg", "b.Jpeg", "c.jpeg", "sub/IMG_10.jpg", "sub/deeper/IMG_2.jpg", ".jpg",
                                 "a.jpg.txt", "a.", "a.jpe", "a.png", "a.heic", "noext"})
            _file(f + "/" + name);
        // A folder with a photo's name must not be counted as a photo.
        QDir().mkpath(f + "/d.jpg");
        QCOMPARE(_describe(core::scan_big_order(root)),
                 QStringList{"1.1 p 10x15:._a.jpg,a.JPG,b.Jpeg,c.jpeg,IMG_2.jpg,IMG_10.jpg"});
    }

    // Groups and pupils are sorted by the value of the digits in their names with case ignored, so
    // G2 falls between g1 and g10, and P02 between p1 and p3.
    void natural_numbering()
    {
        const QString root = _dir();
        // p\u0663 is p3 in Arabic-Indic digits: any decimal digit counts by its value.
        for (const char *pupil : {"g10/p1", "G2/p10", "G2/P02", "G2/p1", "G2/p\u0663", ".hidden/x", "g1/empty/10x15"})
            QDir().mkpath(root + "/" + QString::fromUtf8(pupil));
        // G2/p1 and g1 are missing from this list on purpose. They stay without photos and leave
        // gaps in the numbers, which shows that numbering happens before empty pupils are dropped.
        for (const char *pupil : {"g10/p1", "G2/p10", "G2/P02", "G2/p\u0663", ".hidden/x"})
            _file(root + "/" + QString::fromUtf8(pupil) + "/15x20/a.jpg");
        // .hidden 1, g1 2 (no photos), G2 3, g10 4; in G2: p1 1 (no photos), P02 2, p3 3, p10 4.
        QCOMPARE(_describe(core::scan_big_order(root)),
                 (QStringList{"1.1 x 15x20:a.jpg", "3.2 P02 15x20:a.jpg", QStringLiteral("3.3 p\u0663 15x20:a.jpg"),
                              "3.4 p10 15x20:a.jpg", "4.1 p1 15x20:a.jpg"}));
    }

    // Links are placed at the group, pupil and format levels, where they are followed, and then
    // inside a format folder, where a link to a folder is not.
    void folder_links_followed_only_down_to_formats()
    {
        const QString root = _dir();
        const QString outside = _dir();
        _file(outside + "/group/pupil/10x15/a.jpg");
        _file(outside + "/pupil/15x20/b.jpg");
        _file(outside + "/format/c.jpg");
        _file(outside + "/more/d.jpg");
        _file(outside + "/e.jpg");
        QVERIFY(QFile::link(outside + "/group", root + "/g1"));
        QDir().mkpath(root + "/g2");
        QVERIFY(QFile::link(outside + "/pupil", root + "/g2/p1"));
        QDir().mkpath(root + "/g2/p2");
        // The name of the link decides what the folder is: its target is called "format", which is
        // no format, but the link is called 20x30. In the same way the linked pupil above appears
        // as p1, not as "pupil".
        QVERIFY(QFile::link(outside + "/format", root + "/g2/p2/20x30"));
        const QString f = root + "/g2/p2/30x45";
        _file(f + "/own.jpg");
        QVERIFY(QFile::link(outside + "/more", f + "/more"));        // a folder link below a format: not entered
        QVERIFY(QFile::link(f, f + "/loop"));                        // would never end if entered
        QVERIFY(QFile::link(outside + "/e.jpg", f + "/linked.jpg")); // a link to a photo is a photo
        // The target was never created, so this link has a photo's name but leads to no file, and
        // the scan leaves it out.
        QVERIFY(QFile::link(outside + "/gone.jpg", f + "/broken.jpg"));

        QList<PhotoPackage> packages = core::scan_big_order(root);
        QStringList got = _describe(packages);
        QCOMPARE(got.size(), 3);
        QCOMPARE(got[0], QString("1.1 pupil 10x15:a.jpg"));
        QCOMPARE(got[1], QString("2.1 p1 15x20:b.jpg"));
        // The order of the two format folders depends on the directory listing, so both orders are
        // accepted. The order of the photos inside each is fixed.
        QVERIFY2(got[2] == "2.2 p2 20x30:c.jpg; 30x45:linked.jpg,own.jpg"
                     || got[2] == "2.2 p2 30x45:linked.jpg,own.jpg; 20x30:c.jpg",
                 qPrintable(got[2]));

        const QString target = _dir();
        const auto r = core::copy_with_index(packages[2], target);
        QCOMPARE(r.count, 3);
        QCOMPARE(testsupport::read_file(target + "/30x45/2.2_linked.jpg"), QByteArray("jpeg"));
        // The batch must hold the photo's own bytes. A copied link would break once the batch is
        // taken elsewhere.
        QVERIFY(!QFileInfo(target + "/30x45/2.2_linked.jpg").isSymLink());
    }

    void folder_swapped_for_a_link_after_the_scan_data()
    {
        QTest::addColumn<QString>("swapped"); // below the format folder, the folder holding a.jpg
        QTest::newRow("first folder below the format") << "sub";
        QTest::newRow("a folder further down") << "sub/deeper";
    }
    // A folder the scan walked into is replaced by a link to an outside folder that holds a file of
    // the same name before the copy: the outside file must not reach the batch and the photo is
    // reported as not copied, while a link to a single photo is still copied.
    void folder_swapped_for_a_link_after_the_scan()
    {
        QFETCH(QString, swapped);
        const QString root = _dir(), outside = _dir();
        const QString f = root + QStringLiteral("/Группа/Ира/10x15");
        _file(f + "/own.jpg", "own");
        _file(f + "/" + swapped + "/a.jpg", "inside");
        _file(outside + "/single.jpg", "single");
        _file(outside + "/elsewhere/a.jpg", "outside");
        QVERIFY(QFile::link(outside + "/single.jpg", f + "/linked.jpg"));

        QList<PhotoPackage> packages = core::scan_big_order(root);
        QCOMPARE(_describe(packages), QStringList{QStringLiteral("1.1 Ира 10x15:a.jpg,linked.jpg,own.jpg")});
        // The photos sort by file name, so a.jpg comes first even though it lies in a subfolder.
        // The path is saved because the copy will remove it from the package.
        const QString recorded = packages[0].positions[0].files[0];
        QCOMPARE(recorded, f + "/" + swapped + "/a.jpg");

        // The original folder is moved aside, not deleted, and the link takes its old name.
        // Opening the recorded path in the ordinary way would now succeed and read "outside", so
        // only a check of the folders on the way can catch the swap.
        QVERIFY(QDir().rename(f + "/" + swapped, f + "/" + swapped + ".moved"));
        QVERIFY(QFile::link(outside + "/elsewhere", f + "/" + swapped));

        const QString target = _dir();
        const core::CopyResult r = core::copy_with_index(packages[0], target);
        QCOMPARE(r.count, 2);
        QCOMPARE(r.errors.size(), 1);
        QCOMPARE(r.errors[0].first, recorded);
        // The word means "by a link", so the message has to give the actual cause and not just say
        // that the photo failed.
        QVERIFY2(r.errors[0].second.contains(QStringLiteral("ссылкой")), qPrintable(r.errors[0].second));
        QCOMPARE(testsupport::list_files(target), (QStringList{"10x15/1.1_linked.jpg", "10x15/1.1_own.jpg"}));
        QCOMPARE(testsupport::read_file(target + "/10x15/1.1_linked.jpg"), QByteArray("single"));
        QCOMPARE(testsupport::read_file(target + "/10x15/1.1_own.jpg"), QByteArray("own"));
        // What is left of the package is what the batch holds.
        QCOMPARE(_describe(packages), QStringList{QStringLiteral("1.1 Ира 10x15:linked.jpg,own.jpg")});
    }

    void top_folder_swapped_after_the_scan_data()
    {
        QTest::addColumn<bool>("links_at_scan"); // the pupil and format folders are links from the start
        QTest::addColumn<QString>("swapped");    // the level replaced after the scan, if any
        QTest::addColumn<bool>("by_link");       // replaced by a link to the other tree, else by its folder
        QTest::newRow("pupil folder swapped for a link") << false << "pupil" << true;
        QTest::newRow("format folder swapped for a link") << false << "format" << true;
        QTest::newRow("group folder swapped for a link") << false << "group" << true;
        QTest::newRow("pupil folder swapped for another folder") << false << "pupil" << false;
        QTest::newRow("format folder swapped for another folder") << false << "format" << false;
        QTest::newRow("links there at the scan are followed") << true << "" << false;
        QTest::newRow("a link there at the scan turned elsewhere") << true << "format" << true;
    }
    // The group, pupil or format folder on a photo's way is replaced after the scan by the same
    // names in another tree: none of the other tree's photos reaches the batch, and each photo is
    // named as not copied. Links that were there when the scan ran still lead to the photos.
    void top_folder_swapped_after_the_scan()
    {
        QFETCH(bool, links_at_scan);
        QFETCH(QString, swapped);
        QFETCH(bool, by_link);
        const QString root = _dir(), other = _dir(), real = _dir();
        const QString group = root + QStringLiteral("/Группа"), pupil = group + QStringLiteral("/Ира"),
                      format = pupil + "/10x15";
        // Only the group is a real folder in this layout. The pupil is a link, and the format
        // folder inside its target is a link as well, so reaching a photo takes two links.
        if (links_at_scan) {
            _file(real + "/format/a.jpg", "own a");
            _file(real + "/format/b.jpg", "own b");
            QDir().mkpath(real + "/pupil");
            QVERIFY(QFile::link(real + "/format", real + "/pupil/10x15"));
            QDir().mkpath(group);
            QVERIFY(QFile::link(real + "/pupil", pupil));
        } else {
            _file(format + "/a.jpg", "own a");
            _file(format + "/b.jpg", "own b");
        }
        const QString mirror = other + QStringLiteral("/Группа/Ира/10x15");
        _file(mirror + "/a.jpg", "other a");
        _file(mirror + "/b.jpg", "other b");

        QList<PhotoPackage> packages = core::scan_big_order(root);
        QCOMPARE(_describe(packages), QStringList{QStringLiteral("1.1 Ира 10x15:a.jpg,b.jpg")});
        // Kept as a copy, because the failed photos are removed from the package and the errors
        // are compared with these paths afterwards.
        const QStringList files = packages[0].positions[0].files;

        if (!swapped.isEmpty()) {
            const QString at = swapped == "group" ? group : swapped == "pupil" ? pupil : format;
            // The part after the root is the same in both trees: for the pupil level,
            // root/Группа/Ира is replaced by other/Группа/Ира.
            const QString from = other + at.mid(root.size());
            // Renaming moves a link itself, not its target. In the row that turns a link
            // elsewhere, this path runs through the pupil link, so the format link inside the real
            // pupil folder is the one replaced.
            QVERIFY(QDir().rename(at, at + ".moved"));
            // Without a link, the other tree's real folder is moved into place. No link is left to
            // notice, so the swap can be told only by the folder no longer being the one that was
            // scanned.
            QVERIFY(by_link ? QFile::link(from, at) : QDir().rename(from, at));
        }

        const QString target = _dir();
        const core::CopyResult r = core::copy_with_index(packages[0], target);
        if (swapped.isEmpty()) {
            QVERIFY(r.errors.isEmpty());
            QCOMPARE(r.count, 2);
            QCOMPARE(testsupport::read_file(target + "/10x15/1.1_a.jpg"), QByteArray("own a"));
            QCOMPARE(testsupport::read_file(target + "/10x15/1.1_b.jpg"), QByteArray("own b"));
            QCOMPARE(core::summarize(packages).total_photos, 2);
            return;
        }
        // Every row that swaps something ends here: neither photo is copied, and the errors follow
        // the order of the files in the package.
        QCOMPARE(r.count, 0);
        QCOMPARE(r.errors.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(r.errors[i].first, files[i]);
            QVERIFY2(r.errors[i].second.contains(QStringLiteral("заменена")), qPrintable(r.errors[i].second));
        }
        QCOMPARE(testsupport::list_files(target), QStringList());
        // A position that loses its last photo is removed, so no empty format is left behind.
        QVERIFY(packages[0].positions.isEmpty());
        QCOMPARE(core::summarize(packages).total_photos, 0);
    }

    void photo_replaced_by_what_is_no_file_data()
    {
        QTest::addColumn<QString>("by");
        QTest::addColumn<QString>("reason"); // a word the message must hold
        // Each row is a case where simply opening and reading would go wrong in its own way: a
        // FIFO without a writer blocks the reader, /dev/zero never ends, and a folder cannot be
        // read as a file.
        QTest::newRow("FIFO") << "fifo" << QStringLiteral("канал");
        QTest::newRow("link to /dev/zero") << "zero" << QStringLiteral("ссылка на устройство");
        QTest::newRow("folder") << "folder" << QStringLiteral("папка");
    }
    // A photo replaced after the scan by something that is no file is named with what stands
    // there, never with the system's "Is a directory", and is neither opened nor copied.
    void photo_replaced_by_what_is_no_file()
    {
        QFETCH(QString, by);
        QFETCH(QString, reason);
        const QString root = _dir();
        const QString f = root + "/g/p/10x15";
        _file(f + "/a.jpg", "a");
        _file(f + "/b.jpg", "b");
        QList<PhotoPackage> packages = core::scan_big_order(root);
        QCOMPARE(_describe(packages), QStringList{"1.1 p 10x15:a.jpg,b.jpg"});

        const QString b = f + "/b.jpg";
        // The name must be free before something else can take it. The package still lists the
        // path, which is the situation the copy has to deal with.
        QVERIFY(QFile::remove(b));
        if (by == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(b).constData(), 0644), 0);
        else if (by == "zero")
            QVERIFY(QFile::link("/dev/zero", b));
        else
            QVERIFY(QDir().mkpath(b));

        const QString target = _dir();
        const core::CopyResult r = core::copy_with_index(packages[0], target);
        QCOMPARE(r.count, 1);
        QCOMPARE(r.errors.size(), 1);
        QCOMPARE(r.errors[0].first, b);
        const QString message = r.errors[0].second;
        QVERIFY2(message.contains(reason), qPrintable(message));
        // The system's text is looked up at run time, because its wording depends on the locale.
        QVERIFY2(!message.contains(QString::fromLocal8Bit(std::strerror(EISDIR))), qPrintable(message));
        QCOMPARE(testsupport::list_files(target), QStringList{"10x15/1.1_a.jpg"});
        QCOMPARE(_describe(packages), QStringList{"1.1 p 10x15:a.jpg"});
    }

    void photo_changed_while_copied_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("shrunk") << "shrink";
        QTest::newRow("grown") << "grow";
        QTest::newRow("touched, same size") << "touch";
        QTest::newRow("rewritten in place, same size, time put back") << "rewrite";
    }
    // A photo that is cut, grows or is written to while its copy runs gives a copy of no one
    // version of it: it is named as not copied, leaves no file in the batch and is left out of
    // the package, so the totals and the manifest count only what the batch holds.
    void photo_changed_while_copied()
    {
        QFETCH(QString, change);
        const QString root = _dir();
        const QString f = root + QStringLiteral("/Группа/Ира/15x20");
        // 262144 bytes, so that cutting the file to 4096 takes most of it away and growing it by
        // another body doubles it.
        const QByteArray body(256 * 1024, 'j');
        for (const char *name : {"a.jpg", "b.jpg", "c.jpg"})
            _file(f + "/" + name, body);
        QList<PhotoPackage> packages = core::scan_big_order(root);
        QCOMPARE(_describe(packages), QStringList{QStringLiteral("1.1 Ира 15x20:a.jpg,b.jpg,c.jpg")});

        const QString b = f + "/b.jpg";
        const QByteArray b_bytes = QFile::encodeName(b);
        // The state before the copy serves the rewrite case twice: to put the times back and to
        // tell when the status change time has moved.
        struct stat before;
        QCOMPARE(::stat(b_bytes.constData(), &before), 0);
        int calls = 0;
        // The hook is called once for each photo of the package but changes only b.jpg, so a.jpg
        // and c.jpg show that the neighbours are not affected. A failed check inside leaves the
        // lambda, not the test.
        core::set_photo_copy_hook([&](const QString &source) {
            ++calls;
            if (source != b)
                return;
            if (change == "rewrite") {
                // New bytes over the old ones, then the old modification time to the nanosecond,
                // as touch -r gives it back; again until the clock has moved on from the
                // photo's own status change time, so that this change shows in it.
                const QByteArray other(body.size(), 'k');
                struct stat now = before;
                // A write within the same clock tick can leave the status change time as it was,
                // so the rewrite is repeated until it differs. The upper bound stops the loop on a
                // file system where it never would.
                for (int i = 0;
                     i < 10000 && now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
                     ++i) {
                    // Opened without O_TRUNC and written from offset 0, so the file keeps its size
                    // and stays the same file.
                    const int fd = ::open(b_bytes.constData(), O_WRONLY);
                    QVERIFY(fd >= 0);
                    QCOMPARE(::pwrite(fd, other.constData(), size_t(other.size()), 0), ssize_t(other.size()));
                    QCOMPARE(::close(fd), 0);
                    // The times go back after the write and the close, since writing sets a new
                    // modification time. The status change time cannot be set this way and is the
                    // one trace that remains.
                    const struct timespec times[2] = {before.st_atim, before.st_mtim};
                    QCOMPARE(::utimensat(AT_FDCWD, b_bytes.constData(), times, 0), 0);
                    QCOMPARE(::stat(b_bytes.constData(), &now), 0);
                }
                // Confirms the fixture itself: size and modification time are as before and only
                // the status change time differs, so a copy that compared just the first two would
                // miss the change.
                QCOMPARE(now.st_size, before.st_size);
                QCOMPARE(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
                QCOMPARE(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
                QVERIFY(now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
                return;
            }
            QFile file(b);
            // ReadWrite does not truncate, so each of the changes below starts from the full
            // photo.
            QVERIFY(file.open(QIODevice::ReadWrite));
            if (change == "shrink") {
                QVERIFY(file.resize(4096));
            } else if (change == "grow") {
                QVERIFY(file.seek(file.size()));
                QCOMPARE(file.write(body), body.size());
            } else {
                // Five seconds are enough to show even where times are stored in whole seconds.
                const QDateTime later = file.fileTime(QFileDevice::FileModificationTime).addSecs(5);
                QVERIFY(file.setFileTime(later, QFileDevice::FileModificationTime));
            }
        });
        // The hook refers to local variables of this test, so it must be taken out on every way
        // out, including a failed check, before a later test copies photos.
        const auto unhook = qScopeGuard([] { core::set_photo_copy_hook({}); });

        const QString target = _dir();
        const core::CopyResult r = core::copy_with_index(packages[0], target);
        // Three calls show that the copy went on to c.jpg after b.jpg had failed.
        QCOMPARE(calls, 3);
        QCOMPARE(r.count, 2);
        QCOMPARE(r.errors.size(), 1);
        QCOMPARE(r.errors[0].first, b);
        QVERIFY2(r.errors[0].second.contains(QStringLiteral("изменился")), qPrintable(r.errors[0].second));
        QCOMPARE(testsupport::list_files(target), (QStringList{"15x20/1.1_a.jpg", "15x20/1.1_c.jpg"}));
        QCOMPARE(testsupport::read_file(target + "/15x20/1.1_c.jpg"), body);
        QCOMPARE(_describe(packages), QStringList{QStringLiteral("1.1 Ира 15x20:a.jpg,c.jpg")});
        QCOMPARE(core::summarize(packages).total_photos, 2);
    }

    void deep_photos_are_found_and_copied_data()
    {
        QTest::addColumn<int>("levels");
        // Every level adds at least two characters, a slash and a one-letter folder, so 3000
        // levels make some 6000 characters, above the 4096 bytes Linux accepts in one path.
        QTest::newRow("3000 levels") << 3000;
        QTest::newRow("10000 levels") << 10000;
    }
    // A pupil's photo far below its format folder (a path well past what the system takes), in
    // a tree that also holds a link loop and a FIFO named like a photo, beside ordinary pupils:
    // the scan finds the photo with few files open, never blocks on the FIFO nor counts it, and
    // the copy brings the deep photo into the batch.
    void deep_photos_are_found_and_copied()
    {
        QFETCH(int, levels);
        const QString root = _dir();
        // QTemporaryDir would give up on a tree this deep.
        const auto drop = qScopeGuard([&] { core::remove_tree(root); });
        _file(root + QStringLiteral("/g/Аня/10x15/a.jpg"), "a");
        _file(root + QStringLiteral("/g/Борис/15x20/b.jpg"), "b");
        const QString f = root + QStringLiteral("/g/Вера/10x15");
        QVERIFY(testsupport::make_deep_file(f, levels, "deep.jpg", "deep"));
        QVERIFY(QFile::link(f, f + "/loop"));
        // A link at the pupil level that leads back to the root. It is followed, but finds only
        // the folder g there, which is no format, so it adds no package.
        QVERIFY(QFile::link(root, root + QStringLiteral("/g/я")));
        QCOMPARE(::mkfifo(QFile::encodeName(f + "/x.jpg").constData(), 0644), 0);

        QList<PhotoPackage> packages;
        {
            // The limit object lives only in this block, around the scan. A walk that kept one
            // folder open for each level would run out long before reaching the photo.
            const testsupport::OpenFileLimit few(64);
            QVERIFY(few.ok());
            packages = core::scan_big_order(root);
        }
        QCOMPARE(_describe(packages),
                 (QStringList{QStringLiteral("1.1 Аня 10x15:a.jpg"), QStringLiteral("1.2 Борис 15x20:b.jpg"),
                              QStringLiteral("1.3 Вера 10x15:deep.jpg")}));
        // QString::count also counts overlapping matches, so "/d/d/" gives 2 although both share
        // the middle slash. The result is thus the number of levels, which shows that the full
        // path was recorded.
        QCOMPARE(packages[2].positions[0].files[0].count(QStringLiteral("/d/")), levels);
        QCOMPARE(core::summarize(packages).total_photos, 3);

        const QString target = _dir();
        const core::CopyResult r = core::copy_with_index(packages[2], target);
        // The message is chosen by a condition so that the first error is not read from an empty
        // list.
        QVERIFY2(r.errors.isEmpty(), r.errors.isEmpty() ? "" : qPrintable(r.errors[0].second));
        QCOMPARE(r.count, 1);
        QCOMPARE(testsupport::read_file(target + "/10x15/1.3_deep.jpg"), QByteArray("deep"));
        // The removal is checked here as a result of its own. The guard then runs once more on a
        // folder that is already gone.
        QVERIFY(core::remove_tree(root));
    }

    // The Latin and the Cyrillic folder both become 10x15, so four photos meet in one target
    // folder, three of them called a.jpg. The fourth, a_2.jpg, has a name that a numbered
    // duplicate might be given.
    void colliding_names_never_overwrite()
    {
        const QString root = _dir();
        const QString p = root + QStringLiteral("/Класс/Оля");
        _file(p + "/10x15/a.jpg", "first");
        _file(p + "/10x15/sub/a.jpg", "second");
        _file(p + QStringLiteral("/10Х15/a.jpg"), "third");
        _file(p + "/10x15/a_2.jpg", "fourth");

        QList<PhotoPackage> packages = core::scan_big_order(root);
        QCOMPARE(packages.size(), 1);
        // Two folders of the same format stay separate positions in the package and in the content
        // list, while the summary adds them up: 3 and 1 make 4.
        QCOMPARE(packages[0].positions.size(), 2);
        QCOMPARE(packages[0].positions[0].format, QString("10x15"));
        QCOMPARE(packages[0].positions[1].format, QString("10x15"));
        const core::PackageSummary s = core::summarize(packages);
        QCOMPARE(s.by_format, (QList<QPair<QString, qint64>>{{"10x15", 4}}));
        const QString list = core::build_content_list(packages);
        QVERIFY2(list == QStringLiteral("Гр1.\nОля  10x15 - 3шт, 10x15 - 1шт\n")
                     || list == QStringLiteral("Гр1.\nОля  10x15 - 1шт, 10x15 - 3шт\n"),
                 qPrintable(list));

        const QString target = _dir();
        const core::CopyResult r = core::copy_with_index(packages[0], target);
        QCOMPARE(r.count, 4);
        QVERIFY(r.errors.isEmpty());
        const QStringList files = testsupport::list_files(target);
        QCOMPARE(files.size(), 4);
        // The names given to duplicates are not fixed by this test beyond their beginning. The
        // four different contents prove that each photo arrived and none replaced another.
        QByteArrayList contents;
        for (const QString &f : files) {
            QVERIFY2(f.startsWith("10x15/1.1_a"), qPrintable(f));
            contents << testsupport::read_file(target + "/" + f);
        }
        std::sort(contents.begin(), contents.end());
        QCOMPARE(contents, (QByteArrayList{"first", "fourth", "second", "third"}));
    }

    void failed_copies_are_reported_and_dropped()
    {
        const QString src = _dir();
        _file(src + "/ok1.jpg", "1");
        _file(src + "/ok2.jpg", "2");
        _file(src + "/only.jpg", "3");
        QDir().mkpath(src + "/dir.jpg");
        // Built by hand, because a scan would list neither missing files nor a folder named like a
        // photo. The first format loses some of its photos, the second loses all and the third
        // loses none.
        PhotoPackage pkg{4,
                         7,
                         src,
                         "Pupil",
                         {{"10x15", {src + "/ok1.jpg", src + "/vanished.jpg", src + "/dir.jpg", src + "/ok2.jpg"}},
                          {"20x30", {src + "/vanished2.jpg"}},
                          {"30x45", {src + "/only.jpg"}}}};
        const QString target = _dir();
        const core::CopyResult r = core::copy_with_index(pkg, target);
        QCOMPARE(r.count, 3);
        // Errors come in package order across the formats, and one failure stops neither its own
        // format nor the next.
        QCOMPARE(r.errors.size(), 3);
        QCOMPARE(r.errors[0].first, src + "/vanished.jpg");
        QCOMPARE(r.errors[1].first, src + "/dir.jpg");
        QCOMPARE(r.errors[2].first, src + "/vanished2.jpg");
        for (const auto &e : r.errors)
            QVERIFY(!e.second.isEmpty());
        QCOMPARE(testsupport::list_files(target),
                 (QStringList{"10x15/4.7_ok1.jpg", "10x15/4.7_ok2.jpg", "30x45/4.7_only.jpg"}));

        // What is left of the package matches the batch, so the manifest counts only real files.
        QCOMPARE(_describe({pkg}), QStringList{"4.7 Pupil 10x15:ok1.jpg,ok2.jpg; 30x45:only.jpg"});
        // Equal to the number of photos the copy reported: two in 10x15 and one in 30x45.
        QCOMPARE(core::summarize({pkg}).total_photos, 3);
    }

    void copy_without_target_or_with_blocked_format_folder()
    {
        const QString src = _dir();
        _file(src + "/a.jpg");
        PhotoPackage pkg{1, 1, src, "p", {{"10x15", {src + "/a.jpg"}}, {"15x20", {src + "/a.jpg"}}}};
        // Kept to prove that a copy without a target leaves the package alone and does not treat
        // its photos as failed.
        const PhotoPackage before = pkg;
        const core::CopyResult none = core::copy_with_index(pkg, QString());
        QCOMPARE(none.count, 0);
        QVERIFY(none.errors.isEmpty());
        QCOMPARE(pkg, before);

        const QString target = _dir();
        // A plain file takes the place where the second format folder would have to be made.
        _file(target + "/15x20");
        // A format folder that cannot be made stops the whole copy with an exception, unlike a
        // single bad photo, which is only listed among the errors.
        QVERIFY_THROWS_EXCEPTION(core::PackageError, core::copy_with_index(pkg, target));
        // Formats are handled in order and nothing is rolled back, so the photo copied before the
        // exception stays in the target.
        QCOMPARE(testsupport::read_file(target + "/10x15/1.1_a.jpg"), QByteArray("jpeg"));
    }

    void content_list_layout()
    {
        // The packages are given out of order, with group 10 first, while the text must put group
        // 2 before it. The empty 15x20 position of Ева must not show up in her line.
        const QList<PhotoPackage> packages = {
            {10, 1, "", QStringLiteral("Аня"), {{"10x15", {"a", "b"}}}},
            {2, 1, "", QStringLiteral("Ева"), {{"20x30", {"a"}}, {"15x20", {}}}},
            {10, 2, "", QStringLiteral("Константин"), {{"10x15", {}}}}, // no line, but sets the width
            {2, 3, "", QStringLiteral("Тимофей"), {{"30x45", {"a", "b", "c"}}}},
        };
        const QString text = core::build_content_list(packages);
        // The width is worked out for each group from all its pupils: 7 letters plus 2 blanks in
        // group 2, and 10 plus 2 in group 10, where Константин has no line of his own.
        QCOMPARE(text, QStringLiteral("Гр2.\n"
                                      "Ева      20x30 - 1шт\n"
                                      "Тимофей  30x45 - 3шт\n"
                                      "Гр10.\n"
                                      "Аня         10x15 - 2шт\n"));
        // The bytes are the text in UTF-8 with the byte order mark in front, by which some
        // programs recognise the encoding.
        QCOMPARE(core::content_list_bytes(text), QByteArray("\xEF\xBB\xBF") + text.toUtf8());
        // Without packages the list is a single line break, not an empty string.
        QCOMPARE(core::build_content_list({}), QString("\n"));
        const core::PackageSummary s = core::summarize({});
        QVERIFY(s.by_format.isEmpty());
        QCOMPARE(s.total_photos, 0);
        QCOMPARE(s.total_packages, 0);
    }
};

// Runs the tests without a GUI application, so no display is needed. As the Q_OBJECT class is
// defined in a source file and not in a header, its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestPhotoPackage)
#include "test_photo_package.moc"

// The photobook's work folder without any screen: the chosen pages staged, a book cloned and taken
// back, the stray files of finishing removed; each against a missing source, a taken name, a full
// disk and links where pages are written.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/book_pages.h"
#include "core/fs_util.h"
#include "fixtures.h"

using core::CloneStatus;
using core::Json;
using testsupport::make_link;
using testsupport::read_file;
using testsupport::write_file;

namespace {

QString p(const QString &dir, const QString &name) { return dir + QLatin1Char('/') + name; }

// Each page holds its own name, so a copy tells where it came from.
void put(const QString &dir, const QStringList &names)
{
    for (const QString &n : names)
        QVERIFY(write_file(p(dir, n), n.toUtf8()));
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Entry names as bytes, for the ones that are not UTF-8.
QList<QByteArray> raw_entries(const QString &dir)
{
    QList<QByteArray> out;
    const std::optional<QList<core::DirEntry>> listed = core::list_dir(QFile::encodeName(dir));
    for (const core::DirEntry &e : listed.value_or(QList<core::DirEntry>()))
        out.append(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

QDateTime mtime(const QString &path) { return QFileInfo(path).lastModified(); }

void set_old_mtime(const QString &path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime(QDate(2020, 5, 17), QTime(10, 30, 0), Qt::UTC), QFileDevice::FileModificationTime));
}

// Makes every write beyond `bytes` fail (EFBIG), even for root; restored on destruction.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &_old);
        rlimit lim = _old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &_old); }

private:
    rlimit _old{};
};

// A 64 KiB file system at dir for the object's life, where mounting is allowed.
class SmallDisk {
public:
    explicit SmallDisk(const QString &dir) : _dir(QFile::encodeName(dir))
    {
        QDir().mkpath(dir);
        _mounted = ::mount("tmpfs", _dir.constData(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallDisk()
    {
        if (_mounted)
            ::umount2(_dir.constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return _mounted; }

private:
    QByteArray _dir;
    bool _mounted = false;
};

} // namespace

class TestBookPages : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _tmp;
    QString _src;
    QString _work;

    // The two ways a disk runs out: the work folder on a small full file system, or a file size
    // limit (which root cannot pass either) while the call runs.
    void _disk_rows()
    {
        QTest::addColumn<bool>("tmpfs");
        QTest::newRow("small tmpfs") << true;
        QTest::newRow("file size limit") << false;
    }

private Q_SLOTS:
    void init()
    {
        _tmp = std::make_unique<QTemporaryDir>();
        QVERIFY2(_tmp->isValid(), qPrintable(_tmp->errorString()));
        QVERIFY(_tmp->isValid());
        _src = p(_tmp->path(), QStringLiteral("job"));
        _work = p(_tmp->path(), QStringLiteral("_work/books"));
        QVERIFY(QDir().mkpath(_src));
    }
    void cleanup() { _tmp.reset(); }

    void staging_takes_the_chosen_jpeg_files()
    {
        put(_src, {"b.jpeg", "a.JPG", "c.png", "not chosen.jpg"});
        set_old_mtime(p(_src, "a.JPG"));
        QVERIFY(QDir().mkpath(p(_src, "folder.jpg")));
        QCOMPARE(::mkfifo(QFile::encodeName(p(_src, "pipe.jpg")).constData(), 0644), 0);
        put(_tmp->path(), {"elsewhere.jpg"});
        QVERIFY(make_link(p(_tmp->path(), "elsewhere.jpg"), p(_src, "link.jpg")));
        // The folder is made with its parents; only JPEG regular files (a link to one reads as the
        // page) are copied, the rest skipped, as the chosen set may hold anything.
        core::stage_book_pages(_work, {p(_src, "b.jpeg"), p(_src, "a.JPG"), p(_src, "c.png"), p(_src, "gone.jpg"),
                                       p(_src, "folder.jpg"), p(_src, "pipe.jpg"), p(_src, "link.jpg")});
        QCOMPARE(entries(_work), (QStringList{"a.JPG", "b.jpeg", "link.jpg"}));
        QCOMPARE(read_file(p(_work, "a.JPG")), QByteArray("a.JPG"));
        QCOMPARE(mtime(p(_work, "a.JPG")), mtime(p(_src, "a.JPG")));
        QVERIFY(!core::is_symlink(p(_work, "link.jpg")));
        QCOMPARE(read_file(p(_work, "link.jpg")), QByteArray("elsewhere.jpg"));
        // An empty choice still leaves the folder there.
        QVERIFY(QDir(_work).removeRecursively());
        core::stage_book_pages(_work, {});
        QVERIFY(QFileInfo(_work).isDir());
    }

    void staging_stops_at_a_page_it_cannot_write_data()
    {
        QTest::addColumn<QString>("at_b");    // what is at b.jpg in the work folder beforehand
        QTest::addColumn<QString>("outside"); // a path outside that must stay as it was
        QTest::newRow("a page of that name") << "file"
                                             << "";
        QTest::newRow("a link to a file outside") << "link"
                                                  << "victim.jpg";
        QTest::newRow("a dangling link outside") << "dangling"
                                                 << "created.jpg";
    }
    void staging_stops_at_a_page_it_cannot_write()
    {
        QFETCH(QString, at_b);
        QFETCH(QString, outside);
        put(_src, {"a.jpg", "b.jpg", "c.jpg"});
        QVERIFY(QDir().mkpath(_work));
        if (at_b == QLatin1String("file"))
            QVERIFY(write_file(p(_work, "b.jpg"), "earlier"));
        if (at_b == QLatin1String("link")) {
            QVERIFY(write_file(p(_tmp->path(), outside), "precious"));
            QVERIFY(make_link(p(_tmp->path(), outside), p(_work, "b.jpg")));
        }
        if (at_b == QLatin1String("dangling"))
            QVERIFY(make_link(p(_tmp->path(), outside), p(_work, "b.jpg")));
        try {
            core::stage_book_pages(_work, {p(_src, "a.jpg"), p(_src, "b.jpg"), p(_src, "c.jpg")});
            QFAIL("staged over what was there");
        } catch (const core::RenameError &e) {
            QCOMPARE(e.message(), QStringLiteral("Не удалось скопировать файл b.jpg"));
        }
        // The page before stays, the one after is not reached; nothing is written through a link.
        QCOMPARE(entries(_work), (QStringList{"a.jpg", "b.jpg"}));
        QCOMPARE(read_file(p(_work, "a.jpg")), QByteArray("a.jpg"));
        if (at_b == QLatin1String("file"))
            QCOMPARE(read_file(p(_work, "b.jpg")), QByteArray("earlier"));
        if (at_b == QLatin1String("link"))
            QCOMPARE(read_file(p(_tmp->path(), outside)), QByteArray("precious"));
        if (at_b == QLatin1String("dangling"))
            QVERIFY(!QFileInfo::exists(p(_tmp->path(), outside)));
    }

    void staging_refuses_a_work_folder_it_cannot_use()
    {
        put(_src, {"a.jpg"});
        // A link in the work folder's place: nothing is written where it points.
        const QString elsewhere = p(_tmp->path(), QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(p(_tmp->path(), "_work")));
        QVERIFY(make_link(elsewhere, _work));
        try {
            core::stage_book_pages(_work, {p(_src, "a.jpg")});
            QFAIL("staged through a link");
        } catch (const core::RenameError &e) {
            QCOMPARE(e.message(), QStringLiteral("Не удалось открыть рабочую папку %1").arg(_work));
        }
        QVERIFY(entries(elsewhere).isEmpty());
        // A folder that cannot be made: a file stands where its parent would be.
        const QString blocked = p(_tmp->path(), QStringLiteral("file/books"));
        QVERIFY(write_file(p(_tmp->path(), "file"), "x"));
        try {
            core::stage_book_pages(blocked, {p(_src, "a.jpg")});
            QFAIL("staged without a folder");
        } catch (const core::RenameError &e) {
            QCOMPARE(e.message(), QStringLiteral("Не удалось создать рабочую папку %1").arg(blocked));
        }
    }

    void staging_on_a_full_disk_data() { _disk_rows(); }
    void staging_on_a_full_disk()
    {
        QFETCH(bool, tmpfs);
        QVERIFY(write_file(p(_src, "a.jpg"), QByteArray(4000, 'a')));
        QVERIFY(write_file(p(_src, "b.jpg"), QByteArray(70000, 'b')));
        QVERIFY(write_file(p(_src, "c.jpg"), QByteArray(4000, 'c')));
        std::optional<SmallDisk> disk;
        if (tmpfs && !disk.emplace(_work).mounted())
            QSKIP("no tmpfs may be mounted here");
        const QStringList files{p(_src, "a.jpg"), p(_src, "b.jpg"), p(_src, "c.jpg")};
        QString message;
        {
            std::optional<FileSizeLimit> limit;
            if (!tmpfs)
                limit.emplace(10000);
            try {
                core::stage_book_pages(_work, files);
            } catch (const core::RenameError &e) {
                message = e.message();
            }
        }
        QCOMPARE(message, QStringLiteral("Не удалось скопировать файл b.jpg"));
        // No half-written page is left behind to pass for a whole one.
        QCOMPARE(entries(_work), QStringList{"a.jpg"});
        QCOMPARE(read_file(p(_work, "a.jpg")), QByteArray(4000, 'a'));
    }

    void cloning_copies_the_cover_and_spreads_data()
    {
        QTest::addColumn<QStringList>("pages");
        QTest::addColumn<int>("book");
        QTest::addColumn<int>("new_book");
        QTest::addColumn<QStringList>("made");
        QTest::newRow("next after the highest")
            << QStringList{"001-00.jpg", "001-01.jpg", "002-00.jpg", "002-01.jpeg", "002-07.JPG", "002-end.jpg",
                           "003-00.jpg", "000-02.jpg", "end.jpg",    "copy1.jpg",   "004.txt"}
            << 2 << 4 << QStringList{"004-00.jpg", "004-01.jpeg", "004-07.jpg"};
        QTest::newRow("past a gap") << QStringList{"001-00.jpg", "001-01.jpg", "002-00.jpg", "005-00.jpg"} << 1 << 6
                                    << QStringList{"006-00.jpg", "006-01.jpg"};
        QTest::newRow("many spreads") << QStringList{"001-00.jpg", "001-09.jpg",  "001-08.JPG", "001-07.jpg", "001-06.jpg",
                                                     "001-05.jpg", "001-04.jpeg", "001-03.jpg", "001-02.jpg", "001-01.jpg"}
                                      << 1 << 2
                                      << QStringList{"002-00.jpg", "002-01.jpg", "002-02.jpg", "002-03.jpg", "002-04.jpeg",
                                                     "002-05.jpg", "002-06.jpg", "002-07.jpg", "002-08.jpg", "002-09.jpg"};
        QTest::newRow("a book with no page") << QStringList{"001-00.jpg"} << 7 << 2 << QStringList{};
        QTest::newRow("an empty folder") << QStringList{} << 1 << 1 << QStringList{};
    }
    void cloning_copies_the_cover_and_spreads()
    {
        QFETCH(QStringList, pages);
        QFETCH(int, book);
        QFETCH(int, new_book);
        QFETCH(QStringList, made);
        QVERIFY(QDir().mkpath(_work));
        put(_work, pages);
        for (const QString &page : pages)
            set_old_mtime(p(_work, page));
        core::RenameState state;
        state.book_counter = 1;
        state.cloned_books = Json::array({Json{{"source_book", 1}, {"new_book", 9}, {"files", Json::array()}}});
        const core::BookClone clone = core::clone_book(state, _work, book);
        QCOMPARE(clone.status, CloneStatus::cloned);
        QCOMPARE(clone.new_book, new_book);
        // Made in the order of the source pages' names, whatever order the folder lists them in.
        QStringList made_names;
        for (const QString &f : clone.files) {
            QCOMPARE(QFileInfo(f).path(), _work);
            made_names.append(QFileInfo(f).fileName());
        }
        QCOMPARE(made_names, made);
        QStringList expected = pages + made;
        expected.sort();
        QCOMPARE(entries(_work), expected);
        for (const QString &f : clone.files) {
            // Same content and time as the page of the source book with that spread number.
            const QString spread = QFileInfo(f).fileName().mid(3, 3);
            const QString from = *std::find_if(pages.begin(), pages.end(), [&](const QString &n) {
                return n.startsWith(QStringLiteral("%1").arg(book, 3, 10, QLatin1Char('0')) + spread);
            });
            QCOMPARE(read_file(f), from.toUtf8());
            QCOMPARE(mtime(f), mtime(p(_work, from)));
        }
        // The entry goes after the earlier ones, with the paths in the order they were made.
        QCOMPARE(state.book_counter, new_book);
        QCOMPARE(state.cloned_books.size(), size_t(2));
        Json files = Json::array();
        for (const QString &f : clone.files)
            files.push_back(f.toStdString());
        QCOMPARE(state.cloned_books.back().dump(),
                 (Json{{"source_book", book}, {"new_book", new_book}, {"files", files}}.dump()));
    }

    void cloning_refusals()
    {
        core::RenameState state;
        state.book_counter = 3;
        // No folder, or a link in its place: nothing is recorded.
        QCOMPARE(core::clone_book(state, _work, 1).status, CloneStatus::no_folder);
        const QString elsewhere = p(_tmp->path(), QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        put(elsewhere, {"001-00.jpg"});
        QVERIFY(QDir().mkpath(p(_tmp->path(), "_work")));
        QVERIFY(make_link(elsewhere, _work));
        QCOMPARE(core::clone_book(state, _work, 1).status, CloneStatus::no_folder);
        QCOMPARE(entries(elsewhere), QStringList{"001-00.jpg"});
        QVERIFY(QFile::remove(_work));
        // Book 999 is the last number of the scheme.
        QVERIFY(QDir().mkpath(_work));
        put(_work, {"998-00.jpg", "999-00.jpg"});
        QCOMPARE(core::clone_book(state, _work, 998).status, CloneStatus::no_number);
        QCOMPARE(entries(_work), (QStringList{"998-00.jpg", "999-00.jpg"}));
        QCOMPARE(state.book_counter, 3);
        QVERIFY(state.cloned_books.empty());
    }

    void cloning_never_writes_through_a_link()
    {
        QVERIFY(QDir().mkpath(_work));
        put(_work, {"001-00.jpg", "001-01.jpg", "001-02.jpg"});
        // Dangling links are no pages, so they do not raise the number; the clone's names meet them.
        QVERIFY(make_link(p(_tmp->path(), "created.jpg"), p(_work, "002-01.jpg")));
        QVERIFY(write_file(p(_tmp->path(), "victim.jpg"), "precious"));
        QVERIFY(make_link(p(_tmp->path(), "victim.jpg"), p(_work, "002-02.jpg")));
        QVERIFY(QFile::remove(p(_tmp->path(), "victim.jpg")));
        core::RenameState state;
        const core::BookClone clone = core::clone_book(state, _work, 1);
        QCOMPARE(clone.status, CloneStatus::cloned);
        QCOMPARE(clone.new_book, 2);
        QCOMPARE(clone.files, QStringList{p(_work, "002-00.jpg")});
        QVERIFY(!QFileInfo::exists(p(_tmp->path(), "created.jpg")));
        QVERIFY(!QFileInfo::exists(p(_tmp->path(), "victim.jpg")));
        QVERIFY(core::is_symlink(p(_work, "002-01.jpg")));
        QCOMPARE(state.cloned_books.back()["files"].size(), size_t(1));
    }

    void cloning_on_a_full_disk_data() { _disk_rows(); }
    void cloning_on_a_full_disk()
    {
        QFETCH(bool, tmpfs);
        std::optional<SmallDisk> disk;
        if (tmpfs && !disk.emplace(_work).mounted())
            QSKIP("no tmpfs may be mounted here");
        QVERIFY(QDir().mkpath(_work));
        QVERIFY(write_file(p(_work, "001-00.jpg"), QByteArray(4000, 'c')));
        QVERIFY(write_file(p(_work, "001-01.jpg"), QByteArray(40000, 's')));
        core::RenameState state;
        core::BookClone clone;
        {
            std::optional<FileSizeLimit> limit;
            if (!tmpfs)
                limit.emplace(10000);
            clone = core::clone_book(state, _work, 1);
        }
        // The cover fits, the spread does not: the clone holds what was made, and no half page.
        QCOMPARE(clone.status, CloneStatus::cloned);
        QCOMPARE(clone.files, QStringList{p(_work, "002-00.jpg")});
        QCOMPARE(read_file(p(_work, "002-00.jpg")), QByteArray(4000, 'c'));
        QVERIFY(!core::lexists(p(_work, "002-01.jpg")));
        QCOMPARE(state.book_counter, 2);
    }

    void undoing_a_clone()
    {
        QVERIFY(QDir().mkpath(_work));
        put(_work, {"001-00.jpg", "001-01.jpg"});
        core::RenameState state;
        QVERIFY(!core::undo_last_clone(state, _work));
        state.cloned_books = Json();
        QVERIFY(!core::undo_last_clone(state, _work));
        state = core::RenameState();
        core::clone_book(state, _work, 1);
        core::clone_book(state, _work, 1);
        QCOMPARE(state.book_counter, 3);
        // Last in, first out; a page deleted by hand before is skipped.
        QVERIFY(QFile::remove(p(_work, "003-01.jpg")));
        QVERIFY(core::undo_last_clone(state, _work));
        QCOMPARE(entries(_work), (QStringList{"001-00.jpg", "001-01.jpg", "002-00.jpg", "002-01.jpg"}));
        QCOMPARE(state.book_counter, 2);
        QCOMPARE(state.cloned_books.size(), size_t(1));
        QVERIFY(core::undo_last_clone(state, _work));
        QCOMPARE(entries(_work), (QStringList{"001-00.jpg", "001-01.jpg"}));
        QCOMPARE(state.book_counter, 1);
        QVERIFY(state.cloned_books.empty());
        QVERIFY(!core::undo_last_clone(state, _work));
    }

    // The entries come back from the session file: only clone pages directly in the folder go.
    void undoing_a_clone_deletes_only_its_own_pages()
    {
        QVERIFY(QDir().mkpath(_work));
        put(_work, {"002-00.jpg", "notes.jpg"});
        QVERIFY(write_file(p(_tmp->path(), "003-00.jpg"), "outside"));
        QVERIFY(write_file(p(_tmp->path(), "victim.jpg"), "precious"));
        QVERIFY(make_link(p(_tmp->path(), "victim.jpg"), p(_work, "002-01.jpg")));
        QVERIFY(QDir().mkpath(p(_work, "002-02.jpg")));
        core::RenameState state;
        state.book_counter = 7;
        const Json files = Json::array({p(_work, "002-00.jpg").toStdString(), p(_work, "notes.jpg").toStdString(),
                                        p(_tmp->path(), "003-00.jpg").toStdString(),
                                        (_work + "/../books/002-00.jpg").toStdString(), p(_work, "002-01.jpg").toStdString(),
                                        p(_work, "002-02.jpg").toStdString(), 5});
        state.cloned_books = Json::array({Json{{"source_book", 1}, {"new_book", 2}, {"files", files}}});
        QVERIFY(core::undo_last_clone(state, _work));
        // The link goes as a link; a folder under a page name and what is outside stay.
        QCOMPARE(entries(_work), (QStringList{"002-02.jpg", "notes.jpg"}));
        QCOMPARE(read_file(p(_tmp->path(), "003-00.jpg")), QByteArray("outside"));
        QCOMPARE(read_file(p(_tmp->path(), "victim.jpg")), QByteArray("precious"));
        QCOMPARE(state.book_counter, 1);
        // Without a folder, or without a number, the entry still goes and the pages stay.
        put(_work, {"004-00.jpg"});
        state.cloned_books = Json::array({Json{{"files", Json::array({p(_work, "004-00.jpg").toStdString()})}}});
        QVERIFY(core::undo_last_clone(state, QString()));
        QVERIFY(state.cloned_books.empty());
        QCOMPARE(state.book_counter, 1);
        QVERIFY(QFileInfo::exists(p(_work, "004-00.jpg")));
    }

    void stray_pages_go_at_finishing()
    {
        QVERIFY(QDir().mkpath(_work));
        put(_work, {"001-00.jpg", "001-01.JPG", "000-03.jpeg", "end.jpg", "002-end.jpg", "7.jpg", "copy2.jpg", "notes.txt",
                    "sub/x.jpg"});
        QVERIFY(QDir().mkpath(p(_work, "folder.jpg")));
        QCOMPARE(::mkfifo(QFile::encodeName(p(_work, "pipe.jpg")).constData(), 0644), 0);
        QVERIFY(write_file(p(_tmp->path(), "victim.jpg"), "precious"));
        QVERIFY(make_link(p(_tmp->path(), "victim.jpg"), p(_work, "link.jpg")));
        // A name that is not UTF-8 is no name of the scheme either, and goes by its bytes.
        const QByteArray odd = QFile::encodeName(_work) + "/x\xff\xfe.jpg";
        const int fd = ::open(odd.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
        // The count asked about comes from the listing that deletes: the odd name is in it.
        QCOMPARE(core::count_stray_pages(_work), 4);
        QCOMPARE(core::count_stray_pages(_work, {QStringLiteral("7.jpg"), QStringLiteral("001-00.jpg")}), 3);
        QCOMPARE(core::count_stray_pages(_work, {core::decode_name("x\xff\xfe.jpg")}), 3);
        QCOMPARE(core::remove_stray_pages(_work), 4);
        QCOMPARE(core::count_stray_pages(_work), 0);
        QCOMPARE(entries(_work), (QStringList{"000-03.jpeg", "001-00.jpg", "001-01.JPG", "002-end.jpg", "end.jpg", "folder.jpg",
                                              "notes.txt", "pipe.jpg", "sub"}));
        QCOMPARE(raw_entries(_work).size(), 9);
        QCOMPARE(entries(p(_work, "sub")), QStringList{"x.jpg"});
        QCOMPARE(read_file(p(_tmp->path(), "victim.jpg")), QByteArray("precious"));
        QCOMPARE(core::remove_stray_pages(_work), 0);
        // No folder, or a link in its place: nothing goes.
        QCOMPARE(core::remove_stray_pages(p(_tmp->path(), "missing")), 0);
        QCOMPARE(core::count_stray_pages(p(_tmp->path(), "missing")), 0);
        const QString elsewhere = p(_tmp->path(), QStringLiteral("elsewhere"));
        put(elsewhere, {"7.jpg"});
        const QString linked = p(_tmp->path(), QStringLiteral("linked"));
        QVERIFY(make_link(elsewhere, linked));
        QCOMPARE(core::count_stray_pages(linked), 0);
        QCOMPARE(core::remove_stray_pages(linked), 0);
        QCOMPARE(entries(elsewhere), QStringList{"7.jpg"});
    }

    void scheme_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("scheme");
        QTest::newRow("cover") << "001-00.jpg" << true;
        QTest::newRow("spread, capitals") << "012-34.JPEG" << true;
        QTest::newRow("shared spread") << "000-05.jpg" << true;
        QTest::newRow("end page") << "END.jpg" << true;
        QTest::newRow("book end") << "003-end.jpeg" << true;
        QTest::newRow("numbered page") << "12.jpg" << false;
        QTest::newRow("cover copy") << "copy2.jpg" << false;
        QTest::newRow("two-digit book") << "01-00.jpg" << false;
        QTest::newRow("other extension") << "001-00.png" << false;
    }
    void scheme_names()
    {
        QFETCH(QString, name);
        QFETCH(bool, scheme);
        QCOMPARE(core::is_scheme_name(name), scheme);
    }

    void making_the_work_folder()
    {
        QVERIFY(!core::make_work_folder(_work)); // its parent is not there
        QVERIFY(QDir().mkpath(p(_tmp->path(), "_work")));
        QVERIFY(core::make_work_folder(_work));
        QVERIFY(core::make_work_folder(_work));
        QVERIFY(QFileInfo(_work).isDir());
    }
};

QTEST_GUILESS_MAIN(TestBookPages)
#include "test_book_pages.moc"

/*
 * Checks the handling of order folders on disk: numbering, the current.txt marker, size limits,
 * deletion, batch folders, and the _work area where files are staged before an order is built.
 * Each test lays out files under a temporary home, calls core functions and then inspects both the
 * result and the disk. The home is made anew for each data row and always holds outside/keep.jpg,
 * a file beyond the managed folders. Many tests plant links to that folder and then check that it
 * is unchanged, so no operation may write or delete through a link.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/order_folder.h"
#include "fixtures.h"

using testsupport::TempHome;

namespace {

bool _mkdir(const QString &path) { return QDir().mkpath(path); }

bool _touch(const QString &path, const QByteArray &bytes = "x") { return testsupport::write_file(path, bytes); }

// Hidden and system entries are included, so half-written temporary files and dangling links show
// up too. An "is empty" check built on this therefore means really empty.
QStringList _entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Sets up names in a folder: "name/" a folder, "name@" a link to a folder outside, else a file.
void _populate(const QString &folder, const QStringList &entries, const QString &outside)
{
    // Made even for an empty list, so a row can ask for a folder that exists with nothing in it. A
    // failed QVERIFY in this helper leaves only the helper; the calling test goes on.
    _mkdir(folder);
    // Entries may be nested, as in "order_001/photo_001/a.jpg". Some rows name a file without
    // naming its folder first, which counts on write_file making the parents.
    for (const QString &entry : entries) {
        if (entry.endsWith(QLatin1Char('/')))
            QVERIFY(_mkdir(folder + QLatin1Char('/') + entry.chopped(1)));
        else if (entry.endsWith(QLatin1Char('@')))
            QVERIFY(QFile::link(outside, folder + QLatin1Char('/') + entry.chopped(1)));
        else
            QVERIFY(_touch(folder + QLatin1Char('/') + entry));
    }
}

} // namespace

class TestOrderFolder : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> _home;
    QString _orders() const { return _home->data_dir() + QStringLiteral("/orders"); }
    QString _work() const { return _home->data_dir() + QStringLiteral("/_work"); }
    QString _outside() const { return _home->path() + QStringLiteral("/outside"); }

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        // The witness file: links in the tests lead to its folder, and reading "keep" back
        // afterwards shows that nothing went through them.
        QVERIFY(_touch(_outside() + QStringLiteral("/keep.jpg"), "keep"));
    }
    // Qt Test runs this after each data row as well, so the old home is gone before init builds
    // the next.
    void cleanup() { _home.reset(); }

    void create_order_folder_numbering_data()
    {
        QTest::addColumn<bool>("make_root");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no orders folder") << false << QStringList{} << "order_001";
        // Only folders named order_ plus digits count, so the highest is 5 and the next 6; the
        // gaps at 2 to 4 are not filled. The 009 entry is a file and raises nothing.
        QTest::newRow("gaps, odd names and files skipped")
            << true << QStringList{"order_001/", "order_005/", "order_abc/", "Order_010/", "order_/", "order_12a/", "order_009"}
            << "order_006";
        // Three digits are a minimum width, not a limit.
        QTest::newRow("past 999") << true << QStringList{"order_999/"} << "order_1000";
        // Numbers are compared as numbers; as text, order_999 would sort after order_1000 and the
        // result would be a name already in use.
        QTest::newRow("four digits count") << true << QStringList{"order_1000/", "order_999/"} << "order_1001";
        // Both names mean 7, and the new name is padded to three digits whatever the existing ones
        // look like.
        QTest::newRow("padding ignored") << true << QStringList{"order_7/", "order_007/"} << "order_008";
        QTest::newRow("link to a folder counts") << true << QStringList{"order_001/", "order_004@"} << "order_005";
        // A file sitting on the chosen name is passed over, never merged into or replaced.
        QTest::newRow("name taken by a file") << true << QStringList{"order_001/", "order_002"} << "order_003";
        // The number is the largest signed 64-bit value, so adding one would overflow. That folder
        // is left out of the count and numbering goes on from 1.
        QTest::newRow("number without a successor")
            << true << QStringList{"order_001/", "order_9223372036854775807/"} << "order_002";
    }
    void create_order_folder_numbering()
    {
        QFETCH(bool, make_root);
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        // Without make_root the orders folder is missing and the call has to create it as well.
        if (make_root)
            _populate(_orders(), present, _outside());
        const auto folder = core::create_order_folder();
        QCOMPARE(folder, std::optional<QString>(_orders() + QLatin1Char('/') + expected));
        QVERIFY(QFileInfo(*folder).isDir());
        QVERIFY(_entries(*folder).isEmpty());
        // Creating an order does not make it the current one; that takes a separate call to set
        // the marker.
        QVERIFY(!QFile::exists(_orders() + QStringLiteral("/current.txt")));
        // Plain files in the orders folder must still be files, including one that sat on the
        // number first chosen.
        for (const QString &entry : present) {
            if (!entry.endsWith(QLatin1Char('/')) && !entry.endsWith(QLatin1Char('@')))
                QVERIFY(QFileInfo(_orders() + QLatin1Char('/') + entry).isFile());
        }
    }

    void current_marker_data()
    {
        QTest::addColumn<QByteArray>("marker");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("expected");
        // Surrounding white space is trimmed, so a marker with a Windows line end still names its
        // order.
        QTest::newRow("blanks and line end") << QByteArray("  order_003\r\n") << QStringList{"order_003/"} << "order_003";
        QTest::newRow("only white space") << QByteArray(" \n\t") << QStringList{"order_003/"} << "";
        QTest::newRow("folder missing") << QByteArray("order_004") << QStringList{"order_003/"} << "";
        QTest::newRow("names a file") << QByteArray("order_005") << QStringList{"order_005"} << "";
        QTest::newRow("not UTF-8") << QByteArray("order_\xff\xfe") << QStringList{} << "";
        // The folder notes exists, so the refusal comes from the name and not from a missing
        // target.
        QTest::newRow("not an order name") << QByteArray("notes") << QStringList{"notes/"} << "";
        QTest::newRow("climbs out") << QByteArray("../galleries") << QStringList{} << "";
        QTest::newRow("absolute path") << QByteArray("/tmp") << QStringList{} << "";
        QTest::newRow("nested") << QByteArray("order_001/order_002") << QStringList{"order_001/", "order_001/order_002/"} << "";
        // A link is not accepted as the current order, although the numbering test counts one when
        // choosing the next number.
        QTest::newRow("link to a folder") << QByteArray("order_006") << QStringList{"order_006@"} << "";
        // The mark is not white space and is not stripped, so the name no longer starts with
        // order_ and no order is found.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBForder_003") << QStringList{"order_003/"} << "";
    }
    void current_marker()
    {
        QFETCH(QByteArray, marker);
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        // Gives the "../galleries" row a real folder to reach; otherwise it would pass merely
        // because the target is missing.
        _mkdir(_home->data_dir() + QStringLiteral("/galleries"));
        _populate(_orders(), present, _outside());
        QVERIFY(_touch(_orders() + QStringLiteral("/current.txt"), marker));
        const auto current = core::get_current_order_folder();
        // An empty expected name stands for "no current order", which the call reports as nullopt
        // and not as an empty path.
        if (expected.isEmpty())
            QCOMPARE(current, std::nullopt);
        else
            QCOMPARE(current, std::optional<QString>(_orders() + QLatin1Char('/') + expected));
    }

    void marker_round_trip()
    {
        // Reading with no orders folder creates it and finds no order.
        QCOMPARE(core::get_current_order_folder(), std::nullopt);
        QVERIFY(QFileInfo(_orders()).isDir());
        QVERIFY(_entries(_orders()).isEmpty());

        const auto folder = core::create_order_folder();
        QVERIFY(folder);
        // One character longer than the next name, so the second write must replace the whole
        // file: written over without truncating, order_0100 would turn into order_0010.
        core::set_current_order_folder(QStringLiteral("order_0100"));
        core::set_current_order_folder(QFileInfo(*folder).fileName());
        QCOMPARE(testsupport::read_file(_orders() + QStringLiteral("/current.txt")), QByteArray("order_001"));
        QCOMPARE(core::get_current_order_folder(), folder);

        // Clearing the marker forgets which order is current but leaves the order's folder on
        // disk.
        core::clear_current_order_folder();
        QVERIFY(!QFile::exists(_orders() + QStringLiteral("/current.txt")));
        QVERIFY(QFileInfo(*folder).isDir());
        QCOMPARE(core::get_current_order_folder(), std::nullopt);
        // A marker-less order is not picked up again: the next one gets a new number.
        QCOMPARE(QFileInfo(*core::create_order_folder()).fileName(), QStringLiteral("order_002"));
    }

    void set_marker_creates_orders_folder()
    {
        // The named order does not exist; setting the marker does not check that and makes only
        // what it needs to write the file.
        core::set_current_order_folder(QStringLiteral("order_004"));
        QCOMPARE(testsupport::read_file(_orders() + QStringLiteral("/current.txt")), QByteArray("order_004"));
    }

    void clear_marker_creates_nothing()
    {
        // Unlike reading the marker, clearing must not create the data folder as a side effect.
        core::clear_current_order_folder();
        QVERIFY(!QFileInfo::exists(_home->data_dir()));
        core::clear_all_orders();
        QVERIFY(!QFileInfo::exists(_home->data_dir()));
    }

    void clear_all_orders_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<bool>("root_kept");
        // Removal is looser than numbering: order_x has no number but is a folder with the prefix,
        // so it goes. The file order_7 stays, as do the unrelated names.
        QTest::newRow("others stay") << QStringList{"current.txt", "order_001/", "order_001/photo_001/a.jpg",
                                                    "order_x/",    "notes.txt",  "other/",
                                                    "other/b.jpg", "order_7"}
                                     << QStringList{"notes.txt", "order_7", "other"} << true;
        // With nothing foreign left inside, the orders folder itself is removed too.
        QTest::newRow("only orders and marker")
            << QStringList{"current.txt", "order_001/", "order_002/m.json"} << QStringList{} << false;
        // A link is never followed into: the files it leads to are the user's.
        QTest::newRow("link named like an order")
            << QStringList{"order_003@", "order_004/"} << QStringList{"order_003"} << true;
    }
    void clear_all_orders()
    {
        QFETCH(QStringList, present);
        QFETCH(QStringList, kept);
        QFETCH(bool, root_kept);
        _populate(_orders(), present, _outside());
        core::clear_all_orders();
        QCOMPARE(QFileInfo::exists(_orders()), root_kept);
        if (root_kept)
            QCOMPARE(_entries(_orders()), kept);
        // Holds in all rows, but matters most for the one where a link named like an order leads
        // here.
        QCOMPARE(testsupport::read_file(_outside() + QStringLiteral("/keep.jpg")), QByteArray("keep"));
    }

    void delete_order_folder()
    {
        // No order given is a failure, while a folder that is already gone counts as deleted.
        QVERIFY(!core::delete_order_folder(std::nullopt));
        QVERIFY(core::delete_order_folder(_orders() + QStringLiteral("/order_404")));

        const auto folder = core::create_order_folder();
        QVERIFY(_touch(*folder + QStringLiteral("/photo_001/10x15 фото/a.jpg")));
        // The link inside the order must vanish with it, but only as a link; the files behind it
        // are checked below.
        QVERIFY(QFile::link(_outside(), *folder + QStringLiteral("/linked")));
        core::set_current_order_folder(QFileInfo(*folder).fileName());
        QVERIFY(core::delete_order_folder(*folder));
        QVERIFY(!QFileInfo::exists(*folder));
        QCOMPARE(testsupport::read_file(_outside() + QStringLiteral("/keep.jpg")), QByteArray("keep"));
        // The marker is the send dialog's to remove.
        QVERIFY(QFile::exists(_orders() + QStringLiteral("/current.txt")));

        // Something other than a folder in an order's place is left alone.
        const QString file = _orders() + QStringLiteral("/order_002");
        // A link with a valid order name is refused as a whole, so neither the link nor its target
        // changes.
        const QString link = _orders() + QStringLiteral("/order_003");
        QVERIFY(_touch(file, "user"));
        QVERIFY(QFile::link(_outside(), link));
        QVERIFY(!core::delete_order_folder(file));
        QVERIFY(!core::delete_order_folder(link));
        QCOMPARE(testsupport::read_file(file), QByteArray("user"));
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(testsupport::read_file(_outside() + QStringLiteral("/keep.jpg")), QByteArray("keep"));
    }

    // An order still holds a batch while its manifest lists an item or a batch folder is in it;
    // what an interrupted save leaves (hidden folders), links and loose files are no batch.
    void order_holds_batch_data()
    {
        QTest::addColumn<QStringList>("present"); // in order_001; see _populate
        QTest::addColumn<QByteArray>("manifest"); // empty: none written
        QTest::addColumn<bool>("holds");
        QTest::newRow("empty folder") << QStringList{} << QByteArray() << false;
        // A manifest alone proves nothing; it has to list at least one item.
        QTest::newRow("manifest without items") << QStringList{} << QByteArray(R"({"items": [], "price_total": 0})") << false;
        // An item in the manifest is enough without any batch folder beside it.
        QTest::newRow("a photobook item") << QStringList{} << QByteArray(R"({"items": [{"type": "book"}], "price_total": 900})")
                                          << true;
        QTest::newRow("a photo batch folder") << QStringList{"photo_001/", "photo_001/10x15/a.jpg"} << QByteArray() << true;
        // The partial folder starts with a dot and the link leads to a real folder, yet neither
        // makes the order count as holding a batch.
        QTest::newRow("left-overs, a link and a file")
            << QStringList{".book_001.partial/", "linked@", "notes.txt"} << QByteArray(R"({"items": []})") << false;
        // A manifest that cannot be parsed is not taken as "empty": the batch folder still
        // decides, so an order with content is not mistaken for a bare one.
        QTest::newRow("unreadable manifest beside a batch folder") << QStringList{"book_001/"} << QByteArray("{broken") << true;
    }
    void order_holds_batch()
    {
        QFETCH(QStringList, present);
        QFETCH(QByteArray, manifest);
        QFETCH(bool, holds);
        const QString folder = _orders() + QStringLiteral("/order_001");
        _populate(folder, present, _outside());
        if (!manifest.isEmpty())
            QVERIFY(_touch(folder + QStringLiteral("/manifest.json"), manifest));
        QCOMPARE(core::order_holds_batch(folder), holds);
        // No order and an order folder that does not exist both hold nothing; neither is an error.
        QVERIFY(!core::order_holds_batch(std::nullopt));
        QVERIFY(!core::order_holds_batch(_orders() + QStringLiteral("/order_404")));
    }

    void total_size()
    {
        const QString folder = _orders() + QStringLiteral("/order_001");
        // A missing folder measures 0, the same as an empty one.
        QCOMPARE(core::get_total_size(folder), 0);
        QVERIFY(_mkdir(folder));
        QCOMPARE(core::get_total_size(folder), 0);
        QVERIFY(_touch(folder + QStringLiteral("/manifest.json"), QByteArray(10, 'm')));
        QVERIFY(_touch(folder + QStringLiteral("/photo_001/15x20 фото/.hidden"), QByteArray(7, 'h')));
        QVERIFY(_touch(folder + QStringLiteral("/big_order_001/10x15/1.2_a.jpg"), QByteArray(100, 'j')));
        // 10 + 7 + 100 bytes: every level is walked, hidden files count, and so do manifest and
        // batches of each kind.
        QCOMPARE(core::get_total_size(folder), 117);
    }

    void total_size_through_links()
    {
        // A chosen tree reached through a link is measured at its target; inside it, a link to a
        // photo weighs what its copy will, and a linked folder is not walked into.
        const QString tree = _home->path() + QStringLiteral("/school");
        QVERIFY(_touch(tree + QStringLiteral("/1 класс/Иванов/10x15/a.jpg"), QByteArray(100, 'a')));
        QVERIFY(_touch(_home->path() + QStringLiteral("/shared/b.jpg"), QByteArray(40, 'b')));
        QVERIFY(QFile::link(_home->path() + QStringLiteral("/shared/b.jpg"),
                            tree + QStringLiteral("/1 класс/Иванов/10x15/b.jpg")));
        QVERIFY(QFile::link(_home->path() + QStringLiteral("/missing.jpg"), tree + QStringLiteral("/broken.jpg")));
        QVERIFY(QFile::link(_home->path() + QStringLiteral("/shared"), tree + QStringLiteral("/shared")));
        QVERIFY(QFile::link(tree, _home->path() + QStringLiteral("/chosen")));
        // 100 for a.jpg plus 40 for the target of the b.jpg link. The broken link adds nothing,
        // and walking into the linked shared folder would count b.jpg again and give 180.
        QCOMPARE(core::get_total_size(tree), 140);
        // Here the starting path itself is a link, and that one is followed.
        QCOMPARE(core::get_total_size(_home->path() + QStringLiteral("/chosen")), 140);
    }

    void size_limit_data()
    {
        // Row sizes are derived from the limit, so they stay right if its value changes.
        const qint64 max = core::MAX_ORDER_SIZE;
        QTest::addColumn<bool>("active");
        QTest::addColumn<qint64>("present");
        QTest::addColumn<qint64>("new_size");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("current");
        QTest::newRow("no order, small") << false << qint64(0) << qint64(10) << true << qint64(0);
        QTest::newRow("no order, exactly the limit") << false << qint64(0) << max << true << qint64(0);
        // A first batch above the limit could never be sent either.
        QTest::newRow("no order, over the limit") << false << qint64(0) << max + 1 << false << qint64(0);
        // The limit is inclusive: max - 1000 present plus 1000 new is exactly max and passes,
        // while 1001 makes max + 1 and fails.
        QTest::newRow("sum at the limit") << true << max - 1000 << qint64(1000) << true << max - 1000;
        QTest::newRow("one byte over") << true << max - 1000 << qint64(1001) << false << max - 1000;
        // 5 plus the largest 64-bit value would wrap to a negative sum and look small; the check
        // has to refuse without forming that sum.
        QTest::newRow("no overflow") << true << qint64(5) << std::numeric_limits<qint64>::max() << false << qint64(5);
    }
    void size_limit()
    {
        QFETCH(bool, active);
        QFETCH(qint64, present);
        QFETCH(qint64, new_size);
        QFETCH(bool, ok);
        QFETCH(qint64, current);
        if (active) {
            const auto folder = core::create_order_folder();
            core::set_current_order_folder(QFileInfo(*folder).fileName());
            // Sparse, so a file near the limit takes no real space.
            QFile big(*folder + QStringLiteral("/photo_001/big.jpg"));
            // QFile::open does not create missing folders, so the batch folder must come first.
            QVERIFY(_mkdir(QFileInfo(big).absolutePath()));
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(present));
            big.close();
        }
        const core::SizeCheck check = core::check_order_size_limit(new_size);
        QCOMPARE(check.ok, ok);
        // The size reported is that of the order as it stands, without the new files, even when
        // the check fails.
        QCOMPARE(check.current_size, current);
        QCOMPARE(check.limit, core::MAX_ORDER_SIZE);
    }

    void size_limit_unmeasurable_order_is_full()
    {
        const auto folder = core::create_order_folder();
        core::set_current_order_folder(QFileInfo(*folder).fileName());
        const QByteArray locked = QFile::encodeName(*folder + QStringLiteral("/photo_001"));
        // Mode 0 lets nobody bound by permissions list the folder, so the order cannot be
        // measured.
        QCOMPARE(::mkdir(locked.constData(), 0), 0);
        core::SizeCheck check;
        // Starts at a value the call should not give, so the 0 checked below must come from
        // get_total_size.
        qint64 size = -1;
        {
            // Root ignores permission bits, so the guard is held around the two calls; the block
            // ends it before the clean-up.
            const testsupport::ObeyFilePermissions obey;
            QVERIFY(obey.ok());
            check = core::check_order_size_limit(1);
            size = core::get_total_size(*folder);
        }
        // Removed before the results are checked, because a failed check returns at once and would
        // leave the locked folder behind.
        QCOMPARE(::rmdir(locked.constData()), 0);
        // The limit check refuses even one byte when it cannot measure the order, while
        // get_total_size alone answers 0. Going by that 0 would let an order of unknown size grow.
        QVERIFY(!check.ok);
        QCOMPARE(size, 0);
    }

    void next_batch_folder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("expected");
        // Each kind is numbered by itself. For photo only folders 001 and 003 count, giving 004:
        // photo_x has no number, Photo_009 differs in case and photo_008 is a file.
        const QStringList mixed{"photo_001/", "photo_003/", "canvas_007/", "photo_x/", "Photo_009/", "photo_008"};
        QTest::newRow("photo") << "photo" << mixed << "photo_004";
        QTest::newRow("canvas") << "canvas" << mixed << "canvas_008";
        QTest::newRow("first bulk") << "big_order" << mixed << "big_order_001";
        // Folder 001 makes 002 the next choice, but a file holds that name, so the number moves on
        // to 003.
        QTest::newRow("photo past a file") << "photo" << QStringList{"photo_001/", "photo_002"} << "photo_003";
        QTest::newRow("order folder gone") << "big_order" << QStringList{} << "big_order_001";
    }
    void next_batch_folder()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        const QString order = _orders() + QStringLiteral("/order_001");
        // An empty list leaves the order folder missing, so the call must create it along with the
        // batch folder.
        if (!present.isEmpty())
            _populate(order, present, _outside());
        std::optional<QString> batch;
        if (kind == QLatin1String("photo"))
            batch = core::next_photo_folder(order);
        else if (kind == QLatin1String("canvas"))
            batch = core::next_canvas_folder(order);
        else
            batch = core::next_big_order_folder(order);
        QCOMPARE(batch, std::optional<QString>(order + QLatin1Char('/') + expected));
        QVERIFY(QFileInfo(*batch).isDir());
        QVERIFY(_entries(*batch).isEmpty());
    }

    // ---- Work folders ----

    void stage_names_data()
    {
        QTest::addColumn<bool>("canvas");
        QTest::addColumn<QStringList>("sources"); // relative to HOME/src
        QTest::addColumn<QStringList>("on_disk"); // already in the position folder
        QTest::addColumn<QStringList>("staged");  // name given to each source, in order
        QTest::newRow("same name, three folders") << false << QStringList{"a/a.jpg", "b/a.jpg", "c/a.jpg"} << QStringList{}
                                                  << QStringList{"a.jpg", "a_2.jpg", "a_3.jpg"};
        QTest::newRow("same path twice") << false << QStringList{"a/a.jpg", "a/a.jpg"} << QStringList{}
                                         << QStringList{"a.jpg", "a_2.jpg"};
        // The suffix is put on the name as it comes: the third source is really called a_2.jpg,
        // that name has just been given out, and so it becomes a_2_2.jpg.
        QTest::newRow("suffix taken by the call") << false << QStringList{"a/a.jpg", "b/a.jpg", "a/a_2.jpg"} << QStringList{}
                                                  << QStringList{"a.jpg", "a_2.jpg", "a_2_2.jpg"};
        QTest::newRow("extension case kept")
            << true << QStringList{"a/IMG.JPG", "b/IMG.JPG"} << QStringList{} << QStringList{"IMG.JPG", "IMG_2.JPG"};
        // Only the part after the last dot is the extension, so the number goes between "x.final"
        // and ".jpeg".
        QTest::newRow("several dots") << false << QStringList{"a/x.final.jpeg", "b/x.final.jpeg"} << QStringList{}
                                      << QStringList{"x.final.jpeg", "x.final_2.jpeg"};
        // Names clash regardless of case, also with files staged earlier: a.jpg meets A.JPG and
        // becomes a_2.jpg. The copy keeps the letter case of its own source.
        QTest::newRow("taken on disk, any case") << true << QStringList{"a/a.jpg", "b/B.jpeg"} << QStringList{"A.JPG", "b.JPEG"}
                                                 << QStringList{"a_2.jpg", "B_2.jpeg"};
        QTest::newRow("names differing in case")
            << false << QStringList{"a/Pic.jpg", "b/pic.jpg"} << QStringList{} << QStringList{"Pic.jpg", "pic_2.jpg"};
        // Case is ignored for Cyrillic too, which an ASCII-only comparison would miss.
        QTest::newRow("unicode name") << false << QStringList{"a/Выпуск.jpg", "b/выпуск.jpg"} << QStringList{}
                                      << QStringList{"Выпуск.jpg", "выпуск_2.jpg"};
    }
    void stage_names()
    {
        QFETCH(bool, canvas);
        QFETCH(QStringList, sources);
        QFETCH(QStringList, on_disk);
        QFETCH(QStringList, staged);
        const QString format = canvas ? QStringLiteral("A4") : QStringLiteral("10x15");
        const QString target = _work() + (canvas ? QStringLiteral("/canvas/") : QStringLiteral("/photo/")) + format;
        for (const QString &name : on_disk)
            QVERIFY(_touch(target + QLatin1Char('/') + name, "old"));
        // A whole second long in the past: a copy stamped with the current time cannot match it by
        // chance, and no fraction can be lost on the way.
        const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1500000000);
        QStringList paths;
        for (const QString &rel : sources) {
            const QString path = _home->path() + QStringLiteral("/src/") + rel;
            // A path listed twice is written once and then staged twice.
            if (!QFile::exists(path)) {
                // Each source holds its own relative path, so a copy's content tells which source
                // it came from.
                QVERIFY(_touch(path, rel.toUtf8()));
                QFile f(path);
                QVERIFY(f.open(QIODevice::ReadWrite));
                QVERIFY(f.setFileTime(stamp, QFileDevice::FileModificationTime));
            }
            paths << path;
        }
        const core::WorkCopyResult result = canvas ? core::copy_canvas_files_to_work(paths, format)
                                                   : core::copy_photo_files_to_work(paths, format);
        QCOMPARE(result.folder, std::optional<QString>(target));
        QVERIFY(result.errors.isEmpty());
        QStringList expected_names = on_disk + staged;
        expected_names.removeDuplicates();
        expected_names.sort();
        // Both lists are sorted by the same rule before comparing, since QDir's name order can
        // differ from a plain string sort.
        QStringList names = _entries(target);
        names.sort();
        QCOMPARE(names, expected_names);
        // Files already in the position folder are never overwritten; the new copies go around
        // them.
        for (const QString &name : on_disk)
            QCOMPARE(testsupport::read_file(target + QLatin1Char('/') + name), QByteArray("old"));
        for (int i = 0; i < sources.size(); ++i) {
            const QString copy = target + QLatin1Char('/') + staged[i];
            QCOMPARE(testsupport::read_file(copy), sources[i].toUtf8());
            QCOMPARE(QFileInfo(copy).lastModified(), stamp);
        }
    }

    void stage_skips_and_reports()
    {
        const QString src = _home->path() + QStringLiteral("/src");
        QVERIFY(_touch(src + QStringLiteral("/a.png")));
        QVERIFY(_touch(src + QStringLiteral("/b.HEIC")));
        QVERIFY(_touch(src + QStringLiteral("/.jpg")));
        QVERIFY(_touch(src + QStringLiteral("/big/ok.jpg"), QByteArray(64 * 1024, 'b')));
        QVERIFY(_touch(src + QStringLiteral("/ok.jpg"), "ok"));
        QVERIFY(_mkdir(src + QStringLiteral("/folder.jpg")));
        // Mixes three outcomes by index: 0, 2 and 4 exist but are silently skipped, 1, 3, 5 and 7
        // are reported, and only 6 is copied. The missing .png is reported although an existing
        // .png is skipped without a word.
        const QStringList files{src + QStringLiteral("/a.png"),  src + QStringLiteral("/missing.png"),
                                src + QStringLiteral("/b.HEIC"), src + QStringLiteral("/folder.jpg"),
                                src + QStringLiteral("/.jpg"),   src + QStringLiteral("/big/ok.jpg"),
                                src + QStringLiteral("/ok.jpg"), QString()};
        // A file-size limit below the big file's size makes its copy fail even for root.
        struct rlimit old_limit;
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &old_limit) == 0);
        // Going over the file-size limit raises SIGXFSZ, which ends the process by default.
        // Ignored, it lets the write fail with an ordinary error that the copy can report.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_limit;
        // Only the soft limit is lowered, so it can be raised again afterwards. 4096 bytes stop
        // the 64 KiB photo and leave room for the two-byte one.
        small.rlim_cur = 4096;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        QList<std::pair<qint64, qint64>> told;
        const core::WorkCopyResult result = core::copy_photo_files_to_work(
            files, QStringLiteral("15x20"), [&told](qint64 done, qint64 total) { told.append({done, total}); });
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        // The handler comes back only after the limit is lifted, and both are restored before the
        // checks, which may leave the test early.
        std::signal(SIGXFSZ, old_handler);

        const QString target = _work() + QStringLiteral("/photo/15x20");
        QCOMPARE(result.folder, std::optional<QString>(target));
        // Errors keep the order of the input, so they can be matched by position to the four
        // failing paths.
        QCOMPARE(result.errors.size(), 4);
        const QStringList sources{files[1], files[3], files[5], files[7]};
        for (int i = 0; i < sources.size(); ++i)
            QCOMPARE(result.errors[i].source, std::optional<QString>(sources[i]));
        // A missing path, a folder and an empty path share one message: anything that is not an
        // existing file reads as "does not exist".
        QCOMPARE(result.errors[0].message, QStringLiteral("файл не существует"));
        QCOMPARE(result.errors[1].message, QStringLiteral("файл не существует"));
        QCOMPARE(result.errors[3].message, QStringLiteral("файл не существует"));
        // The text for a failed write is not pinned, only that there is one and that it does not
        // claim the file is missing.
        QVERIFY(!result.errors[2].message.isEmpty());
        QVERIFY(result.errors[2].message != QStringLiteral("файл не существует"));
        // The failed copy still took its name, and left nothing behind.
        QCOMPARE(_entries(target), QStringList{"ok_2.jpg"});
        QCOMPARE(testsupport::read_file(target + QStringLiteral("/ok_2.jpg")), QByteArray("ok"));
        // Every path is told once it is dealt with, skipped and failed ones too.
        QList<std::pair<qint64, qint64>> every;
        // With eight paths this builds (1, 8) up to (8, 8), one step for each path.
        for (qint64 i = 1; i <= files.size(); ++i)
            every.append({i, files.size()});
        QCOMPARE(told, every);
    }

    void stage_keeps_permissions()
    {
        // The process mask is fixed so the result does not depend on the user's setting. Under 022
        // a new file cannot be created with 0664; it would get 0644, so matching modes prove they
        // are set explicitly.
        const mode_t old_mask = ::umask(022);
        const QString src = _home->path() + QStringLiteral("/src");
        QVERIFY(_touch(src + QStringLiteral("/shared.jpg")));
        QVERIFY(_touch(src + QStringLiteral("/locked.jpg")));
        QVERIFY(::chmod(QFile::encodeName(src + QStringLiteral("/shared.jpg")).constData(), 0664) == 0);
        // A read-only source must give a read-only copy, and copying its content must still work.
        QVERIFY(::chmod(QFile::encodeName(src + QStringLiteral("/locked.jpg")).constData(), 0444) == 0);
        const core::WorkCopyResult result = core::copy_photo_files_to_work(
            {src + QStringLiteral("/shared.jpg"), src + QStringLiteral("/locked.jpg")}, QStringLiteral("20x30"));
        ::umask(old_mask);
        QVERIFY(result.errors.isEmpty());
        for (const QString &name : {QStringLiteral("shared.jpg"), QStringLiteral("locked.jpg")})
            QCOMPARE(QFileInfo(*result.folder + QLatin1Char('/') + name).permissions(),
                     QFileInfo(src + QLatin1Char('/') + name).permissions());
    }

    void stage_nothing_creates_empty_folder()
    {
        // An empty list is no error: the position folder is still made and returned, so callers
        // can rely on it.
        const core::WorkCopyResult result = core::copy_canvas_files_to_work({}, QStringLiteral("A2"));
        QCOMPARE(result.folder, std::optional<QString>(_work() + QStringLiteral("/canvas/A2")));
        QVERIFY(result.errors.isEmpty());
        QVERIFY(QFileInfo(*result.folder).isDir());
        QVERIFY(_entries(*result.folder).isEmpty());
    }

    void position_key_must_be_plain_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("empty") << QString();
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        // The format becomes a folder name below _work, so anything that could lead elsewhere or
        // add a level must be refused.
        QTest::newRow("climbs out") << "../../outside";
        QTest::newRow("nested") << "10x15/x";
        QTest::newRow("absolute") << "/tmp";
        // An ordinary character in Linux file names, yet refused like a slash.
        QTest::newRow("backslash") << "a\\b";
        // A C path ends at the first nul, so the system would see only "a" and use a folder other
        // than the one asked for.
        QTest::newRow("nul") << QString(QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b"));
    }
    void position_key_must_be_plain()
    {
        QFETCH(QString, format);
        const QString src = _home->path() + QStringLiteral("/src/a.jpg");
        QVERIFY(_touch(src));
        QCOMPARE(core::get_work_photo_position_folder(format), std::nullopt);
        QCOMPARE(core::get_work_canvas_position_folder(format), std::nullopt);
        const core::WorkCopyResult result = core::copy_canvas_files_to_work({src}, format);
        QCOMPARE(result.folder, std::nullopt);
        QCOMPARE(result.errors.size(), 1);
        // The error carries no source because the whole call was refused, not one file; errors
        // about a single file name their path.
        QCOMPARE(result.errors[0].source, std::nullopt);
        QVERIFY(!result.errors[0].message.isEmpty());
        QCOMPARE(_entries(_outside()), QStringList{"keep.jpg"});
        // Refused before anything is written: no file may appear in the data folder.
        QCOMPARE(testsupport::list_files(_home->data_dir()), QStringList{});
    }

    void reset_empties_one_folder_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QStringList>("survivors"); // files below _work after the reset
        // An empty name stands for _work itself, whose reset takes all three kinds of staged files
        // with it.
        QTest::newRow("work") << "" << QStringList{};
        QTest::newRow("books") << "books" << QStringList{"canvas/A4/c.jpg", "photo/10x15/p.jpg"};
        QTest::newRow("photo") << "photo" << QStringList{"books/001-01.jpg", "canvas/A4/c.jpg"};
        QTest::newRow("canvas") << "canvas" << QStringList{"books/001-01.jpg", "photo/10x15/p.jpg"};
    }
    void reset_empties_one_folder()
    {
        QFETCH(QString, which);
        QFETCH(QStringList, survivors);
        // One file in each folder, so a reset that reaches too far shows up as a missing survivor.
        for (const QString &rel : QStringList{"books/001-01.jpg", "canvas/A4/c.jpg", "photo/10x15/p.jpg"})
            QVERIFY(_touch(_work() + QLatin1Char('/') + rel));
        const QString folder = which.isEmpty() ? _work() : _work() + QLatin1Char('/') + which;
        // A link inside is removed as a link; what it leads to stays.
        QVERIFY(QFile::link(_outside(), folder + QStringLiteral("/linked")));
        QString result;
        if (which.isEmpty())
            result = core::reset_work_folder();
        else if (which == QLatin1String("books"))
            result = core::reset_work_books_folder();
        else if (which == QLatin1String("photo"))
            result = core::reset_work_photo_folder();
        else
            result = core::reset_work_canvas_folder();
        // The reset returns the path of the folder it has emptied, and that folder exists again
        // for immediate use.
        QCOMPARE(result, folder);
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(_entries(folder).isEmpty());
        QCOMPARE(testsupport::list_files(_work()), survivors);
        QCOMPARE(_entries(_outside()), QStringList{"keep.jpg"});
    }

    void work_folder_link_replaced_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("work") << "";
        QTest::newRow("books") << "books";
        QTest::newRow("photo") << "photo";
        QTest::newRow("canvas") << "canvas";
    }
    void work_folder_link_replaced()
    {
        // A work folder that is a link is removed as a link and made again as a real folder;
        // what the link led to is never emptied.
        QFETCH(QString, which);
        // For the three inner folders the link needs a real _work to sit in.
        QVERIFY(_mkdir(_work()));
        const QString folder = which.isEmpty() ? _work() : _work() + QLatin1Char('/') + which;
        // For _work itself the folder just made must go again, or the link could not take its
        // name.
        if (which.isEmpty())
            QVERIFY(QDir(_work()).removeRecursively());
        QVERIFY(QFile::link(_outside(), folder));
        QString result;
        if (which.isEmpty())
            result = core::reset_work_folder();
        else if (which == QLatin1String("books"))
            result = core::reset_work_books_folder();
        else if (which == QLatin1String("photo"))
            result = core::reset_work_photo_folder();
        else
            result = core::reset_work_canvas_folder();
        QCOMPARE(result, folder);
        QVERIFY(!QFileInfo(folder).isSymLink());
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(_entries(folder).isEmpty());
        QCOMPARE(_entries(_outside()), QStringList{"keep.jpg"});
    }

    void stage_refuses_link_data()
    {
        // The link is tried at every level of the path, since checking the last folder alone would
        // miss a linked parent.
        QTest::addColumn<QString>("link"); // below _work
        QTest::addColumn<bool>("canvas");
        QTest::newRow("work folder") << "" << false;
        QTest::newRow("photo folder") << "photo" << false;
        QTest::newRow("photo position") << "photo/10x15" << false;
        QTest::newRow("canvas folder") << "canvas" << true;
        QTest::newRow("canvas position") << "canvas/10x15" << true;
    }
    void stage_refuses_link()
    {
        QFETCH(QString, link);
        QFETCH(bool, canvas);
        const QString src = _home->path() + QStringLiteral("/src/a.jpg");
        QVERIFY(_touch(src));
        const QString at = link.isEmpty() ? _work() : _work() + QLatin1Char('/') + link;
        // Everything above the link is a real folder, so the link is the only reason to refuse.
        QVERIFY(_mkdir(QFileInfo(at).absolutePath()));
        QVERIFY(QFile::link(_outside(), at));
        const QString format = QStringLiteral("10x15");
        const core::WorkCopyResult result = canvas ? core::copy_canvas_files_to_work({src}, format)
                                                   : core::copy_photo_files_to_work({src}, format);
        QCOMPARE(result.folder, std::nullopt);
        QCOMPARE(result.errors.size(), 1);
        QCOMPARE(result.errors[0].source, std::nullopt);
        QVERIFY(!result.errors[0].message.isEmpty());
        QCOMPARE(_entries(_outside()), QStringList{"keep.jpg"});
        // Staging gives up and leaves the link as it is, whereas a reset replaces it with a real
        // folder.
        QVERIFY(QFileInfo(at).isSymLink());
    }

    void work_folders_created_and_cleared()
    {
        // Clearing with nothing there must not create the data folder.
        core::clear_work_folder();
        QVERIFY(!QFileInfo::exists(_home->data_dir()));
        // A reset also works when the folder has never existed, and makes the parents it needs.
        QCOMPARE(core::reset_work_photo_folder(), _work() + QStringLiteral("/photo"));
        QVERIFY(_entries(_work() + QStringLiteral("/photo")).isEmpty());
        QCOMPARE(core::get_work_books_folder(), _work() + QStringLiteral("/books"));
        QCOMPARE(core::get_work_canvas_position_folder(QStringLiteral("A5")), _work() + QStringLiteral("/canvas/A5"));
        QVERIFY(QFileInfo(_work() + QStringLiteral("/canvas/A5")).isDir());
        QVERIFY(_touch(_work() + QStringLiteral("/books/001-01.jpg")));
        QVERIFY(QFile::link(_outside(), _work() + QStringLiteral("/linked")));
        // Unlike a reset, clearing removes _work itself. The link inside goes with it, but the
        // folder it leads to keeps its file.
        core::clear_work_folder();
        QVERIFY(!QFileInfo::exists(_work()));
        QCOMPARE(_entries(_outside()), QStringList{"keep.jpg"});
    }
};

QTEST_GUILESS_MAIN(TestOrderFolder)
#include "test_order_folder.moc"

// Batches going into the pending order without any screen: the item of each kind, a new and a
// replacing save, every failure point leaving the earlier order as it was, the size limit, and
// the bulk batch's open, copy, add and drop.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtTest>

#include "core/canvas_order.h"
#include "core/fs_util.h"
#include "core/order_batch.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_order.h"
#include "core/photo_prices.h"
#include "fixtures.h"
#include "service_test.h"

using core::BatchStatus;
using core::BatchStep;
using core::Json;
using testsupport::read_file;
using testsupport::write_file;

Q_DECLARE_METATYPE(core::BatchStep)

namespace {

// Everything below folder: "name/" for a folder, else the file's bytes, by relative path.
QMap<QString, QByteArray> tree(const QString &folder)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().isDir())
            out.insert(base.relativeFilePath(path) + QLatin1Char('/'), {});
        else
            out.insert(base.relativeFilePath(path), read_file(path));
    }
    return out;
}

QString order_dir(int n = 1) { return core::get_orders_root() + QStringLiteral("/order_%1").arg(n, 3, 10, QLatin1Char('0')); }

// An active order_001 holding one earlier photo batch.
void make_order(qint64 price_total = 7)
{
    QVERIFY(write_file(order_dir() + "/photo_001/10x15 фото/a.jpg", "earlier"));
    core::set_current_order_folder(QStringLiteral("order_001"));
    const Json earlier = {{"type", "photo"}, {"folder_name", "10x15 фото"}, {"total_price", 5}};
    QVERIFY(core::save_manifest(order_dir(), {{"items", Json::array({earlier})}, {"price_total", price_total}}));
}

core::PhotoOrder photo_order(const QMap<QString, QStringList> &staged)
{
    core::PhotoOrder order;
    for (auto it = staged.cbegin(); it != staged.cend(); ++it) {
        for (const QString &name : it.value())
            write_file(*core::get_work_photo_position_folder(it.key()) + QLatin1Char('/') + name, name.toUtf8());
        order.positions.append({it.key(), it.value(), it.value().size()});
    }
    return order;
}

core::PricesData book_prices()
{
    core::PricesData p;
    p.formats.insert(QStringLiteral("21x21"), {900, 150});
    p.options.append({Json("box"), QStringLiteral("Коробка"), 300});
    p.packages = {{"minimal", {{"box", true}}}};
    return p;
}

core::BookBatch book(const QString &pages, const QString &session = QStringLiteral("s1"))
{
    core::BookBatch b;
    b.pages_folder = pages;
    b.session_id = session;
    b.options.format = QStringLiteral("21x21");
    b.options.package = QStringLiteral("minimal");
    b.books_count = 2;
    b.spreads_count = 6;
    b.prices = book_prices();
    return b;
}

QString make_pages(const QString &folder, const QStringList &names)
{
    QDir(folder).removeRecursively();
    for (const QString &n : names)
        write_file(folder + QLatin1Char('/') + n, n.toUtf8());
    return folder;
}

} // namespace

class TestOrderBatch : public testsupport::ServiceTest {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        ServiceTest::initTestCase();
        auto price = [](const char *f, const char *m, int p) {
            return Json{{"format", f}, {"material", m}, {"price_per_unit", p}};
        };
        service().set_json("GET", "/api/photo-prices",
                           Json{{"prices", Json::array({price("10x15", "none", 30), price("20x30", "foam", 200)})}});
        service().set_json("GET", "/api/canvas-prices",
                           Json{{"prices", Json::array({Json{{"format", "A4"}, {"price_per_unit", 1500}}})}});
        QVERIFY(core::load_photo_prices(5, true).has_value());
    }
    void cleanup()
    {
        core::set_batch_fault({});
        ServiceTest::cleanup();
    }

    // The upload reads these keys in this order.
    void items_data()
    {
        QTest::addColumn<Json>("item");
        QTest::addColumn<QString>("expected");
        core::BookOptions options;
        options.format = QStringLiteral("21x21");
        options.lamination_type = QStringLiteral("glossy");
        options.spread_type = QStringLiteral("glossy");
        QTest::newRow("book") << core::book_item(12, "sid", options, 2, 6, 900, 4500)
                              << R"({"type":"book","book_number":12,"session_id":"sid","folder_name":"book_012",)"
                                 R"("format":"21x21","package":null,"lamination_type":"glossy","spread_type":"glossy",)"
                                 R"("material":"1mm","books_count":2,"spreads_count":6,"unit_price":900,"total_price":4500})";
        QTest::newRow("photo") << core::photo_item("10x15 пенокартон", "10x15", "foam", "fuji_lustre", 3, 90, 270)
                               << R"({"type":"photo","folder_name":"10x15 пенокартон","format":"10x15","material":"foam",)"
                                  R"("paper_type":"fuji_lustre","quantity":3,"unit_price":90,"total_price":270})";
        QTest::newRow("bulk photo") << core::photo_item("10x15", "10x15", "none", "fuji_glossy", 2, 30, 60,
                                                        core::PackageRef{"1.2", "Петров"})
                                    << R"({"type":"photo","folder_name":"10x15","format":"10x15","package_index":"1.2",)"
                                       R"("package_name":"Петров","material":"none","paper_type":"fuji_glossy",)"
                                       R"("quantity":2,"unit_price":30,"total_price":60})";
        QTest::newRow("canvas") << core::canvas_item("A4", "A4", 1, 1500, 1500)
                                << R"({"type":"canvas","folder_name":"A4","format":"A4","quantity":1,)"
                                   R"("unit_price":1500,"total_price":1500})";
    }
    void items()
    {
        QFETCH(Json, item);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(item.dump()), expected);
    }

    // With no order yet, one is made and marked; the files keep their bytes, one folder per format.
    void a_photo_batch_starts_an_order()
    {
        core::PhotoOrder order = photo_order({{"10x15", {"b.jpg", "a.JPG", "notes.txt"}}});
        order.paper_type = QStringLiteral("fuji_lustre");
        const core::BatchResult r = core::save_photo_batch(order);
        QVERIFY(r.ok());
        QCOMPARE(core::get_current_order_folder(), std::optional<QString>(order_dir()));
        QCOMPARE(r.batch_folder, order_dir() + "/photo_001");
        QCOMPARE(
            tree(order_dir() + "/photo_001"),
            (QMap<QString, QByteArray>{{"10x15 фото/", {}}, {"10x15 фото/a.JPG", "a.JPG"}, {"10x15 фото/b.jpg", "b.jpg"}}));
        const Json m = core::load_manifest(order_dir());
        QCOMPARE(m["items"].size(), size_t(1));
        QCOMPARE(m["items"][0].dump(), core::photo_item("10x15 фото", "10x15", "none", "fuji_lustre", 2, 30, 60).dump());
        QCOMPARE(m["price_total"].get<qint64>(), 60);
        QCOMPARE(QDir(order_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"manifest.json", "photo_001"}));
    }

    // Into an order with earlier batches: the next number, the items appended, the price added.
    void a_canvas_batch_joins_the_order()
    {
        make_order();
        write_file(*core::get_work_canvas_position_folder("A4") + "/c.jpg", "c");
        core::CanvasOrder order;
        order.positions.append({QStringLiteral("A4"), QStringLiteral("/somewhere"), 1});
        QVERIFY(core::save_canvas_batch(order).ok());
        const Json m = core::load_manifest(order_dir());
        QCOMPARE(m["items"].size(), size_t(2));
        QCOMPARE(m["items"][1].dump(), core::canvas_item("A4", "A4", 1, 1500, 1500).dump());
        QCOMPARE(m["price_total"].get<qint64>(), 7 + 1500);
        QCOMPARE(read_file(order_dir() + "/canvas_001/A4/c.jpg"), QByteArray("c"));
    }

    // A session saved again replaces its folder and item in place; another session gets the next
    // number. The total is then the sum of every item's price.
    void a_book_batch_replaces_its_own_earlier_save()
    {
        make_order();
        const QString pages = home().path() + "/pages";
        core::BatchResult r = core::save_book_batch(book(make_pages(pages, {"001-00.jpg", "001-01.jpg", ".hidden"})));
        QVERIFY(r.ok());
        QCOMPARE(r.number, 1);
        QCOMPARE(r.total_price, 2 * 900 + 6 * 150 + 2 * 300);

        core::BookBatch again = book(make_pages(pages, {"001-00.jpg"}));
        again.books_count = 1;
        r = core::save_book_batch(again);
        QVERIFY(r.ok());
        QCOMPARE(tree(order_dir() + "/book_001"), (QMap<QString, QByteArray>{{"001-00.jpg", "001-00.jpg"}}));
        Json m = core::load_manifest(order_dir());
        QCOMPARE(m["items"].size(), size_t(2));
        QCOMPARE(m["items"][1].dump(), core::book_item(1, "s1", again.options, 1, 6, 900, 900 + 900 + 300).dump());
        QCOMPARE(m["price_total"].get<qint64>(), 5 + 2100);

        r = core::save_book_batch(book(make_pages(pages, {"x.jpg"}), QStringLiteral("s2")));
        QVERIFY(r.ok());
        QCOMPARE(r.number, 2);
        m = core::load_manifest(order_dir());
        QCOMPARE(core::jstr(m["items"][2]["folder_name"]), QStringLiteral("book_002"));
        QCOMPARE(m["price_total"].get<qint64>(), 5 + 2100 + 3300);
        QCOMPARE(QDir(order_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"book_001", "book_002", "manifest.json", "photo_001"}));
    }

    // Whichever step fails, the earlier order is left byte for byte, and an order the save had
    // to make goes again with its marker.
    void a_failed_step_leaves_the_order_whole_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<BatchStep>("step");
        const QList<QPair<const char *, BatchStep>> steps = {
            {"batch folder", BatchStep::batch_folder}, {"staging", BatchStep::staging}, {"copy", BatchStep::copy},
            {"move aside", BatchStep::move_aside},     {"move in", BatchStep::move_in}, {"manifest", BatchStep::manifest}};
        for (const char *kind : {"photo", "book again"})
            for (const auto &[name, step] : steps)
                QTest::addRow("%s, %s", kind, name) << QString::fromLatin1(kind) << step;
        for (const auto &[name, step] : steps)
            if (step != BatchStep::move_aside) // a new book folder has nothing to move aside
                QTest::addRow("new book, %s", name) << QStringLiteral("new book") << step;
        QTest::addRow("new order, create") << QStringLiteral("new order") << BatchStep::create_order;
        QTest::addRow("new order, mark") << QStringLiteral("new order") << BatchStep::mark_order;
        QTest::addRow("new order, manifest") << QStringLiteral("new order") << BatchStep::manifest;
    }
    void a_failed_step_leaves_the_order_whole()
    {
        QFETCH(QString, kind);
        QFETCH(BatchStep, step);
        const QString pages = make_pages(home().path() + "/pages", {"001-00.jpg", "001-01.jpg"});
        const core::PhotoOrder photos = photo_order({{"10x15", {"p.jpg"}}});
        if (kind != QLatin1String("new order")) {
            make_order();
            if (kind == QLatin1String("book again"))
                QVERIFY(core::save_book_batch(book(pages)).ok());
        }
        const QMap<QString, QByteArray> before = tree(core::get_orders_root());

        core::set_batch_fault([step](BatchStep s) { return s == step; });
        const core::BatchResult r = kind == QLatin1String("photo") || kind == QLatin1String("new order")
                                        ? core::save_photo_batch(photos)
                                        : core::save_book_batch(book(make_pages(pages, {"new.jpg"})));
        QCOMPARE(r.status, BatchStatus::failed);
        QCOMPARE(tree(core::get_orders_root()), before);
        if (kind == QLatin1String("new order"))
            QVERIFY(!core::get_current_order_folder());

        // Nothing was left that would stand in the way of the next save.
        core::set_batch_fault({});
        QVERIFY(kind.contains(QLatin1String("book")) ? core::save_book_batch(book(pages)).ok()
                                                     : core::save_photo_batch(photos).ok());
    }

    // A manifest that cannot be read is never saved over: its items would be lost.
    void an_unreadable_manifest_refuses_the_save()
    {
        make_order();
        QVERIFY(write_file(core::manifest_path(order_dir()), "{\"items\": [ broken"));
        const QMap<QString, QByteArray> before = tree(order_dir());
        const QString pages = make_pages(home().path() + "/pages", {"001-00.jpg"});
        QCOMPARE(core::save_book_batch(book(pages)).status, BatchStatus::failed);
        QCOMPARE(core::save_photo_batch(photo_order({{"10x15", {"p.jpg"}}})).status, BatchStatus::failed);
        QCOMPARE(tree(order_dir()), before);
    }

    // The order full to the byte: a new book is refused with the figures for the message, while
    // the session's own batch may still be replaced by one of the same size.
    void the_size_limit()
    {
        make_order();
        const QString pages = make_pages(home().path() + "/pages", {"001-00.jpg"});
        QVERIFY(core::save_book_batch(book(pages)).ok());
        QFile filler(order_dir() + "/filler.bin");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        QVERIFY(filler.resize(core::MAX_ORDER_SIZE - core::get_total_size(order_dir())));
        filler.close();

        QVERIFY(core::save_book_batch(book(pages)).ok());
        const QMap<QString, QByteArray> before = tree(order_dir());
        const core::BatchResult r = core::save_book_batch(book(pages, QStringLiteral("other")));
        QCOMPARE(r.status, BatchStatus::too_large);
        QCOMPARE(r.size.current_size, core::MAX_ORDER_SIZE);
        QCOMPARE(r.batch_size, qint64(10));
        QCOMPARE(r.replaced_size, qint64(0));
        QCOMPARE(tree(order_dir()), before);
    }

    // A price sum past the integer range fails the save instead of wrapping.
    void a_total_out_of_range_fails()
    {
        make_order(std::numeric_limits<qint64>::max() - 10);
        const QMap<QString, QByteArray> before = tree(order_dir());
        QCOMPARE(core::save_photo_batch(photo_order({{"10x15", {"p.jpg"}}})).status, BatchStatus::failed);
        QCOMPARE(tree(order_dir()), before);
    }

    // Opened at intake (order made and marked, limit checked, big_order_NNN made), the batch's
    // items reach the manifest at the hand-over, one per pupil and format.
    void a_bulk_batch()
    {
        const QString root = home().path() + "/school";
        QVERIFY(write_file(root + "/1/Петров/10x15/a.jpg", "a"));
        QVERIFY(write_file(root + "/1/Петров/10x15/b.jpg", "b"));
        core::BulkBatch batch = core::open_bulk_batch(root);
        QCOMPARE(batch.status, core::BulkStatus::opened);
        QCOMPARE(batch.order_folder, std::optional<QString>(order_dir()));
        QCOMPARE(batch.batch_folder, std::optional<QString>(order_dir() + "/big_order_001"));
        QCOMPARE(core::get_current_order_folder(), batch.order_folder);

        QList<core::PhotoPackage> packages = core::scan_big_order(root);
        QCOMPARE(packages.size(), 1);
        QCOMPARE(core::copy_bulk_package(packages[0], *batch.batch_folder).count, 2);
        QCOMPARE(core::add_bulk_batch(batch.order_folder, packages), core::BulkAdd::added);
        const Json m = core::load_manifest(order_dir());
        QCOMPARE(m["items"].dump(), Json::array({core::photo_item("10x15", "10x15", "none", "fuji_glossy", 2, 30, 60,
                                                                  core::PackageRef{"1.1", "Петров"})})
                                        .dump());
        QCOMPARE(m["price_total"].get<qint64>(), 60);

        // The next tree would take the order past its limit.
        QFile filler(order_dir() + "/filler.bin");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        QVERIFY(filler.resize(core::MAX_ORDER_SIZE - core::get_total_size(order_dir())));
        filler.close();
        batch = core::open_bulk_batch(root);
        QCOMPARE(batch.status, core::BulkStatus::too_large);
        QCOMPARE(batch.batch_size, qint64(2));
        QVERIFY(!QFileInfo::exists(order_dir() + "/big_order_002"));
    }

    // The limit counts a photo lying deeper in the chosen tree than a path can reach: a tree
    // that would take the order past its limit is refused, whatever its depth.
    void a_deep_bulk_tree_counts_against_the_limit()
    {
        const QString root = home().path() + "/school";
        // The home folder's own removal would give up on a tree this deep.
        const auto drop = qScopeGuard([&] { core::remove_tree(root); });
        QVERIFY(write_file(root + "/1/Петров/10x15/a.jpg", "a"));
        QVERIFY(testsupport::make_deep_file(root + "/1/Петров/20x30", 3000, "deep.jpg", "deep"));
        make_order();
        QFile filler(order_dir() + "/filler.bin");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        QVERIFY(filler.resize(core::MAX_ORDER_SIZE - core::get_total_size(order_dir()) - 4));
        filler.close();

        const core::BulkBatch batch = core::open_bulk_batch(root);
        QCOMPARE(batch.batch_size, qint64(5));
        QCOMPARE(batch.status, core::BulkStatus::too_large);
        QVERIFY(!QFileInfo::exists(order_dir() + "/big_order_001"));
    }

    // A bulk step that fails costs only the new batch: the earlier order keeps its manifest, and
    // once the batch is dropped (links in it not followed) its files are as they were.
    void a_failed_bulk_step_leaves_the_order_whole_data()
    {
        QTest::addColumn<BatchStep>("step");
        QTest::newRow("create order") << BatchStep::create_order;
        QTest::newRow("batch folder") << BatchStep::batch_folder;
        QTest::newRow("copy") << BatchStep::copy;
        QTest::newRow("manifest") << BatchStep::manifest;
    }
    void a_failed_bulk_step_leaves_the_order_whole()
    {
        QFETCH(BatchStep, step);
        const QString root = home().path() + "/school";
        QVERIFY(write_file(root + "/1/Петров/10x15/a.jpg", "a"));
        QVERIFY(write_file(root + "/1/Петров/20x30/b.jpg", "b"));
        const QString outside = home().path() + "/elsewhere";
        QVERIFY(write_file(outside + "/keep.jpg", "keep"));
        if (step != BatchStep::create_order)
            make_order();
        const QMap<QString, QByteArray> before = tree(core::get_orders_root());

        core::set_batch_fault([step](BatchStep s) { return s == step; });
        const core::BulkBatch batch = core::open_bulk_batch(root);
        if (step == BatchStep::create_order || step == BatchStep::batch_folder) {
            QCOMPARE(batch.status,
                     step == BatchStep::create_order ? core::BulkStatus::no_order : core::BulkStatus::no_batch_folder);
            QCOMPARE(tree(core::get_orders_root()), before);
            return;
        }
        QCOMPARE(batch.status, core::BulkStatus::opened);
        QList<core::PhotoPackage> packages = core::scan_big_order(root);
        const core::CopyResult copied = core::copy_bulk_package(packages[0], *batch.batch_folder);
        if (step == BatchStep::copy) {
            // Every position failed, so none is left to be named in the manifest.
            QCOMPARE(copied.count, 0);
            QCOMPARE(copied.errors.size(), 2);
            QVERIFY(packages[0].positions.isEmpty());
            QCOMPARE(core::add_bulk_batch(batch.order_folder, packages), core::BulkAdd::added);
        } else {
            QCOMPARE(copied.count, 2);
            QCOMPARE(core::add_bulk_batch(batch.order_folder, packages), core::BulkAdd::not_written);
        }
        QCOMPARE(read_file(core::manifest_path(order_dir())), before.value("order_001/manifest.json"));

        QVERIFY(QFile::link(outside, *batch.batch_folder + "/link"));
        core::drop_bulk_batch(batch.batch_folder);
        QCOMPARE(tree(core::get_orders_root()), before);
        QCOMPARE(read_file(outside + "/keep.jpg"), QByteArray("keep"));
    }
};

QTEST_GUILESS_MAIN(TestOrderBatch)
#include "test_order_batch.moc"

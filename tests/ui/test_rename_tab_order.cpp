// The photobook tab and the pending order: options and the live price from the service's price
// list, the book item and batch folder a save writes, repeated saves, a second book set, failed
// saves, the size limit, and the hand-over to the main window's send flow and tabs.
#include <QFile>
#include <QTabWidget>
#include <QTest>
#include <memory>

#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/prices.h"
#include "fake_service.h"
#include "rename_tab_access.h"
#include "ui/canvas_tab.h"
#include "ui/main_window.h"
#include "ui/order_calc_dialog.h"

using namespace testsupport;
using ui::RenameTab;

namespace {

// Expected totals in the tests are worked out from this list. A package has no price of its own:
// it costs the sum of its options set to true, so minimal is 300 + 300 = 600, medium 300 + 100 =
// 400 and maximum 300 + 300 + 100 = 700 per book. A changed number here shifts the sums checked
// below.
core::Json price_list()
{
    return core::Json::parse(R"({
        "formats": [
            {"format": "21x21", "cover_price": 900, "spread_price": 150},
            {"format": "19x27", "cover_price": 1000, "spread_price": 200}
        ],
        "options": [
            {"option_id": "box", "name": "Коробка", "price": 300},
            {"option_id": "bag", "name": "Пакет", "price": 300},
            {"option_id": "film", "name": "Плёнка", "price": 100}
        ],
        "packages": {
            "minimal": {"box": true, "bag": true},
            "medium": {"box": true, "film": true},
            "maximum": {"box": true, "bag": true, "film": true}
        }
    })");
}

// Page names of a ready job: one cover and spreads[i] spreads for book i + 1.
QStringList ready_names(const QList<int> &spreads)
{
    // The inner loop starts at 0 for the cover and includes spreads[b], so a book with n spreads
    // gives n + 1 names. {2, 1} gives 001-00, 001-01, 001-02, 002-00 and 002-01.
    QStringList out;
    for (int b = 0; b < spreads.size(); ++b)
        for (int s = 0; s <= spreads[b]; ++s)
            out.append(QStringLiteral("%1-%2.jpg").arg(b + 1, 3, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0')));
    return out;
}

// Keeps the order of the entries, so a comparison also checks which option sits at which index.
// The tests pick options by index.
QStringList combo_texts(QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out.append(c->itemText(i));
    return out;
}

// Tests that skip make_order() also look here: their first save has to create the order under this
// same name.
QString order_dir() { return core::get_orders_root() + QStringLiteral("/order_001"); }

// Files of a folder with their bytes, for comparing a batch with what it was copied from.
QMap<QString, QByteArray> contents(const QString &folder)
{
    // The map is sorted by file name, so keys() can be compared with a plain sorted list. Hidden
    // files count too, which makes a stray one fail the comparison; subfolders are not entered.
    QMap<QString, QByteArray> out;
    for (const QString &n : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        out.insert(n, read_file(folder + QLatin1Char('/') + n));
    return out;
}

// Sets up an order that exists before the tab saves anything: its folder, its place as the current
// order, and its manifest. A later save then has to add to this order.
void make_order(const core::Json &manifest)
{
    QDir().mkpath(order_dir());
    core::set_current_order_folder(QStringLiteral("order_001"));
    QVERIFY(core::save_manifest(order_dir(), manifest));
}

} // namespace

// Qt Test runs the slots in the order they are declared, which the first test depends on. All of
// them share one service, and a price answer set in one test stays in place until another test
// replaces it.
class TestRenameTabOrder : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeService> service;

private Q_SLOTS:
    // Runs once, before any tab or window exists. The service lives as long as the test object, so
    // the address put in the environment stays valid for all tests.
    void initTestCase()
    {
        service = std::make_unique<FakeService>();
        qputenv("VELLUMO_API_BASE", service->base_url().toUtf8());
    }
    // Runs after each test, also after a failed one. Both hooks are shared by the whole process,
    // so a choice set in one test would otherwise answer the next. The empty optional stands for a
    // cancelled choice box.
    void cleanup()
    {
        RenameTab::add_choice = [](QWidget *) { return std::optional<QString>(); };
        ui::set_dialog_hook({});
    }

    // Runs first, while no price list is cached in the process.
    void a_price_list_of_the_wrong_shape_is_no_failure()
    {
        // A number where a list is expected is still valid JSON, so the request itself succeeds
        // and only the content is unusable. The tab must open the job anyway, with empty options
        // and no message box.
        service->set_json("GET", "/api/prices", {{"formats", 5}});
        TabFixture f;
        f.intake(make_pages(f.src(), ready_names({1})));
        QCOMPARE(A::mode(f.tab), QStringLiteral("prepared_view"));
        QVERIFY(f.boxes.seen.isEmpty());
        QCOMPARE(A::combo_format(f.tab)->count(), 0);
        QCOMPARE(A::calc_label(f.tab)->text(), QStringLiteral("<i>Выберите опции</i>"));
        // Nothing can be sent without options; nothing is saved.
        QVERIFY(!A::send(f.tab));
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Выберите опции"));
        // The refusal has to come before the save, since a save would have created an order folder
        // and made it current.
        QVERIFY(!core::get_current_order_folder());
    }

    // Three books with 18, 11 and 11 spreads give 3 covers and 40 spreads. The uneven counts also
    // serve the thickness warning and the sort order.
    void options_and_live_price()
    {
        service->set_json("GET", "/api/prices", price_list());
        TabFixture f;
        f.intake(make_pages(f.src(), ready_names({18, 11, 11})));
        QCOMPARE(A::mode(f.tab), QStringLiteral("prepared_view"));
        QCOMPARE(combo_texts(A::combo_format(f.tab)), (QStringList{"21×21", "19×27"}));
        QCOMPARE(combo_texts(A::combo_package(f.tab)), (QStringList{"Минимальный", "Средний", "Максимальный"}));
        QCOMPARE(combo_texts(A::combo_lamination(f.tab)), (QStringList{"Матовая", "Глянцевая"}));
        // With the first entry of each box selected, 3 × 900 + 40 × 150 + 3 × 600 = 2700 + 6000 +
        // 1800 = 10500. The package is charged per book, not per spread.
        QCOMPARE(
            A::calc_label(f.tab)->text(),
            QStringLiteral(
                "<b>Обложки:</b> 3 × 900 ₽ = 2 700 ₽<br><b>Развороты:</b> 40 × 150 ₽ = 6 000 ₽<br><b>Пакет "
                "(Минимальный):</b> 3 × 600 ₽ = 1 800 ₽<br><br><b style='color:#1473e6;'>ИТОГО: 10 500 "
                "₽</b>"));
        // isHidden() reads the label's own state, so the check does not depend on the tab being
        // shown on screen.
        QVERIFY(!A::thickness(f.tab)->isHidden()); // book 001 has 18 spreads
        QVERIFY(A::thickness(f.tab)->text().startsWith(QStringLiteral("⚠ В тираже есть книга с >17 разворотами")));

        // Only the boxes are changed here, so the label must recalculate by itself: 3 × 1000 + 40
        // × 200 + 3 × 700 = 13100.
        A::combo_format(f.tab)->setCurrentIndex(1);
        A::combo_package(f.tab)->setCurrentIndex(2);
        QVERIFY(A::calc_label(f.tab)->text().contains(
            QStringLiteral("<b>Пакет (Максимальный):</b> 3 × 700 ₽ = 2 100 ₽")));
        QVERIFY(A::calc_label(f.tab)->text().endsWith(QStringLiteral("ИТОГО: 13 100 ₽</b>")));
        // The sort button cycles the order of the grouped books.
        f.click("btn_sort");
        // Fewest spreads first. Books 2 and 3 tie at 11, and the lower number leads.
        QCOMPARE(A::button(f.tab, "btn_sort")->text(), QStringLiteral("  ⇅ ↑ Развор."));
        QCOMPARE(Tab::model(f.tab)->index(0).data(ui::ROLE_BOOK).toInt(), 2);
        f.click("btn_sort");
        // Most spreads first, which brings book 1 with its 18 to the top. The third click goes
        // back to sorting by number.
        QCOMPARE(A::button(f.tab, "btn_sort")->text(), QStringLiteral("  ⇅ ↓ Развор."));
        QCOMPARE(Tab::model(f.tab)->index(0).data(ui::ROLE_BOOK).toInt(), 1);
        f.click("btn_sort");
        QCOMPARE(A::button(f.tab, "btn_sort")->text(), QStringLiteral("  ⇅ Номер"));
    }

    // Two book sets into one order: each its own batch, its own item, the total of all items.
    void two_book_sets_into_one_order()
    {
        service->set_json("GET", "/api/prices", price_list());
        TabFixture f;
        // The photo item puts the book at index 1 and starts the total at 1200, so a save that
        // dropped or miscounted other items would show.
        make_order({{"items", core::Json::array({{{"type", "photo"}, {"total_price", 1200}}})}, {"price_total", 1200}});

        const QStringList first = make_pages(f.src(), ready_names({2, 1}));
        f.intake(first);
        QCOMPARE(A::mode(f.tab), QStringLiteral("prepared_view"));
        // Each option is moved off its first entry so that the saved item proves the choice was
        // read. With medium the price is 2 × 900 + 3 × 150 + 2 × 400 = 3050.
        A::combo_package(f.tab)->setCurrentIndex(1);
        A::combo_lamination(f.tab)->setCurrentIndex(1);
        A::rb_spread_glossy(f.tab)->setChecked(true);
        A::rb_mat_05mm(f.tab)->setChecked(true);
        // Must be read before the add, because a successful add deletes the session file.
        const QString sid1 = core::jstr((*core::load_session())["session_id"]);
        RenameTab::add_choice = [](QWidget *) { return std::optional<QString>(QStringLiteral("books")); };
        f.click("btn_add");

        QCOMPARE(A::mode(f.tab), QStringLiteral("idle"));
        QVERIFY(!QFileInfo::exists(f.work()));
        QVERIFY(!QFileInfo::exists(core::SESSION_FILE()));
        QCOMPARE(A::add_source(f.tab), &f.tab);
        // Built from the source pages, not from the work folder, which is gone by now. Pages that
        // arrive already numbered must reach the batch under the same names and with the same
        // bytes.
        QMap<QString, QByteArray> expected;
        for (const QString &p : first)
            expected.insert(QFileInfo(p).fileName(), read_file(p));
        QCOMPARE(contents(order_dir() + "/book_001"), expected);
        core::Json item1 = core::Json::parse(R"({"type": "book", "book_number": 1, "session_id": "", "folder_name":
            "book_001", "format": "21x21", "package": "medium", "lamination_type": "glossy", "spread_type": "glossy",
            "material": "0.5mm", "books_count": 2, "spreads_count": 3, "unit_price": 900, "total_price": 3050})");
        // The id differs for each session, so it is filled in from the value read before the add.
        // Comparing the dumped text below also catches an extra or missing key.
        item1["session_id"] = core::s8(sid1);
        core::Json manifest = core::load_manifest(order_dir());
        QCOMPARE(manifest["items"].size(), size_t(2));
        QCOMPARE(manifest["items"][1].dump(), item1.dump());
        QCOMPARE(manifest["price_total"].get<qint64>(), 4250);

        // The next set starts a new session and becomes book_002; the first stays as it was.
        const QStringList second = make_pages(f.src() + "/second", ready_names({1}));
        f.intake(second);
        QCOMPARE(A::mode(f.tab), QStringLiteral("prepared_view"));
        const QString sid2 = core::jstr((*core::load_session())["session_id"]);
        // The new id is what makes this a second batch. With the old id the save would replace
        // book_001.
        QVERIFY(sid2 != sid1);
        RenameTab::add_choice = [](QWidget *) { return std::optional<QString>(QStringLiteral("photo")); };
        f.click("btn_add");
        manifest = core::load_manifest(order_dir());
        QCOMPARE(manifest["items"].size(), size_t(3));
        QCOMPARE(manifest["items"][1].dump(), item1.dump());
        QCOMPARE(manifest["items"][2]["book_number"].get<int>(), 2);
        QCOMPARE(core::jstr(manifest["items"][2]["folder_name"]), QStringLiteral("book_002"));
        QCOMPARE(core::jstr(manifest["items"][2]["session_id"]), sid2);
        // 900 + 150 + 600: the options were filled afresh for the new set.
        QCOMPARE(manifest["items"][2]["total_price"].get<qint64>(), 1650);
        QCOMPARE(manifest["price_total"].get<qint64>(), 1200 + 3050 + 1650);
        QCOMPARE(contents(order_dir() + "/book_001"), expected);
        QCOMPARE(contents(order_dir() + "/book_002").keys(), (QList<QString>{"001-00.jpg", "001-01.jpg"}));
    }

    // Saving the same session again replaces its own batch and item, so later changes reach the
    // order; a save that cannot write the manifest leaves batch and item as they were.
    void a_repeated_save_replaces_its_batch()
    {
        service->set_json("GET", "/api/prices", price_list());
        TabFixture f;
        f.intake(make_pages(f.src(), ready_names({2})));
        QVERIFY(!A::send(f.tab)); // no main window: saved, then nothing more
        // No order was set up in this test, so the save itself created order_001.
        QCOMPARE(core::load_manifest(order_dir())["items"].size(), size_t(1));

        // Cloning turns one book with 2 spreads into two books with 4 spreads in total. Together
        // with the new format, this makes the second save differ from the first in both files and
        // price.
        Q_EMIT Tab::_photo_delegate(f.tab)->clone_clicked(1);
        A::combo_format(f.tab)->setCurrentIndex(1);
        QVERIFY(!A::send(f.tab));
        core::Json manifest = core::load_manifest(order_dir());
        QCOMPARE(manifest["items"].size(), size_t(1));
        QCOMPARE(manifest["items"][0]["book_number"].get<int>(), 1);
        QCOMPARE(manifest["items"][0]["books_count"].get<int>(), 2);
        QCOMPARE(core::jstr(manifest["items"][0]["format"]), QStringLiteral("19x27"));
        // 2 × 1000 + 4 × 200 + 2 × 600
        QCOMPARE(manifest["price_total"].get<qint64>(), 4000);
        // The work folder holds the cloned pages, so a batch left over from the first save would
        // differ.
        QCOMPARE(contents(order_dir() + "/book_001"), contents(f.work()));
        // The exact listing shows that replacing the batch leaves no backup or temporary folder
        // behind.
        QCOMPARE(QDir(order_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"book_001", "manifest.json"}));

        // The manifest cannot be written: the old batch comes back, nothing is half done.
        QDir().mkpath(order_dir() + "/manifest.json.tmp/blocker");
        // Another clone makes the work folder differ from the saved batch. Without it the new copy
        // would equal the old one, and the check that the old batch came back would prove nothing.
        Q_EMIT Tab::_photo_delegate(f.tab)->clone_clicked(1);
        const QMap<QString, QByteArray> before = contents(order_dir() + "/book_001");
        QVERIFY(!A::send(f.tab));
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Ошибка"));
        QCOMPARE(f.boxes.last_text(), QStringLiteral("Не удалось сохранить сессию в заказ."));
        QCOMPARE(contents(order_dir() + "/book_001"), before);
        QCOMPARE(core::load_manifest(order_dir()).dump(), manifest.dump());
        // The manifest.json.tmp listed here is the blocking folder made above, not something the
        // save left.
        QCOMPARE(QDir(order_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"book_001", "manifest.json", "manifest.json.tmp"}));
    }

    // Finishing takes the options of the order's book item; the finished books then join the order
    // beside the other session's book, which stays.
    void finished_books_next_to_an_earlier_book_set()
    {
        service->set_json("GET", "/api/prices", price_list());
        TabFixture f;
        const core::Json other = core::Json::parse(R"({"type": "book", "book_number": 1, "session_id": "earlier",
            "folder_name": "book_001", "format": "19x27", "package": "maximum", "lamination_type": "glossy",
            "spread_type": "glossy", "material": "0.5mm", "books_count": 1, "spreads_count": 1, "unit_price": 1000,
            "total_price": 1900})");
        // The stored total of 7 is wrong on purpose. The save must add up the items again: 100 +
        // 1900 + 2100 = 4100, whereas adding to the stored value would give 2107.
        make_order({{"items", core::Json::array({{{"type", "photo"}, {"total_price", 100}}, other})}, {"price_total", 7}});
        // Number 1 is now taken both in the manifest and on disk, so the finished set has to
        // become book_002.
        QDir().mkpath(order_dir() + "/book_001");

        f.intake(make_pages(f.src(), numbered(QStringLiteral("p"), 3)));
        f.click("btn_rename");
        // Three key presses number the three pages 001-00, 001-01 and 001-02. The two z presses
        // arrive with different keyboard layouts, so the key must be recognised without relying on
        // its Latin letter.
        press(f.tab, ' ');
        press(f.tab, 'z', Layout::Russian);
        press(f.tab, 'z', Layout::NativeOnly);
        f.click("btn_finish");
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
        // None of these values is the first entry of its box, so they can only come from the
        // earlier book item.
        QCOMPARE(A::combo_format(f.tab)->currentText(), QStringLiteral("19×27"));
        QCOMPARE(A::combo_package(f.tab)->currentText(), QStringLiteral("Максимальный"));
        QCOMPARE(A::combo_lamination(f.tab)->currentText(), QStringLiteral("Глянцевая"));
        QVERIFY(A::rb_spread_glossy(f.tab)->isChecked());
        QVERIFY(A::rb_mat_05mm(f.tab)->isChecked());
        // 1000 + 2 × 200 + 700
        QVERIFY(A::calc_label(f.tab)->text().endsWith(QStringLiteral("ИТОГО: 2 100 ₽</b>")));

        f.click("btn_add"); // saved first; the choice box is then cancelled
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
        const core::Json manifest = core::load_manifest(order_dir());
        QCOMPARE(manifest["items"].size(), size_t(3));
        QCOMPARE(manifest["items"][1].dump(), other.dump());
        QCOMPARE(manifest["items"][2]["book_number"].get<int>(), 2);
        QCOMPARE(manifest["items"][2]["spreads_count"].get<int>(), 2);
        QCOMPARE(manifest["price_total"].get<qint64>(), 100 + 1900 + 2100);
        QCOMPARE(contents(order_dir() + "/book_002").keys(), (QList<QString>{"001-00.jpg", "001-01.jpg", "001-02.jpg"}));
        QCOMPARE(read_file(order_dir() + "/book_002/001-02.jpg"), read_file(f.work() + "/001-02.jpg"));
    }

    void a_failed_first_save_removes_its_batch()
    {
        service->set_json("GET", "/api/prices", price_list());
        TabFixture f;
        make_order({{"items", core::Json::array()}, {"price_total", 0}});
        // A folder that is not empty occupies the name of the manifest's temporary file, so
        // writing the manifest fails after the order has been set up normally.
        QDir().mkpath(order_dir() + "/manifest.json.tmp/blocker");
        f.intake(make_pages(f.src(), ready_names({1})));
        RenameTab::add_choice = [](QWidget *) { return std::optional<QString>(QStringLiteral("photo")); };
        f.click("btn_add");
        QCOMPARE(f.boxes.last_text(), QStringLiteral("Не удалось сохранить партию в заказ."));
        // The user stays with the job and its files instead of moving on to the photo tab, so the
        // save can be tried again.
        QCOMPARE(A::mode(f.tab), QStringLiteral("prepared_view"));
        QVERIFY(QFileInfo::exists(f.work() + "/001-00.jpg"));
        // There was no earlier batch to bring back, so book_001 must be gone entirely. Left
        // behind, it would be a folder that no item refers to.
        QCOMPARE(QDir(order_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"manifest.json", "manifest.json.tmp"}));
    }

    // A manifest that cannot be read is not saved over, which would drop the order's other items.
    void an_unreadable_manifest_keeps_the_order()
    {
        service->set_json("GET", "/api/prices", price_list());
        TabFixture f;
        make_order({{"items", core::Json::array()}, {"price_total", 0}});
        // The text breaks off inside the array, so it cannot be parsed, yet it still names an item
        // worth 100 that a fresh manifest would lose.
        const QByteArray broken = "{\"items\": [{\"type\": \"photo\", \"total_price\": 100}, ";
        QVERIFY(write_file(core::manifest_path(order_dir()), broken));
        f.intake(make_pages(f.src(), ready_names({1})));
        QVERIFY(!A::save_to_order(f.tab));
        // Compared as raw bytes, because a manifest that does not parse cannot be checked through
        // its items.
        QCOMPARE(read_file(core::manifest_path(order_dir())), broken);
        QCOMPARE(QDir(order_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"manifest.json"}));
    }

    // The order is full to the byte: the same session may still replace its batch, a new one may not.
    void the_size_limit_leaves_out_the_batch_it_replaces()
    {
        service->set_json("GET", "/api/prices", price_list());
        TabFixture f;
        f.intake(make_pages(f.src(), ready_names({1})));
        QVERIFY(A::save_to_order(f.tab));
        QFile filler(order_dir() + "/filler.bin");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        // The filler takes up exactly what the first batch and the manifest leave free. resize()
        // sets the length directly, so the test does not have to write the data itself.
        QVERIFY(filler.resize(core::MAX_ORDER_SIZE - core::get_total_size(order_dir())));
        filler.close();
        QCOMPARE(core::get_total_size(order_dir()), core::MAX_ORDER_SIZE);
        // Counting the old batch and its replacement together would exceed the limit by one batch.
        // Passing shows that the old one is left out and that a size equal to the limit is
        // allowed.
        QVERIFY(A::save_to_order(f.tab));
        QVERIFY(f.boxes.seen.isEmpty());

        // A new intake starts another session, so there is no batch to subtract and even these
        // small pages are too much.
        f.intake(make_pages(f.src() + "/next", ready_names({1})));
        QVERIFY(!A::save_to_order(f.tab));
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Лимит заказа"));
        QVERIFY(f.boxes.last_text().startsWith(QStringLiteral("Заказ превысит лимит 3.0 ГБ.\n\nТекущий заказ: 3.00 ГБ")));
        QCOMPARE(core::load_manifest(order_dir())["items"].size(), size_t(1));
    }

    // A preparation refused at intake leaves the job unprepared, so the rename button asks to
    // prepare instead of renaming pages that were never numbered.
    void a_refused_preparation_leaves_the_job_unprepared()
    {
        TabFixture f;
        make_order({{"items", core::Json::array()}, {"price_total", 0}});
        QFile filler(order_dir() + "/filler.bin");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        QVERIFY(filler.resize(core::MAX_ORDER_SIZE - core::get_total_size(order_dir())));
        filler.close();

        f.intake(make_pages(f.src(), numbered(QStringLiteral("IMG_"), 2)));
        // The first box offers to prepare the pages, since these names are not in the ready form.
        // Its answer lets the preparation start, and the size check then stops it.
        QCOMPARE(f.titles(), (QStringList{"Требуется подготовка", "Лимит заказа"}));
        QVERIFY(f.boxes.last_text().startsWith(
            QStringLiteral("Партия превысит лимит 3.0 ГБ.\n\nТекущий заказ: 3.00 ГБ\nНовая партия: 0.00 ГБ")));
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
        QVERIFY(!A::prepared(f.tab));
        // The pages are in the work folder under their original names, so the refusal came before
        // any renaming.
        QCOMPARE(jpegs(f.work()), (QStringList{"IMG_01.jpg", "IMG_02.jpg"}));
        // Answering No keeps the preparation from starting again, so the rename button must leave
        // the job in plain view.
        f.boxes.answer = QMessageBox::No;
        f.click("btn_rename");
        QCOMPARE(f.boxes.last_title(), QStringLiteral("Требуется подготовка"));
        QCOMPARE(A::mode(f.tab), QStringLiteral("view"));
    }

    // With the main window: a send before renaming sends the order as it stands, and an add hands
    // the user to the tab of the next kind.
    void hand_over_to_the_main_window()
    {
        service->set_json("GET", "/api/prices", price_list());
        // The tab belongs to the window here, so the home folder and the message boxes are set up
        // without TabFixture. Declared before the window, they outlive it.
        TempHome home;
        Boxes boxes;
        boxes.answer = QMessageBox::Yes;
        ui::MainWindow w;
        RenameTab &tab = *w.rename_tab;
        QStringList chosen;
        // The list is captured by reference, so each step sets chosen just before the click that
        // opens the file dialog.
        ui::set_open_files_hook([&chosen](const ui::FileDialogRequest &) { return chosen; });
        QStringList dialogs;
        // Records which dialog opened and rejects it at once, so the send flow ends there.
        ui::set_dialog_hook([&dialogs](QDialog &d) {
            dialogs.append(QString::fromLatin1(d.metaObject()->className()));
            return int(QDialog::Rejected);
        });

        make_order({{"items", core::Json::array({{{"type", "photo"}, {"total_price", 500}}})}, {"price_total", 500}});
        const core::Json before = core::load_manifest(order_dir());
        chosen = make_pages(home.path() + "/job", numbered(QStringLiteral("img"), 3));
        QTest::mouseClick(A::idle_icon(tab), Qt::LeftButton);
        QCOMPARE(A::mode(tab), QStringLiteral("view"));
        A::button(tab, "btn_send")->click();
        QCOMPARE(dialogs, QStringList{QStringLiteral("ui::OrderCalcDialog")});
        // The unprepared pages must not enter the order: the manifest keeps its single photo item
        // and no batch folder appears.
        QCOMPARE(core::load_manifest(order_dir()).dump(), before.dump());
        QVERIFY(!QFileInfo::exists(order_dir() + "/book_001"));

        // Going back to the idle screen makes its icon available for the second job.
        A::button(tab, "btn_back")->click();
        chosen = make_pages(home.path() + "/ready", ready_names({1}));
        QTest::mouseClick(A::idle_icon(tab), Qt::LeftButton);
        QCOMPARE(A::mode(tab), QStringLiteral("prepared_view"));
        RenameTab::add_choice = [](QWidget *) { return std::optional<QString>(QStringLiteral("canvas")); };
        A::button(tab, "btn_add")->click();
        QCOMPARE(w.tabs->currentWidget(), static_cast<QWidget *>(w.canvas_tab));
        QCOMPARE(A::mode(tab), QStringLiteral("idle"));
        // The photo item and the new book: the job was saved before the window changed tabs.
        QCOMPARE(core::load_manifest(order_dir())["items"].size(), size_t(2));
        // The hook refers to a local list and cleanup() does not reset it, so it is removed before
        // that list goes away.
        ui::set_open_files_hook({});
    }
};

// Supplies main() with an application object, which the widgets need. The .moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestRenameTabOrder)
#include "test_rename_tab_order.moc"

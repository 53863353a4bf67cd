// The order cost dialog over real order folders: its sections and their lines for every item kind,
// the total it writes back as it opens, and its refusals when the total is no whole number of
// roubles or cannot be written.
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "core/json_io.h"
#include "core/order_manifest.h"
#include "fixtures.h"
#include "message_boxes.h"
#include "ui/order_calc_dialog.h"

#include "checkout_access.h"

using CA = ui::OrderCalcDialogTestAccess;
using core::Json;
using ui::OrderCalcDialog;

namespace {

// What one group box shows. The two lists run in parallel: formats[i] belongs to lines[i]. The
// format is kept because it decides whether a tag in the text is drawn as markup or shown as
// typed.
struct Section {
    QString title;
    QStringList lines;
    QList<Qt::TextFormat> formats;
};

// Reads the dialog through its widget tree, so the tests depend on no private member for the
// lines. Boxes come in child order, and the tests index the result by that order.
QList<Section> sections(const OrderCalcDialog &d)
{
    QList<Section> out;
    for (QGroupBox *box : d.findChildren<QGroupBox *>()) {
        Section s{box->title(), {}, {}};
        // Direct children only: a label nested deeper in the box would otherwise be added as an
        // extra line and shift the indexes.
        for (QLabel *l : box->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly)) {
            s.lines << l->text();
            s.formats << l->textFormat();
        }
        out << s;
    }
    return out;
}

QStringList titles(const OrderCalcDialog &d)
{
    QStringList t;
    for (const Section &s : sections(d))
        t << s.title;
    return t;
}

// The indent of a sub-line. It uses entities because rich text collapses a run of ordinary spaces
// into one.
const QString OPT = QStringLiteral("&nbsp;&nbsp;&nbsp;&nbsp;");

// Builds the second line of a book. The four options are one label joined by line breaks, so they
// count as a single entry in Section::lines. All arguments are strings, so a swapped pair would
// still compile; values with markup have to be passed already escaped.
QString options(const QString &package, const QString &spreads, const QString &lamination, const QString &layer)
{
    return OPT + "Пакет: " + package + "<br>" + OPT + "Развороты: " + spreads + "<br>" + OPT + "Ламинация: " + lamination
           + "<br>" + OPT + "Прослойка: " + layer;
}

} // namespace

// Each test works on a fresh order folder and hands the dialog a manifest either in memory or
// through the file. The constructor computes the total, then updates the label, order_info and the
// file, and the tests compare these with each other.
class TestOrderCalcDialog : public QObject {
    Q_OBJECT
    std::unique_ptr<testsupport::TempHome> _home;
    // Lies inside the data folder of the current _home, so it is set anew by each init() and is of
    // no use after cleanup().
    QString _folder;

    // Only writes the manifest; the test opens the dialog itself. QVERIFY2 returns from this
    // helper alone, so after a failed save the failure is recorded but the calling test still runs
    // on.
    void open_with(const Json &manifest) { QVERIFY2(core::save_manifest(_folder, manifest), "manifest"); }

private Q_SLOTS:
    // Qt Test calls this before each test function and again for each data row, so no row sees the
    // total written by another.
    void init()
    {
        _home = std::make_unique<testsupport::TempHome>();
        _folder = _home->data_dir() + "/orders/order_001";
        QDir().mkpath(_folder);
    }
    // Runs after a failed test too. Dropping the home here also means the old one is gone before
    // init() builds the next, as the assignment there would destroy it only afterwards.
    void cleanup() { _home.reset(); }

    void every_item_kind_in_its_section_and_one_total()
    {
        // The items are mixed on purpose: packages out of order, one package split over two items,
        // an empty package index, a null price, a type with no section and an item with no type.
        // The stored total of 7 is stale and has to be replaced.
        Json manifest = {
            {"items",
             Json::array({
                 {{"type", "photo"},
                  {"package_index", "2.1"},
                  {"package_name", "Петров Петя"},
                  {"format", "10x15"},
                  {"quantity", 2},
                  {"total_price", 100}},
                 {{"type", "book"},
                  {"format", "21x21"},
                  {"books_count", 3},
                  {"spreads_count", 30},
                  {"package", "medium"},
                  {"lamination_type", "glossy"},
                  {"spread_type", "matte"},
                  {"material", "0.5mm"},
                  {"total_price", 12345}},
                 {{"type", "photo"},
                  {"format", "10x15"},
                  {"material", "foam"},
                  {"paper_type", "fuji_lustre"},
                  {"quantity", 24},
                  {"total_price", 960}},
                 {{"type", "photo"},
                  {"package_index", "1.2"},
                  {"package_name", "Иванова Аня"},
                  {"format", "15x20"},
                  {"quantity", 1},
                  {"total_price", 70}},
                 {{"type", "canvas"}, {"format", "A3"}, {"quantity", 2}, {"total_price", 3000}},
                 {{"type", "photo"}, {"package_index", ""}, {"format", "20x30"}, {"quantity", 5}, {"total_price", 250}},
                 {{"type", "photo"}, {"package_index", "1.10"}, {"format", "10x15"}, {"quantity", 3}, {"total_price", 90}},
                 {{"type", "photo"},
                  {"package_index", "1.2"},
                  {"package_name", "later name"},
                  {"format", "10x15"},
                  {"quantity", 4},
                  {"total_price", 80}},
                 {{"type", "complex_book"}, {"total_price", 5}},
                 {{"format", "x"}, {"total_price", 1}},
                 {{"type", "canvas"}, {"format", "A4"}, {"quantity", 1}, {"total_price", nullptr}},
             })},
            {"price_total", 7}};
        open_with(manifest);
        OrderCalcDialog d(nullptr, _folder, manifest);

        const QList<Section> s = sections(d);
        // The section order is fixed and not that of the items, since the first item here is a
        // package photo. The complex_book and the untyped item get no section.
        QCOMPARE(titles(d), (QStringList{"📚 Фотокниги", "📷 Фотопечать", "🎨 Холсты", "🏫 Большая загрузка"}));
        QCOMPARE(s[0].lines, (QStringList{"<b>• 21x21 × 3 книги (30 разворотов) — 12 345 ₽</b>",
                                          options("Средний", "Матовая", "Глянцевая", "0.5 мм")}));
        // The heading is left to Qt's detection, which sees the leading bold tag; the options are
        // forced to rich text.
        QCOMPARE(s[0].formats, (QList<Qt::TextFormat>{Qt::AutoText, Qt::RichText}));
        // An empty package_index counts as none, so the 20x30 photo lands here and not in the bulk
        // section.
        QCOMPARE(s[1].lines, (QStringList{"• 10x15 (пенокартон, мат) × 24 шт — 960 ₽",
                                          "• 20x30 (фото) × 5 шт — 250 ₽"}));
        QCOMPARE(s[1].formats, (QList<Qt::TextFormat>{Qt::PlainText, Qt::PlainText}));
        QCOMPARE(s[2].lines, (QStringList{"• A3 × 2 шт — 3 000 ₽", "• A4 × 1 шт — 0 ₽"}));
        // Packages are ordered as text: "1.10" comes before "1.2" because '1' sorts before '2'.
        // Within a package the items keep manifest order, and the name comes from its first item,
        // so "later name" does not appear.
        QCOMPARE(s[3].lines, (QStringList{"<b>• 1.10</b>", OPT + "10x15 × 3 шт — 90 ₽", "<b>• 1.2 Иванова Аня</b>",
                                          OPT + "15x20 × 1 шт — 70 ₽", OPT + "10x15 × 4 шт — 80 ₽",
                                          "<b>• 2.1 Петров Петя</b>", OPT + "10x15 × 2 шт — 100 ₽"}));

        // The 5 and the 1 belong to the two items without a section: they are shown nowhere but
        // still count. The null price adds nothing, and neither does the old total of 7.
        const qint64 sum = 100 + 12345 + 960 + 70 + 3000 + 250 + 90 + 80 + 5 + 1;
        QCOMPARE(CA::total_label(d)->text(), QStringLiteral("ИТОГО: 16 901 ₽"));
        QCOMPARE(sum, qint64(16901));
        QCOMPARE(d.order_info["price_total"], Json(sum));
        // No button has been pressed yet: opening the dialog is enough to store the total, and the
        // items stay as they were.
        QCOMPARE(core::load_manifest(_folder)["price_total"], Json(sum));
        QCOMPARE(core::load_manifest(_folder)["items"], manifest["items"]);
        QCOMPARE(d.windowTitle(), QStringLiteral("Расчёт стоимости заказа"));
        QVERIFY(d.isModal());
    }

    // Items are given as JSON text, so a row can simply leave keys out.
    void book_lines_data()
    {
        QTest::addColumn<QByteArray>("item");
        QTest::addColumn<QStringList>("lines");
        // Missing keys differ: format, package and lamination show a dash, while spreads fall back
        // to matte and the layer to 1 мм.
        QTest::newRow("defaults") << QByteArray(R"({"type": "book"})")
                                  << QStringList{"<b>• — × 0 книг (0 разворотов) — 0 ₽</b>",
                                                 options("—", "Матовая", "—", "1 мм")};
        QTest::newRow("one book, glossy spreads") << QByteArray(
            R"({"type": "book", "format": "26x26", "books_count": 1, "spreads_count": 1, "spread_type": "glossy", "material": "1mm", "total_price": 900})")
                                                  << QStringList{
                                                         "<b>• 26x26 × 1 книга (1 разворотов) — 900 ₽</b>",
                                                         options("—", "Глянцевая", "—", "1 мм")};
        // A key with no known name is passed through unchanged, so "2mm" gets no space as "1mm"
        // would. The count 21 takes the singular form, like 1.
        QTest::newRow("unknown keys shown as stored")
            << QByteArray(
                   R"({"type": "book", "books_count": 21, "package": "gold", "lamination_type": "soft", "material": "2mm"})")
            << QStringList{"<b>• — × 21 книга (0 разворотов) — 0 ₽</b>",
                           options("gold", "Матовая", "soft", "2mm")};
        // 22 takes the same word form as 2 to 4.
        QTest::newRow("22 and 111 books") << QByteArray(R"({"type": "book", "books_count": 22, "package": "maximum"})")
                                          << QStringList{"<b>• — × 22 книги (0 разворотов) — 0 ₽</b>",
                                                         options("Максимальный", "Матовая", "—", "1 мм")};
        // Book lines are rich text, so values are escaped before they are put between the tags.
        QTest::newRow("markup in a value shows as typed")
            << QByteArray(R"({"type": "book", "format": "<i>21</i>", "package": "a&b"})")
            << QStringList{"<b>• &lt;i&gt;21&lt;/i&gt; × 0 книг (0 разворотов) — 0 ₽</b>",
                           options("a&amp;b", "Матовая", "—", "1 мм")};
    }
    // The parse result is dereferenced directly, so each row must hold valid JSON.
    void book_lines()
    {
        QFETCH(QByteArray, item);
        QFETCH(QStringList, lines);
        Json m = {{"items", Json::array({*core::json_parse(item)})}, {"price_total", 0}};
        OrderCalcDialog d(nullptr, _folder, m);
        // value(0) yields an empty Section when there is none, so a missing box fails the
        // comparison instead of reading out of range.
        QCOMPARE(sections(d).value(0).lines, lines);
    }

    // No item here has a price, and each counts as 0. Plain photo lines show tags as typed, while
    // package headings, being rich text, need their names escaped.
    void photo_and_bulk_edge_lines()
    {
        Json m = {
            {"items", Json::array({
                          {{"type", "photo"}, {"format", "<b>10x15</b>"}, {"quantity", 1}},
                          {{"type", "photo"}, {"package_index", "10.1"}, {"format", "10x15"}, {"quantity", 1}},
                          {{"type", "photo"}, {"package_index", "1.2"}, {"package_name", "<Школа & Ко>"}, {"quantity", 1}},
                      })}};
        OrderCalcDialog d(nullptr, _folder, m);
        const QList<Section> s = sections(d);
        QCOMPARE(s[0].lines, QStringList{"• <b>10x15</b> (фото) × 1 шт — 0 ₽"}); // plain text: shows the tags
        // Text order again: "1.2" precedes "10.1" because '.' sorts before '0', although 10.1
        // comes first in the manifest.
        QCOMPARE(s[1].lines, (QStringList{"<b>• 1.2 &lt;Школа &amp; Ко&gt;</b>", OPT + "— × 1 шт — 0 ₽",
                                          "<b>• 10.1</b>", OPT + "10x15 × 1 шт — 0 ₽"}));
        QCOMPARE(CA::total_label(d)->text(), QStringLiteral("ИТОГО: 0 ₽"));
    }

    void only_bulk_items_give_only_the_bulk_section()
    {
        Json m = {{"items", Json::array({{{"type", "photo"}, {"package_index", "1.1"}, {"total_price", 10}}})}};
        OrderCalcDialog d(nullptr, _folder, m);
        QCOMPARE(titles(d), QStringList{"🏫 Большая загрузка"});
    }

    void buttons_end_the_dialog_and_cancel_keeps_the_new_total()
    {
        open_with({{"items", Json::array({{{"type", "canvas"}, {"total_price", 1500}}})}, {"price_total", 99}});
        {
            // The inner scope destroys this dialog before the folder is opened a second time.
            OrderCalcDialog d(nullptr, _folder); // reads the folder itself
            QCOMPARE(CA::btn_send(d)->text(), QStringLiteral("📤 Отправить в печать"));
            QCOMPARE(CA::btn_send(d)->property("class").toString(), QStringLiteral("primary"));
            QSignalSpy rejected(&d, &QDialog::rejected);
            CA::btn_cancel(d)->click();
            QCOMPARE(rejected.size(), 1);
        }
        // Cancel does not bring back the old 99: the total was stored on opening.
        QCOMPARE(core::load_manifest(_folder)["price_total"], Json(1500));
        OrderCalcDialog d(nullptr, _folder);
        QSignalSpy accepted(&d, &QDialog::accepted);
        testsupport::Boxes boxes;
        CA::btn_send(d)->click();
        QCOMPARE(accepted.size(), 1);
        QVERIFY(boxes.seen.isEmpty());
    }

    // The price is raw JSON that is spliced into the file, so its exact spelling reaches the
    // parser. The second column is how the message should quote it; text loses its quotes.
    void total_that_is_no_whole_number_blocks_the_send_data()
    {
        QTest::addColumn<QByteArray>("price");
        QTest::addColumn<QString>("shown");
        QTest::newRow("fraction") << QByteArray("12.5") << "12.5";
        QTest::newRow("text") << QByteArray("\"1500\"") << "1500";
        QTest::newRow("true") << QByteArray("true") << "true";
        // This is 2^64 - 1: it fits an unsigned 64-bit integer but exceeds the signed maximum of
        // 9223372036854775807.
        QTest::newRow("past the 64-bit range") << QByteArray("18446744073709551615") << "18446744073709551615";
    }
    void total_that_is_no_whole_number_blocks_the_send()
    {
        QFETCH(QByteArray, price);
        QFETCH(QString, shown);
        // Written as bytes and not through save_manifest, so the file can be compared byte for
        // byte later. The good item alone sums to 100, the same as the stored total, so the total
        // by itself could not reveal a partial write.
        const QByteArray file = "{\"items\": [{\"type\": \"photo\", \"total_price\": 100}, {\"type\": \"photo\", "
                                "\"folder_name\": \"photo_002\", \"total_price\": "
                                + price + "}], \"price_total\": 100}";
        testsupport::write_file(core::manifest_path(_folder), file);
        OrderCalcDialog d(nullptr, _folder);
        QCOMPARE(CA::total_label(d)->text(), QStringLiteral("ИТОГО: —"));
        QCOMPARE(testsupport::read_file(core::manifest_path(_folder)), file); // no partial total written

        testsupport::Boxes boxes;
        QSignalSpy accepted(&d, &QDialog::accepted);
        CA::btn_send(d)->click();
        QCOMPARE(accepted.size(), 0);
        QCOMPARE(boxes.last_title(), QStringLiteral("Ошибка"));
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
        // The message names the offending item by its folder_name, here the second item and not
        // the valid first one.
        QCOMPARE(boxes.last_text(), QStringLiteral("Стоимость позиции «photo_002» записана не целым числом рублей (%1).\n"
                                                   "Такой заказ нельзя отправить: соберите его заново.")
                                        .arg(shown));
    }

    // 1500.0 has no fractional part and is accepted, unlike 12.5. No manifest was saved
    // beforehand, so the dialog also has to create the file.
    void whole_float_total_counts_as_roubles()
    {
        OrderCalcDialog d(nullptr, _folder, Json{{"items", Json::array({{{"type", "photo"}, {"total_price", 1500.0}}})}});
        QCOMPARE(CA::total_label(d)->text(), QStringLiteral("ИТОГО: 1 500 ₽"));
        QCOMPARE(core::load_manifest(_folder)["price_total"], Json(1500));
    }

    void total_that_cannot_be_written_blocks_the_send()
    {
        open_with({{"items", Json::array({{{"type", "photo"}, {"total_price", 700}}})}, {"price_total", 1}});
        const QString tmp = core::manifest_path(_folder) + ".tmp";
        // A directory occupies the temporary name that the save needs, which makes the write fail.
        // The name has to match the one save_manifest uses, or nothing would be blocked.
        QVERIFY(QDir().mkpath(tmp)); // the manifest cannot be replaced
        // Set up before the dialog, so that a message raised while opening would be noticed as
        // well.
        testsupport::Boxes boxes;
        OrderCalcDialog d(nullptr, _folder);
        QCOMPARE(CA::total_label(d)->text(), QStringLiteral("ИТОГО: 700 ₽"));
        // The total in memory is already 700 while the file still holds 1; the failure is reported
        // only when the user tries to send.
        QCOMPARE(d.order_info["price_total"], Json(700));
        QVERIFY(boxes.seen.isEmpty()); // it opens quietly

        QSignalSpy accepted(&d, &QDialog::accepted);
        CA::btn_send(d)->click();
        QCOMPARE(accepted.size(), 0);
        QCOMPARE(boxes.last_title(), QStringLiteral("Ошибка"));
        QVERIFY2(boxes.last_text().startsWith(QStringLiteral("Не удалось записать итог заказа в manifest.json:\n")),
                 qPrintable(boxes.last_text()));
        QVERIFY(boxes.last_text().size() > 48); // a reason follows
        QCOMPARE(core::load_manifest(_folder)["price_total"], Json(1));

        // Once the way is clear, the next press writes the total and goes on.
        QVERIFY(QDir(tmp).removeRecursively());
        // The same dialog retries the write on each press, so it need not be reopened. The spy
        // counts both presses, and only this one adds to it.
        CA::btn_send(d)->click();
        QCOMPARE(accepted.size(), 1);
        QCOMPARE(core::load_manifest(_folder)["price_total"], Json(700));
    }
};

// Supplies main() with the QApplication that the widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestOrderCalcDialog)
#include "test_order_calc_dialog.moc"

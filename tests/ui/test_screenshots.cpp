// Renders each themed widget group in both themes. With VELLUMO_SCREENSHOT_DIR set the images are
// saved there (scripts/screenshots runs this under Xvfb on a real X server); either way each image
// must show more than one colour, so a group that paints nothing fails.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>

#include "fake_service.h"
#include "fixtures.h"
#include "message_boxes.h"
#include "core/photo_prices.h"
#include "core/prices.h"
#include "ui/animated_widgets.h"
#include "ui/big_order_tab.h"
#include "ui/file_dialog.h"
#include "ui/dialogs.h"
#include "ui/floating_bar.h"
#include "ui/icons.h"
#include "ui/photo_delegate.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_model.h"
#include "ui/canvas_tab.h"
#include "ui/photo_tab.h"
#include "ui/main_window.h"
#include "ui/style.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_send_dialog.h"
#include "ui/orders_tab.h"
#include "core/client_config.h"
#include "core/order_manifest.h"
#include <QTableWidget>
#include "rename_tab_access.h"

#include "checkout_access.h"

using SA = ui::OrderSendDialogTestAccess;
using TA = ui::OrdersTabTestAccess;
using namespace ui;

namespace {

// Compares a sparse grid of pixels, each third column of each third row, with the top left one and
// stops at the first that differs. A line one pixel wide can fall between the samples: at x = 4 it
// is missed, because 3 and 6 are read.
bool _has_several_colours(const QImage &img)
{
    // A null image has no pixel at 0, 0 to compare with, so it counts as having painted nothing.
    if (img.isNull())
        return false;
    const QRgb first = img.pixel(0, 0);
    for (int y = 0; y < img.height(); y += 3)
        for (int x = 0; x < img.width(); x += 3)
            if (img.pixel(x, y) != first)
                return true;
    return false;
}

// Returns a window without a parent, so the caller must delete it; everything inside belongs to it
// through the central widget and the layouts. Nothing is shown here, since _check does that.
QWidget *_controls_window()
{
    auto *mw = new QMainWindow;
    auto *central = new QWidget;
    auto *v = new QVBoxLayout(central);
    auto *buttons = new QHBoxLayout;
    v->addLayout(buttons);
    // The empty entry gives the plain button that no style class touches, so its look can be
    // compared with the three classes beside it.
    for (const char *cls : {"", "primary", "secondary", "tertiary"}) {
        auto *b = new QPushButton(QStringLiteral("Кнопка %1").arg(QLatin1String(cls)));
        // Tests the first character, which is the terminating zero for the empty entry.
        if (*cls)
            apply_button_class(b, QString::fromLatin1(cls));
        buttons->addWidget(b);
    }
    auto *off = new QPushButton(QStringLiteral("Недоступна"));
    // The same class as an enabled button in this row, so the picture shows the disabled state
    // next to the normal one.
    apply_button_class(off, QStringLiteral("primary"));
    off->setEnabled(false);
    buttons->addWidget(off);

    auto *labels = new QHBoxLayout;
    v->addLayout(labels);
    for (const char *cls : {"title", "stats", "hint", "status"}) {
        auto *l = new QLabel(QStringLiteral("Метка %1").arg(QLatin1String(cls)));
        apply_label_class(l, QString::fromLatin1(cls));
        labels->addWidget(l);
    }

    auto *inputs = new QHBoxLayout;
    v->addLayout(inputs);
    inputs->addWidget(new QLineEdit(QStringLiteral("Текст")));
    auto *check = new QCheckBox(QStringLiteral("Флажок"));
    check->setChecked(true);
    inputs->addWidget(check);
    inputs->addWidget(new QRadioButton(QStringLiteral("Выбор")));
    auto *progress = new QProgressBar;
    // The default range is 0 to 100, so 40 leaves both the filled part and the empty groove in the
    // picture.
    progress->setValue(40);
    inputs->addWidget(progress);
    auto *combo = new QComboBox;
    combo->addItem(QStringLiteral("10x15"));
    inputs->addWidget(combo);

    // Two pages are the least that show a selected and an unselected tab together.
    auto *tabs = new QTabWidget;
    tabs->addTab(new QWidget, QStringLiteral("Фотокниги"));
    tabs->addTab(new QWidget, QStringLiteral("Фотопечать"));
    v->addWidget(tabs);

    auto *row = new QHBoxLayout;
    v->addLayout(row);
    for (int i = 0; i < 2; ++i) {
        auto *folder = new FolderPulseButton(i);
        folder->setFixedSize(180, 200);
        folder->setIcon(load_icon(QStringLiteral("folder_thin"), 96, QStringLiteral("#1473e6")));
        // Index 0 gets 10x15 and index 1 gets 15x21.
        folder->setText(i ? QStringLiteral("15x21") : QStringLiteral("10x15"));
        row->addWidget(folder);
    }
    for (const char *name : {"edit-3", "check-circle", "send", "rotate-ccw", "wallet", "logout"}) {
        auto *l = new QLabel;
        l->setPixmap(load_icon(QString::fromLatin1(name), 32, QStringLiteral("#e0e0e0")).pixmap(32, 32));
        row->addWidget(l);
    }
    mw->setCentralWidget(central);
    mw->resize(1000, 600);
    // A child of the central widget that is not put in its layout, so it lies over the other
    // controls and takes no room from them.
    auto *bar = new FloatingBar(central);
    auto *send = new PulseButton(QStringLiteral("  В заказ"));
    apply_button_class(send, QStringLiteral("primary"));
    bar->addWidget(send);
    bar->addWidget(new QPushButton(QStringLiteral("Ещё")));
    bar->add_handle();
    bar->show();
    return mw;
}

} // namespace

// Qt Test runs each test once for each row of its _data slot, here once per theme. A test sets the
// theme, prepares the files and service answers its widgets read, brings the widgets into a state
// and hands them to _check. The theme ends every image name, so the dark and light runs do not
// overwrite each other. The application's theme, the file dialog hooks and the service outlive a
// single run, so each test sets the theme first, and the hooks are cleared after use.
class TestScreenshots : public QObject {
    Q_OBJECT

    QString _dir = qEnvironmentVariable("VELLUMO_SCREENSHOT_DIR");
    // One for the whole run: the program reads the service's address once.
    std::unique_ptr<testsupport::FakeService> _service;

    // Starts the service on the first call and publishes its address in the environment. As the
    // address is read once, a test has to call this before its first request to the service. Later
    // calls return the same server, so that address stays good for the whole run.
    testsupport::FakeService &_fake_service()
    {
        if (!_service) {
            _service = std::make_unique<testsupport::FakeService>();
            qputenv("VELLUMO_API_BASE", _service->base_url().toUtf8());
        }
        return *_service;
    }

    // Shows the widget, waits for it to reach the screen, renders it and checks the result. The
    // widget stays shown and still belongs to the caller. A failed check returns from this helper
    // only, so the calling test goes on to its next step, although it is already marked as failed.
    void _check(QWidget *w, const QString &name)
    {
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // Lets events posted while the window appeared, such as layout requests, run before the
        // picture is taken.
        QCoreApplication::processEvents();
        // Has the widget paint itself into a pixmap instead of copying the screen, so windows
        // lying on top do not matter.
        const QImage img = w->grab().toImage();
        // Checked before saving, so a picture of one flat colour is not written to the directory.
        QVERIFY2(_has_several_colours(img), qPrintable(name));
        if (!_dir.isEmpty()) {
            // Creates missing parent directories too, and succeeds when the directory is already
            // there.
            QDir().mkpath(_dir);
            QVERIFY(img.save(_dir + QLatin1Char('/') + name + QStringLiteral(".png")));
        }
    }

private Q_SLOTS:
    // The other _data slots call this one, so a row added here reaches every test of the class.
    void groups_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << QStringLiteral("dark");
        QTest::newRow("light") << QStringLiteral("light");
    }

    void groups()
    {
        QFETCH(QString, theme);
        apply_theme(qApp, theme);

        // Keeps the window alive, and on screen, until the end of the test.
        std::unique_ptr<QWidget> controls(_controls_window());
        _check(controls.get(), QStringLiteral("controls_") + theme);

        // Declared before the view, so it is destroyed after it and the view never holds a dead
        // model.
        PhotoModel model;
        // The items cover the different tile cases: a landscape and a portrait picture, a file
        // without an icon, a header, a separator and a placeholder. The icons are filled in here
        // from plain pixmaps, so the two paths need not exist.
        TileItem renamed = TileItem::file(QStringLiteral("/x/001-01.jpg"), QStringLiteral("001-01.jpg"), true);
        QPixmap landscape(160, 120);
        landscape.fill(QColor(200, 120, 60));
        renamed.icon = QIcon(landscape);
        TileItem cover = TileItem::file(QStringLiteral("/x/001-00.jpg"), QStringLiteral("001-00.jpg"), false);
        QPixmap portrait(120, 160);
        portrait.fill(QColor(60, 140, 200));
        cover.icon = QIcon(portrait);
        cover.book = 1;
        cover.is_cover = true;
        model.set_viewport_width(560);
        model.set_items({TileItem::header(QStringLiteral("Книга 1")), renamed, cover,
                         TileItem::file(QStringLiteral("/x/002.jpg"), QStringLiteral("002.jpg"), false), TileItem::separator(),
                         TileItem::placeholder()});
        QListView view;
        view.setViewMode(QListView::IconMode);
        view.setResizeMode(QListView::Adjust);
        // Icon mode lets the user drag items about by default; this holds the tiles in their
        // places.
        view.setMovement(QListView::Static);
        view.setWrapping(true);
        view.setModel(&model);
        // The view does not take ownership of a delegate, so the parent is what deletes it.
        auto *delegate = new PhotoDelegate(&view);
        delegate->set_allow_clone(true);
        view.setItemDelegate(delegate);
        view.resize(600, 520);
        _check(&view, QStringLiteral("tiles_") + theme);

        // One long and one short identifier, to show how the rows cope with both.
        HwidLimitDialog limit({{QStringLiteral("9f3a0c11e1b27d"), QStringLiteral("Студия")},
                               {QStringLiteral("abc123"), QStringLiteral("Ноутбук")}});
        _check(&limit, QStringLiteral("device_limit_") + theme);
        HwidMismatchDialog mismatch;
        _check(&mismatch, QStringLiteral("device_mismatch_") + theme);
        UpdateProgressDialog update(QStringLiteral("2.1.0"));
        // 5 MiB of 20 MiB, a quarter.
        update.set_progress(5242880, 20971520);
        _check(&update, QStringLiteral("update_") + theme);

        PhotoGroupWidget group(QStringLiteral("10x15"), QStringLiteral("10x15 · 4 фото"), 3);
        // The caption above is fixed text that already says four photos, so four paths are added
        // to agree with it.
        group.add_tiles({QStringLiteral("/a/1.jpg"), QStringLiteral("/a/2.jpg"), QStringLiteral("/a/3.jpg"),
                         QStringLiteral("/a/4.jpg")});
        // The height is asked for after the tiles are in, so that it allows for them.
        group.resize(640, group.sizeHint().height());
        _check(&group, QStringLiteral("group_") + theme);
    }

    // The bulk order tab at its start screen and with a copied establishment in its table.
    void bulk_tab_data() { groups_data(); }
    // Prepares prices and a folder tree, then clicks the real button and lets the tab do its work
    // on those files. The first picture is taken before the click and the second after it.
    void bulk_tab()
    {
        QFETCH(QString, theme);
        apply_theme(qApp, theme);
        testsupport::TempHome home;
        testsupport::FakeService &service = _fake_service();
        // The answer must be in place before the prices are loaded below.
        service.set_json("GET", "/api/photo-prices",
                         {{"prices",
                           {{{"format", "10x15"}, {"material", "none"}, {"price_per_unit", 20}},
                            {{"format", "20x30"}, {"material", "none"}, {"price_per_unit", 90}}}}});
        core::load_photo_prices(5, true);
        const QString root = home.path() + QStringLiteral("/Школа 12");
        // Each path is class, person, format, file: three people in two classes, one of them with
        // two photos. The 20x30 folder is spelled with the Cyrillic letter U+0445, while the price
        // list above has a Latin x.
        for (const QString &f : {QStringLiteral("/1А/Иванов Пётр/10x15/1.jpg"), QStringLiteral("/1А/Иванов Пётр/10x15/2.jpg"),
                                 QStringLiteral("/1А/Смирнова Ольга/20\u0445"
                                                "30/1.jpg"),
                                 QStringLiteral("/2Б/Кузнецов Илья/10x15/1.jpg")})
            QVERIFY(testsupport::make_jpeg(root + f, 16, 12));
        // The hook answers with the tree's root instead of opening a dialog. It holds root by
        // reference, so it must be removed before this function ends.
        set_file_dialog_hook([&](const FileDialogRequest &) { return root; });
        testsupport::Boxes boxes;

        QMainWindow window;
        auto *tab = new BigOrderTab;
        window.setCentralWidget(tab);
        window.resize(1200, 760);
        _check(&window, QStringLiteral("bulk_idle_") + theme);
        // Looked up by object name, so renaming the button in the tab breaks this step.
        QTest::mouseClick(tab->findChild<QWidget *>(QStringLiteral("btn_format_big_order")), Qt::LeftButton);
        // There is no wait between the click and this check, so the box must have come up by the
        // time the click returns.
        QCOMPARE(boxes.last_title(), QStringLiteral("Готово"));
        _check(&window, QStringLiteral("bulk_view_") + theme);
        set_file_dialog_hook({});
    }

    // The photobook tab in each of its views: start screen, pages before renaming, renaming,
    // finished books with options, statistics and price, and a ready job in the prepared view.
    void book_tab_data() { groups_data(); }
    void book_tab()
    {
        QFETCH(QString, theme);
        apply_theme(qApp, theme);
        testsupport::TempHome home;
        testsupport::FakeService &service = _fake_service();
        // Both packages include the only option, so the one price for it serves either choice.
        service.set_json("GET", "/api/prices", core::Json::parse(R"({
            "formats": [{"format": "21x21", "cover_price": 900, "spread_price": 150},
                        {"format": "26x26", "cover_price": 1200, "spread_price": 200}],
            "options": [{"option_id": "box", "name": "Коробка", "price": 300}],
            "packages": {"minimal": {"box": true}, "medium": {"box": true}}})"));
        core::load_prices(5, true);
        testsupport::Boxes boxes;
        boxes.answer = QMessageBox::Yes;
        QStringList chosen;
        // The hook reads chosen at the moment a dialog would open. The walk below gets the same
        // list, and so decides which files the tab receives at each step.
        set_open_files_hook([&chosen](const FileDialogRequest &) { return chosen; });

        QMainWindow window;
        auto *tab = new RenameTab;
        window.setCentralWidget(tab);
        window.resize(1280, 800);
        // Names a picture after the view and the theme, for example books_idle_dark.
        auto shot = [&](const QString &name) {
            // Waits up to 20 seconds for running work to end, as a picture taken earlier would
            // show a half-finished view.
            QTRY_VERIFY_WITH_TIMEOUT(!ui::BaseTabTestAccess::progress(*tab), 20000);
            _check(&window, QStringLiteral("books_") + name + QLatin1Char('_') + theme);
        };
        shot(QStringLiteral("idle"));

        testsupport::walk_book_views(*tab, home.path(), chosen, shot);
        set_open_files_hook({});
    }

    // Checkout: the cost dialog with every kind of batch, the send dialog ready, sending and failed,
    // and the my-orders tab with its rows and one opened order.
    void checkout_data() { groups_data(); }
    void checkout()
    {
        QFETCH(QString, theme);
        apply_theme(qApp, theme);
        testsupport::TempHome home;
        // The history file further down lies in a folder named after this client id, so the two
        // must stay equal.
        core::save_client_data({{"client_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"fio", "Иванова Анна Петровна"}});
        const QString folder = home.data_dir() + QStringLiteral("/orders/order_001");
        // Filler bytes give the order folder some size; they do not form a real JPEG.
        QVERIFY(testsupport::write_file(folder + QStringLiteral("/photo_001/10x15 фото/a.jpg"), QByteArray(250000, 'a')));
        // The two lines with package_index 1.2 belong together, and only the first carries the
        // package's name. The lines add up to 12345 + 960 + 3000 + 70 + 80 = 16455, while
        // price_total is 0.
        const core::Json manifest = core::Json::parse(R"({"items": [
            {"type": "book", "format": "21x21", "books_count": 3, "spreads_count": 30, "package": "medium",
             "lamination_type": "glossy", "spread_type": "matte", "material": "0.5mm", "total_price": 12345},
            {"type": "photo", "format": "10x15", "material": "foam", "paper_type": "fuji_lustre", "quantity": 24, "total_price": 960},
            {"type": "canvas", "format": "A3", "quantity": 2, "total_price": 3000},
            {"type": "photo", "package_index": "1.2", "package_name": "Иванова Аня", "format": "15x20", "quantity": 1, "total_price": 70},
            {"type": "photo", "package_index": "1.2", "format": "10x15", "quantity": 4, "total_price": 80}],
            "price_total": 0})");
        QVERIFY(core::save_manifest(folder, manifest));
        testsupport::Boxes boxes;

        OrderCalcDialog calc(nullptr, folder);
        _check(&calc, QStringLiteral("checkout_cost_") + theme);

        OrderSendDialog send(nullptr, folder);
        SA::order_name_edit(send)->setText(QStringLiteral("Выпускной 11А"));
        _check(&send, QStringLiteral("checkout_send_idle_") + theme);
        // The sending and failed states are reached by calling the dialog's handlers directly, so
        // no upload has to run and the pictures do not depend on timing.
        SA::on_progress(send, QStringLiteral("upload"), 2, 7);
        _check(&send, QStringLiteral("checkout_send_progress_") + theme);
        SA::on_error(send, QStringLiteral("Server error 500: disk full"));
        _check(&send, QStringLiteral("checkout_send_error_") + theme);

        // The first order has a discount: 10000 less 10 percent is 9000, which is also the sum of
        // its items. Its comment holds angle brackets and an ampersand, characters that rich text
        // would read as markup. The second order has no name, and the dates come both with an
        // offset and in UTC.
        const core::Json history = core::Json::parse(R"({"orders": [
            {"order_id": 101, "order_name": "Выпускной 11А", "comment": "Пожалуйста, <побыстрее> & аккуратно",
             "date": "2026-03-05T14:07:00+03:00", "price_total": 9000, "price_total_base": 10000, "client_discount": 10,
             "items": [{"type": "book", "format": "21x21", "books_count": 3, "spreads_count": 30, "total_price": 7000},
                       {"type": "photo", "format": "10x15", "quantity": 250, "total_price": 1000},
                       {"type": "canvas", "format": "A3", "quantity": 2, "total_price": 1000}]},
            {"order_id": 100, "date": "2026-02-11T09:30:00Z", "price_total": 2400,
             "items": [{"type": "photo", "format": "15x20", "quantity": 60, "total_price": 2400}]},
            {"order_id": 99, "order_name": "Свадьба", "date": "2025-12-20T18:00:00Z", "price_total": 5600,
             "items": [{"type": "book", "format": "26x26", "books_count": 1, "spreads_count": 12, "total_price": 5600}]}]})");
        // The history comes from the account's cache, as it does before the first sync.
        QVERIFY(testsupport::write_file(
            home.data_dir() + QStringLiteral("/galleries/0f8fad5b-d9cb-469f-a165-70867728950e/orders_history.json"),
            core::json_dump(history)));
        QMainWindow window;
        auto *tabs = new QTabWidget;
        auto *tab = new OrdersTab;
        tabs->addTab(tab, QStringLiteral("📊 Мои заказы"));
        window.setCentralWidget(tabs);
        window.resize(1200, 700);
        // Emits the signal a click on row 0, column 7 would send, without having to work out where
        // that cell lies on screen.
        Q_EMIT TA::table(*tab)->cellClicked(0, 7);
        _check(&window, QStringLiteral("checkout_orders_") + theme);
        TA::period_combo(*tab)->setCurrentIndex(1); // nothing sent today
        _check(&window, QStringLiteral("checkout_orders_empty_") + theme);
    }

    // The photo print and canvas tabs in the main window at their start screens, then with two
    // format groups whose thumbnails have arrived; the photo print tab also with options chosen.
    void print_tabs_data() { groups_data(); }
    void print_tabs()
    {
        QFETCH(QString, theme);
        apply_theme(qApp, theme);
        testsupport::TempHome home;
        testsupport::FakeService &service = _fake_service();
        // Two formats, each with and without the foam material, so choosing foam later finds a
        // price for both groups.
        const core::Json photo = core::Json::array(
            {core::Json{{"format", "10x15"}, {"material", "none"}, {"price_per_unit", 30}},
             core::Json{{"format", "10x15"}, {"material", "foam"}, {"price_per_unit", 90}},
             core::Json{{"format", "20x30"}, {"material", "none"}, {"price_per_unit", 60}},
             core::Json{{"format", "20x30"}, {"material", "foam"}, {"price_per_unit", 150}}});
        service.set_json("GET", "/api/photo-prices", core::Json{{"prices", photo}});
        // Only A4 has a price here, while the canvas run below also opens an A2 group.
        service.set_json("GET", "/api/canvas-prices",
                         core::Json{{"prices", core::Json::array({core::Json{{"format", "A4"}, {"price_per_unit", 1500}}})}});
        core::load_photo_prices(5, true);
        core::save_client_data({{"client_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"fio", "Иванова Анна"}});
        // The path ends in the client id saved just above; with another id this answer would not
        // be found.
        service.set_json("GET", "/api/client/0f8fad5b-d9cb-469f-a165-70867728950e", {{"balance", 1500}});
        QList<QStringList> answers;
        for (const QString &folder : {QStringLiteral("/Свадьба"), QStringLiteral("/Отпуск")}) {
            QStringList files;
            for (int i = 1; i <= 4; ++i) {
                files.append(home.path() + folder + QStringLiteral("/IMG_%1.jpg").arg(i));
                // Odd numbers are orange and even ones blue, so neighbouring thumbnails can be
                // told apart.
                QVERIFY(testsupport::make_jpeg(files.last(), 120, 80, i % 2 ? QColor(200, 120, 60) : QColor(60, 140, 200)));
            }
            answers.append(files);
        }
        // An empty list counts as not shown. Without that test all_of would be true for no tiles
        // at all, and the wait could end before the first tile exists.
        auto all_shown = [](QWidget *tab) {
            const auto tiles = tab->findChildren<PhotoTileWidget *>();
            return !tiles.isEmpty()
                   && std::all_of(tiles.begin(), tiles.end(), [](PhotoTileWidget *t) { return !t->pixmap().isNull(); });
        };
        testsupport::Boxes boxes;
        MainWindow window;
        // Leaves a maximised state, if there is one, so that the size set next takes effect.
        window.showNormal();
        window.resize(1440, 900);
        // The first format is picked with the start screen's button, the second with the button in
        // the bottom bar.
        const std::pair<QString, QStringList> tabs[] = {
            {QStringLiteral("photo"), {QStringLiteral("10x15"), QStringLiteral("20x30")}},
            {QStringLiteral("canvas"), {QStringLiteral("A4"), QStringLiteral("A2")}}};
        for (const auto &[kind, formats] : tabs) {
            // A fresh copy for each tab: the first click takes the first folder's files, the
            // second click the other folder's, and any further request gets an empty list, as if
            // the user had cancelled.
            QList<QStringList> queue = answers;
            set_open_files_hook([&](const FileDialogRequest &) { return queue.isEmpty() ? QStringList() : queue.takeFirst(); });
            window.switch_to(kind);
            QWidget *tab = window.tabs->currentWidget();
            _check(&window, kind + QStringLiteral("_idle_") + theme);
            QTest::mouseClick(tab->findChild<QWidget *>(QStringLiteral("btn_format_") + formats[0]), Qt::LeftButton);
            QTest::mouseClick(tab->findChild<QWidget *>(QStringLiteral("btn_bottom_format_") + formats[1]), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(all_shown(tab), 60000);
            _check(&window, kind + QStringLiteral("_groups_") + theme);
            if (kind == QLatin1String("photo")) {
                for (QRadioButton *rb : tab->findChildren<QRadioButton *>())
                    if (rb->text() == QStringLiteral("Пенокартон 5 мм") || rb->text() == QStringLiteral("Fuji Lustre"))
                        rb->click();
                // Waits again, so that thumbnails redrawn because of the new options are in the
                // picture.
                QTRY_VERIFY_WITH_TIMEOUT(all_shown(tab), 60000);
                _check(&window, kind + QStringLiteral("_options_") + theme);
            }
            // The hook refers to this round's queue, which is gone once the round ends.
            set_open_files_hook({});
        }
        // Neither tab may have raised a message box on the way.
        QVERIFY(boxes.seen.isEmpty());
    }
};

QTEST_MAIN(TestScreenshots)
#include "test_screenshots.moc"

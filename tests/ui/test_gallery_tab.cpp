// The galleries tab offscreen: cards from the stored galleries, creation with the thumbnail
// worker, first and later shares against the fake service, order polling into the orders tree,
// the orders block, expiry, deletion, the click on an order row and the tab's end while a worker runs.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QScrollBar>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/client_config.h"
#include "core/decode_budget.h"
#include "core/fs_util.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "capture.h"
#include "fake_service.h"
#include "fixtures.h"
#include "held_job.h"
#include "message_boxes.h"
#include "service_test.h"
#include "platform/file_manager.h"
#include "ui/file_dialog.h"
#include "ui/gallery_create_dialog.h"
#include "ui/gallery_icon_loader.h"
#include "ui/gallery_sync.h"
#include "ui/gallery_tab.h"
#include "ui/photo_delegate.h"
#include "ui/photo_model.h"
#include "ui/style.h"

using core::Json;
using testsupport::FakeService;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

namespace ui {

// Drives a GalleryTab by mouse clicks and direct calls into its internals, then checks the outcome
// in its widgets, in the gallery store on disk and in the requests recorded by the fake service.
// The two access classes in namespace ui reach the members of the tab and of the creation dialog.
// Before a test starts, init() prepares account acc-1, a source folder and default replies; the
// test then stores records before it builds the tab, because building reads the store and starts a
// background pass over published galleries. Passes and icon reading end after the call that began
// them, so tests wait with QTRY macros, often on synced(), before they count anything.
class GalleryTabTestAccess {
public:
    static QListWidget *list(GalleryTab &t) { return t.gallery_list; }
    static QLabel *empty_hint(GalleryTab &t) { return t.gallery_empty_hint; }
    static QLabel *title(GalleryTab &t) { return t.workspace_title; }
    static QLabel *center_hint(GalleryTab &t) { return t.center_hint; }
    // The indicator has no text of interest here: tests read its state from the tooltip and its
    // colour from the start of the style sheet.
    static QLabel *sync(GalleryTab &t) { return t.label_sync_indicator; }
    static QPushButton *share(GalleryTab &t) { return t.btn_share; }
    static QPushButton *create(GalleryTab &t) { return t.btn_create; }
    static QPushButton *remove(GalleryTab &t) { return t.btn_delete_active; }
    static PhotoModel *model(GalleryTab &t) { return t.gallery_model; }
    static QTextEdit *client_info(GalleryTab &t) { return t.client_info_edit; }
    static QToolButton *orders_toggle(GalleryTab &t) { return t.orders_toggle; }
    static QVBoxLayout *orders_layout(GalleryTab &t) { return t.orders_layout; }
    static QLabel *orders_count(GalleryTab &t) { return t.label_orders_count; }
    // Maps a gallery's name to its token. Galleries stored without a token have no entry, so
    // contains() tells published from unpublished.
    static QHash<QString, QString> &tokens(GalleryTab &t) { return t._gallery_tokens; }
    static QHash<QString, QString> &folders(GalleryTab &t) { return t._gallery_folders; }
    // Keys are order ids in their JSON form, so the string id o1 is held as "o1" with the quotes
    // included. The reference is writable: one test inserts a key to make an order count as
    // copied.
    static QSet<QString> &processed(GalleryTab &t) { return t._processed_orders; }
    // Orders that could not be copied yet and are tried again at the next poll. An order in
    // neither this set nor the processed one is reported as still in progress when its row is
    // clicked.
    static QHash<QString, Json> &pending(GalleryTab &t) { return t._pending_orders; }
    static QTimer *orders_timer(GalleryTab &t) { return t._orders_timer; }
    static QTimer *cleanup_timer(GalleryTab &t) { return t._cleanup_timer; }
    // Returned as a QPointer so that a copy kept by the test turns null when the worker deletes
    // itself, even after the tab has gone.
    static QPointer<ThumbsWorker> worker(GalleryTab &t) { return t._thumbs_worker; }
    // Starts a pass over the published galleries and returns before the service has answered; wait
    // for synced() before looking at rows or requests. While a pass is under way a further call
    // adds no request.
    static void poll(GalleryTab &t) { t._sync_all_galleries_orders(); }
    // Unlike poll(), a call made while the gallery's pass is under way is remembered and leads to
    // one more pass afterwards.
    static void sync_current(GalleryTab &t) { t._sync_current_gallery_orders(); }
    // No gallery pass under way or waiting.
    static bool synced(GalleryTab &t) { return !t._sync->busy(); }
    static GalleryIconLoader *icons(GalleryTab &t) { return t._icons; }
    static QListView *view(GalleryTab &t) { return t.gallery_view; }
    // Calls the cleanup directly, so that tests need not wait for the 3600000 ms timer. It may run
    // a worker behind a modal box, but it has finished when it returns.
    static void expire(GalleryTab &t) { t._cleanup_expired_galleries_ui(); }
    // Adds a card without writing a store record, as for a gallery not yet published. The tests
    // count on the new card becoming the selected one, so a following click on share or delete
    // acts on it.
    static void add_card(GalleryTab &t, const QString &name, int days, const QString &folder)
    {
        t._add_gallery_card(name, days, folder);
    }
    static void select(GalleryTab &t, int row) { t.gallery_list->setCurrentRow(row); }
    static void click_order(GalleryTab &t, const Json &order) { t._on_order_clicked(order); }
    // Checks the product row (group, size) and sets its price.
    static void set_product(GalleryTab &t, const QString &group, const QString &size, double price)
    {
        // Group and size must match exactly, including the multiplication sign in "10×15". With no
        // match nothing is set and nothing is reported, so a misspelt size shows up only in a
        // later comparison.
        for (const auto &[g, s, check, spin] : t._product_fields)
            if (g == group && s == size) {
                check->setChecked(true);
                spin->setValue(price);
            }
    }
    // Gives the ticked products as "group/size=price" in the order of the panel's rows, not the
    // order of the stored record. A price of 25.0 prints as 25 and 1500.5 stays 1500.5.
    static QStringList checked(GalleryTab &t)
    {
        QStringList out;
        for (const auto &[g, s, check, spin] : t._product_fields)
            if (check->isChecked())
                out << QStringLiteral("%1/%2=%3").arg(g, s).arg(spin->value());
        return out;
    }
    static int product_rows(GalleryTab &t) { return int(t._product_fields.size()); }
    // Collects the buttons of the orders block from top to bottom. Labels are passed over, and so
    // are layout items without a widget, since qobject_cast of a null pointer gives null.
    static QList<QPushButton *> order_rows(GalleryTab &t)
    {
        QList<QPushButton *> out;
        for (int i = 0; i < t.orders_layout->count(); ++i)
            if (auto *b = qobject_cast<QPushButton *>(t.orders_layout->itemAt(i)->widget()))
                out << b;
        return out;
    }
    // Joins the texts of buttons and labels with '|', so one comparison covers the wording, the
    // order and the number of entries in the block.
    static QString orders_text(GalleryTab &t)
    {
        QStringList out;
        for (int i = 0; i < t.orders_layout->count(); ++i) {
            QWidget *w = t.orders_layout->itemAt(i)->widget();
            if (auto *b = qobject_cast<QPushButton *>(w))
                out << b->text();
            else if (auto *l = qobject_cast<QLabel *>(w))
                out << l->text();
        }
        return out.join('|');
    }
};

// Reaches the fields and buttons of the creation dialog, so a test can fill it in while it is
// modal without going through the folder picker.
class GalleryCreateDialogTestAccess {
public:
    // Sets both fields as given, without trimming: spaces around the name reach the dialog's own
    // checks, which some tests rely on.
    static void fill(GalleryCreateDialog &d, const QString &name, const QString &folder)
    {
        d.edit_name->setText(name);
        d.edit_folder->setText(folder);
    }
    static QPushButton *create(GalleryCreateDialog &d) { return d.btn_create; }
    static QPushButton *browse(GalleryCreateDialog &d) { return d.btn_browse; }
    static QLineEdit *name(GalleryCreateDialog &d) { return d.edit_name; }
    static QLineEdit *folder(GalleryCreateDialog &d) { return d.edit_folder; }
};

} // namespace ui

using A = ui::GalleryTabTestAccess;
using D = ui::GalleryCreateDialogTestAccess;

namespace {

// Lets expected JSON be written with single quotes instead of escaped double ones. Every
// apostrophe is replaced, so the text must hold none of its own; paths such as _src are joined on
// outside the call and stay untouched.
QByteArray q(const char *text) { return QByteArray(text).replace('\'', '"'); }
// Parses JSON written with single quotes, under the same rule that the text itself holds no
// apostrophe.
Json j(const QByteArray &text) { return Json::parse(QByteArray(text).replace('\'', '"').toStdString()); }

// Gives the UTC time the given number of seconds from now, with a Z suffix; a negative number
// gives a past time. Fractions of a second are cut off, so the result can lie up to a second
// earlier than asked, and tests leave a margin.
QString iso_in(qint64 secs)
{
    return QDateTime::currentDateTimeUtc().addSecs(secs).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + "Z";
}

// A copy of what one gallery card shows, so comparisons need not hold on to its widgets. An empty
// text means that the label was not found.
struct Card {
    QString date, days, days_style, tooltip;
    int bar = -1;
};

// Reads the card widget set on a list row. The date label is known by its object name and the days
// label by its leading ⏱; other labels are ignored. The row must exist and its widget must hold a
// progress bar, since neither is checked for null.
Card card_of(QListWidget *list, int row)
{
    Card c;
    QWidget *w = list->itemWidget(list->item(row));
    for (QLabel *l : w->findChildren<QLabel *>()) {
        if (l->objectName() == QLatin1String("galleryDate"))
            c.date = l->text();
        else if (l->text().startsWith(QStringLiteral("⏱"))) {
            c.days = l->text();
            c.days_style = l->styleSheet();
            c.tooltip = l->toolTip();
        }
    }
    c.bar = w->findChild<QProgressBar *>()->value();
    return c;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and pairs a slot with the one
// of the same name ending in _data, which supplies its rows. The fixture's own set-up slots hide
// those of ServiceTest, so they have to call them explicitly.
class TestGalleryTab : public testsupport::ServiceTest {
    Q_OBJECT
private Q_SLOTS:
    // The base set-up comes first, and the service pointer taken after it is kept for all tests.
    // The home folder is fetched in init() instead, anew for each test.
    void initTestCase()
    {
        ServiceTest::initTestCase();
        _svc = &service();
    }
    // Runs before each test and before each data row, so no row sees the store, handlers or
    // clipboard left by the one before. The base set-up must come first, because home() is used
    // straight after it.
    void init()
    {
        ServiceTest::init();
        _home = &home();
        Json rec = Json::object();
        // This id names the account's folder under galleries/, so _udir below has to change
        // together with it.
        rec["client_id"] = "acc-1";
        QVERIFY(core::save_client_data(rec));
        _udir = _home->data_dir() + QStringLiteral("/galleries/acc-1");
        _src = _home->path() + QStringLiteral("/Съёмка");
        QVERIFY(QDir().mkpath(_src));
        // Accepts an upload under any name. What was sent is checked later through the recorded
        // requests.
        _svc->set_prefix_handler("PUT", "/storage/", [](const RecordedRequest &) { return Reply::text(""); });
        const QString prefix = _svc->base_url() + QStringLiteral("/storage/");
        // Answers a request for an upload address with one on this same service: a body naming
        // IMG_1.jpg gets <base>/storage/IMG_1.jpg, which the PUT handler then takes. The body must
        // be JSON with a filename. Tests that publish register a reply for the exact create path
        // besides this prefix.
        _svc->set_prefix_handler("POST", "/api/gallery/", [prefix](const RecordedRequest &r) {
            Json reply = Json::object();
            reply["upload_url"] = (prefix + QString::fromStdString((*r.json())["filename"].get<std::string>())).toStdString();
            return Reply::json(reply);
        });
        // By default a published gallery has no orders, so the pass that starts with the tab
        // succeeds in tests that do not care about orders.
        _svc->set_prefix_handler("GET", "/api/gallery/",
                                 [](const RecordedRequest &) { return Reply::json(j("{'orders': [], 'count': 0}")); });
        _opened.clear();
        // Records the command instead of starting a file manager and reports success. The entry
        // reads like "xdg-open /path", which tests compare as a whole.
        platform::set_launcher([this](const QString &program, const QStringList &args, QString *) {
            _opened << program + QLatin1Char(' ') + args.join(QLatin1Char(' '));
            return true;
        });
        // A link copied by an earlier test must not satisfy a clipboard check in this one.
        QGuiApplication::clipboard()->clear();
    }
    // Both hooks are dropped after each test: the launcher refers to this object, and the file
    // dialog hook of one test refers to that test's local variables, which no longer exist by now.
    void cleanup()
    {
        platform::set_launcher({});
        ui::set_file_dialog_hook({});
        ServiceTest::cleanup();
    }

    void empty_store_shows_the_hint();
    void cards_from_the_stored_galleries();
    void card_texts_data();
    void card_texts();
    void creation_dialog_checks();
    void creation_makes_thumbnails_in_the_worker();
    void creation_names_the_photos_left_without_thumbnails();
    void first_share_publishes_stores_and_copies_the_link();
    void publication_box_stays_up_while_the_upload_runs();
    void later_share_sends_details_and_reselect_keeps_them();
    void share_failures_data();
    void share_failures();
    void first_share_names_the_photos_left_out_data();
    void first_share_names_the_photos_left_out();
    void poll_copies_orders_and_the_block_sums_them();
    void poll_leaves_orders_behind_links_pending();
    void orders_count_follows_the_block();
    void order_row_click_opens_only_a_copied_folder();
    void expiry_and_delete_are_local();
    void delete_removes_the_folders_in_a_worker_data();
    void delete_removes_the_folders_in_a_worker();
    void expired_galleries_go_in_a_worker_data();
    void expired_galleries_go_in_a_worker();
    void restore_reads_stored_products();
    void startup_reads_only_the_selected_gallery();
    void large_gallery_keeps_only_the_icons_near_the_screen();
    void slow_service_leaves_the_window_free_and_the_later_pass_wins();
    void poll_is_not_run_twice_at_once();
    void slow_update_leaves_the_window_free();
    void destroyed_while_the_worker_runs();
    void destroyed_while_the_worker_waits_for_memory();
    void screenshots_data();
    void screenshots();

private:
    // Tests pass the complete list, because saving replaces what was stored. QVERIFY in a helper
    // leaves only the helper: the test is marked as failed but carries on past the call.
    void _store(const QList<Json> &records) { QVERIFY(core::save_galleries(records)); }
    // A published gallery "Выпуск" with token tok_1 whose source folder holds IMG_1.jpg and IMG_2.jpg.
    void _published()
    {
        QVERIFY(testsupport::make_jpeg(_src + "/IMG_1.jpg"));
        QVERIFY(testsupport::make_jpeg(_src + "/IMG_2.jpg"));
        // With expires_at null the gallery does not run out, so it survives the cleanup passes,
        // and its card takes the 9 from days.
        Json r = j("{'name': 'Выпуск', 'token': 'tok_1', 'expires_at': null, 'days': 9}");
        r["source_folder"] = _src.toStdString();
        _store({r});
    }

    // Neither pointer is owned here: both point to objects that the base class hands out.
    FakeService *_svc = nullptr;
    TempHome *_home = nullptr;
    // The account's folder below the data folder, which holds the store, orders_cache/<token> and
    // thumbs/<gallery name>.
    QString _udir;
    // The source folder of the photos. Its name is not ASCII, so paths with such names pass
    // through each test that uses it.
    QString _src;
    // One entry for each call of the launcher since init(), so an unchanged size proves that a
    // click opened nothing.
    QStringList _opened;
};

void TestGalleryTab::empty_store_shows_the_hint()
{
    ui::GalleryTab tab;
    QCOMPARE(A::list(tab)->count(), 0);
    QVERIFY(!A::empty_hint(tab)->isHidden());
    QVERIFY(!A::share(tab)->isEnabled());
    QVERIFY(!A::remove(tab)->isEnabled());
    QCOMPARE(A::title(tab)->text(), QStringLiteral("Рабочее поле"));
    // The fixed number of rows in the price panel; adding or removing a product size means
    // changing it here.
    QCOMPARE(A::product_rows(tab), 25);
    QVERIFY(tab.get_selected_products().isEmpty());
    QCOMPARE(tab.get_client_info(), QString());
    QCOMPARE(A::sync(tab)->toolTip(), QStringLiteral("Не синхронизировано"));
    QVERIFY(A::sync(tab)->styleSheet().startsWith(QStringLiteral("color: red;")));
    // A status the tab does not know must leave the indicator red and not be taken for success.
    tab.set_sync_status(QStringLiteral("whatever"));
    QVERIFY(A::sync(tab)->styleSheet().startsWith(QStringLiteral("color: red;")));
    QVERIFY(A::orders_timer(tab)->isActive());
    QCOMPARE(A::orders_timer(tab)->interval(), 60000);
    QCOMPARE(A::cleanup_timer(tab)->interval(), 3600000);
    // Closing twice must do no harm, and after it both timers stand still, so a closed tab starts
    // no further passes.
    tab.close();
    tab.close();
    QVERIFY(!A::orders_timer(tab)->isActive());
    QVERIFY(!A::cleanup_timer(tab)->isActive());
}

void TestGalleryTab::cards_from_the_stored_galleries()
{
    Json a = j("{'name': 'Свадьба', 'token': 'tok_a', 'days': 9}");
    // Two days and 23 hours count as 2, because only full days are shown. The 9 in days is not
    // used, as the end time can be read.
    a["expires_at"] = iso_in(2 * 86400 + 23 * 3600).toStdString();
    a["source_folder"] = _src.toStdString();
    // An end time without a time zone is not used for the count: the card falls back to the stored
    // days and shows 9.
    const Json b = j("{'name': 'Без срока', 'expires_at': '2030-01-01T00:00:00', 'days': 9, 'source_folder': ''}");
    // A record with little more than a name still gets a card, and negative days appear in the
    // date label as they are.
    const Json c = j("{'name': 'Минус', 'days': -3}");
    _store({a, b, c});
    ui::GalleryTab tab;
    QCOMPARE(A::list(tab)->count(), 3);
    // The card added last ends up selected. Later tests put the gallery they need at the end of
    // the stored list for this reason.
    QCOMPARE(A::list(tab)->currentRow(), 2);
    QCOMPARE(A::title(tab)->text(), QStringLiteral("Минус"));
    QCOMPARE(card_of(A::list(tab), 0).date, QStringLiteral("до 2 дн."));
    QCOMPARE(card_of(A::list(tab), 1).date, QStringLiteral("до 9 дн."));
    QCOMPARE(card_of(A::list(tab), 2).date, QStringLiteral("до -3 дн."));
    QCOMPARE(A::tokens(tab), (QHash<QString, QString>{{"Свадьба", "tok_a"}}));
    // The default "x" tells an entry holding an empty folder from no entry at all.
    QCOMPARE(A::folders(tab).value("Без срока", "x"), QString());
    QCOMPARE(A::folders(tab).value("Свадьба"), _src);
    QVERIFY(A::empty_hint(tab)->isHidden());
    QVERIFY(A::share(tab)->isEnabled());
    // Only the last card was selected; the published gallery is polled once, in the background.
    QTRY_VERIFY(A::synced(tab));
    QCOMPARE(_svc->requests_to("/api/gallery/tok_a/orders").size(), 1);
}

// The bar is ten times the days held within 0 to 100: 9 gives 90, 15 gives 100 and -3 gives 0. The
// colour is green at 9, amber at 5 and 2 and red at 1 or less, so the rows sit on both sides of
// the step from amber to red. At 0 and below the text says the gallery has expired.
void TestGalleryTab::card_texts_data()
{
    QTest::addColumn<int>("days");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("text");
    QTest::newRow("9") << 9 << 90 << "#4caf50"
                       << "⏱ Осталось 9 дней";
    QTest::newRow("15") << 15 << 100 << "#4caf50"
                        << "⏱ Осталось 15 дней";
    QTest::newRow("5") << 5 << 50 << "#ffc107"
                       << "⏱ Осталось 5 дней";
    QTest::newRow("2") << 2 << 20 << "#ffc107"
                       << "⏱ Осталось 2 дня";
    QTest::newRow("1") << 1 << 10 << "#f44336"
                       << "⏱ Осталось 1 день";
    QTest::newRow("0") << 0 << 0 << "#f44336"
                       << "⏱ Истекла";
    QTest::newRow("-3") << -3 << 0 << "#f44336"
                        << "⏱ Истекла";
}

void TestGalleryTab::card_texts()
{
    QFETCH(int, days);
    QFETCH(int, bar);
    QFETCH(QString, colour);
    QFETCH(QString, text);
    ui::GalleryTab tab;
    A::add_card(tab, QStringLiteral("g"), days, QString());
    const Card c = card_of(A::list(tab), 0);
    QCOMPARE(c.bar, bar);
    QCOMPARE(c.days, text);
    // The sheet is compared whole, because it carries two things: the colour for the days left and
    // the rule that turns the text white on a selected card, where the colour would be hard to
    // read.
    QCOMPARE(c.days_style, QStringLiteral("QLabel { color: %1; font-size: 9pt; background: transparent; }\n"
                                          "QWidget#galleryCard[selected=\"true\"] QLabel { color: #ffffff; }\n")
                               .arg(colour));
    // The tooltip keeps the raw number even when the label says expired: for -3 it reads "Осталось
    // -3 из 10 дней".
    QCOMPARE(c.tooltip, QStringLiteral("Осталось %1 из 10 дней").arg(days));
    // Russian plural forms: a last digit of 1 takes "день" and 2 to 4 take "дня", except for 11 to
    // 14, which take "дней". The exception looks at the last two digits, so 111 ends in 11 and
    // takes "дней", while 101 and 21 take "день".
    for (const auto &[n, word] : {std::pair{21, "день"},
                                  {101, "день"},
                                  {22, "дня"},
                                  {104, "дня"},
                                  {11, "дней"},
                                  {12, "дней"},
                                  {14, "дней"},
                                  {111, "дней"},
                                  {112, "дней"}})
        QCOMPARE(ui::_days_text(n), QStringLiteral("⏱ Осталось %1 ").arg(n) + QString::fromUtf8(word));
    QCOMPARE(ui::generate_token().size(), 10);
    QVERIFY(QRegularExpression(QStringLiteral("^[a-zA-Z0-9]{32}$")).match(ui::generate_token(32)).hasMatch());
}

void TestGalleryTab::creation_dialog_checks()
{
    testsupport::Boxes boxes;
    ui::GalleryCreateDialog d;
    QVERIFY(!d.get_data());
    // A name of spaces alone counts as empty. The name is checked before the folder, so with both
    // wrong only the message about the name appears.
    D::fill(d, QStringLiteral("   "), QString());
    D::create(d)->click();
    QCOMPARE(boxes.last_text(), QStringLiteral("Введите название галереи."));
    D::fill(d, QStringLiteral("  Свадьба  "), QString());
    D::create(d)->click();
    QCOMPARE(boxes.last_text(), QStringLiteral("Выберите папку с исходниками."));
    QCOMPARE(boxes.seen.size(), 2);
    // Failed checks must leave no result behind: the dialog has data only after it was accepted.
    QVERIFY(!d.get_data());
    // The replies of the folder picker in turn: a folder, then an empty string, which stands for a
    // cancelled choice.
    QStringList answers{_src, QString()};
    ui::set_file_dialog_hook([&](const ui::FileDialogRequest &r) {
        // QCOMPARE leaves its function with a bare return on failure, which does not compile where
        // a QString has to be returned. The inner lambda returns nothing and is called at once, so
        // the check can stand here.
        [&] { QCOMPARE(r.title, QStringLiteral("Выберите папку с исходниками")); }();
        return answers.takeFirst();
    });
    D::browse(d)->click();
    D::browse(d)->click(); // cancelled: the first choice stays
    QCOMPARE(D::folder(d)->text(), _src);
    QString printed;
    {
        testsupport::StreamCapture out;
        D::create(d)->click();
        printed = out.text();
    }
    QCOMPARE(d.result(), int(QDialog::Accepted));
    // Compared as text, so the order of the keys counts as well as the values. The name arrives
    // trimmed, and days is 9 although the dialog was given no number.
    QCOMPARE(QByteArray::fromStdString(d.get_data()->dump()),
             q("{'name':'Свадьба','source_folder':'") + _src.toUtf8() + q("','days':9}"));
    // The same data is printed with an indent of two and with Cyrillic left readable instead of
    // escaped.
    QCOMPARE(printed,
             QStringLiteral("{\n  \"name\": \"Свадьба\",\n  \"source_folder\": \"%1\",\n  \"days\": 9\n}\n").arg(_src));
}

void TestGalleryTab::creation_makes_thumbnails_in_the_worker()
{
    // The three names show how the grid sorts: by character code, so the capital B comes before a,
    // and a10 before a2 because '1' is less than '2'. The thumbnail of B1.JPG gets the extension
    // .jpg.
    QVERIFY(testsupport::make_jpeg(_src + "/a2.jpg", 900, 600));
    QVERIFY(testsupport::make_jpeg(_src + "/a10.jpg"));
    QVERIFY(testsupport::make_jpeg(_src + "/B1.JPG"));
    ui::GalleryTab tab;
    // The click below opens a modal dialog and does not return until it closes, so the answer is
    // queued first. The timer fires inside the dialog's own event loop, where the dialog is the
    // active modal widget.
    QTimer::singleShot(0, [this] {
        auto *d = qobject_cast<ui::GalleryCreateDialog *>(QApplication::activeModalWidget());
        QVERIFY(d);
        D::fill(*d, QStringLiteral(" Выпуск 11-Б "), _src);
        D::create(*d)->click();
    });
    QTest::mouseClick(A::create(tab), Qt::LeftButton);
    QCOMPARE(A::list(tab)->count(), 1);
    QCOMPARE(A::title(tab)->text(), QStringLiteral("Выпуск 11-Б"));
    QCOMPARE(card_of(A::list(tab), 0).date, QStringLiteral("до 9 дн."));
    QCOMPARE(A::folders(tab).value(QStringLiteral("Выпуск 11-Б")), _src);
    // The card appears at once, but the thumbnails are made in the background; the indicator turns
    // to synchronised when the worker is done, so the grid is examined after that.
    QTRY_COMPARE_WITH_TIMEOUT(A::sync(tab)->toolTip(), QStringLiteral("Синхронизировано"), 30000);
    QTRY_COMPARE(A::model(tab)->rowCount(), 3);
    QStringList names;
    for (int i = 0; i < 3; ++i)
        names << A::model(tab)->index(i).data(ui::ROLE_NAME).toString();
    QCOMPARE(names, (QStringList{"B1.jpg", "a10.jpg", "a2.jpg"}));
    QVERIFY(A::model(tab)->index(0).data(ui::ROLE_IS_RENAMED).toBool());
    QVERIFY(A::center_hint(tab)->isHidden());
    // Nothing reached the service and nothing was stored.
    QVERIFY(_svc->requests().isEmpty());
    QVERIFY(core::load_galleries().isEmpty());
}

// Eleven photos with names that are not UTF-8 or as long as a name may be all get thumbnails;
// a photo too large to decode and one whose name cannot become a thumbnail's are named in the
// box a failed run shows, and the indicator does not say the gallery is in order.
void TestGalleryTab::creation_names_the_photos_left_without_thumbnails()
{
    // One real JPEG serves as the content of all the names below. It is written under a plain name
    // first, because a QString cannot carry file names with bytes that are not UTF-8; the raw
    // writer takes those.
    QVERIFY(testsupport::make_jpeg(_src + "/tmp.jpg", 90, 60));
    const QByteArray jpeg = read_file(_src + "/tmp.jpg");
    QVERIFY(QFile::remove(_src + "/tmp.jpg"));
    const QByteArray src = core::encode_name(_src) + '/';
    // The names built from L and M are 254 and 255 bytes long, within the limit of 255. The last
    // is just 96 bytes, but each of its 90 foreign bytes becomes three characters such as %FF, so
    // its thumbnail would need 2 + 270 + 4 = 276 bytes and cannot be made.
    for (const QByteArray &n :
         QList<QByteArray>{"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg", "b.jpeg", "c.JPG", "Фото.jpg", "A01_\xff\xfe.jpg",
                           "A02_\xc3(.jpg", "A03_\xe9t\xe9.jpeg", QByteArray(250, 'L') + ".jpg", QByteArray(250, 'M') + ".jpeg",
                           "N_" + QByteArray(90, '\xff') + ".jpg"})
        QVERIFY(testsupport::write_file_raw(src + n, jpeg));
    // The picture states 30000×30000, that is 900 million pixels, so it is refused for its decoded
    // size and not for the size of the file.
    QVERIFY(testsupport::write_file_raw(src + "Z_huge.jpg", testsupport::progressive_jpeg(16, 16, 30000, 30000)));
    testsupport::Boxes boxes;
    ui::GalleryTab tab;
    QTimer::singleShot(0, [this] {
        auto *d = qobject_cast<ui::GalleryCreateDialog *>(QApplication::activeModalWidget());
        QVERIFY(d);
        D::fill(*d, QStringLiteral("Выпуск"), _src);
        D::create(*d)->click();
    });
    QTest::mouseClick(A::create(tab), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 30000);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.last_title(), QStringLiteral("Ошибка миниатюр"));
    // The box shows a long name shortened in the middle, with one replacement character for each
    // undecodable byte. The full name would take 2 + 90 + 4 = 96 characters; shown are 2 + 38 + 1
    // + 15 + 4 = 60.
    const QString bad = "N_" + QString(38, QChar::ReplacementCharacter) + QStringLiteral("…")
                        + QString(15, QChar::ReplacementCharacter) + ".jpg";
    QCOMPARE(boxes.last_text(), QStringLiteral("Не удалось сгенерировать миниатюры для «Выпуск»:\n"
                                               "2 из 13 фото остались без миниатюр:\n"
                                               "%1 — слишком длинное имя файла\n"
                                               "Z_huge.jpg — изображение 30000×30000 пикселей слишком велико, не хватит памяти")
                                    .arg(bad));
    QCOMPARE(A::sync(tab)->toolTip(), QStringLiteral("Не синхронизировано"));
    QVERIFY(A::sync(tab)->styleSheet().startsWith(QStringLiteral("color: red;")));
    // The grid shows what was made, the three foreign names among them.
    QTRY_COMPARE(A::model(tab)->rowCount(), 11);
    QStringList names;
    for (int i = 0; i < 3; ++i)
        names << A::model(tab)->index(i).data(ui::ROLE_NAME).toString();
    // Bytes that do not decode are written as %XX in the thumbnail's name, while characters that
    // do, such as the bracket, stay. The extension .jpeg becomes .jpg.
    QCOMPARE(names, (QStringList{"A01_%FF%FE.jpg", "A02_%C3(.jpg", "A03_%E9t%E9.jpg"}));
}

void TestGalleryTab::first_share_publishes_stores_and_copies_the_link()
{
    QVERIFY(testsupport::make_jpeg(_src + "/IMG_1.jpg"));
    _svc->set_json("POST", "/api/gallery/create",
                   j("{'token': 'tok_9', 'url': 'https://g.example/g/tok_9', 'expires_at': '2030-05-01T00:00:00Z'}"));
    testsupport::Boxes boxes;
    ui::GalleryTab tab;
    // The gallery exists only as a card at this point: its store record is created by the
    // publication itself.
    A::add_card(tab, QStringLiteral("Выпуск"), 9, _src);
    A::set_product(tab, QStringLiteral("Фото"), QStringLiteral("10×15"), 25);
    A::client_info(tab)->setPlainText(QStringLiteral("Привет"));
    // The capture runs during the click so that the next check can prove the token does not appear
    // in the printed log.
    testsupport::StreamCapture out;
    // For a first publication the click returns when the upload is over and the box has been
    // answered, so the checks that follow need no waiting.
    QTest::mouseClick(A::share(tab), Qt::LeftButton);
    QVERIFY(!out.text().contains(QStringLiteral("tok_9")));

    QCOMPARE(boxes.last_title(), QStringLiteral("Галерея опубликована"));
    QCOMPARE(boxes.last_text(), QStringLiteral("Галерея опубликована!\nСсылка скопирована:\nhttps://g.example/g/tok_9"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://g.example/g/tok_9"));
    const auto create = _svc->requests_to("/api/gallery/create");
    QCOMPARE(create.size(), 1);
    // The body is compared as text, key order included. The price goes out as 25.0, because the
    // spin box holds a floating-point number.
    QCOMPARE(QByteArray::fromStdString(create[0].json()->dump()),
             q("{'name':'Выпуск','source_folder':'") + _src.toUtf8()
                 + q("','days':9,'client_info':'Привет','products':[{'group':'Фото','size':'10×15','price':25.0}]}"));
    QCOMPARE(_svc->requests_to("/storage/IMG_1.jpg").size(), 1);
    QCOMPARE(A::tokens(tab).value(QStringLiteral("Выпуск")), QStringLiteral("tok_9"));
    const Json stored = *core::get_gallery(QStringLiteral("Выпуск"));
    QStringList keys;
    for (auto it = stored.begin(); it != stored.end(); ++it)
        keys << QString::fromStdString(it.key());
    // The record keeps this key order. It joins what the service returned, the token and the end
    // time, with what the panel held, and created_at comes last.
    QCOMPARE(keys,
             (QStringList{"name", "token", "expires_at", "source_folder", "days", "client_info", "products", "created_at"}));
    QCOMPARE(stored["expires_at"].get<std::string>(), std::string("2030-05-01T00:00:00Z"));
    // The creation time is in UTC with an explicit +00:00. The six digits of the fraction are
    // optional in the pattern, so a time without them passes too.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00$"))
                .match(QString::fromStdString(stored["created_at"].get<std::string>()))
                .hasMatch());
}

// Neither Escape, a reject nor the title bar's close hides the publication's box while the upload
// runs (while hidden it would let the tab take a second publication); it is gone once the upload is.
void TestGalleryTab::publication_box_stays_up_while_the_upload_runs()
{
    // Several photos make the upload last long enough for the timer below to find the box more
    // than once.
    for (const char *name : {"/IMG_1.jpg", "/IMG_2.jpg", "/IMG_3.jpg"})
        QVERIFY(testsupport::make_jpeg(_src + name));
    _svc->set_json("POST", "/api/gallery/create",
                   j("{'token': 'tok_9', 'url': 'https://g.example/g/tok_9', 'expires_at': '2030-05-01T00:00:00Z'}"));
    testsupport::Boxes boxes;
    ui::GalleryTab tab;
    tab.show();
    A::add_card(tab, QStringLiteral("Выпуск"), 9, _src);
    A::set_product(tab, QStringLiteral("Фото"), QStringLiteral("10×15"), 25);
    // The box belongs to the tab's code and may be deleted when the upload ends; the QPointer then
    // turns null instead of dangling.
    QPointer<QProgressDialog> seen;
    int tried = 0;
    bool stayed = true;
    QTimer poke;
    poke.setInterval(0);
    // With an interval of 0 the timer fires whenever the publication lets events through. The box
    // is picked out by its title, so another modal window in front does not count as a try.
    connect(&poke, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QProgressDialog *>(QApplication::activeModalWidget());
        if (!box || box->windowTitle() != QStringLiteral("Публикация галереи"))
            return;
        seen = box;
        // The three ways of closing are tried the first time the box is seen. Later ticks just
        // look again, so a box that closes with a delay is noticed as well.
        if (tried++ == 0) {
            QTest::keyClick(box, Qt::Key_Escape);
            box->reject();
            box->close();
        }
        // Checked at once too: a box hidden here came back with the next figure, but the window
        // took clicks in between.
        stayed = stayed && box->isVisible() && !box->wasCanceled();
    });
    poke.start();
    QTest::mouseClick(A::share(tab), Qt::LeftButton);
    poke.stop();

    // At least one tick must have come after the closing attempts; with a single one, stayed would
    // say little about the rest of the upload.
    QVERIFY2(tried > 1, qPrintable(QString::number(tried)));
    QVERIFY(stayed);
    QVERIFY(!seen || !seen->isVisible());
    QVERIFY(!qobject_cast<QProgressDialog *>(QApplication::activeModalWidget()));
    QCOMPARE(boxes.last_title(), QStringLiteral("Галерея опубликована"));
    QCOMPARE(_svc->requests_to("/api/gallery/create").size(), 1);
}

void TestGalleryTab::later_share_sends_details_and_reselect_keeps_them()
{
    _published();
    _svc->set_json("PUT", "/api/gallery/tok_1", j("{'status': 'ok', 'token': 'tok_1'}"));
    testsupport::Boxes boxes;
    ui::GalleryTab tab;
    // The second card is there for switching away and back later. Adding it selects it, hence the
    // return to row 0 before the panel is filled.
    A::add_card(tab, QStringLiteral("Другая"), 9, QString());
    A::select(tab, 0);
    A::set_product(tab, QStringLiteral("Холсты"), QStringLiteral("A3"), 1500.5);
    A::client_info(tab)->setPlainText(QStringLiteral("Новое"));
    QTest::mouseClick(A::share(tab), Qt::LeftButton);
    QTRY_COMPARE(boxes.last_title(), QStringLiteral("Изменения сохранены"));
    QVERIFY(A::share(tab)->isEnabled());
    // The reply to an update carries no link, so the expected one is built from the template by
    // putting tok_1 in place of {token}.
    const QString link = QString(ui::SHARE_URL_TEMPLATE).replace(QStringLiteral("{token}"), QStringLiteral("tok_1"));
    QCOMPARE(boxes.last_text(), QStringLiteral("Галерея обновлена на сервере.\n\nСсылка скопирована:\n") + link);
    QCOMPARE(QGuiApplication::clipboard()->text(), link);
    const auto put = _svc->requests_to("/api/gallery/tok_1");
    QCOMPARE(put.size(), 1);
    QCOMPARE(QByteArray::fromStdString((*put[0].json())["products"].dump()),
             q("[{'group':'Холсты','size':'A3','price':1500.5}]"));
    // A gallery that has a token goes out as an update; a create request here would mean a second
    // gallery on the service.
    QVERIFY(_svc->requests_to("/api/gallery/create").isEmpty());
    // Another gallery, then back: the panel shows what was sent, not the first publication's values.
    A::select(tab, 1);
    QCOMPARE(tab.get_client_info(), QString());
    A::select(tab, 0);
    QCOMPARE(tab.get_client_info(), QStringLiteral("Новое"));
    QCOMPARE(A::checked(tab), QStringList{"Холсты/A3=1500.5"});

    // The service refuses an update: a warning, and the clipboard keeps its text.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    _svc->set_json("PUT", "/api/gallery/tok_1", j("{'detail': 'no'}"), 404);
    QTest::mouseClick(A::share(tab), Qt::LeftButton);
    QTRY_COMPARE(boxes.last_title(), QStringLiteral("Ошибка обновления"));
    QVERIFY(boxes.last_text().startsWith(QStringLiteral("Не удалось обновить галерею на сервере:\n")));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
}

// The column published says whether the gallery holds a token afterwards. It is true in the last
// row although storing fails, because the service has already accepted the gallery by then. The
// row with '../../x' covers a token of the wrong form: tokens also name folders under
// orders_cache, so such a reply counts as a failed publication.
void TestGalleryTab::share_failures_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("block_store");
    QTest::addColumn<QString>("first_title");
    QTest::addColumn<bool>("published");
    QTest::newRow("empty token") << q("{'token': '', 'url': 'https://g/x'}") << false << "Ошибка публикации" << false;
    QTest::newRow("null token") << q("{'token': null, 'url': 'https://g/x'}") << false << "Ошибка публикации" << false;
    QTest::newRow("refused token") << q("{'token': '../../x', 'url': 'https://g/x'}") << false << "Ошибка публикации" << false;
    QTest::newRow("store write fails") << q("{'token': 'tok_s', 'url': 'https://g/s'}") << true << "Галерея не сохранена"
                                       << true;
}

void TestGalleryTab::share_failures()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, block_store);
    QFETCH(QString, first_title);
    QFETCH(bool, published);
    QVERIFY(testsupport::make_jpeg(_src + "/IMG_1.jpg"));
    _svc->set_json("POST", "/api/gallery/create", Json::parse(reply.toStdString()));
    testsupport::Boxes boxes;
    ui::GalleryTab tab;
    A::add_card(tab, QStringLiteral("Выпуск"), 9, _src);
    // A folder with something in it takes the place of the store's temporary file, so writing the
    // store fails while everything before it works.
    if (block_store)
        QVERIFY(QDir().mkpath(_udir + QStringLiteral("/galleries.json.tmp/x")));
    QTest::mouseClick(A::share(tab), Qt::LeftButton);
    QVERIFY(!boxes.seen.isEmpty());
    // The first box is the one compared, because a failed save is followed by the usual success
    // box.
    QCOMPARE(boxes.seen.first().title, first_title);
    QCOMPARE(A::tokens(tab).contains(QStringLiteral("Выпуск")), published);
    QVERIFY(core::load_galleries().isEmpty());
    if (published) {
        // With nothing stored, this box has to show the link itself so that the user does not lose
        // it.
        QVERIFY(boxes.seen.first().text.contains(QStringLiteral("https://g/s")));
        QCOMPARE(boxes.last_title(), QStringLiteral("Галерея опубликована"));
    }

    // A gallery whose folder has gone asks nothing of the service.
    _svc->clear_requests();
    A::add_card(tab, QStringLiteral("Пропала"), 9, _src + QStringLiteral("/нет"));
    QTest::mouseClick(A::share(tab), Qt::LeftButton);
    QCOMPARE(boxes.last_title(), QStringLiteral("Папка не найдена"));
    QVERIFY(_svc->requests().isEmpty());
}

void TestGalleryTab::first_share_names_the_photos_left_out_data()
{
    QTest::addColumn<int>("refused");     // photos too large to decode
    QTest::addColumn<bool>("unreadable"); // and one that is no image
    QTest::addColumn<QString>("after");   // what the box says after the link
    const QString huge = QStringLiteral("— изображение 30000×30000 пикселей слишком велико, не хватит памяти");
    QTest::newRow("none left out") << 0 << false << QString();
    QTest::newRow("one refused") << 1 << false << QStringLiteral("\n\nНе попали в галерею 1 из 2 фото:\nZ_huge_01.jpg ") + huge;
    // 17 pictures too large and one that cannot be read make 18 left out, and IMG_1.jpg brings the
    // total to 19. The box lists 15 of them in name order, the broken one and 14 large ones, and
    // counts the other 3 in its last line.
    QString many = QStringLiteral("\n\nНе попали в галерею 18 из 19 фото:\nA_broken.jpg — не удалось прочитать изображение");
    for (int i = 1; i <= 14; ++i)
        many += QStringLiteral("\nZ_huge_%1.jpg ").arg(i, 2, 10, QLatin1Char('0')) + huge;
    many += QStringLiteral("\n… и ещё 3");
    QTest::newRow("more than fit") << 17 << true << many;
}

// Photos whose thumbnail cannot be made are left out of the gallery, which is published all the
// same: the success box names them after the link, and says nothing more when none was left out.
void TestGalleryTab::first_share_names_the_photos_left_out()
{
    QFETCH(int, refused);
    QFETCH(bool, unreadable);
    QFETCH(QString, after);
    QVERIFY(testsupport::make_jpeg(_src + "/IMG_1.jpg"));
    const QByteArray huge = testsupport::progressive_jpeg(16, 16, 30000, 30000);
    // The number is padded to two digits, so the order by name is also the order by number, as the
    // expected text assumes.
    for (int i = 1; i <= refused; ++i)
        QVERIFY(write_file(_src + QStringLiteral("/Z_huge_%1.jpg").arg(i, 2, 10, QLatin1Char('0')), huge));
    if (unreadable)
        QVERIFY(write_file(_src + "/A_broken.jpg", "not a photo"));
    _svc->set_json("POST", "/api/gallery/create", j("{'token': 'tok_7', 'url': 'https://g.example/g/tok_7'}"));
    testsupport::Boxes boxes;
    ui::GalleryTab tab;
    A::add_card(tab, QStringLiteral("Выпуск"), 9, _src);
    QTest::mouseClick(A::share(tab), Qt::LeftButton);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Information);
    QCOMPARE(boxes.last_title(), QStringLiteral("Галерея опубликована"));
    QCOMPARE(boxes.last_text(),
             QStringLiteral("Галерея опубликована!\nСсылка скопирована:\nhttps://g.example/g/tok_7") + after);
    // Published all the same, with the photos that could go.
    QCOMPARE(A::tokens(tab).value(QStringLiteral("Выпуск")), QStringLiteral("tok_7"));
    QVERIFY(core::get_gallery(QStringLiteral("Выпуск")));
    // One request for an upload address means that the photos left out were dropped before the
    // service was asked about them.
    QCOMPARE(_svc->requests_to("/api/gallery/tok_7/upload-url").size(), 1);
    QCOMPARE(_svc->requests_to("/storage/IMG_1.jpg").size(), 1);
}

// Follows one set of orders from the service to the copied files, the cache on disk and the rows
// of the block, then polls again to see that finished work is left alone, and once more with a
// failing service.
void TestGalleryTab::poll_copies_orders_and_the_block_sums_them()
{
    _published();
    // The first two orders share number 12 and session s1 and become one row. The first adds 2 ×
    // 750 = 1500. In the second, the price '150' counts as a number with quantity 1, and 2.7 is
    // cut to 2, giving 150 + 300 = 450; the null price and the quantity '2.5' add nothing. The
    // row's total is 1950.
    const Json orders = j("{'orders': ["
                          "{'order_id': 'o1', 'order_number': 12, 'session_id': 's1', 'customer_name': ' Анна ',"
                          " 'product_type': 'book', 'items': [{'filename': 'IMG_1.jpg', 'product_size': '20x20',"
                          " 'quantity': 2, 'price': 750}]},"
                          "{'order_id': 'o2', 'order_number': 12, 'session_id': 's1', 'customer_name': 'Анна',"
                          " 'product_type': 'Photo', 'items': [{'filename': 'IMG_2.jpg', 'price': '150', 'product_group':"
                          " 'Фото', 'product_size': '10x15'}, {'filename': 'IMG_2.jpg', 'price': 150, 'quantity': 2.7},"
                          " {'price': null}, {'price': 5, 'quantity': '2.5'}]},"
                          "{'order_id': 7, 'order_number': 'A-3', 'product_type': 'magnet', 'items':"
                          " [{'filename': 'IMG_1.jpg', 'price': 200.5}]},"
                          "{'order_id': 8, 'order_number': 7, 'product_type': 'canvas', 'items': [{'price': 0}]}"
                          "], 'count': 4}");
    _svc->set_json("GET", "/api/gallery/tok_1/orders", orders);
    ui::GalleryTab tab;
    QTRY_VERIFY(A::synced(tab));
    const QString root = _src + QStringLiteral("/Заказы");
    // A book folder is named by number, customer, size and quantity; photo orders get a subfolder
    // for each group and size, with "Прочее" and "Без_размера" standing in where those are not
    // given. An order without a customer uses "Клиент", and a type such as magnet goes under
    // "Прочее".
    QCOMPARE(testsupport::list_files(root),
             (QStringList{"Книги/12_Анна_20x20_2шт/IMG_1.jpg", "Прочее/A-3_Клиент/IMG_1.jpg",
                          "Фото/12_Анна/Прочее_Без_размера/IMG_2.jpg", "Фото/12_Анна/Фото_10x15/IMG_2.jpg"}));
    QCOMPARE(A::processed(tab).size(), 3);
    QCOMPARE(A::pending(tab).size(), 1); // order 8 names no file
    const QByteArray cache = read_file(_udir + QStringLiteral("/orders_cache/tok_1/orders_cache.json"));
    QVERIFY(cache.startsWith(q("{\n  'orders': [")));
    // Rows are sorted with numbers first, 7 before 12, and "A-3" after them, whatever order the
    // service used. Sums per category appear where an order has known categories, and an order
    // with a total of 0 shows its number alone.
    QCOMPARE(A::orders_text(tab),
             QStringLiteral(
                 "Заказ 7|Заказ 12 (Анна) — Книги: 1500 ₽, Фото: 450 ₽ — Итого 1950 ₽|"
                 "Заказ A-3 — Итого 200.5 ₽"));
    const auto rows = A::order_rows(tab);
    // The tooltip lists the service's own order ids behind the merged row, by category; a product
    // type that is not known is shown as "?".
    QCOMPARE(rows[1]->toolTip(), QStringLiteral("Заказ 12\nКлиент: Анна\n  Книги: o1\n  Фото: o2"));
    QCOMPARE(rows[2]->toolTip(), QStringLiteral("Заказ A-3\n  ?: 7"));
    QVERIFY(A::orders_toggle(tab)->arrowType() == Qt::RightArrow);

    // A later poll copies nothing again, even when a copy was retouched meanwhile.
    QVERIFY(write_file(root + "/Книги/12_Анна_20x20_2шт/IMG_1.jpg", "retouched"));
    A::poll(tab);
    QTRY_VERIFY(A::synced(tab));
    QCOMPARE(read_file(root + "/Книги/12_Анна_20x20_2шт/IMG_1.jpg"), QByteArray("retouched"));
    // One request from building the tab and one from the poll, so copied orders are still fetched,
    // just not copied again.
    QCOMPARE(_svc->requests_to("/api/gallery/tok_1/orders").size(), 2);

    // The service fails: the block keeps the last orders.
    _svc->set_json("GET", "/api/gallery/tok_1/orders", j("{}"), 500);
    // The log names the gallery and the start of its token, never the whole token, which the two
    // checks below pin down.
    testsupport::StreamCapture out;
    A::poll(tab);
    QTRY_VERIFY(A::synced(tab));
    const QString log = out.text();
    QVERIFY(log.contains(QStringLiteral("[orders_sync] Выпуск (tok_…): ")));
    QVERIFY(!log.contains(QStringLiteral("tok_1")));
    QCOMPARE(A::order_rows(tab).size(), 3);
}

// The count above the block names as many orders as the block lists, for the gallery selected
// now: one per row, 0 when it lists none.
void TestGalleryTab::orders_count_follows_the_block()
{
    _published();
    _svc->set_json("GET", "/api/gallery/tok_1/orders",
                   j("{'orders': [{'order_id': 'o1', 'order_number': 12, 'product_type': 'photo', 'items': []},"
                     "{'order_id': 'o2', 'order_number': 12, 'product_type': 'book', 'items': []},"
                     "{'order_id': 'o3', 'order_number': 13, 'product_type': 'photo', 'items': []}], 'count': 3}"));
    ui::GalleryTab tab;
    QTRY_COMPARE(A::order_rows(tab).size(), 2);
    QCOMPARE(A::orders_count(tab)->text(), QStringLiteral("Количество заказов: 2"));

    // A second gallery, never published: selecting it empties the block and the count.
    A::add_card(tab, QStringLiteral("Черновик"), 5, _src);
    // Finds the card by the name kept under Qt::UserRole, so the test does not depend on the rows'
    // order. An unknown name leaves the selection as it was.
    auto select = [&](const QString &name) {
        for (int row = 0; row < A::list(tab)->count(); ++row)
            if (A::list(tab)->item(row)->data(Qt::UserRole).toString() == name)
                A::select(tab, row);
    };
    select(QStringLiteral("Черновик"));
    QVERIFY(A::order_rows(tab).isEmpty());
    QCOMPARE(A::orders_count(tab)->text(), QStringLiteral("Количество заказов: 0"));
    select(QStringLiteral("Выпуск"));
    // Compared without waiting: the rows come back from what is already known, before the pass
    // that the selection may start has an answer.
    QCOMPARE(A::orders_count(tab)->text(), QStringLiteral("Количество заказов: 2"));
    QTRY_VERIFY(A::synced(tab));

    // A poll that finds one more order counts it.
    _svc->set_json("GET", "/api/gallery/tok_1/orders",
                   j("{'orders': [{'order_id': 'o1', 'order_number': 12, 'product_type': 'photo', 'items': []},"
                     "{'order_id': 'o3', 'order_number': 13, 'product_type': 'photo', 'items': []},"
                     "{'order_id': 'o4', 'order_number': 14, 'product_type': 'canvas', 'items': []}], 'count': 3}"));
    A::poll(tab);
    QTRY_COMPARE(A::order_rows(tab).size(), 3);
    QCOMPARE(A::orders_count(tab)->text(), QStringLiteral("Количество заказов: 3"));
}

// Orders whose folder or category folder is a link to elsewhere wait, poll after poll, with one
// line each, until the links are gone.
void TestGalleryTab::poll_leaves_orders_behind_links_pending()
{
    _published();
    const QString elsewhere = _home->path() + QStringLiteral("/elsewhere");
    const QString root = _src + QStringLiteral("/Заказы");
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/Фото")));
    // The links sit at two levels: for o1 the order's own folder is one, for o2 the whole category
    // folder. The check has to cover both parts of the path.
    QVERIFY(testsupport::make_link(elsewhere, root + QStringLiteral("/Фото/3_Оля")));
    QVERIFY(testsupport::make_link(elsewhere, root + QStringLiteral("/Книги")));
    _svc->set_json("GET", "/api/gallery/tok_1/orders",
                   j("{'orders': [{'order_id': 'o1', 'order_number': 3, 'customer_name': 'Оля', 'product_type': 'photo',"
                     " 'items': [{'filename': 'IMG_1.jpg'}]}, {'order_id': 'o2', 'order_number': 4, 'customer_name': 'Оля',"
                     " 'product_type': 'book', 'items': [{'filename': 'IMG_2.jpg'}]}]}"));
    // Capturing starts before the tab is built, because building it starts the first poll, whose
    // lines count as well.
    testsupport::StreamCapture out;
    ui::GalleryTab tab;
    QTRY_VERIFY(A::synced(tab));
    A::poll(tab);
    QTRY_VERIFY(A::synced(tab));
    const QStringList lines = out.text().split(QLatin1Char('\n')).filter(QStringLiteral("[sync_order]"));
    const QString o1 = QStringLiteral("[sync_order] o1: link in the orders tree at ") + root
                       + QStringLiteral("/Фото/3_Оля, not copied (pending)");
    const QString o2 = QStringLiteral("[sync_order] o2: link in the orders tree at ") + root
                       + QStringLiteral("/Книги, not copied (pending)");
    // The number of polls is taken from the requests instead of being assumed to be 2. The log
    // must then hold one line per order and poll, so 2 × polls in all.
    const qsizetype polls = _svc->requests_to("/api/gallery/tok_1/orders").size();
    QVERIFY(polls >= 2);
    // Nothing may have been written through the links. Hidden and system entries are listed too,
    // so a leftover temporary file would show.
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System), QStringList());
    QCOMPARE(A::processed(tab).size(), 0);
    QCOMPARE(A::pending(tab).size(), 2);
    QCOMPARE(lines.count(o1), polls);
    QCOMPARE(lines.count(o2), polls);
    QCOMPARE(lines.size(), 2 * polls);

    // This removes the link itself and leaves the folder it leads to.
    QVERIFY(QFile::remove(root + QStringLiteral("/Фото/3_Оля")));
    QVERIFY(QFile::remove(root + QStringLiteral("/Книги")));
    A::poll(tab);
    QTRY_VERIFY(A::synced(tab));
    // The quotes belong to the keys, as the ids are kept in their JSON form.
    QCOMPARE(A::processed(tab), (QSet<QString>{QStringLiteral("\"o1\""), QStringLiteral("\"o2\"")}));
    QCOMPARE(A::pending(tab).size(), 0);
    // A quantity that is not given counts as 1, hence "1шт", and a book without a size simply
    // leaves that part out of its folder name.
    QCOMPARE(testsupport::list_files(root),
             (QStringList{"Книги/4_Оля_1шт/IMG_2.jpg", "Фото/3_Оля/Прочее_Без_размера/IMG_1.jpg"}));
}

void TestGalleryTab::order_row_click_opens_only_a_copied_folder()
{
    _published();
    const QString moved = _src + QStringLiteral("_moved");
    // Moving the source folder away before the tab is built makes the first copying fail, as if
    // the user had moved it.
    QVERIFY(QDir().rename(_src, moved));
    _svc->set_json("GET", "/api/gallery/tok_1/orders",
                   j("{'orders': [{'order_id': 'o1', 'order_number': 105, 'customer_name': 'Анна   Ким',"
                     " 'product_type': 'photo', 'items': [{'filename': 'IMG_1.jpg'}]},"
                     " {'order_id': 'o2', 'order_number': 106, 'product_type': 'photo', 'items': []}]}"));
    testsupport::Boxes boxes;
    ui::GalleryTab tab;
    QTRY_VERIFY(A::synced(tab));
    // The source folder is missing: every uncopied order waits.
    QCOMPARE(A::pending(tab).size(), 2);
    A::order_rows(tab)[0]->click();
    QCOMPARE(boxes.last_title(), QStringLiteral("Заказ не скопирован"));
    QCOMPARE(boxes.last_text(), QStringLiteral("Не удалось скопировать заказ №o1.\n\nПроверьте, что папка с исходниками "
                                               "галереи не перемещена и не удалена."));
    // With the folder back in place the next poll copies what was waiting; the user has nothing
    // else to do.
    QVERIFY(QDir().rename(moved, _src));
    A::poll(tab);
    QTRY_VERIFY(A::synced(tab));
    QVERIFY(A::processed(tab).contains(QStringLiteral("\"o1\"")));
    const auto rows = A::order_rows(tab);
    rows[0]->click();
    // The three spaces in the customer's name become one underscore in the folder's name.
    const QString folder = _src + QStringLiteral("/Заказы/Фото/105_Анна_Ким");
    QCOMPARE(_opened, QStringList{QStringLiteral("xdg-open ") + folder});
    // With the pending set emptied, o2 is in neither set, which is the state of an order the poll
    // has not come to yet.
    A::pending(tab).clear();
    rows[1]->click();
    QCOMPARE(boxes.last_title(), QStringLiteral("Заказ в обработке"));
    QCOMPARE(boxes.last_text(), QStringLiteral("Заказ №o2 ещё не синхронизирован.\nПопробуйте через минуту."));
    // The photographer removed the copy: reported, nothing started, nothing created.
    QVERIFY(QDir(folder).removeRecursively());
    rows[0]->click();
    QCOMPARE(boxes.last_title(), QStringLiteral("Папка не найдена"));
    QCOMPARE(boxes.last_text(), QStringLiteral("Папка заказа не существует:\n") + folder);
    QCOMPARE(_opened.size(), 1);
    QVERIFY(!QFileInfo::exists(folder));
    // A link put in the folder's place that leads out of the source folder is not opened.
    QVERIFY(QFile::link(_home->path(), folder));
    rows[0]->click();
    QCOMPARE(boxes.last_title(), QStringLiteral("Папка не найдена"));
    QCOMPARE(_opened.size(), 1);

    // The single-order variant looks in orders/<id>, the id taken as one folder name.
    QVERIFY(QDir().mkpath(_src + QStringLiteral("/orders/o1")));
    A::click_order(tab, j("{'order_id': 'o1'}"));
    QCOMPARE(_opened.last(), QStringLiteral("xdg-open ") + _src + QStringLiteral("/orders/o1"));
    // Marked as copied by hand, so that the click gets past the first check and reaches the
    // building of the path. The id '..' becomes the folder name "Без_размера" and not the parent
    // folder.
    A::processed(tab).insert(QStringLiteral("\"..\""));
    A::click_order(tab, j("{'order_id': '..'}"));
    QCOMPARE(boxes.last_text(), QStringLiteral("Папка заказа не существует:\n") + _src + QStringLiteral("/orders/Без_размера"));
    QCOMPARE(_opened.size(), 2);
}

void TestGalleryTab::expiry_and_delete_are_local()
{
    _published();
    Json other = j("{'name': 'Старая', 'token': 'tok_2'}");
    // An hour ahead, so the gallery is still there when the tab opens and can run out afterwards.
    other["expires_at"] = iso_in(3600).toStdString();
    _store({core::load_galleries()[0], other});
    QVERIFY(write_file(_udir + QStringLiteral("/orders_cache/tok_1/orders_cache.json"), "{}"));
    testsupport::Boxes boxes;
    ui::GalleryTab tab;
    QCOMPARE(A::list(tab)->count(), 2);
    A::add_card(tab, QStringLiteral("Не опубликована"), 9, QString());

    // The hourly pass finds nothing: the list stays, with the unshared card.
    A::expire(tab);
    QCOMPARE(A::list(tab)->count(), 3);
    // "Старая" has expired meanwhile: the list is rebuilt from the store.
    QList<Json> records = core::load_galleries();
    records[1]["expires_at"] = iso_in(-5).toStdString();
    _store(records);
    A::expire(tab);
    // From three cards to one: the expired gallery goes, and the unpublished card goes with it,
    // because a rebuilt list holds just what the store has.
    QCOMPARE(A::list(tab)->count(), 1);
    QCOMPARE(A::title(tab)->text(), QStringLiteral("Выпуск"));
    QCOMPARE(A::tokens(tab).keys(), QStringList{"Выпуск"});

    // The background pass has to end before the requests are cleared; otherwise a late one could
    // be mistaken for a request made by the deletion.
    QTRY_VERIFY(A::synced(tab));
    _svc->clear_requests();
    // The answer the replaced message boxes give to a question. Refused first, the deletion must
    // leave the card in place.
    boxes.answer = QMessageBox::No;
    QTest::mouseClick(A::remove(tab), Qt::LeftButton);
    QCOMPARE(boxes.last_title(), QStringLiteral("Удалить галерею"));
    QVERIFY(boxes.last_text().startsWith(QStringLiteral("Вы точно хотите удалить активную галерею \"Выпуск\"?\n\n")));
    QCOMPARE(A::list(tab)->count(), 1);
    boxes.answer = QMessageBox::Yes;
    QTest::mouseClick(A::remove(tab), Qt::LeftButton);
    QCOMPARE(A::list(tab)->count(), 0);
    QVERIFY(!A::empty_hint(tab)->isHidden());
    QVERIFY(!A::remove(tab)->isEnabled());
    QVERIFY(core::load_galleries().isEmpty());
    QVERIFY(!QFileInfo::exists(_udir + QStringLiteral("/orders_cache/tok_1")));
    QVERIFY(!QFileInfo::exists(_udir + QStringLiteral("/thumbs/Выпуск")));
    QVERIFY(_svc->requests().isEmpty());
    // Deleting a gallery removes its record, thumbnails and cached orders, but never the
    // photographer's own photos.
    QVERIFY(QFileInfo::exists(_src + "/IMG_1.jpg"));
}

void TestGalleryTab::delete_removes_the_folders_in_a_worker_data()
{
    QTest::addColumn<int>("files");
    QTest::newRow("thumbnails and cached orders") << 40;
    QTest::newRow("empty folders") << 0; // no box flashes for them
}

// The cached orders and the thumbnails go in a worker behind a box while the window's timer
// ticks; the store is written between the two, and the outcome is as before.
void TestGalleryTab::delete_removes_the_folders_in_a_worker()
{
    QFETCH(int, files);
    _published();
    const QString cache = _udir + QStringLiteral("/orders_cache/tok_1");
    const QString thumbs = core::thumbs_dir_for(QStringLiteral("Выпуск"));
    // The cache folder is made here even with no files to put in it, which is the case of the
    // second row.
    QVERIFY(QDir().mkpath(cache));
    for (int i = 0; i < files; ++i) {
        QVERIFY(write_file(cache + QStringLiteral("/order_%1.json").arg(i), "{}"));
        QVERIFY(write_file(thumbs + QStringLiteral("/IMG_%1.jpg").arg(i), "thumb"));
    }
    testsupport::Boxes boxes;
    boxes.answer = QMessageBox::Yes;
    ui::GalleryTab tab;
    QCOMPARE(A::list(tab)->count(), 1);

    // The two texts are the title and the label of the box expected during the removal. The helper
    // holds the job back while the interface thread's timer ticks, so a removal done on that
    // thread would be noticed.
    testsupport::HeldJob held(QStringLiteral("Удаление галереи"), QStringLiteral("Удаление миниатюр и кэша заказов"));
    bool kept_while_held = true;
    // Looks at the disk while the job is held: thumbnails and record must both still exist. The
    // results are joined with &&, so one bad look is not covered up by later good ones.
    held.while_held = [&] {
        kept_while_held = kept_while_held && QFileInfo::exists(thumbs) && core::load_galleries().size() == 1;
    };
    testsupport::StreamCapture printed;
    // Started before the click and stopped after it, because the click returns only when the whole
    // deletion is over.
    held.start();
    QTest::mouseClick(A::remove(tab), Qt::LeftButton);
    held.stop();

    if (files > 0) {
        QVERIFY(held.in_worker);
        QVERIFY2(held.ticks >= testsupport::HeldJob::HELD_TICKS, qPrintable(QString::number(held.ticks)));
        QVERIFY(held.box_up);
        QVERIFY(kept_while_held);
    } else {
        // No tick was counted, so the removal of empty folders was not held behind a box.
        QCOMPARE(held.ticks, 0);
    }
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(A::list(tab)->count(), 0);
    QVERIFY(core::load_galleries().isEmpty());
    QVERIFY(!QFileInfo::exists(cache));
    QVERIFY(!QFileInfo::exists(thumbs));
    QVERIFY(QFileInfo::exists(_src + "/IMG_1.jpg"));
    QVERIFY(printed.lines().contains(QStringLiteral("[delete_gallery] removed: Выпуск")));
}

void TestGalleryTab::expired_galleries_go_in_a_worker_data()
{
    QTest::addColumn<bool>("at_opening");
    QTest::newRow("opening the tab") << true;
    QTest::newRow("hourly pass") << false;
}

// A gallery whose time ran out goes with its thumbnails and cached orders in a worker behind a box
// while the window's timer ticks, when the tab opens and at the hourly pass; the others stay.
void TestGalleryTab::expired_galleries_go_in_a_worker()
{
    QFETCH(bool, at_opening);
    Json gone = j("{'name': 'Старая', 'token': 'tok_2'}");
    // For the opening case the gallery is already a minute past its end. For the hourly case it
    // has an hour left, so that building the tab keeps it, and its record is changed afterwards.
    gone["expires_at"] = iso_in(at_opening ? -60 : 3600).toStdString();
    _published();
    _store({core::load_galleries()[0], gone});
    const QString cache = _udir + QStringLiteral("/orders_cache/tok_2");
    const QString thumbs = core::thumbs_dir_for(QStringLiteral("Старая"));
    for (int i = 0; i < 40; ++i) {
        QVERIFY(write_file(cache + QStringLiteral("/order_%1.json").arg(i), "{}"));
        QVERIFY(write_file(thumbs + QStringLiteral("/IMG_%1.jpg").arg(i), "thumb"));
    }

    testsupport::HeldJob held(QStringLiteral("Очистка"), QStringLiteral("Удаление галерей с истёкшим сроком"));
    bool kept_while_held = true;
    held.while_held = [&] { kept_while_held = kept_while_held && QFileInfo::exists(thumbs); };
    // Held by pointer because in one of the rows building the tab is itself the step under test
    // and must happen between start() and stop().
    std::unique_ptr<ui::GalleryTab> tab;
    if (!at_opening) {
        tab = std::make_unique<ui::GalleryTab>();
        QCOMPARE(A::list(*tab)->count(), 2);
        QList<Json> records = core::load_galleries();
        // The store is changed behind the tab's back: the cleanup has to read the end time from
        // there and not from the card.
        records[1]["expires_at"] = iso_in(-60).toStdString();
        _store(records);
    }
    held.start();
    if (at_opening)
        tab = std::make_unique<ui::GalleryTab>();
    else
        A::expire(*tab);
    held.stop();

    QVERIFY(held.in_worker);
    QVERIFY2(held.ticks >= testsupport::HeldJob::HELD_TICKS, qPrintable(QString::number(held.ticks)));
    QVERIFY(held.box_up);
    QVERIFY(kept_while_held);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(A::list(*tab)->count(), 1);
    QCOMPARE(A::tokens(*tab).keys(), QStringList{"Выпуск"});
    QCOMPARE(core::load_galleries().size(), 1);
    QVERIFY(!QFileInfo::exists(cache));
    QVERIFY(!QFileInfo::exists(thumbs));
}

void TestGalleryTab::restore_reads_stored_products()
{
    // A price that is no number leaves the product ticked at 0, a size given twice takes the later
    // value, here '30.5' read from text, and an entry that is not an object or names an unknown
    // group is passed over.
    _store({j("{'name': 'g', 'client_info': 'Текст', 'products': [{'group': 'Фото', 'size': '10×15', 'price': 25},"
              " {'group': 'Холсты', 'size': 'A4', 'price': 'abc'}, {'group': 'Фото', 'size': '15×20', 'price': 1},"
              " {'group': 'Фото', 'size': '15×20', 'price': '30.5'}, 5, {'group': 'Нет', 'size': 'x', 'price': 9}]}")});
    ui::GalleryTab tab;
    QCOMPARE(tab.get_client_info(), QStringLiteral("Текст"));
    QCOMPARE(A::checked(tab), (QStringList{"Фото/10×15=25", "Фото/15×20=30.5", "Холсты/A4=0"}));
    QCOMPARE(QByteArray::fromStdString(tab.get_selected_products()[0].dump()),
             q("{'group':'Фото','size':'10×15','price':25.0}"));
    // A gallery without a record resets the panel.
    A::add_card(tab, QStringLiteral("new"), 9, QString());
    QCOMPARE(tab.get_client_info(), QString());
    QVERIFY(A::checked(tab).isEmpty());
}

namespace {

// Rows of the grid that show an icon.
QList<int> rows_with_icons(ui::PhotoModel *model)
{
    QList<int> out;
    for (int r = 0; r < model->rowCount(); ++r)
        if (!model->index(r).data(ui::ROLE_ICON).value<QIcon>().isNull())
            out << r;
    return out;
}

// The service's late answers, shared with its handler (which may outlive a failed test).
struct LateAnswers {
    // How many answers are sleeping right now. Atomic, because the service's handler changes it
    // while the test's thread reads it.
    std::atomic_int answering{0};
    // The highest number of answers seen at the same time; 1 proves that the tab asks for one
    // thing after another.
    std::atomic_int at_once_max{0};
    std::atomic_int holds{1}; // orders the service holds
    // Marks an answer under way for as long as it sleeps.
    void answer_late(int ms)
    {
        const int now = ++answering;
        int seen = at_once_max.load();
        // Raises the maximum without a lock. When another thread changes it first, the exchange
        // fails and loads the new value into seen, and the loop ends once that is not below now.
        // With two answers at once, now is 2 and seen is 1, so 2 is stored.
        while (now > seen && !at_once_max.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        --answering;
    }
};

// Counts the ticks of a timer on the interface thread that fall while the service is answering.
struct TicksWhileAnswering {
    // Shared, because a handler registered with the service keeps its own copy and may still be
    // sleeping when this object goes.
    std::shared_ptr<LateAnswers> late = std::make_shared<LateAnswers>();
    int ticks = 0;
    QTimer timer;
    TicksWhileAnswering()
    {
        timer.setInterval(10);
        // The lambda holds a pointer to this object. That holds good because the timer is a member
        // and ends with it, and a QTimer cannot be copied, so neither can the struct.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (late->answering.load() > 0)
                ++ticks;
        });
        timer.start();
    }
};

// Builds a reply with orders o1 to o<count>, numbered from 1 and without items. The numbers
// differ, so each order gets its own row and the row count tells which reply is shown; 0 gives an
// empty list.
Json orders_up_to(int count)
{
    Json orders = Json::array();
    for (int i = 1; i <= count; ++i)
        orders.push_back(Json{{"order_id", "o" + std::to_string(i)}, {"order_number", i}, {"product_type", "photo"},
                              {"items", Json::array()}});
    return Json{{"orders", orders}};
}

} // namespace

// At start-up only the gallery that ends up selected is listed and read: the first gallery's
// thumbnail folder, which cannot be made, is never looked for. The icons come after the tab was
// built, at the tile's size rather than the thumbnail's 700 px.
void TestGalleryTab::startup_reads_only_the_selected_gallery()
{
    const QString blocked = core::thumbs_dir_for(QStringLiteral("Первая"));
    QVERIFY(QDir(blocked).removeRecursively());
    // A plain file in the folder's place makes any attempt to use the folder fail with a "thumbs
    // error" line, which the last check of the test looks for.
    QVERIFY(write_file(blocked, "a file where the folder goes"));
    const QString dir = core::thumbs_dir_for(QStringLiteral("Последняя"));
    for (int i = 0; i < 6; ++i)
        QVERIFY(testsupport::make_jpeg(dir + QStringLiteral("/T_%1.jpg").arg(i), 700, 466));
    _store({j("{'name': 'Первая', 'days': 5}"), j("{'name': 'Последняя', 'days': 5}")});
    testsupport::StreamCapture out;
    ui::GalleryTab tab;
    QCOMPARE(A::title(tab)->text(), QStringLiteral("Последняя"));
    // Built, and no icon read yet: that is the worker's.
    QVERIFY(rows_with_icons(A::model(tab)).isEmpty());
    QTRY_COMPARE(rows_with_icons(A::model(tab)).size(), 6);
    for (int r = 0; r < 6; ++r) {
        const QList<QSize> sizes = A::model(tab)->index(r).data(ui::ROLE_ICON).value<QIcon>().availableSizes();
        // One size per icon means that the large thumbnail is not kept beside the small one; the
        // longer side equals the tile's icon size.
        QCOMPARE(sizes.size(), 1);
        QCOMPARE(std::max(sizes[0].width(), sizes[0].height()), ui::PhotoDelegate::ICON_SIZE);
    }
    QVERIFY(A::center_hint(tab)->isHidden());
    QVERIFY2(!out.text().contains(QStringLiteral("thumbs error")), qPrintable(out.text()));
}

// A gallery larger than the icons kept: the screen's tiles get theirs first, no more than the
// limit are held, and scrolling to the end brings the last tiles theirs and lets the first go.
void TestGalleryTab::large_gallery_keeps_only_the_icons_near_the_screen()
{
    const int keep = ui::GalleryIconLoader::keep_max();
    // Counted from the limit itself, so the gallery stays too large for it when the limit changes.
    const int count = keep + 150;
    const QString dir = core::thumbs_dir_for(QStringLiteral("Свадьба"));
    QVERIFY(testsupport::make_jpeg(dir + QStringLiteral("/T_00000.jpg"), 60, 40));
    // One small JPEG is made and its bytes are reused, which is much quicker than encoding
    // hundreds. The five padded digits keep the order by name equal to the order of the rows.
    const QByteArray bytes = read_file(dir + QStringLiteral("/T_00000.jpg"));
    for (int i = 1; i < count; ++i)
        QVERIFY(write_file(dir + QStringLiteral("/T_%1.jpg").arg(i, 5, 10, QLatin1Char('0')), bytes));
    _store({j("{'name': 'Свадьба', 'days': 5}")});
    ui::GalleryTab tab;
    // The loader works from the rows on the screen, so the window needs a real size and has to be
    // shown first.
    tab.resize(1200, 800);
    tab.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tab));
    ui::PhotoModel *model = A::model(tab);
    QTRY_COMPARE(model->rowCount(), count);
    // Both conditions are needed: before the reading begins reading() may be false as well, and
    // the icons alone could be half done.
    QTRY_VERIFY_WITH_TIMEOUT(!A::icons(tab)->reading() && !rows_with_icons(model).isEmpty(), 30000);
    const auto [first, last] = A::icons(tab)->visible_rows();
    QCOMPARE(first, 0);
    QVERIFY(last > 0);
    QList<int> with = rows_with_icons(model);
    QCOMPARE(with.size(), keep);
    QVERIFY(with.contains(0) && with.contains(last));
    QVERIFY(!with.contains(count - 1));

    QScrollBar *bar = A::view(tab)->verticalScrollBar();
    bar->setValue(bar->maximum());
    // After the scroll three things must hold together: the last row is on the screen, the reading
    // has stopped and the last row has its icon. Any one alone could be true for a moment too
    // early.
    QTRY_VERIFY_WITH_TIMEOUT(A::icons(tab)->visible_rows().second == count - 1 && !A::icons(tab)->reading()
                                 && rows_with_icons(model).contains(count - 1),
                             30000);
    with = rows_with_icons(model);
    QVERIFY2(with.size() <= keep, qPrintable(QString::number(with.size())));
    QVERIFY(!with.contains(0));
    const auto [end_first, end_last] = A::icons(tab)->visible_rows();
    // The icons kept must include the whole screen, not just its last tile.
    for (int r = end_first; r <= end_last; ++r)
        QVERIFY2(with.contains(r), qPrintable(QString::number(r)));
}

// A published gallery whose service answers late: building the tab (which selects it), a click's
// pass and the poll leave the interface thread running while the answers are awaited. A pass
// asked for while one runs comes after it, so the later answer is the one shown; the service is
// never asked twice at once.
void TestGalleryTab::slow_service_leaves_the_window_free_and_the_later_pass_wins()
{
    _published();
    // Created before the tab so that the timer is already running while the tab is built and its
    // first pass waits.
    TicksWhileAnswering watch;
    const std::shared_ptr<LateAnswers> late = watch.late;
    _svc->set_handler("GET", "/api/gallery/tok_1/orders", [late](const RecordedRequest &) {
        // The number is read before the sleep, so an answer shows the orders held when the request
        // arrived. Changing holds meanwhile affects just the next request, which is what makes an
        // old answer and a new one differ.
        const int count = late->holds.load();
        late->answer_late(1500);
        return Reply::json(orders_up_to(count));
    });
    // Puts a prompt reply back however the test ends, so that nothing later has to wait for the
    // sleeping handler.
    const auto restore = qScopeGuard([this] { _svc->set_json("GET", "/api/gallery/tok_1/orders", orders_up_to(0)); });
    ui::GalleryTab tab;
    QTRY_VERIFY_WITH_TIMEOUT(A::synced(tab), 30000);
    QCOMPARE(A::order_rows(tab).size(), 1);
    QVERIFY2(watch.ticks > 0, "the tab waited for the service on the interface thread");

    watch.ticks = 0;
    late->holds = 2;
    A::sync_current(tab);
    // The next calls have to fall while the first request is being answered; otherwise they would
    // test nothing but passes in a row.
    QTRY_VERIFY(late->answering.load() > 0);
    late->holds = 3;
    A::sync_current(tab); // the service may hold more by now: passed again once the first is done
    A::poll(tab);         // the gallery's pass is under way: not asked for once more
    QTRY_VERIFY_WITH_TIMEOUT(A::synced(tab), 30000);
    QCOMPARE(A::order_rows(tab).size(), 3);
    QCOMPARE(A::orders_count(tab)->text(), QStringLiteral("Количество заказов: 3"));
    // One request from building the tab, one from the first call and one queued by the second. The
    // poll adds none.
    QCOMPARE(_svc->requests_to("/api/gallery/tok_1/orders").size(), 3);
    QCOMPARE(late->at_once_max.load(), 1);
    QVERIFY(watch.ticks > 0);
}

// The minute's poll finds the last one still waiting for the service: it asks nothing more.
void TestGalleryTab::poll_is_not_run_twice_at_once()
{
    QList<Json> records;
    for (int i = 1; i <= 3; ++i)
        records << Json{{"name", "Г" + std::to_string(i)}, {"token", "tok_" + std::to_string(i)}, {"days", 5}};
    _store(records);
    TicksWhileAnswering watch;
    const std::shared_ptr<LateAnswers> late = watch.late;
    _svc->set_prefix_handler("GET", "/api/gallery/", [late](const RecordedRequest &) {
        late->answer_late(700);
        return Reply::json(orders_up_to(1));
    });
    ui::GalleryTab tab;
    QTRY_VERIFY_WITH_TIMEOUT(A::synced(tab), 30000);
    _svc->clear_requests();
    watch.ticks = 0;
    A::poll(tab);
    QTRY_VERIFY(late->answering.load() > 0);
    A::poll(tab);
    A::poll(tab);
    QTRY_VERIFY_WITH_TIMEOUT(A::synced(tab), 30000);
    // Three calls of poll() but one request per gallery: the two that came during the pass were
    // dropped, not queued.
    for (int i = 1; i <= 3; ++i)
        QCOMPARE(_svc->requests_to(QByteArray("/api/gallery/tok_") + QByteArray::number(i) + "/orders").size(), 1);
    // Also shows that the galleries of one pass are asked one after another and not in parallel.
    QCOMPARE(late->at_once_max.load(), 1);
    QVERIFY2(watch.ticks > 0, "the poll waited for the service on the interface thread");
    // Once it is done, the next poll asks again.
    A::poll(tab);
    QTRY_VERIFY_WITH_TIMEOUT(A::synced(tab), 30000);
    // Three galleries in the first pass and three in this one, since the requests were cleared.
    QCOMPARE(_svc->requests().size(), 6);
}

// The changed details of a published gallery go to a service that answers late: the interface
// thread runs meanwhile, the share button takes no second click until the answer, and the box
// comes with it.
void TestGalleryTab::slow_update_leaves_the_window_free()
{
    _published();
    TicksWhileAnswering watch;
    const std::shared_ptr<LateAnswers> late = watch.late;
    _svc->set_handler("PUT", "/api/gallery/tok_1", [late](const RecordedRequest &) {
        late->answer_late(1500);
        return Reply::json(Json{{"status", "ok"}});
    });
    const auto restore = qScopeGuard([this] { _svc->set_json("PUT", "/api/gallery/tok_1", Json{{"status", "ok"}}); });
    testsupport::Boxes boxes;
    ui::GalleryTab tab;
    QTRY_VERIFY(A::synced(tab));
    QTest::mouseClick(A::share(tab), Qt::LeftButton);
    QTRY_VERIFY(late->answering.load() > 0);
    // The button stays disabled until the answer is in, so the click that follows must have no
    // effect; the single request and the single box at the end confirm it.
    QVERIFY(!A::share(tab)->isEnabled());
    QTest::mouseClick(A::share(tab), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.last_title(), QStringLiteral("Изменения сохранены"), 30000);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(_svc->requests_to("/api/gallery/tok_1").size(), 1);
    QVERIFY(A::share(tab)->isEnabled());
    QVERIFY2(watch.ticks > 0, "the update waited for the service on the interface thread");
}

void TestGalleryTab::destroyed_while_the_worker_runs()
{
    // Forty large photos keep the worker busy long enough for the tab to be destroyed in the
    // middle of its work.
    for (int i = 0; i < 40; ++i)
        QVERIFY(testsupport::make_jpeg(_src + QStringLiteral("/IMG_%1.jpg").arg(i, 2, 10, QLatin1Char('0')), 2400, 1600));
    // Declared outside the block, so the worker can still be watched once the tab is gone.
    QPointer<ui::ThumbsWorker> worker;
    {
        ui::GalleryTab tab;
        QTimer::singleShot(0, [this] {
            auto *d = qobject_cast<ui::GalleryCreateDialog *>(QApplication::activeModalWidget());
            QVERIFY(d);
            D::fill(*d, QStringLiteral("Большая"), _src);
            D::create(*d)->click();
        });
        QTest::mouseClick(A::create(tab), Qt::LeftButton);
        worker = A::worker(tab);
        QVERIFY(worker);
        // Waits for the first thumbnail, so the worker is certainly past its start when the block
        // ends and the tab is destroyed.
        QTRY_VERIFY(!QDir(_udir + QStringLiteral("/thumbs/Большая")).entryList(QDir::Files).isEmpty());
    }
    // The tab waited for the worker, which stopped between photos and then deletes itself.
    QVERIFY(!worker || worker->isFinished());
    const int made = int(QDir(_udir + QStringLiteral("/thumbs/Большая")).entryList(QDir::Files).size());
    // The worker's deletion is carried out by the event loop, so the pointer turns null a little
    // after the tab has gone.
    QTRY_VERIFY(!worker);
    // The number must not have grown since the tab ended, or something would still be writing.
    // Fewer than 40 shows that the worker broke off early.
    QCOMPARE(int(QDir(_udir + QStringLiteral("/thumbs/Большая")).entryList(QDir::Files).size()), made);
    QVERIFY(QDir(_udir + QStringLiteral("/thumbs/Большая")).entryList(QDir::Files).size() < 40);
}

// Memory taken elsewhere (another run's decodes): the worker's photos wait for it, and the tab
// going away stops them there instead of waiting for the memory.
void TestGalleryTab::destroyed_while_the_worker_waits_for_memory()
{
    for (int i = 0; i < 20; ++i)
        QVERIFY(testsupport::make_jpeg(_src + QStringLiteral("/W_%1.jpg").arg(i, 2, 10, QLatin1Char('0')), 640, 480));
    core::DecodeBudget &budget = core::decode_budget();
    // Takes the whole budget, so that no decode can begin. It is given back when the function
    // ends, after the tab is gone, so the worker can never be rescued by free memory.
    QVERIFY(budget.acquire(budget.total()));
    const auto give_back = qScopeGuard([&] { budget.release(budget.total()); });
    QPointer<ui::ThumbsWorker> worker;
    QElapsedTimer t;
    {
        ui::GalleryTab tab;
        QTimer::singleShot(0, [this] {
            auto *d = qobject_cast<ui::GalleryCreateDialog *>(QApplication::activeModalWidget());
            QVERIFY(d);
            D::fill(*d, QStringLiteral("Ждущая"), _src);
            D::create(*d)->click();
        });
        QTest::mouseClick(A::create(tab), Qt::LeftButton);
        worker = A::worker(tab);
        QVERIFY(worker);
        // At least one photo must be waiting for memory before the tab goes, or the test would end
        // an idle worker.
        QVERIFY(QTest::qWaitFor([&] { return budget.waiting() > 0; }, 10000));
        // The last statement of the block, so the time measured is that of the tab's destruction.
        t.start();
    }
    // The old tab waited 60 s for a worker that could never get its memory.
    QVERIFY2(t.elapsed() < 10000, qPrintable(QStringLiteral("the tab took %1 ms to go").arg(t.elapsed())));
    QVERIFY(!worker || worker->isFinished());
    // The waiting decodes have given up their places, and the held amount is still exactly what
    // the test took: the worker neither got memory nor returned any it did not have.
    QCOMPARE(budget.waiting(), 0);
    QCOMPARE(budget.held(), budget.total());
    QVERIFY(QDir(_udir + QStringLiteral("/thumbs/Ждущая")).entryList(QDir::Files).isEmpty());
    QTRY_VERIFY(!worker);
}

void TestGalleryTab::screenshots_data()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QSize>("size");
    // Three window sizes in two themes give six rows, named like "1400x860-dark".
    for (const QSize &size : {QSize(1400, 860), QSize(1366, 768), QSize(1920, 1080)})
        for (const char *theme : {"dark", "light"})
            QTest::newRow(qPrintable(QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(theme)))
                << QString::fromLatin1(theme) << size;
}

// With VELLUMO_SCREENSHOT_DIR set, the tab, its details and orders and the creation dialog are saved.
void TestGalleryTab::screenshots()
{
    QFETCH(QString, theme);
    QFETCH(QSize, size);
    // Without the variable the windows are still built and drawn, so the test checks that much on
    // every run and merely writes no pictures.
    const QString dir = qEnvironmentVariable("VELLUMO_SCREENSHOT_DIR");
    ui::apply_theme(qApp, theme);
    // Each photo gets its own hue, from 60 to 300, so the tiles can be told apart in the picture.
    for (int i = 1; i <= 5; ++i)
        QVERIFY(testsupport::make_jpeg(_src + QStringLiteral("/IMG_%1.jpg").arg(i), 600, 400,
                                       QColor::fromHsv(i * 60, 160, 200)));
    // The thumbnails are made beforehand, because the galleries come from the store and no
    // creation worker runs for them here.
    QVERIFY(!core::gallery_client::save_thumbs_locally(QStringLiteral("Выпуск"), _src).isEmpty());
    Json r = j("{'name': 'Выпуск', 'token': 'tok_1', 'days': 9, 'client_info': 'Дорогие родители!',"
               " 'products': [{'group': 'Фото', 'size': '10×15', 'price': 25}]}");
    r["source_folder"] = _src.toStdString();
    // The extra minute keeps the count at 5 full days, although some seconds pass before the card
    // is built.
    r["expires_at"] = iso_in(5 * 86400 + 60).toStdString();
    // A large gallery too, shown while its icons are read.
    const QString big = core::thumbs_dir_for(QStringLiteral("Свадьба Петровых"));
    QVERIFY(testsupport::make_jpeg(big + QStringLiteral("/IMG_0000.jpg"), 700, 466, QColor::fromHsv(200, 120, 190)));
    const QByteArray thumb = read_file(big + QStringLiteral("/IMG_0000.jpg"));
    for (int i = 1; i < 400; ++i)
        QVERIFY(write_file(big + QStringLiteral("/IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')), thumb));
    // The published gallery comes last so that it is the one selected when the tab opens.
    _store({j("{'name': 'Свадьба Ивановых', 'days': 1}"), j("{'name': 'Свадьба Петровых', 'days': 7}"), r});
    _svc->set_json("GET", "/api/gallery/tok_1/orders",
                   j("{'orders': [{'order_id': 'o1', 'order_number': 12, 'customer_name': 'Анна',"
                     " 'product_type': 'book', 'items': [{'filename': 'IMG_1.jpg', 'price': 1500}]},"
                     " {'order_id': 'o2', 'order_number': 13, 'customer_name': 'Пётр', 'product_type': 'photo',"
                     " 'items': [{'filename': 'IMG_2.jpg', 'price': 25, 'quantity': 4}]}]}"));
    // As the main window holds it: a page of a tab widget.
    QMainWindow window;
    auto *tabs = new QTabWidget;
    auto *tab = new ui::GalleryTab;
    tabs->addTab(tab, QStringLiteral("🖼️ Галереи"));
    window.setCentralWidget(tabs);
    window.resize(size);
    // The orders block starts folded; one click opens it so that the picture shows its rows.
    A::orders_toggle(*tab)->click();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE(A::order_rows(*tab).size(), 2);
    QTRY_COMPARE(rows_with_icons(A::model(*tab)).size(), 5);
    QCoreApplication::processEvents();
    const QImage img = window.grab().toImage();
    QVERIFY(!img.isNull());
    A::select(*tab, 1);
    // Waits for the first icons but not for all of them, so that the picture catches the large
    // gallery while it is still loading.
    QTRY_VERIFY(!rows_with_icons(A::model(*tab)).isEmpty());
    const QImage loading = window.grab().toImage();
    ui::GalleryCreateDialog dialog(&window);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QImage dimg = dialog.grab().toImage();
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        const QString tag = QStringLiteral("%1x%2_").arg(size.width()).arg(size.height()) + theme;
        QVERIFY(img.save(dir + QStringLiteral("/gallery_tab_") + tag + QStringLiteral(".png")));
        QVERIFY(loading.save(dir + QStringLiteral("/gallery_tab_loading_") + tag + QStringLiteral(".png")));
        QVERIFY(dimg.save(dir + QStringLiteral("/gallery_create_") + tag + QStringLiteral(".png")));
    }
}

// Supplies main() with a QApplication and runs the class. The .moc include has to follow it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestGalleryTab)
#include "test_gallery_tab.moc"

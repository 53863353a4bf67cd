// The my-orders tab over a temporary HOME and the fake service: the cached history at once, the
// sync after it, the summary, both filters, the eight columns of a row, and the details row that
// a click on an order's marker opens and closes.
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/client_config.h"
#include "core/json_io.h"
#include "fake_service.h"
#include "fixtures.h"
#include "service_test.h"
#include "ui/orders_tab.h"
#include "ui/style.h"

#include "checkout_access.h"

using TA = ui::OrdersTabTestAccess;
using core::Json;
using ui::OrdersTab;

namespace {

// The same id goes into the saved client data in init(), into the cache path below and into the
// expected query of the sync, so all three must keep using this constant.
const std::string CLIENT = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Built anew on each call, so it follows the home directory in force at that moment. The folder
// under galleries is the client id that init() saves.
QString cache_path()
{
    return QDir::homePath() + "/Library/Application Support/Vellumo/galleries/" + QString::fromStdString(CLIENT)
           + "/orders_history.json";
}
// Wraps the array under "orders", the same shape as the service's answer. Call it before
// constructing an OrdersTab, because the tests expect the cached rows right after construction.
void cache(const Json &orders) { testsupport::write_file(cache_path(), core::json_dump(Json{{"orders", orders}})); }

// Always yields one entry per column. A missing item becomes a null string, which compares equal
// to an empty one, so the result doesn't tell a missing cell from a blank one.
QStringList row_texts(const QTableWidget *t, int row)
{
    QStringList out;
    for (int c = 0; c < t->columnCount(); ++c)
        out << (t->item(row, c) ? t->item(row, c)->text() : QString());
    return out;
}

// Column 0 of every order row, details rows as "+details".
QStringList shown(OrdersTab &tab)
{
    // A hidden table counts as showing nothing, whatever rows it still holds. isHidden() is used
    // because it works for a tab that was never shown, where isVisible() would be false for every
    // child.
    if (TA::table(tab)->isHidden())
        return {};
    QStringList out;
    // A details row has a label as its cell widget and no item in column 0, so a null item is what
    // marks it.
    for (int r = 0; r < TA::table(tab)->rowCount(); ++r)
        out << (TA::table(tab)->item(r, 0) ? TA::table(tab)->item(r, 0)->text() : QStringLiteral("+details"));
    return out;
}

// Returns an empty string when the row has no QLabel in column 0, as with an order row or a row
// past the end.
QString details_text(OrdersTab &tab, int row)
{
    auto *label = qobject_cast<QLabel *>(TA::table(tab)->cellWidget(row, 0));
    return label ? label->text() : QString();
}

// Syncs as the refresh button does and waits for the answer to be shown.
bool sync_now(OrdersTab &tab)
{
    tab.refresh();
    // qWaitFor keeps the event loop running, so the answer can be delivered meanwhile. It returns
    // false after 30 seconds, hence the QVERIFY around each call, and true at once if refresh()
    // started no sync.
    return QTest::qWaitFor([&] { return !TA::syncing(tab); }, 30000);
}

// Picks entries by their data ("month", "21x21"), not by the visible text. A value the combo
// doesn't hold gives index -1, which leaves it with no selection.
void set_filters(OrdersTab &tab, const QString &period, const QString &format)
{
    TA::period_combo(tab)->setCurrentIndex(TA::period_combo(tab)->findData(period));
    TA::format_combo(tab)->setCurrentIndex(TA::format_combo(tab)->findData(format));
}

// The details text expected for full_order(). Markup in the name and comment must arrive escaped,
// so "<11>" becomes "&lt;11&gt;", while single quotes stay as they are. The discount sum is the
// base minus the paid sum: 10000 - 9000 = 1000. The gift item has no line here.
const QString FULL_DETAILS = QStringLiteral(
    "<b>Имя заказа:</b> Выпускной &lt;11&gt;<br>"
    "<div style='margin:6px 0; padding:8px 12px; background:#1e1e1e; border-left:3px solid #e67e22; border-radius:4px;'>"
    "<b>Комментарий клиента:</b> &lt;b&gt;&quot;срочно&quot;&lt;/b&gt; &amp; 'бережно'</div><br><br>"
    "<b>Сумма заказа:</b> 10 000 ₽<br><b>Скидка:</b> 10% (−1 000 ₽)<br><b>Оплачено:</b> 9 000 ₽<br><br>"
    "<b>Состав заказа:</b><br>"
    "&nbsp;&nbsp;• 21×21 × 3 книги (30 разворотов) — 7 000 ₽<br>"
    "&nbsp;&nbsp;• 10x15 × 250 фото — 1 000 ₽<br>"
    "&nbsp;&nbsp;• A3 × 2 холста — 1 000 ₽<br>"
    "<b>Отправлен:</b> 05.03.2026 14:07");

// An order with every part of the details filled in. Its priced items add up to the paid sum, 7000
// + 1000 + 1000 = 9000. The gift is there to prove that an item of another kind is left out of
// both the row and the details.
Json full_order()
{
    return {
        {"order_id", 101},
        {"order_name", "Выпускной <11>"},
        {"comment", "<b>\"срочно\"</b> & 'бережно'"},
        {"date", "2026-03-05T14:07:00+03:00"},
        {"price_total", 9000},
        {"price_total_base", 10000},
        {"client_discount", 10},
        {"items",
         Json::array({{{"type", "book"}, {"format", "21x21"}, {"books_count", 3}, {"spreads_count", 30}, {"total_price", 7000}},
                      {{"type", "photo"}, {"format", "10x15"}, {"quantity", 250}, {"total_price", 1000}},
                      {{"type", "canvas"}, {"format", "A3"}, {"quantity", 2}, {"total_price", 1000}},
                      {{"type", "gift"}, {"quantity", 9}}})}};
}

} // namespace

// Each test slot prepares the cache and the service's reply first and constructs the tab last.
// Slots ending in _data supply the rows for the slot of the same name, and Qt Test runs init()
// again before each of those rows.
class TestOrdersTab : public testsupport::ServiceTest {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        ServiceTest::init();
        core::save_client_data({{"client_id", CLIENT}});
        // The default reply fails with status 500, so the timed sync can't replace the cached rows
        // in tests that only look at the cache. A test that wants a successful sync sets its own
        // reply.
        service().set_json("GET", "/api/my-orders", Json{{"orders", Json::array()}}, 500);
    }

    void empty_history_shows_the_empty_view()
    {
        OrdersTab tab;
        // With no orders the sum is a dash, not "0 ₽".
        QCOMPARE(TA::summary_label(tab)->text(), QStringLiteral("💰 <b>Всего заказов:</b> 0   ·   <b>Общая сумма:</b> —"));
        QVERIFY(TA::table(tab)->isHidden());
        QVERIFY(!TA::empty_label(tab)->isHidden());
        QCOMPARE(TA::empty_label(tab)->text(), QStringLiteral("Нет заказов"));
        QCOMPARE(TA::table(tab)->columnCount(), 8);
        QCOMPARE(TA::table(tab)->horizontalHeader()->sectionResizeMode(2), QHeaderView::Stretch);
        QStringList periods;
        // Joins each visible text with its data, since the data is what set_filters() searches
        // for.
        for (int i = 0; i < TA::period_combo(tab)->count(); ++i)
            periods << TA::period_combo(tab)->itemText(i) + "=" + TA::period_combo(tab)->itemData(i).toString();
        QCOMPARE(periods, (QStringList{"За всё время=all", "Сегодня=day", "Месяц=month", "Год=year"}));
        QCOMPARE(TA::format_combo(tab)->count(), 5);
        QCOMPARE(TA::format_combo(tab)->itemText(1), QStringLiteral("21×21"));
    }

    void cached_history_at_once_then_the_sync()
    {
        // The summary adds the paid sums and groups the digits: 12000 + 345 = 12345, shown as "12
        // 345 ₽".
        cache(Json::array({{{"order_id", 1}, {"price_total", 12000}}, {{"order_id", 2}, {"price_total", 345}}}));
        service().set_json("GET", "/api/my-orders", Json{{"orders", Json::array({{{"order_id", 3}}})}});
        OrdersTab tab;
        QCOMPARE(shown(tab), (QStringList{"№1", "№2"}));
        QCOMPARE(TA::summary_label(tab)->text(),
                 QStringLiteral("💰 <b>Всего заказов:</b> 2   ·   <b>Общая сумма:</b> 12 345 ₽"));
        // Nothing above has run the event loop, so the rows just compared can only have come from
        // the cache.
        QVERIFY(service().requests_to("/api/my-orders").isEmpty());
        QTRY_COMPARE(shown(tab), QStringList{"№3"}); // the timed sync
        QCOMPARE(service().requests_to("/api/my-orders")[0].query_value("client_id"), QByteArray::fromStdString(CLIENT));

        // A failing service leaves the list on screen.
        service().set_json("GET", "/api/my-orders", Json::object(), 503);
        QVERIFY(sync_now(tab));
        QCOMPARE(shown(tab), QStringList{"№3"});
    }

    // The service answers late: the timed sync and a refresh leave the interface thread running
    // while they wait, the refresh asked for meanwhile is sent after the first answer (never two
    // at once), and its history, the later one, is what the table shows in the end.
    void slow_service_leaves_the_window_free_and_the_later_sync_wins()
    {
        // Shared with the handler, which may outlive a failed check.
        struct Late {
            // Atomic because the handler touches these away from the interface thread. answering
            // counts the handlers now in progress, at_once_max keeps the highest such count, and
            // holds is the order id that the next request will be answered with.
            std::atomic_int answering{0}, at_once_max{0}, holds{1};
        };
        const auto late = std::make_shared<Late>();
        int ticks = 0;
        QTimer tick;
        tick.setInterval(10);
        // Counts only while a request is being answered. The timer can fire only if the event loop
        // runs, so a sync that blocked the interface thread would leave ticks at 0.
        connect(&tick, &QTimer::timeout, this, [&] {
            if (late->answering.load() > 0)
                ++ticks;
        });
        tick.start();
        service().set_handler("GET", "/api/my-orders", [late](const testsupport::RecordedRequest &) {
            // Read before the sleep, so the first answer still carries order 1 although the test
            // sets holds to 2 while that answer is pending.
            const int id = late->holds.load();
            const int now = ++late->answering;
            late->at_once_max = std::max(late->at_once_max.load(), now);
            // Leaves time to ask for the refresh while the first answer is pending, and for many
            // 10 ms ticks.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            --late->answering;
            return testsupport::Reply::json(Json{{"orders", Json::array({{{"order_id", id}}})}});
        });
        OrdersTab tab;
        QTRY_VERIFY_WITH_TIMEOUT(late->answering.load() > 0, 10000); // the timed sync waits for its answer
        // Must come after the first request has reached the handler and before refresh();
        // otherwise the two answers couldn't be told apart by their ids.
        late->holds = 2;
        tab.refresh();
        // The two answers come one after the other and take at least 3 seconds together, so the
        // usual QTRY timeout would be tight.
        QTRY_COMPARE_WITH_TIMEOUT(shown(tab), QStringList{"№2"}, 30000);
        QTRY_VERIFY(!TA::syncing(tab));
        // Checked again once the sync has ended, to prove that the earlier history didn't come
        // back over the later one.
        QCOMPARE(shown(tab), QStringList{"№2"});
        QCOMPARE(service().requests_to("/api/my-orders").size(), 2);
        QCOMPARE(late->at_once_max.load(), 1);
        QVERIFY2(ticks > 0, "the sync waited for the service on the interface thread");
    }

    void refresh_without_a_client_changes_nothing()
    {
        cache(Json::array({{{"order_id", 1}}}));
        OrdersTab tab;
        // Removed only after construction, so the tab has already loaded the cached row under this
        // client and the refresh then finds no client to ask for.
        core::clear_client_data();
        tab.refresh();
        QTest::qWait(700); // past the timed sync as well
        QVERIFY(service().requests_to("/api/my-orders").isEmpty());
        QCOMPARE(shown(tab), QStringList{"№1"});
    }

    void store_failure_shows_an_empty_history()
    {
        QDir().mkpath(QDir::homePath() + "/Library/Application Support/Vellumo");
        // A plain file stands where the galleries folder belongs, so no client folder can be
        // opened or created beneath it. Its parent has to exist first, hence the mkpath.
        testsupport::write_file(QDir::homePath() + "/Library/Application Support/Vellumo/galleries", "not a folder");
        service().set_json("GET", "/api/my-orders", Json{{"detail", "down"}}, 500);
        OrdersTab tab;
        QVERIFY(TA::table(tab)->isHidden());
        // The sync has to finish even though both the store and the service fail; a syncing flag
        // left set would time out here.
        QVERIFY(sync_now(tab));
        QVERIFY(!TA::empty_label(tab)->isHidden());
        QCOMPARE(TA::orders(tab).size(), 0);
    }

    void row_columns_data()
    {
        QTest::addColumn<Json>("order");
        QTest::addColumn<QStringList>("columns");
        // The columns are number with name, date, contents, base sum, discount percent, discount
        // sum, paid sum and marker. The date keeps the clock time as written, 14:07, with no shift
        // for its +03:00 offset.
        QTest::newRow("full") << full_order()
                              << QStringList{"№101 · Выпускной <11>",
                                             "05.03.2026 14:07",
                                             "3 книги + 250 фото + 2 холста",
                                             "10 000 ₽",
                                             "10%",
                                             "−1 000 ₽",
                                             "9 000 ₽",
                                             "▼"};
        // A null name adds no suffix to the number, and an empty item list reads as a dash.
        QTest::newRow("nothing known") << Json{{"order_name", nullptr}, {"items", Json::array()}}
                                       << QStringList{"№—", "—", "—", "—", "—", "—", "—", "▼"};
        // Without a base sum the paid sum fills both columns, 500 and 500. An id may be text, and
        // an empty name adds no " · " suffix.
        QTest::newRow("no base sum") << Json{{"order_id", "A-7"}, {"order_name", ""}, {"price_total", 500}}
                                     << QStringList{"№A-7", "—", "—", "500 ₽", "—", "—", "500 ₽", "▼"};
        // The base of 400 is below the 500 paid, so the discount sum is a dash, while the percent
        // is still shown with its fraction.
        QTest::newRow("base below paid, fractional discount")
            << Json{{"order_id", 8}, {"price_total", 500}, {"price_total_base", 400}, {"client_discount", 7.5}}
            << QStringList{"№8", "—", "—", "400 ₽", "7.5%", "—", "500 ₽", "▼"};
        QTest::newRow("only other kinds, plural forms")
            << Json{{"order_id", 9}, {"items", Json::array({{{"type", "gift"}, {"quantity", 3}}})}}
            << QStringList{"№9", "—", "—", "—", "—", "—", "—", "▼"};
        // Covers the Russian plural forms: 21 takes the singular "книга", but 111 ends in 11 and
        // so takes "холстов". A date without a time is shown as 00:00.
        QTest::newRow("21 books, 111 canvases")
            << Json{{"order_id", 10},
                    {"date", "2026-01-02"},
                    {"items", Json::array({{{"type", "book"}, {"books_count", 21}}, {{"type", "canvas"}, {"quantity", 111}}})}}
            << QStringList{"№10", "02.01.2026 00:00", "21 книга + 111 холстов", "—", "—", "—", "—", "▼"};
    }
    void row_columns()
    {
        QFETCH(Json, order);
        QFETCH(QStringList, columns);
        cache(Json::array({order}));
        OrdersTab tab;
        QCOMPARE(row_texts(TA::table(tab), 0), columns);
        QCOMPARE(TA::table(tab)->item(0, 3)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
        QCOMPARE(TA::table(tab)->item(0, 7)->textAlignment(), int(Qt::AlignCenter | Qt::AlignVCenter));
    }

    void filters_by_period_and_format_data()
    {
        QTest::addColumn<QString>("period");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("everything") << "all"
                                    << "" << QStringList{"№1", "№2", "№3", "№4", "№5"};
        // Order 1 is dated today at 01:30 +03:00, which is 22:30 of the previous day in UTC. It
        // still counts as today, because the date is taken as written and not converted.
        QTest::newRow("today, clock as written") << "day"
                                                 << "" << QStringList{"№1"};
        QTest::newRow("this month") << "month"
                                    << "" << QStringList{"№1"};
        QTest::newRow("this year") << "year"
                                   << "" << QStringList{"№1", "№2"};
        // Order 2 matches through its second item, a photo, although its first item is 26x26.
        QTest::newRow("21x21 in any item") << "all"
                                           << "21x21" << QStringList{"№1", "№2"};
        QTest::newRow("26x26") << "all"
                               << "26x26" << QStringList{"№2"};
        QTest::newRow("both filters") << "month"
                                      << "21x21" << QStringList{"№1"};
        QTest::newRow("nothing passes") << "day"
                                        << "19x27" << QStringList{};
    }
    void filters_by_period_and_format()
    {
        QFETCH(QString, period);
        QFETCH(QString, format);
        QFETCH(QStringList, rows);
        const QDate today = QDateTime::currentDateTimeUtc().date();
        // Another month of the same year: February when today is in January, otherwise January.
        // This keeps order 2 inside the year filter and outside the month filter. Day 15 exists in
        // every month.
        const QDate other_month(today.year(), today.month() == 1 ? 2 : 1, 15);
        // Order 3 is a year old, order 4 has no date and order 5 has one that can't be parsed, so
        // these three pass only the "all" period. None of them has an item with a format.
        cache(Json::array({
            {{"order_id", 1},
             {"date", core::s8(today.toString("yyyy-MM-dd") + "T01:30:00+03:00")},
             {"price_total", 100},
             {"items", Json::array({{{"type", "book"}, {"format", "21x21"}}})}},
            {{"order_id", 2},
             {"date", core::s8(other_month.toString("yyyy-MM-dd") + "T12:00:00Z")},
             {"price_total", 200},
             {"items", Json::array({{{"type", "book"}, {"format", "26x26"}}, {{"type", "photo"}, {"format", "21x21"}}})}},
            {{"order_id", 3}, {"date", core::s8(today.addYears(-1).toString("yyyy-MM-dd"))}},
            {{"order_id", 4}},
            {{"order_id", 5}, {"date", "вчера"}, {"items", Json::array()}},
        }));
        OrdersTab tab;
        set_filters(tab, period, format);
        QCOMPARE(shown(tab), rows);
        // Filtering changes only what is shown; the tab still holds all five orders.
        QCOMPARE(TA::orders(tab).size(), 5);
        // The empty label must be hidden exactly when at least one row is shown.
        QVERIFY(TA::empty_label(tab)->isHidden() != rows.isEmpty());
        // The space after %1 ends the number, so an expected 1 wouldn't match a count such as 12.
        QVERIFY(TA::summary_label(tab)->text().contains(QStringLiteral("<b>Всего заказов:</b> %1 ").arg(rows.size())));
        set_filters(tab, "all", "");
        QCOMPARE(shown(tab).size(), 5);
        QVERIFY(service().requests_to("/api/my-orders").isEmpty());
    }

    void marker_click_toggles_the_details()
    {
        cache(Json::array({full_order(), {{"order_id", 5}, {"items", Json::array()}}}));
        OrdersTab tab;
        tab.resize(900, 600);
        // The tab is sized and shown so that the marker cell has a real rectangle for the mouse
        // click below.
        tab.show();
        Q_EMIT TA::table(tab)->cellClicked(0, 3); // only the marker column acts
        QCOMPARE(shown(tab), (QStringList{"№101 · Выпускной <11>", "№5"}));

        // visualItemRect() gives viewport coordinates, so the click has to go to the viewport and
        // not to the table itself.
        const QRect marker = TA::table(tab)->visualItemRect(TA::table(tab)->item(0, 7));
        QTest::mouseClick(TA::table(tab)->viewport(), Qt::LeftButton, {}, marker.center());
        QCOMPARE(shown(tab), (QStringList{"№101 · Выпускной <11>", "+details", "№5"}));
        QCOMPARE(TA::table(tab)->item(0, 7)->text(), QStringLiteral("▲"));
        QCOMPARE(details_text(tab, 1), FULL_DETAILS);
        QCOMPARE(TA::table(tab)->columnSpan(1, 0), 8);
        QVERIFY(TA::table(tab)->rowHeight(1) >= 40);

        Q_EMIT TA::table(tab)->cellClicked(1, 7); // the details row itself does nothing
        // The open details moved the second order from row 1 to row 2, so its own details appear
        // in row 3.
        Q_EMIT TA::table(tab)->cellClicked(2, 7);
        QCOMPARE(details_text(tab, 3), QStringLiteral("<b>Состав заказа:</b><br>&nbsp;&nbsp;<i>Позиции отсутствуют</i><br>"
                                                      "<b>Отправлен:</b> —"));
        QVERIFY(TA::table(tab)->rowHeight(3) >= 40);

        // Open details survive a filter that hides the order and a sync that brings it back.
        set_filters(tab, "all", "26x26");
        // Order 101 has no 26x26 item and order 5 has no items at all, so both rows go, along with
        // their details.
        QVERIFY(shown(tab).isEmpty());
        service().set_json("GET", "/api/my-orders", Json{{"orders", Json::array({full_order()})}});
        QVERIFY(sync_now(tab));
        set_filters(tab, "all", "");
        // The answer held only order 101, so order 5 is gone, while 101 is still open although it
        // was hidden during the sync.
        QCOMPARE(shown(tab), (QStringList{"№101 · Выпускной <11>", "+details"}));
        Q_EMIT TA::table(tab)->cellClicked(0, 7);
        QCOMPARE(shown(tab), QStringList{"№101 · Выпускной <11>"});
        QCOMPARE(TA::table(tab)->item(0, 7)->text(), QStringLiteral("▼"));
    }

    void details_label_gets_its_whole_height_under_the_style_sheet()
    {
        ui::apply_theme(qApp, QStringLiteral("dark")); // its item padding takes room from cell widgets
        cache(Json::array({full_order()}));
        OrdersTab tab;
        tab.resize(1100, 700);
        tab.show();
        // Label sizes mean something only after the window has been laid out on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        Q_EMIT TA::table(tab)->cellClicked(0, 7);
        auto *label = qobject_cast<QLabel *>(TA::table(tab)->cellWidget(1, 0));
        QVERIFY(label);
        QTRY_VERIFY(label->x() > 0); // placed into its cell by the view
        // heightForWidth() is the height the wrapped text needs at the label's present width;
        // anything less would cut off the last lines.
        QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                 qPrintable(QStringLiteral("%1 < %2").arg(label->height()).arg(label->heightForWidth(label->width()))));
        // The style sheet belongs to the whole application, so it is cleared to keep it out of the
        // tests that run next.
        qApp->setStyleSheet(QString());
    }

    void each_order_toggles_by_its_own_identity()
    {
        // An order without a number whose name mentions another order's number, and an id of 5
        // beside an id of "5".
        cache(Json::array({{{"order_name", "Повтор №101"}}, {{"order_id", 101}}, {{"order_id", 5}}, {{"order_id", "5"}}}));
        OrdersTab tab;
        Q_EMIT TA::table(tab)->cellClicked(0, 7);
        QCOMPARE(shown(tab), (QStringList{"№— · Повтор №101", "+details", "№101", "№5", "№5"}));
        // The first details row has pushed the orders down, so row 3 is the one with the numeric
        // id 5. Its neighbour with the text id "5" looks the same but must stay closed.
        Q_EMIT TA::table(tab)->cellClicked(3, 7);
        QCOMPARE(shown(tab), (QStringList{"№— · Повтор №101", "+details", "№101", "№5", "+details", "№5"}));
        // An order without an id stores a null value, and a numeric id keeps its integer type,
        // which is how 5 and "5" can be kept apart.
        QVERIFY(TA::table(tab)->item(0, 0)->data(Qt::UserRole).isNull());
        QCOMPARE(TA::table(tab)->item(2, 0)->data(Qt::UserRole), QVariant(qint64(101)));
    }

    void discount_block_edges_data()
    {
        QTest::addColumn<Json>("order");
        QTest::addColumn<QString>("block"); // empty: no discount block
        // The sums differ by 10, but without client_discount there is no discount block.
        QTest::newRow("no discount") << Json{{"order_id", 1}, {"price_total", 90}, {"price_total_base", 100}} << QString();
        // The difference is 100 - 100 = 0, shown as a dash after the fixed minus sign.
        QTest::newRow("discount, equal sums")
            << Json{{"order_id", 1}, {"price_total", 100}, {"price_total_base", 100}, {"client_discount", 5}}
            << "<b>Сумма заказа:</b> 100 ₽<br><b>Скидка:</b> 5% (−—)<br><b>Оплачено:</b> 100 ₽";
        QTest::newRow("discount, base below paid")
            << Json{{"order_id", 1}, {"price_total", 120}, {"price_total_base", 100}, {"client_discount", 5}}
            << "<b>Сумма заказа:</b> 100 ₽<br><b>Скидка:</b> 5% (−-20 ₽)<br><b>Оплачено:</b> 120 ₽";
    }
    void discount_block_edges()
    {
        QFETCH(Json, order);
        QFETCH(QString, block);
        cache(Json::array({order}));
        OrdersTab tab;
        Q_EMIT TA::table(tab)->cellClicked(0, 7);
        const QString text = details_text(tab, 1);
        // These orders have no name or comment, so the text begins with the discount block, or
        // directly with the contents heading when there is no block.
        QVERIFY(text.startsWith(block.isEmpty() ? QStringLiteral("<b>Состав заказа:</b>") : block + "<br><br>"));
    }
};

// Supplies main() with an application object, which widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestOrdersTab)
#include "test_orders_tab.moc"

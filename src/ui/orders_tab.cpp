/*
 * Shows a list of JSON order entries as a table that is rebuilt from scratch on each redraw. The
 * cached history and the history a sync brings both replace the list through _take_history, and
 * _render_table then filters it, sums it and appends the rows. Filters live in the combo boxes and
 * the opened orders in a set of keys, so both outlast a rebuild. The widgets must exist before the
 * first redraw, which is why the constructor builds them before it reads the cache. Fields are
 * read through small helpers that turn a missing or mistyped value into null, empty text or 0.
 */
#include "ui/orders_tab.h"

#include <QComboBox>
#include <QDateTime>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

#include "core/checked_math.h"
#include "core/client_config.h"
#include "core/labels.h"
#include "core/log.h"
#include "core/orders_history.h"
#include "ui/orders_sync.h"
#include "ui/style.h"

namespace ui {
namespace {

const QString DASH = QStringLiteral("—");

// Photobook formats, in the order of the format filter.
const core::LabelTable FORMAT_LABELS = {
    {QStringLiteral("21x21"), QStringLiteral("21×21")},
    {QStringLiteral("26x26"), QStringLiteral("26×26")},
    {QStringLiteral("19x27"), QStringLiteral("19×27")},
    {QStringLiteral("21x31"), QStringLiteral("21×31")},
};

// Gives null for a missing key as well as for a non-object, so callers can chain lookups without
// testing first. The value is returned as a copy and stays valid after obj is gone.
core::Json _field(const core::Json &obj, const char *key)
{
    if (!obj.is_object())
        return core::Json();
    const auto it = obj.find(key);
    return it == obj.end() ? core::Json() : *it;
}

// Text as itself, any other value in its JSON form; empty for null.
QString _text(const core::Json &v)
{
    if (v.is_string())
        return core::jstr(v);
    if (v.is_null())
        return QString();
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw in the middle of drawing. A number 17 comes out as "17", true as
    // "true".
    return QString::fromStdString(v.dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

// A whole-rouble amount or count: integers as they are, fractions cut toward zero, anything else 0.
qint64 _number(const core::Json &v)
{
    // Tried before the floating-point branch, because a double holds whole numbers exactly only up
    // to 2^53.
    if (const std::optional<qint64> i = core::json_int64(v))
        return *i;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Converting a double outside the qint64 range is undefined behaviour, so the bound stays
        // a little under the limit of about 9.22e18. Thus 12.9 gives 12, -12.9 gives -12, and 1e19
        // or NaN falls through to 0.
        if (std::isfinite(d) && std::fabs(d) < 9.0e18)
            return qint64(std::trunc(d));
    }
    return 0;
}

// Entries that are not objects are dropped and a missing or non-array "items" gives an empty list,
// so callers need no checks of their own.
QList<core::Json> _items(const core::Json &order)
{
    QList<core::Json> out;
    const core::Json items = _field(order, "items");
    if (items.is_array())
        for (const core::Json &item : items)
            if (item.is_object())
                out.append(item);
    return out;
}

// An item whose type is missing or not a string gets empty text, which matches none of the book,
// photo and canvas branches; it then adds nothing to the counts or to the details.
QString _type(const core::Json &item)
{
    const core::Json t = _field(item, "type");
    return t.is_string() ? core::jstr(t) : QString();
}

// Height that the style takes from a cell before its widget gets the rest (the style sheet's item
// padding); without it the last lines of a details label are cut off.
int _cell_inset(QTableWidget *table, int row)
{
    // Measures by trial: the table's delegate is asked to place an unshown probe widget in a cell
    // 1000 pixels high, and the height the probe does not get is the inset. If it is given 988,
    // the result is 12, plus 1 for the grid line. The row must already be in the model, since the
    // delegate receives its index.
    QStyleOptionViewItem opt;
    opt.initFrom(table->viewport());
    opt.widget = table;
    opt.rect = QRect(0, 0, 1000, 1000);
    QWidget probe;
    table->itemDelegate()->updateEditorGeometry(&probe, opt, table->model()->index(row, 0));
    // The grid line is drawn inside the row as well.
    return qBound(0, opt.rect.height() - probe.height(), 100) + (table->showGrid() ? 1 : 0);
}

// The item has no owner until the caller hands it to the table with setItem, which then deletes it
// together with its row.
QTableWidgetItem *_cell(const QString &text, Qt::Alignment horizontal)
{
    auto *item = new QTableWidgetItem(text);
    item->setTextAlignment(horizontal | Qt::AlignVCenter);
    return item;
}

} // namespace

QString _fmt_price(const core::DisplayNumber &value)
{
    // An amount that cannot be formatted becomes a dash here, so one bad value does not stop the
    // rest of the table from being drawn. Other exception types still pass through.
    try {
        return core::format_price(value, true, true);
    } catch (const core::FormatError &) {
        return DASH;
    }
}

QString _fmt_format(const core::Json &fmt)
{
    if (!core::json_truthy(fmt))
        return DASH;
    const QString key = _text(fmt);
    // The key is given twice: once to look up and once as the fallback text. "26x26" becomes
    // "26×26", while a key that is not in the table is shown as it came. The result is plain text,
    // so rich-text callers must escape it.
    return core::label_of(FORMAT_LABELS, key, key);
}

QString _escape(const core::Json &s)
{
    if (!core::json_truthy(s))
        return QString();
    // Single quotes are left as they are, so the result belongs between tags and not inside a
    // single-quoted attribute such as the style ones used in the details.
    return _text(s).toHtmlEscaped();
}

// ---- Frame, loading and filters ----------------------------------------------------------------

OrdersTab::OrdersTab(QWidget *parent) : QWidget(parent)
{
    // The signal is connected before anything can request a sync. The cached history is drawn at
    // once and the first sync follows half a second later; with this tab as the timer's context,
    // the call is dropped if the tab is destroyed earlier.
    _sync = new OrdersSync(this);
    connect(_sync, &OrdersSync::synced, this, &OrdersTab::_on_synced);
    _build_ui();
    _load_from_cache();
    QTimer::singleShot(500, this, &OrdersTab::_sync_with_server);
}

void OrdersTab::refresh() { _sync_with_server(); }

void OrdersTab::_build_ui()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(12);

    auto *row = new QHBoxLayout();
    auto *title = new QLabel(QStringLiteral("📊 Мои заказы"));
    set_heading_font(title, 14);
    row->addWidget(title);
    row->addStretch();
    row->addWidget(new QLabel(QStringLiteral("Период:")));
    period_combo = new QComboBox();
    period_combo->setMinimumWidth(150);
    // The second argument is the key that _filtered_orders compares, so the visible text can
    // change freely but the keys cannot.
    period_combo->addItem(QStringLiteral("За всё время"), QStringLiteral("all"));
    period_combo->addItem(QStringLiteral("Сегодня"), QStringLiteral("day"));
    period_combo->addItem(QStringLiteral("Месяц"), QStringLiteral("month"));
    period_combo->addItem(QStringLiteral("Год"), QStringLiteral("year"));
    // Connected after the entries are added, for both combo boxes: the first addItem moves the
    // current index from -1 to 0 and emits the signal, and the redraw would then use format_combo,
    // summary_label and table while they are still null.
    connect(period_combo, &QComboBox::currentIndexChanged, this, &OrdersTab::_apply_filters);
    row->addWidget(period_combo);
    row->addWidget(new QLabel(QStringLiteral("Формат:")));
    format_combo = new QComboBox();
    format_combo->setMinimumWidth(120);
    format_combo->addItem(QStringLiteral("Все"), QString());
    // The stored key has to equal an item's "format" field exactly; the label with the
    // multiplication sign is for display only.
    for (const auto &[key, label] : FORMAT_LABELS)
        format_combo->addItem(label, key);
    connect(format_combo, &QComboBox::currentIndexChanged, this, &OrdersTab::_apply_filters);
    row->addWidget(format_combo);
    auto *btn_refresh = new QPushButton(QStringLiteral("🔄 Обновить"));
    connect(btn_refresh, &QPushButton::clicked, this, &OrdersTab::_sync_with_server);
    row->addWidget(btn_refresh);
    root->addLayout(row);

    summary_label = new QLabel();
    summary_label->setStyleSheet(QStringLiteral("background: #252525; color: #f0f0f0; padding: 12px; border: 1px solid "
                                                "#3a3a3a; border-radius: 6px; font-size: 11pt;"));
    // Keeps its one line's height when the table is hidden and the empty view takes the room.
    summary_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    root->addWidget(summary_label);

    // The column count and order are relied on elsewhere: the resize loop below, the setItem calls
    // in _add_order_row, the span of 8 in _add_details_row and the toggle column 7 in
    // _on_cell_clicked. Change them together.
    table = new QTableWidget(0, 8);
    table->setHorizontalHeaderLabels({QStringLiteral("№"), QStringLiteral("Дата"), QStringLiteral("Состав"),
                                      QStringLiteral("Сумма заказа"), QStringLiteral("%"), QStringLiteral("Скидка (руб.)"),
                                      QStringLiteral("Оплачено"), QStringLiteral("Подробно")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->verticalHeader()->setVisible(false);
    table->setShowGrid(true);
    table->setAlternatingRowColors(true);
    QHeaderView *header = table->horizontalHeader();
    // Column 2, the contents of the order, takes the width that the others leave, so the table
    // fills the tab.
    for (int c = 0; c < 8; ++c)
        header->setSectionResizeMode(c, c == 2 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    connect(table, &QTableWidget::cellClicked, this, &OrdersTab::_on_cell_clicked);
    root->addWidget(table);

    empty_label = new QLabel(QStringLiteral("Нет заказов"));
    empty_label->setAlignment(Qt::AlignCenter);
    empty_label->setStyleSheet(QStringLiteral("color: #999999; font-size: 12pt; padding: 40px;"));
    empty_label->hide();
    root->addWidget(empty_label);
}

void OrdersTab::_take_history(const core::Json &history)
{
    // Cleared first, so a history without a usable list leaves the tab empty instead of showing
    // the previous one. Nothing is drawn here: callers must run _render_table afterwards.
    // expanded_rows is not touched, so an order that comes back with the same key stays open.
    orders.clear();
    const core::Json list = _field(history, "orders");
    if (list.is_array())
        for (const core::Json &entry : list)
            if (entry.is_object())
                orders.append(entry);
}

void OrdersTab::_load_from_cache()
{
    const std::optional<core::Json> record = core::load_client_data();
    // Without a record the id is empty and the cache is still asked with it. A numeric id is
    // turned into its digits by _text.
    const QString client_id = record ? _text(_field(*record, "client_id")) : QString();
    try {
        _take_history(core::load_cached_orders(client_id));
    } catch (const std::exception &e) {
        // The per-account folder cannot be had; the tab shows an empty history instead.
        core::log_line(QStringLiteral("orders_history"), QString::fromUtf8(e.what()));
        _take_history(core::Json());
    }
    // Placed after the catch so that the summary and the empty view are set up on failure too.
    _render_table();
}

// The client record is read again for each request, so a changed account takes effect at the next
// sync. Without a record or with a blank id nothing is requested and the table stays as it is.
void OrdersTab::_sync_with_server()
{
    const std::optional<core::Json> record = core::load_client_data();
    if (!record)
        return;
    const QString client_id = _text(_field(*record, "client_id"));
    // Trimming serves the test alone; the id is passed on as it was stored.
    if (client_id.trimmed().isEmpty())
        return;
    _sync->request(client_id);
}

void OrdersTab::_on_synced(const core::Json &history)
{
    _take_history(history);
    _render_table();
}

// The filters are read from the combo boxes while drawing, so the index sent with the signal is
// not needed.
void OrdersTab::_apply_filters() { _render_table(); }

// An order has to pass both filters, and those that do keep their order in the list.
QList<core::Json> OrdersTab::_filtered_orders() const
{
    const QString period = period_combo->currentData().toString();
    const QString format = format_combo->currentData().toString();
    // "Today" is the UTC date, not the local one. At 01:00 on 1 May in a UTC+3 zone it is still 30
    // April, so the month filter selects April.
    const QDate today = QDateTime::currentDateTimeUtc().date();
    QList<core::Json> out;
    for (const core::Json &order : orders) {
        // One item in the chosen format is enough for the whole order to pass; its other items are
        // still counted and listed.
        if (!format.isEmpty()) {
            bool found = false;
            for (const core::Json &item : _items(order)) {
                const core::Json f = _field(item, "format");
                found = found || (f.is_string() && core::jstr(f) == format);
            }
            if (!found)
                continue;
        }
        if (period != QLatin1String("all")) {
            const core::Json d = _field(order, "date");
            const std::optional<QDate> date = d.is_string() ? core::iso_calendar_date(core::jstr(d)) : std::nullopt;
            // An order without a readable date appears only under "all".
            if (!date)
                continue;
            // Periods are calendar units, not sliding spans: on 3 March, "month" starts at 1 March
            // and leaves out 28 February.
            const bool pass = period == QLatin1String("day") ? *date == today
                              : period == QLatin1String("month")
                                  ? date->year() == today.year() && date->month() == today.month()
                              : period == QLatin1String("year") ? date->year() == today.year()
                                                                : true;
            if (!pass)
                continue;
        }
        out.append(order);
    }
    return out;
}

void OrdersTab::_render_table()
{
    const QList<core::Json> shown = _filtered_orders();
    qint64 sum = 0;
    for (const core::Json &order : shown) {
        const qint64 add = _number(_field(order, "price_total"));
        const std::optional<qint64> next = core::checked_add(sum, add);
        // On overflow the sum is clamped to the limit in the direction of the addend instead of
        // wrapping round, which would be undefined for signed integers. An addend of 0 cannot
        // overflow, so testing its sign is enough.
        sum = next ? *next : add > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    // Covers the filtered orders, not the whole history, and is set before the early return so
    // that an empty result updates it as well.
    summary_label->setText(QStringLiteral("💰 <b>Всего заказов:</b> ") + QString::number(shown.size())
                           + QStringLiteral("   ·   <b>Общая сумма:</b> ") + _fmt_price(sum));
    if (shown.isEmpty()) {
        table->hide();
        empty_label->show();
        return;
    }
    table->show();
    empty_label->hide();
    // Both row functions append at rowCount(), so old rows must go first or they would stay above
    // the new ones. After an empty result the hidden table still holds its earlier rows, and this
    // clears them too.
    table->setRowCount(0);
    for (const core::Json &order : shown)
        _add_order_row(order);
}

// ---- Rows and details --------------------------------------------------------------------------

QString OrdersTab::_row_key(const core::Json &order)
{
    const core::Json id = _field(order, "order_id");
    // The prefixes keep the two kinds of key apart, so an id can never equal a dumped entry.
    // Entries with equal ids, or identical entries without one, share a key and open together. An
    // entry without an id gets a new key when any of its fields changes, and so shows closed after
    // such a sync.
    if (!id.is_null())
        return QStringLiteral("id:") + QString::fromStdString(id.dump(-1, ' ', false, core::Json::error_handler_t::replace));
    return QStringLiteral("entry:") + QString::fromStdString(order.dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

QString OrdersTab::_plural(const core::DisplayNumber &n, const QString &one, const QString &few, const QString &many)
{
    try {
        return core::plural(n, one, few, many);
    } catch (const core::FormatError &) {
        return many;
    }
}

// Adds up the counts per type over the whole order, so book items of 2 and 1 copies with 50 photos
// read "3 книги + 50 фото". A type whose total is 0 is left out, and if nothing remains a dash is
// shown.
QString OrdersTab::_format_order_summary(const core::Json &items)
{
    qint64 books = 0, photos = 0, canvases = 0;
    if (items.is_array()) {
        for (const core::Json &item : items) {
            const QString type = _type(item);
            if (type == QLatin1String("book"))
                books += _number(_field(item, "books_count"));
            else if (type == QLatin1String("photo"))
                photos += _number(_field(item, "quantity"));
            else if (type == QLatin1String("canvas"))
                canvases += _number(_field(item, "quantity"));
        }
    }
    QStringList parts;
    if (books)
        parts << QString::number(books) + QLatin1Char(' ')
                     + _plural(books, QStringLiteral("книга"), QStringLiteral("книги"), QStringLiteral("книг"));
    if (photos)
        parts << QString::number(photos) + QStringLiteral(" фото");
    if (canvases)
        parts << QString::number(canvases) + QLatin1Char(' ')
                     + _plural(canvases, QStringLiteral("холст"), QStringLiteral("холста"), QStringLiteral("холстов"));
    return parts.isEmpty() ? DASH : parts.join(QStringLiteral(" + "));
}

void OrdersTab::_add_order_row(const core::Json &order)
{
    const int row = table->rowCount();
    table->insertRow(row);

    const core::Json id = _field(order, "order_id");
    const QString id_text = id.is_null() ? DASH : _text(id);
    const core::Json name = _field(order, "order_name");
    const qint64 price_total = _number(_field(order, "price_total"));
    const core::Json discount = _field(order, "client_discount");
    const qint64 base_field = _number(_field(order, "price_total_base"));
    // When the base price is missing or 0 the paid total stands in for it, so the order and paid
    // columns agree and the discount is 0. With base 1000 and total 900 the discount is 100; a
    // total above the base is held at 0 and shown as a dash.
    const qint64 price_base = base_field ? base_field : price_total;
    const qint64 discount_sum = qMax<qint64>(0, price_base - price_total);
    const QString key = _row_key(order);
    const bool open = expanded_rows.contains(key);

    QString first = QStringLiteral("№") + id_text;
    if (core::json_truthy(name))
        first += QStringLiteral(" · ") + _text(name);
    auto *c0 = _cell(first, Qt::AlignLeft);
    // Stays an invalid QVariant for an order without an id; otherwise it holds an integer where
    // the id converts to one, and text where it does not.
    QVariant stored_id;
    if (const std::optional<qint64> n = core::json_int64(id))
        stored_id = *n;
    else if (!id.is_null())
        stored_id = _text(id);
    c0->setData(Qt::UserRole, stored_id);
    // _on_cell_clicked reads this key back from column 0 to know which order to toggle.
    c0->setData(Qt::UserRole + 1, key);
    table->setItem(row, 0, c0);
    const core::Json date = _field(order, "date");
    table->setItem(row, 1, _cell(core::format_date(date.is_string() ? core::jstr(date) : _text(date)), Qt::AlignLeft));
    table->setItem(row, 2, _cell(_format_order_summary(_field(order, "items")), Qt::AlignLeft));
    table->setItem(row, 3, _cell(_fmt_price(price_base), Qt::AlignRight));
    // The type is tested first because get<double>() throws on text or null. The percentage comes
    // from its own field and the rouble discount from the two prices, so one can be shown without
    // the other.
    const bool has_discount = discount.is_number() && discount.get<double>() > 0;
    table->setItem(row, 4, _cell(has_discount ? _text(discount) + QLatin1Char('%') : DASH, Qt::AlignCenter));
    table->setItem(row, 5, _cell(discount_sum > 0 ? QStringLiteral("−") + _fmt_price(discount_sum) : DASH, Qt::AlignRight));
    table->setItem(row, 6, _cell(_fmt_price(price_total), Qt::AlignRight));
    table->setItem(row, 7, _cell(open ? QStringLiteral("▲") : QStringLiteral("▼"), Qt::AlignCenter));

    // The details go directly below their order, so a table row number is not an index into orders
    // once something is open.
    if (open)
        _add_details_row(order);
}

// Collects HTML fragments that are joined with <br> at the end; an empty string in the list
// therefore makes a blank line between sections.
void OrdersTab::_add_details_row(const core::Json &order)
{
    const int row = table->rowCount();
    table->insertRow(row);

    // Every value from the service is escaped: the label is rich text.
    QStringList lines;
    const core::Json name = _field(order, "order_name");
    const core::Json comment = _field(order, "comment");
    if (core::json_truthy(name))
        lines << QStringLiteral("<b>Имя заказа:</b> ") + _escape(name);
    if (core::json_truthy(comment))
        lines << QStringLiteral("<div style='margin:6px 0; padding:8px 12px; background:#1e1e1e; border-left:3px solid "
                                "#e67e22; border-radius:4px;'><b>Комментарий клиента:</b> ")
                     + _escape(comment) + QStringLiteral("</div>");
    if (core::json_truthy(name) || core::json_truthy(comment))
        lines << QString();

    const core::Json discount = _field(order, "client_discount");
    const qint64 base = _number(_field(order, "price_total_base"));
    const qint64 paid = _number(_field(order, "price_total"));
    // Here price_total_base is used without the fallback that _add_order_row makes, so an order
    // lacking it gets no discount section. With base 1000, total 900 and discount 10 it shows 10%
    // and a difference of 100.
    if (discount.is_number() && discount.get<double>() > 0 && base != 0) {
        lines << QStringLiteral("<b>Сумма заказа:</b> ") + _fmt_price(base).toHtmlEscaped()
                     + QStringLiteral("<br><b>Скидка:</b> ") + _text(discount).toHtmlEscaped() + QStringLiteral("% (−")
                     + _fmt_price(base - paid).toHtmlEscaped() + QStringLiteral(")<br><b>Оплачено:</b> ")
                     + _fmt_price(paid).toHtmlEscaped();
        lines << QString();
    }

    lines << QStringLiteral("<b>Состав заказа:</b>");
    const QList<core::Json> items = _items(order);
    if (items.isEmpty()) {
        lines << QStringLiteral("&nbsp;&nbsp;<i>Позиции отсутствуют</i>");
    } else {
        for (const core::Json &item : items) {
            const QString type = _type(item);
            // Used for photos and prints on canvas, which show the format as stored; books go
            // through _fmt_format to get the label instead.
            const QString format = _text(core::json_truthy(_field(item, "format")) ? _field(item, "format") : core::Json("—"));
            // The JSON value goes to the formatter directly, not through _number, so a missing or
            // unusable price is not first turned into 0 by this code.
            const QString price = _fmt_price(_field(item, "total_price")).toHtmlEscaped();
            if (type == QLatin1String("book")) {
                const qint64 books = _number(_field(item, "books_count"));
                lines << QStringLiteral("&nbsp;&nbsp;• ") + _fmt_format(_field(item, "format")).toHtmlEscaped()
                             + QStringLiteral(" × ") + QString::number(books) + QLatin1Char(' ')
                             + _plural(books, QStringLiteral("книга"), QStringLiteral("книги"), QStringLiteral("книг"))
                             + QStringLiteral(" (") + QString::number(_number(_field(item, "spreads_count")))
                             + QStringLiteral(" разворотов) — ") + price;
            } else if (type == QLatin1String("photo")) {
                lines << QStringLiteral("&nbsp;&nbsp;• ") + format.toHtmlEscaped() + QStringLiteral(" × ")
                             + QString::number(_number(_field(item, "quantity"))) + QStringLiteral(" фото — ") + price;
            } else if (type == QLatin1String("canvas")) {
                const qint64 quantity = _number(_field(item, "quantity"));
                lines << QStringLiteral("&nbsp;&nbsp;• ") + format.toHtmlEscaped() + QStringLiteral(" × ")
                             + QString::number(quantity) + QLatin1Char(' ')
                             + _plural(quantity, QStringLiteral("холст"), QStringLiteral("холста"), QStringLiteral("холстов"))
                             + QStringLiteral(" — ") + price;
            }
        }
    }
    const core::Json date = _field(order, "date");
    lines << QStringLiteral("<b>Отправлен:</b> ")
                 + core::format_date(date.is_string() ? core::jstr(date) : _text(date)).toHtmlEscaped();

    auto *label = new QLabel(lines.join(QStringLiteral("<br>")));
    label->setStyleSheet(QStringLiteral("background: #2a2a2a; color: #d0d0d0; padding: 12px 20px; font-size: 10pt; "
                                        "line-height: 1.6;"));
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    // The label is laid over all eight columns through the cell in column 0. setCellWidget hands
    // its ownership to the table.
    table->setSpan(row, 0, 1, 8);
    table->setCellWidget(row, 0, label);
    // The style sheet's padding counts in the size hint only once the label is polished.
    label->ensurePolished();
    label->adjustSize();
    // The row needs the label's height plus what the style takes from the cell: a hint of 120 with
    // an inset of 13 gives 133. Short texts still get 40.
    table->setRowHeight(row, qMax(40, label->sizeHint().height() + _cell_inset(table, row)));
}

void OrdersTab::_on_cell_clicked(int row, int col)
{
    if (col != 7)
        return;
    const QTableWidgetItem *item = table->item(row, 0);
    // A details row holds a widget but no item in column 0, so a click that lands there ends here.
    if (!item)
        return;
    // The entry's own key, never a number read out of the row's text: an order without an id
    // would otherwise open another order named in its title.
    const QString key = item->data(Qt::UserRole + 1).toString();
    if (key.isEmpty())
        return;
    if (expanded_rows.contains(key))
        expanded_rows.remove(key);
    else
        expanded_rows.insert(key);
    // The redraw deletes the clicked row's items, so item must not be used after this call; key is
    // a copy for that reason.
    _render_table();
}

} // namespace ui

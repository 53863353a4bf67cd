/*
 * Shows what an order costs, row by row in sections by product type, and lets the user send it
 * only once its total is stored in the order's manifest. The constructor takes the manifest data,
 * builds the widgets from it, then sums the item prices and saves the sum, so opening the dialog
 * already writes to the order folder. The sections and the sum walk the same item list separately
 * and read stored values through the same tolerant helpers, because the manifest may lack members
 * or hold them in another JSON type. A price that cannot be summed or a save that failed is
 * remembered in a member and reported when the user presses the send button.
 */
#include "ui/order_calc_dialog.h"

#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

#include "core/checked_math.h"
#include "core/labels.h"
#include "core/order_manifest.h"
#include "ui/message.h"
#include "ui/style.h"

namespace ui {
namespace {

const QString DASH = QStringLiteral("—");
// Four HTML non-breaking spaces, so it works only in labels shown as rich text; a plain-text label
// would print the entities as they stand.
const QString INDENT = QStringLiteral("&nbsp;&nbsp;&nbsp;&nbsp;");

const core::LabelTable FINISH_LABELS = {
    {QStringLiteral("matte"), QStringLiteral("Матовая")},
    {QStringLiteral("glossy"), QStringLiteral("Глянцевая")},
};
const core::LabelTable INTERLAYER_LABELS = {
    {QStringLiteral("1mm"), QStringLiteral("1 мм")},
    {QStringLiteral("0.5mm"), QStringLiteral("0.5 мм")},
};

// Returns a reference into info itself, so info must not be replaced or changed while a caller
// loops over the result. Data that is not an object, or whose "items" is missing or not an array,
// gives an empty list.
const core::Json &_items_of(const core::Json &info)
{
    // Static, because the function returns a reference that must outlive the call.
    static const core::Json none = core::Json::array();
    if (!info.is_object())
        return none;
    const auto it = info.find("items");
    return it != info.end() && it->is_array() ? *it : none;
}

// The member, or null when the item has none.
core::Json _field(const core::Json &item, const char *key)
{
    // On a value that is not an object, find gives end(), so the result is null there too.
    const auto it = item.find(key);
    return it == item.end() ? core::Json() : *it;
}

// The member, or fallback when it is empty (missing, null, false, 0, "", [] or {}).
core::Json _or(const core::Json &item, const char *key, const core::Json &fallback)
{
    const core::Json v = _field(item, key);
    return core::json_truthy(v) ? v : fallback;
}

// Text as itself, any other value in its JSON form (an integer as plain digits).
QString _text(const core::Json &v)
{
    if (v.is_string())
        return core::jstr(v);
    // Null becomes empty text; dump would give the word "null" and put it in a row.
    if (v.is_null())
        return QString();
    // The replace handler swaps invalid UTF-8 for the replacement character, where the default one
    // would throw while the dialog is being built.
    return QString::fromStdString(v.dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

QString _esc(const QString &s) { return s.toHtmlEscaped(); }

QString _label(const core::LabelTable &table, const QString &key) { return core::label_of(table, key, key); }

// An item that is not an object, or whose type is not text, matches no type. The other two tests
// start with this one, so such items stay out of the sections.
bool _is_type(const core::Json &item, const char *type)
{
    const core::Json t = item.is_object() ? _field(item, "type") : core::Json();
    return t.is_string() && t.get<std::string>() == type;
}
// Bulk items are photo items that name their pupil.
bool _is_bulk(const core::Json &item) { return _is_type(item, "photo") && core::json_truthy(_field(item, "package_index")); }
// The exact complement of bulk among photo items, so a photo is listed in one of the two sections
// and never in both: with a package_index of "1.10" it is bulk, with an empty or missing one it is
// a print.
bool _is_photo_print(const core::Json &item) { return _is_type(item, "photo") && !_is_bulk(item); }

// Without a format the label keeps Qt's automatic detection, which renders text that looks like
// markup as rich text. The layout belongs to a group box, which becomes the label's parent and
// owner.
QLabel *_add_label(QVBoxLayout *layout, const QString &text, std::optional<Qt::TextFormat> format)
{
    auto *label = new QLabel(text);
    if (format)
        label->setTextFormat(*format);
    layout->addWidget(label);
    return label;
}

// Hands back the box and, through layout, the place for its rows. The box has no parent until the
// caller adds it to a layout.
QGroupBox *_section(const QString &title, int spacing, QVBoxLayout **layout)
{
    auto *box = new QGroupBox(title);
    *layout = new QVBoxLayout(box);
    (*layout)->setSpacing(spacing);
    return box;
}

// The whole-rouble value of one item's total, or no value when it is not a whole number.
std::optional<qint64> _whole_total(const core::Json &v)
{
    // A missing or empty price counts as 0 and does not block the order.
    if (!core::json_truthy(v))
        return 0;
    if (v.is_number_integer() || v.is_number_unsigned())
        return core::json_int64(v);
    // A price stored as 1500.0 gives 1500, while 1500.5 gives no value. The bound lies below the
    // qint64 limit of about 9.22e18, since converting a larger double would be undefined
    // behaviour.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18)
            return qint64(d);
    }
    // Also reached by a price stored as text, such as "1500", and by true.
    return std::nullopt;
}

QString _item_name(const core::Json &item)
{
    // The first member that is not blank names the item in the error message, from the most
    // specific to the most general; with a blank folder_name and no package_name, a format of
    // "20x30" is shown.
    for (const char *key : {"folder_name", "package_name", "format", "type"}) {
        const QString s = _text(_field(item, key)).trimmed();
        if (!s.isEmpty())
            return s;
    }
    return QStringLiteral("без названия");
}

} // namespace

// The order of steps matters: _build_ui chooses its sections from order_info, and _update_calc
// writes into total_label, which _build_ui creates. Data passed in info is used as given; the
// manifest is loaded from the folder only without it.
OrderCalcDialog::OrderCalcDialog(QWidget *parent, const QString &folder, const std::optional<core::Json> &info)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Расчёт стоимости заказа"));
    setMinimumSize(680, 500);
    setModal(true);
    order_folder_path = folder;
    order_info = info ? *info : core::load_manifest(folder);
    _build_ui();
    _update_calc();
}

// A value that cannot be formatted as a price shows a dash, so one bad member does not keep the
// dialog from opening.
QString OrderCalcDialog::_fmt_price(const core::DisplayNumber &value)
{
    try {
        return core::format_price(value);
    } catch (const core::FormatError &) {
        return DASH;
    }
}

QString OrderCalcDialog::_plural(const core::DisplayNumber &n, const QString &one, const QString &few, const QString &many)
{
    try {
        return core::plural(n, one, few, many);
    } catch (const core::FormatError &) {
        return many;
    }
}

void OrderCalcDialog::_build_ui()
{
    auto *main = new QVBoxLayout(this);
    main->setContentsMargins(24, 24, 24, 24);
    main->setSpacing(16);

    auto *title = new QLabel(QStringLiteral("💰 Расчёт стоимости заказа"));
    set_heading_font(title, 14);
    title->setAlignment(Qt::AlignCenter);
    main->addWidget(title);

    auto *scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget();
    auto *content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(14);

    // One pass finds which sections have rows, so no empty group box appears. An item of another
    // type gets no row, yet its price still counts in the total.
    bool has_books = false, has_photos = false, has_canvases = false, has_sad = false;
    for (const core::Json &item : _items_of(order_info)) {
        has_books = has_books || _is_type(item, "book");
        has_photos = has_photos || _is_photo_print(item);
        has_canvases = has_canvases || _is_type(item, "canvas");
        has_sad = has_sad || _is_bulk(item);
    }
    if (has_books)
        content_layout->addWidget(_build_books_section());
    if (has_photos)
        content_layout->addWidget(_build_photos_section());
    if (has_canvases)
        content_layout->addWidget(_build_canvases_section());
    if (has_sad)
        content_layout->addWidget(_build_sad_section());
    // Takes the spare height, so a short list stays at the top.
    content_layout->addStretch(1);
    scroll->setWidget(content);
    // The scroll area alone stretches, which keeps the total and the buttons in view however long
    // the order is.
    main->addWidget(scroll, 1);

    total_label = new QLabel();
    total_label->setTextFormat(Qt::PlainText);
    total_label->setAlignment(Qt::AlignRight);
    total_label->setStyleSheet(QStringLiteral("background: #252525; color: #f0f0f0; padding: 14px; border: 1px solid "
                                              "#3a3a3a; border-radius: 6px; font-size: 13pt; font-weight: bold;"));
    main->addWidget(total_label);

    auto *btn_layout = new QHBoxLayout();
    btn_layout->addStretch();
    btn_cancel = new QPushButton(QStringLiteral("Отмена"));
    btn_cancel->setMinimumHeight(34);
    btn_cancel->setMinimumWidth(120);
    // Cancelling closes the dialog but does not undo the total already written to the manifest.
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    btn_layout->addWidget(btn_cancel);
    btn_send = new QPushButton(QStringLiteral("📤 Отправить в печать"));
    btn_send->setMinimumHeight(34);
    btn_send->setMinimumWidth(190);
    apply_button_class(btn_send, QStringLiteral("primary"));
    // Goes through _on_send and not straight to accept, so the dialog is accepted only after its
    // checks.
    connect(btn_send, &QPushButton::clicked, this, &OrderCalcDialog::_on_send);
    btn_layout->addWidget(btn_send);
    main->addLayout(btn_layout);
}

// Adds up the items' totals, not quantity times price: 1500, 300.0 and an item without a price
// give 1800. The sum goes into order_info and the file only when the whole list was added without
// a problem.
void OrderCalcDialog::_update_calc()
{
    qint64 total = 0;
    _total_problem.clear();
    for (const core::Json &item : _items_of(order_info)) {
        if (!item.is_object())
            continue;
        const core::Json price = _field(item, "total_price");
        const std::optional<qint64> whole = _whole_total(price);
        // The first bad item ends the sum, and the message names it with its stored value.
        if (!whole) {
            _total_problem = QStringLiteral("Стоимость позиции «%1» записана не целым числом рублей (%2).\n"
                                            "Такой заказ нельзя отправить: соберите его заново.")
                                 .arg(_item_name(item), _text(price));
            break;
        }
        // No value here means the sum would overflow qint64.
        const std::optional<qint64> next = core::checked_add(total, *whole);
        if (!next) {
            _total_problem = QStringLiteral("Сумма заказа слишком велика, её нельзя записать.\n"
                                            "Такой заказ нельзя отправить: соберите его заново.");
            break;
        }
        total = *next;
    }
    if (!_total_problem.isEmpty()) {
        // A partial sum would read as the order's price; the manifest keeps what it had.
        total_label->setText(QStringLiteral("ИТОГО: ") + DASH);
        return;
    }
    total_label->setText(QStringLiteral("ИТОГО: ") + _fmt_price(total));
    // Assigning by key throws in the JSON library when the value is an array, text or a number, so
    // anything but an object is replaced by an empty one first.
    if (!order_info.is_object())
        order_info = core::Json::object();
    order_info["price_total"] = total;
    // A failure is not shown here, while the dialog is still being constructed; _on_send tries
    // again and reports it.
    _saved = _save_manifest();
}

// A failure arrives either as false, with the reason put into _save_error by the callee, or as an
// exception, whose text is stored there. Clearing it first keeps an earlier reason from being
// shown for a later attempt.
bool OrderCalcDialog::_save_manifest()
{
    _save_error.clear();
    try {
        return core::save_manifest(order_folder_path, order_info, &_save_error);
    } catch (const std::exception &e) {
        _save_error = QString::fromUtf8(e.what());
        return false;
    }
}

void OrderCalcDialog::_on_send()
{
    // Checked before the save: with a problem set, order_info holds no newly computed total to
    // write.
    if (!_total_problem.isEmpty()) {
        show_error(this, QStringLiteral("Ошибка"), _total_problem);
        return;
    }
    // The send dialog reads the total from the file; a stale one must never reach the service.
    if (!_saved && !(_saved = _save_manifest())) {
        show_error(this, QStringLiteral("Ошибка"),
                   QStringLiteral("Не удалось записать итог заказа в manifest.json:\n") + _save_error);
        return;
    }
    accept();
}

// ---- Sections ----------------------------------------------------------------------------------

QGroupBox *OrderCalcDialog::_build_books_section()
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = _section(QStringLiteral("📚 Фотокниги"), 8, &layout);
    for (const core::Json &item : _items_of(order_info)) {
        if (!_is_type(item, "book"))
            continue;
        const core::Json books = _or(item, "books_count", 0);
        const core::Json spreads = _or(item, "spreads_count", 0);
        // Stored values are escaped one by one, because the heading carries its own bold tags and
        // is rendered as rich text.
        const QString heading = QStringLiteral("<b>• ") + _esc(_text(_or(item, "format", "—"))) + QStringLiteral(" × ")
                                + _esc(_text(books)) + QLatin1Char(' ')
                                + _plural(books, QStringLiteral("книга"), QStringLiteral("книги"), QStringLiteral("книг"))
                                + QStringLiteral(" (") + _esc(_text(spreads)) + QStringLiteral(" разворотов) — ")
                                + _esc(_fmt_price(_or(item, "total_price", 0))) + QStringLiteral("</b>");
        _add_label(layout, heading, std::nullopt);

        const core::Json package = _field(item, "package");
        const core::Json lamination = _field(item, "lamination_type");
        // A missing package or lamination means a dash, but a missing spread type or interlayer
        // falls back to a default code: an empty material is shown as "1 мм".
        const QString package_label = core::json_truthy(package) ? _label(core::PACKAGE_LABELS, _text(package)) : DASH;
        const QString lamination_label = core::json_truthy(lamination) ? _label(FINISH_LABELS, _text(lamination)) : DASH;
        const QString spread_label = _label(FINISH_LABELS, _text(_or(item, "spread_type", "matte")));
        const QString interlayer_label = _label(INTERLAYER_LABELS, _text(_or(item, "material", "1mm")));
        const QString options = INDENT + QStringLiteral("Пакет: ") + _esc(package_label) + QStringLiteral("<br>") + INDENT
                                + QStringLiteral("Развороты: ") + _esc(spread_label) + QStringLiteral("<br>") + INDENT
                                + QStringLiteral("Ламинация: ") + _esc(lamination_label) + QStringLiteral("<br>") + INDENT
                                + QStringLiteral("Прослойка: ") + _esc(interlayer_label);
        _add_label(layout, options, Qt::RichText);
    }
    return box;
}

QGroupBox *OrderCalcDialog::_build_photos_section()
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = _section(QStringLiteral("📷 Фотопечать"), 6, &layout);
    for (const core::Json &item : _items_of(order_info)) {
        if (!_is_photo_print(item))
            continue;
        QStringList labels{_label(core::MATERIAL_LABELS, _text(_or(item, "material", "none")))};
        const QString paper = _label(core::PAPER_LABELS, _text(_or(item, "paper_type", "")));
        // An empty paper label is left out, so the brackets hold the material alone with no
        // trailing comma.
        if (!paper.isEmpty())
            labels << paper;
        const QString text = QStringLiteral("• ") + _text(_or(item, "format", "—")) + QStringLiteral(" (")
                             + labels.join(QStringLiteral(", ")) + QStringLiteral(") × ") + _text(_or(item, "quantity", 0))
                             + QStringLiteral(" шт — ") + _fmt_price(_or(item, "total_price", 0));
        // Plain text: a stored value must never turn into markup.
        _add_label(layout, text, Qt::PlainText);
    }
    return box;
}

QGroupBox *OrderCalcDialog::_build_canvases_section()
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = _section(QStringLiteral("🎨 Холсты"), 6, &layout);
    for (const core::Json &item : _items_of(order_info)) {
        if (!_is_type(item, "canvas"))
            continue;
        // Shown as plain text, so the stored format and quantity need no escaping.
        const QString text = QStringLiteral("• ") + _text(_or(item, "format", "—")) + QStringLiteral(" × ")
                             + _text(_or(item, "quantity", 0)) + QStringLiteral(" шт — ")
                             + _fmt_price(_or(item, "total_price", 0));
        _add_label(layout, text, Qt::PlainText);
    }
    return box;
}

QGroupBox *OrderCalcDialog::_build_sad_section()
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = _section(QStringLiteral("🏫 Большая загрузка"), 6, &layout);
    // The items of one package_index, kept in manifest order, under the name taken from the first
    // of them.
    struct Group {
        QString name;
        QList<core::Json> items;
    };
    // Text order, not numeric: 1.10 before 1.2. QString compares UTF-16 units, which is code point
    // order throughout the BMP.
    QMap<QString, Group> groups;
    for (const core::Json &item : _items_of(order_info)) {
        if (!_is_bulk(item))
            continue;
        // Grouping goes by the text form, so an index stored as the number 3 and one stored as "3"
        // share a group.
        const QString index = _text(_field(item, "package_index"));
        auto it = groups.find(index);
        if (it == groups.end())
            it = groups.insert(index, Group{_text(_or(item, "package_name", "")), {}});
        it->items.append(item);
    }
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        // Trimming removes the space left at the end when the group has no name.
        const QString heading = (QStringLiteral("• ") + it.key() + QLatin1Char(' ') + it->name).trimmed();
        _add_label(layout, QStringLiteral("<b>") + _esc(heading) + QStringLiteral("</b>"), Qt::RichText);
        for (const core::Json &item : it->items) {
            // The indent needs rich text, so the stored parts are escaped here, unlike in the
            // plain rows of prints and canvases.
            const QString line = INDENT + _esc(_text(_or(item, "format", "—"))) + QStringLiteral(" × ")
                                 + _esc(_text(_or(item, "quantity", 0))) + QStringLiteral(" шт — ")
                                 + _esc(_fmt_price(_or(item, "total_price", 0)));
            _add_label(layout, line, Qt::RichText);
        }
    }
    return box;
}

} // namespace ui

#include "ui/canvas_tab.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/canvas_session.h"
#include "core/checked_math.h"
#include "core/order_batch.h"
#include "core/order_folder.h"
#include "core/photo_prices.h"
#include "ui/animated_widgets.h"
#include "ui/canvas_tab_ui.h"
#include "ui/message.h"
#include "ui/style.h"

namespace ui {

namespace {

// Where a position line holds its folder's name: the span that gives way when the list is narrow.
constexpr int NAME_AT_ROLE = Qt::UserRole + 1;
constexpr int NAME_LENGTH_ROLE = Qt::UserRole + 2;

// Paints a position line as wide as the list: the folder's name is shortened in its middle, the
// counts and the prices stay whole. The item keeps the whole line.
class _PositionLineDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        if (auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
            s.setWidth(std::min(s.width(), view->viewport()->width()));
        return s;
    }

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const int at = index.data(NAME_AT_ROLE).toInt();
        const int length = index.data(NAME_LENGTH_ROLE).toInt();
        if (!option->rect.isValid() || length <= 0)
            return;
        const QStyle *style = option->widget ? option->widget->style() : QApplication::style();
        // The style draws the text inside its text rectangle less a focus margin on each side, and
        // shortens at the right end whatever is wider than that: the line must fit there, with a
        // pixel to spare for the rounding of fractional advances at display scales.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option->widget) + 1;
        const int room = style->subElementRect(QStyle::SE_ItemViewItemText, option, option->widget).width() - 2 * margin - 1;
        const QString line = option->text;
        option->text = fit_position_line(line, at, length, option->fontMetrics, room);
    }
};

PrintTabTraits _canvas_traits()
{
    PrintTabTraits s;
    s.kind = QStringLiteral("canvas");
    s.formats = core::CANVAS_FORMATS;
    s.colors = CanvasTab::FORMAT_COLORS;
    s.title = QStringLiteral("Холсты");
    s.subtitle = QStringLiteral("Выберите формат — укажите папку с фото.");
    s.add_name = QStringLiteral("btn_add");
    s.send_name = QStringLiteral("btn_print");
    s.banner_kinds = {QStringLiteral("big_order")};
    s.work_root = &core::get_work_canvas_folder;
    s.reset_work_root = &core::reset_work_canvas_folder;
    s.clear_draft = [] { core::clear_canvas_order(); };
    s.stage_files = &core::copy_canvas_files_to_work;
    return s;
}

} // namespace

QString fit_position_line(const QString &line, int name_at, int name_length, const QFontMetrics &fm, int room)
{
    if (fm.horizontalAdvance(line) <= room || name_length <= 0)
        return line;
    const QString head = line.left(name_at);
    const QString name = line.mid(name_at, name_length);
    const QString tail = line.mid(name_at + name_length);
    // The pieces are measured apart, and the whole may come out a pixel wider than their sum.
    QString fitted;
    for (int budget = room - fm.horizontalAdvance(head + tail);; --budget) {
        fitted = head + fm.elidedText(name, Qt::ElideMiddle, std::max(0, budget)) + tail;
        if (budget <= 0 || fm.horizontalAdvance(fitted) <= room)
            return fitted;
    }
}

CanvasTab::CanvasTab(QWidget *parent)
    : PrintTabBase(_canvas_traits(), parent), order(_usable_draft(&core::load_canvas_order, core::CANVAS_FORMATS))
{
    _construct([this] { return (ui = std::make_unique<CanvasTabUI>(this)).get(); });
}

CanvasTab::~CanvasTab() = default;

QString CanvasTab::_build_hint_text()
{
    return QStringLiteral("<div style='line-height: 1.6; font-size: 11pt;'>Выберите формат → укажите папку с фото.<br>"
                          "Можно добавить несколько форматов в один заказ.</div>");
}

void CanvasTab::_build_options_zone()
{
    auto *caption = new QLabel(QStringLiteral("Позиции в заказе:"));
    apply_label_class(caption, QStringLiteral("hint"));
    zone_calc_layout->addWidget(caption);

    positions_list = new QListWidget();
    positions_list->setObjectName(QStringLiteral("positionsList"));
    positions_list->setStyleSheet(
        QStringLiteral("QListWidget#positionsList { border-radius: 6px; padding: 4px; }"
                       "QListWidget#positionsList::item { padding: 6px 8px; border-radius: 4px; }"
                       "QListWidget#positionsList::item:selected { background: #1473e6; color: #ffffff; }"));
    // Laid out again at every width, so that each line is painted to fit it.
    positions_list->setResizeMode(QListView::Adjust);
    positions_list->setItemDelegate(new _PositionLineDelegate(positions_list));
    zone_calc_layout->addWidget(positions_list, 1);
    zone_calc_layout->addSpacing(8);

    total_label = make_total_label(QStringLiteral("Всего: 0 папок, 0 холстов — 0 руб"));
    zone_calc_layout->addWidget(total_label);
}

void CanvasTab::_build_floating_buttons() { _make_floating_buttons(btn_add, btn_print, btn_clear_all); }

QList<GroupSource> CanvasTab::_group_sources() const
{
    QList<GroupSource> out;
    for (const core::CanvasPosition &p : order.positions)
        out.append({p.format, p.folder, core::get_canvas_unit_price(p.format)});
    return out;
}

void CanvasTab::_add_files(const QString &fmt, const QStringList &files, bool trial)
{
    if (trial) {
        core::CanvasOrder copy = order;
        copy.add_position(fmt, files);
    } else {
        order.add_position(fmt, files);
    }
}

std::function<void()> CanvasTab::_save_draft_job() const
{
    return [order = order] { core::save_canvas_order(order); };
}

void CanvasTab::_refresh_positions_list()
{
    positions_list->clear();
    int i = 0;
    for (const core::CanvasPosition &p : order.positions) {
        const qint64 unit = core::get_canvas_unit_price(p.format);
        const QString head = QString::number(++i) + QStringLiteral(". ") + p.format + QStringLiteral(" — ");
        const QString name = QFileInfo(p.folder).fileName();
        const QString line = head + name + QStringLiteral(" — ") + QString::number(p.photo_count) + QStringLiteral(" фото × ")
                             + QString::number(unit) + QStringLiteral(" руб = ")
                             + _money_or_dash(core::checked_mul(p.photo_count, unit)) + QStringLiteral(" руб");
        auto *item = new QListWidgetItem(line, positions_list);
        item->setData(NAME_AT_ROLE, int(head.size()));
        item->setData(NAME_LENGTH_ROLE, int(name.size()));
        item->setToolTip(line);
    }
    try {
        total_label->setText(QStringLiteral("Всего: ") + QString::number(order.positions.size()) + QStringLiteral(" папок, ")
                             + QString::number(order.total_canvases()) + QStringLiteral(" холстов — <b>")
                             + QString::number(order.total_price()) + QStringLiteral(" руб</b>"));
    } catch (const core::OverflowError &e) {
        total_label->setText(e.message());
    }
}

// ---- Hand-over ------------------------------------------------------------------------------

std::function<bool(const core::FileProgress &)> CanvasTab::_save_job() const
{
    return [order = order](const core::FileProgress &progress) {
        return !order.is_empty() && core::save_canvas_batch(order, progress).ok();
    };
}

void CanvasTab::_do_send_cleanup(JobProgress &job)
{
    order.clear();
    _drop_staged(job);
    _refresh_positions_list();
}

void CanvasTab::_on_clear_all()
{
    if (order.is_empty())
        return;
    if (show_message(this, QMessageBox::Question, QStringLiteral("Очистить заказ?"),
                     QStringLiteral("Будет удалено %1 позиц. Продолжить?").arg(order.positions.size()),
                     QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    order.clear();
    _drop_staged();
    // Batches already in the order keep it active for the next one; an order left with none ends
    // here, and its folder goes with the next clean-up of orders.
    if (!core::order_holds_batch(core::get_current_order_folder()))
        core::clear_current_order_folder();
    _refresh_positions_list();
    _reset_to_idle();
    QTimer::singleShot(0, this, [this] { _rebuild_view(); });
}

} // namespace ui

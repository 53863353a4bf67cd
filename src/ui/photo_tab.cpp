/*
 * Holds one photo order and keeps it in step with the option buttons, the total line and the saved
 * draft. The base class gets photo-specific functions through a traits record and works with the
 * order through the overrides here. Changing the paper or the mount writes the order, saves the
 * draft and refreshes the total. Saving work is returned as a function that owns a copy of the
 * order, so later edits do not reach it. The cleanup after sending and the clear-all action both
 * empty the order before the staged files are dropped.
 */
#include "ui/fit.h"
#include "ui/photo_tab.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/order_batch.h"
#include "core/photo_prices.h"
#include "core/photo_session.h"
#include "ui/animated_widgets.h"
#include "ui/message.h"
#include "ui/photo_tab_ui.h"
#include "ui/style.h"

namespace ui {

namespace {

PrintTabTraits _photo_traits()
{
    PrintTabTraits s;
    s.kind = QStringLiteral("photo");
    s.formats = core::PHOTO_FORMATS;
    s.colors = PhotoTab::FORMAT_COLORS;
    s.title = QStringLiteral("Фотопечать");
    s.subtitle = QStringLiteral("Выберите формат — загрузите файлы.");
    s.add_name = QStringLiteral("btn_add_order");
    s.send_name = QStringLiteral("btn_send_print");
    s.banner_kinds = {QStringLiteral("canvas"), QStringLiteral("big_order")};
    s.work_root = &core::get_work_photo_folder;
    s.reset_work_root = &core::reset_work_photo_folder;
    s.clear_draft = [] { core::clear_photo_order(); };
    s.stage_files = &core::copy_photo_files_to_work;
    return s;
}

} // namespace

// The base constructor runs before order exists and cannot reach this class's overrides, so the
// interface is built by _construct from the body, with the draft already loaded.
PhotoTab::PhotoTab(QWidget *parent)
    : PrintTabBase(_photo_traits(), parent), order(_usable_draft(&core::load_photo_order, core::PHOTO_FORMATS))
{
    // The tab owns the switcher through ui; the base gets only a raw pointer.
    _construct([this] { return (ui = std::make_unique<PhotoTabUI>(this)).get(); });
}

// Defined here because unique_ptr needs the complete PhotoTabUI to delete it, and the tab's header
// only declares that class.
PhotoTab::~PhotoTab() = default;

QString PhotoTab::_build_hint_text()
{
    return QStringLiteral("<div style='line-height: 1.6; font-size: 11pt;'>Выберите формат → укажите файлы.<br>"
                          "Можно добавить несколько форматов в один заказ.<br><b>Бумага</b> и <b>основание</b> — "
                          "в правой панели.</div>");
}

void PhotoTab::_build_options_zone()
{
    auto *caption = new QLabel(QStringLiteral("Опции заказа:"));
    apply_label_class(caption, QStringLiteral("hint"));
    zone_calc_layout->addWidget(caption);

    auto *paper_caption = new QLabel(QStringLiteral("Бумага:"));
    apply_label_class(paper_caption, QStringLiteral("hint"));
    zone_calc_layout->addWidget(paper_caption);
    auto *paper_row = new QHBoxLayout();
    rb_glossy = new QRadioButton(QStringLiteral("Fuji Glossy"));
    rb_lustre = new QRadioButton(QStringLiteral("Fuji Lustre"));
    // Radio buttons under one parent exclude each other by default; separate groups let paper and
    // mount be chosen independently.
    paper_group = new QButtonGroup(this);
    for (QRadioButton *rb : {rb_glossy, rb_lustre}) {
        paper_group->addButton(rb);
        paper_row->addWidget(rb);
    }
    paper_row->addStretch(1);
    zone_calc_layout->addLayout(paper_row);
    // A paper value other than fuji_lustre is rewritten to fuji_glossy, so the order agrees with
    // the checked button.
    if (order.paper_type == QStringLiteral("fuji_lustre")) {
        rb_lustre->setChecked(true);
    } else {
        rb_glossy->setChecked(true);
        order.paper_type = QStringLiteral("fuji_glossy");
    }
    // Connected after the initial setChecked; earlier, restoring the draft would run the handler
    // and save it again.
    for (QRadioButton *rb : {rb_glossy, rb_lustre})
        connect(rb, &QRadioButton::toggled, this, [this] { _on_paper_changed(); });

    zone_calc_layout->addSpacing(8);
    auto *material_caption = new QLabel(QStringLiteral("Основание:"));
    apply_label_class(material_caption, QStringLiteral("hint"));
    zone_calc_layout->addWidget(material_caption);
    // Four long captions: they go on in a second row where the panel is too narrow for one.
    auto *material_row = new FlowRow();
    rb_none = new QRadioButton(QStringLiteral("Без основания"));
    rb_foam = new QRadioButton(QStringLiteral("Пенокартон 5 мм"));
    rb_plastic = new QRadioButton(QStringLiteral("Пластик 1 мм"));
    rb_vinyl = new QRadioButton(QStringLiteral("Магнитный винил"));
    material_group = new QButtonGroup(this);
    for (QRadioButton *rb : {rb_none, rb_foam, rb_plastic, rb_vinyl}) {
        material_group->addButton(rb);
        material_row->addWidget(rb);
    }
    zone_calc_layout->addLayout(material_row);
    if (order.material == QLatin1String("foam")) {
        rb_foam->setChecked(true);
    } else if (order.material == QLatin1String("plastic")) {
        rb_plastic->setChecked(true);
    } else if (order.material == QLatin1String("vinyl")) {
        rb_vinyl->setChecked(true);
    } else {
        rb_none->setChecked(true);
        order.material = QStringLiteral("none");
    }
    for (QRadioButton *rb : {rb_none, rb_foam, rb_plastic, rb_vinyl})
        connect(rb, &QRadioButton::toggled, this, [this] { _on_material_changed(); });

    zone_calc_layout->addStretch(1);
    total_label = make_total_label(QStringLiteral("Всего: 0 фото — 0 руб"));
    zone_calc_layout->addWidget(total_label);
}

void PhotoTab::_build_floating_buttons() { _make_floating_buttons(btn_add_order, btn_send_print, btn_clear_all); }

QList<GroupSource> PhotoTab::_group_sources() const
{
    QList<GroupSource> out;
    // The unit price is taken for the format and the current material; paper plays no part in it.
    for (const core::PhotoPosition &p : order.positions)
        out.append({p.format, p.folder(), core::get_photo_unit_price(p.format, order.material)});
    return out;
}

void PhotoTab::_add_files(const QString &fmt, const QStringList &files, bool trial)
{
    // A trial adds to a copy that is dropped at once: whatever add_position throws reaches the
    // caller, and the order stays unchanged.
    if (trial) {
        core::PhotoOrder copy = order;
        copy.add_position(fmt, files);
    } else {
        order.add_position(fmt, files);
    }
}

std::function<void()> PhotoTab::_save_draft_job() const
{
    // The capture copies the order now, so the job needs neither the tab nor its later state.
    return [order = order] { core::save_photo_order(order); };
}

void PhotoTab::_update_total()
{
    // The label is missing until _build_options_zone has made it.
    if (!total_label)
        return;
    // A sum out of range puts its message in the label instead of leaving a slot as an exception.
    try {
        total_label->setText(QStringLiteral("Всего: ") + QString::number(order.total_photos()) + QStringLiteral(" фото — ")
                             + QString::number(order.total_price()) + QStringLiteral(" руб"));
    } catch (const core::OverflowError &e) {
        total_label->setText(e.message());
    }
}

// ---- Options --------------------------------------------------------------------------------

void PhotoTab::_on_paper_changed()
{
    // A switch toggles two buttons, so this runs for both; it reads the button state, so both runs
    // store the same value.
    order.paper_type = rb_lustre->isChecked() ? QStringLiteral("fuji_lustre") : QStringLiteral("fuji_glossy");
    core::save_photo_order(order);
    _update_total();
}

void PhotoTab::_on_material_changed()
{
    if (rb_foam->isChecked())
        order.material = QStringLiteral("foam");
    else if (rb_plastic->isChecked())
        order.material = QStringLiteral("plastic");
    else if (rb_vinyl->isChecked())
        order.material = QStringLiteral("vinyl");
    else
        order.material = QStringLiteral("none");
    core::save_photo_order(order);
    _update_total();
    // Unit prices follow the material, so the groups on screen are rebuilt; a paper change leaves
    // them as they are.
    if (mode == MODE_VIEW)
        _rebuild_view();
}

// ---- Hand-over ------------------------------------------------------------------------------

std::function<bool(const core::FileProgress &)> PhotoTab::_save_job() const
{
    return [order = order](const core::FileProgress &progress) {
        // An empty order gives false without calling save_photo_batch.
        return !order.is_empty() && core::save_photo_batch(order, progress).ok();
    };
}

void PhotoTab::_do_send_cleanup(JobProgress &job)
{
    order.clear();
    _drop_staged(job);
    _update_total();
}

void PhotoTab::_on_clear_all()
{
    if (order.is_empty())
        return;
    const qint64 n = order.total_photos();
    // Any answer but Yes leaves the order and its staged files as they are.
    if (show_message(this, QMessageBox::Question, QStringLiteral("Очистить заказ?"),
                     QStringLiteral("Будет удалено %1 фото.\n\nПродолжить?").arg(n), QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    order.clear();
    _drop_staged();
    _update_total();
    _reset_to_idle();
}

} // namespace ui

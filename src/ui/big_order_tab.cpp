/*
 * Takes a folder tree of photos through scanning, copying into a batch folder, preview and
 * hand-over to the order. The folder button starts the intake, which fills packages, order_folder
 * and batch_dir; the preview then works out the table, the total and the enabled states from
 * packages, batch_dir and the count of failed copies. Adding and sending both put a non-empty
 * batch into the order first and then forget it. The slots return at once while _busy is set,
 * because events still arrive during the long jobs. Which widgets are visible is decided by
 * BigOrderTabUI at each change of mode.
 */
#include "ui/big_order_tab.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <utility>

#include "core/checked_math.h"
#include "core/fs_util.h"
#include "core/order_folder.h"
#include "core/order_batch.h"
#include "core/photo_prices.h"
#include "core/settings.h"
#include "ui/add_alert.h"
#include "ui/animated_widgets.h"
#include "ui/big_order_tab_ui.h"
#include "ui/canvas_tab.h"
#include "ui/file_dialog.h"
#include "ui/floating_bar.h"
#include "ui/icons.h"
#include "ui/main_window.h"
#include "ui/message.h"
#include "ui/photo_tab.h"
#include "ui/rename_tab.h"
#include "ui/style.h"

namespace ui {
namespace {

// Caps the failures listed in the closing message: with 7 errors, five lines are shown and then "и
// ещё 2".
constexpr int SUMMARY_ERROR_LINES = 5;
// A double, so that _gb keeps the fraction: 1610612736 bytes with two decimals reads "1.50".
constexpr double GIB = 1073741824.0;

// What the intake's worker found: the packages and, when there are any, the opened batch.
struct _Intake {
    QList<core::PhotoPackage> packages;
    // Stays empty when the scan found no packages, so packages must be checked before this is
    // read.
    std::optional<core::BulkBatch> opened;
};

QString _gb(qint64 bytes, int decimals) { return QString::number(double(bytes) / GIB, 'f', decimals); }

// Why a save failed, in words a photographer reads, with the system's own reason after them.
QString _save_error_text(const QSaveFile &file)
{
    QString what;
    switch (file.error()) {
    case QFileDevice::OpenError:
        what = QStringLiteral("файл нельзя открыть для записи");
        break;
    case QFileDevice::WriteError:
        what = QStringLiteral("ошибка записи, возможно, диск заполнен");
        break;
    case QFileDevice::PermissionsError:
        what = QStringLiteral("нет прав на запись");
        break;
    default:
        what = QStringLiteral("ошибка файловой системы");
        break;
    }
    const QString detail = file.errorString();
    // The brackets appear only when there is a system text to put in them.
    return detail.isEmpty() ? what : what + QStringLiteral(" (") + detail + QLatin1Char(')');
}

} // namespace

BigOrderTab::BigOrderTab(QWidget *parent) : BaseTab(parent)
{
    // The order matters: _reset_to_idle goes through ui, and apply_idle shows btn_format_big_order
    // and others without a null check, so the widgets and ui must exist by then. Virtual calls
    // made from this constructor reach this class's overrides, which they would not from the base
    // constructor.
    build();
    ui = std::make_unique<BigOrderTabUI>(this);
    _reset_to_idle();
}

// Defined here because the header only forward-declares BigOrderTabUI, and unique_ptr needs the
// complete type to delete it.
BigOrderTab::~BigOrderTab() = default;

// ---- Frame hooks -------------------------------------------------------------------------------

QWidget *BigOrderTab::_build_content_area()
{
    table = new QTableWidget(0, 3);
    table->setHorizontalHeaderLabels({QStringLiteral("Формат"), QStringLiteral("Фото"), QStringLiteral("Сумма")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // The cells are derived from packages, so an edit made here would never reach the order.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    return table;
}

QString BigOrderTab::_build_hint_text()
{
    return QStringLiteral(
        "<div style='line-height: 1.6; font-size: 11pt;'>Используйте эту вкладку, если хотите отправить в печать "
        "сразу целое учебное заведение (школу, сад).<br><br>Загрузите файл с правильной структурой папок. Заранее "
        "подготовьте папку с заведением к загрузке. <b>Будьте внимательны, чтобы избежать ошибок!</b><br><br>"
        "<b>Структура папок:</b><br>Заведение/<br>&nbsp;&nbsp;Группа (например, «4-А»)/<br>"
        "&nbsp;&nbsp;&nbsp;&nbsp;Ученик (ФИО)/<br>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;Формат (10x15, 15x20, 20x30, "
        "30x45)/<br>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;*.jpg</div>");
}

void BigOrderTab::_build_idle_content(QVBoxLayout *layout)
{
    // Spare height is shared 13 to 10 with the stretch at the end, which sets the contents
    // slightly below the middle: of 230 spare pixels, 130 go above and 100 below.
    layout->addStretch(13);

    auto *title = new QLabel(QStringLiteral("Большая загрузка"));
    apply_label_class(title, QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    auto *prompt = new QLabel(QStringLiteral("Выберите папку"));
    apply_label_class(prompt, QStringLiteral("hint"));
    prompt->setAlignment(Qt::AlignCenter);
    layout->addWidget(prompt);

    layout->addSpacing(16);

    auto *row_widget = new QWidget;
    auto *row = new QHBoxLayout(row_widget);
    row->setSpacing(24);
    row->setAlignment(Qt::AlignCenter);
    btn_format_big_order = new FolderPulseButton(0);
    btn_format_big_order->setObjectName(QStringLiteral("btn_format_big_order"));
    btn_format_big_order->setFixedSize(110, 110);
    btn_format_big_order->setIcon(load_icon(QStringLiteral("folder_thin"), 96, QStringLiteral("#1473e6")));
    btn_format_big_order->setIconSize(QSize(96, 96));
    btn_format_big_order->setCursor(Qt::PointingHandCursor);
    btn_format_big_order->setProperty("class", QStringLiteral("folderButton"));
    connect(btn_format_big_order, &FolderPulseButton::clicked, this, &BigOrderTab::_on_choose_folder);
    row->addWidget(btn_format_big_order);
    layout->addWidget(row_widget, 0, Qt::AlignCenter);

    layout->addStretch(10);
}

void BigOrderTab::_build_options_zone()
{
    auto *heading = new QLabel(QStringLiteral("Итоги:"));
    apply_label_class(heading, QStringLiteral("hint"));
    zone_calc_layout->addWidget(heading);

    total_label = make_total_label(QStringLiteral("Пакетов: 0, фото: 0, сумма: 0 руб"));
    zone_calc_layout->addWidget(total_label);
    zone_calc_layout->addStretch(1);
}

void BigOrderTab::_build_floating_buttons()
{
    // Each button starts hidden and disabled. The two states are then run separately:
    // BigOrderTabUI changes the visibility, _refresh_preview the enabled state, so a button can be
    // visible and still refuse clicks.
    auto setup = [this](QPushButton *b, const QString &cls, void (BigOrderTab::*slot)()) {
        apply_button_class(b, cls);
        connect(b, &QPushButton::clicked, this, slot);
        b->hide();
        b->setEnabled(false);
        floating_bar->addWidget(b);
    };
    btn_add = new PulseButton(QStringLiteral("  ➕ Добавить в заказ"));
    setup(btn_add, QStringLiteral("primary"), &BigOrderTab::_on_add_to_order);
    btn_send = new PulseButton(QStringLiteral("  📤 Отправить заказ"));
    setup(btn_send, QStringLiteral("primary"), &BigOrderTab::_on_send);
    btn_export = new QPushButton(QStringLiteral("  📄 Список вложений"));
    setup(btn_export, QStringLiteral("secondary"), &BigOrderTab::_on_export_list);
    btn_clear = new QPushButton(QStringLiteral("  🗑 Очистить сад"));
    setup(btn_clear, QStringLiteral("tertiary"), &BigOrderTab::_on_clear);
    floating_bar->add_handle();
}

// The folder button is in the list although it sits on the idle page, so apply_idle has to show it
// again after hiding the group.
QList<QWidget *> BigOrderTab::_buttons() const { return {btn_add, btn_send, btn_export, btn_clear, btn_format_big_order}; }

// Changes the mode and the layout only. Packages and folders stay as they are, so a caller that
// wants the batch gone calls _forget_batch first.
void BigOrderTab::_reset_to_idle()
{
    mode = MODE_IDLE;
    ui->apply_idle();
}

// ---- Intake ------------------------------------------------------------------------------------

void BigOrderTab::_on_choose_folder()
{
    if (_busy)
        return;
    const QString chosen = choose_existing_folder(this, QStringLiteral("Выберите корневую папку заведения"),
                                                  core::get_last_dir());
    // A cancelled dialog returns an empty path; leaving here keeps the remembered folder and the
    // tab's state unchanged.
    if (chosen.isEmpty())
        return;
    core::set_last_dir(chosen);
    root_folder = chosen;
    // The box lets events through: a click that still reaches the tab must not start a second
    // intake into the same batch.
    _busy = true;
    // Clears _busy on every return below and also when an exception leaves the method, so no path
    // can leave the slots locked.
    const auto idle = qScopeGuard([this] { _busy = false; });

    // The scan and the size check walk the whole chosen tree: a worker does them behind a box.
    std::optional<JobProgress> job;
    // Held in an optional so that the box can be ended with reset() before a message opens, and a
    // new one started for the copying.
    job.emplace(this, QStringLiteral("Загрузка"), QStringLiteral("Поиск фото в папке..."));
    _Intake found;
    try {
        // The worker gets the path by value and hands everything back in its result, so it touches
        // no member of the tab.
        found = job->run([chosen](const core::FileProgress &) {
            _Intake f;
            f.packages = core::scan_big_order(chosen);
            if (!f.packages.isEmpty())
                f.opened = core::open_bulk_batch(chosen);
            return f;
        });
    } catch (const core::PackageError &e) {
        // packages is emptied before the refresh because the table, the total and the enabled
        // states are computed from it; the other way round the old figures would stay on screen.
        job.reset();
        packages.clear();
        _refresh_preview();
        show_error(this, QStringLiteral("Ошибка"), e.message());
        return;
    }
    packages = found.packages;
    if (packages.isEmpty()) {
        job.reset();
        show_warning(this, QStringLiteral("Ничего не найдено"),
                     QStringLiteral("В выбранной папке нет структуры Группа/Ученик/Формат с фото."));
        _refresh_preview();
        return;
    }

    // Relies on the return above for empty packages: the worker opens a batch exactly when the
    // scan found something.
    const core::BulkBatch &opened = *found.opened;
    order_folder = opened.order_folder;
    if (opened.status == core::BulkStatus::no_order) {
        job.reset();
        show_error(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось создать папку заказа."));
        return;
    }
    // The refusal comes before a single file is copied. The chosen packages are dropped and the
    // mode is left alone, so another folder can be picked afterwards.
    if (opened.status == core::BulkStatus::too_large) {
        job.reset();
        show_warning(this, QStringLiteral("Лимит заказа"),
                     QStringLiteral("Заказ достигнет лимита %1 ГБ.\n\nТекущий: %2 ГБ\nПартия: %3 ГБ\n\n"
                                    "Отправьте текущий заказ и создайте новый.")
                         .arg(_gb(opened.size.limit, 1), _gb(opened.size.current_size, 2), _gb(opened.batch_size, 2)));
        packages.clear();
        root_folder.reset();
        _refresh_preview();
        return;
    }
    batch_dir = opened.batch_folder;
    // The copy loop dereferences batch_dir, so an empty one has to end the intake here.
    if (!batch_dir) {
        job.reset();
        show_error(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось создать папку партии."));
        return;
    }

    // Up until the summary, also after the last package; Escape or the title bar cannot close it
    // halfway, which would free the window while the batch is half copied.
    job.reset();
    job.emplace(this, QStringLiteral("Загрузка"), QStringLiteral("Копирование файлов..."));
    // Taken before the copying and kept for the summary, because packages may shrink afterwards:
    // with 30 found and 2 that lost every photo, the message says 30 while packages holds 28.
    const int n = int(packages.size());
    qint64 copied = 0;
    QList<QPair<QString, QString>> errors;
    if (QProgressDialog *box = job->dialog()) {
        box->setRange(0, n);
        box->setValue(0);
    }
    for (int i = 0; i < n; ++i) {
        core::PhotoPackage &package = packages[i];
        // One pupil's photos at a time in a worker, so the box repaints however long they take
        // and still moves once per pupil.
        auto [r, kept] = job->run([one = package, batch = *batch_dir](const core::FileProgress &) mutable {
            // Works on the lambda's own copy of the package, which mutable allows to be altered.
            // That copy travels back beside the result and replaces the list entry once the job
            // has ended, so the list is not touched from the worker.
            const core::CopyResult result = core::copy_bulk_package(one, batch);
            return std::make_pair(result, one);
        });
        package = std::move(kept);
        copied += r.count;
        errors += r.errors;
        if (QProgressDialog *box = job->dialog()) {
            box->setValue(i + 1);
            box->setLabelText(QStringLiteral("Копирование файлов... (%1/%2): %3").arg(i + 1).arg(n).arg(package.name));
        }
        // Lets the box repaint between pupils. Clicks are delivered here too, and the _busy checks
        // in the slots are what turns them away.
        QCoreApplication::processEvents();
    }
    job.reset();
    // What failed is not in the batch, so neither the table nor the order may count it.
    packages.removeIf([](const core::PhotoPackage &p) { return p.positions.isEmpty(); });
    // Set before the refresh, which adds the line about photos left out to the total.
    _failed_copies = errors.size();
    _refresh_preview();

    const qint64 e = errors.size();
    const QString counts = QStringLiteral("Найдено пакетов: %1\nСкопировано файлов: %2").arg(n).arg(copied);
    if (e > 0) {
        QStringList lines;
        for (qsizetype k = 0; k < std::min<qsizetype>(e, SUMMARY_ERROR_LINES); ++k)
            lines << QStringLiteral("  • ") + core::display_name(QFileInfo(errors[k].first).fileName()) + QStringLiteral(": ")
                         + errors[k].second;
        QString text = counts + QStringLiteral("\nОшибок: %1\n\n").arg(e) + lines.join(QLatin1Char('\n'));
        if (e > SUMMARY_ERROR_LINES)
            text += QStringLiteral("\n  ... и ещё %1").arg(e - SUMMARY_ERROR_LINES);
        show_warning(this, QStringLiteral("Готово с ошибками"), text);
    } else {
        show_info(this, QStringLiteral("Готово"), counts);
    }

    // Reached even when every copy failed. The four floating buttons are then visible, but the
    // refresh above has left only the clear button enabled.
    mode = MODE_VIEW;
    ui->apply_view();
}

// ---- Preview -----------------------------------------------------------------------------------

void BigOrderTab::_refresh_preview()
{
    const core::PackageSummary s = core::summarize(packages);
    QList<QPair<QString, qint64>> rows = s.by_format;
    // Sorts as text, not by size: "10x15" comes before "15x20", but it would also come before
    // "9x13".
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    table->setRowCount(int(rows.size()));
    // Prices come from the service unbounded: a sum that does not fit is shown as not computable.
    std::optional<qint64> total = 0;
    for (int r = 0; r < rows.size(); ++r) {
        const std::optional<qint64> sum = core::checked_mul(rows[r].second,
                                                            core::get_photo_unit_price(rows[r].first, core::BULK_MATERIAL));
        // Once empty, the total stays empty for the remaining rows, while each row still shows its
        // own sum. With 12 photos at 25 and 4 at 100 it goes 0, 300, 700; if the first product
        // overflowed, the second row would still read 400 but there would be no total.
        total = sum && total ? core::checked_add(*total, *sum) : std::nullopt;
        // The table takes ownership of each item and deletes the one that was in the cell, so
        // repeated refreshes do not pile up items.
        table->setItem(r, 0, new QTableWidgetItem(rows[r].first));
        table->setItem(r, 1, new QTableWidgetItem(QString::number(rows[r].second)));
        table->setItem(r, 2,
                       new QTableWidgetItem((sum ? QString::number(*sum) : QStringLiteral("—")) + QStringLiteral(" руб")));
    }
    QString totals =
        total ? QStringLiteral("Пакетов: %1, фото: %2, сумма: %3 руб").arg(s.total_packages).arg(s.total_photos).arg(*total)
              : core::PRICE_OVERFLOW_MESSAGE;
    if (_failed_copies > 0)
        totals += QStringLiteral("\nНе скопировано фото: %1 — в заказ они не войдут").arg(_failed_copies);
    total_label->setText(totals);

    const bool has_data = s.total_photos > 0;
    btn_send->setEnabled(has_data);
    btn_add->setEnabled(has_data);
    // A batch whose every copy failed still has its folder, and clearing is the way out of it.
    btn_clear->setEnabled(has_data || batch_dir.has_value());
    btn_export->setEnabled(has_data);
}

// ---- Hand-over ---------------------------------------------------------------------------------

void BigOrderTab::_forget_batch()
{
    // Only the tab's own references go; the files on disk stay, as a batch handed to the order
    // needs them. order_folder is kept too, and a caller that is done with the order resets it
    // itself.
    packages.clear();
    root_folder.reset();
    batch_dir.reset();
    _failed_copies = 0;
}

bool BigOrderTab::_put_batch_into_order()
{
    // Checked again on disk, since the folder may have disappeared between the intake and this
    // click.
    if (!order_folder || !QFileInfo(*order_folder).isDir()) {
        show_warning(this, QStringLiteral("Нет папки заказа"), QStringLiteral("Папка заказа не найдена."));
        return false;
    }
    // Each refusal returns before the batch is forgotten, so the user can try again with the same
    // packages. There is no default: a new enumerator without its own case would run on to the
    // forgetting below as if it had been added.
    switch (core::add_bulk_batch(order_folder, packages)) {
    case core::BulkAdd::added:
        break;
    case core::BulkAdd::price_out_of_range:
        show_error(this, QStringLiteral("Ошибка"), core::PRICE_OVERFLOW_MESSAGE);
        return false;
    case core::BulkAdd::not_written:
        show_error(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось записать манифест."));
        return false;
    }
    // Forgetting comes first, so that the refresh sees no packages and no batch_dir and disables
    // all four floating buttons before the idle page returns.
    _forget_batch();
    _refresh_preview();
    _reset_to_idle();
    return true;
}

void BigOrderTab::_on_add_to_order()
{
    if (_busy)
        return;
    // With nothing pending, the hand-over is skipped and the question about the next tab comes
    // straight away.
    if (!packages.isEmpty() && !_put_batch_into_order())
        return;
    // By now the batch is already in the order; closing this question only cancels the move to
    // another tab.
    const std::optional<QString> choice = show_add_alert(this);
    if (!choice)
        return;
    auto *mw = qobject_cast<MainWindow *>(window());
    if (!mw || !mw->tabs)
        return;
    // Stays null for a choice that matches none of the names, and the current tab is then kept.
    QWidget *page = nullptr;
    if (*choice == QLatin1String("photo"))
        page = mw->photo_tab;
    else if (*choice == QLatin1String("canvas"))
        page = mw->canvas_tab;
    else if (*choice == QLatin1String("books"))
        page = mw->rename_tab;
    else if (*choice == QLatin1String("big_order"))
        page = mw->big_order_tab;
    if (page)
        mw->tabs->setCurrentWidget(page);
}

void BigOrderTab::_on_send()
{
    if (_busy)
        return;
    // The pending batch goes in before the order flow opens; if that fails, nothing is sent.
    if (!packages.isEmpty() && !_put_batch_into_order())
        return;
    auto *mw = qobject_cast<MainWindow *>(window());
    if (!mw)
        return;
    // The folder is let go only when the flow reports success; otherwise order_folder stays as it
    // was.
    if (mw->_open_order_flow()) {
        order_folder.reset();
        _refresh_preview();
    }
}

void BigOrderTab::_on_export_list()
{
    if (_busy)
        return;
    if (packages.isEmpty()) {
        show_info(this, QStringLiteral("Пусто"), QStringLiteral("Сначала выберите папку заведения."));
        return;
    }
    const QByteArray bytes = core::content_list_bytes(core::build_content_list(packages));
    const QString path = choose_save_file(this, QStringLiteral("Сохранить список вложений"),
                                          QStringLiteral("Список_вложений.txt"), QStringLiteral("Текстовые файлы (*.txt)"));
    if (path.isEmpty())
        return;
    // Written aside and renamed, so a failed save leaves an earlier list as it was.
    QSaveFile file(path);
    // The steps run in order and stop at the first failure. A short write counts as one, and
    // without commit() the written data is discarded and never reaches the chosen path.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        show_error(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось сохранить: ") + _save_error_text(file));
        return;
    }
    show_info(this, QStringLiteral("Готово"), QStringLiteral("Список сохранён:\n") + path);
}

void BigOrderTab::_on_clear()
{
    if (_busy)
        return;
    // A batch of a whole school takes a while to remove: in a worker behind its box.
    if (batch_dir && core::lexists(*batch_dir)) {
        _busy = true;
        const auto idle = qScopeGuard([this] { _busy = false; });
        // The job carries its own copy of batch_dir, so it does not depend on the member that is
        // emptied right after.
        run_file_job(this, QStringLiteral("Очистка"), QStringLiteral("Удаление партии..."),
                     [batch = batch_dir](const core::FileProgress &progress) { core::drop_bulk_batch(batch, progress); });
    }
    // Also runs when no batch folder was found on disk, so a folder deleted by hand does not keep
    // the tab in view mode.
    _forget_batch();
    order_folder.reset();
    // Batches already in the order keep it active for the next one.
    if (!core::order_holds_batch(core::get_current_order_folder()))
        core::clear_current_order_folder();
    _refresh_preview();
    _reset_to_idle();
}

} // namespace ui

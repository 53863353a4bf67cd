/*
 * Runs a batch tab from file choice to order: chosen files are tried against the order, copied
 * into a work folder, added to the batch, saved as a draft and shown as groups of tiles. Groups
 * are rebuilt from what lies in the work folder, while thumbnails arrive from a loader into a
 * cache keyed by path. Tile making, tile deletion and thumbnail placing are cut into timed shares
 * on zero-delay timers, so the event loop keeps turning. File jobs hold _busy, which turns away
 * new intakes and hand-overs and puts rebuilds off until the outermost scope ends. A hand-over
 * empties the batch only after its save succeeded.
 */
#include "ui/print_tab_base.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <string>
#include <utility>

#include "core/checked_math.h"
#include "core/photo_order.h"
#include "core/settings.h"
#include "ui/add_alert.h"
#include "ui/animated_widgets.h"
#include "ui/file_dialog.h"
#include "ui/floating_bar.h"
#include "ui/icons.h"
#include "ui/main_window.h"
#include "ui/message.h"
#include "ui/photo_group_widget.h"
#include "ui/photo_model.h"
#include "ui/style.h"

namespace ui {

// ---- Thumbnail loader -----------------------------------------------------------------------

PrintThumbnailLoader::PrintThumbnailLoader(const QStringList &files) : ThumbnailReader(files, THUMB_SIZE) {}

QImage PrintThumbnailLoader::_make_thumbnail(const QString &path) { return read_thumbnail(path, THUMB_SIZE); }

void PrintThumbnailLoader::_image_ready(int index, const QImage &image)
{
    if (!image.isNull())
        Q_EMIT thumbnail_ready(files.at(index), image);
}

namespace {

// Lower-case names compared by code point; equal keys keep the listing's order.
void _sort_by_lower_name(QStringList &paths)
{
    // Each key is made once, not at every comparison. UCS-4 gives true code point order: in UTF-16
    // the pair for U+1F600 starts with 0xD83D and would sort before U+FF41, although its code
    // point is higher.
    QList<std::pair<std::u32string, QString>> keyed;
    keyed.reserve(paths.size());
    for (const QString &p : paths) {
        const QList<uint> ucs = QFileInfo(p).fileName().toLower().toUcs4();
        keyed.append({std::u32string(ucs.begin(), ucs.end()), p});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    paths.clear();
    for (const auto &k : keyed)
        paths.append(k.second);
}

// The staging problems as one message, at most ten lines of them.
QString _copy_problems(const QList<core::WorkCopyError> &errors)
{
    constexpr int SHOWN = 10;
    QStringList lines;
    for (const core::WorkCopyError &e : errors.mid(0, SHOWN))
        lines.append(e.source ? QFileInfo(*e.source).fileName() + QStringLiteral(" — ") + e.message : e.message);
    // With 13 errors, ten are listed and this line counts the other 3.
    if (errors.size() > SHOWN)
        lines.append(QStringLiteral("и ещё %1").arg(errors.size() - SHOWN));
    return QStringLiteral("Не удалось скопировать: ") + lines.join(QLatin1Char('\n'));
}

// A missing folder counts as not empty, so a reset that could not make the folder again blocks
// intakes just as leftover files do. Hidden and system entries count as leftovers too.
bool _folder_is_empty(const QString &path)
{
    const QDir dir(path);
    return dir.exists() && dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

} // namespace

// ---- Construction ---------------------------------------------------------------------------

PrintTabBase::PrintTabBase(PrintTabTraits s, QWidget *parent) : BaseTab(parent), traits(std::move(s)) {}

PrintTabBase::~PrintTabBase() { _stop_loader(); }

// The steps depend on each other: _reset_to_idle() works through the stored switcher, which shows
// and hides the widgets the build made. This cannot move into the base constructor, because
// virtual calls made there do not reach the derived tab.
void PrintTabBase::_construct(const std::function<PrintTabUI *()> &make_switcher)
{
    build();
    _switcher_ui = make_switcher();
    _reset_to_idle();
    QTimer::singleShot(0, this, [this] { _resize_bottom_panel(); });
}

QWidget *PrintTabBase::_build_content_area()
{
    groups_area = new QScrollArea();
    groups_area->setWidgetResizable(true);
    groups_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    groups_widget = new QWidget();
    groups_layout = new QVBoxLayout(groups_widget);
    groups_layout->setContentsMargins(8, 8, 8, 8);
    groups_layout->setSpacing(12);
    // This stretch stays the last item for good. _build_groups() inserts in front of it and
    // empties the layout down to one item, and _show_arrived() stops one short of the end; another
    // item after it would break both.
    groups_layout->addStretch(1);
    groups_area->setWidget(groups_widget);
    return groups_area;
}

QString PrintTabBase::_money_or_dash(const std::optional<qint64> &amount)
{
    return amount ? QString::number(*amount) : QStringLiteral("—");
}

void PrintTabBase::_build_bottom_panel(QHBoxLayout *layout)
{
    _bottom_buttons.clear();
    layout->addStretch(1);
    for (int i = 0; i < traits.formats.size(); ++i) {
        const QString &fmt = traits.formats.at(i);
        auto *btn = new FolderPulseButton(i);
        btn->setObjectName(QStringLiteral("btn_bottom_format_") + fmt);
        btn->setIcon(load_icon(QStringLiteral("folder_thin"), 64, traits.colors.value(fmt, DEFAULT_COLOR)));
        btn->setText(fmt);
        btn->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        btn->setCursor(Qt::PointingHandCursor);
        btn->setProperty("class", QStringLiteral("folderButtonSmall"));
        connect(btn, &FolderPulseButton::clicked, this, [this, fmt] { _on_bottom_folder_clicked(fmt); });
        layout->addWidget(btn);
        // These buttons are kept here and not registered in _members, so hide_all_buttons() passes
        // them by and they show and hide with their panel.
        _bottom_buttons.append({fmt, btn});
    }
    layout->addStretch(1);
}

void PrintTabBase::_build_idle_content(QVBoxLayout *layout)
{
    layout->addStretch(13);
    auto *title = new QLabel(traits.title);
    apply_label_class(title, QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto *subtitle = new QLabel(traits.subtitle);
    apply_label_class(subtitle, QStringLiteral("hint"));
    subtitle->setAlignment(Qt::AlignCenter);
    layout->addWidget(subtitle);
    layout->addSpacing(16);

    auto *row_widget = new QWidget();
    auto *row = new QHBoxLayout(row_widget);
    row->setSpacing(24);
    row->setAlignment(Qt::AlignCenter);
    for (int i = 0; i < traits.formats.size(); ++i) {
        const QString &fmt = traits.formats.at(i);
        auto *btn = new FolderPulseButton(i);
        btn->setObjectName(QStringLiteral("btn_format_") + fmt);
        btn->setCursor(Qt::PointingHandCursor);
        btn->setFixedSize(180, 200);
        btn->setIcon(load_icon(QStringLiteral("folder_thin"), 96, traits.colors.value(fmt, DEFAULT_COLOR)));
        btn->setIconSize(QSize(96, 96));
        btn->setText(fmt);
        btn->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        btn->setProperty("class", QStringLiteral("folderButton"));
        connect(btn, &FolderPulseButton::clicked, this, [this, fmt] { _on_format_clicked(fmt); });
        // Registered under the btn_format_ prefix, by which apply_idle() finds these buttons to
        // show them again.
        _register(btn->objectName(), btn);
        row->addWidget(btn);
    }
    layout->addWidget(row_widget, 0, Qt::AlignCenter);
    layout->addStretch(10);
}

void PrintTabBase::_make_floating_buttons(PulseButton *&add, PulseButton *&send, QPushButton *&clear)
{
    add = new PulseButton(QStringLiteral("  ➕ Добавить в заказ"));
    apply_button_class(add, QStringLiteral("primary"));
    connect(add, &QPushButton::clicked, this, &PrintTabBase::_on_add_to_order);
    add->hide();
    floating_bar->addWidget(add);
    _register(traits.add_name, add);

    send = new PulseButton(QStringLiteral("  📤 Отправить в печать"));
    apply_button_class(send, QStringLiteral("primary"));
    connect(send, &QPushButton::clicked, this, &PrintTabBase::_on_send_order);
    send->hide();
    floating_bar->addWidget(send);
    _register(traits.send_name, send);

    clear = new QPushButton(QStringLiteral("  🗑 Очистить всё"));
    apply_button_class(clear, QStringLiteral("tertiary"));
    // The busy check sits here because _on_clear_all() belongs to each tab; the add and send slots
    // make the same check themselves.
    connect(clear, &QPushButton::clicked, this, [this] {
        if (!_busy)
            _on_clear_all();
    });
    clear->hide();
    floating_bar->addWidget(clear);
    _register(QStringLiteral("btn_clear_all"), clear);

    floating_bar->add_handle();
}

void PrintTabBase::_register(const QString &name, QWidget *widget) { _members.insert(name, widget); }

// ---- Layout ---------------------------------------------------------------------------------

void PrintTabBase::_reset_to_idle()
{
    mode = MODE_IDLE;
    _switcher()->apply_idle();
}

void PrintTabBase::_resize_bottom_panel()
{
    // isVisible() is also false while a parent is hidden, so a call that comes too early does
    // nothing. apply_view() calls again once it has shown the panel.
    if (!bottom_panel || !bottom_panel->isVisible() || _bottom_buttons.isEmpty())
        return;
    // The panel takes 12% of the tab's height but at least 80, and icons take half of that, up to
    // 80. A tab 1010 high gives h = 121 and s = 60, so buttons of 80 x 111; one 600 high is held
    // at h = 80, with s = 40 and buttons of 60 x 70.
    const int h = std::max(80, int(height() * 0.12));
    const int s = std::max(32, std::min(80, int(h * 0.5)));
    bottom_panel->setFixedHeight(h);
    for (const auto &[fmt, btn] : _bottom_buttons) {
        btn->setFixedSize(s + 20, h - 10);
        btn->setIconSize(QSize(s, s));
    }
}

void PrintTabBase::resizeEvent(QResizeEvent *event)
{
    BaseTab::resizeEvent(event);
    _resize_bottom_panel();
}

// ---- Groups and thumbnails ------------------------------------------------------------------

void PrintTabBase::_stop_loader()
{
    if (_loader && _loader->isRunning())
        _loader->stop();
}

// _outer reads the flag in the initialiser list, before the body sets it. Read afterwards, it
// would make even the first scope look nested, and _busy would stay set.
PrintTabBase::_BusyScope::_BusyScope(PrintTabBase *tab) : _tab(tab), _outer(!tab->_busy) { _tab->_busy = true; }

PrintTabBase::_BusyScope::~_BusyScope()
{
    if (!_outer)
        return;
    // The flag is cleared before the rebuild is queued, as _rebuild_view() would otherwise put
    // itself off again. The exchange turns any number of requests made during the job into one
    // rebuild. If another job has begun when the timer fires, the rebuild is simply marked pending
    // once more.
    _tab->_busy = false;
    if (std::exchange(_tab->_rebuild_pending, false))
        QTimer::singleShot(0, _tab, [tab = _tab] { tab->_rebuild_view(); });
}

void PrintTabBase::_rebuild_view()
{
    if (_busy) {
        _rebuild_pending = true;
        return;
    }
    // Files the stopped loader had not delivered are missing from the cache, so _build_groups()
    // lists them again for a new loader.
    _stop_loader();
    _build_groups();
    // The new groups show once the events queued now have run; the bar's place is judged after them.
    QTimer::singleShot(0, floating_bar, [bar = floating_bar] { bar->refresh_default_position(); });
}

// Picks up where the last pass stopped: finished groups leave the front of the list, and made is
// the index of the next tile in the first one. The clock is read before each tile, so a false
// return means at least that tile is still to be made, and a tile once begun is finished even if
// it overruns the share. A group deleted in the meantime reads as null and is dropped.
bool PrintTabBase::_build_share(const QElapsedTimer &share)
{
    while (!_pending.isEmpty()) {
        _PendingGroup &p = _pending.first();
        if (!p.group) {
            _pending.removeFirst();
            continue;
        }
        while (p.made < p.files.size()) {
            if (share.elapsed() >= POLISH_SHARE_MS)
                return false;
            const QString &f = p.files.at(p.made);
            PhotoTileWidget *tile = p.group->add_tile(f, p.made);
            ++p.made;
            // A thumbnail that came before its tile was kept in the cache only.
            const auto cached = _thumb_cache.constFind(f);
            if (cached != _thumb_cache.constEnd())
                tile->set_thumbnail(*cached);
            tile->ensurePolished();
        }
        p.group->add_spacers(int(p.files.size()));
        _pending.removeFirst();
    }
    return true;
}

bool PrintTabBase::_retire_share(const QElapsedTimer &share)
{
    while (!_retired.isEmpty()) {
        PhotoGroupWidget *group = _retired.first();
        if (group) {
            // The clock is read after a step of cells, not before, so each call removes some even
            // if the share is already used up. The group itself goes only when drop_cells()
            // reports that nothing was left to drop.
            while (group->drop_cells(DROP_STEP) > 0)
                if (share.elapsed() >= POLISH_SHARE_MS)
                    return false;
            group->deleteLater();
        }
        _retired.removeFirst();
    }
    return true;
}

void PrintTabBase::_queue_share()
{
    // At most one pass is queued at a time. Without the flag, a rebuild asked for between two
    // passes would start a second chain beside the first, and each would take its own share of the
    // loop's time.
    if (std::exchange(_share_queued, true))
        return;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the pass runs, so that _next_share() can queue the one after it.
        _share_queued = false;
        _next_share();
    });
}

void PrintTabBase::_next_share()
{
    QElapsedTimer share;
    share.start();
    // New tiles come first, then the showing of held groups, and old cells last, so what the user
    // waits for is not delayed by deletion.
    if (!_build_share(share)) {
        _queue_share();
        return;
    }
    if (!_held_groups.isEmpty()) {
        // The exchange empties the member, so the next pass finds nothing held and goes on to the
        // retired groups.
        for (const QPointer<QWidget> &group : std::exchange(_held_groups, {}))
            if (group)
                group->show();
        QTimer::singleShot(0, floating_bar, [bar = floating_bar] { bar->refresh_default_position(); });
        // Showing them was this pass's work; the old cells go on the next ones.
        if (!_retired.isEmpty())
            _queue_share();
        return;
    }
    if (!_retire_share(share))
        _queue_share();
}

QStringList PrintTabBase::_staged_files(const QString &fmt) const
{
    const QString folder = traits.work_root() + QLatin1Char('/') + fmt;
    QStringList files;
    // The disk decides what is shown, so a file that vanished from the folder gets no tile at the
    // next rebuild. The listing is left unsorted because the sort below sets the order anyway; a
    // missing folder gives an empty list.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                             QDir::Unsorted);
    for (const QFileInfo &e : entries)
        if (core::is_photo_file(e.filePath()))
            files.append(e.filePath());
    _sort_by_lower_name(files);
    return files;
}

void PrintTabBase::_build_groups()
{
    // One clock covers the whole rebuild: the time spent taking out old groups and making new ones
    // counts against the first share of tiles.
    QElapsedTimer share;
    share.start();
    // Work left over from the previous rebuild is dropped here. Its groups, finished or not, are
    // still in the layout, so the loop below retires them with the rest.
    _pending.clear();
    _held_groups.clear();
    QList<QWidget *> made;
    while (groups_layout->count() > 1) {
        QLayoutItem *item = groups_layout->takeAt(0);
        if (auto *group = qobject_cast<PhotoGroupWidget *>(item->widget())) {
            // Gone from sight and deaf to clicks now; its tiles are deleted on later passes (this
            // one may be a tile's own click).
            group->hide();
            group->disconnect(this);
            _retired.append(group);
        } else if (QWidget *w = item->widget()) {
            w->deleteLater();
        }
        // takeAt() passes the layout item to the caller, so it is deleted here. The widget it held
        // is a separate object, still a child of groups_widget, and outlives the item.
        delete item;
    }
    int width = groups_area->viewport()->width();
    if (width == 0)
        width = DEFAULT_VIEW_WIDTH;
    const int columns = columns_for_width(width);

    QStringList to_load;
    for (const GroupSource &src : _group_sources()) {
        const QStringList files = _staged_files(src.format);
        const qint64 count = files.size();
        const QString folder_name = src.folder.isEmpty() ? QStringLiteral("—") : QFileInfo(src.folder).fileName();
        // Twelve files at 15 each end the heading with "12 фото × 15 руб = 180 руб". The product
        // is checked, and one that does not fit is shown as a dash instead of a wrapped number.
        const QString header = src.format + QStringLiteral(" (") + folder_name + QStringLiteral(") — ") + QString::number(count)
                               + QStringLiteral(" фото × ") + QString::number(src.unit_price) + QStringLiteral(" руб = ")
                               + _money_or_dash(core::checked_mul(count, src.unit_price)) + QStringLiteral(" руб");
        // Made in its place: moving a group of many tiles into a shown column costs as much as
        // polishing them.
        auto *group = new PhotoGroupWidget(src.format, header, columns, groups_widget);
        // Polished before it has tiles: a group's polish hands its font and palette down to every
        // child at once.
        group->ensurePolished();
        connect(group, &PhotoGroupWidget::tile_clicked, this, &PrintTabBase::_on_tile_clicked);
        groups_layout->insertWidget(groups_layout->count() - 1, group);
        made.append(group);
        _pending.append({group, files});
        for (const QString &f : files)
            if (!_thumb_cache.contains(f))
                to_load.append(f);
    }
    if (!to_load.isEmpty())
        _start_thumbnails(to_load);
    // Most rebuilds are made within the first share and show on the next pass as they always
    // did; the groups of a larger one wait, hidden, for the rest.
    if (!_build_share(share)) {
        for (QWidget *group : made) {
            group->hide();
            _held_groups.append(group);
        }
        _queue_share();
    } else if (!_retired.isEmpty()) {
        _queue_share();
    }
}

void PrintTabBase::_start_thumbnails(const QStringList &files)
{
    _stop_loader();
    _loader.set(new PrintThumbnailLoader(files));
    // Connected before start(), since a thread that finishes its first image at once would
    // otherwise emit it with nobody listening. The QPixmap is made in the tab's callback because
    // pixmaps belong to the GUI thread.
    _loader.deliver(&PrintThumbnailLoader::thumbnail_ready, this,
                    [this](const QString &path, const QImage &image) { _on_thumb_ready(path, QPixmap::fromImage(image)); });
    _loader.start();
}

void PrintTabBase::_on_thumb_ready(const QString &path, const QPixmap &pix)
{
    _thumb_cache.insert(path, pix);
    // Thumbnails come faster than their tiles take them: all that queued up would be put on
    // their tiles in one pass of the loop. A share of them goes on each pass instead.
    _arrived.append(path);
    // The first path in an empty list starts the passes. Later ones need no timer of their own, as
    // _show_arrived() queues itself again while any are left.
    if (_arrived.size() == 1)
        QTimer::singleShot(0, this, [this] { _show_arrived(); });
}

void PrintTabBase::_show_arrived()
{
    QElapsedTimer share;
    share.start();
    while (!_arrived.isEmpty() && share.elapsed() < POLISH_SHARE_MS) {
        const QString path = _arrived.takeFirst();
        const auto pix = _thumb_cache.constFind(path);
        if (pix == _thumb_cache.constEnd())
            continue; // dropped with its batch
        // Tiles not made yet take it from the cache when they are.
        for (int i = 0; i < groups_layout->count() - 1; ++i) {
            auto *group = qobject_cast<PhotoGroupWidget *>(groups_layout->itemAt(i)->widget());
            if (!group)
                continue;
            if (PhotoTileWidget *tile = group->tile_by_path(path))
                tile->set_thumbnail(*pix);
        }
    }
    if (!_arrived.isEmpty())
        QTimer::singleShot(0, this, [this] { _show_arrived(); });
}

void PrintTabBase::_on_tile_clicked(const QString &path) { _show_preview(path); }

// ---- Intake ---------------------------------------------------------------------------------

void PrintTabBase::_warn_work_not_empty(const QString &folder)
{
    show_warning(this, QStringLiteral("Ошибка"),
                 QStringLiteral("Не удалось очистить рабочую папку:\n") + QDir::toNativeSeparators(folder)
                     + QStringLiteral("\n\nНовые файлы не принимаются, пока в ней остаются файлы прошлой партии."));
}

void PrintTabBase::_drop_staged(JobProgress &job)
{
    // The loader is let go before the cache is cleared, so that a late thumbnail cannot fill it
    // again.
    _stop_loader();
    _loader.retire();
    _thumb_cache.clear();
    _arrived.clear();
    // Only the two function pointers are captured, so the job touches nothing of the tab. The
    // draft goes before the files: if the program ends in between, files without a draft remain,
    // not a draft naming files that are gone.
    const QString folder = job.run([clear_draft = traits.clear_draft, reset = traits.reset_work_root](
                                       const core::FileProgress &progress) {
        clear_draft();
        return reset(progress);
    });
    // The folder is looked at again after the job, so the flag follows what is really on the disk.
    _work_blocked = !_folder_is_empty(folder);
    if (_work_blocked)
        _warn_work_not_empty(folder);
}

void PrintTabBase::_drop_staged()
{
    const _BusyScope busy(this);
    JobProgress job(this, QStringLiteral("Очистка"), QStringLiteral("Очистка рабочей папки..."));
    _drop_staged(job);
}

bool PrintTabBase::_work_folder_ready()
{
    if (!_work_blocked)
        return true;
    // Only what an emptied batch left behind can be there, so it may go.
    const QString folder = run_file_job(this, QStringLiteral("Очистка"), QStringLiteral("Очистка рабочей папки..."),
                                        [reset = traits.reset_work_root](const core::FileProgress &progress) {
                                            return reset(progress);
                                        });
    _work_blocked = !_folder_is_empty(folder);
    if (_work_blocked)
        _warn_work_not_empty(folder);
    return !_work_blocked;
}

void PrintTabBase::_on_format_clicked(const QString &fmt, bool)
{
    if (_busy)
        return;
    // Taken before the first dialog opens: progress boxes and file dialogs let events through, and
    // a second click has to find _busy set. It lasts until the function returns, on every path
    // out.
    const _BusyScope busy(this);
    if (!_work_folder_ready())
        return;
    const QString last = core::get_last_dir();
    const QStringList chosen = choose_open_files(this, QStringLiteral("Выберите фото ") + fmt, last, FILE_FILTER);
    if (chosen.isEmpty())
        return;
    const QStringList valid = core::accepted_photo_files(chosen);
    if (valid.isEmpty()) {
        show_warning(this, QStringLiteral("Нет файлов"), QStringLiteral("Выбрано 0 JPG/JPEG."));
        return;
    }
    QSet<QString> folders;
    for (const QString &f : valid)
        folders.insert(QFileInfo(f).absolutePath());
    if (folders.size() > 1) {
        show_warning(this, QStringLiteral("Разные папки"), QStringLiteral("Все выбранные файлы должны быть из одной папки."));
        return;
    }
    // The set holds exactly one folder here: the list is not empty, and more than one folder was
    // refused above.
    core::set_last_dir(*folders.cbegin());

    try {
        // The trial covers the whole choice, before any copying. A refusal here therefore leaves
        // both the work folder and the batch as they were.
        _add_files(fmt, valid, true);
    } catch (const core::InvalidValueError &e) {
        show_warning(this, QStringLiteral("Ошибка"), e.message());
        return;
    } catch (const core::OverflowError &e) {
        show_warning(this, QStringLiteral("Лимит превышен"), e.message());
        return;
    }

    // Only files that really reached the work folder join the batch, so its counts, the tiles
    // and what a hand-over copies stay the same. The copy and the draft's write run off the GUI
    // thread behind one box; what went wrong is told once the box is gone.
    std::optional<QString> problems;
    std::optional<QString> refusal;
    bool added = false;
    {
        JobProgress job(this, QStringLiteral("Загрузка"), QStringLiteral("Копирование фото..."));
        const core::WorkCopyResult staged_result = job.run(
            [stage = traits.stage_files, valid, fmt](const core::FileProgress &progress) { return stage(valid, fmt, progress); });
        QStringList staged = valid;
        if (!staged_result.errors.isEmpty()) {
            // Without a folder no file can count as staged, so the whole choice falls away.
            // Otherwise just the files named in errors are taken out: of 5 chosen with 2 failed, 3
            // go on. An error that names no file removes none but is still reported.
            if (!staged_result.folder) {
                staged.clear();
            } else {
                for (const core::WorkCopyError &e : staged_result.errors)
                    if (e.source)
                        staged.removeOne(*e.source);
            }
            problems = _copy_problems(staged_result.errors);
        }
        if (!staged.isEmpty()) {
            try {
                _add_files(fmt, staged, false);
                added = true;
            } catch (const core::OrderError &e) {
                // Some of what the trial accepted; only a file vanishing just now can land here.
                refusal = e.message();
            }
        }
        // _save_draft_job() is called here, on the GUI thread and after _add_files(), so what it
        // captures includes the new files; only the function it returns runs in the job.
        if (added)
            job.run([save = _save_draft_job()](const core::FileProgress &) { save(); });
    }
    if (problems)
        show_error(this, QStringLiteral("Ошибка"), *problems);
    if (refusal)
        show_warning(this, QStringLiteral("Ошибка"), *refusal);
    if (!added)
        return;
    _show_totals();
    mode = MODE_VIEW;
    _switcher()->apply_view();
    _rebuild_pending = false; // the rebuild below covers it
    // Left to the event loop because _busy is still set until this function returns; a direct call
    // would only mark the rebuild as pending.
    QTimer::singleShot(0, this, [this] { _rebuild_view(); });
    QTimer::singleShot(0, this, [this] { _resize_bottom_panel(); });
}

void PrintTabBase::_on_bottom_folder_clicked(const QString &fmt) { _on_format_clicked(fmt); }

// ---- Hand-over ------------------------------------------------------------------------------

bool PrintTabBase::_hand_over()
{
    const _BusyScope busy(this);
    bool saved = false;
    {
        JobProgress job(this, QStringLiteral("Сохранение"), QStringLiteral("Сохранение партии в заказ..."));
        // The clean-up is tied to a successful save. After a failed one the batch, its draft and
        // the work folder are left alone, so the user can try again. The block ends the progress
        // box before the warning opens.
        saved = job.run(_save_job());
        if (saved) {
            job.set_label(QStringLiteral("Очистка рабочей папки..."));
            _do_send_cleanup(job);
        }
    }
    if (!saved) {
        show_warning(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось сохранить партию в заказ."));
        return false;
    }
    _reset_to_idle();
    return true;
}

void PrintTabBase::_on_add_to_order()
{
    if (_busy || _batch_empty())
        return;
    // Looked up before anything is asked or saved: without a main window there would be no tab to
    // switch to after the hand-over.
    auto *window = qobject_cast<MainWindow *>(this->window());
    if (!window)
        return;
    const std::optional<QString> choice = show_add_alert(this);
    // The choice comes before the save, and the short circuit keeps a cancelled choice from
    // handing anything over.
    if (!choice || !_hand_over())
        return;
    if (*choice == traits.kind)
        _reset_to_idle();
    else
        window->switch_to(*choice, traits.banner_kinds.contains(*choice));
}

void PrintTabBase::_on_send_order()
{
    if (_busy)
        return;
    // An empty batch skips the hand-over and still opens the order flow. A failed hand-over stops
    // here, so the flow does not open on an order that lacks this batch.
    if (!_batch_empty() && !_hand_over())
        return;
    if (auto *window = qobject_cast<MainWindow *>(this->window()))
        window->_open_order_flow();
}

// ---- Mode switcher --------------------------------------------------------------------------

PrintTabUI::PrintTabUI(PrintTabBase *t) : tab(t) {}

// Buttons are recognised by the btn_ prefix of their registered name, so the add and send names a
// tab gives in its traits have to start with it, or they would stay visible in the idle mode. An
// entry whose widget was deleted reads as null and is skipped.
void PrintTabUI::hide_all_buttons()
{
    for (auto it = tab->_members.cbegin(); it != tab->_members.cend(); ++it)
        if (it.key().startsWith(QLatin1String("btn_")) && it.value())
            it.value()->hide();
}

void PrintTabUI::_show_panels()
{
    tab->idle_widget->hide();
    tab->content_area->show();
    tab->right_frame->show();
    tab->floating_bar->show();
    // Raised above its siblings, so the panels just shown do not cover it.
    tab->floating_bar->raise();
}

void PrintTabUI::apply_idle()
{
    // Hides the folder buttons as well, so it has to run before the loop below that shows them
    // again.
    hide_all_buttons();
    tab->idle_widget->show();
    tab->outer_stack->setCurrentIndex(1);
    tab->content_area->hide();
    tab->right_frame->hide();
    tab->floating_bar->hide();
    tab->zone_calc->hide();
    tab->bottom_panel->hide();
    for (auto it = tab->_members.cbegin(); it != tab->_members.cend(); ++it)
        if (it.key().startsWith(QLatin1String("btn_format_")) && !it.key().startsWith(QLatin1String("btn_bottom_"))
            && it.value())
            it.value()->show();
    tab->idle_background->start_animation();
}

void PrintTabUI::apply_view()
{
    tab->idle_background->stop_animation();
    tab->outer_stack->setCurrentIndex(0);
    _show_panels();
    // Clears whatever the previous mode left showing, after which _show_view_buttons() shows the
    // tab's own choice. Called the other way round, it would hide those again.
    hide_all_buttons();
    tab->zone_calc->show();
    tab->bottom_panel->show();
    _show_view_buttons();
    // Has to follow the panel's show(), because sizing is skipped while the panel is hidden.
    tab->_resize_bottom_panel();
    // Placed once its buttons show, so the bar is centred for the width it really has.
    tab->floating_bar->set_default_position();
    tab->_update_idle_animation();
}

} // namespace ui

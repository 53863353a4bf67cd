#include "ui/tab_base.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QProgressDialog>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "core/fs_util.h"
#include "core/settings.h"
#include "ui/animated_widgets.h"
#include "ui/fit.h"
#include "ui/floating_bar.h"
#include "ui/photo_delegate.h"
#include "ui/style.h"
#include "ui/wheel_guard.h"

namespace ui {

// ---- Thumbnail loader -----------------------------------------------------------------------

_ThumbnailLoader::_ThumbnailLoader(const QStringList &files_) : ThumbnailReader(files_, THUMB_BOX)
{
    // The worker only decodes; pixmaps and icons are made here, on the owner's thread.
    connect(this, &_ThumbnailLoader::_image_read, this, &_ThumbnailLoader::_deliver_image, Qt::QueuedConnection);
    connect(this, &_ThumbnailLoader::_loop_done, this, &_ThumbnailLoader::_deliver_finished, Qt::QueuedConnection);
}

QImage _ThumbnailLoader::_read_thumbnail(const QString &path) { return read_thumbnail(path, THUMB_BOX); }

QIcon _ThumbnailLoader::_make_thumbnail(const QString &path)
{
    const QImage image = _read_thumbnail(path);
    if (image.isNull())
        return QIcon();
    return QIcon(QPixmap::fromImage(image));
}

void _ThumbnailLoader::_image_ready(int index, const QImage &image) { Q_EMIT _image_read(index, image); }

void _ThumbnailLoader::_reading_done() { Q_EMIT _loop_done(); }

void _ThumbnailLoader::_deliver_image(int index, const QImage &image)
{
    Q_EMIT thumbnail_ready(index, image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image)));
}

void _ThumbnailLoader::_deliver_finished() { Q_EMIT finished_loading(); }

// ---- Frame construction ---------------------------------------------------------------------

BaseTab::BaseTab(QWidget *parent) : QWidget(parent) { model = new PhotoModel(); }

BaseTab::~BaseTab()
{
    _stop_thumbnail_loader();
    // It deletes itself once its thread ends, which its stop makes soon.
    loader.retire();
    if (_preview_reader)
        _preview_reader->stop();
    _preview_reader.retire();
    // The view may belong to no layout when a tab shows another content area.
    delete view;
    delete model;
}

void BaseTab::build()
{
    if (_built)
        return;
    _built = true;
    _build_common_ui();
    _build_options_zone();
    // The right panel scrolls on a short screen: its choices must not turn with the wheel.
    guard_wheel(right_splitter);
    _build_floating_buttons();
    _apply_initial_splitter_sizes();
}

void BaseTab::_build_common_ui()
{
    outer_stack = new QStackedLayout(this);
    outer_stack->setContentsMargins(12, 12, 12, 12);
    outer_stack->setSpacing(12);

    main_splitter = new QSplitter(Qt::Horizontal);
    main_splitter->installEventFilter(this);
    main_splitter->setChildrenCollapsible(false);
    main_splitter->setHandleWidth(2);

    view = new QListView();
    view->setModel(model);
    _photo_delegate = new PhotoDelegate(view);
    view->setItemDelegate(_photo_delegate);
    // Icon mode switches dragging and free movement on; the settings after it switch them off.
    view->setViewMode(QListView::IconMode);
    view->setResizeMode(QListView::Adjust);
    view->setMovement(QListView::Static);
    view->setFlow(QListView::LeftToRight);
    view->setWrapping(true);
    view->setSpacing(4);
    view->setUniformItemSizes(false);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setFocusPolicy(Qt::StrongFocus);
    view->setDragEnabled(false);
    view->setAcceptDrops(false);
    view->setMinimumWidth(400);
    connect(_photo_delegate, &PhotoDelegate::clone_clicked, this, &BaseTab::_on_clone_signal);
    connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this, &BaseTab::_on_current_changed);
    view->installEventFilter(this);

    left_widget = new QWidget();
    left_layout = new QVBoxLayout(left_widget);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(0);

    content_area = _build_content_area();
    left_layout->addWidget(content_area, 1);

    bottom_panel = new QWidget();
    bottom_panel_layout = new QHBoxLayout(bottom_panel);
    bottom_panel_layout->setContentsMargins(6, 6, 6, 6);
    bottom_panel_layout->setSpacing(8);
    _build_bottom_panel(bottom_panel_layout);
    bottom_panel->hide();
    left_layout->addWidget(bottom_panel, 0);

    main_splitter->addWidget(left_widget);

    floating_bar = new FloatingBar(this);
    floating_bar->set_home_area(left_widget);
    floating_bar->hide();
    floating_bar->raise();

    right_frame = new QFrame();
    right_frame->setObjectName(QStringLiteral("rightPanel"));
    auto *right_layout = new QVBoxLayout(right_frame);
    right_layout->setContentsMargins(8, 8, 8, 8);
    right_layout->setSpacing(4);
    right_splitter = new QSplitter(Qt::Vertical);
    right_splitter->setChildrenCollapsible(false);
    right_splitter->setHandleWidth(2);

    zone_preview = new QWidget();
    auto *preview_layout = new QVBoxLayout(zone_preview);
    preview_layout->setContentsMargins(4, 4, 4, 4);
    preview_layout->setSpacing(8);
    preview = new QLabel(QStringLiteral("Превью"));
    preview->setAlignment(Qt::AlignCenter);
    preview->setMinimumSize(200, 150);
    preview->setObjectName(QStringLiteral("previewLabel"));
    preview->setStyleSheet(QStringLiteral("QLabel#previewLabel { border-radius: 8px; font-size: 11pt; }"));
    preview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    preview->setWordWrap(true); // a refused photo's name and reason
    apply_label_class(preview, QStringLiteral("preview"));
    preview_layout->addWidget(preview, 1);
    zone_preview->installEventFilter(this);

    zone_calc = new QWidget();
    zone_calc_layout = new QVBoxLayout(zone_calc);
    zone_calc_layout->setContentsMargins(4, 8, 4, 8);
    zone_calc_layout->setSpacing(8);

    zone_hint = new QWidget();
    auto *hint_layout = new QVBoxLayout(zone_hint);
    hint_layout->setContentsMargins(6, 6, 6, 6);
    hint_layout->setSpacing(6);
    hint_toggle = new QToolButton();
    hint_toggle->setText(QStringLiteral("Подсказки"));
    hint_toggle->setCheckable(true);
    hint_toggle->setArrowType(Qt::DownArrow);
    hint_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    hint_toggle->setProperty("class", QStringLiteral("collapseHeader"));
    const QString toggle_sheet = QStringLiteral(
        "QToolButton { color: %1; font-weight: 600; font-size: 10pt; padding: 8px 10px; "
        "border-radius: 6px; text-align: left; }"
        "QToolButton:hover { color: %2; background: %3; }");
    set_theme_style_sheet(hint_toggle,
                          toggle_sheet.arg(QStringLiteral("#999999"), QStringLiteral("#f0f0f0"), QStringLiteral("#3a3a3a")),
                          toggle_sheet.arg(COLOR_TEXT_DIM_L, COLOR_TEXT_L, COLOR_BTN_L));
    hint = new QLabel(_build_hint_text());
    hint->setTextFormat(Qt::RichText);
    hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    hint->setTextInteractionFlags(Qt::NoTextInteraction);
    hint->setWordWrap(true);
    apply_label_class(hint, QStringLiteral("hint"));
    hint_layout->addWidget(hint_toggle);
    hint_layout->addWidget(hint, 0);
    hint_layout->addStretch(1);
    connect(hint_toggle, &QToolButton::clicked, this, &BaseTab::_on_hint_toggled);

    _apply_saved_hint_state();

    right_splitter->addWidget(zone_preview);
    right_splitter->addWidget(zone_calc);
    right_splitter->addWidget(zone_hint);
    right_splitter->setStretchFactor(0, 3);
    right_splitter->setStretchFactor(1, 3);
    right_splitter->setStretchFactor(2, 1);
    right_splitter->setSizes({300, 300, 150});
    // The zones keep the height their wrapped texts need; on a short screen the panel scrolls
    // rather than cutting them or growing the window.
    keep_height_for_width(zone_calc);
    keep_height_for_width(zone_hint);
    auto *right_scroll = new QScrollArea();
    right_scroll->setObjectName(QStringLiteral("rightPanelScroll"));
    right_scroll->setFrameShape(QFrame::NoFrame);
    right_scroll->setWidgetResizable(true);
    right_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    right_scroll->setWidget(right_splitter);
    right_scroll->viewport()->setAutoFillBackground(false);
    right_layout->addWidget(right_scroll);
    right_frame->setMinimumWidth(380);
    main_splitter->addWidget(right_frame);
    main_splitter->setStretchFactor(0, 3);
    main_splitter->setStretchFactor(1, 2);

    outer_stack->addWidget(main_splitter);

    idle_widget = new QWidget();
    idle_stack = new QStackedLayout(idle_widget);
    idle_stack->setStackingMode(QStackedLayout::StackAll);
    idle_background = new AnimatedIdleBackground();
    idle_stack->addWidget(idle_background);
    idle_content = new QWidget();
    idle_layout = new QVBoxLayout(idle_content);
    idle_layout->setAlignment(Qt::AlignCenter);
    idle_layout->setSpacing(16);
    _build_idle_content(idle_layout);
    idle_stack->addWidget(idle_content);
    idle_stack->setCurrentIndex(1);
    idle_widget->hide();
    _update_idle_animation();
    outer_stack->addWidget(idle_widget);
    // Both pages became the tab's children after the bar and would cover it once it shows.
    floating_bar->raise();
}

void BaseTab::_apply_saved_hint_state()
{
    bool collapsed = false;
    try {
        collapsed = core::get_hint_collapsed();
    } catch (const std::exception &) {
        collapsed = false; // a settings file that is not an object counts as expanded
    }
    // setChecked emits no clicked, so nothing is written back here.
    hint_toggle->setChecked(!collapsed);
    _apply_hint_visibility(!collapsed);
}

void BaseTab::_apply_initial_splitter_sizes()
{
    try {
        const QList<int> saved = core::get_splitter_sizes();
        if (saved.size() == 2 && saved[0] > 0 && saved[1] > 0) {
            main_splitter->setSizes(saved);
            return;
        }
        int total = main_splitter->width();
        if (total == 0)
            total = 1000;
        main_splitter->setSizes({int(total * 0.7), int(total * 0.3)});
        // An unshown splitter reports a default width; the split is made again on the real one.
        _split_pending = !_splitter_shown;
    } catch (const std::exception &) {
        // The splitter keeps the sizes it has.
    }
}

// ---- Hooks: defaults ------------------------------------------------------------------------

QWidget *BaseTab::_build_content_area() { return view; }
void BaseTab::_build_bottom_panel(QHBoxLayout *) {}
QString BaseTab::_build_hint_text() { return QString(); }
void BaseTab::_build_idle_content(QVBoxLayout *) {}
void BaseTab::_build_options_zone() {}
void BaseTab::_build_floating_buttons() {}
TileItems BaseTab::_build_items() { return {}; }
void BaseTab::_on_clone_signal(int) {}

// ---- Hints and idle backdrop ----------------------------------------------------------------

void BaseTab::_apply_hint_visibility(bool expanded)
{
    hint->setVisible(expanded);
    hint_toggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
}

void BaseTab::_on_hint_toggled()
{
    const bool expanded = hint_toggle->isChecked();
    _apply_hint_visibility(expanded);
    try {
        core::set_hint_collapsed(!expanded);
    } catch (const std::exception &) {
        // The panel has changed anyway; the state is simply not remembered.
    }
}

void BaseTab::_update_idle_animation()
{
    if (!idle_background)
        return;
    if (idle_widget && idle_widget->isVisible())
        idle_background->start_animation();
    else
        idle_background->stop_animation();
}

// ---- Preview --------------------------------------------------------------------------------

void BaseTab::_on_current_changed(const QModelIndex &current, const QModelIndex &)
{
    if (!current.isValid())
        return;
    if (current.data(ROLE_KIND).toString() != KIND_FILE)
        return;
    const QString path = current.data(ROLE_PATH).toString();
    if (path.isEmpty())
        return;
    _show_preview(path);
}

void BaseTab::_show_preview(const QString &path)
{
    if (_preview_reader)
        _preview_reader->stop();
    _preview_path = path;
    _preview_reader.set(new PreviewReader(path, PREVIEW_BOX));
    _preview_reader.deliver(&PreviewReader::preview_read, this, &BaseTab::_on_preview_read);
    _preview_reader.deliver(&PreviewReader::preview_failed, this, &BaseTab::_on_preview_failed);
    _preview_reader.start();
    // The last picture stays while a quick read replaces it, so stepping through the tiles does
    // not flash; a slow one must not pass that picture off as the photo clicked.
    QTimer::singleShot(PREVIEW_PENDING_MS, this, [this, reader = QPointer<PreviewReader>(_preview_reader.get())] {
        if (reader && reader == _preview_reader.get())
            _show_preview_pending();
    });
}

namespace {

// A file name as the pane shows it: a long name without spaces may wrap anywhere rather than be
// cut at both ends of the centred label.
QString _wrappable_name(const QString &path)
{
    const QString name = core::display_name(QFileInfo(path).fileName());
    QString out;
    out.reserve(name.size() * 2);
    for (const QChar c : name) {
        out += c;
        if (!c.isHighSurrogate())
            out += QChar(0x200B);
    }
    return out;
}

} // namespace

void BaseTab::_show_preview_pending()
{
    _preview_source = QPixmap();
    if (preview)
        preview->setText(_wrappable_name(_preview_path) + QStringLiteral("\n\nЗагрузка превью…"));
}

void BaseTab::_on_preview_read(const QString &path, const QImage &image)
{
    _preview_reader.retire();
    if (path != _preview_path)
        return;
    const QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull()) {
        _on_preview_failed(path, PreviewReader::failure_text({}));
        return;
    }
    _preview_source = pixmap;
    _update_preview_scaled();
}

void BaseTab::_on_preview_failed(const QString &path, const QString &reason)
{
    _preview_reader.retire();
    if (path != _preview_path)
        return;
    _preview_source = QPixmap();
    if (preview)
        preview->setText(_wrappable_name(path) + QStringLiteral("\n\nПревью не показано. ") + reason);
}

void BaseTab::_clear_preview(const QString &text)
{
    if (_preview_reader)
        _preview_reader->stop();
    _preview_reader.retire();
    _preview_path.clear();
    _preview_source = QPixmap();
    if (preview) {
        preview->clear();
        preview->setText(text);
    }
}

void BaseTab::_update_preview_scaled()
{
    if (_preview_source.isNull() || !preview)
        return;
    const int w = std::max(preview->width(), 200);
    const int h = std::max(preview->height(), 150);
    preview->setPixmap(_preview_source.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// ---- Rebuild and thumbnail loading ----------------------------------------------------------

void BaseTab::_stop_thumbnail_loader()
{
    if (loader && loader->isRunning())
        loader->stop();
}

void BaseTab::_rebuild_view()
{
    _stop_thumbnail_loader();
    const int width = view->viewport()->width();
    model->set_columns(columns_for_width(width));
    model->set_viewport_width(width);
    const TileItems items = _build_items();
    model->set_items(items);
    _start_thumbnail_loading(items);
}

void BaseTab::_close_progress()
{
    if (!progress)
        return;
    // Deleting the dialog here could pull it from under a setValue further up the stack.
    QProgressDialog *dialog = progress;
    progress = nullptr;
    // The box takes the keyboard, and closing it can leave no window active (or the box's own
    // activation may still be on its way), so the first key after a rebuild would be lost. Unless
    // another of our windows holds it, our window takes it back; the tile view then gets the focus
    // the rebuild gave it.
    const QWidget *active = QApplication::activeWindow();
    const bool keyboard_ours = !active || active == dialog || active == window();
    dialog->close();
    dialog->deleteLater();
    if (keyboard_ours && isVisible())
        activateWindow();
}

void BaseTab::_start_thumbnail_loading(const TileItems &items)
{
    QStringList paths;
    QList<int> rows;
    for (int r = 0; r < items.size(); ++r) {
        if (items[r].is_file()) {
            rows.append(r);
            paths.append(items[r].path.value_or(QString()));
        }
    }
    if (rows.isEmpty())
        return;

    _close_progress();

    // Whatever the old loader still sends is of no use; it deletes itself when its thread ends.
    // Its decodes waiting for memory give up at once, so the new folder's first tiles do not
    // queue behind them.
    _stop_thumbnail_loader();
    loader.retire();

    auto *dialog = new QProgressDialog(QStringLiteral("Загрузка превью..."), QString(), 0, int(rows.size()), this);
    dialog->setCancelButton(nullptr);
    dialog->setWindowTitle(QStringLiteral("Загрузка"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(0);
    // Closed only by _close_progress, which hands the keyboard back to our window.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    progress = dialog;
    dialog->setValue(0);

    _thumb_indices = rows;
    loader.set(new _ThumbnailLoader(paths));
    loader.deliver(&_ThumbnailLoader::thumbnail_ready, this, &BaseTab::_on_thumbnail_ready);
    loader.deliver(&_ThumbnailLoader::finished_loading, this, &BaseTab::_on_loading_finished);
    loader.start();
}

void BaseTab::_on_thumbnail_ready(int index, const QIcon &icon)
{
    if (index >= 0 && index < _thumb_indices.size())
        model->update_icon(_thumb_indices.at(index), icon);
    if (progress) {
        QPointer<QProgressDialog> dialog = progress;
        // setValue of a modal dialog processes events: the loading may end inside it.
        dialog->setValue(std::min(index + 1, dialog->maximum()));
    }
}

void BaseTab::_on_loading_finished() { _close_progress(); }

// ---- Events ---------------------------------------------------------------------------------

bool BaseTab::eventFilter(QObject *obj, QEvent *event)
{
    if (view && obj == view && event->type() == QEvent::KeyPress) {
        keyPressEvent(static_cast<QKeyEvent *>(event));
        if (event->isAccepted())
            return true;
    }
    if (zone_preview && obj == zone_preview && event->type() == QEvent::Resize)
        _update_preview_scaled();
    if (main_splitter && obj == main_splitter && !_splitter_shown
        && (event->type() == QEvent::Show || event->type() == QEvent::Resize) && main_splitter->isVisible()
        && main_splitter->width() > 0) {
        _splitter_shown = true;
        if (_split_pending) {
            _split_pending = false;
            const int total = main_splitter->width();
            main_splitter->setSizes({int(total * 0.7), int(total * 0.3)});
        }
    }
    return QWidget::eventFilter(obj, event);
}

void BaseTab::keyPressEvent(QKeyEvent *event) { QWidget::keyPressEvent(event); }

void BaseTab::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (floating_bar && floating_bar->isVisible())
        floating_bar->keep_inside_parent();
    if (!view)
        return;
    const int cols = columns_for_width(view->viewport()->width());
    if (cols != model->columns()) {
        model->set_columns(cols);
        if (model->get_mode() == LAYOUT_GROUPED)
            _rebuild_view();
    }
}

bool BaseTab::splitter_shown() const { return _splitter_shown; }

void BaseTab::closeEvent(QCloseEvent *event)
{
    _stop_thumbnail_loader();
    if (main_splitter && _splitter_shown) {
        try {
            const QList<int> sizes = main_splitter->sizes();
            if (sizes.size() == 2 && sizes[0] > 0 && sizes[1] > 0)
                core::set_splitter_sizes(sizes);
        } catch (const std::exception &) {
            // Not worth stopping the close for.
        }
    }
    QWidget::closeEvent(event);
}

} // namespace ui

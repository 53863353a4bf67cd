#pragma once
// The common frame of the working tabs: tile list, right panel with preview, options and hints,
// idle page, floating tool bar, and the background thumbnail loader behind the tiles.
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QProgressDialog>
#include <QStringList>
#include <QThread>
#include <QWidget>
#include <atomic>

#include "ui/photo_model.h"
#include "ui/preview_reader.h"
#include "ui/thumbnail_reader.h"
#include "ui/worker.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QListView;
class QSplitter;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace ui {

// What a tab shows (its `mode`): its start page, its batch, the photobook's prepared pages and
// its renaming.
inline const QString MODE_IDLE = QStringLiteral("idle");
inline const QString MODE_VIEW = QStringLiteral("view");
inline const QString MODE_PREPARED_VIEW = QStringLiteral("prepared_view");
inline const QString MODE_RENAME = QStringLiteral("rename");

class AnimatedIdleBackground;
class FloatingBar;
class PhotoDelegate;

// Worker that reads the thumbnails of a list of files (ThumbnailReader). The images are decoded
// in the worker threads; icons are made from them on the thread that owns the loader (the GUI
// thread), where thumbnail_ready and finished_loading are emitted. Runs once.
class _ThumbnailLoader : public ThumbnailReader {
    Q_OBJECT
public:
    static constexpr int THUMB_BOX = 160; // thumbnails fit a square of this many px

    explicit _ThumbnailLoader(const QStringList &files);

    // The upright image scaled to fit the thumbnail box (full size when the size cannot be told
    // before reading); null when unreadable. Safe in any thread.
    static QImage _read_thumbnail(const QString &path);
    // An icon of _read_thumbnail, empty when unreadable. GUI thread only (makes a QPixmap).
    static QIcon _make_thumbnail(const QString &path);

Q_SIGNALS:
    // Position of the file in files and its thumbnail (empty when unreadable); in files order.
    void thumbnail_ready(int index, const QIcon &icon);
    // Once, after the last file or after a stop.
    void finished_loading();

    // Worker-to-owner hand-over; not for outside use.
    void _image_read(int index, const QImage &image);
    void _loop_done();

protected:
    void _image_ready(int index, const QImage &image) override;
    void _reading_done() override;

private Q_SLOTS:
    void _deliver_image(int index, const QImage &image);
    void _deliver_finished();
};

// The frame. Built in two phases, because a base constructor cannot reach the derived hooks: the
// constructor sets the frame's fields, then the most-derived tab, once its own fields are set,
// calls build(), which creates the widget tree and calls the hooks below in a fixed order:
// content area, bottom panel, hint text, idle content, options zone, floating buttons; last, the
// main splitter takes its saved sizes.
class BaseTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int PREVIEW_BOX = 800; // preview pictures are read into this square
    // A preview still being read after this long no longer leaves the last picture up.
    static constexpr int PREVIEW_PENDING_MS = 250;

    explicit BaseTab(QWidget *parent = nullptr);
    ~BaseTab() override;

    // Second construction phase; a second call does nothing.
    void build();
    bool is_built() const { return _built; }

    QSplitter *main_splitter = nullptr; // the main window saves and restores its sizes
    // True once main_splitter has been on screen with a width of its own; only then are its
    // sizes the user's split rather than a hidden widget's default.
    bool splitter_shown() const;

    bool eventFilter(QObject *obj, QEvent *event) override;

public Q_SLOTS:
    virtual void _on_clone_signal(int book_num); // default: nothing
    void _on_current_changed(const QModelIndex &current, const QModelIndex &previous);
    void _on_hint_toggled();

protected Q_SLOTS:
    // What the current loader delivers.
    void _on_thumbnail_ready(int index, const QIcon &icon);
    void _on_loading_finished();

protected:
    // State shared by the loading and the preview.
    PhotoModel *model = nullptr;
    QList<int> _thumb_indices;           // model rows of the loader's files, in its order
    WorkerSlot<_ThumbnailLoader> loader; // current loader; a finished one deletes itself
    QPointer<QProgressDialog> progress;  // dialog of the current loading
    QPixmap _preview_source;             // picture before fitting; null means none
    WorkerSlot<PreviewReader> _preview_reader; // reads the newest clicked photo
    QString _preview_path;                     // the photo the pane shows or waits for

    // The widget tree.
    QStackedLayout *outer_stack = nullptr;
    QListView *view = nullptr;
    PhotoDelegate *_photo_delegate = nullptr;
    QWidget *left_widget = nullptr;
    QVBoxLayout *left_layout = nullptr;
    QWidget *content_area = nullptr;
    QWidget *bottom_panel = nullptr;
    QHBoxLayout *bottom_panel_layout = nullptr;
    FloatingBar *floating_bar = nullptr;
    QFrame *right_frame = nullptr;
    QSplitter *right_splitter = nullptr;
    QWidget *zone_preview = nullptr;
    QLabel *preview = nullptr;
    QWidget *zone_calc = nullptr;
    QVBoxLayout *zone_calc_layout = nullptr;
    QWidget *zone_hint = nullptr;
    QToolButton *hint_toggle = nullptr;
    QLabel *hint = nullptr;
    QWidget *idle_widget = nullptr;
    QStackedLayout *idle_stack = nullptr;
    AnimatedIdleBackground *idle_background = nullptr;
    QWidget *idle_content = nullptr;
    QVBoxLayout *idle_layout = nullptr;

    // Construction hooks, called by build() in the order above.
    virtual QWidget *_build_content_area();                // default: view
    virtual void _build_bottom_panel(QHBoxLayout *layout); // default: nothing
    virtual QString _build_hint_text();                    // HTML; default: empty
    virtual void _build_idle_content(QVBoxLayout *layout); // default: nothing
    virtual void _build_options_zone();                    // fills zone_calc_layout
    virtual void _build_floating_buttons();                // fills floating_bar
    virtual TileItems _build_items();                      // default: empty list

    // Behaviour.
    virtual void _rebuild_view();
    void _apply_hint_visibility(bool expanded);
    void _update_idle_animation();
    void _update_preview_scaled();
    // Reads path's preview in a worker and shows it when it arrives, unless another photo was
    // asked for meanwhile; one that gives no picture leaves the pane empty with its name and why.
    void _show_preview(const QString &path);
    // Empties the pane down to text, dropping a preview still being read.
    void _clear_preview(const QString &text);
    // Replaces any loading in progress with one over the file tiles of items (the list just given
    // to the model's set_items).
    void _start_thumbnail_loading(const TileItems &items);
    // Asks a running loader to stop and returns at once: the interface never waits for a loader.
    // The loader stays current, so its own end still closes the dialog.
    void _stop_thumbnail_loader();

    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void _on_preview_read(const QString &path, const QImage &image);
    void _on_preview_failed(const QString &path, const QString &reason);
    void _show_preview_pending();
    void _build_common_ui();
    void _apply_saved_hint_state();
    void _apply_initial_splitter_sizes();
    void _close_progress();

    bool _built = false;
    bool _splitter_shown = false;
    bool _split_pending = false; // the 70/30 fallback waits for the splitter's real width

    friend class BaseTabTestAccess;
};

} // namespace ui

#pragma once
// What the photo print tab and the canvas tab share: the frame filled with format groups, the
// format buttons of the idle page and the bottom panel, the file intake and its staging, the
// thumbnail loader and its cache, the batch written into the pending order, the add and send
// flows, and the base of their mode switchers.
#include <QHash>
#include <QImage>
#include <QList>
#include <QMap>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/json_io.h"
#include "core/order_folder.h"
#include "ui/tab_base.h"
#include "ui/worker.h"

class QElapsedTimer;
class QPushButton;
class QScrollArea;

namespace ui {

class FolderPulseButton;
class JobProgress;
class PhotoGroupWidget;
class PrintTabUI;
class PulseButton;

// Makes the thumbnails of a list of staged files in its own threads (ThumbnailReader), handed on
// in list order. The images reach the tab as images; the tab makes the pixmaps. Held in a
// WorkerSlot.
class PrintThumbnailLoader : public ThumbnailReader {
    Q_OBJECT
public:
    static constexpr int THUMB_SIZE = 160;

    explicit PrintThumbnailLoader(const QStringList &files);

    // The upright image fitted into 160 x 160 (small images are scaled up); null when unreadable.
    static QImage _make_thumbnail(const QString &path);

Q_SIGNALS:
    // One readable file; unreadable ones are skipped.
    void thumbnail_ready(const QString &path, const QImage &image);

protected:
    void _image_ready(int index, const QImage &image) override;
};

// What a tab tells the shared part about itself.
struct PrintTabTraits {
    QString kind;                  // its key in the add-to-order choice: "photo", "canvas"
    QStringList formats;           // in display order
    QMap<QString, QString> colors; // folder icon colour per format
    QString title;                 // idle page
    QString subtitle;
    QString add_name; // member names of the floating add and send buttons
    QString send_name;
    QStringList banner_kinds; // kinds whose tab is asked to show its banner on a hand-over
    // The tab's work folder in core: made when missing, emptied and made again, and the copy of
    // chosen files into its format folder.
    QString (*work_root)() = nullptr;
    QString (*reset_work_root)(const core::FileProgress &progress) = nullptr;
    void (*clear_draft)() = nullptr; // deletes the tab's draft file
    core::WorkCopyResult (*stage_files)(const QStringList &files, const QString &fmt,
                                        const core::FileProgress &progress) = nullptr;
};

// One format group: where its files came from and what one print costs.
struct GroupSource {
    QString format;
    QString folder; // the user's folder of the first files; empty when unknown
    qint64 unit_price = 0;
};

class PrintTabBase : public BaseTab {
    Q_OBJECT
    friend class PrintTabUI;
    friend class PrintTabBaseTestAccess;

public:
    static constexpr int DEFAULT_VIEW_WIDTH = 1000; // column count of groups built before layout
    static inline const QString DEFAULT_COLOR = QStringLiteral("#1473e6");
    static inline const QString FILE_FILTER = QStringLiteral("Изображения (*.jpg *.jpeg *.JPG *.JPEG)");

    ~PrintTabBase() override;

    // The main window calls these on a hand-over and after a send; the tab shows no banner.
    void show_add_banner() {}
    void hide_add_banner() {}

    const PrintTabTraits traits;

    // MODE_IDLE or MODE_VIEW.
    QString mode = MODE_IDLE;

    QScrollArea *groups_area = nullptr;
    QWidget *groups_widget = nullptr;
    QVBoxLayout *groups_layout = nullptr;

protected:
    // A line total in roubles, or a dash when it does not fit the integer range.
    static QString _money_or_dash(const std::optional<qint64> &amount);
    PrintTabBase(PrintTabTraits traits, QWidget *parent);

    // What each tab's constructor does once its own state is set: the frame's build, the mode
    // switcher that make_switcher makes and returns, "idle", and one deferred bottom-panel sizing.
    void _construct(const std::function<PrintTabUI *()> &make_switcher);
    // The tab's draft, or an empty order when it cannot be read; positions of formats the tab does
    // not take are dropped, as nothing could show or hand them over.
    template <class Order> static Order _usable_draft(Order (*load)(), const QStringList &formats)
    {
        Order order;
        try {
            order = load();
        } catch (const std::exception &) {
            return Order();
        }
        order.positions.removeIf([&formats](const auto &p) { return !formats.contains(p.format); });
        return order;
    }

    // Frame hooks shared by both tabs.
    QWidget *_build_content_area() override;
    void _build_bottom_panel(QHBoxLayout *layout) override;
    void _build_idle_content(QVBoxLayout *layout) override;
    void resizeEvent(QResizeEvent *event) override;
    // The three floating buttons, hidden, and the grip; registered under the names its traits give.
    void _make_floating_buttons(PulseButton *&add, PulseButton *&send, QPushButton *&clear);

    PrintTabUI *_switcher() const { return _switcher_ui; }

    // What differs per tab.
    virtual QList<GroupSource> _group_sources() const = 0;
    // Adds files to the format's position; with trial only to a copy, so a refusal can be shown
    // before anything is staged. Throws the order model's errors.
    virtual void _add_files(const QString &fmt, const QStringList &files, bool trial) = 0;
    // What saves the draft as it is now, to run off the GUI thread.
    virtual std::function<void()> _save_draft_job() const = 0;
    virtual void _show_totals() = 0;
    virtual bool _batch_empty() const = 0;
    // The hand-over's copy of the batch as it is now, to run off the GUI thread; false when the
    // batch is empty or did not go into the order.
    virtual std::function<bool(const core::FileProgress &)> _save_job() const = 0;
    // The clean-up after a hand-over: the batch, its draft and the work folder emptied, the
    // removals run by job.
    virtual void _do_send_cleanup(JobProgress &job) = 0;
    virtual void _on_clear_all() = 0;

    // Shared behaviour.
    void _reset_to_idle();
    void _resize_bottom_panel();
    void _rebuild_view() override;
    void _build_groups();
    void _start_thumbnails(const QStringList &files);
    void _on_thumb_ready(const QString &path, const QPixmap &pix);
    void _on_tile_clicked(const QString &path);
    void _on_format_clicked(const QString &fmt, bool checked = false);
    void _on_bottom_folder_clicked(const QString &fmt);
    void _on_add_to_order();
    void _on_send_order();

    // Stops and forgets the loader, drops every thumbnail, deletes the draft file and empties the
    // work folder (both by job) and checks that it is empty (warning and refusing intakes until it
    // is).
    void _drop_staged(JobProgress &job);
    // The same under a progress box of its own.
    void _drop_staged();
    // The batch saved into the order and the tab emptied, under a progress box; false (with the
    // warning shown) when the save failed.
    bool _hand_over();
    // True when intakes may go on; retries a folder left non-empty by an earlier reset.
    bool _work_folder_ready();
    // The JPEG files directly in the format's work folder, by lower-case name.
    QStringList _staged_files(const QString &fmt) const;
    void _register(const QString &name, QWidget *widget);

    QHash<QString, QPixmap> _thumb_cache;
    // Replaced by every new loading; retired at every clean-up, so the thumbnails of a batch that
    // is gone never reach a new batch that reuses its paths.
    WorkerSlot<PrintThumbnailLoader> _loader;
    QList<QPair<QString, FolderPulseButton *>> _bottom_buttons; // in format order
    // Named action buttons by member name, so the switcher can go through them alphabetically.
    QMap<QString, QPointer<QWidget>> _members;
    bool _work_blocked = false; // the last reset left files behind
    // A file job of the tab is running: its progress box lets events through, and a click that
    // still reaches the tab then must not start a second one over the first's files.
    bool _busy = false;
    // A rebuild asked for during a job, done once the job is over, so no tile is made of a file
    // still being copied.
    bool _rebuild_pending = false;
    // _busy for its life; the rebuild put off meanwhile follows on the next pass of the loop.
    class _BusyScope {
    public:
        explicit _BusyScope(PrintTabBase *tab);
        ~_BusyScope();
        _BusyScope(const _BusyScope &) = delete;
        _BusyScope &operator=(const _BusyScope &) = delete;

    private:
        PrintTabBase *const _tab;
        const bool _outer; // the outermost scope of nested ones
    };

private:
    PrintTabUI *_switcher_ui = nullptr; // owned by the tab, made by _construct

    // Making and polishing a tile (its style sheet) is what a rebuild costs, and a group polishes
    // all its tiles at once when it shows: the tiles of a rebuild are made and polished a share of
    // time at a time on passes of the event loop, their groups kept hidden until all are, so the
    // window goes on repainting through a rebuild of thousands of tiles. The groups a rebuild
    // replaces are hidden and their tiles deleted the same way.
    static constexpr int POLISH_SHARE_MS = 40;
    static constexpr int DROP_STEP = 32; // cells deleted between two looks at the clock
    struct _PendingGroup {
        QPointer<PhotoGroupWidget> group;
        QStringList files; // in display order
        int made = 0;      // tiles made so far
    };
    QList<_PendingGroup> _pending; // of the last rebuild, first to last
    QList<QPointer<QWidget>> _held_groups; // hidden until their tiles are made and polished
    QList<QPointer<PhotoGroupWidget>> _retired; // replaced groups, hidden, their cells going
    bool _share_queued = false;
    QStringList _arrived; // thumbnails cached but not yet put on their tiles, first to last
    void _show_arrived();
    // Makes and polishes tiles until the share's time is up; true when none is left to make.
    bool _build_share(const QElapsedTimer &share);
    // Deletes cells of replaced groups until the share's time is up; true when none is left.
    bool _retire_share(const QElapsedTimer &share);
    void _queue_share();
    void _next_share();

    // Asks a running loader to stop and returns at once; it stays current until replaced.
    void _stop_loader();
    void _warn_work_not_empty(const QString &folder);
};

// Shows and hides the parts of a print tab for its two modes. Holds no state but its tab.
class PrintTabUI {
public:
    explicit PrintTabUI(PrintTabBase *tab);
    virtual ~PrintTabUI() = default;

    PrintTabBase *const tab;

    void hide_all_buttons();
    void _show_panels();
    void apply_idle();
    void apply_view();

protected:
    // The floating buttons of the view mode.
    virtual void _show_view_buttons() = 0;
};

} // namespace ui

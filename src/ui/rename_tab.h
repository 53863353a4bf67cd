#pragma once
// The photobook tab: takes in the page files of one job, has the user give each page its role by
// single keys, finishes the books, prices them and saves them into the pending order.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core/order_batch.h"
#include "core/renamer.h"
#include "ui/tab_base.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSplitter;

namespace ui {

class FolderPulseButton;
class TabUI;

// Print-run figures of the finished books in a folder.
struct TirazhStats {
    int covers = 0;
    int total_spreads = 0;
    int max_spreads = 0;
    QMap<int, int> spread_groups; // spread count -> books with exactly that many spreads
};

class RenameTab : public BaseTab {
    Q_OBJECT
    friend class TabUI;
    friend class RenameTabTestAccess;

public:
    explicit RenameTab(QWidget *parent = nullptr);
    ~RenameTab() override;

    // Back to the start screen; touches no files.
    void _reset_to_idle();
    // Removes the work folder of the last job and deletes the rename session.
    void _cleanup_rename_after_send();
    // Removes the work folder (target_folder, which must be set), behind a progress box in a worker
    // when it holds anything; throws what the removal threw.
    void _clear_work_folder();

    // The Russian word form for n (one, few, many).
    static QString _plural(int n, const QString &one, const QString &few, const QString &many);

    // Seam for the add-to-order choice; tests put their own in place. The file dialog goes
    // through ui/file_dialog like every other tab's.
    using AddChoiceFn = std::function<std::optional<QString>(QWidget *parent)>;
    static AddChoiceFn add_choice;

protected:
    // Frame hooks.
    QString _build_hint_text() override;
    void _build_idle_content(QVBoxLayout *layout) override;
    void _build_options_zone() override;
    void _build_floating_buttons() override;
    TileItems _build_items() override;
    void _rebuild_view() override;
    void _on_clone_signal(int book_num) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Modes and session.
    void _setup_view_mode();
    void _save();
    void _load_files_from_folder(const QString &folder, const std::optional<QStringList> &files = std::nullopt);

    // Readiness and preparation.
    static std::pair<bool, QStringList> _scan_filenames(const QStringList &files);
    static bool _has_prepared_files(const std::optional<QString> &folder);
    bool _prepare_folder(bool silent = false);

    // Tiles.
    int _current_row() const;
    void _select_row(int row);
    void _move(int delta);
    void _on_sort_clicked();

    // Rename mode.
    void _on_rename_clicked();
    // False when the user declined to start over; the tab is then left to the caller.
    bool _setup_rename_mode(const QString &folder, bool ask_start_over = true);
    void _restart();
    void _on_back();

    // Keys.
    void _on_cover();
    void _on_spread();
    void _on_general();
    void _do_rename(const std::function<QString(core::RenameState &, const QString &, const QString &)> &func);
    // Renames the current file with func; false when it is not renamable or the rename failed
    // (the photographer was told why).
    bool _rename_current(const std::function<QString(core::RenameState &, const QString &, const QString &)> &func,
                         QString &path, QString &new_path);
    void _on_undo();
    void _on_duplicate_cover();

    // Finishing and cloning.
    void _finish();
    void _cleanup_target_folder();
    void _on_clone_book(int book_num);
    bool _undo_last_clone();

    // Statistics, options and price.
    static TirazhStats _collect_tirazh_from_folder(const std::optional<QString> &folder);
    TirazhStats _collect_tirazh() const;
    QString _format_stats(const std::optional<TirazhStats> &stats = std::nullopt) const;
    void _show_stats(const std::optional<TirazhStats> &stats = std::nullopt);
    void _show_stats_from_current();
    void _fill_options_combos();
    void _restore_options_from_manifest();
    void _on_options_changed();
    void _update_live_calc();
    bool _check_options_selected() const;

    // Order.
    bool _save_session_to_order();
    // The job in the work folder with the options chosen in the zone, as the order takes it.
    core::BookBatch _book_batch() const;
    void _warn_order_limit(const core::BatchResult &refused);
    bool _send_to_print();
    void _on_add_to_order();

    // Intake.
    void _on_open_folder();
    void _setup_prepared_view_mode();

    // Helpers.
    void _load_price_lists();
    void _stage_files(const QStringList &files, const core::FileProgress &progress = {});
    void _restage_original_selection();
    void _sanitize_session_state();
    bool _target_exists() const;
    QStringList _page_files() const;
    void _guarded(const std::function<void()> &action);
    QWidget *_dialog_parent();
    std::optional<int> _ask_int(const QString &title, const QString &label, int value, int min, int max);

    // State record.
    std::optional<QString> source_folder;
    std::optional<QString> target_folder;
    core::RenameState state;
    bool finished = false;
    bool prepared = false;
    QString mode = MODE_IDLE;
    QString _sort_mode = SORT_BY_BOOK;
    QStringList _selected_files;
    QStringList _original_files; // the selection as chosen, for start-over and restart
    RenameTab *_add_source_tab = nullptr;
    // A file job is running under its progress box, which lets events through: a click that still
    // reaches the tab must not start an intake or a save over its files.
    bool _busy = false;
    int next_row = 0;
    std::unique_ptr<TabUI> ui;

    // Widgets of the idle page and the floating bar.
    FolderPulseButton *idle_icon = nullptr;
    QPushButton *btn_sort = nullptr;
    QPushButton *btn_rename = nullptr;
    QPushButton *btn_finish = nullptr;
    QPushButton *btn_send = nullptr;
    QPushButton *btn_add = nullptr;
    QPushButton *btn_repeat = nullptr;
    QPushButton *btn_back = nullptr;

    // Options zone.
    QSplitter *calc_splitter = nullptr;
    QWidget *opts_widget = nullptr;
    QComboBox *combo_format = nullptr;
    QComboBox *combo_package = nullptr;
    QComboBox *combo_lamination = nullptr;
    QRadioButton *rb_spread_matte = nullptr;
    QRadioButton *rb_spread_glossy = nullptr;
    QButtonGroup *spread_group = nullptr;
    QRadioButton *rb_mat_1mm = nullptr;
    QRadioButton *rb_mat_05mm = nullptr;
    QButtonGroup *mat_group = nullptr;
    QLabel *_thickness_warning_label = nullptr;
    QWidget *calc_widget = nullptr;
    QLabel *calc_label = nullptr;
    QLabel *stats_label = nullptr;
};

} // namespace ui

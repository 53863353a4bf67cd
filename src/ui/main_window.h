#pragma once
// The application's main window: six tabs in a fixed order, the theme and help menus, the balance
// corner, the send flow, log-out and the clean-ups of unsent work at start and at close.
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "core/cleanup.h"

class QAction;
class QActionGroup;
class QLabel;
class QSplitter;
class QTabWidget;
class QTimer;
class QToolButton;

namespace ui {

class BigOrderTab;
class CanvasTab;
class GalleryTab;
class OrdersTab;
class PhotoTab;
class RenameTab;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    // The tab pages, which the tabs use to send the user to one another.
    QTabWidget *tabs = nullptr;
    RenameTab *rename_tab = nullptr;
    OrdersTab *orders_tab = nullptr;
    PhotoTab *photo_tab = nullptr;
    CanvasTab *canvas_tab = nullptr;
    BigOrderTab *big_order_tab = nullptr;
    GalleryTab *gallery_tab = nullptr;

    // The send dialog's entry; tests put their own in its place.
    using SendDialogFn = std::function<bool(QWidget *parent, const QString &order_folder)>;
    static SendDialogFn send_dialog;
    // The clean-ups of unsent work, in their order; tests put their own in its place.
    using CleanupStepsFn = std::function<QList<core::CleanupStep>()>;
    static CleanupStepsFn cleanup_steps;

    // The main splitter of a working tab once it has been on screen, none for the other pages
    // and for a tab whose splitter was never shown (its sizes would be a default).
    static QSplitter *splitter_of(QWidget *page);

    void switch_to(const QString &tab_name, bool show_banner = false);

public Q_SLOTS:
    void _on_tab_changed(int index);
    void _apply_balance_style();
    void _apply_tab_strip_style(); // the backdrop right of the tabs, in the tab strip's colour
    void _on_theme_selected(const QString &name);
    void _on_about();
    void _on_check_updates();

    // True only after a sent order and the steps that follow it.
    bool _open_order_flow();
    void _load_balance_on_start();
    void _refresh_balance();
    void _on_topup_clicked();
    void _on_logout_clicked();

protected:
    // Builds the whole window. The constructor calls this class's own version, once.
    virtual void _build_ui();

    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    // Keeps the balance corner as wide as its texts whenever they change.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *balance_widget = nullptr;
    QLabel *label_fio = nullptr;
    QLabel *label_balance = nullptr;
    QToolButton *btn_wallet = nullptr;
    QToolButton *btn_logout = nullptr;
    QAction *action_theme_dark = nullptr;
    QAction *action_theme_light = nullptr;
    QAction *action_check_updates = nullptr;
    QAction *action_about = nullptr;
    QActionGroup *_theme_group = nullptr;
    QTimer *_balance_timer = nullptr;
    // The window that took this one's place at log-out.
    QPointer<MainWindow> _new_window;

    // The five clean-ups of unsent work, each guarded; tag (without brackets) tags each error line.
    // Folders to remove go to a worker behind a progress box, so the window keeps repainting.
    void _run_cleanups(const QString &tag);
    // Timer stop, splitter save and clean-ups; runs once per window.
    void _close_handling();

    bool _close_handled = false;
    bool _cleaning = false; // the clean-ups' worker runs

    friend class MainWindowTestAccess;
};

// The display name of a full name: its second word, else its only word, else "—".
QString display_name(const QString &fio);

} // namespace ui

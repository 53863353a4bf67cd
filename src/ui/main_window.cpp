/*
 * Builds the main window with its menus, the account corner and six tabs, and carries the flows
 * that cross them: sending an order, changing account and closing. Construction removes unsent
 * work, builds the widgets, shows the balance and starts the timer that rereads it. Sending passes
 * through the order folder, its manifest, the calculation dialog and the send dialog, then resets
 * the tabs that take part in an order. Log-out and closing share _close_handling(), which does its
 * work once per window, and the flags _cleaning and _close_handled decide whether closeEvent()
 * lets the window go.
 */
#include "ui/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "core/balance.h"
#include "core/canvas_session.h"
#include "core/client_config.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_session.h"
#include "core/session.h"
#include "core/settings.h"
#include "core/version.h"
#include "ui/app_gate.h"
#include "ui/balance_dialog.h"
#include "ui/big_order_tab.h"
#include "ui/canvas_tab.h"
#include "ui/gallery_tab.h"
#include "ui/icons.h"
#include "ui/message.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_send_dialog.h"
#include "ui/orders_tab.h"
#include "ui/photo_tab.h"
#include "ui/register_dialog.h"
#include "ui/rename_tab.h"
#include "ui/style.h"
#include "ui/tab_base.h"
#include "ui/update_flow.h"

namespace ui {
namespace {

const QString MAKER_NAME = QStringLiteral("Фотолаборатория Vellumo");
const QString MAKER_SITE = QStringLiteral("https://vellumo.ru");

QToolButton *_corner_button(const QString &icon, const QString &tip, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setIcon(load_icon(icon, 20, QStringLiteral("#e0e0e0")));
    b->setToolTip(tip);
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedSize(28, 28);
    return b;
}

} // namespace

// The send step is held in a replaceable static member: _open_order_flow() calls whatever is
// assigned here and needs only its yes or no.
MainWindow::SendDialogFn MainWindow::send_dialog = [](QWidget *parent, const QString &folder) {
    return open_order_send_dialog(parent, folder);
};

// Asked anew by each _run_cleanups() call, at construction and again at close, so the list is not
// kept between the two.
MainWindow::CleanupStepsFn MainWindow::cleanup_steps = [] { return core::unsent_work_cleanups(); };

// Picks the second word of the full name, taking any run of whitespace as one separator: "A  B C"
// gives "B", a lone "A" gives "A", and an empty or blank string gives the dash.
QString display_name(const QString &fio)
{
    const QStringList words = fio.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (words.size() >= 2)
        return words.at(1);
    if (words.size() == 1)
        return words.at(0);
    return QStringLiteral("—");
}

// Null for a null page, for a page that is not a BaseTab and for a tab whose splitter is not
// shown, so callers need only one check.
QSplitter *MainWindow::splitter_of(QWidget *page)
{
    auto *tab = qobject_cast<BaseTab *>(page);
    return tab && tab->splitter_shown() ? tab->main_splitter : nullptr;
}

// The order matters: the clean-ups come before the tabs exist, rename_tab is reset only after
// _build_ui() has created it, and the balance labels must exist before they are filled. The timer
// starts last, so no tick can reach an unfinished window.
MainWindow::MainWindow() : QMainWindow(nullptr)
{
    setWindowTitle(QStringLiteral("Vellumo — v") + core::VERSION);
    // The size the window falls back to when the user un-maximises it, since construction ends
    // with showMaximized().
    resize(1400, 850);
    _run_cleanups(QStringLiteral("MainWindow"));
    _build_ui();
    rename_tab->_reset_to_idle();
    _load_balance_on_start();

    _balance_timer = new QTimer(this);
    _balance_timer->setInterval(30000);
    connect(_balance_timer, &QTimer::timeout, this, &MainWindow::_refresh_balance);
    _balance_timer->start();

    showMaximized();
}

MainWindow::~MainWindow() = default;

void MainWindow::_run_cleanups(const QString &tag)
{
    // Unsent work never outlives the window that made it: drafts go before any tab loads them.
    const QList<core::CleanupStep> steps = cleanup_steps();
    if (!core::unsent_work_has_folders()) {
        // Only the drafts and the session file can be left: no box flashes for them.
        core::run_cleanups(tag, steps);
        return;
    }
    // Thousands of staged and handed-over photos take seconds to remove. At construction the box
    // is the first thing on screen, the window still hidden behind it.
    _cleaning = true;
    // The job captures tag and steps by value, so it works on its own copies and not on this
    // function's locals.
    run_file_job(this, QStringLiteral("Очистка"), QStringLiteral("Удаление неотправленных заказов и рабочих файлов..."),
                 [tag, steps](const core::FileProgress &progress) { core::run_cleanups(tag, steps, progress); });
    // While the flag was set, closeEvent() refused every close; it is cleared as soon as
    // run_file_job() returns.
    _cleaning = false;
}

void MainWindow::_build_ui()
{
    QMenuBar *bar = menuBar();
    QMenu *view_menu = bar->addMenu(QStringLiteral("Вид"));
    QMenu *theme_menu = view_menu->addMenu(QStringLiteral("Тема"));

    action_theme_dark = new QAction(QStringLiteral("Тёмная"), this);
    action_theme_dark->setCheckable(true);
    // triggered comes from the user's choice and not from setChecked(), so the setChecked() calls
    // in _on_theme_selected() do not call that slot again.
    connect(action_theme_dark, &QAction::triggered, this, [this] { _on_theme_selected(QStringLiteral("dark")); });
    theme_menu->addAction(action_theme_dark);
    action_theme_light = new QAction(QStringLiteral("Светлая"), this);
    action_theme_light->setCheckable(true);
    connect(action_theme_light, &QAction::triggered, this, [this] { _on_theme_selected(QStringLiteral("light")); });
    theme_menu->addAction(action_theme_light);

    // The check marks are set from the current theme before the group is made exclusive; a theme
    // name other than these two leaves both unchecked.
    const QString theme = get_current_theme();
    action_theme_dark->setChecked(theme == QLatin1String("dark"));
    action_theme_light->setChecked(theme == QLatin1String("light"));

    _theme_group = new QActionGroup(this);
    _theme_group->addAction(action_theme_dark);
    _theme_group->addAction(action_theme_light);
    _theme_group->setExclusive(true);

    QMenu *help_menu = bar->addMenu(QStringLiteral("Справка"));
    action_check_updates = new QAction(QStringLiteral("Проверить обновления…"), this);
    connect(action_check_updates, &QAction::triggered, this, &MainWindow::_on_check_updates);
    help_menu->addAction(action_check_updates);
    action_about = new QAction(QStringLiteral("О программе (v") + core::VERSION + QStringLiteral(")"), this);
    connect(action_about, &QAction::triggered, this, &MainWindow::_on_about);
    help_menu->addAction(action_about);

    balance_widget = new QWidget(this);
    auto *corner = new QHBoxLayout(balance_widget);
    corner->setContentsMargins(8, 0, 8, 0);
    corner->setSpacing(12);

    label_fio = new QLabel(QStringLiteral("—"), balance_widget);
    // Plain text, so that a name containing markup characters is shown as written and not
    // interpreted as rich text.
    label_fio->setTextFormat(Qt::PlainText);
    label_fio->setStyleSheet(QStringLiteral("font-weight: bold; padding: 0 4px; font-size: 10pt; background: transparent;"));
    label_fio->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    corner->addWidget(label_fio);
    corner->addStretch(1);

    label_balance = new QLabel(QStringLiteral("Ваш баланс: —"), balance_widget);
    label_balance->setTextFormat(Qt::PlainText);
    label_balance->setStyleSheet(QStringLiteral("padding: 0 4px; font-size: 10pt; background: transparent;"));
    label_balance->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label_balance->setMinimumWidth(140);
    // Fixed ties the width to the text's size hint, with 140 as the floor. A longer balance
    // therefore changes the corner's own size hint, which eventFilter() watches for.
    label_balance->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    corner->addWidget(label_balance);

    btn_wallet = _corner_button(QStringLiteral("wallet"), QStringLiteral("Пополнить"), balance_widget);
    connect(btn_wallet, &QToolButton::clicked, this, &MainWindow::_on_topup_clicked);
    corner->addWidget(btn_wallet);
    btn_logout = _corner_button(QStringLiteral("logout"), QStringLiteral("Выйти из аккаунта"), balance_widget);
    connect(btn_logout, &QToolButton::clicked, this, &MainWindow::_on_logout_clicked);
    corner->addWidget(btn_logout);

    // The bar stays inside the window even on platforms with a system-wide menu bar; the corner
    // widget set below needs it there.
    bar->setNativeMenuBar(false);
    bar->setFocusPolicy(Qt::NoFocus);

    auto *central = new QWidget(this);
    // The window itself is transparent under the application sheet, and the strip right of the
    // tabs belongs to nobody else: the central widget paints it in the tab strip's colour.
    central->setObjectName(QStringLiteral("tabStripBackdrop"));
    central->setAttribute(Qt::WA_StyledBackground);
    auto *central_layout = new QVBoxLayout(central);
    central_layout->setContentsMargins(0, 0, 0, 0);
    central_layout->setSpacing(0);
    setCentralWidget(central);

    bar->setCornerWidget(balance_widget, Qt::TopRightCorner);
    // The bar places its corner only when it is itself resized or restyled; the corner's own
    // changes (a longer balance, a restyle after the bar's) are followed here.
    balance_widget->installEventFilter(this);
    // Both style methods use what was made above: the first the two buttons and balance_widget,
    // the second the central widget, so they cannot be called earlier.
    _apply_balance_style();
    _apply_tab_strip_style();

    tabs = new QTabWidget(central);
    // The pages are created without a parent; addTab() hands each one to the tab widget, which
    // then owns it. Their order is also a contract: _on_tab_changed() knows the orders tab by its
    // position.
    rename_tab = new RenameTab();
    tabs->addTab(rename_tab, QStringLiteral("📚 Фотокниги"));
    orders_tab = new OrdersTab();
    tabs->addTab(orders_tab, QStringLiteral("📊 Мои заказы"));
    photo_tab = new PhotoTab();
    tabs->addTab(photo_tab, QStringLiteral("📷 Фотопечать"));
    canvas_tab = new CanvasTab();
    tabs->addTab(canvas_tab, QStringLiteral("🎨 Холсты"));
    big_order_tab = new BigOrderTab();
    tabs->addTab(big_order_tab, QStringLiteral("🏫 Большая загрузка"));
    gallery_tab = new GalleryTab();
    tabs->addTab(gallery_tab, QStringLiteral("🖼️ Галереи"));

    // Connected after the tabs are added, because adding the first page already emits
    // currentChanged.
    connect(tabs, &QTabWidget::currentChanged, this, &MainWindow::_on_tab_changed);
    central_layout->addWidget(tabs);
}

void MainWindow::_on_tab_changed(int index)
{
    // Index 1 is the orders tab, the second one added in _build_ui(). Inserting a tab before it or
    // reordering them means changing this number.
    if (index == 1)
        orders_tab->refresh();
}

// Knows four tab names; any other leaves the current tab as it is. show_banner has no effect for
// "books", which is switched to without a banner.
void MainWindow::switch_to(const QString &tab_name, bool show_banner)
{
    if (tab_name == QLatin1String("books")) {
        tabs->setCurrentWidget(rename_tab);
    } else if (tab_name == QLatin1String("photo")) {
        tabs->setCurrentWidget(photo_tab);
        if (show_banner)
            photo_tab->show_add_banner();
    } else if (tab_name == QLatin1String("canvas")) {
        tabs->setCurrentWidget(canvas_tab);
        if (show_banner)
            canvas_tab->show_add_banner();
    } else if (tab_name == QLatin1String("big_order")) {
        tabs->setCurrentWidget(big_order_tab);
        if (show_banner)
            big_order_tab->show_add_banner();
    }
}

void MainWindow::_apply_balance_style()
{
    const bool light = get_current_theme() == QLatin1String("light");
    const QString bg = light ? QStringLiteral("#f0f0f0") : QStringLiteral("#2b2b2b");
    const QString fg = light ? QStringLiteral("#1c1c1c") : QStringLiteral("#e0e0e0");
    // The light icons would vanish on the light corner: there they take the corner's text colour.
    btn_wallet->setIcon(load_icon(QStringLiteral("wallet"), 20, light ? fg : QStringLiteral("#e0e0e0")));
    btn_logout->setIcon(load_icon(QStringLiteral("logout"), 20, light ? fg : QStringLiteral("#e0e0e0")));
    // The QWidget rule also reaches the children of balance_widget, so labels and buttons are set
    // back to transparent to let the corner's background show through.
    balance_widget->setStyleSheet(QStringLiteral("QWidget { background-color: ") + bg + QStringLiteral("; }QLabel { color: ")
                                  + fg
                                  + QStringLiteral("; background: transparent; }QToolButton { background: "
                                                   "transparent; border: none; }"));
}

void MainWindow::_on_theme_selected(const QString &name)
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    // The theme is applied and stored first, since the two style calls at the end ask
    // get_current_theme() which colours to use.
    apply_theme(app, name);
    core::set_theme(name);
    action_theme_dark->setChecked(name == QLatin1String("dark"));
    action_theme_light->setChecked(name == QLatin1String("light"));
    _apply_balance_style();
    _apply_tab_strip_style();
}

void MainWindow::_apply_tab_strip_style()
{
    const bool light = get_current_theme() == QLatin1String("light");
    // The rule is tied to the object name, so the colour stays on the central widget and does not
    // spread to the tabs inside it.
    if (QWidget *central = centralWidget())
        central->setStyleSheet(QStringLiteral("QWidget#tabStripBackdrop { background: %1; }")
                                   .arg(light ? LIGHT_PALETTE.panel : DARK_PALETTE.panel));
}

void MainWindow::_on_about()
{
    show_info(this, QStringLiteral("О программе"),
              QStringLiteral("Vellumo v") + core::VERSION + QStringLiteral("\n\n") + MAKER_NAME + QLatin1Char('\n')
                  + MAKER_SITE);
}

void MainWindow::_on_check_updates() { run_manual_update_check(this); }

void MainWindow::resizeEvent(QResizeEvent *event) { QMainWindow::resizeEvent(event); }

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Acts only when the visible corner's size differs from its size hint. Once the bar has given
    // the corner its wanted size, further layout requests pass through, which keeps the resize
    // from repeating itself.
    if (watched == balance_widget && event->type() == QEvent::LayoutRequest && balance_widget->isVisible()
        && balance_widget->size() != balance_widget->sizeHint()) {
        // A resize of the bar to its own size is what makes it lay out its corner again.
        QMenuBar *bar = menuBar();
        QResizeEvent again(bar->size(), bar->size());
        QCoreApplication::sendEvent(bar, &again);
    }
    // The event is passed on, not swallowed, so balance_widget still handles its own layout
    // request.
    return QMainWindow::eventFilter(watched, event);
}

// ---- Send flow, balance, log-out, close --------------------------------------------------------

bool MainWindow::_open_order_flow()
{
    // Every refusal from here on returns false before anything is reset, so the order stays as it
    // was and the user can try again. True is returned only after send_dialog has reported
    // success.
    const std::optional<QString> folder = core::get_current_order_folder();
    if (!folder) {
        show_warning(this, QStringLiteral("Нет заказа"), QStringLiteral("Нет активного заказа. Сначала добавьте партию."));
        return false;
    }
    const core::Json manifest = core::load_manifest(folder);
    const auto items = manifest.find("items");
    // A missing entry, one that is not an array and an empty array are all treated as an order
    // without positions.
    if (items == manifest.end() || !items->is_array() || items->empty()) {
        show_warning(this, QStringLiteral("Пустой заказ"), QStringLiteral("В заказе нет позиций."));
        return false;
    }
    // Only a stored balance below zero asks the question: -150 does, while 0 or no stored record
    // goes straight on to the calculation. A debt does not block sending; answering Yes continues.
    if (const std::optional<core::BalanceRecord> b = core::load_balance(); b && b->balance < 0) {
        const QString text =
            QStringLiteral("У вас небольшая задолженность: ") + QString::number(b->balance)
            + QStringLiteral(
                " ₽.\nПожалуйста, пополните баланс.\n\nПродолжить отправку?");
        if (show_message(this, QMessageBox::Warning, QStringLiteral("Задолженность"), text, QMessageBox::Yes | QMessageBox::No)
            != QMessageBox::Yes)
            return false;
    }
    OrderCalcDialog calc(this, *folder, manifest);
    if (exec_dialog(calc) != QDialog::Accepted)
        return false;
    if (!send_dialog(this, *folder))
        return false;

    // Reached only after a successful send: the balance is reread, the rename tab is cleaned up
    // and then set to idle, and the banners of the other three order tabs are hidden.
    _refresh_balance();
    rename_tab->_cleanup_rename_after_send();
    rename_tab->_reset_to_idle();
    photo_tab->hide_add_banner();
    canvas_tab->hide_add_banner();
    big_order_tab->hide_add_banner();
    return true;
}

// Fills both labels from the stored record, or puts dashes in both when there is none. Despite its
// name it also serves every later refresh through _refresh_balance(), called by the timer and
// after a send.
void MainWindow::_load_balance_on_start()
{
    const std::optional<core::BalanceRecord> b = core::load_balance();
    if (!b) {
        label_fio->setText(QStringLiteral("—"));
        label_balance->setText(QStringLiteral("Ваш баланс: —"));
        return;
    }
    label_fio->setText(display_name(b->fio));
    label_balance->setText(QStringLiteral("Ваш баланс: ") + QString::number(b->balance) + QStringLiteral(" ₽"));
}

void MainWindow::_refresh_balance() { _load_balance_on_start(); }

void MainWindow::_on_topup_clicked() { open_balance_dialog(this); }

void MainWindow::_on_logout_clicked()
{
    if (!ask_yes_no(this, QStringLiteral("Выход из аккаунта"),
                    QStringLiteral("Вы уверены, что хотите выйти?\n\nЛокальные данные (галереи, кэш заказов) "
                                   "сохранятся и будут доступны при повторном входе."),
                    QMessageBox::No))
        return;
    // The account data is gone before the login dialog opens, so cancelling that dialog cannot
    // lead back to the old session; the program exits instead.
    core::clear_client_data();

    RegisterDialog dialog;
    dialog.stack->setCurrentIndex(1);
    if (exec_dialog(dialog) != QDialog::Accepted) {
        show_info(this, QStringLiteral("Выход"),
                  QStringLiteral("Без входа приложение не может работать.\nПриложение будет закрыто."));
        request_exit(0);
        return;
    }

    // This window's close clean-ups run before the new window's construction clean-ups, but the
    // window itself closes only once the new one is on screen, so the application never sees its
    // last window close in between.
    _close_handling();
    // The new window's clean-ups may run behind a box of their own, whose modality covers only
    // the new window: this one takes no clicks meanwhile.
    setEnabled(false);
    auto *next = new MainWindow();
    // The new window has no parent, so this attribute is what frees it when it is closed.
    next->setAttribute(Qt::WA_DeleteOnClose);
    next->show();
    _new_window = next;
    setAttribute(Qt::WA_DeleteOnClose);
    // closeEvent() finds _close_handled already set, so the clean-ups are not repeated and cannot
    // touch what the new window has begun.
    close();
}

void MainWindow::_close_handling()
{
    if (_close_handled)
        return;
    // Set before the work and not after it, so that a second call arriving while the clean-ups run
    // returns at once.
    _close_handled = true;
    // Stopped ahead of the clean-ups so that no balance refresh arrives during them or afterwards,
    // while a replacement window is being built.
    if (_balance_timer)
        _balance_timer->stop();
    try {
        // Only the tab in front has its splitter saved. Both panes must be wider than zero: 400
        // and 600 are stored, while 1000 and 0, a collapsed pane, leave the earlier setting in
        // place.
        if (QSplitter *splitter = splitter_of(tabs ? tabs->currentWidget() : nullptr)) {
            const QList<int> sizes = splitter->sizes();
            if (sizes.size() == 2 && sizes.at(0) > 0 && sizes.at(1) > 0)
                core::set_splitter_sizes(sizes);
        }
    } catch (const std::exception &e) {
        // A failure to store the sizes is only logged, so the clean-ups below still run.
        core::log_line(QStringLiteral("closeEvent"), QStringLiteral("splitter save error: ") + QString::fromUtf8(e.what()));
    }
    _run_cleanups(QStringLiteral("closeEvent"));
}

// Two flags are needed. _cleaning refuses a close during this window's clean-ups, when
// _close_handled may already be true. Once they are over, _close_handled lets the window close
// even if a file job is running, as the old window must after log-out.
void MainWindow::closeEvent(QCloseEvent *event)
{
    // The title bar's close is held off by a file job's modal box, a close from code is not: it
    // would have the clean-ups remove what a worker still writes, or close the window in the middle
    // of its own clean-ups. It is refused; the user closes the window once the job is done.
    if (_cleaning || (!_close_handled && JobProgress::running())) {
        event->ignore();
        return;
    }
    // On an ordinary close this does the saving and clean-ups before the base class accepts the
    // event; after log-out it returns at once.
    _close_handling();
    QMainWindow::closeEvent(event);
}

} // namespace ui

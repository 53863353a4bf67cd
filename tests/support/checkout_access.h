/*
 * Static forwarders that let a widget test read the controls of two order dialogs and the orders
 * tab, and call the send dialog's handlers by hand. The widget getters return plain pointers, to
 * be used only while the dialog or tab lives. The worker slot and the order list come back as
 * references, so a change made through them changes the screen's own state.
 */
#pragma once
// Test access to the checkout screens: the cost dialog, the send dialog and the my-orders tab.
// Header only, for the widget tests.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

#include "ui/order_calc_dialog.h"
#include "ui/order_send_dialog.h"
#include "ui/orders_sync.h"
#include "ui/orders_tab.h"

namespace ui {

class OrderCalcDialogTestAccess {
public:
    static QLabel *total_label(OrderCalcDialog &d) { return d.total_label; }
    static QPushButton *btn_send(OrderCalcDialog &d) { return d.btn_send; }
    static QPushButton *btn_cancel(OrderCalcDialog &d) { return d.btn_cancel; }
};

class OrderSendDialogTestAccess {
public:
    static QLineEdit *order_name_edit(OrderSendDialog &d) { return d.order_name_edit; }
    static QPlainTextEdit *comment_edit(OrderSendDialog &d) { return d.comment_edit; }
    static QLabel *info_label(OrderSendDialog &d) { return d.info_label; }
    static QProgressBar *progress(OrderSendDialog &d) { return d.progress; }
    static QLabel *status_label(OrderSendDialog &d) { return d.status_label; }
    static QPushButton *btn_send(OrderSendDialog &d) { return d.btn_send; }
    static QPushButton *btn_cancel(OrderSendDialog &d) { return d.btn_cancel; }
    static WorkerSlot<OrderUploadWorker> &worker(OrderSendDialog &d) { return d.worker; }
    // This and the three forwarders below call the dialog's handlers directly, so a test can go
    // through progress, failure, success or a missing answer without making an upload report it.
    static void on_progress(OrderSendDialog &d, const QString &stage, qint64 done, qint64 total)
    {
        d._on_progress(stage, done, total);
    }
    static void on_error(OrderSendDialog &d, const QString &msg) { d._on_error(msg); }
    static void on_success(OrderSendDialog &d, const core::Json &result) { d._on_success(result); }
    static void on_unanswered(OrderSendDialog &d, const QString &msg, const core::SentOrder &sent = {})
    {
        d._on_unanswered(msg, sent);
    }
};

class OrdersTabTestAccess {
public:
    // The list itself, not a copy. A QList tells nobody when it changes, so the table does not
    // follow an edit by itself.
    static QList<core::Json> &orders(OrdersTab &t) { return t.orders; }
    static QComboBox *period_combo(OrdersTab &t) { return t.period_combo; }
    static QComboBox *format_combo(OrdersTab &t) { return t.format_combo; }
    static QLabel *summary_label(OrdersTab &t) { return t.summary_label; }
    static QTableWidget *table(OrdersTab &t) { return t.table; }
    static QLabel *empty_label(OrdersTab &t) { return t.empty_label; }
    // A sync is under way or asked for.
    static bool syncing(OrdersTab &t) { return t._sync->running(); }
};

} // namespace ui

#pragma once
// Sending an order: the send dialog with its name and comment fields, the order summary, the
// client and balance checks, and the upload worker that runs the chunked upload in its own thread.
#include <QDialog>
#include <QList>
#include <QString>
#include <QThread>
#include <optional>

#include "core/json_io.h"
#include "core/uploader.h"
#include "ui/worker.h"

class QCloseEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace ui {

// One upload of an order folder. Parentless; it deletes itself once its thread has finished and is
// never destroyed while it runs. Emits progress steps, then exactly one of finished_ok,
// finished_err and finished_unanswered.
class OrderUploadWorker : public QThread {
    Q_OBJECT
public:
    OrderUploadWorker(const QString &order_folder_path, const QString &client_id, const QString &fio,
                      const core::Json &order_info);

    const QString order_folder_path;
    const QString client_id;
    const QString fio;
    const core::Json order_info; // the manifest with order_name and comment

Q_SIGNALS:
    // stage: "archive", "split", "upload" or "finish", with the values the upload reports.
    void progress(const QString &stage, qint64 done, qint64 total);
    void finished_ok(const core::Json &result); // the finish reply
    void finished_err(const QString &msg);      // the upload error's own text
    // The finish went out unanswered and the history does not show the order (or cannot be read):
    // the transport's text and what identifies the order if the service stored it after all.
    void finished_unanswered(const QString &msg, const core::SentOrder &sent);

protected:
    void run() override;
};

class OrderSendDialog : public QDialog {
    Q_OBJECT
public:
    // order_info is the folder's manifest; without it the manifest is read from the folder.
    OrderSendDialog(QWidget *parent, const QString &order_folder_path,
                    const std::optional<core::Json> &order_info = std::nullopt);

    // True once an upload has succeeded.
    bool sent_ok() const;
    // A byte count as format_size writes it.
    static QString _fmt_size(qint64 bytes_);

    // Refused ("Идёт отправка") while an upload runs.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private Q_SLOTS:
    void _start_upload();
    void _on_progress(const QString &stage, qint64 done, qint64 total);
    void _on_success(const core::Json &result);
    void _on_error(const QString &msg);
    void _on_unanswered(const QString &msg, const core::SentOrder &sent);

private:
    friend class OrderSendDialogTestAccess;

    QString order_folder_path;
    std::optional<core::Json> client_data; // read once, at construction
    core::Json order_info;
    WorkerSlot<OrderUploadWorker> worker; // the latest attempt; empty once it has gone

    QLineEdit *order_name_edit = nullptr;
    QPlainTextEdit *comment_edit = nullptr;
    QLabel *info_label = nullptr;
    QProgressBar *progress = nullptr;
    QLabel *status_label = nullptr;
    QPushButton *btn_cancel = nullptr;
    QPushButton *btn_send = nullptr;

    void _build_ui();
    void _update_info();
    bool _upload_running() const;
    void _restore_buttons();
    // A send that ended without an accepted order: status in red, the dialog ready for a retry.
    void _show_retry(const QString &status);
    // That look with the status of no answer, and the box that the lab may hold the order.
    void _show_unanswered(const QString &detail);

    // The sends of this order folder whose finish got no answer, kept for the program's run so
    // that a retry, also from a new dialog, first asks the service whether it holds one.
    QList<core::SentOrder> &_unanswered() const;

    bool _sent_ok = false;
};

// Checks the order folder and its items, then runs the send dialog; true only when the order was
// sent. Without a folder the active order folder is used.
bool open_order_send_dialog(QWidget *parent, const std::optional<QString> &order_folder_path = std::nullopt);

} // namespace ui

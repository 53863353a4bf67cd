/*
 * Takes one order folder from a form to an accepted order on the service. open_order_send_dialog
 * checks the folder and runs the dialog; _start_upload then checks the client, earlier unanswered
 * sends and the balance before it hands the folder and manifest to an OrderUploadWorker. The
 * worker's signals lead back into the dialog's slots, which end either in _on_success, where the
 * folder is removed and the dialog accepted, or in a retry state with the dialog still open.
 * Unanswered sends are kept outside the dialog, keyed by folder, and a retry asks the service
 * about them before it uploads again.
 */
#include "ui/order_send_dialog.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/balance.h"
#include "core/client_config.h"
#include "core/formatters.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/uploader.h"
#include "ui/app_gate.h"
#include "ui/message.h"
#include "ui/style.h"

namespace ui {
namespace {

// Shared by _build_ui and _restore_buttons, so the button gets back exactly the caption it started
// with.
const QString SEND_TEXT = QStringLiteral("📤 Отправить заказ");
const QString FIELD_LABEL_STYLE = QStringLiteral("font-size: 11pt; padding: 4px 0;");

// Text as itself; a number or other value in its JSON form; empty for null.
QString _text(const core::Json &v)
{
    if (v.is_string())
        return core::jstr(v);
    if (v.is_null())
        return QString();
    // A numeric id 123 becomes the text 123. The replace handler substitutes invalid UTF-8, where
    // the default one would throw.
    return QString::fromStdString(v.dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

// A blank field is stored as null, not as an empty string: "  Лето " gives "Лето", while three
// spaces give null.
core::Json _trimmed_or_null(const QString &text)
{
    const QString t = text.trimmed();
    return t.isEmpty() ? core::Json() : core::Json(core::s8(t));
}

// Per order folder: the sends whose finish went out unanswered. The dialog may be closed and a
// new one opened on the same order; what may already be at the lab must not be forgotten then.
QHash<QString, QList<core::SentOrder>> &_unanswered_sends()
{
    // Lives until the program ends and is not written to disk. Nothing locks it, so only the
    // interface thread may use it; the worker passes its SentOrder over by signal instead.
    static QHash<QString, QList<core::SentOrder>> sends;
    return sends;
}

// Different spellings of one path must give one key, or a retry would miss the earlier sends:
// "orders/a/" and "orders/./a" both end as the same absolute path. Links are not resolved.
QString _folder_key(const QString &folder) { return QDir::cleanPath(QFileInfo(folder).absoluteFilePath()); }

// k × done / max(total, 1), cut toward zero.
int _share(int k, qint64 done, qint64 total) { return int(double(k) * double(done) / double(qMax<qint64>(total, 1))); }

} // namespace

// ---- Worker ------------------------------------------------------------------------------------

OrderUploadWorker::OrderUploadWorker(const QString &order_folder_path_, const QString &client_id_, const QString &fio_,
                                     const core::Json &order_info_)
    : QThread(nullptr), order_folder_path(order_folder_path_), client_id(client_id_), fio(fio_), order_info(order_info_)
{
    // Registered before any signal is emitted, so that a queued delivery to the dialog's thread
    // can copy these argument types.
    qRegisterMetaType<core::Json>();
    qRegisterMetaType<core::SentOrder>();
}

// Runs in the worker's own thread and must not touch widgets: what the upload returns or throws
// leaves here as a signal.
void OrderUploadWorker::run()
{
    // The order numbers before the send: an order the service stores without answering the
    // finish is the one that was not among them.
    const std::optional<QStringList> known = core::history_order_ids(client_id);
    try {
        const core::Json reply = core::upload_order_from_folder(order_folder_path, client_id, fio, order_info,
                                                                [this](const QString &stage, qint64 done, qint64 total) {
                                                                    Q_EMIT progress(stage, done, total);
                                                                });
        Q_EMIT finished_ok(reply);
    } catch (const core::FinishUnansweredError &e) {
        // value() throws on anything but an object, and a throw inside this handler would not
        // reach the catch clauses below it. A manifest of another shape therefore gives nulls.
        const bool info = order_info.is_object();
        const core::SentOrder sent{known, info ? order_info.value("order_name", core::Json()) : core::Json(),
                                   info ? order_info.value("price_total", core::Json()) : core::Json(), e.archive_bytes};
        // The service may have stored the order although its answer got lost, so the history is
        // asked at once. Only Yes counts as proof; No and Unknown both leave the send unanswered.
        const core::HeldOrder held = core::held_order(client_id, {sent});
        if (held.held == core::Held::Yes) {
            core::log_err(core::tagged(QStringLiteral("FINISH"),
                                       QStringLiteral("заказ найден в истории: ") + core::_json_line(held.reply)));
            // From here a found order looks like an answered finish: the same last stage, then the
            // reply from the history in place of the missing one.
            Q_EMIT progress(QStringLiteral("finish"), 1, 1);
            Q_EMIT finished_ok(held.reply);
        } else {
            Q_EMIT finished_unanswered(QString::fromUtf8(e.what()), sent);
        }
    } catch (const std::exception &e) {
        Q_EMIT finished_err(QString::fromUtf8(e.what()));
    } catch (...) {
        Q_EMIT finished_err(QStringLiteral("unknown error"));
    }
}

// ---- Dialog: form and upload start -------------------------------------------------------------

OrderSendDialog::OrderSendDialog(QWidget *parent, const QString &folder, const std::optional<core::Json> &info)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Отправка заказа"));
    setMinimumWidth(540);
    setModal(true);
    // The folder and client data must be set before _build_ui, whose last step, _update_info,
    // reads both.
    order_folder_path = folder;
    client_data = core::load_client_data();
    order_info = info ? *info : core::load_manifest(folder);
    _build_ui();
}

void OrderSendDialog::_build_ui()
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(14);
    layout->setContentsMargins(24, 24, 24, 24);

    auto *title = new QLabel(QStringLiteral("📤 Отправка заказа на сервер"));
    set_heading_font(title, 14);
    layout->addWidget(title);

    auto *name_label = new QLabel(QStringLiteral("Имя заказа (необязательно):"));
    name_label->setStyleSheet(FIELD_LABEL_STYLE);
    layout->addWidget(name_label);
    order_name_edit = new QLineEdit();
    order_name_edit->setPlaceholderText(QStringLiteral("Например, Лето в деревне / Школа №3 Москва"));
    // Input past 200 characters is cut off; the comment field below sets no such limit.
    order_name_edit->setMaxLength(200);
    order_name_edit->setStyleSheet(QStringLiteral("QLineEdit { background:#252525; color:#f0f0f0; border:1px solid "
                                                  "#3a3a3a; border-radius:4px; padding:8px 10px; font-size:11pt; }"));
    layout->addWidget(order_name_edit);

    auto *comment_label = new QLabel(QStringLiteral("Комментарий к заказу (необязательно):"));
    comment_label->setStyleSheet(FIELD_LABEL_STYLE);
    layout->addWidget(comment_label);
    comment_edit = new QPlainTextEdit();
    comment_edit->setPlaceholderText(
        QStringLiteral("Например, пожалуйста, сделайте побыстрее, отправьте уже вчера, посмотрите цвет..."));
    comment_edit->setMaximumHeight(90);
    // Tab moves on to the buttons, so the dialog is done with the keyboard alone.
    comment_edit->setTabChangesFocus(true);
    comment_edit->setStyleSheet(QStringLiteral("QPlainTextEdit { background:#252525; color:#f0f0f0; border:1px solid "
                                               "#3a3a3a; border-radius:4px; padding:8px 10px; font-size:11pt; }"));
    layout->addWidget(comment_edit);

    info_label = new QLabel();
    // _update_info builds this text with tags, so each outside value put into it has to be escaped
    // there.
    info_label->setTextFormat(Qt::RichText);
    info_label->setWordWrap(true);
    layout->addWidget(info_label);

    progress = new QProgressBar();
    // One percent scale covers the whole send; _on_progress gives each stage its own stretch of
    // it.
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(true);
    progress->setFixedHeight(28);
    layout->addWidget(progress);

    status_label = new QLabel(QStringLiteral("Готов к отправке"));
    // _on_success writes the service's order id here; as plain text, markup in it is shown and not
    // interpreted.
    status_label->setTextFormat(Qt::PlainText);
    status_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(status_label);
    layout->addSpacing(8);

    auto *row = new QHBoxLayout();
    row->addStretch();
    btn_cancel = new QPushButton(QStringLiteral("Отмена"));
    btn_cancel->setMinimumHeight(34);
    btn_cancel->setMinimumWidth(120);
    // Goes to the overridden reject, so Cancel obeys the same refusal during an upload as Esc
    // does.
    connect(btn_cancel, &QPushButton::clicked, this, &OrderSendDialog::reject);
    row->addWidget(btn_cancel);
    btn_send = new QPushButton(SEND_TEXT);
    // Enter in the name field sends the order; in the comment field it only starts a new line.
    btn_send->setDefault(true);
    btn_send->setMinimumHeight(34);
    btn_send->setMinimumWidth(190);
    apply_button_class(btn_send, QStringLiteral("primary"));
    connect(btn_send, &QPushButton::clicked, this, &OrderSendDialog::_start_upload);
    row->addWidget(btn_send);
    layout->addLayout(row);

    _update_info();
}

void OrderSendDialog::_update_info()
{
    core::ManifestSummary s;
    try {
        // A summary that fails leaves default values and the dialog usable. These figures are for
        // display: _start_upload reads the price on its own.
        s = core::get_manifest_summary(order_folder_path);
    } catch (...) {
        s = core::ManifestSummary{};
    }
    QString client;
    if (!client_data || !client_data->is_object() || client_data->empty()) {
        client = QStringLiteral("— (нет регистрации)");
    } else {
        const auto fio = client_data->find("fio");
        // A missing fio shows a dash, a null one shows as empty text.
        client = fio == client_data->end() ? QStringLiteral("—") : _text(*fio);
    }
    // Bytes to megabytes by 1024 twice, with one decimal: 5242880 gives 5.0.
    const QString mb = QString::number(double(s.size_bytes) / 1024.0 / 1024.0, 'f', 1);
    // The name comes from the account; markup in it must show as typed.
    info_label->setText(QStringLiteral("<b>Клиент:</b> ") + client.toHtmlEscaped() + QStringLiteral("<br><b>Позиций:</b> ")
                        + QString::number(s.items_count) + QStringLiteral(" (книг: ") + QString::number(s.books)
                        + QStringLiteral(", фото: ") + QString::number(s.photos) + QStringLiteral(", холстов: ")
                        + QString::number(s.canvases) + QStringLiteral(")<br><b>Размер:</b> ") + mb
                        + QStringLiteral(" МБ<br><b>Сумма:</b> ") + QString::number(s.price_total) + QStringLiteral(" руб"));
}

// Undoes the locking in _start_upload when a check stops the send before a worker exists. After a
// failed send _show_retry does this with its own caption.
void OrderSendDialog::_restore_buttons()
{
    btn_cancel->setEnabled(true);
    btn_send->setEnabled(true);
    btn_send->setText(SEND_TEXT);
}

// The checks run in a fixed order, and each one that fails shows its box and returns. The worker
// is created only after the last, so a refused send leaves the folder as it was.
void OrderSendDialog::_start_upload()
{
    if (_upload_running())
        return;
    // Locked before the first check. Every later return that leaves the dialog open must unlock
    // the buttons, through _restore_buttons or _show_retry, or the user could neither send nor
    // cancel.
    btn_cancel->setEnabled(false);
    btn_send->setEnabled(false);
    btn_send->setText(QStringLiteral("Отправка..."));
    progress->setValue(0);
    status_label->setText(QStringLiteral("Подготовка..."));

    if (!client_data || !client_data->is_object() || client_data->empty()) {
        show_error(this, QStringLiteral("Ошибка"), QStringLiteral("Нет данных клиента. Зарегистрируйтесь заново."));
        _restore_buttons();
        return;
    }
    const auto id_it = client_data->find("client_id");
    // A missing, null or empty id all end as empty text and are stopped below; a numeric id is
    // turned into its digits.
    const QString client_id = id_it == client_data->end() ? QString() : _text(*id_it);
    const auto fio_it = client_data->find("fio");
    // A missing or null name is sent as "client"; an empty string goes through unchanged.
    const QString fio = fio_it == client_data->end() || fio_it->is_null() ? QStringLiteral("client") : _text(*fio_it);
    if (client_id.isEmpty()) {
        show_error(this, QStringLiteral("Ошибка"), QStringLiteral("В client.json нет client_id"));
        _restore_buttons();
        return;
    }

    // An earlier send may have reached the lab without an answer: never send it a second time.
    if (!_unanswered().isEmpty()) {
        status_label->setText(QStringLiteral("Проверка заказов на сервере..."));
        // The whole list is passed, since each failed retry may have added another send that could
        // be the stored one.
        const core::HeldOrder held = core::held_order(client_id, _unanswered());
        if (held.held == core::Held::Yes) {
            // The order is already there, so this counts as the success of the earlier send:
            // nothing is uploaded, and the folder is cleaned up as usual.
            _on_success(held.reply);
            return;
        }
        if (held.held == core::Held::Unknown) {
            // Not knowing is no proof of absence, so the upload is held back. The list stays as it
            // is and the next try asks again.
            _show_unanswered(QStringLiteral("список заказов с сервера получить не удалось"));
            return;
        }
        // Only an order known to be absent gets here. Its entries stay in the list until some send
        // succeeds.
        status_label->setText(QStringLiteral("Подготовка..."));
    }

    const std::optional<core::BalanceRecord> balance = core::load_balance();
    if (!balance) {
        show_warning(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось загрузить баланс. Проверьте соединение."));
        _restore_buttons();
        return;
    }
    // No status, an empty one included, is a new client.
    const QString status = balance->status.isEmpty() ? QStringLiteral("new") : balance->status;
    // Read afresh from the folder, not from order_info. A total that json_int64 cannot give counts
    // as 0.
    const qint64 total = core::json_int64(core::load_manifest(order_folder_path)["price_total"]).value_or(0);
    // Only a "new" client must cover the price in advance: a balance of 500 against a total of 700
    // stops here, 700 against 700 passes, and with another status the two are not compared.
    if (status == QLatin1String("new") && balance->balance < total) {
        show_warning(this, QStringLiteral("Недостаточно средств"),
                     QStringLiteral("Ваш баланс: ") + QString::number(balance->balance)
                         + QStringLiteral(" ₽.\nСтоимость заказа: ") + QString::number(total)
                         + QStringLiteral(" ₽.\n\nПополните баланс и попробуйте снова."));
        _restore_buttons();
        return;
    }

    // Setting a key on an array or a string would throw, so any other shape is replaced by an
    // empty object first.
    if (!order_info.is_object() || order_info.empty())
        order_info = core::Json::object();
    // Both keys are set again on each attempt, so a retry carries the current text of the fields.
    // They change only the manifest in memory, not the file.
    order_info["order_name"] = _trimmed_or_null(order_name_edit->text());
    order_info["comment"] = _trimmed_or_null(comment_edit->toPlainText());

    // The worker keeps its own copies of these values, so later changes in the dialog cannot reach
    // a running upload.
    worker.set(new OrderUploadWorker(order_folder_path, client_id, fio, order_info));
    // All four signals are connected before start(), so that not even an early one is lost.
    worker.deliver(&OrderUploadWorker::progress, this, &OrderSendDialog::_on_progress);
    worker.deliver(&OrderUploadWorker::finished_ok, this, &OrderSendDialog::_on_success);
    worker.deliver(&OrderUploadWorker::finished_err, this, &OrderSendDialog::_on_error);
    worker.deliver(&OrderUploadWorker::finished_unanswered, this, &OrderSendDialog::_on_unanswered);
    worker.start();
}

// ---- Dialog: progress and outcome --------------------------------------------------------------

bool OrderSendDialog::sent_ok() const { return _sent_ok; }

QString OrderSendDialog::_fmt_size(qint64 bytes_) { return core::format_size(bytes_); }

// The lookup creates an empty list for a folder not seen before. Use the reference at once: a
// later insertion or removal in the hash can invalidate it.
QList<core::SentOrder> &OrderSendDialog::_unanswered() const { return _unanswered_sends()[_folder_key(order_folder_path)]; }

// The slot is empty before the first send and after the worker has gone, hence the test before the
// call.
bool OrderSendDialog::_upload_running() const { return worker && worker->isRunning(); }

// Archiving fills the bar from 0 to 40, splitting to 50, uploading to 95, and the finish stands at
// 98; 100 comes only from _on_success. An unknown stage changes nothing.
void OrderSendDialog::_on_progress(const QString &stage, qint64 done, qint64 total)
{
    if (stage == QLatin1String("archive")) {
        // 50 of 200 bytes gives 10. A total of 0 is divided as 1, so an empty archive stays at 0.
        progress->setValue(_share(40, done, total));
        status_label->setText(QStringLiteral("📦 Архивация: ") + _fmt_size(done) + QStringLiteral(" / ") + _fmt_size(total));
    } else if (stage == QLatin1String("split")) {
        // The bar shows the share of the whole send, the label that of this stage: 1 of 4 gives 42
        // on the bar and 25% in the text.
        progress->setValue(40 + _share(10, done, total));
        status_label->setText(QStringLiteral("✂️ Разбивка: ") + QString::number(_share(100, done, total))
                              + QLatin1Char('%'));
    } else if (stage == QLatin1String("upload") && total > 0 && done >= total) {
        // With the last part posted the lab puts the order together before it answers, which
        // takes minutes for a big one: the wait is the finish's, not the upload's.
        progress->setValue(98);
        status_label->setText(QStringLiteral("🔄 Финализация..."));
    } else if (stage == QLatin1String("upload")) {
        // Counts parts, not bytes: 3 of 9 gives 50 + 15 = 65.
        progress->setValue(50 + _share(45, done, total));
        status_label->setText(QStringLiteral("⬆️ Загрузка ") + QString::number(done) + QStringLiteral(" из ")
                              + QString::number(total));
    } else if (stage == QLatin1String("finish")) {
        progress->setValue(98);
        status_label->setText(QStringLiteral("🔄 Финализация..."));
    }
}

// Called for the worker's reply and also by _start_upload for an order found in the history, so it
// cannot rely on a worker having run.
void OrderSendDialog::_on_success(const core::Json &result)
{
    progress->setValue(100);
    // The type is tested before the lookup; a reply that is no object, or has no id or a null one,
    // shows "?" and still counts as sent.
    const auto id_it = result.is_object() ? result.find("order_id") : result.end();
    const QString order_id = result.is_object() && id_it != result.end() && !id_it->is_null() ? _text(*id_it)
                                                                                              : QStringLiteral("?");
    const qint64 size = result.is_object() && result.contains("size_bytes") ? core::json_int64(result["size_bytes"]).value_or(0)
                                                                            : 0;
    status_label->setText(QStringLiteral("✅ Заказ №") + order_id + QStringLiteral(" отправлен"));
    // The light page needs darker shades of the same green and red to be read.
    set_theme_style_sheet(status_label, QStringLiteral("color: #27ae60; font-weight: bold;"),
                          QStringLiteral("color: #1d7f46; font-weight: bold;"));
    // Forgotten as soon as the order is accepted: a later order in a folder of the same path must
    // not be matched against these sends.
    _unanswered_sends().remove(_folder_key(order_folder_path));
    // A big order takes seconds to remove: a worker does it behind its box while the dialog
    // repaints, and the box of the sent order comes once the folder is gone.
    try {
        // A folder already gone needs no removal, but the active-folder setting is still cleared.
        // An exception in this cleanup is dropped, because the order has been accepted whatever
        // happens to the local copy.
        if (core::lexists(order_folder_path))
            run_file_job(this, QStringLiteral("Очистка"), QStringLiteral("Удаление папки отправленного заказа..."),
                         [folder = order_folder_path](const core::FileProgress &p) { core::delete_order_folder(folder, p); });
        core::clear_current_order_folder();
    } catch (...) {
    }
    _sent_ok = true;
    show_info(this, QStringLiteral("Отправлено"),
              QStringLiteral("Заказ успешно отправлен!\n\nНомер заказа: ") + order_id + QStringLiteral("\nРазмер: ")
                  + _fmt_size(size));
    // accept is not overridden, so it closes the dialog even if the worker's thread is still
    // winding down, when reject would refuse.
    accept();
}

void OrderSendDialog::_show_retry(const QString &status)
{
    // A retry runs through all stages from the beginning, so the bar goes back to zero.
    progress->setValue(0);
    status_label->setText(status);
    set_theme_style_sheet(status_label, QStringLiteral("color: #e74c3c; font-weight: bold;"),
                          QStringLiteral("color: #c64133; font-weight: bold;"));
    btn_cancel->setEnabled(true);
    btn_send->setEnabled(true);
    btn_send->setText(QStringLiteral("📤 Повторить"));
}

void OrderSendDialog::_on_error(const QString &msg)
{
    // The retry state is set before the box opens, so the dialog behind it is ready once the box
    // is closed.
    _show_retry(QStringLiteral("❌ Ошибка отправки"));
    show_error(this, QStringLiteral("Ошибка отправки"), QStringLiteral("Не удалось отправить заказ:\n\n") + msg);
}

void OrderSendDialog::_on_unanswered(const QString &msg, const core::SentOrder &sent)
{
    // Stored before the warning appears, so the send is remembered whatever the user does next,
    // closing the dialog included.
    _unanswered().append(sent);
    _show_unanswered(msg);
}

// Serves both a finish that has just gone unanswered and a retry whose history check gave Unknown;
// detail closes the message with the reason.
void OrderSendDialog::_show_unanswered(const QString &detail)
{
    _show_retry(QStringLiteral("⚠️ Нет ответа сервера"));
    show_warning(this, QStringLiteral("Нет ответа сервера"),
                 QStringLiteral("Заказ передан на сервер, но ответа о его приёме не пришло.\n\n"
                                "Лаборатория могла получить заказ. Прежде чем отправлять его снова, "
                                "проверьте вкладку «Мои заказы».\n\n"
                                "Папка заказа сохранена. «Повторить» сначала проверит, есть ли заказ на "
                                "сервере, и отправит его заново, только если его там нет.\n\n"
                                "Подробности: ")
                     + detail);
}

void OrderSendDialog::reject()
{
    // Closing now would take away the receiver of the worker's outcome, and an unanswered send
    // would not be recorded.
    if (_upload_running()) {
        show_warning(this, QStringLiteral("Идёт отправка"), QStringLiteral("Дождитесь завершения отправки."));
        return;
    }
    QDialog::reject();
}

void OrderSendDialog::closeEvent(QCloseEvent *event)
{
    if (_upload_running()) {
        show_warning(this, QStringLiteral("Идёт отправка"), QStringLiteral("Дождитесь завершения отправки."));
        // An ignored close event leaves the window open.
        event->ignore();
        return;
    }
    // QDialog closes a visible dialog through the virtual reject, so its test is made once more on
    // the way.
    QDialog::closeEvent(event);
}

// ---- Entry -------------------------------------------------------------------------------------

bool open_order_send_dialog(QWidget *parent, const std::optional<QString> &order_folder_path)
{
    // Only an absent argument falls back to the active folder; an empty string given by the caller
    // is refused below.
    const std::optional<QString> folder = order_folder_path ? order_folder_path : core::get_current_order_folder();
    if (!folder || folder->isEmpty()) {
        show_warning(parent, QStringLiteral("Нет заказа"), QStringLiteral("Нет активного заказа. Сначала добавьте партию."));
        return false;
    }
    if (!QFileInfo::exists(*folder)) {
        show_warning(parent, QStringLiteral("Папка заказа не найдена"),
                     QStringLiteral("Папка ") + *folder + QStringLiteral(" не существует."));
        return false;
    }
    const core::Json manifest = core::load_manifest(*folder);
    const auto items = manifest.find("items");
    // A missing list, a value of another type and an empty list are all treated as an order
    // without items.
    if (items == manifest.end() || !items->is_array() || items->empty()) {
        show_warning(parent, QStringLiteral("Пустой заказ"), QStringLiteral("В заказе нет позиций."));
        return false;
    }
    // The worker is parentless and deletes itself, so the dialog may go when the call ends.
    OrderSendDialog dialog(parent, *folder, manifest);
    // Blocks until the dialog closes; uploads, retries and the cleanup all happen inside this
    // call.
    exec_dialog(dialog);
    // Asks for the upload's success, not the dialog's result code; cancelling after failed tries
    // gives false.
    return dialog.sent_ok();
}

} // namespace ui

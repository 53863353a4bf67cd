#pragma once
// The two device dialogs of the account gate and the progress dialog of a self-update.
#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

class QButtonGroup;
class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace ui {

// One computer bound to the account as the service lists it: (hwid, hostname); empty means absent.
using DeviceEntry = QPair<QString, QString>;
using DeviceEntries = QList<DeviceEntry>;

// The administrator's contact number shown when this computer no longer matches its binding.
inline const QString ADMIN_CONTACT_PHONE = QStringLiteral("+7 (900) 000-00-00");

// "first 6…last 6" for identifiers over 14 characters, "—" for an empty one.
QString mask_hwid(const QString &hwid);

// Lists the bound computers and lets the user pick one to unbind; calls no service.
class HwidLimitDialog : public QDialog {
    Q_OBJECT
public:
    explicit HwidLimitDialog(const DeviceEntries &hwids = {}, QWidget *parent = nullptr);

    // The chosen computer's identifier; set only when "Отвязать выбранное" accepts.
    std::optional<QString> selected_hwid;

    QPushButton *btn_cancel = nullptr;
    QPushButton *btn_unbind = nullptr;
    const QList<QRadioButton *> &radios() const { return _radios; }

private Q_SLOTS:
    void _do_unbind();

private:
    DeviceEntries _hwids;
    QButtonGroup *_group = nullptr;
    QList<QRadioButton *> _radios;
};

// Tells the user that this computer no longer matches its binding; one button, "Закрыть".
class HwidMismatchDialog : public QDialog {
    Q_OBJECT
public:
    explicit HwidMismatchDialog(QWidget *parent = nullptr);

    QPushButton *btn_close = nullptr;
    QLabel *contact_label = nullptr;
};

// Download and installation progress of an update. It cannot be closed by the user in any way;
// the update flow hides it.
class UpdateProgressDialog : public QDialog {
    Q_OBJECT
public:
    explicit UpdateProgressDialog(const QString &version, QWidget *parent = nullptr, bool mandatory = false);

    // done of total bytes; nothing happens when total is 0 or less.
    void set_progress(qint64 done, qint64 total);
    void set_status(const QString &text);

    bool mandatory = false;
    QProgressBar *progress = nullptr;
    QLabel *status = nullptr;
    QLabel *header = nullptr;

public Q_SLOTS:
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;
};

} // namespace ui

#pragma once
// The top-up dialog: how to put money on the account, with a place for the payment QR code.
#include <QDialog>

namespace ui {

class BalanceDialog : public QDialog {
    Q_OBJECT
public:
    explicit BalanceDialog(QWidget *parent = nullptr);

private:
    void _build_ui();
};

// Runs a BalanceDialog modally; true however it was closed.
bool open_balance_dialog(QWidget *parent = nullptr);

} // namespace ui

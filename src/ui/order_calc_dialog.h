#pragma once
// The order cost dialog: every manifest item in up to four sections (photobooks, photo prints,
// canvases, bulk packages) and the order's total, which it writes back into the manifest as it
// opens. Only its send button accepts it.
#include <QDialog>
#include <QString>
#include <optional>

#include "core/formatters.h"
#include "core/json_io.h"

class QGroupBox;
class QLabel;
class QPushButton;

namespace ui {

class OrderCalcDialog : public QDialog {
    Q_OBJECT
public:
    // order_info is the folder's manifest; without it the manifest is read from the folder.
    OrderCalcDialog(QWidget *parent, const QString &order_folder_path,
                    const std::optional<core::Json> &order_info = std::nullopt);

    QString order_folder_path;
    core::Json order_info; // carries the recomputed price_total

private Q_SLOTS:
    void _on_send();

private:
    friend class OrderCalcDialogTestAccess;

    // format_price with its defaults; "—" for a value it cannot show.
    static QString _fmt_price(const core::DisplayNumber &value);
    // The Russian noun form for n; the many form when n is no count.
    static QString _plural(const core::DisplayNumber &n, const QString &one, const QString &few, const QString &many);

    QLabel *total_label = nullptr;
    QPushButton *btn_cancel = nullptr; // rejects
    QPushButton *btn_send = nullptr;   // accepts, once the total is whole and on disk

    void _build_ui();
    // Sums the item totals, shows the sum and writes it into the manifest.
    void _update_calc();
    // Writes order_info into the folder; the reason of a failure goes to _save_error.
    bool _save_manifest();

    QGroupBox *_build_books_section();
    QGroupBox *_build_photos_section();
    QGroupBox *_build_canvases_section();
    QGroupBox *_build_sad_section();

    QString _total_problem; // why the items give no whole-rouble total; empty when they do
    bool _saved = false;    // the recomputed total is in the manifest file
    QString _save_error;
};

} // namespace ui

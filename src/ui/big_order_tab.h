#pragma once
// The bulk order tab: an establishment's tree of groups, pupils and formats copied straight into
// a batch of the active order, shown as photos and sums by format, listed as a content list and
// handed over to the order or sent.
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "core/photo_package.h"
#include "ui/tab_base.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace ui {

class BigOrderTabUI;
class FolderPulseButton;
class PulseButton;

class BigOrderTab : public BaseTab {
    Q_OBJECT
    friend class BigOrderTabUI;
    friend class BigOrderTabTestAccess;

public:
    explicit BigOrderTab(QWidget *parent = nullptr);
    ~BigOrderTab() override;

    // The main window's banner calls; this tab has no banner.
    void show_add_banner() {}
    void hide_add_banner() {}

protected:
    QWidget *_build_content_area() override;
    QString _build_hint_text() override;
    void _build_idle_content(QVBoxLayout *layout) override;
    void _build_options_zone() override;
    void _build_floating_buttons() override;

private Q_SLOTS:
    void _on_choose_folder();
    void _on_add_to_order();
    void _on_send();
    void _on_export_list();
    void _on_clear();

private:
    void _reset_to_idle();
    void _refresh_preview();
    // Writes the batch into the order and forgets it; false when the flow must stop there.
    bool _put_batch_into_order();
    // Empties packages, root_folder and batch_dir, and the count of failed copies.
    void _forget_batch();
    // The five buttons the mode switcher hides as a group.
    QList<QWidget *> _buttons() const;

    // Batch state. packages holds only what is in the batch folder once the copy ran.
    QList<core::PhotoPackage> packages;
    std::optional<QString> root_folder;
    std::optional<QString> order_folder;
    std::optional<QString> batch_dir;
    QString mode = MODE_IDLE;
    qint64 _failed_copies = 0; // photos of the batch that could not be copied
    bool _busy = false;        // an intake's box is up and lets events through

    std::unique_ptr<BigOrderTabUI> ui;

    QTableWidget *table = nullptr;
    QLabel *total_label = nullptr;
    PulseButton *btn_add = nullptr;
    PulseButton *btn_send = nullptr;
    QPushButton *btn_export = nullptr;
    QPushButton *btn_clear = nullptr;
    FolderPulseButton *btn_format_big_order = nullptr;
};

} // namespace ui

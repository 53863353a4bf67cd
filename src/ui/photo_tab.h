#pragma once
// The photo print tab: JPEG files by print format with a paper and a mount, a running total, and
// the batch handed over into the pending order.
#include <QMap>
#include <QString>
#include <memory>

#include "core/photo_order.h"
#include "ui/print_tab_base.h"

class QButtonGroup;
class QLabel;
class QRadioButton;

namespace ui {

class PhotoTabUI;

// The loader of this tab's thumbnails.
using _PhotoTabThumbnailLoader = PrintThumbnailLoader;

class PhotoTab : public PrintTabBase {
    Q_OBJECT
    friend class PhotoTabUI;
    friend class PhotoTabTestAccess;

public:
    // Folder icon colour per format; others get DEFAULT_COLOR.
    static inline const QMap<QString, QString> FORMAT_COLORS = {
        {QStringLiteral("10x15"), QStringLiteral("#1473e6")},
        {QStringLiteral("15x20"), QStringLiteral("#2ea043")},
        {QStringLiteral("20x30"), QStringLiteral("#e67e22")},
        {QStringLiteral("30x45"), QStringLiteral("#8e44ad")},
    };

    explicit PhotoTab(QWidget *parent = nullptr);
    ~PhotoTab() override;

protected:
    void _build_options_zone() override;
    void _build_floating_buttons() override;
    QString _build_hint_text() override;

    QList<GroupSource> _group_sources() const override;
    void _add_files(const QString &fmt, const QStringList &files, bool trial) override;
    std::function<void()> _save_draft_job() const override;
    void _show_totals() override { _update_total(); }
    bool _batch_empty() const override { return order.is_empty(); }
    std::function<bool(const core::FileProgress &)> _save_job() const override;
    void _do_send_cleanup(JobProgress &job) override;
    void _on_clear_all() override;

    void _update_total();
    void _on_paper_changed();
    void _on_material_changed();

    core::PhotoOrder order;
    std::unique_ptr<PhotoTabUI> ui;

    QRadioButton *rb_glossy = nullptr;
    QRadioButton *rb_lustre = nullptr;
    QButtonGroup *paper_group = nullptr;
    QRadioButton *rb_none = nullptr;
    QRadioButton *rb_foam = nullptr;
    QRadioButton *rb_plastic = nullptr;
    QRadioButton *rb_vinyl = nullptr;
    QButtonGroup *material_group = nullptr;
    QLabel *total_label = nullptr;
    PulseButton *btn_add_order = nullptr;
    PulseButton *btn_send_print = nullptr;
    QPushButton *btn_clear_all = nullptr;
};

} // namespace ui

#pragma once
// The canvas tab: JPEG files by canvas format, one canvas each, listed with their prices in the
// right-hand panel and handed over into the pending order.
#include <QMap>
#include <QString>
#include <memory>

#include "core/canvas_order.h"
#include "ui/print_tab_base.h"

class QFontMetrics;
class QLabel;
class QListWidget;

namespace ui {

class CanvasTabUI;

// The loader of this tab's thumbnails.
using _CanvasThumbnailLoader = PrintThumbnailLoader;

// A position line shortened to room pixels: the folder's name (length characters from name_at)
// loses its middle, the rest stays whole. A line that fits comes back as it is.
QString fit_position_line(const QString &line, int name_at, int name_length, const QFontMetrics &fm, int room);

class CanvasTab : public PrintTabBase {
    Q_OBJECT
    friend class CanvasTabUI;
    friend class CanvasTabTestAccess;

public:
    // Folder icon colour per format; others get DEFAULT_COLOR.
    static inline const QMap<QString, QString> FORMAT_COLORS = {
        {QStringLiteral("A5"), QStringLiteral("#1473e6")},
        {QStringLiteral("A4"), QStringLiteral("#2ea043")},
        {QStringLiteral("A3"), QStringLiteral("#e67e22")},
        {QStringLiteral("A2"), QStringLiteral("#8e44ad")},
    };

    explicit CanvasTab(QWidget *parent = nullptr);
    ~CanvasTab() override;

protected:
    void _build_options_zone() override;
    void _build_floating_buttons() override;
    QString _build_hint_text() override;

    QList<GroupSource> _group_sources() const override;
    void _add_files(const QString &fmt, const QStringList &files, bool trial) override;
    std::function<void()> _save_draft_job() const override;
    void _show_totals() override { _refresh_positions_list(); }
    bool _batch_empty() const override { return order.is_empty(); }
    std::function<bool(const core::FileProgress &)> _save_job() const override;
    void _do_send_cleanup(JobProgress &job) override;
    void _on_clear_all() override;

    // Rewrites the positions list and the total from the order.
    void _refresh_positions_list();

    core::CanvasOrder order;
    std::unique_ptr<CanvasTabUI> ui;

    QListWidget *positions_list = nullptr;
    QLabel *total_label = nullptr;
    PulseButton *btn_add = nullptr;
    PulseButton *btn_print = nullptr;
    QPushButton *btn_clear_all = nullptr;
};

} // namespace ui

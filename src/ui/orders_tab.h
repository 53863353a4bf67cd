#pragma once
// The my-orders tab: the signed-in client's order history from the per-account cache, refreshed
// from the service, as a table with a summary, period and format filters and a details row per
// opened order. The sync runs in a worker (OrdersSync); its history is shown in the GUI thread.
#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include "core/formatters.h"
#include "core/json_io.h"

class QComboBox;
class QLabel;
class QTableWidget;

namespace ui {

class OrdersSync;

class OrdersTab : public QWidget {
    Q_OBJECT
public:
    explicit OrdersTab(QWidget *parent = nullptr);

    // Syncs with the service, as the refresh button does.
    void refresh();

private:
    friend class OrdersTabTestAccess;

    QList<core::Json> orders;    // the history entries, in the service's order
    QSet<QString> expanded_rows; // toggle keys (_row_key) of the orders whose details are open

    QComboBox *period_combo = nullptr; // "all", "day", "month", "year"
    QComboBox *format_combo = nullptr; // "" or a photobook format key
    QLabel *summary_label = nullptr;
    QTableWidget *table = nullptr;
    QLabel *empty_label = nullptr;
    OrdersSync *_sync = nullptr;

    // The key that opens and closes an order's details: its order_id as JSON (so 5 and "5"
    // differ), or the whole entry for an order without one.
    static QString _row_key(const core::Json &order);
    static QString _plural(const core::DisplayNumber &n, const QString &one, const QString &few, const QString &many);
    static QString _format_order_summary(const core::Json &items);

private Q_SLOTS:
    void _sync_with_server();
    void _apply_filters();
    void _on_cell_clicked(int row, int col);

private:
    void _build_ui();
    void _load_from_cache();
    // Takes the orders of a history record; an unusable record gives none.
    void _take_history(const core::Json &history);
    // The history a sync brought, shown as the sync used to show it.
    void _on_synced(const core::Json &history);
    QList<core::Json> _filtered_orders() const;
    void _render_table();
    void _add_order_row(const core::Json &order);
    void _add_details_row(const core::Json &order);
};

// "—" for null and 0, else format_price ("12 345 ₽").
QString _fmt_price(const core::DisplayNumber &value);
// The photobook format's label ("21×21"), the key itself when unknown, "—" when empty.
QString _fmt_format(const core::Json &fmt);
// &, <, > and " as entities; empty for an empty value.
QString _escape(const core::Json &s);

} // namespace ui

#pragma once
// The galleries tab: the list of galleries with their cards on the left, the selected gallery's
// thumbnails in the middle, its products, client text and orders on the right. The local
// thumbnails, the grid's icons (GalleryIconLoader) and the order polling (GallerySync) run in
// worker threads; publication runs in the GUI thread.
#include <QHash>
#include <QList>
#include <QModelIndex>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWidget>
#include <optional>
#include <tuple>
#include <list>
#include <memory>

#include "core/json_io.h"
#include "ui/gallery_sync.h"
#include "ui/worker.h"

class QCheckBox;
class QCloseEvent;
class QDoubleSpinBox;
class QLabel;
class QListView;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSplitter;
class QTextEdit;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace ui {

class GalleryIconLoader;
class PhotoDelegate;
class PhotoModel;

extern const QHash<QString, QString> SYNC_STATUS_COLORS;
extern const QString COLLAPSE_HEADER_QSS;
extern const QString PRICE_SPIN_QSS;
inline constexpr int MAX_GALLERY_DAYS = 10;
extern const QString SHARE_URL_TEMPLATE;
extern const QString GALLERY_CARD_QSS;
extern const QString CLIENT_INFO_PLACEHOLDER;
inline constexpr int SHARE_TOKEN_LENGTH = 10;
extern const QString SHARE_TOKEN_ALPHABET;

// Bar and days-label colour of a card for a percentage of 0 to 100.
QString _progress_color(int percent);
// "⏱ Осталось N день/дня/дней", or "⏱ Истекла" at 0 or fewer days.
QString _days_text(int days);
// length characters drawn from SHARE_TOKEN_ALPHABET by the system's secure generator.
QString generate_token(int length = SHARE_TOKEN_LENGTH);

// Makes one gallery's local thumbnails. Held through a WorkerSlot; stop() ends it once the photos
// being decoded are done, and those waiting for memory give up at once. Emits exactly one of
// finished_ok, finished_incomplete and failed.
class ThumbsWorker : public QThread {
    Q_OBJECT
public:
    ThumbsWorker(const QString &name, const QString &source_folder, QObject *parent = nullptr);
    void stop()
    {
        requestInterruption();
        _stop.request_stop();
    }

Q_SIGNALS:
    void finished_ok(const QString &name);
    // The run ended but some of its total photos got no thumbnail: missing holds one
    // "name — reason" line each, in the folder's order.
    void finished_incomplete(const QString &name, int total, const QStringList &missing);
    void failed(const QString &name, const QString &error);

protected:
    void run() override;

private:
    QString _name;
    QString _source_folder;
    std::stop_source _stop;
};

class GalleryTab : public QWidget {
    Q_OBJECT
public:
    explicit GalleryTab(QWidget *parent = nullptr);
    ~GalleryTab() override;

    QList<core::Json> get_selected_products() const;
    QString get_client_info() const;
    void set_sync_status(const QString &status);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    friend class GalleryTabTestAccess;
    using ProductField = std::tuple<QString, QString, QCheckBox *, QDoubleSpinBox *>;

    void _build_ui();
    QWidget *_build_left_panel();
    QWidget *_build_center_panel();
    QWidget *_build_right_panel();
    QWidget *_build_info_zone();
    // A header button that shows or hides an indented body, collapsed at first.
    QWidget *_build_collapsed_block(const QString &title, QToolButton *&toggle, QWidget *&body, QVBoxLayout *&body_layout,
                                    void (GalleryTab::*on_toggled)());
    QWidget *_build_extension_requests_block();
    QWidget *_build_products_zone();
    QWidget *_build_client_info_zone();
    void _build_products();
    void _add_product_group(const QString &title, const QStringList &labels);
    QWidget *_build_orders_block();
    void _populate_galleries() {}

    QWidget *_build_gallery_card(const QString &name, const QString &end_date, int days_left);
    void _on_gallery_selected(QListWidgetItem *current, QListWidgetItem *_previous = nullptr);
    void _add_gallery_card(const QString &name, int days_left, const QString &source_folder = QString());
    void _cleanup_expired_galleries_ui();
    void _reload_gallery_list();
    void _load_saved_galleries();
    void _on_delete_active_gallery_clicked();
    void _restore_gallery_settings(const QString &name);
    QString _selected_name() const;

    // Starts filling the grid with the gallery's tiles; _on_thumbs_listed or _on_thumbs_unlisted follows.
    void _load_gallery_thumbs(const QString &name);
    void _on_thumbs_listed(const QString &name, int count);
    void _on_thumbs_unlisted(const QString &name, const QString &error);
    void _on_thumb_clicked(const QModelIndex &index);
    void _on_thumbs_ready(const QString &name);
    void _on_thumbs_failed(const QString &name, const QString &error);
    // Shown as a failed run is, naming the photos without a thumbnail; the grid shows the rest.
    void _on_thumbs_incomplete(const QString &name, int total, const QStringList &missing);
    // Publishes a gallery not yet on the service, or sends the changed details of one that is.
    void _on_share_clicked();
    core::Json _share_details(const QString &name, const QString &folder) const;
    void _publish_new_gallery(const QString &name);
    // The upload under its progress dialog; nothing when it failed (the error is shown).
    std::optional<core::Json> _upload_gallery(const core::Json &data, const QString &folder);
    // Keeps the published gallery in the store; false when it could not be kept.
    bool _store_published_gallery(const QString &name, const QString &token, const core::Json &result, const QString &folder);
    // Sends the changed details in a worker; _on_republished tells the outcome.
    void _republish_gallery(const QString &name, const QString &token);
    void _on_republished(const QString &name, const QString &token, const core::Json &data, bool ok, const QString &error);
    void _store_sent_details(const QString &name, const core::Json &data);
    void _on_create_gallery_clicked();
    // Copies the link; false when there is no clipboard to hold it.
    bool _copy_link(const QString &link);

    std::optional<int> _ask_extend_days();
    void _on_extend_gallery_clicked(const QString &name);
    void _on_requests_toggled();
    void _rebuild_requests(const std::shared_ptr<QStringList> &names);
    QWidget *_build_request_row(const QString &name, const std::shared_ptr<QStringList> &names);
    void _on_request_extend(const QString &name, const std::shared_ptr<QStringList> &names);
    void _on_request_decline(const QString &name, const std::shared_ptr<QStringList> &names);

    void _on_client_info_toggled();

    void _sync_all_galleries_orders();
    // Asks for the gallery's pass before those waiting; its results arrive through the slots below.
    void _sync_one_gallery(const QString &name, const QString &token);
    void _sync_current_gallery_orders();
    void _on_orders_fetched(const QString &name, const QString &token, const core::Json &orders);
    void _on_order_copied(const QString &key);
    void _on_order_pending(const QString &key, const core::Json &order);
    void _on_orders_failed(const QString &name, const QString &token, const QString &error);
    void _on_orders_toggled();
    void _refresh_orders_ui();
    QPushButton *_build_order_group_row(const core::Json &order_number, const QList<core::Json> &group_orders);
    void _on_order_group_clicked(const QList<core::Json> &group_orders, const QString &customer_name);
    // One order's own folder orders/<id> in the source folder (no row calls it).
    void _on_order_clicked(const core::Json &order);
    // Shows folder in the file manager when it exists inside source; otherwise says it is missing.
    void _open_inside(const QString &folder, const QString &source);
    void _stop_timers();

    // State, in the order the constructor sets it up.
    QList<ProductField> _product_fields;
    int _created_count = 0;
    QHash<QString, QString> _gallery_tokens;
    QStringList _token_order; // insertion order of _gallery_tokens, for the poll
    QHash<QString, QString> _gallery_folders;
    QSet<QString> _processed_orders; // order ids as their JSON text
    QHash<QString, core::Json> _pending_orders;
    QHash<QString, core::Json> _orders_cache; // token -> {"orders": [...]}
    QTimer *_orders_timer = nullptr;
    QTimer *_cleanup_timer = nullptr;
    // One slot per started worker: an earlier gallery's worker still reports while a newer runs.
    std::list<std::unique_ptr<WorkerSlot<ThumbsWorker>>> _thumbs_slots;
    QPointer<ThumbsWorker> _thumbs_worker; // the most recently started
    GalleryIconLoader *_icons = nullptr;
    GallerySync *_sync = nullptr;
    WorkerSlot<GalleryUpdateWorker> _update; // the details being sent; the share button waits for it
    // The listing's own hint is shown; a selection hides it, as it does the hint of a load done at once.
    bool _thumbs_hint_wanted = true;
    // While the stored galleries are listed, each card's selection waits for the last one.
    bool _listing_saved = false;

    QSplitter *splitter = nullptr;
    QWidget *left_panel = nullptr;
    QWidget *center_panel = nullptr;
    QWidget *right_panel = nullptr;

    QListWidget *gallery_list = nullptr;
    QLabel *gallery_empty_hint = nullptr;
    QPushButton *btn_create = nullptr;
    QPushButton *btn_delete_active = nullptr;

    QLabel *workspace_title = nullptr;
    QPushButton *btn_share = nullptr;
    PhotoModel *gallery_model = nullptr;
    QListView *gallery_view = nullptr;
    PhotoDelegate *gallery_delegate = nullptr;
    QLabel *center_hint = nullptr;

    QSplitter *right_splitter = nullptr;
    QWidget *info_zone = nullptr;
    QLabel *label_orders_count = nullptr;
    QLabel *label_sync_indicator = nullptr;
    QSplitter *bottom_splitter = nullptr;
    QWidget *products_zone = nullptr;
    QWidget *products_content = nullptr;
    QVBoxLayout *products_layout = nullptr;
    QWidget *client_info_zone = nullptr;
    QToolButton *client_info_toggle = nullptr;
    QTextEdit *client_info_edit = nullptr;

    QToolButton *requests_toggle = nullptr;
    QWidget *requests_body = nullptr;
    QVBoxLayout *requests_layout = nullptr;

    QToolButton *orders_toggle = nullptr;
    QWidget *orders_body = nullptr;
    QVBoxLayout *orders_layout = nullptr;
    QLabel *orders_empty_label = nullptr;
};

} // namespace ui

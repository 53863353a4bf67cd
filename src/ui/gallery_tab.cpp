/*
 * Runs the gallery tab: a list of gallery cards on the left, the selected gallery's thumbnails in
 * the middle, and its orders, prices and client text on the right. Selecting a card is the centre
 * of it: _on_gallery_selected loads the thumbnails, asks for an orders pass, redraws the orders
 * and fills the form from the stored record. Sharing sends the form to the service, as a new
 * publication or as an update depending on whether the gallery has a token. Slow work goes to
 * workers whose results come back as signals, and the maps from gallery name to token and folder
 * tie these parts together. The handlers use the icon loader and the sync queue, so both must
 * exist before the stored galleries are listed.
 */
#include "ui/gallery_tab.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <optional>
#include <cstdio>

#include "core/api.h"
#include "core/fs_util.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/log.h"
#include "platform/file_manager.h"
#include "ui/gallery_create_dialog.h"
#include "ui/gallery_icon_loader.h"
#include "ui/gallery_sync.h"
#include "ui/message.h"
#include "ui/photo_delegate.h"
#include "ui/photo_model.h"
#include "ui/style.h"
#include "ui/wheel_guard.h"

namespace gc = core::gallery_client;
using core::Json;

namespace ui {

// Keyed by the status words passed to set_sync_status; a word that is not here falls back to red
// there.
const QHash<QString, QString> SYNC_STATUS_COLORS = {
    {QStringLiteral("not_synced"), QStringLiteral("red")},
    {QStringLiteral("syncing"), QStringLiteral("#e6b800")},
    {QStringLiteral("synced"), QStringLiteral("#2ea043")},
};

const QString COLLAPSE_HEADER_QSS = QStringLiteral(
    "\n    QToolButton {\n        color: #999999;\n        font-weight: 600;\n        font-size: 10pt;\n"
    "        padding: 8px 10px;\n        border-radius: 6px;\n        text-align: left;\n    }\n"
    "    QToolButton:hover {\n        color: #f0f0f0;\n        background: #3a3a3a;\n    }\n");

const QString PRICE_SPIN_QSS = QStringLiteral(
    "QDoubleSpinBox { background-color: rgb(118, 118, 118); color: rgb(255, 255, 255); "
    "border: 1px solid #444444; border-radius: 4px; padding: 2px 4px; }\n"
    "QDoubleSpinBox:disabled { background-color: rgba(255, 255, 255, 0.1); color: rgb(255, 255, 255); }");

// The {token} part is replaced by the gallery's token. It serves an update, and a publication
// whose reply brings no link of its own.
const QString SHARE_URL_TEMPLATE = QStringLiteral("https://gallery.vellumo.ru/g/{token}");

const QString GALLERY_CARD_QSS = QStringLiteral(
    "QWidget#galleryCard { background: rgba(255, 255, 255, 0.06); border-radius: 6px; }\n"
    "QLabel { color: #f0f0f0; }\n"
    "QLabel#galleryDate { color: #999999; font-size: 9pt; }\n"
    "QPushButton#extendBtn { background: #3a3a3a; color: rgb(255, 255, 255); border: 1px solid #555555; "
    "border-radius: 4px; font-size: 12pt; font-weight: 600; padding: 0px; }\n"
    "QPushButton#extendBtn:hover { background: #4a4a4a; }\n"
    "QPushButton#extendBtn:pressed { background: #2a2a2a; }");

const QString CLIENT_INFO_PLACEHOLDER = QStringLiteral(
    "Например: Дорогие друзья, для фотокниги нужно выбрать 22 фото: 5 портретов и 15 других. Одно общее фото. "
    "Цена указана за фотокнигу 5 разворотов. Если вы хотите купить фотографии — сделайте два разных заказа: "
    "1 на фотокниги, 2 на фото. Спасибо!");

const QString SHARE_TOKEN_ALPHABET = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");

namespace {

// Light counterparts of the sheets above, whose colours are drawn for the dark theme.
const QString COLLAPSE_HEADER_QSS_LIGHT = QString(COLLAPSE_HEADER_QSS)
                                              .replace(QStringLiteral("#999999"), COLOR_TEXT_DIM_L)
                                              .replace(QStringLiteral("#f0f0f0"), COLOR_TEXT_L)
                                              .replace(QStringLiteral("#3a3a3a"), COLOR_BTN_L);
// White on the light grey of a checked field could not be read in either theme: the grey is darker,
// and an unchecked field shows its zero in the light theme's muted text.
const QString PRICE_SPIN_QSS_LIGHT =
    QString(PRICE_SPIN_QSS)
        .replace(QStringLiteral(
                     "QDoubleSpinBox:disabled { background-color: rgba(255, 255, 255, 0.1); color: rgb(255, 255, 255); }"),
                 QStringLiteral("QDoubleSpinBox:disabled { background-color: rgba(255, 255, 255, 0.1); color: ")
                     + COLOR_TEXT_MUTED_L + QStringLiteral("; }"));
// On the light list a card is a faint shade darker instead of lighter; the selected card, on the
// accent, writes all its texts in white in both themes.
const QString CARD_SELECTED_QSS = QStringLiteral("QWidget#galleryCard[selected=\"true\"] QLabel { color: #ffffff; }\n");
// Built by replacing exact pieces of the dark sheet. A piece that no longer matches is left as it
// is without any error, so a change to a colour rule above must be repeated in the search text
// here. The constants of this file are initialised from top to bottom, so the sheets it is made
// from have to stay above it.
const QString GALLERY_CARD_QSS_LIGHT = QString(GALLERY_CARD_QSS)
                                           .replace(QStringLiteral("rgba(255, 255, 255, 0.06)"),
                                                    QStringLiteral("rgba(0, 0, 0, 10)"))
                                           .replace(QStringLiteral("QLabel { color: #f0f0f0; }"),
                                                    QStringLiteral("QLabel { color: ") + COLOR_TEXT_L + QStringLiteral("; }"))
                                           .replace(QStringLiteral("color: #999999"),
                                                    QStringLiteral("color: ") + COLOR_TEXT_DIM_L)
                                       + CARD_SELECTED_QSS;

// The days colours a shade darker, for the light list.
QString _progress_color_light(const QString &colour)
{
    // Compares with the very strings _progress_color returns: green and amber have their own
    // darker shade, and anything else is taken for red. A colour changed there must be changed
    // here too, or the light theme shows it as red.
    if (colour == QLatin1String("#4caf50"))
        return QStringLiteral("#347737");
    if (colour == QLatin1String("#ffc107"))
        return QStringLiteral("#856404");
    return QStringLiteral("#c2352b");
}

const QString DELETE_BTN_QSS = QStringLiteral(
    "QPushButton { background: #3a1a1a; color: #ff6b6b; border: 1px solid #5a2a2a; border-radius: 4px; "
    "padding: 4px 8px; }\n"
    "QPushButton:hover { background: #5a2a2a; }\n"
    "QPushButton:disabled { background: #2a2a2a; color: #666666; border-color: #3a3a3a; }");

const QString ORDER_ROW_QSS = QStringLiteral(
    "QPushButton {  text-align: left;  background: transparent;  border: none;  color: #e0e0e0;  "
    "padding: 4px 6px;  font-size: 10pt;}QPushButton:hover {  background: #3a3a3a;  border-radius: 4px;}");
// Same replacement by exact text as for the other light sheets: the text colour and the hover
// background must be spelled here as in the dark sheet.
const QString ORDER_ROW_QSS_LIGHT =
    QString(ORDER_ROW_QSS).replace(QStringLiteral("#e0e0e0"), COLOR_TEXT_L).replace(QStringLiteral("#3a3a3a"), COLOR_BTN_L);

// Marks the card of the current item, so that its sheet writes it for the selection colour.
void _mark_selected_card(QListWidget *list)
{
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem *item = list->item(i);
        QWidget *card = list->itemWidget(item);
        // An unset property reads as false, so a fresh card that is not current is passed over as
        // well. Only cards whose mark really changes are styled again, at most two when the
        // selection moves from one card to another.
        if (!card || card->property("selected").toBool() == (item == list->currentItem()))
            continue;
        card->setProperty("selected", item == list->currentItem());
        QList<QWidget *> marked = card->findChildren<QWidget *>();
        marked.append(card);
        // Qt does not look at a sheet's property selectors again when a property changes. The card
        // and each widget in it are unpolished and polished, since the rule for the selected card
        // colours the labels inside it and not the card itself.
        for (QWidget *w : std::as_const(marked)) {
            w->style()->unpolish(w);
            w->style()->polish(w);
        }
    }
}

// A string gives its bare text, any other value its JSON text: "A-7" gives A-7 and 12 gives 12.
// _member_text differs, as it gives an empty text for a number.
QString _jtext(const Json &v) { return v.is_string() ? core::jstr(v) : QString::fromStdString(v.dump()); }

QString _member_text(const Json &obj, const char *key)
{
    // A value that is not an object, a missing member, null and a member that is not a string all
    // give an empty text. Callers can therefore test for empty alone, but cannot tell a missing
    // member from one of the wrong type.
    if (!obj.is_object())
        return {};
    const auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? QString() : (it->is_string() ? core::jstr(*it) : QString());
}

// True for a real folder (not a link) with anything in it: removing it is work worth a box.
bool _has_entries(const QString &dir)
{
    if (dir.isEmpty())
        return false;
    const std::optional<QList<core::DirEntry>> entries = core::list_dir(QFile::encodeName(dir));
    return entries && !entries->isEmpty();
}

// Drops the expired galleries. Their thumbnails and cached orders can be thousands of files: with
// any there, they go in a worker behind a box.
int _cleanup_expired(QWidget *parent)
{
    // The count of removed galleries comes back either way, and an exception from the direct call
    // is left to the caller, which logs it.
    if (!core::expired_galleries_have_files())
        return core::cleanup_expired_galleries();
    return run_file_job(parent, QStringLiteral("Очистка"), QStringLiteral("Удаление галерей с истёкшим сроком..."),
                        [](const core::FileProgress &progress) { return core::cleanup_expired_galleries(progress); });
}

// The gallery's thumbnail folder, empty when it cannot be made; its removal reports why.
QString _thumbs_dir_of(const QString &name)
{
    try {
        return core::thumbs_dir_for(name);
    } catch (const std::exception &) {
        return {};
    }
}

QString _error_text(const std::exception &e)
{
    // The two known error types carry a message of their own, which is used in place of what().
    // Other exceptions fall through to what(), read as UTF-8.
    if (const auto *g = dynamic_cast<const gc::GalleryError *>(&e))
        return g->message();
    if (const auto *u = dynamic_cast<const core::UserDirError *>(&e))
        return u->message();
    return QString::fromUtf8(e.what());
}

// Python's int() of a JSON value, where it has one.
std::optional<qint64> _to_int(const Json &v)
{
    // Booleans come first, as 1 and 0. Then 9 gives 9, 9.7 is cut to 9, and the text " 9 " is
    // trimmed and gives 9. The text "9.7" is no whole number and gives nothing, as do null, arrays
    // and objects.
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (const auto i = core::json_int64(v))
        return i;
    if (v.is_number_float())
        return qint64(std::trunc(v.get<double>()));
    if (v.is_string()) {
        bool ok = false;
        const qint64 n = core::jstr(v).trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

std::optional<double> _to_double(const Json &v)
{
    // Takes a price as a number, a boolean or a text: "350.50" gives 350.5. A text that does not
    // parse, or parses to an infinity or NaN, gives nothing, so it cannot spoil a sum.
    if (v.is_number())
        return v.get<double>();
    if (v.is_boolean())
        return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        bool ok = false;
        const double d = core::jstr(v).trimmed().toDouble(&ok);
        if (ok && std::isfinite(d))
            return d;
    }
    return std::nullopt;
}

QString _amount(double v)
{
    // Whole amounts are written without a fraction: 1500.0 gives 1500, while 99.5 gives 99.5. The
    // bound keeps the cast to a 64-bit integer in range; larger amounts take the general format
    // below.
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        return QString::number(qint64(v));
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

QToolButton *_collapse_header(const QString &text, bool expanded)
{
    // Sets the arrow for the starting state only. The caller connects the button, shows or hides
    // the body and turns the arrow, and must give the body a starting visibility that agrees with
    // expanded.
    auto *b = new QToolButton;
    b->setText(text);
    b->setCheckable(true);
    b->setChecked(expanded);
    b->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setCursor(Qt::PointingHandCursor);
    set_theme_style_sheet(b, COLLAPSE_HEADER_QSS, COLLAPSE_HEADER_QSS_LIGHT);
    return b;
}

// Takes every item out of a layout; widgets go by deferred deletion.
void _empty_layout(QVBoxLayout *layout)
{
    while (layout->count() > 0) {
        QLayoutItem *item = layout->takeAt(0);
        if (QWidget *w = item->widget()) {
            // The widget may hold the button whose click led here: a request row's own button
            // rebuilds the list it stands in. Deleting it at once would destroy the sender, and
            // the name its handler captured, in the middle of the call. Hiding it first keeps it
            // off the screen until the deferred deletion.
            w->hide();
            w->deleteLater();
        }
        // takeAt hands the item over to the caller. The item and its widget are separate objects,
        // so both have to be disposed of.
        delete item;
    }
}

// Photos named in a box, one "name — reason" line each. A box fits a screen: the longest names
// are cut in the middle, a long list after its start.
QString _photo_lines(const QStringList &photos)
{
    constexpr int SHOWN_MAX = 15, NAME_CHARS = 60;
    QStringList lines;
    for (const QString &line : photos.mid(0, SHOWN_MAX)) {
        // Each line must contain the dash, since both halves are cut at its position. The last
        // dash is taken, so a file name with a dash of its own stays whole.
        const qsizetype dash = line.lastIndexOf(QStringLiteral(" — "));
        QString file = line.left(dash);
        // A name over 60 characters becomes its first 40, an ellipsis and its last 19, which makes
        // 60 again and keeps the suffix in sight.
        if (file.size() > NAME_CHARS)
            file = file.left(NAME_CHARS - 20) + QStringLiteral("…") + file.right(19);
        lines << file + line.mid(dash);
    }
    // With 18 photos, 15 are named and the last line says that 3 more follow.
    if (photos.size() > SHOWN_MAX)
        lines << QStringLiteral("… и ещё %1").arg(photos.size() - SHOWN_MAX);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

QString _progress_color(int percent)
{
    // 51 and above is green, 20 to 50 amber, below 20 red. _progress_color_light relies on these
    // same strings.
    if (percent > 50)
        return QStringLiteral("#4caf50");
    if (percent >= 20)
        return QStringLiteral("#ffc107");
    return QStringLiteral("#f44336");
}

QString _days_text(int days)
{
    // Zero counts as expired, the same as a negative number.
    if (days <= 0)
        return QStringLiteral("⏱ Истекла");
    const int d10 = days % 10;
    const int d100 = days % 100;
    QString word = QStringLiteral("дней");
    // Russian picks the noun by the last digit, except for 11 to 14. So 21 takes the form of one,
    // 22 to 24 the form of few, and 5, 11, 12 and 112 the form of many; the last two digits of 112
    // are 12, which is why both remainders are needed.
    if (d10 == 1 && d100 != 11)
        word = QStringLiteral("день");
    else if (d10 >= 2 && d10 <= 4 && !(d100 >= 12 && d100 <= 14))
        word = QStringLiteral("дня");
    return QStringLiteral("⏱ Осталось %1 %2").arg(days).arg(word);
}

QString generate_token(int length)
{
    QString out;
    // Each character is drawn on its own from the system's random source, and bounded keeps the
    // index below the alphabet's size. A length of zero or less gives an empty text.
    for (int i = 0; i < length; ++i)
        out += SHARE_TOKEN_ALPHABET[int(QRandomGenerator::system()->bounded(quint32(SHARE_TOKEN_ALPHABET.size())))];
    return out;
}

// ---- worker ----

ThumbsWorker::ThumbsWorker(const QString &name, const QString &source_folder, QObject *parent)
    : QThread(parent), _name(name), _source_folder(source_folder)
{
}

void ThumbsWorker::run()
{
    // Ends in one of three signals: all thumbnails made, some missing, or an exception. An
    // exception must not leave run, as nothing above it in the thread would catch it.
    try {
        gc::ThumbsReport report;
        gc::save_thumbs_locally(
            _name, _source_folder, {}, nullptr, _stop.get_token(), &report);
        if (report.missing.isEmpty()) {
            Q_EMIT finished_ok(_name);
            return;
        }
        QStringList missing;
        // Each entry is a name, a spaced dash and a reason, the form _photo_lines takes apart
        // again when the warning is shown.
        for (const gc::MissingThumb &m : report.missing)
            missing << m.name + QStringLiteral(" — ") + m.reason;
        Q_EMIT finished_incomplete(_name, report.total, missing);
    } catch (const std::exception &e) {
        Q_EMIT failed(_name, _error_text(e));
    }
}

// ---- construction ----

GalleryTab::GalleryTab(QWidget *parent) : QWidget(parent)
{
    // The widgets come first, as the loader takes the view and its model. The loader and the sync
    // queue come next, since listing the stored galleries at the end selects one, which loads
    // icons and asks for orders.
    _build_ui();
    _icons = new GalleryIconLoader(gallery_view, gallery_model, this);
    connect(_icons, &GalleryIconLoader::listed, this, &GalleryTab::_on_thumbs_listed);
    connect(_icons, &GalleryIconLoader::failed, this, &GalleryTab::_on_thumbs_unlisted);
    _sync = new GallerySync(
        [this](const QString &name) -> std::optional<GalleryPass> {
            // Called when a pass is about to begin, not when it is asked for, so it sees the
            // token, folder and copied orders of that moment. A gallery without a token has no
            // orders to fetch and is skipped. The set of copied orders goes along by value, so the
            // worker never touches the tab's own set.
            const QString token = _gallery_tokens.value(name);
            if (token.isEmpty())
                return std::nullopt;
            return GalleryPass{name, token, _gallery_folders.value(name), _processed_orders};
        },
        this);
    connect(_sync, &GallerySync::fetched, this, &GalleryTab::_on_orders_fetched);
    connect(_sync, &GallerySync::copied, this, &GalleryTab::_on_order_copied);
    connect(_sync, &GallerySync::pending, this, &GalleryTab::_on_order_pending);
    connect(_sync, &GallerySync::failed, this, &GalleryTab::_on_orders_failed);
    _orders_timer = new QTimer(this);
    // Every minute the published galleries are polled for orders; every hour the expired ones are
    // removed.
    _orders_timer->setInterval(60000);
    connect(_orders_timer, &QTimer::timeout, this, &GalleryTab::_sync_all_galleries_orders);
    _orders_timer->start();
    _cleanup_timer = new QTimer(this);
    _cleanup_timer->setInterval(3600000);
    connect(_cleanup_timer, &QTimer::timeout, this, &GalleryTab::_cleanup_expired_galleries_ui);
    _cleanup_timer->start();
    // Done before the stored galleries are read. A failure is logged and the tab opens all the
    // same.
    try {
        core::migrate_legacy_if_needed();
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("gallery"), QStringLiteral("migrate_legacy error: ") + _error_text(e));
    }
    _load_saved_galleries();
}

GalleryTab::~GalleryTab()
{
    // The timers go first, so that neither can start a new pass or a removal while the workers are
    // being stopped.
    _stop_timers();
    // A pass still waiting for the service writes nothing once the tab has gone.
    _sync->stop_all();
    // A worker still making thumbnails stops after the photo at hand, and the tab waits for it,
    // so no thumbnail lands in an account folder after its tab has gone.
    for (const auto &slot : _thumbs_slots)
        if (slot->get())
            slot->get()->stop();
    // All workers were told to stop in the loop above, so they wind down side by side instead of
    // one after another. Each wait is bounded at 60 seconds.
    for (const auto &slot : _thumbs_slots)
        slot->wait(60000);
    _thumbs_slots.clear(); // retired: what they still send is dropped; they delete themselves
}

void GalleryTab::_stop_timers()
{
    if (_orders_timer)
        _orders_timer->stop();
    if (_cleanup_timer)
        _cleanup_timer->stop();
}

void GalleryTab::closeEvent(QCloseEvent *event)
{
    // Both timers are stopped on close, so polling does not go on in a closed tab; the destructor
    // stops them again, which does no harm.
    _stop_timers();
    QWidget::closeEvent(event);
}

void GalleryTab::_build_ui()
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    splitter = new QSplitter(Qt::Horizontal);
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(2);
    left_panel = _build_left_panel();
    splitter->addWidget(left_panel);
    center_panel = _build_center_panel();
    splitter->addWidget(center_panel);
    right_panel = _build_right_panel();
    splitter->addWidget(right_panel);
    // Spare width is shared 1 to 3 to 2, so the thumbnails gain most when the window grows. The
    // left panel stops at its maximum of 300 pixels.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    splitter->setStretchFactor(2, 2);
    splitter->setSizes({250, 700, 450});
    layout->addWidget(splitter);
}

QWidget *GalleryTab::_build_left_panel()
{
    auto *panel = new QWidget;
    panel->setMinimumWidth(200);
    panel->setMaximumWidth(300);
    auto *v = new QVBoxLayout(panel);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    auto *title = new QLabel(QStringLiteral("Галереи"));
    apply_label_class(title, QStringLiteral("title"));
    v->addWidget(title);
    gallery_list = new QListWidget;
    gallery_list->setMinimumHeight(120);
    gallery_list->setSpacing(2);
    // A card is laid into its item's text area: the sheet's item padding would take its height.
    gallery_list->setStyleSheet(QStringLiteral("QListView::item { padding: 0px; }"));
    // Runs before the connection below, so no selection made while the list is being filled here
    // reaches _on_gallery_selected.
    _populate_galleries();
    connect(gallery_list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem *cur, QListWidgetItem *prev) { _on_gallery_selected(cur, prev); });
    v->addWidget(gallery_list, 1);
    gallery_empty_hint = new QLabel(QStringLiteral("Галерей пока нет"));
    apply_label_class(gallery_empty_hint, QStringLiteral("status"));
    gallery_empty_hint->setAlignment(Qt::AlignCenter);
    gallery_empty_hint->hide();
    v->addWidget(gallery_empty_hint);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    btn_create = new QPushButton(QStringLiteral("➕ Создать"));
    btn_create->setCursor(Qt::PointingHandCursor);
    connect(btn_create, &QPushButton::clicked, this, &GalleryTab::_on_create_gallery_clicked);
    row->addWidget(btn_create, 1);
    btn_delete_active = new QPushButton(QStringLiteral("✖ Удалить активную"));
    btn_delete_active->setCursor(Qt::PointingHandCursor);
    btn_delete_active->setStyleSheet(DELETE_BTN_QSS);
    // Disabled until a gallery is selected; _on_gallery_selected switches it from then on.
    btn_delete_active->setEnabled(false);
    connect(btn_delete_active, &QPushButton::clicked, this, &GalleryTab::_on_delete_active_gallery_clicked);
    row->addWidget(btn_delete_active, 1);
    v->addLayout(row);
    // At least 200, and never so narrow that the buttons' texts are cut.
    panel->setMinimumWidth(std::min(300, std::max(200, panel->minimumSizeHint().width())));
    return panel;
}

QWidget *GalleryTab::_build_center_panel()
{
    auto *panel = new QWidget;
    auto *v = new QVBoxLayout(panel);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    workspace_title = new QLabel(QStringLiteral("Рабочее поле"));
    apply_label_class(workspace_title, QStringLiteral("title"));
    header->addWidget(workspace_title);
    header->addStretch(1);
    btn_share = new QPushButton(QStringLiteral("🔗 Поделиться"));
    btn_share->setCursor(Qt::PointingHandCursor);
    btn_share->setToolTip(QStringLiteral("Скопировать публичную ссылку на галерею"));
    apply_button_class(btn_share, QStringLiteral("secondary"));
    // Stays off until a gallery is selected. _on_share_clicked counts on it, as it takes the
    // gallery's name from the title above the grid.
    btn_share->setEnabled(false);
    connect(btn_share, &QPushButton::clicked, this, &GalleryTab::_on_share_clicked);
    header->addWidget(btn_share);
    v->addLayout(header);

    gallery_model = new PhotoModel(this);
    gallery_model->set_mode(LAYOUT_FLAT);
    gallery_view = new QListView;
    gallery_view->setModel(gallery_model);
    gallery_view->setViewMode(QListView::IconMode);
    gallery_view->setResizeMode(QListView::Adjust);
    gallery_view->setMovement(QListView::Static);
    gallery_view->setWrapping(true);
    gallery_view->setSpacing(6);
    gallery_view->setSelectionMode(QAbstractItemView::NoSelection);
    // Tells the view that all tiles have one size, so it need not measure each of them, which
    // matters with thousands of photos.
    gallery_view->setUniformItemSizes(true);
    gallery_view->setGridSize(QSize(TILE_W, TILE_H));
    gallery_view->setIconSize(QSize(TILE_W - 20, TILE_H - 40));
    gallery_delegate = new PhotoDelegate(gallery_view);
    gallery_view->setItemDelegate(gallery_delegate);
    connect(gallery_view, &QListView::clicked, this, &GalleryTab::_on_thumb_clicked);
    v->addWidget(gallery_view, 1);
    center_hint = new QLabel(QStringLiteral("Выберите галерею слева\nили создайте новую"));
    apply_label_class(center_hint, QStringLiteral("hint"));
    center_hint->setAlignment(Qt::AlignCenter);
    v->addWidget(center_hint);
    return panel;
}

QWidget *GalleryTab::_build_right_panel()
{
    auto *panel = new QWidget;
    panel->setMinimumWidth(350);
    auto *v = new QVBoxLayout(panel);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    right_splitter = new QSplitter(Qt::Vertical);
    right_splitter->setChildrenCollapsible(false);
    right_splitter->setHandleWidth(4);
    info_zone = _build_info_zone();
    right_splitter->addWidget(info_zone);
    bottom_splitter = new QSplitter(Qt::Vertical);
    bottom_splitter->setChildrenCollapsible(false);
    bottom_splitter->setHandleWidth(4);
    products_zone = _build_products_zone();
    bottom_splitter->addWidget(products_zone);
    client_info_zone = _build_client_info_zone();
    bottom_splitter->addWidget(client_info_zone);
    // Extra height goes to the products, and the client text keeps its own. The outer splitter
    // does the same for the products and client part against the info zone.
    bottom_splitter->setStretchFactor(0, 1);
    bottom_splitter->setStretchFactor(1, 0);
    bottom_splitter->setSizes({400, 200});
    right_splitter->addWidget(bottom_splitter);
    right_splitter->setStretchFactor(0, 0);
    right_splitter->setStretchFactor(1, 1);
    right_splitter->setSizes({200, 500});
    v->addWidget(right_splitter, 1);
    return panel;
}

QWidget *GalleryTab::_build_info_zone()
{
    auto *zone = new QWidget;
    auto *v = new QVBoxLayout(zone);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    auto *title = new QLabel(QStringLiteral("Инфо"));
    apply_label_class(title, QStringLiteral("title"));
    v->addWidget(title);
    label_orders_count = new QLabel(QStringLiteral("Количество заказов: 0"));
    apply_label_class(label_orders_count, QStringLiteral("stats"));
    v->addWidget(label_orders_count);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto *sync = new QLabel(QStringLiteral("Синхронизация:"));
    apply_label_class(sync, QStringLiteral("status"));
    row->addWidget(sync);
    label_sync_indicator = new QLabel(QStringLiteral("●"));
    label_sync_indicator->setToolTip(QStringLiteral("Не синхронизировано"));
    row->addWidget(label_sync_indicator);
    row->addStretch(1);
    v->addLayout(row);
    v->addWidget(_build_extension_requests_block());
    v->addWidget(_build_orders_block());
    v->addStretch(1);
    // Called last, because it writes to the indicator label made above.
    set_sync_status(QStringLiteral("not_synced"));
    return zone;
}

QWidget *GalleryTab::_build_products_zone()
{
    auto *zone = new QWidget;
    auto *v = new QVBoxLayout(zone);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    auto *title = new QLabel(QStringLiteral("Товары"));
    apply_label_class(title, QStringLiteral("title"));
    v->addWidget(title);
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::StyledPanel);
    products_content = new QWidget;
    products_layout = new QVBoxLayout(products_content);
    products_layout->setContentsMargins(8, 8, 8, 8);
    products_layout->setSpacing(4);
    _build_products();
    // Takes the spare height, so that collapsed groups close up at the top instead of spreading
    // over the area.
    products_layout->addStretch(1);
    // A wheel turn over the list scrolls it and leaves the prices as typed.
    guard_wheel(products_content);
    scroll->setWidget(products_content);
    v->addWidget(scroll, 1);
    return zone;
}

void GalleryTab::_build_products()
{
    // The group titles and size labels are data as well as text: they go into the stored products,
    // and _restore_gallery_settings finds a row by the exact pair. A renamed label no longer
    // matches the prices saved under its old name. The multiplication sign is part of the label.
    const QString x = QStringLiteral("×");
    const QStringList sizes = {"10" + x + "15", "15" + x + "20", "20" + x + "30", "30" + x + "45"};
    _add_product_group(QStringLiteral("Фотокниги"), {"21" + x + "21", "26" + x + "26", "19" + x + "27", "20" + x + "30"});
    _add_product_group(QStringLiteral("Фото"), QStringList{QStringLiteral("Электронная версия")} + sizes);
    _add_product_group(QStringLiteral("Фото на пластике"), sizes);
    _add_product_group(QStringLiteral("Фото на пенокартоне"), sizes);
    _add_product_group(QStringLiteral("Фотомагниты"), sizes);
    _add_product_group(QStringLiteral("Холсты"), {"A5", "A4", "A3", "A2"});
}

void GalleryTab::_add_product_group(const QString &title, const QStringList &labels)
{
    auto *group = new QWidget;
    auto *v = new QVBoxLayout(group);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    QToolButton *header = _collapse_header(title, true);
    v->addWidget(header);
    auto *body = new QWidget;
    auto *bv = new QVBoxLayout(body);
    bv->setContentsMargins(12, 0, 0, 0);
    bv->setSpacing(3);
    for (const QString &label : labels) {
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto *check = new QCheckBox(label);
        auto *spin = new QDoubleSpinBox;
        spin->setRange(0, 999999);
        spin->setDecimals(2);
        spin->setSingleStep(10);
        spin->setSuffix(QStringLiteral(" ₽"));
        spin->setValue(0);
        spin->setFixedWidth(100);
        // The price can be edited only while its box is ticked. It starts disabled to agree with
        // the unticked box, since toggled is sent on a change and not for the starting state.
        spin->setEnabled(false);
        set_theme_style_sheet(spin, PRICE_SPIN_QSS, PRICE_SPIN_QSS_LIGHT);
        connect(check, &QCheckBox::toggled, spin, &QWidget::setEnabled);
        row->addWidget(check);
        row->addStretch(1);
        row->addWidget(spin);
        bv->addLayout(row);
        // This list is the one link between the form and the data: get_selected_products reads it
        // and _restore_gallery_settings writes it.
        _product_fields.append({title, label, check, spin});
    }
    v->addWidget(body);
    // Listens to toggled, not clicked, so the body and the arrow also follow a change made from
    // code.
    connect(header, &QToolButton::toggled, this, [header, body](bool on) {
        body->setVisible(on);
        header->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    });
    products_layout->addWidget(group);
}

QWidget *GalleryTab::_build_client_info_zone()
{
    auto *zone = new QWidget;
    auto *v = new QVBoxLayout(zone);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    client_info_toggle = _collapse_header(QStringLiteral("Информация для клиентов"), false);
    connect(client_info_toggle, &QToolButton::clicked, this, &GalleryTab::_on_client_info_toggled);
    v->addWidget(client_info_toggle);
    client_info_edit = new QTextEdit;
    client_info_edit->setAcceptRichText(false);
    client_info_edit->setPlaceholderText(CLIENT_INFO_PLACEHOLDER);
    client_info_edit->setMinimumHeight(100);
    client_info_edit->setLineWrapMode(QTextEdit::WidgetWidth);
    client_info_edit->hide();
    v->addWidget(client_info_edit, 1);
    // Keeps the collapsed header at the top of its zone; the open editor takes the room instead.
    v->addStretch(0);
    return zone;
}

void GalleryTab::_on_client_info_toggled()
{
    const bool on = client_info_toggle->isChecked();
    client_info_edit->setVisible(on);
    client_info_toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
}

QString GalleryTab::get_client_info() const { return client_info_edit->toPlainText(); }

QList<Json> GalleryTab::get_selected_products() const
{
    QList<Json> out;
    for (const auto &[group, size, check, spin] : _product_fields) {
        // The tick decides, not the price: a ticked row at 0 is included and an unticked row with
        // a price is left out.
        if (!check->isChecked())
            continue;
        Json p = Json::object();
        p["group"] = core::s8(group);
        p["size"] = core::s8(size);
        p["price"] = spin->value();
        out.append(p);
    }
    return out;
}

void GalleryTab::set_sync_status(const QString &status)
{
    // An unknown status looks like "not_synced": red, with the matching tooltip set below.
    const QString colour = SYNC_STATUS_COLORS.value(status, QStringLiteral("red"));
    label_sync_indicator->setStyleSheet(QStringLiteral("color: %1; background: transparent; font-size: 14pt;").arg(colour));
    QString tip = QStringLiteral("Не синхронизировано");
    if (status == QLatin1String("syncing"))
        tip = QStringLiteral("Синхронизация…");
    else if (status == QLatin1String("synced"))
        tip = QStringLiteral("Синхронизировано");
    label_sync_indicator->setToolTip(tip);
}

// ---- list and cards ----

QWidget *GalleryTab::_build_gallery_card(const QString &name, const QString &end_date, int days_left)
{
    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("galleryCard"));
    set_theme_style_sheet(card, GALLERY_CARD_QSS + CARD_SELECTED_QSS, GALLERY_CARD_QSS_LIGHT);
    // A plain QWidget paints no background from a style sheet without this attribute, so the
    // card's shade and rounded corners would be missing.
    card->setAttribute(Qt::WA_StyledBackground);
    auto *v = new QVBoxLayout(card);
    v->setContentsMargins(8, 6, 6, 6);
    v->setSpacing(4);
    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(6);
    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    auto *name_label = new QLabel(name);
    // The name is typed by hand; as plain text, angle brackets in it are shown and not taken for
    // markup.
    name_label->setTextFormat(Qt::PlainText);
    name_label->setWordWrap(true);
    texts->addWidget(name_label);
    auto *date = new QLabel(end_date);
    date->setObjectName(QStringLiteral("galleryDate"));
    texts->addWidget(date);
    top->addLayout(texts, 1);
    auto *extend = new QPushButton(QStringLiteral("➕"));
    extend->setObjectName(QStringLiteral("extendBtn"));
    extend->setToolTip(QStringLiteral("Продлить галерею"));
    extend->setFixedSize(26, 26);
    extend->setCursor(Qt::PointingHandCursor);
    connect(extend, &QPushButton::clicked, this, [this, name] { _on_extend_gallery_clicked(name); });
    top->addWidget(extend, 0, Qt::AlignTop);
    v->addLayout(top);
    // The share of the longest lifetime that is left, rounded and held within 0 and 100. Half of
    // MAX_GALLERY_DAYS gives 50, which is still amber. An expired gallery gives 0 and one with
    // more days than the maximum a full bar.
    const int percent = int(std::clamp(std::nearbyint(days_left * 100.0 / MAX_GALLERY_DAYS), 0.0, 100.0));
    const QString colour = _progress_color(percent);
    auto *bar = new QProgressBar;
    bar->setRange(0, 100);
    bar->setValue(percent);
    bar->setTextVisible(false);
    bar->setFixedHeight(5);
    bar->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255, 255, 255, 0.1); border: none; border-radius: 2px; }"
                                      "QProgressBar::chunk { background: %1; border-radius: 2px; }")
                           .arg(colour));
    v->addWidget(bar);
    auto *days = new QLabel(_days_text(days_left));
    // A sheet set on the label itself wins over the card's. The rule for the selected card is
    // therefore added here too, or the text would keep its days colour on the accent background.
    const QString days_sheet = QStringLiteral("QLabel { color: %1; font-size: 9pt; background: transparent; }\n")
                               + CARD_SELECTED_QSS;
    set_theme_style_sheet(days, days_sheet.arg(colour), days_sheet.arg(_progress_color_light(colour)));
    days->setToolTip(QStringLiteral("Осталось %1 из %2 дней").arg(days_left).arg(MAX_GALLERY_DAYS));
    v->addWidget(days);
    return card;
}

void GalleryTab::_add_gallery_card(const QString &name, int days_left, const QString &source_folder)
{
    // Kept for unpublished galleries as well, since sharing looks the folder up by name. An empty
    // folder is stored as empty and has the same effect as none.
    _gallery_folders.insert(name, source_folder);
    QWidget *card = _build_gallery_card(name, QStringLiteral("до %1 дн.").arg(days_left), days_left);
    auto *item = new QListWidgetItem(gallery_list);
    item->setData(Qt::UserRole, name);
    // The list sizes a row by its item and not by the widget placed in it, so without this hint
    // the card would be cut off.
    item->setSizeHint(card->sizeHint());
    gallery_list->setItemWidget(item, card);
    // The card is already in place, so the selection can mark it. The handler is then called
    // directly as well, so the new gallery is shown even if no change signal came. While stored
    // galleries are being listed, both calls return at once.
    gallery_list->setCurrentItem(item);
    _on_gallery_selected(item, nullptr);
    gallery_empty_hint->hide();
    ++_created_count;
}

QString GalleryTab::_selected_name() const
{
    // Gives an empty name when nothing is selected, which the callers read as no gallery.
    QListWidgetItem *item = gallery_list ? gallery_list->currentItem() : nullptr;
    return item ? item->data(Qt::UserRole).toString() : QString();
}

void GalleryTab::_on_gallery_selected(QListWidgetItem *current, QListWidgetItem *)
{
    // Selecting each stored gallery in turn would load every one of them; only the last counts.
    if (_listing_saved)
        return;
    const QString name = current ? current->data(Qt::UserRole).toString() : QString();
    _mark_selected_card(gallery_list);
    if (!name.isEmpty()) {
        workspace_title->setText(name);
        // The load raises _thumbs_hint_wanted, so the flag has to be lowered after it. The listing
        // arrives later from a worker, and an empty one then leaves the hint hidden after a plain
        // selection. When _on_thumbs_ready or _on_thumbs_incomplete loads again, the flag stays up
        // and the hint may show.
        _load_gallery_thumbs(name);
        center_hint->hide();
        _thumbs_hint_wanted = false;
    } else {
        workspace_title->setText(QStringLiteral("Рабочее поле"));
        _icons->clear();
        center_hint->setText(QStringLiteral("Выберите галерею слева\nили создайте новую"));
        center_hint->show();
    }
    // An update under way keeps the button disabled even when another gallery is selected; the
    // update's own handler enables it again.
    btn_share->setEnabled(!name.isEmpty() && !_update);
    if (!name.isEmpty())
        _sync_current_gallery_orders();
    // Draws what is already cached for this gallery, or the empty state. The pass just asked for
    // redraws the block when its orders arrive.
    _refresh_orders_ui();
    if (btn_delete_active)
        btn_delete_active->setEnabled(!name.isEmpty());
    // Overwrites the form with the stored record, so values entered for the gallery shown before
    // do not carry over to this one.
    if (!name.isEmpty())
        _restore_gallery_settings(name);
}

void GalleryTab::_reload_gallery_list()
{
    // The three maps are filled from the store again, so a removed gallery leaves no token behind
    // for the poll to find. The fetched orders and the set of copied ones stay, so a reload does
    // not copy orders a second time.
    gallery_list->clear();
    _gallery_tokens.clear();
    _token_order.clear();
    _gallery_folders.clear();
    _load_saved_galleries();
}

void GalleryTab::_load_saved_galleries()
{
    // Expired galleries go before the list is read, so they never get a card. If the removal
    // fails, that is logged and the list is still read.
    try {
        const int removed = _cleanup_expired(this);
        if (removed != 0)
            core::log_line(QStringLiteral("gallery"), QStringLiteral("cleanup_expired: %1").arg(removed));
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("gallery"), QStringLiteral("cleanup_expired error: ") + _error_text(e));
    }
    QList<Json> records;
    try {
        records = core::load_galleries();
    } catch (const std::exception &e) {
        // The per-account folder cannot be reached: show the list as empty rather than fail.
        core::log_line(QStringLiteral("gallery"), QStringLiteral("load_galleries error: ") + _error_text(e));
    }
    if (records.isEmpty()) {
        gallery_empty_hint->show();
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Each card added below becomes the current item, and this flag keeps _on_gallery_selected
    // from loading every gallery on the way. It must be lowered before the direct call after the
    // loop, or that call would do nothing as well.
    _listing_saved = true;
    for (const Json &r : records) {
        const QString name = _member_text(r, "name");
        if (name.isEmpty())
            continue;
        const QString token = _member_text(r, "token");
        if (!token.isEmpty()) {
            // The hash has no order, so _token_order keeps the order of the records for the poll.
            // A name met twice is listed once there, and its later token wins.
            if (!_gallery_tokens.contains(name))
                _token_order.append(name);
            _gallery_tokens.insert(name, token);
        }
        const QString folder = _member_text(r, "source_folder");
        if (!folder.isEmpty())
            _gallery_folders.insert(name, folder);
        std::optional<int> days_left;
        const QString expires = _member_text(r, "expires_at");
        if (!expires.isEmpty()) {
            if (const auto when = core::parse_offset_time(expires)) {
                // Only whole days count: 90000 seconds left give 1 day and 86399 give 0. A past
                // time is rounded down, so one second late gives -1, and the next line raises it
                // to 0.
                const qint64 secs = now.secsTo(*when);
                const qint64 days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
                days_left = int(std::max<qint64>(0, days));
            }
        }
        // Used when there is no expiry time, or one that cannot be parsed: the stored number of
        // days is shown instead. It may be a number or a text, and a missing or unreadable one
        // counts as 0. The clamp keeps the value well inside int before the cast.
        if (!days_left) {
            const auto d = r.find("days");
            const std::optional<qint64> n = d == r.end() ? std::nullopt : _to_int(*d);
            days_left = int(std::clamp<qint64>(n.value_or(0), -100000, 100000));
        }
        _add_gallery_card(name, *days_left, folder);
    }
    _listing_saved = false;
    gallery_empty_hint->hide();
    // The last card added is the current one, and it is handled now that the flag is down. This
    // comes before the poll, so its orders are asked for first.
    if (QListWidgetItem *item = gallery_list->currentItem())
        _on_gallery_selected(item, nullptr);
    // Listing them used to fetch every published gallery's orders; the poll does it now, in the
    // background, after the selected gallery's.
    _sync_all_galleries_orders();
}

void GalleryTab::_restore_gallery_settings(const QString &name)
{
    // Stays empty when the gallery has no stored record or the record cannot be read. The form is
    // then cleared: no client text, no ticks, all prices 0.
    std::optional<Json> record;
    try {
        if (!name.isEmpty())
            record = core::get_gallery(name);
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("restore_settings"), QStringLiteral("get_gallery: ") + _error_text(e));
    }
    QString info;
    if (record) {
        const auto it = record->find("client_info");
        if (it != record->end() && core::json_truthy(*it)) {
            if (it->is_string())
                info = core::jstr(*it);
            else
                core::log_line(QStringLiteral("restore_settings"), QStringLiteral("client_info: not text"));
        }
    }
    client_info_edit->setPlainText(info);

    QHash<QPair<QString, QString>, double> prices;
    if (record) {
        const auto it = record->find("products");
        if (it != record->end() && it->is_array()) {
            for (const Json &p : *it) {
                if (!p.is_object())
                    continue;
                // Rows are matched by group and size together, since one size occurs in several
                // groups. If a pair is stored twice, the later price wins; a pair with no row in
                // the form is ignored.
                const QPair<QString, QString> key{_member_text(p, "group"), _member_text(p, "size")};
                const auto price = p.find("price");
                double value = 0;
                // A missing, null, zero or unreadable price becomes 0, but the pair is still
                // entered, so the row comes back ticked.
                if (price != p.end() && core::json_truthy(*price))
                    value = _to_double(*price).value_or(0);
                prices.insert(key, value);
            }
        }
    }
    // Every row is written, matched or not, so ticks of the gallery shown before are taken off.
    // Setting the tick also enables or disables the price through the connection made with the
    // row, and the field holds a price within 0 to 999999.
    for (const auto &[group, size, check, spin] : std::as_const(_product_fields)) {
        const auto it = prices.constFind({group, size});
        check->setChecked(it != prices.constEnd());
        spin->setValue(it != prices.constEnd() ? *it : 0.0);
    }
}

void GalleryTab::_on_delete_active_gallery_clicked()
{
    QListWidgetItem *item = gallery_list->currentItem();
    if (!item)
        return;
    const QString name = item->data(Qt::UserRole).toString();
    if (name.isEmpty())
        return;
    const QString text = QStringLiteral("Вы точно хотите удалить активную галерею \"%1\"?\n\n"
                                        "Миниатюры, кэш заказов и данные о заказах будут удалены. Папка с исходниками "
                                        "и синхронизированные заказы в ней останутся.")
                             .arg(name);
    if (!ask_yes_no(this, QStringLiteral("Удалить галерею"), text, QMessageBox::No))
        return;
    // First of all the gallery leaves the sync queue. A pass still running could otherwise write
    // its orders cache again after the folder has been removed.
    _sync->forget(name);
    // take returns the token and drops it from the map in one step. The token is still needed
    // below for the cached orders, while the poll and the pass source no longer see the gallery.
    const QString token = _gallery_tokens.take(name);
    _token_order.removeAll(name);
    _gallery_folders.remove(name);
    if (!token.isEmpty()) {
        _orders_cache.remove(token);
        try {
            gc::clear_orders_cache(token);
        } catch (const std::exception &e) {
            core::log_line(QStringLiteral("delete_gallery"), QStringLiteral("clear_orders_cache: ") + _error_text(e));
        }
    }
    // The cached orders and the thumbnails can be thousands of files: with any there, both folders
    // go in a worker behind a box, the store is written between them as before.
    std::optional<JobProgress> box;
    if ((!token.isEmpty() && _has_entries(core::orders_cache_dir(token))) || _has_entries(_thumbs_dir_of(name)))
        box.emplace(this, QStringLiteral("Удаление галереи"), QStringLiteral("Удаление миниатюр и кэша заказов..."));
    // Runs a job behind the box when there is one, and otherwise right here with an empty
    // progress. The steps below need not know which.
    const auto run = [&box](auto job) {
        if (box)
            box->run(job);
        else
            job(core::FileProgress());
    };
    if (!token.isEmpty()) {
        try {
            run([token](const core::FileProgress &progress) { core::remove_orders_cache_dir(token, progress); });
        } catch (const std::exception &e) {
            core::log_line(QStringLiteral("delete_gallery"), QStringLiteral("rmtree cache: ") + _error_text(e));
        }
    }
    // Each step has its own try, so a folder that cannot be removed is logged and does not keep
    // the gallery in the store or in the list.
    try {
        if (!core::remove_gallery(name))
            core::log_line(QStringLiteral("delete_gallery"), QStringLiteral("remove_gallery: the store could not be written"));
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("delete_gallery"), QStringLiteral("remove_gallery: ") + _error_text(e));
    }
    try {
        run([name](const core::FileProgress &progress) { core::remove_thumbs_dir(name, progress); });
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("delete_gallery"), QStringLiteral("rmtree thumbs: ") + _error_text(e));
    }
    // The box goes before the list changes, since taking the current row out selects another
    // gallery and starts loading it.
    box.reset();
    for (int row = 0; row < gallery_list->count(); ++row) {
        if (gallery_list->item(row)->data(Qt::UserRole).toString() == name) {
            // takeItem hands the item over, so it has to be deleted here. The loop ends at once,
            // because the rows after it have moved up by one.
            delete gallery_list->takeItem(row);
            break;
        }
    }
    gallery_empty_hint->setVisible(gallery_list->count() == 0);
    btn_delete_active->setEnabled(gallery_list->currentItem() != nullptr);
    core::log_line(QStringLiteral("delete_gallery"), QStringLiteral("removed: ") + name);
}

void GalleryTab::_cleanup_expired_galleries_ui()
{
    // A pass under way could write the cache of a gallery being removed; the reload polls again.
    _sync->stop_all();
    try {
        const int removed = _cleanup_expired(this);
        // The list is rebuilt only when something was removed. Otherwise the passes stopped above
        // come back with the next turn of the minute timer, which asks for each published gallery
        // again.
        if (removed != 0) {
            core::log_line(QStringLiteral("gallery"), QStringLiteral("cleanup_expired (timer): %1").arg(removed));
            _reload_gallery_list();
        }
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("gallery"), QStringLiteral("cleanup_expired timer error: ") + _error_text(e));
    }
}

// ---- centre ----

void GalleryTab::_load_gallery_thumbs(const QString &name)
{
    // Allows the hint for an empty or failed listing. A caller that does not want it lowers the
    // flag after this call.
    _thumbs_hint_wanted = true;
    _icons->load(name);
}

void GalleryTab::_on_thumbs_listed(const QString &, int count)
{
    // An empty folder is no error: it is the state of a gallery whose thumbnails are not there
    // yet. The hint's text is set in any case, but whether it shows depends on who asked for the
    // load.
    if (count == 0) {
        center_hint->setText(QStringLiteral("Опубликуйте галерею, чтобы увидеть фото."));
        center_hint->setVisible(_thumbs_hint_wanted);
        return;
    }
    center_hint->hide();
    gallery_view->show();
}

void GalleryTab::_on_thumbs_unlisted(const QString &, const QString &error)
{
    core::log_line(QStringLiteral("gallery"), QStringLiteral("thumbs error: ") + error);
    center_hint->setText(QStringLiteral("Не удалось загрузить миниатюры."));
    center_hint->setVisible(_thumbs_hint_wanted);
}

void GalleryTab::_on_thumb_clicked(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    const QString path = index.data(ROLE_PATH).toString();
    if (path.isEmpty())
        return;
    const QPixmap pix(path);
    // A file that cannot be read as an image opens no dialog at all.
    if (pix.isNull())
        return;
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Просмотр фото"));
    dialog.setModal(true);
    auto *v = new QVBoxLayout(&dialog);
    v->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel;
    v->addWidget(label);
    QScreen *screen = dialog.screen() ? dialog.screen() : QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    // The picture is fitted into the screen's free area less 80 pixels each way, and a smaller one
    // is enlarged. On a free area of 1920 by 1040, a picture of 1200 by 800 is scaled by 1.2 to
    // 1440 by 960, and the dialog becomes 1460 by 980.
    const QPixmap scaled = pix.scaled(QSize(avail.width() - 80, avail.height() - 80), Qt::KeepAspectRatio,
                                      Qt::SmoothTransformation);
    label->setPixmap(scaled);
    label->setAlignment(Qt::AlignCenter);
    dialog.resize(scaled.width() + 20, scaled.height() + 20);
    dialog.exec();
}

// ---- creation ----

void GalleryTab::_on_create_gallery_clicked()
{
    GalleryCreateDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const Json data = dialog.get_data().value_or(Json::object());
    // The dialog has checked the name already; it is read again here because get_data may hold
    // nothing, and an empty object then stops at this test.
    const QString name = _member_text(data, "name").trimmed();
    if (name.isEmpty())
        return;
    int days = DEFAULT_GALLERY_DAYS;
    if (const auto it = data.find("days"); it != data.end() && core::json_truthy(*it))
        days = int(_to_int(*it).value_or(DEFAULT_GALLERY_DAYS));
    const QString folder = _member_text(data, "source_folder").trimmed();
    // The card comes before the folder check, so the gallery appears even if its folder has gone
    // since it was chosen. In that case no thumbnails are made. Adding the card also selects it.
    _add_gallery_card(name, days, folder);
    core::log_line(QStringLiteral("gallery"), QStringLiteral("добавлена карточка: %1 (%2 дн.)").arg(name).arg(days));
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return;
    set_sync_status(QStringLiteral("syncing"));
    // Slots that no longer hold a worker are dropped here. Several may be busy at once, since
    // another gallery can be created while thumbnails of the last one are being made, and the
    // destructor stops all of them.
    _thumbs_slots.remove_if([](const auto &slot) { return !slot->get(); });
    auto &slot = _thumbs_slots.emplace_back(std::make_unique<WorkerSlot<ThumbsWorker>>());
    slot->set(new ThumbsWorker(name, folder));
    // The three results are connected before the start, so that a worker that ends quickly is
    // still heard.
    slot->deliver(&ThumbsWorker::finished_ok, this, &GalleryTab::_on_thumbs_ready);
    slot->deliver(&ThumbsWorker::failed, this, &GalleryTab::_on_thumbs_failed);
    slot->deliver(&ThumbsWorker::finished_incomplete, this, &GalleryTab::_on_thumbs_incomplete);
    _thumbs_worker = slot->get();
    slot->start();
    core::log_line(QStringLiteral("gallery"), QStringLiteral("thumbs worker started: ") + name);
}

void GalleryTab::_on_thumbs_ready(const QString &name)
{
    core::log_line(QStringLiteral("gallery"), QStringLiteral("thumbs ready: ") + name);
    set_sync_status(QStringLiteral("synced"));
    // The user may have selected another gallery meanwhile. The grid is then left alone, as this
    // gallery's thumbnails are listed when it is selected.
    if (gallery_list->currentItem() && gallery_list->currentItem()->data(Qt::UserRole).toString() == name)
        _load_gallery_thumbs(name);
}

void GalleryTab::_on_thumbs_failed(const QString &name, const QString &error)
{
    core::log_line(QStringLiteral("gallery"), QStringLiteral("thumbs failed: %1: %2").arg(name, error));
    set_sync_status(QStringLiteral("not_synced"));
    show_warning(this, QStringLiteral("Ошибка миниатюр"),
                 QStringLiteral("Не удалось сгенерировать миниатюры для «%1»:\n%2").arg(name, error));
}

void GalleryTab::_on_thumbs_incomplete(const QString &name, int total, const QStringList &missing)
{
    core::log_line(QStringLiteral("gallery"), QStringLiteral("thumbs incomplete: %1: %2 of %3 without a thumbnail")
                                                  .arg(name, QString::number(missing.size()), QString::number(total)));
    set_sync_status(QStringLiteral("not_synced"));
    // The thumbnails that were made are loaded before the warning, so they do not have to wait for
    // it. The indicator stays red because the set is not complete.
    if (gallery_list->currentItem() && gallery_list->currentItem()->data(Qt::UserRole).toString() == name)
        _load_gallery_thumbs(name);
    show_warning(this, QStringLiteral("Ошибка миниатюр"),
                 QStringLiteral("Не удалось сгенерировать миниатюры для «%1»:\n%2 из %3 фото остались без миниатюр:\n%4")
                     .arg(name, QString::number(missing.size()), QString::number(total), _photo_lines(missing)));
}

// ---- sharing ----

bool GalleryTab::_copy_link(const QString &link)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    clipboard->setText(link);
    // The text is read back, since another program may hold the clipboard and the write then fails
    // without an error. On false the callers ask the user to copy the link from the message.
    return clipboard->text() == link;
}

void GalleryTab::_on_share_clicked()
{
    // The title holds a gallery's name only while one is selected. Without a selection it shows a
    // default text that would pass the test below, which is why the button is disabled then.
    const QString name = workspace_title->text().trimmed();
    if (name.isEmpty())
        return;
    const QString token = _gallery_tokens.value(name);
    // The token tells a published gallery from a new one: with a token the details are updated
    // under the same link, without one the photos are uploaded and a token is received.
    if (token.isEmpty())
        _publish_new_gallery(name);
    else
        _republish_gallery(name, token);
}

Json GalleryTab::_share_details(const QString &name, const QString &folder) const
{
    // Reads the client text and the prices from the form as they are now, so the form must be
    // showing the gallery that name stands for. Both ways of sharing send this same object.
    Json d = Json::object();
    d["name"] = core::s8(name);
    d["source_folder"] = core::s8(folder);
    d["days"] = DEFAULT_GALLERY_DAYS;
    d["client_info"] = core::s8(get_client_info());
    d["products"] = Json::array();
    for (const Json &p : get_selected_products())
        d["products"].push_back(p);
    return d;
}

void GalleryTab::_publish_new_gallery(const QString &name)
{
    const QString folder = _gallery_folders.value(name);
    // Checked at the time of sharing, since the folder may have been moved after the gallery was
    // created. An update has no such check, because it sends the details and no photos.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        show_warning(this, QStringLiteral("Папка не найдена"), QStringLiteral("Папка галереи не найдена"));
        return;
    }
    const Json data = _share_details(name, folder);
    std::printf("%s\n", core::json_dump(data).constData());
    std::fflush(stdout);
    const std::optional<Json> result = _upload_gallery(data, folder);
    // Nothing came back, and _upload_gallery has already shown the error. The gallery stays
    // without a token, so the next click publishes it anew.
    if (!result)
        return;
    // publish_gallery has already refused an empty or unusable token.
    const QString new_token = _member_text(*result, "token");
    if (!_gallery_tokens.contains(name))
        _token_order.append(name);
    // Kept in memory before the store is written and whether or not that succeeds. The next click
    // then updates this gallery instead of publishing it a second time, and the poll finds it
    // through _token_order.
    _gallery_tokens.insert(name, new_token);
    const bool stored = _store_published_gallery(name, new_token, *result, folder);
    QString link = _member_text(*result, "url");
    if (link.isEmpty())
        link = QString(SHARE_URL_TEMPLATE).replace(QStringLiteral("{token}"), new_token);
    // Copying comes before the messages, because the text of the final one depends on whether it
    // worked. The log gets the link with its token masked.
    const bool copied = _copy_link(link);
    core::log_line(QStringLiteral("share"), QStringLiteral("опубликовано: ") + core::mask_token(link, new_token));
    if (!stored)
        show_warning(this, QStringLiteral("Галерея не сохранена"),
                     QStringLiteral("Галерея опубликована, но не сохранена на этом компьютере: после перезапуска "
                                    "её не будет в списке.\nСсылка на галерею:\n")
                         + link);
    QString text = copied ? QStringLiteral("Галерея опубликована!\nСсылка скопирована:\n") + link
                          : QStringLiteral("Галерея опубликована!\nСсылка не скопирована, скопируйте её отсюда:\n") + link;
    // The gallery is out, but without these photos: the photographer must hear which.
    const auto up = result->find("uploaded");
    const Json uploaded = up != result->end() && up->is_object() ? *up : Json::object();
    QStringList skipped;
    // Entries that are not objects are passed over. The rest become lines of name, spaced dash and
    // reason, as _photo_lines needs them.
    if (const auto it = uploaded.find("skipped_files"); it != uploaded.end() && it->is_array())
        for (const Json &f : *it)
            if (f.is_object())
                skipped << _member_text(f, "name") + QStringLiteral(" — ") + _member_text(f, "reason");
    if (!skipped.isEmpty()) {
        const auto saved = uploaded.find("saved");
        // The total is the saved photos plus the skipped ones: 47 saved and 3 skipped are reported
        // as 3 of 50. A missing or non-integer count is taken as 0.
        const qint64 total = (saved != uploaded.end() && saved->is_number_integer() ? saved->get<qint64>() : 0)
                             + qint64(skipped.size());
        text += QStringLiteral("\n\nНе попали в галерею %1 из %2 фото:\n%3")
                    .arg(QString::number(skipped.size()), QString::number(total), _photo_lines(skipped));
    }
    show_info(this, QStringLiteral("Галерея опубликована"), text);
}

std::optional<Json> GalleryTab::_upload_gallery(const Json &data, const QString &folder)
{
    // Escape or the title bar would hide the box while the upload goes on, and the tab would take
    // a second publication meanwhile.
    const std::unique_ptr<QProgressDialog> box = make_job_dialog(QStringLiteral("Публикация галереи..."), 0, 100, this);
    QProgressDialog &progress = *box;
    show_job_progress(progress, QStringLiteral("Публикация галереи"));
    Json result;
    try {
        // The callback sets a widget's value, so it has to be called in the GUI thread. 3 of 8
        // photos give 37 percent, as the fraction is cut. A total of 0 is left out, which avoids
        // dividing by it.
        result = gc::publish_gallery(data, folder, [&progress](int done, int total) {
            if (total > 0)
                progress.setValue(int(double(done) / total * 100));
            // The upload holds the GUI thread, so the events are handled here to keep the window
            // drawn. Timers and worker results are handled too, which means the tab's state can
            // change before publish_gallery returns.
            QCoreApplication::processEvents();
        });
    } catch (const std::exception &e) {
        // The progress box is hidden before the error is shown, so that it does not stand in front
        // of or behind the message.
        progress.hide();
        show_error(this, QStringLiteral("Ошибка публикации"), _error_text(e));
        return std::nullopt;
    }
    progress.setValue(100);
    progress.hide();
    return result;
}

bool GalleryTab::_store_published_gallery(const QString &name, const QString &token, const Json &result, const QString &folder)
{
    try {
        Json record = Json::object();
        record["name"] = core::s8(name);
        record["token"] = core::s8(token);
        const auto exp = result.find("expires_at");
        // Without an expiry time null is stored. _load_saved_galleries then finds no date and
        // shows the stored number of days.
        record["expires_at"] = exp == result.end() ? Json(nullptr) : *exp;
        record["source_folder"] = core::s8(folder);
        record["days"] = DEFAULT_GALLERY_DAYS;
        record["client_info"] = core::s8(get_client_info());
        record["products"] = Json::array();
        for (const Json &p : get_selected_products())
            record["products"].push_back(p);
        record["created_at"] = core::s8(core::utc_iso_now());
        // Both a false result and an exception come back as false, and the caller warns that the
        // gallery will be missing from the list after a restart.
        return core::add_gallery(record);
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("share"), QStringLiteral("add_gallery error: ") + _error_text(e));
        return false;
    }
}

void GalleryTab::_republish_gallery(const QString &name, const QString &token)
{
    if (_update)
        return; // one update at a time; the button is disabled meanwhile
    const Json data = _share_details(name, _gallery_folders.value(name));
    _update.set(new GalleryUpdateWorker(token, data));
    // The handler holds its own copies of the name, token and data. The user may select another
    // gallery or edit the form before the reply comes, and what is stored afterwards must be what
    // was sent.
    _update.deliver(&GalleryUpdateWorker::done, this, [this, name, token, data](bool ok, const QString &error) {
        // The slot is freed first, so that a new update can begin once the button is enabled. The
        // button comes back only if a gallery is selected at that moment, which need not be the
        // one updated.
        _update.retire();
        btn_share->setEnabled(!_selected_name().isEmpty());
        _on_republished(name, token, data, ok, error);
    });
    btn_share->setEnabled(false);
    _update.start();
}

void GalleryTab::_on_republished(const QString &name, const QString &token, const Json &data, bool ok, const QString &error)
{
    // After a failure the local record stays as it was, so it still matches the last details known
    // to have been sent.
    if (!ok) {
        core::log_line(QStringLiteral("share"), QStringLiteral("update_gallery error: ") + error);
        show_warning(this, QStringLiteral("Ошибка обновления"), QStringLiteral("Не удалось обновить галерею на сервере:\n") + error);
        return;
    }
    core::log_line(QStringLiteral("share"), QStringLiteral("meta.json обновлён (PUT): ") + core::token_for_log(token));
    _store_sent_details(name, data);
    const QString segment = core::url_segment(token);
    // An update brings back no link, only success or an error, so the link is built from the
    // template.
    const QString link = QString(SHARE_URL_TEMPLATE).replace(QStringLiteral("{token}"), segment);
    const bool copied = _copy_link(link);
    core::log_line(QStringLiteral("share"),
                   QStringLiteral("изменения сохранены, ссылка скопирована: ") + core::mask_token(link, token));
    show_info(this, QStringLiteral("Изменения сохранены"),
              copied
                  ? QStringLiteral("Галерея обновлена на сервере.\n\nСсылка скопирована:\n") + link
                  : QStringLiteral("Галерея обновлена на сервере.\n\nСсылка не скопирована, скопируйте её отсюда:\n") + link);
}

void GalleryTab::_store_sent_details(const QString &name, const Json &data)
{
    // What the service now holds is what a later selection must show again.
    try {
        // Holds just the two members that the form can change; name, token and dates are not
        // passed. data must have both of them, as the object from _share_details does.
        Json sent = Json::object();
        sent["client_info"] = data["client_info"];
        sent["products"] = data["products"];
        // A failure here is logged and not shown: the service already has the new details, and the
        // message that follows is about them.
        if (!core::update_gallery(name, sent))
            core::log_line(QStringLiteral("share"), QStringLiteral("store update error: the record was not saved"));
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("share"), QStringLiteral("store update error: ") + _error_text(e));
    }
}

// ---- extension ----

std::optional<int> GalleryTab::_ask_extend_days()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Продлить галерею"));
    dialog.setMinimumSize(320, 150);
    auto *v = new QVBoxLayout(&dialog);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(12);
    v->addWidget(new QLabel(QStringLiteral("На сколько дней продлить галерею?")));
    auto *spin = new QSpinBox;
    spin->setObjectName(QStringLiteral("extendDays"));
    // From 1 to 365 days, starting at 10. Closing the dialog in any way other than OK gives
    // nothing, so callers can tell a refusal from a number.
    spin->setRange(1, 365);
    spin->setValue(10);
    spin->setMinimumWidth(120);
    spin->setMinimumHeight(32);
    v->addWidget(spin);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *ok = new QPushButton(QStringLiteral("OK"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    row->addWidget(ok);
    auto *cancel = new QPushButton(QStringLiteral("Отмена"));
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    row->addWidget(cancel);
    v->addLayout(row);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return spin->value();
}

void GalleryTab::_on_extend_gallery_clicked(const QString &)
{
    const auto days = _ask_extend_days();
    if (!days)
        return;
    show_info(this, QStringLiteral("Готово"), QStringLiteral("Галерея продлена на %1 дней").arg(*days));
}

QWidget *GalleryTab::_build_collapsed_block(const QString &title, QToolButton *&toggle, QWidget *&body,
                                            QVBoxLayout *&body_layout, void (GalleryTab::*on_toggled)())
{
    auto *box = new QWidget;
    auto *v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    toggle = _collapse_header(title, false);
    // The three reference parameters are members of the tab, set here for the handler to read
    // later. The handler is bound to clicked, so it runs on the user's click and not on a change
    // from code. The body starts hidden to agree with the collapsed header.
    connect(toggle, &QToolButton::clicked, this, on_toggled);
    v->addWidget(toggle);
    body = new QWidget;
    body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(12, 0, 0, 0);
    body_layout->setSpacing(4);
    body->hide();
    v->addWidget(body);
    return box;
}

QWidget *GalleryTab::_build_extension_requests_block()
{
    QWidget *box = _build_collapsed_block(QStringLiteral("Запросы на продление"), requests_toggle, requests_body,
                                          requests_layout, &GalleryTab::_on_requests_toggled);
    // Starts with an empty list, so the block shows its line for no requests.
    _rebuild_requests(std::make_shared<QStringList>());
    return box;
}

void GalleryTab::_on_requests_toggled()
{
    const bool on = requests_toggle->isChecked();
    requests_body->setVisible(on);
    requests_toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
}

void GalleryTab::_rebuild_requests(const std::shared_ptr<QStringList> &names)
{
    // The rows are thrown away and built again from the list. All rows share one list through the
    // pointer, so an answer given in one row is seen by the others, and the handlers' copies of
    // the pointer keep the list alive between rebuilds.
    _empty_layout(requests_layout);
    if (names->isEmpty()) {
        auto *label = new QLabel(QStringLiteral("Нет активных запросов"));
        apply_label_class(label, QStringLiteral("status"));
        requests_layout->addWidget(label);
        return;
    }
    for (const QString &n : std::as_const(*names))
        requests_layout->addWidget(_build_request_row(n, names));
}

QWidget *GalleryTab::_build_request_row(const QString &name, const std::shared_ptr<QStringList> &names)
{
    auto *row = new QWidget;
    auto *v = new QVBoxLayout(row);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    auto *label = new QLabel(name);
    // Plain text, so that a name with angle brackets is shown as it is.
    label->setTextFormat(Qt::PlainText);
    v->addWidget(label);
    auto *h = new QHBoxLayout;
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(4);
    auto *extend = new QPushButton(QStringLiteral("Продлить"));
    extend->setCursor(Qt::PointingHandCursor);
    // Captures the name by value, because the row can be replaced before or after the click, along
    // with everything in it.
    connect(extend, &QPushButton::clicked, this, [this, name, names] { _on_request_extend(name, names); });
    h->addWidget(extend);
    auto *decline = new QPushButton(QStringLiteral("Отказать"));
    decline->setCursor(Qt::PointingHandCursor);
    connect(decline, &QPushButton::clicked, this, [this, name, names] { _on_request_decline(name, names); });
    h->addWidget(decline);
    h->addStretch(1);
    v->addLayout(h);
    return row;
}

void GalleryTab::_on_request_extend(const QString &name, const std::shared_ptr<QStringList> &names)
{
    if (!_ask_extend_days())
        return;
    names->removeOne(name);
    _rebuild_requests(names);
    show_info(this, QStringLiteral("Готово"), QStringLiteral("Запрос на продление %1 обработан").arg(name));
}

void GalleryTab::_on_request_decline(const QString &name, const std::shared_ptr<QStringList> &names)
{
    // Removes the first entry with this name; if the name is not there, the list stays as it is
    // and is just drawn again.
    names->removeOne(name);
    _rebuild_requests(names);
    show_info(this, QStringLiteral("Готово"), QStringLiteral("Запрос на продление %1 отклонён").arg(name));
}

// ---- orders ----

void GalleryTab::_sync_all_galleries_orders()
{
    QStringList names;
    // Goes by _token_order and not by the hash, so each poll asks for the galleries in the same
    // order.
    for (const QString &name : std::as_const(_token_order))
        if (!_gallery_tokens.value(name).isEmpty())
            names << name;
    // Galleries of the last poll still waiting for the service are not asked for twice.
    if (!names.isEmpty())
        _sync->poll(names);
}

void GalleryTab::_sync_current_gallery_orders()
{
    const QString name = _selected_name();
    if (name.isEmpty())
        return;
    const QString token = _gallery_tokens.value(name);
    if (token.isEmpty())
        return;
    _sync_one_gallery(name, token);
}

void GalleryTab::_sync_one_gallery(const QString &name, const QString &)
{
    // Put at the front of the queue, as the user is looking at this gallery. The token is not
    // handed on: the pass source looks it up when the pass begins.
    _sync->request(name, true);
}

void GalleryTab::_on_orders_fetched(const QString &, const QString &token, const Json &orders)
{
    Json record = Json::object();
    record["orders"] = orders;
    // Stored under the token for whichever gallery the pass was for. The redraw then reads the
    // entry of the selected gallery, so orders of another one do not appear in the block.
    _orders_cache.insert(token, record);
    _refresh_orders_ui();
}

void GalleryTab::_on_order_copied(const QString &key)
{
    // The key goes into one set and leaves the other, so an order that failed before and was
    // copied now is no longer reported as failed. The next pass receives this set and leaves the
    // order out.
    _processed_orders.insert(key);
    _pending_orders.remove(key);
}

void GalleryTab::_on_order_pending(const QString &key, const Json &order) { _pending_orders.insert(key, order); }

void GalleryTab::_on_orders_failed(const QString &name, const QString &token, const QString &error)
{
    // Written to the log and not shown, since a poll runs each minute and asks again by itself.
    // The token goes through token_for_log first.
    core::log_line(QStringLiteral("orders_sync"), QStringLiteral("%1 (%2): %3").arg(name, core::token_for_log(token), error));
}

QWidget *GalleryTab::_build_orders_block()
{
    QWidget *box = _build_collapsed_block(QStringLiteral("Заказы"), orders_toggle, orders_body, orders_layout,
                                          &GalleryTab::_on_orders_toggled);
    // Stands until the first redraw, when _refresh_orders_ui empties the layout and fills it anew.
    orders_empty_label = new QLabel(QStringLiteral("Нет заказов"));
    apply_label_class(orders_empty_label, QStringLiteral("status"));
    orders_layout->addWidget(orders_empty_label);
    return box;
}

void GalleryTab::_on_orders_toggled()
{
    const bool on = orders_toggle->isChecked();
    orders_body->setVisible(on);
    orders_toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
}

void GalleryTab::_refresh_orders_ui()
{
    // The block is always rebuilt from nothing. The old rows go by deferred deletion, so a redraw
    // cannot pull a row away from under its own click.
    _empty_layout(orders_layout);
    const QString name = _selected_name();
    const QString token = name.isEmpty() ? QString() : _gallery_tokens.value(name);
    Json orders = Json::array();
    if (!token.isEmpty()) {
        // A gallery whose orders have not been fetched yet gives an empty object and shows the
        // same as one without orders.
        const Json record = _orders_cache.value(token, Json::object());
        if (const auto it = record.find("orders"); it != record.end() && it->is_array())
            orders = *it;
    }
    // The count tells what the block lists: one order per row, none when it shows none.
    auto show_count = [this](qsizetype count) {
        label_orders_count->setText(QStringLiteral("Количество заказов: ") + QString::number(count));
    };
    if (orders.empty()) {
        show_count(0);
        orders_empty_label = new QLabel(QStringLiteral("Нет заказов"));
        apply_label_class(orders_empty_label, QStringLiteral("status"));
        orders_layout->addWidget(orders_empty_label);
        return;
    }
    struct Group {
        Json key;
        QList<Json> orders;
    };
    QList<Group> groups;
    for (const Json &o : orders) {
        // Orders sharing an order number form one row, such as a book and photos bought together.
        // Without a number the order's id is used, and with neither the orders gather under one
        // "?" row. A number of 0 is kept as a key, while an id of 0 counts as missing.
        Json key("?");
        if (o.is_object()) {
            const auto num = o.find("order_number");
            const auto id = o.find("order_id");
            if (num != o.end() && !num->is_null())
                key = *num;
            else if (id != o.end() && core::json_truthy(*id))
                key = *id;
        }
        // Keys are compared as JSON values, so the number 12 and the text "12" make two rows.
        // Groups are added in the order they are met.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group &g) { return g.key == key; });
        if (it == groups.end())
            groups.append(Group{key, QList<Json>{o}});
        else
            it->orders.append(o);
    }
    // Integer keys come first, by value, and the others after them by the code points of their
    // text: 2, 10, then "A-1". Comparing all of them as text would put 10 before 2.
    std::stable_sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) {
        const bool ai = a.key.is_number_integer();
        const bool bi = b.key.is_number_integer();
        if (ai != bi)
            return ai;
        if (ai)
            return a.key.get<qint64>() < b.key.get<qint64>();
        return _jtext(a.key).toUcs4() < _jtext(b.key).toUcs4();
    });
    for (const Group &g : std::as_const(groups))
        orders_layout->addWidget(_build_order_group_row(g.key, g.orders));
    // Counts the rows and not the orders: three orders of which two share number 12 give 2.
    show_count(groups.size());
}

QPushButton *GalleryTab::_build_order_group_row(const Json &order_number, const QList<Json> &group_orders)
{
    const Json first = group_orders.isEmpty() ? Json::object() : group_orders.first();
    // The customer is taken from the first order of the group, since orders under one number make
    // up one purchase. An empty name leaves the brackets out below.
    const QString customer = _member_text(first, "customer_name").trimmed();
    // The position in this list is the index into the labels and the sums, so all three must keep
    // the same order and length.
    static const QStringList TYPES = {QStringLiteral("book"), QStringLiteral("photo"), QStringLiteral("canvas")};
    static const QStringList LABELS = {QStringLiteral("Книги"), QStringLiteral("Фото"), QStringLiteral("Холсты")};
    double sums[3] = {0, 0, 0};
    double total = 0;
    QStringList tip_lines;
    for (const Json &o : group_orders) {
        const QString type = _member_text(o, "product_type").toLower();
        double sum = 0;
        if (o.is_object()) {
            const auto items = o.find("items");
            if (items != o.end() && items->is_array()) {
                for (const Json &item : *items) {
                    if (!item.is_object())
                        continue;
                    // A missing price counts as 0 and a missing quantity as 1. A value that is
                    // there but cannot be read, null included, empties the optional, and the item
                    // is then left out of the sum. A price of "350.50" and a quantity of 2 add
                    // 701.
                    std::optional<double> price = 0.0;
                    if (const auto p = item.find("price"); p != item.end())
                        price = _to_double(*p);
                    std::optional<qint64> qty = 1;
                    if (const auto q = item.find("quantity"); q != item.end()) {
                        if (q->is_string()) {
                            bool ok = false;
                            const qint64 n = core::jstr(*q).trimmed().toLongLong(&ok);
                            qty = ok ? std::optional<qint64>(n) : std::nullopt;
                        } else if (q->is_null()) {
                            qty = std::nullopt;
                        } else {
                            qty = _to_int(*q);
                        }
                    }
                    if (price && qty)
                        sum += *price * double(*qty);
                }
            }
        }
        const int t = int(TYPES.indexOf(type));
        // An order of an unknown type has no sum of its own, but its money still counts in the
        // total, and the tooltip shows it with a question mark.
        if (t >= 0)
            sums[t] += sum;
        total += sum;
        QString id_text = QStringLiteral("?");
        if (o.is_object() && o.contains("order_id"))
            id_text = _jtext(o["order_id"]);
        tip_lines << QStringLiteral("  %1: %2").arg(t >= 0 ? LABELS[t] : QStringLiteral("?"), id_text);
    }
    const QString number = _jtext(order_number);
    QStringList pieces{QStringLiteral("Заказ ") + number};
    if (!customer.isEmpty())
        pieces << QStringLiteral("(") + customer + QStringLiteral(")");
    QStringList typed;
    // Types that come to nothing are left out. With books for 1500 and photos for 701, order 12
    // reads: Заказ 12 — Книги: 1500 ₽, Фото: 701 ₽ — Итого 2201 ₽.
    for (int t = 0; t < 3; ++t)
        if (sums[t] > 0)
            typed << LABELS[t] + QStringLiteral(": ") + _amount(sums[t]) + QStringLiteral(" ₽");
    if (!typed.isEmpty())
        pieces << QStringLiteral("—") << typed.join(QStringLiteral(", "));
    if (total > 0)
        pieces << QStringLiteral("— Итого") << _amount(total) + QStringLiteral(" ₽");
    auto *row = new QPushButton(pieces.join(QLatin1Char(' ')));
    set_theme_style_sheet(row, ORDER_ROW_QSS, ORDER_ROW_QSS_LIGHT);
    row->setCursor(Qt::PointingHandCursor);
    QStringList tip{QStringLiteral("Заказ ") + number};
    if (!customer.isEmpty())
        tip << QStringLiteral("Клиент: ") + customer;
    tip += tip_lines;
    row->setToolTip(tip.join(QLatin1Char('\n')));
    // The row keeps its own copy of the orders, so a click still has them after the cache has been
    // replaced by a later fetch.
    connect(row, &QPushButton::clicked, this,
            [this, group_orders, customer] { _on_order_group_clicked(group_orders, customer); });
    return row;
}

void GalleryTab::_on_order_group_clicked(const QList<Json> &group_orders, const QString &)
{
    if (group_orders.isEmpty())
        return;
    // One order stands for the whole group: a book before photos, photos before a canvas, and
    // other types last. The sort is stable, so of two books the one listed first is taken.
    const auto priority = [](const Json &o) {
        const QString t = _member_text(o, "product_type").toLower();
        if (t == QLatin1String("book"))
            return 0;
        if (t == QLatin1String("photo"))
            return 1;
        if (t == QLatin1String("canvas"))
            return 2;
        return 9;
    };
    QList<Json> sorted = group_orders;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Json &a, const Json &b) { return priority(a) < priority(b); });
    const Json main = sorted.first();
    const auto key = gallery_order_key(main);
    // An order without a usable id was never copied under a key, so there is nothing to open or
    // report.
    if (!key)
        return;
    const QString id_text = _jtext(main["order_id"]);
    // Three states are told apart. A copied order goes on to its folder; one reported as pending
    // could not be copied and gets the warning; one in neither set has not been reached by a pass
    // yet, and the user is asked to wait.
    if (!_processed_orders.contains(*key)) {
        if (_pending_orders.contains(*key))
            show_warning(this, QStringLiteral("Заказ не скопирован"),
                         QStringLiteral("Не удалось скопировать заказ №%1.\n\nПроверьте, что папка с исходниками "
                                        "галереи не перемещена и не удалена.")
                             .arg(id_text));
        else
            show_info(this, QStringLiteral("Заказ в обработке"),
                      QStringLiteral("Заказ №%1 ещё не синхронизирован.\nПопробуйте через минуту.").arg(id_text));
        return;
    }
    const QString name = _selected_name();
    // The orders block shows the selected gallery, so its source folder is the one the photos were
    // copied into.
    const QString source = name.isEmpty() ? QString() : _gallery_folders.value(name);
    if (source.isEmpty())
        return;
    QString folder;
    try {
        // The same builder that named the folder when the photos were copied.
        folder = gc::order_folder_path(main, source);
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("gallery"), QStringLiteral("order folder error: ") + _error_text(e));
        return;
    }
    _open_inside(folder, source);
}

void GalleryTab::_open_inside(const QString &folder, const QString &source)
{
    // Only a folder that really lies in the gallery's source folder goes to the file manager.
    const QFileInfo info(folder);
    // Canonical paths have links and ".." resolved, so the comparison is between real places. A
    // path that does not exist gives an empty text, which the test below refuses.
    const QString real_source = QFileInfo(source).canonicalFilePath();
    const QString real_folder = info.canonicalFilePath();
    // The slash at the end matters: without it /photos/day2 would pass as lying inside
    // /photos/day. The source folder itself does not pass either, only something beneath it.
    if (!info.isDir() || real_source.isEmpty() || !real_folder.startsWith(real_source + QLatin1Char('/'))) {
        show_warning(this, QStringLiteral("Папка не найдена"), QStringLiteral("Папка заказа не существует:\n") + folder);
        return;
    }
    QString error;
    // Opens the resolved path, the same one that was just compared, and not the text that was
    // passed in.
    if (!platform::open_folder(real_folder, &error))
        show_warning(this, QStringLiteral("Ошибка открытия"), QStringLiteral("Не удалось открыть папку:\n") + error);
}

void GalleryTab::_on_order_clicked(const Json &order)
{
    const auto key = gallery_order_key(order);
    if (!key)
        return;
    const QString id_text = _jtext(order["order_id"]);
    if (!_processed_orders.contains(*key)) {
        if (_pending_orders.contains(*key))
            show_warning(this, QStringLiteral("Заказ не скопирован"),
                         QStringLiteral("Не удалось скопировать заказ №%1.\n\nПроверьте, что папка с исходниками "
                                        "галереи не перемещена и не удалена.")
                             .arg(id_text));
        else
            show_info(this, QStringLiteral("Заказ в обработке"),
                      QStringLiteral("Заказ №%1 ещё не синхронизирован.\nПопробуйте через минуту или выберите "
                                     "галерею заново.")
                          .arg(id_text));
        return;
    }
    const QString name = _selected_name();
    const QString source = name.isEmpty() ? QString() : _gallery_folders.value(name);
    if (source.isEmpty())
        return;
    // The id comes from the service: one cleaned folder name, never a path.
    _open_inside(source + QStringLiteral("/orders/") + gc::orders_tree_component(id_text), source);
}

} // namespace ui

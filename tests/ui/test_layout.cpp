// Every tab in each of its views and every dialog, on the screens people use (1366×768, 1600×900,
// 1920×1080, a maximised window under a title bar and above a task bar) in both themes: each
// visible label, button, radio button and check box shows its whole text, no two controls
// overlap, none lies outside its window, the floating bar hides none of them and the window keeps
// the size it was given. Started with QT_SCALE_FACTOR 1.25 the rows are a 1536×864 screen (1920×1080
// at 125 %), with 2 the Retina laptops' 1280×800 and 1440×900. With VELLUMO_SCREENSHOT_DIR set
// each screen is also saved there as <size>-<theme>-<view>.png, the size followed by @ and the
// scale in per cent when it is not 100 (scripts/screenshots).
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPaintEngine>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QHeaderView>
#include <QLibraryInfo>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTranslator>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "base_tab_access.h"
#include "checkout_access.h"
#include "core/client_config.h"
#include "core/galleries_store.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/prices.h"
#include "fake_service.h"
#include "fixtures.h"
#include "message_boxes.h"
#include "pixels.h"
#include "rename_tab_access.h"
#include "ui/add_alert.h"
#include "ui/animated_widgets.h"
#include "ui/balance_dialog.h"
#include "ui/big_order_tab.h"
#include "ui/dialogs.h"
#include "ui/file_dialog.h"
#include "ui/floating_bar.h"
#include "ui/gallery_tab.h"
#include "ui/gallery_create_dialog.h"
#include "ui/main_window.h"
#include "ui/message.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_send_dialog.h"
#include "ui/orders_tab.h"
#include "ui/photo_delegate.h"
#include "ui/photo_model.h"
#include "ui/photo_group_widget.h"
#include "ui/register_dialog.h"
#include "ui/style.h"
#include "ui/update_flow.h"

using namespace ui;

namespace {

// A maximised window loses this much of the screen's height to its title bar and the task bar.
constexpr int SCREEN_CHROME = 72;

const QString CLIENT_ID = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

QString _name(const QWidget *w)
{
    QString n = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty())
        n += QLatin1Char('#') + w->objectName();
    QString text;
    if (auto *l = qobject_cast<const QLabel *>(w))
        text = l->text();
    else if (auto *b = qobject_cast<const QAbstractButton *>(w))
        text = b->text();
    if (!text.isEmpty())
        n += QStringLiteral(" «") + text.left(40).simplified() + QStringLiteral("»");
    return n;
}

bool _is_control(const QWidget *w)
{
    return qobject_cast<const QLabel *>(w) || qobject_cast<const QAbstractButton *>(w)
           || qobject_cast<const FolderPulseButton *>(w) || qobject_cast<const QLineEdit *>(w)
           || qobject_cast<const QComboBox *>(w) || qobject_cast<const QAbstractSpinBox *>(w)
           || qobject_cast<const QProgressBar *>(w);
}

// Parts of other widgets that are drawn by them, not laid out by the program.
bool _is_inner_part(const QWidget *w)
{
    for (const QWidget *p = w->parentWidget(); p; p = p->parentWidget())
        if (qobject_cast<const QComboBox *>(p) || qobject_cast<const QAbstractSpinBox *>(p) || qobject_cast<const QTabBar *>(p)
            || qobject_cast<const QAbstractButton *>(p))
            return true;
    return qobject_cast<const QTabBar *>(w->parentWidget()) != nullptr;
}

QString _plain(QString text)
{
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// Why w does not show its whole text, or nothing when it does.
QString _cut_text(QWidget *w)
{
    if (auto *l = qobject_cast<QLabel *>(w)) {
        if (l->text().isEmpty() || !l->pixmap().isNull())
            return {};
        if (l->wordWrap()) {
            const int need = l->heightForWidth(l->width());
            if (need > l->height())
                return QStringLiteral("needs %1 px of height at width %2, has %3").arg(need).arg(l->width()).arg(l->height());
            return {};
        }
        const QSize need = l->sizeHint();
        if (need.width() > l->width() || need.height() > l->height())
            return QStringLiteral("needs %1×%2, has %3×%4")
                .arg(need.width())
                .arg(need.height())
                .arg(l->width())
                .arg(l->height());
        return {};
    }
    if (auto *t = qobject_cast<QToolButton *>(w)) {
        if (t->text().isEmpty() || t->toolButtonStyle() == Qt::ToolButtonIconOnly)
            return {};
        const QSize need = t->sizeHint();
        if (need.width() > t->width() || need.height() > t->height())
            return QStringLiteral("needs %1×%2, has %3×%4")
                .arg(need.width())
                .arg(need.height())
                .arg(t->width())
                .arg(t->height());
        return {};
    }
    auto *b = qobject_cast<QAbstractButton *>(w);
    if (!b || b->text().isEmpty())
        return {};
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    opt.icon = b->icon();
    opt.iconSize = b->iconSize();
    QStyle::SubElement contents = QStyle::SE_PushButtonContents;
    if (qobject_cast<QRadioButton *>(b))
        contents = QStyle::SE_RadioButtonContents;
    else if (qobject_cast<QCheckBox *>(b))
        contents = QStyle::SE_CheckBoxContents;
    const QRect room = b->style()->subElementRect(contents, &opt, b);
    const QFontMetrics fm(b->font());
    int need = fm.horizontalAdvance(_plain(b->text()));
    if (!b->icon().isNull())
        need += b->iconSize().width() + 4;
    if (need > room.width() || fm.height() > room.height())
        return QStringLiteral("text needs %1×%2, room %3×%4").arg(need).arg(fm.height()).arg(room.width()).arg(room.height());
    return {};
}

// True when w is content of a scroll area in the bar's home area, which the user scrolls from under
// the bar (the tiles of a tab).
bool _scrolled_under(const QWidget *w, const FloatingBar *bar)
{
    auto *tab = qobject_cast<BaseTab *>(bar->parentWidget());
    const QWidget *home = tab ? BaseTabTestAccess::left_widget(*tab) : nullptr;
    for (const QWidget *p = w->parentWidget(); p; p = p->parentWidget())
        if (auto *area = qobject_cast<const QAbstractScrollArea *>(p->parentWidget());
            area && area->viewport() == p && home && home->isAncestorOf(area))
            return true;
    return false;
}

// A paint device that keeps the texts painted on it, in the order they are painted, and draws
// nothing: what a widget really shows of a text, after every elision of its style.
class _TextRecorder : public QPaintDevice {
public:
    explicit _TextRecorder(const QWidget *like) : _like(like), _engine(this) {}
    QPaintEngine *paintEngine() const override { return &_engine; }
    QString text() const { return _text; }

protected:
    int metric(PaintDeviceMetric m) const override
    {
        switch (m) {
        case PdmWidth:
            return _like->width();
        case PdmHeight:
            return _like->height();
        case PdmWidthMM:
            return _like->widthMM();
        case PdmHeightMM:
            return _like->heightMM();
        case PdmNumColors:
            return INT_MAX;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmPhysicalDpiX:
            return _like->logicalDpiX();
        case PdmDpiY:
        case PdmPhysicalDpiY:
            return _like->logicalDpiY();
        case PdmDevicePixelRatio:
            return qRound(_like->devicePixelRatioF());
        case PdmDevicePixelRatioScaled:
            return qRound(_like->devicePixelRatioF() * devicePixelRatioFScale());
        }
        return 0;
    }

private:
    class Engine : public QPaintEngine {
    public:
        explicit Engine(_TextRecorder *owner) : QPaintEngine(QPaintEngine::AllFeatures), _owner(owner) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawImage(const QRectF &, const QImage &, const QRectF &, Qt::ImageConversionFlags) override {}
        void drawTiledPixmap(const QRectF &, const QPixmap &, const QPointF &) override {}
        void drawPath(const QPainterPath &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawPolygon(const QPoint *, int, PolygonDrawMode) override {}
        void drawRects(const QRectF *, int) override {}
        void drawRects(const QRect *, int) override {}
        void drawLines(const QLineF *, int) override {}
        void drawLines(const QLine *, int) override {}
        void drawEllipse(const QRectF &) override {}
        void drawPoints(const QPointF *, int) override {}
        void drawTextItem(const QPointF &, const QTextItem &item) override { _owner->_text += item.text(); }
        Type type() const override { return QPaintEngine::User; }

    private:
        _TextRecorder *_owner;
    };

    const QWidget *_like;
    mutable Engine _engine;
    QString _text;
};

// The canvas positions list shows each line's number, format, counts, unit price and total whole,
// on one line as wide as the list at most: only the folder's name may give way.
QStringList position_line_faults(QWidget *window)
{
    static const QRegularExpression line_re(QStringLiteral("^(\\d+\\. \\S+ — ).*( — \\d+ фото × \\d+ руб = \\S+ руб)$"));
    QStringList faults;
    for (QListWidget *list : window->findChildren<QListWidget *>(QStringLiteral("positionsList"))) {
        if (!list->isVisibleTo(window))
            continue;
        QWidget *port = list->viewport();
        for (int row = 0; row < list->count(); ++row) {
            const QString line = list->item(row)->text();
            const QRect cell = list->visualItemRect(list->item(row));
            if (!cell.intersects(port->rect()))
                continue;
            const QRegularExpressionMatch m = line_re.match(line);
            if (!m.hasMatch()) {
                faults << QStringLiteral("positionsList: «%1» is no position line").arg(line);
                continue;
            }
            _TextRecorder painted(port);
            port->render(&painted, QPoint(), QRegion(cell), QWidget::DrawChildren);
            const QString shown = painted.text();
            const QFontMetrics fm(list->font());
            if (!shown.startsWith(m.captured(1)) || !shown.endsWith(m.captured(2)))
                faults << QStringLiteral("positionsList: «%1» shown as «%2»").arg(line, shown);
            else if (cell.width() > port->width() || fm.horizontalAdvance(shown) > port->width())
                faults << QStringLiteral("positionsList: «%1» wider than the list (%2 px in %3)")
                              .arg(shown)
                              .arg(fm.horizontalAdvance(shown))
                              .arg(port->width());
        }
    }
    return faults;
}

struct Shown {
    QWidget *w;
    QRect rect;    // in the window's coordinates
    QRect seen;    // the area its parents leave visible
    bool scrolled; // inside a scroll area's viewport, where the user can bring it into view
};

// A message box fixes its own size when shown: each of its buttons, the default one too, must be
// as wide as it asks to be and have room for its whole caption in the style's contents rectangle
// (measured with the default button's own style option).
QStringList box_button_faults(QMessageBox *box)
{
    QStringList faults;
    for (QAbstractButton *b : box->buttons()) {
        if (!b->isVisibleTo(box))
            continue;
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        opt.icon = b->icon();
        opt.iconSize = b->iconSize();
        if (auto *p = qobject_cast<QPushButton *>(b)) {
            if (p->isDefault())
                opt.features |= QStyleOptionButton::DefaultButton;
            if (p->autoDefault())
                opt.features |= QStyleOptionButton::AutoDefaultButton;
        }
        const QRect room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
        int need = QFontMetrics(b->font()).horizontalAdvance(_plain(b->text()));
        if (!b->icon().isNull())
            need += b->iconSize().width() + 4;
        const int asks = b->sizeHint().width();
        if (b->width() < asks || need > room.width())
            faults << _name(b)
                          + QStringLiteral(": %1 px wide, asks for %2; its caption needs %3 px, has %4")
                                .arg(b->width())
                                .arg(asks)
                                .arg(need)
                                .arg(room.width());
    }
    return faults;
}

// Everything wrong with the layout of window as it is on screen now.
QStringList layout_faults(QWidget *window, const QSize &expected = {})
{
    QStringList faults;
    if (expected.isValid() && window->size() != expected)
        faults << QStringLiteral("the window is %1×%2, not %3×%4")
                      .arg(window->width())
                      .arg(window->height())
                      .arg(expected.width())
                      .arg(expected.height());
    QList<Shown> shown;
    QList<FloatingBar *> bars;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(window) || w->isWindow())
            continue;
        if (auto *bar = qobject_cast<FloatingBar *>(w))
            bars << bar;
        if (!_is_control(w) || _is_inner_part(w))
            continue;
        const QRect rect(w->mapTo(window, QPoint(0, 0)), w->size());
        QRect seen = rect;
        bool scrolled = false;
        for (QWidget *p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
            const QRect parent_rect(p->mapTo(window, QPoint(0, 0)), p->size());
            auto *area = qobject_cast<QAbstractScrollArea *>(p->parentWidget());
            if (area && area->viewport() == p) {
                // Cut off along a direction the area cannot scroll is cut for good.
                const bool h = area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
                const bool v = area->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
                if ((!h && (seen.left() < parent_rect.left() || seen.right() > parent_rect.right()))
                    || (!v && (seen.top() < parent_rect.top() || seen.bottom() > parent_rect.bottom())))
                    faults << _name(w)
                                  + QStringLiteral(
                                        ": cut off by a scroll area that cannot scroll there (%1,%2 %3×%4 in %5,%6 %7×%8)")
                                        .arg(seen.x())
                                        .arg(seen.y())
                                        .arg(seen.width())
                                        .arg(seen.height())
                                        .arg(parent_rect.x())
                                        .arg(parent_rect.y())
                                        .arg(parent_rect.width())
                                        .arg(parent_rect.height());
                scrolled = true;
            }
            seen &= parent_rect;
        }
        seen &= window->rect();
        shown.append({w, rect, seen, scrolled});
    }
    auto inside = [](const QWidget *w, const QWidget *outer) {
        for (const QWidget *p = w; p; p = p->parentWidget())
            if (p == outer)
                return true;
        return false;
    };
    for (const Shown &s : shown) {
        if (const QString why = _cut_text(s.w); !why.isEmpty())
            faults << _name(s.w) + QStringLiteral(": text cut, ") + why;
        if (!s.scrolled && s.seen != s.rect)
            faults << _name(s.w) + QStringLiteral(": partly outside its window or parent");
        for (FloatingBar *bar : bars)
            if (!inside(s.w, bar) && !s.seen.isEmpty() && !_scrolled_under(s.w, bar)
                && QRect(bar->mapTo(window, QPoint(0, 0)), bar->size()).intersects(s.seen))
                faults << _name(s.w) + QStringLiteral(": under the floating bar");
    }
    faults << position_line_faults(window);
    for (int i = 0; i < shown.size(); ++i)
        for (int j = i + 1; j < shown.size(); ++j) {
            const Shown &a = shown[i];
            const Shown &b = shown[j];
            if (inside(a.w, b.w) || inside(b.w, a.w) || !a.seen.intersects(b.seen))
                continue;
            // What lies under the bar is reported as such above.
            if (std::any_of(bars.begin(), bars.end(), [&](FloatingBar *bar) { return inside(a.w, bar) || inside(b.w, bar); }))
                continue;
            faults << _name(a.w) + QStringLiteral(" overlaps ") + _name(b.w);
        }
    return faults;
}

// ---- contrast ----

// One text as it is painted: where, what, in which font and whether a lower floor applies.
struct TextSpot {
    const QWidget *w;
    QRect rect; // in the widget's coordinates
    QString text;
    QFont font;
    bool placeholder = false;
};

double _point_size(const QFont &font, const QWidget *w)
{
    if (font.pointSizeF() > 0)
        return font.pointSizeF();
    return font.pixelSize() * 72.0 / w->logicalDpiY();
}

// Bold text of 14 pt and more and any text of 18 pt and more count as large.
bool _large(const QFont &font, const QWidget *w)
{
    const double pt = _point_size(font, w);
    return pt >= 18 || (pt >= 14 && font.weight() >= QFont::Bold);
}

// A text of pictographs alone (an emoji, a status dot) is an icon drawn in its own colours, not text.
bool _pictographs_only(const QString &text)
{
    for (const char32_t c : text.toUcs4())
        if (!QChar::isSpace(c) && QChar::category(c) != QChar::Symbol_Other && c != 0xfe0f && c != 0xfe0e && c != 0x200d)
            return false;
    return true;
}

QRect _inset(const QRect &r, int by)
{
    const int dx = std::min(by, r.width() / 4);
    const int dy = std::min(by, r.height() / 4);
    return r.adjusted(dx, dy, -dx, -dy);
}

// The texts an item view shows in its visible cells, and its header sections.
void _item_spots(QAbstractItemView *view, QList<TextSpot> &out)
{
    QAbstractItemModel *model = view->model();
    if (!model)
        return;
    const QRect port = view->viewport()->rect();
    const QPoint off = view->viewport()->mapTo(view, QPoint(0, 0));
    const bool tiles = qobject_cast<PhotoDelegate *>(view->itemDelegate()) != nullptr;
    for (int row = 0; row < model->rowCount(); ++row)
        for (int col = 0; col < model->columnCount(); ++col) {
            const QModelIndex index = model->index(row, col);
            QRect cell = view->visualRect(index);
            if (!cell.intersects(port) || view->indexWidget(index))
                continue;
            QString text;
            QRect rect = _inset(cell, 3);
            QFont font = view->font();
            if (tiles && index.data(ROLE_KIND).toString() == KIND_FILE) {
                text = index.data(ROLE_NAME).toString();
                rect = PhotoDelegate::name_rect_for(cell);
                font.setPointSize(9);
            } else if (tiles && index.data(ROLE_KIND).toString() == KIND_HEADER) {
                text = index.data(ROLE_HEADER_TEXT).toString();
                font.setPointSize(10);
                font.setBold(true);
            } else {
                text = index.data(Qt::DisplayRole).toString();
                if (const QVariant f = index.data(Qt::FontRole); f.isValid())
                    font = f.value<QFont>();
            }
            if (text.trimmed().isEmpty())
                continue;
            out.append({view, rect.intersected(port).translated(off), text, font});
        }
    if (auto *table = qobject_cast<QTableView *>(view)) {
        for (QHeaderView *header : {table->horizontalHeader(), table->verticalHeader()}) {
            if (!header->isVisibleTo(view))
                continue;
            const QPoint hoff = header->viewport()->mapTo(view, QPoint(0, 0));
            for (int i = 0; i < header->count(); ++i) {
                if (header->isSectionHidden(i))
                    continue;
                const QString text = model->headerData(i, header->orientation(), Qt::DisplayRole).toString();
                const int pos = header->sectionViewportPosition(i);
                const QRect sec = header->orientation() == Qt::Horizontal
                                      ? QRect(pos, 0, header->sectionSize(i), header->height())
                                      : QRect(0, pos, header->width(), header->sectionSize(i));
                const QRect seen = sec.intersected(header->viewport()->rect());
                if (text.trimmed().isEmpty() || seen.isEmpty())
                    continue;
                out.append({view, _inset(seen, 3).translated(hoff), text, header->font()});
            }
        }
    }
}

// A text edit's text, or its placeholder while it is empty, over its viewport.
template <typename Edit> void _text_edit_spot(Edit *t, QList<TextSpot> &out)
{
    const bool placeholder = t->document()->isEmpty();
    const QString text = placeholder ? t->placeholderText() : t->toPlainText();
    if (!text.trimmed().isEmpty())
        out.append({t, _inset(QRect(t->viewport()->mapTo(t, QPoint(0, 0)), t->viewport()->size()), 2), text, t->font(),
                    placeholder});
}

// The texts w paints itself, each with the area of its own pixels it lies in.
QList<TextSpot> _text_spots(QWidget *w)
{
    QList<TextSpot> out;
    if (auto *l = qobject_cast<QLabel *>(w)) {
        if (!l->pixmap().isNull() || l->text().trimmed().isEmpty())
            return out;
        // A label that holds widgets of its own is a frame for them, measured on their own.
        if (!l->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).isEmpty())
            return out;
        out.append({w, _inset(l->rect(), 3), l->text(), l->font()});
        return out;
    }
    if (auto *f = qobject_cast<FolderPulseButton *>(w)) {
        if (!f->text().trimmed().isEmpty()) {
            QFont font;
            font.setPointSize(11);
            font.setBold(true);
            out.append({w, f->caption_rect(), f->text(), font});
        }
        return out;
    }
    if (auto *t = qobject_cast<QToolButton *>(w)) {
        if (t->text().trimmed().isEmpty() || t->toolButtonStyle() == Qt::ToolButtonIconOnly)
            return out;
        QRect rect = _inset(t->rect(), 3);
        if (!t->icon().isNull() && t->toolButtonStyle() == Qt::ToolButtonTextBesideIcon)
            rect.setLeft(rect.left() + t->iconSize().width() + 4);
        else if (!t->icon().isNull() && t->toolButtonStyle() == Qt::ToolButtonTextUnderIcon)
            rect.setTop(rect.top() + t->iconSize().height() + 2);
        out.append({w, rect, _plain(t->text()), t->font()});
        return out;
    }
    if (auto *b = qobject_cast<QAbstractButton *>(w)) {
        if (b->text().trimmed().isEmpty())
            return out;
        QRect rect = _inset(b->rect(), 3);
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        opt.icon = b->icon();
        opt.iconSize = b->iconSize();
        if (qobject_cast<QRadioButton *>(b) || qobject_cast<QCheckBox *>(b)) {
            const auto element = qobject_cast<QRadioButton *>(b) ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents;
            rect = b->style()->subElementRect(element, &opt, b).intersected(rect);
        } else if (!b->icon().isNull()) {
            // The icon sits left of the text, the two centred together.
            const QRect room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
            const int text_w = QFontMetrics(b->font()).horizontalAdvance(_plain(b->text()));
            const int icon_w = b->iconSize().width() + 4;
            const int left = room.left() + (room.width() - text_w - icon_w) / 2 + icon_w;
            rect = QRect(left - 1, rect.top(), text_w + 2, rect.height()).intersected(rect);
        }
        out.append({w, rect, _plain(b->text()), b->font()});
        return out;
    }
    if (auto *e = qobject_cast<QLineEdit *>(w)) {
        const bool placeholder = e->text().isEmpty();
        const QString text = placeholder ? e->placeholderText() : e->displayText();
        if (!text.trimmed().isEmpty())
            out.append({w, _inset(e->rect(), 3), text, e->font(), placeholder});
        return out;
    }
    if (auto *s = qobject_cast<QAbstractSpinBox *>(w)) {
        if (QLineEdit *e = s->findChild<QLineEdit *>(); e && !e->displayText().trimmed().isEmpty())
            out.append({w, _inset(QRect(e->mapTo(s, QPoint(0, 0)), e->size()), 1), e->displayText(), s->font()});
        return out;
    }
    if (auto *c = qobject_cast<QComboBox *>(w)) {
        if (c->currentText().trimmed().isEmpty())
            return out;
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        opt.editable = c->isEditable();
        const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
        out.append({w, _inset(field, 1), c->currentText(), c->font()});
        return out;
    }
    if (auto *t = qobject_cast<QTextEdit *>(w)) {
        _text_edit_spot(t, out);
        return out;
    }
    if (auto *t = qobject_cast<QPlainTextEdit *>(w)) {
        _text_edit_spot(t, out);
        return out;
    }
    if (auto *v = qobject_cast<QAbstractItemView *>(w)) {
        _item_spots(v, out);
        return out;
    }
    if (auto *bar = qobject_cast<QTabBar *>(w)) {
        for (int i = 0; i < bar->count(); ++i)
            if (!bar->tabText(i).trimmed().isEmpty())
                out.append({w, _inset(bar->tabRect(i), 4), _plain(bar->tabText(i)), bar->font()});
        return out;
    }
    return out;
}

// How much of w's rect (in window coordinates) its parents leave visible.
QRect _seen(const QWidget *w, const QWidget *window)
{
    QRect seen(w->mapTo(window, QPoint(0, 0)), w->size());
    for (const QWidget *p = w->parentWidget(); p && p != window; p = p->parentWidget())
        seen &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
    return seen & window->rect();
}

// Every text of window whose colour does not stand out enough from what is painted under it.
QStringList contrast_faults(QWidget *window, bool light)
{
    QStringList faults;
    const QImage img = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal dpr = img.devicePixelRatio();
    QList<QRect> bars;
    for (FloatingBar *bar : window->findChildren<FloatingBar *>())
        if (bar->isVisibleTo(window))
            bars << QRect(bar->mapTo(window, QPoint(0, 0)), bar->size());
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(window) || w->isWindow())
            continue;
        const bool own = qobject_cast<QAbstractItemView *>(w) || qobject_cast<QTabBar *>(w);
        if (!own
            && (!_is_control(w) && !qobject_cast<QTextEdit *>(w) && !qobject_cast<QPlainTextEdit *>(w)
                && !qobject_cast<FolderPulseButton *>(w)))
            continue;
        if (!own && _is_inner_part(w))
            continue;
        if (qobject_cast<QHeaderView *>(w) || qobject_cast<QProgressBar *>(w))
            continue;
        const QRect seen = _seen(w, window);
        bool on_bar = false;
        for (const QWidget *p = w; p; p = p->parentWidget())
            on_bar = on_bar || qobject_cast<const FloatingBar *>(p);
        for (const TextSpot &spot : _text_spots(w)) {
            if (_pictographs_only(spot.text))
                continue;
            const QRect whole(w->mapTo(window, spot.rect.topLeft()), spot.rect.size());
            const QRect rect = whole & seen;
            // A text mostly scrolled out of its area is judged once it is scrolled in.
            if (rect.width() < 2 || rect.height() < 2 || rect.width() * rect.height() * 2 < whole.width() * whole.height())
                continue;
            // What the floating bar covers is judged by the bar check, not by its colours.
            if (!on_bar && std::any_of(bars.begin(), bars.end(), [&](const QRect &b) { return b.intersects(rect); }))
                continue;
            const QRect px = QRectF(rect.x() * dpr, rect.y() * dpr, rect.width() * dpr, rect.height() * dpr).toAlignedRect();
            const auto colours = testsupport::text_colours(img, px);
            if (!colours)
                continue;
            double need = light ? 4.5 : 3.0;
            if (!w->isEnabled())
                need = 2.0;
            else if (light && (spot.placeholder || _large(spot.font, w)))
                need = 3.0;
            if (colours->ratio + 1e-9 < need) {
                QString who = QString::fromLatin1(w->metaObject()->className());
                if (!w->objectName().isEmpty())
                    who += QLatin1Char('#') + w->objectName();
                faults << QStringLiteral("%1 «%2»%3: text %4 on %5, %6:1 (needs %7:1)")
                              .arg(who, spot.text.left(40).simplified(),
                                   spot.placeholder ? QStringLiteral(" (placeholder)")
                                   : w->isEnabled() ? QString()
                                                    : QStringLiteral(" (disabled)"),
                                   colours->text.name(), colours->background.name())
                              .arg(colours->ratio, 0, 'f', 2)
                              .arg(need, 0, 'f', 1);
            }
        }
    }
    return faults;
}

// Turns the wheel once over every combo box and spin box that a scroll area of window holds, none
// of them holding the focus, as a person scrolling the panel does: each turn must scroll the area
// (where it can still move) and leave the choice or the value as it was.
QStringList wheel_faults(QWidget *window)
{
    QStringList faults;
    for (QScrollArea *area : window->findChildren<QScrollArea *>()) {
        if (!area->isVisibleTo(window) || !area->widget())
            continue;
        QScrollBar *bar = area->verticalScrollBar();
        const int start = bar->value();
        for (QWidget *w : area->widget()->findChildren<QWidget *>()) {
            auto *combo = qobject_cast<QComboBox *>(w);
            auto *spin = qobject_cast<QAbstractSpinBox *>(w);
            // A disabled control takes no turn: Qt offers it to the area.
            if ((!combo && !spin) || !w->isVisibleTo(window) || !w->isEnabled() || _is_inner_part(w))
                continue;
            // A real turn would first hand such a control the focus, and then it would take it.
            if (w->focusPolicy() == Qt::WheelFocus)
                faults << _name(w) + QStringLiteral(": takes the focus from a wheel turn");
            w->clearFocus();
            area->ensureWidgetVisible(w);
            const int scrolled = bar->value();
            const QString before = combo ? combo->currentText() : spin->text();
            // Sent to the control itself: Qt passes a turn from its inner line edit on only when it
            // came from the device.
            const QPoint at = w->rect().center();
            QWheelEvent turn(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                             false);
            QApplication::sendEvent(w, &turn);
            const QString after = combo ? combo->currentText() : spin->text();
            if (after != before)
                faults << _name(w) + QStringLiteral(": a wheel turn changed «%1» to «%2»").arg(before, after);
            else if (scrolled < bar->maximum() && bar->value() == scrolled)
                faults << _name(w) + QStringLiteral(": a wheel turn over it did not scroll its area");
            bar->setValue(start);
        }
    }
    return faults;
}

// The display scale of this run; Qt reads it once, before the application exists.
double _scale()
{
    bool ok = false;
    const double f = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    return ok && f > 0 ? f : 1.0;
}

// The logical screens people use at the run's scale.
QStringList _sizes()
{
    const double f = _scale();
    if (qFuzzyCompare(f, 1.0))
        return {QStringLiteral("1366x768"), QStringLiteral("1600x900"), QStringLiteral("1920x1080")};
    if (qFuzzyCompare(f, 2.0))
        return {QStringLiteral("1280x800"), QStringLiteral("1440x900")};
    // Any other scale: a 1920×1080 screen at that scale.
    return {QStringLiteral("%1x%2").arg(qRound(1920 / f)).arg(qRound(1080 / f))};
}

// A size as the rows and the pictures name it: at another scale than 100 % with "@" and the scale.
QString _size_name(const QString &size)
{
    const int percent = qRound(_scale() * 100);
    return percent == 100 ? size : size + QStringLiteral("@%1").arg(percent);
}

QSize _screen(const QString &size)
{
    const QStringList wh = size.split(QLatin1Char('x'));
    return {wh[0].toInt(), wh[1].toInt()};
}

// The offscreen platform's one screen is 800×600 device pixels: the platform is given one screen
// per size of the run instead, side by side, each named by its size.
void _offer_screens(const QString &config_path)
{
    if (qEnvironmentVariable("QT_QPA_PLATFORM") != QLatin1String("offscreen"))
        return;
    core::Json screens = core::Json::array();
    int x = 0;
    for (const QString &size : _sizes()) {
        const QSize logical = _screen(size);
        const int w = qRound(logical.width() * _scale()), h = qRound(logical.height() * _scale());
        screens.push_back({{"name", size.toStdString()},
                           {"x", x},
                           {"y", 0},
                           {"width", w},
                           {"height", h},
                           {"logicalDpi", 96},
                           {"logicalBaseDpi", 96},
                           {"dpr", 1}});
        x += w;
    }
    QFile f(config_path);
    if (f.open(QIODevice::WriteOnly) && f.write(core::json_dump(core::Json{{"screens", screens}})) > 0) {
        f.close();
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config_path).toUtf8());
    }
}

} // namespace

class TestLayout : public QObject {
    Q_OBJECT

    QString _dir = qEnvironmentVariable("VELLUMO_SCREENSHOT_DIR");
    std::unique_ptr<testsupport::FakeService> _service;
    std::unique_ptr<testsupport::TempHome> _home;
    std::unique_ptr<testsupport::Boxes> _boxes;
    QString _size, _theme;

    QSize _window_size() const
    {
        const QSize s = _screen(_size);
        return {s.width(), s.height() - SCREEN_CHROME};
    }

    // The platform's screen of the row's size, when there is one.
    QScreen *_row_screen() const
    {
        for (QScreen *s : QGuiApplication::screens())
            if (s->name() == _size)
                return s;
        return nullptr;
    }

    // Puts a top-level widget on the row's screen, so that it sizes itself for that screen.
    void _place(QWidget *top) const
    {
        if (QScreen *s = _row_screen()) {
            top->setScreen(s);
            top->move(s->geometry().topLeft());
        }
    }

    // Where every shown widget of window stands and how small it may get: a relayout that is
    // still under way (a zone's minimum following its wrapped text, then its splitter) changes it.
    static QList<QRect> _layout_state(QWidget *window)
    {
        QList<QRect> state;
        for (QWidget *w : window->findChildren<QWidget *>())
            if (w->isVisible())
                state << QRect(w->mapTo(window, QPoint(0, 0)), w->size())
                      << QRect(QPoint(0, 0), w->minimumSize());
        return state;
    }

    // Checks window once it has settled and saves its picture when asked to: no tab is still
    // reading a preview that would change its pane, and a pass of the event loop moves nothing.
    void _check(QWidget *window, const QString &view, const QSize &expected = {})
    {
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        const auto tabs = window->findChildren<BaseTab *>();
        QTRY_VERIFY(std::none_of(tabs.begin(), tabs.end(), [](BaseTab *t) { return BaseTabTestAccess::preview_pending(*t); }));
        QList<QRect> before = _layout_state(window);
        QTRY_VERIFY([&] {
            QCoreApplication::processEvents();
            const QList<QRect> now = _layout_state(window);
            return std::exchange(before, now) == now;
        }());
        if (!_dir.isEmpty()) {
            QDir().mkpath(_dir);
            QVERIFY(window->grab().save(_dir + QStringLiteral("/%1-%2-%3.png").arg(_size_name(_size), _theme, view)));
        }
        _verify_none(view, layout_faults(window, expected));
        _check_contrast(window, view);
        _verify_none(view + QStringLiteral(" wheel"), wheel_faults(window));
    }

    // Every text stands out from what is painted under it: 4.5:1 in the light theme (3:1 for large
    // text and placeholders), 3:1 in the dark one, 2:1 for a disabled control in both.
    void _check_contrast(QWidget *window, const QString &view)
    {
        if (QTest::currentTestFailed())
            return;
        const QStringList faults = contrast_faults(window, _theme == QLatin1String("light"));
        if (!faults.isEmpty())
            qWarning().noquote() << view + QStringLiteral(" contrast:\n  ") + faults.join(QStringLiteral("\n  "));
        QVERIFY2(
            faults.isEmpty(),
            qPrintable(
                QStringLiteral("%1: %2 texts too faint, the first: %3").arg(view).arg(faults.size()).arg(faults.value(0))));
    }

    // The whole list goes to the log, which the failure message would cut short.
    void _verify_none(const QString &view, const QStringList &faults)
    {
        if (!faults.isEmpty())
            qWarning().noquote() << view + QStringLiteral(":\n  ") + faults.join(QStringLiteral("\n  "));
        QVERIFY2(faults.isEmpty(),
                 qPrintable(
                     QStringLiteral("%1: %2 layout faults, the first: %3").arg(view).arg(faults.size()).arg(faults.value(0))));
    }

    // A dialog must also fit on the screen.
    void _check_dialog(QDialog *dialog, const QString &view)
    {
        _place(dialog);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        const QSize room = _window_size();
        QVERIFY2(dialog->width() <= room.width() && dialog->height() <= room.height(),
                 qPrintable(QStringLiteral("%1 is %2×%3, the screen leaves %4×%5")
                                .arg(view)
                                .arg(dialog->width())
                                .arg(dialog->height())
                                .arg(room.width())
                                .arg(room.height())));
        _check(dialog, view);
    }

    std::unique_ptr<MainWindow> _window()
    {
        auto window = std::make_unique<MainWindow>();
        window->showNormal();
        _place(window.get());
        window->resize(_window_size());
        return window;
    }

    void _rows()
    {
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("theme");
        for (const QString &size : _sizes())
            for (const QString &theme : {QStringLiteral("dark"), QStringLiteral("light")})
                QTest::newRow(qPrintable(_size_name(size) + QLatin1Char('-') + theme)) << size << theme;
    }

    // The boxes of ui/message as the program shows them: the box recorder would answer them
    // itself, so these are shown for real, with Qt's standard buttons in Russian. The update offer
    // comes from the help menu's own check, in both of its texts: the shorter one leaves the box
    // no wider than its buttons.
    void _check_message_boxes()
    {
        _boxes.reset();
        QTranslator russian;
        if (russian.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QCoreApplication::installTranslator(&russian);
        auto uninstall = qScopeGuard([&russian] { QCoreApplication::removeTranslator(&russian); });
        for (const bool mandatory : {false, true}) {
            _service->set_json("GET", "/api/check-update",
                               {{"version", "2.1.0"},
                                {"url", (_service->base_url() + "/pkg.zip").toStdString()},
                                {"sha256", std::string(64, 'a')},
                                {"mandatory", mandatory}});
            _check_modal_box(mandatory ? QStringLiteral("update_offer_mandatory") : QStringLiteral("update_offer"),
                             [](QWidget *owner) { run_manual_update_check(owner); });
        }
        _check_modal_box(QStringLiteral("message_question"), [](QWidget *owner) {
            ask_yes_no(owner, QStringLiteral("Удаление"), QStringLiteral("Будет удалено 5 фото.\n\nПродолжить?"));
        });
        _check_modal_box(QStringLiteral("message_info"), [](QWidget *owner) {
            show_info(owner, QStringLiteral("Обновлений нет"), QStringLiteral("У вас последняя версия: 2.0.0."));
        });
        // The send dialog's two boxes after a finish that got no answer: the lab may hold the
        // order, or its history shows it was sent.
        const QString folder = _home->data_dir() + QStringLiteral("/orders/order_002");
        QVERIFY(testsupport::write_file(folder + QStringLiteral("/photo_001/10x15 фото/a.jpg"), QByteArray(2500, 'a')));
        QVERIFY(core::save_manifest(folder, core::Json::parse(R"({"items": [{"type": "photo", "format": "10x15",
            "quantity": 1, "total_price": 40}], "price_total": 40})")));
        _check_modal_box(QStringLiteral("send_no_answer_box"), [&folder](QWidget *owner) {
            OrderSendDialog send(owner, folder);
            OrderSendDialogTestAccess::on_unanswered(
                send, QStringLiteral("Operation timed out after 30000 milliseconds with 0 bytes received"));
        });
        _check_modal_box(QStringLiteral("send_found_box"), [&folder](QWidget *owner) {
            OrderSendDialog send(owner, folder);
            OrderSendDialogTestAccess::on_success(send, core::Json{{"order_id", 1001}, {"size_bytes", 8106258168LL}});
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        _service = std::make_unique<testsupport::FakeService>();
        qputenv("VELLUMO_API_BASE", _service->base_url().toUtf8());
        _service->set_json("GET", "/api/prices", core::Json::parse(R"({
            "formats": [{"format": "21x21", "cover_price": 900, "spread_price": 150},
                        {"format": "26x26", "cover_price": 1200, "spread_price": 200}],
            "options": [{"option_id": "box", "name": "Коробка", "price": 300}],
            "packages": {"minimal": {"box": true}, "medium": {"box": true}, "maximum": {"box": true}}})"));
        const core::Json photo = core::Json::array(
            {core::Json{{"format", "10x15"}, {"material", "none"}, {"price_per_unit", 30}},
             core::Json{{"format", "10x15"}, {"material", "foam"}, {"price_per_unit", 90}},
             core::Json{{"format", "20x30"}, {"material", "none"}, {"price_per_unit", 60}},
             core::Json{{"format", "20x30"}, {"material", "foam"}, {"price_per_unit", 150}}});
        _service->set_json("GET", "/api/photo-prices", core::Json{{"prices", photo}});
        _service->set_json("GET", "/api/canvas-prices",
                           core::Json{{"prices", core::Json::array({core::Json{{"format", "A4"}, {"price_per_unit", 1500}},
                                                                    core::Json{{"format", "A2"}, {"price_per_unit", 3000}}})}});
        _service->set_json("GET", ("/api/client/" + CLIENT_ID).toUtf8(),
                           {{"client_id", CLIENT_ID.toStdString()}, {"fio", "Иванова Анна Петровна"}, {"balance", 100000}});
    }

    void init()
    {
        QFETCH(QString, size);
        QFETCH(QString, theme);
        _size = size;
        _theme = theme;
        apply_theme(qApp, theme);
        _home = std::make_unique<testsupport::TempHome>();
        core::save_client_data({{"client_id", CLIENT_ID.toStdString()}, {"fio", "Иванова Анна Петровна"}});
        core::load_prices(5, true);
        core::load_photo_prices(5, true);
        _boxes = std::make_unique<testsupport::Boxes>();
        _boxes->answer = QMessageBox::Yes;
    }

    void cleanup()
    {
        _boxes.reset();
        _home.reset();
    }

    // The photobook tab: start screen, pages, renaming, finished books and a ready job.
    void books_data() { _rows(); }
    void books()
    {
        auto window = _window();
        RenameTab *tab = window->rename_tab;
        window->switch_to(QStringLiteral("books"));
        QStringList chosen;
        set_open_files_hook([&chosen](const FileDialogRequest &) { return chosen; });
        auto unhook = qScopeGuard([] { set_open_files_hook({}); });
        auto check = [&](const QString &view) {
            QTRY_VERIFY_WITH_TIMEOUT(!BaseTabTestAccess::progress(*tab), 60000);
            _check(window.get(), QStringLiteral("books_") + view, _window_size());
        };
        check(QStringLiteral("idle"));
        if (QTest::currentTestFailed())
            return;
        testsupport::walk_book_views(*tab, _home->path(), chosen, check);
    }

    // The photo print and canvas tabs: start screen, two format groups, and options chosen; the
    // canvas tab also with folder names too long for its positions list.
    void print_tabs_data()
    {
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("view"); // what the screens are named by
        QTest::addColumn<QStringList>("folders");
        const QStringList plain = {QStringLiteral("Свадьба"), QStringLiteral("Отпуск")};
        const QStringList long_names = {QStringLiteral("Отпуск всей семьёй на Чёрном море"),
                                        QStringLiteral("Свадьба Анны и Петра в старом парке у реки")};
        struct Kind {
            QString kind, view;
            QStringList folders;
        };
        for (const Kind &k : {Kind{QStringLiteral("photo"), QStringLiteral("photo"), plain},
                              Kind{QStringLiteral("canvas"), QStringLiteral("canvas"), plain},
                              Kind{QStringLiteral("canvas"), QStringLiteral("canvas_long_names"), long_names}})
            for (const QString &size : _sizes())
                for (const QString &theme : {QStringLiteral("dark"), QStringLiteral("light")})
                    QTest::newRow(qPrintable(k.view + QLatin1Char('-') + _size_name(size) + QLatin1Char('-') + theme))
                        << size << theme << k.kind << k.view << k.folders;
    }
    void print_tabs()
    {
        QFETCH(QString, kind);
        QFETCH(QString, view);
        QFETCH(QStringList, folders);
        QList<QStringList> answers;
        for (const QString &folder : folders) {
            QStringList files;
            for (int i = 1; i <= 5; ++i) {
                files.append(_home->path() + QLatin1Char('/') + folder + QStringLiteral("/IMG_%1.jpg").arg(i));
                QVERIFY(testsupport::make_jpeg(files.last(), 120, 80, i % 2 ? QColor(200, 120, 60) : QColor(60, 140, 200)));
            }
            answers.append(files);
        }
        auto all_shown = [](QWidget *tab) {
            const auto tiles = tab->findChildren<PhotoTileWidget *>();
            return !tiles.isEmpty()
                   && std::all_of(tiles.begin(), tiles.end(), [](PhotoTileWidget *t) { return !t->pixmap().isNull(); });
        };
        const bool photo = kind == QLatin1String("photo");
        const QStringList formats = photo ? QStringList{QStringLiteral("10x15"), QStringLiteral("20x30")}
                                          : QStringList{QStringLiteral("A4"), QStringLiteral("A2")};
        auto window = _window();
        set_open_files_hook([&](const FileDialogRequest &) { return answers.isEmpty() ? QStringList() : answers.takeFirst(); });
        auto unhook = qScopeGuard([] { set_open_files_hook({}); });
        window->switch_to(kind);
        QWidget *tab = window->tabs->currentWidget();
        _check(window.get(), view + QStringLiteral("_idle"), _window_size());
        QTest::mouseClick(tab->findChild<QWidget *>(QStringLiteral("btn_format_") + formats[0]), Qt::LeftButton);
        QTest::mouseClick(tab->findChild<QWidget *>(QStringLiteral("btn_bottom_format_") + formats[1]), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(all_shown(tab), 60000);
        _check(window.get(), view + QStringLiteral("_groups"), _window_size());
        if (photo) {
            for (QRadioButton *rb : tab->findChildren<QRadioButton *>())
                if (rb->text() == QStringLiteral("Пенокартон 5 мм") || rb->text() == QStringLiteral("Fuji Lustre"))
                    rb->click();
            QTRY_VERIFY_WITH_TIMEOUT(all_shown(tab), 60000);
            _check(window.get(), view + QStringLiteral("_options"), _window_size());
        }
        // The right panel as narrow as the splitter lets it be.
        auto *splitter = tab->findChild<QSplitter *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(splitter);
        splitter->setSizes({splitter->width(), 0});
        _check(window.get(), view + QStringLiteral("_narrow"), _window_size());
    }

    // The bulk tab at its start screen and with a copied establishment in its table.
    void bulk_data() { _rows(); }
    void bulk()
    {
        const QString root = _home->path() + QStringLiteral("/Школа 12");
        for (const QString &f : {QStringLiteral("/1А/Иванов Пётр/10x15/1.jpg"), QStringLiteral("/1А/Иванов Пётр/10x15/2.jpg"),
                                 QStringLiteral("/1А/Смирнова Ольга/20\u0445"
                                                "30/1.jpg"),
                                 QStringLiteral("/2Б/Кузнецов Илья/10x15/1.jpg")})
            QVERIFY(testsupport::make_jpeg(root + f, 16, 12));
        set_file_dialog_hook([&](const FileDialogRequest &) { return root; });
        auto window = _window();
        window->switch_to(QStringLiteral("big_order"));
        _check(window.get(), QStringLiteral("bulk_idle"), _window_size());
        QTest::mouseClick(window->big_order_tab->findChild<QWidget *>(QStringLiteral("btn_format_big_order")), Qt::LeftButton);
        QCOMPARE(_boxes->last_title(), QStringLiteral("Готово"));
        _check(window.get(), QStringLiteral("bulk_view"), _window_size());
        set_file_dialog_hook({});
    }

    // The my-orders tab with its rows and one order opened, and the galleries tab.
    void orders_and_galleries_data() { _rows(); }
    void orders_and_galleries()
    {
        const core::Json history = core::Json::parse(R"({"orders": [
            {"order_id": 101, "order_name": "Выпускной 11А", "comment": "Пожалуйста, побыстрее",
             "date": "2026-03-05T14:07:00+03:00", "price_total": 9000, "price_total_base": 10000, "client_discount": 10,
             "items": [{"type": "book", "format": "21x21", "books_count": 3, "spreads_count": 30, "total_price": 7000},
                       {"type": "photo", "format": "10x15", "quantity": 250, "total_price": 1000},
                       {"type": "canvas", "format": "A3", "quantity": 2, "total_price": 1000}]},
            {"order_id": 100, "date": "2026-02-11T09:30:00Z", "price_total": 2400,
             "items": [{"type": "photo", "format": "15x20", "quantity": 60, "total_price": 2400}]}]})");
        QVERIFY(testsupport::write_file(_home->data_dir() + QStringLiteral("/galleries/") + CLIENT_ID
                                            + QStringLiteral("/orders_history.json"),
                                        core::json_dump(history)));
        // Two galleries, the published one selected (it is listed last), its visitors' orders shown.
        QVERIFY(core::save_galleries({core::Json{{"name", "Свадьба Ивановых"}, {"days", 2}},
                                      core::Json{{"name", "Выпускной 11А"}, {"token", "tok_1"}, {"days", 9}}}));
        _service->set_json("GET", "/api/gallery/tok_1/orders", core::Json::parse(R"({"orders": [
            {"order_id": "o1", "order_number": 12, "customer_name": "Анна", "product_type": "book",
             "items": [{"price": 750, "quantity": 2}]}]})"));
        auto window = _window();
        window->tabs->setCurrentWidget(window->orders_tab);
        window->orders_tab->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(!OrdersTabTestAccess::syncing(*window->orders_tab), 30000);
        Q_EMIT OrdersTabTestAccess::table(*window->orders_tab)->cellClicked(0, 7);
        _check(window.get(), QStringLiteral("orders"), _window_size());
        window->tabs->setCurrentWidget(window->gallery_tab);
        for (QToolButton *toggle : window->gallery_tab->findChildren<QToolButton *>())
            if (toggle->text() == QStringLiteral("Заказы") && !toggle->isChecked())
                toggle->click();
        // One product offered at a price, so that its price field is one a wheel could turn.
        const auto offers = window->gallery_tab->findChildren<QCheckBox *>();
        const auto offer = std::find_if(offers.begin(), offers.end(),
                                        [](QCheckBox *c) { return c->text() == QStringLiteral("21×21"); });
        QVERIFY(offer != offers.end());
        if (!(*offer)->isChecked())
            (*offer)->click();
        const auto prices = window->gallery_tab->findChildren<QDoubleSpinBox *>();
        const auto price = std::find_if(prices.begin(), prices.end(), [](QDoubleSpinBox *p) { return p->isEnabled(); });
        QVERIFY(price != prices.end());
        (*price)->setValue(1500);
        // The selected gallery's orders come from a worker.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto rows = window->gallery_tab->findChildren<QPushButton *>();
                return std::any_of(rows.begin(), rows.end(),
                                   [](QPushButton *b) { return b->text().startsWith(QStringLiteral("Заказ 12")); });
            }(),
            30000);
        _check(window.get(), QStringLiteral("galleries"), _window_size());
    }

    // The theme switched from the menu of a window already shown in the other one, after its
    // balance grew on a refresh: the menu bar's corner and the tabs keep their whole texts.
    void theme_switch_data() { _rows(); }
    void theme_switch()
    {
        apply_theme(qApp, _theme == QLatin1String("light") ? QStringLiteral("dark") : QStringLiteral("light"));
        const QByteArray client = ("/api/client/" + CLIENT_ID).toUtf8();
        auto balance = [&](int roubles) {
            _service->set_json(
                "GET", client,
                {{"client_id", CLIENT_ID.toStdString()}, {"fio", "Иванова Анна Петровна"}, {"balance", roubles}});
        };
        auto restore = qScopeGuard([&] { balance(100000); });
        balance(900);
        auto window = _window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCoreApplication::processEvents();
        // A top-up between two refreshes of the balance lengthens its text.
        balance(100000);
        window->_refresh_balance();
        QCoreApplication::processEvents();
        _check(window.get(), QStringLiteral("refreshed_books"), _window_size());
        const QString entry = _theme == QLatin1String("light") ? QStringLiteral("Светлая") : QStringLiteral("Тёмная");
        const auto actions = window->findChildren<QAction *>();
        const auto action = std::find_if(actions.begin(), actions.end(), [&](QAction *a) { return a->text() == entry; });
        QVERIFY(action != actions.end());
        (*action)->trigger();
        QCOMPARE(get_current_theme(), _theme);
        _check(window.get(), QStringLiteral("switched_books"), _window_size());
        window->tabs->setCurrentWidget(window->gallery_tab);
        _check(window.get(), QStringLiteral("switched_galleries"), _window_size());
    }

    // The dialogs: cost, send, account, devices, balance, update, new gallery and the add choice.
    void dialogs_data() { _rows(); }
    void dialogs()
    {
        const QString folder = _home->data_dir() + QStringLiteral("/orders/order_001");
        QVERIFY(testsupport::write_file(folder + QStringLiteral("/photo_001/10x15 фото/a.jpg"), QByteArray(250000, 'a')));
        QVERIFY(core::save_manifest(folder, core::Json::parse(R"({"items": [
            {"type": "book", "format": "21x21", "books_count": 3, "spreads_count": 30, "package": "medium",
             "lamination_type": "glossy", "spread_type": "matte", "material": "0.5mm", "total_price": 12345},
            {"type": "photo", "format": "10x15", "material": "foam", "paper_type": "fuji_lustre", "quantity": 24, "total_price": 960},
            {"type": "canvas", "format": "A3", "quantity": 2, "total_price": 3000},
            {"type": "photo", "package_index": "1.2", "package_name": "Иванова Аня", "format": "15x20", "quantity": 1, "total_price": 70}],
            "price_total": 0})")));
        {
            OrderCalcDialog calc(nullptr, folder);
            _check_dialog(&calc, QStringLiteral("cost"));
        }
        {
            OrderSendDialog send(nullptr, folder);
            OrderSendDialogTestAccess::order_name_edit(send)->setText(QStringLiteral("Выпускной 11А"));
            _check_dialog(&send, QStringLiteral("send"));
            OrderSendDialogTestAccess::on_progress(send, QStringLiteral("upload"), 2, 7);
            _check_dialog(&send, QStringLiteral("send_progress"));
            OrderSendDialogTestAccess::on_progress(send, QStringLiteral("upload"), 7, 7);
            _check_dialog(&send, QStringLiteral("send_finishing"));
            OrderSendDialogTestAccess::on_error(send, QStringLiteral("Server error 500: disk full"));
            _check_dialog(&send, QStringLiteral("send_error"));
            OrderSendDialogTestAccess::on_unanswered(
                send, QStringLiteral("Operation timed out after 30000 milliseconds with 0 bytes received"));
            _check_dialog(&send, QStringLiteral("send_no_answer"));
            OrderSendDialogTestAccess::on_success(send, core::Json{{"order_id", 1042}, {"size_bytes", 250000}});
            _check_dialog(&send, QStringLiteral("send_done"));
        }
        {
            RegisterDialog account;
            _check_dialog(&account, QStringLiteral("registration"));
            account.stack->setCurrentIndex(1);
            _check_dialog(&account, QStringLiteral("login"));
        }
        {
            HwidLimitDialog limit({{QStringLiteral("9f3a0c11e1b27d"), QStringLiteral("Студия")},
                                   {QStringLiteral("abc123"), QStringLiteral("Ноутбук")}});
            _check_dialog(&limit, QStringLiteral("device_limit"));
            HwidMismatchDialog mismatch;
            _check_dialog(&mismatch, QStringLiteral("device_mismatch"));
        }
        {
            BalanceDialog balance;
            _check_dialog(&balance, QStringLiteral("balance"));
        }
        {
            UpdateProgressDialog update(QStringLiteral("2.1.0"));
            update.set_progress(5242880, 20971520);
            _check_dialog(&update, QStringLiteral("update"));
        }
        {
            GalleryCreateDialog gallery;
            _check_dialog(&gallery, QStringLiteral("gallery"));
        }
        {
            // A file job's box with the longest label it shows.
            QWidget owner;
            _place(&owner);
            owner.resize(_window_size());
            owner.show();
            JobProgress job(&owner, QStringLiteral("Сохранение"), QStringLiteral("Сохранение партии в заказ..."));
            job.tick(3000, 3000);
            _check_dialog(job.dialog(), QStringLiteral("job_progress"));
        }
        {
            // The bulk intake's box: the scan, then the copy naming the pupil just copied.
            QWidget owner;
            _place(&owner);
            owner.resize(_window_size());
            owner.show();
            JobProgress scan(&owner, QStringLiteral("Загрузка"), QStringLiteral("Поиск фото в папке..."));
            _check_dialog(scan.dialog(), QStringLiteral("bulk_scan_progress"));
        }
        {
            QWidget owner;
            _place(&owner);
            owner.resize(_window_size());
            owner.show();
            JobProgress copy(&owner, QStringLiteral("Загрузка"), QStringLiteral("Копирование файлов..."));
            copy.dialog()->setRange(0, 180);
            copy.dialog()->setValue(117);
            copy.dialog()->setLabelText(
                QStringLiteral("Копирование файлов... (117/180): Константинопольская-Щедрина Александра Викторовна"));
            _check_dialog(copy.dialog(), QStringLiteral("bulk_copy_progress"));
        }
        // The add choice gives its buttons widths of its own, to their captions.
        _check_modal_box(QStringLiteral("add_choice"), [](QWidget *owner) { show_add_alert(owner); }, false);
        _check_message_boxes();
    }

    // A box that runs its own event loop is checked while it is up, then closed; with
    // buttons_as_asked each of its buttons must also be as wide as it asks to be.
    void _check_modal_box(const QString &view, const std::function<void(QWidget *)> &open, bool buttons_as_asked = true)
    {
        if (QTest::currentTestFailed())
            return;
        QWidget owner;
        _place(&owner);
        owner.resize(_window_size());
        owner.show();
        QStringList faults, contrast;
        bool seen = false;
        QTimer poll;
        poll.setInterval(5);
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || seen)
                return;
            seen = true;
            QCoreApplication::processEvents();
            if (!_dir.isEmpty())
                box->grab().save(_dir + QStringLiteral("/%1-%2-%3.png").arg(_size_name(_size), _theme, view));
            faults = layout_faults(box);
            if (buttons_as_asked)
                faults += box_button_faults(box);
            contrast = contrast_faults(box, _theme == QLatin1String("light"));
            box->reject();
        });
        poll.start();
        open(&owner);
        QVERIFY2(seen, qPrintable(view + QStringLiteral(": no box was shown")));
        _verify_none(view, faults);
        if (!contrast.isEmpty())
            qWarning().noquote() << view + QStringLiteral(" contrast:\n  ") + contrast.join(QStringLiteral("\n  "));
        QVERIFY2(
            contrast.isEmpty(),
            qPrintable(
                QStringLiteral("%1: %2 texts too faint, the first: %3").arg(view).arg(contrast.size()).arg(contrast.value(0))));
    }
};

int main(int argc, char *argv[])
{
    QTemporaryDir config;
    if (!config.isValid())
        qFatal("no temporary folder: %s", qPrintable(config.errorString()));
    _offer_screens(config.filePath(QStringLiteral("screens.json")));
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestLayout test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_layout.moc"

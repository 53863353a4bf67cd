/*
 * Provides a wrapping row layout and two event filters that adapt widgets to their current width.
 * FlowRow uses one routine, _arrange, both to measure and to place, so the height it reports
 * matches what it lays out. The filters are children of the widget they watch and let its events
 * through; they act on the next event, not at installation.
 */
#include "ui/fit.h"

#include <QEvent>
#include <QSplitter>
#include <QWidget>
#include <algorithm>

namespace ui {

FlowRow::FlowRow(QWidget *parent, int spacing) : QLayout(parent)
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

// The base class does not know the items of a custom layout, so they are deleted here; their
// widgets belong to the parent widget and survive. The loop ends because takeAt returns null once
// the list is empty.
FlowRow::~FlowRow()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowRow::addItem(QLayoutItem *item) { _items.append(item); }

int FlowRow::count() const { return int(_items.size()); }

// QLayout walks the items until it gets null, and value() gives that for an index out of range.
QLayoutItem *FlowRow::itemAt(int index) const { return _items.value(index); }

QLayoutItem *FlowRow::takeAt(int index) { return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr; }

int FlowRow::heightForWidth(int width) const { return _arrange(QRect(0, 0, width, 0), false); }

// The largest single item sets the minimum, since the row can wrap down to one item per line.
QSize FlowRow::minimumSize() const
{
    QSize s;
    for (const QLayoutItem *item : _items)
        if (!item->isEmpty())
            s = s.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowRow::sizeHint() const
{
    int width = 0, height = 0, shown = 0;
    for (const QLayoutItem *item : _items) {
        if (item->isEmpty())
            continue;
        // Spacing is added before every shown item but the first, so hidden ones leave no gap.
        width += item->sizeHint().width() + (shown++ ? spacing() : 0);
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowRow::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

// Places the items inside rect (when apply) and returns the height they take.
int FlowRow::_arrange(const QRect &rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    // With spacing 6 and three items of 40 by 20 in a width of 100, two fit, ending at 86; the
    // third would end at 132, so it starts a row at y 26 and the height is 46.
    int x = area.x(), y = area.y(), row_height = 0;
    for (QLayoutItem *item : _items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // The first test keeps an item wider than the area from leaving an empty row above it; it
        // is narrowed when placed. QRect::right() is left + width - 1, hence the + 1.
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += row_height + spacing();
            row_height = 0;
        }
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), QSize(std::min(hint.width(), area.width()), hint.height())));
        x += hint.width() + spacing();
        row_height = std::max(row_height, hint.height());
    }
    const QMargins m = contentsMargins();
    return y + row_height - rect.y() + m.bottom();
}

namespace {

class HeightForWidth : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *zone = static_cast<QWidget *>(watched);
        if ((event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) && zone->layout()) {
            // Without a wrapped item the layout's own minimum is right; 0 hands the zone back to it,
            // so a height needed in an earlier state (a narrower pane, a shown label) does not stay.
            QLayout *layout = zone->layout();
            const int need = layout->hasHeightForWidth() ? layout->totalMinimumHeightForWidth(zone->width()) : 0;
            // Setting the minimum triggers another layout pass, so an unchanged value is skipped
            // to keep the filter from feeding itself.
            if (need != zone->minimumHeight())
                zone->setMinimumHeight(std::max(need, 0));
        }
        return false;
    }
};

class StackWhenNarrow : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *splitter = static_cast<QSplitter *>(watched);
        if (event->type() != QEvent::Resize)
            return false;
        QList<int> wanted_widths;
        int need = 0;
        for (int i = 0; i < splitter->count(); ++i) {
            wanted_widths.append(splitter->widget(i)->sizeHint().width());
            need += wanted_widths.last() + (i ? splitter->handleWidth() : 0);
        }
        // Panes wanting 300 and 250 with a handle of 5 need 555: at 555 they stand side by side,
        // at 554 they stack.
        const Qt::Orientation wanted = splitter->width() < need ? Qt::Vertical : Qt::Horizontal;
        // A splitter that is horizontal from the start still passes here once, to get its first
        // sizes. After that, resizes that keep the orientation leave the sizes the user dragged.
        if (splitter->orientation() == wanted && (wanted == Qt::Vertical || _side_by_side))
            return false;
        splitter->setOrientation(wanted);
        // Side by side, each pane starts at the width its texts want; the rest is shared out.
        _side_by_side = wanted == Qt::Horizontal;
        if (_side_by_side)
            splitter->setSizes(wanted_widths);
        return false;
    }

private:
    bool _side_by_side = false;
};

} // namespace

void keep_height_for_width(QWidget *zone) { zone->installEventFilter(new HeightForWidth(zone)); }

void stack_when_narrow(QSplitter *splitter)
{
    // Its own minimum width would hold the panes side by side however narrow the panel gets.
    splitter->setMinimumWidth(1);
    splitter->installEventFilter(new StackWhenNarrow(splitter));
}

} // namespace ui

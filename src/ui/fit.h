#pragma once
// Layout helpers that keep texts whole when a panel is narrower or shorter than its contents
// would like: a row that wraps, a zone whose minimum height follows its width and a splitter
// that stacks its panes when they no longer fit side by side.
#include <QLayout>
#include <QList>

class QSplitter;
class QWidget;

namespace ui {

// Lays its items in a row, left to right, and goes on in a new row where the next item no longer
// fits; one row when there is room for all.
class FlowRow : public QLayout {
public:
    explicit FlowRow(QWidget *parent = nullptr, int spacing = 6);
    ~FlowRow() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    int _arrange(const QRect &rect, bool apply) const;
    QList<QLayoutItem *> _items;
};

// From now on the zone's minimum height is what its layout needs at the zone's current width,
// so a splitter or scroll area above it never gives wrapped texts less room than they take.
void keep_height_for_width(QWidget *zone);

// From now on the splitter lays its panes side by side while they fit at the widths their texts
// want, each starting at that width, and one above the other when they do not.
void stack_when_narrow(QSplitter *splitter);

} // namespace ui

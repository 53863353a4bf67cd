#pragma once
// Paints the tile grid: file tiles with thumbnail, renamed badge, clone button and name;
// separator and header rows; empty placeholders. A press on a cover's clone button is reported.
#include <QColor>
#include <QRect>
#include <QStyledItemDelegate>

namespace ui {

class PhotoDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int ICON_SIZE = 160;
    static constexpr int PADDING = 6;
    static constexpr int TEXT_HEIGHT = 32;
    static constexpr int BADGE_SIZE = 18;
    static constexpr int BADGE_MARGIN = 2;
    static constexpr int CLONE_SIZE = 22;
    static constexpr int CLONE_MARGIN = 4;
    static constexpr int BORDER_WIDTH = 1;
    static constexpr int ICON_BORDER_WIDTH = 1;
    static inline const QColor BADGE_COLOR{46, 160, 67};
    static inline const QColor BADGE_BORDER_COLOR{255, 255, 255, 200};
    static inline const QColor BORDER_PEN_LIGHT{192, 192, 192};
    static inline const QColor BORDER_PEN_DARK{74, 74, 74};
    static inline const QColor ICON_BORDER_LIGHT{160, 160, 160};
    static inline const QColor ICON_BORDER_DARK{120, 120, 120};

    // Shows or hides the clone button from the next paint on.
    void set_allow_clone(bool allow);
    bool allow_clone() const { return _allow_clone; }

    // The thumbnail area and the clone button of a tile in rect.
    static QRect icon_rect_for(const QRect &rect);
    static QRect clone_rect_for(const QRect &icon_rect);
    // Where the file name of a tile in rect is written.
    static QRect name_rect_for(const QRect &rect);

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

Q_SIGNALS:
    void clone_clicked(int book);

private:
    void _paint_tile(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    void _paint_header(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;

    bool _allow_clone = false;
};

} // namespace ui

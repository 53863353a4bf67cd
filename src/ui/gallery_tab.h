#pragma once
// The galleries tab: for now an empty page.
#include <QWidget>

namespace ui {

class GalleryTab : public QWidget {
    Q_OBJECT
public:
    explicit GalleryTab(QWidget *parent = nullptr);
};

} // namespace ui

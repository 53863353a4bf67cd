#pragma once
// The my-orders tab: for now an empty page with the refresh the main window calls.
#include <QWidget>

namespace ui {

class OrdersTab : public QWidget {
    Q_OBJECT
public:
    explicit OrdersTab(QWidget *parent = nullptr);

    // Asks the service for the signed-in client's order history.
    void refresh();
};

} // namespace ui

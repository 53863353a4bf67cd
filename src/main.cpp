#include <QApplication>
#include <QMainWindow>

#include "core/http.h"

int main(int argc, char *argv[])
{
    core::http::global_init();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vellumo"));
    QMainWindow window;
    window.resize(1200, 800);
    window.show();
    return app.exec();
}

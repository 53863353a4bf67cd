/*
 * Runs the startup gate once environment, Qt and HTTP are ready, in that order.
 */
#include <QApplication>

#include "core/http.h"
#include "ui/app_gate.h"

int main(int argc, char *argv[])
{
    ui::set_startup_environment();
    QApplication app(argc, argv);
    core::http::global_init();
    return ui::run_startup_gate(app);
}

// Every dialog can be filled in with the keyboard alone: the Tab key, starting from the input that
// has the focus when the dialog opens, reaches every input in reading order (top to bottom, left
// to right on a row) and none is skipped; Shift+Tab walks the same way back.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

#include "core/order_manifest.h"
#include "fixtures.h"
#include "ui/balance_dialog.h"
#include "ui/dialogs.h"
#include "ui/gallery_create_dialog.h"
#include "ui/message.h"
#include "ui/order_calc_dialog.h"
#include "ui/order_send_dialog.h"
#include "ui/register_dialog.h"

using core::Json;

namespace {

// The widgets the Tab key should stop at, in reading order of the window.
QList<QWidget *> reading_order(QWidget *window)
{
    struct Stop {
        QWidget *w;
        QRect r;
    };
    QList<Stop> stops;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(window) || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) || w->focusProxy())
            continue;
        stops.append({w, QRect(w->mapTo(window, QPoint(0, 0)), w->size())});
    }
    std::sort(stops.begin(), stops.end(), [](const Stop &a, const Stop &b) { return a.r.top() < b.r.top(); });
    // A row is every stop whose middle lies within the height of the row's first stop.
    QList<QWidget *> out;
    for (qsizetype i = 0; i < stops.size();) {
        qsizetype end = i + 1;
        while (end < stops.size() && stops[end].r.center().y() <= stops[i].r.bottom())
            ++end;
        std::sort(stops.begin() + i, stops.begin() + end, [](const Stop &a, const Stop &b) { return a.r.left() < b.r.left(); });
        for (; i < end; ++i)
            out.append(stops[i].w);
    }
    return out;
}

QString describe(QWidget *w)
{
    if (!w)
        return QStringLiteral("(none)");
    QString text;
    if (const QVariant t = w->property("text"); t.isValid())
        text = t.toString();
    if (text.isEmpty())
        if (const QVariant p = w->property("placeholderText"); p.isValid())
            text = p.toString();
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), text);
}

QString describe(const QList<QWidget *> &ws)
{
    QStringList out;
    for (QWidget *w : ws)
        out << describe(w);
    return out.join(QStringLiteral(", "));
}

// Walks the window with the key from the focus it opened with, once round; empty when that
// worked, else what went wrong.
QString walk(QWidget *window)
{
    const QList<QWidget *> expected = reading_order(window);
    if (expected.isEmpty())
        return QStringLiteral("no input at all");
    if (QApplication::focusWidget() != expected.first())
        return QStringLiteral("opens with the focus on %1 instead of %2")
            .arg(describe(QApplication::focusWidget()), describe(expected.first()));
    for (const bool back : {false, true}) {
        QList<QWidget *> seen;
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), back ? Qt::Key_Backtab : Qt::Key_Tab,
                            back ? Qt::ShiftModifier : Qt::NoModifier);
            seen.append(QApplication::focusWidget());
        }
        // Forward from the first input round to it again; backward from it to the last and on.
        QList<QWidget *> want = expected.mid(1) + expected.first(1);
        if (back) {
            want = expected;
            std::reverse(want.begin(), want.end());
        }
        if (seen != want)
            return QStringLiteral("%1 reaches\n  %2\ninstead of\n  %3")
                .arg(back ? QStringLiteral("Shift+Tab") : QStringLiteral("Tab"), describe(seen), describe(want));
    }
    return {};
}

QString show_and_walk(QWidget *window)
{
    window->show();
    QApplication::setActiveWindow(window);
    if (!QTest::qWaitForWindowActive(window))
        return QStringLiteral("the window never became active");
    return walk(window);
}

Json book_manifest()
{
    return {{"items",
             Json::array(
                 {{{"type", "book"}, {"format", "21x21"}, {"books_count", 1}, {"spreads_count", 10}, {"total_price", 900}}})},
            {"price_total", 900}};
}

using Factory = std::function<std::unique_ptr<QWidget>(const QString &folder)>;

const QMap<QString, Factory> &factories()
{
    static const QMap<QString, Factory> table = {
        {"registration", [](const QString &) { return std::make_unique<ui::RegisterDialog>(); }},
        {"login",
         [](const QString &) {
             auto d = std::make_unique<ui::RegisterDialog>();
             d->stack->setCurrentIndex(1);
             return d;
         }},
        {"cost", [](const QString &folder) { return std::make_unique<ui::OrderCalcDialog>(nullptr, folder, book_manifest()); }},
        {"send", [](const QString &folder) { return std::make_unique<ui::OrderSendDialog>(nullptr, folder, book_manifest()); }},
        {"device limit",
         [](const QString &) {
             return std::make_unique<ui::HwidLimitDialog>(ui::DeviceEntries{{"aaaaaaaaaaaaaaaaaaaa", "office"},
                                                                            {"bbbbbbbbbbbbbbbbbbbb", "home"},
                                                                            {"cccccccccccccccccccc", ""}});
         }},
        {"device mismatch", [](const QString &) { return std::make_unique<ui::HwidMismatchDialog>(); }},
        {"balance", [](const QString &) { return std::make_unique<ui::BalanceDialog>(); }},
        {"gallery create", [](const QString &) { return std::make_unique<ui::GalleryCreateDialog>(); }},
    };
    return table;
}

} // namespace

class TestDialogTabOrder : public QObject {
    Q_OBJECT
    std::unique_ptr<testsupport::TempHome> _home;
    QString _folder;

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<testsupport::TempHome>();
        _folder = _home->data_dir() + "/orders/order_001";
        QDir().mkpath(_folder);
        QVERIFY(core::save_manifest(_folder, book_manifest()));
    }
    void cleanup() { _home.reset(); }

    void tab_reaches_every_input_in_reading_order_data()
    {
        QTest::addColumn<QString>("dialog");
        for (const QString &name : factories().keys())
            QTest::newRow(qPrintable(name)) << name;
    }
    void tab_reaches_every_input_in_reading_order()
    {
        QFETCH(QString, dialog);
        const std::unique_ptr<QWidget> w = factories().value(dialog)(_folder);
        const QString fault = show_and_walk(w.get());
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    // The link to the other page is reached like the fields and followed with Return.
    void a_link_reached_by_tab_follows_with_return()
    {
        ui::RegisterDialog d;
        QVERIFY(show_and_walk(&d).isEmpty());
        const QList<QWidget *> stops = reading_order(&d);
        for (qsizetype i = 0; i + 1 < stops.size(); ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(describe(QApplication::focusWidget()), describe(stops.last()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(d.stack->currentIndex(), 1);
        QVERIFY(d.isVisible());
    }

    // The boxes the program asks its questions with, such as the offer of an update.
    void a_box_with_buttons_of_its_own()
    {
        QString fault = QStringLiteral("the box never opened");
        QTimer::singleShot(0, this, [&] {
            QWidget *box = QApplication::activeModalWidget();
            if (!box)
                return;
            fault = QTest::qWaitForWindowActive(box) ? walk(box) : QStringLiteral("the box never became active");
            box->close();
        });
        ui::show_choice(nullptr, QMessageBox::Information, QStringLiteral("Доступно обновление"),
                        QStringLiteral("Доступна новая версия 2.1.0.\nТекущая: 2.0.0."),
                        {{QStringLiteral("Обновить сейчас"), QMessageBox::AcceptRole, QStringLiteral("primary")},
                         {QStringLiteral("Отложить"), QMessageBox::RejectRole, QString()}},
                        0);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
};

QTEST_MAIN(TestDialogTabOrder)
#include "test_dialog_tab_order.moc"

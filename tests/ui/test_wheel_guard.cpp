// Combo boxes and spin boxes in a scroll area: a wheel turn without the keyboard focus scrolls the
// area and leaves the choice or value alone; with the focus the control takes it as before.
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtTest>

#include "ui/wheel_guard.h"

using namespace ui;

namespace {

// A scroll area much shorter than its column, which holds a combo box and a spin box near its top.
struct Panel {
    QScrollArea area;
    QComboBox *combo = new QComboBox;
    QDoubleSpinBox *spin = new QDoubleSpinBox;

    Panel()
    {
        auto *column = new QWidget;
        auto *v = new QVBoxLayout(column);
        combo->addItems({QStringLiteral("Матовая"), QStringLiteral("Глянцевая")});
        spin->setRange(0, 999999);
        spin->setSingleStep(10);
        spin->setValue(1500);
        v->addWidget(combo);
        v->addWidget(spin);
        v->addSpacing(2000);
        area.setWidget(column);
        area.setWidgetResizable(true);
        area.resize(300, 200);
        guard_wheel(column);
        area.show();
        area.activateWindow();
        (void)QTest::qWaitForWindowActive(&area);
    }

    QWidget *control(const QString &kind) { return kind == QLatin1String("combo") ? static_cast<QWidget *>(combo) : spin; }
    QString shown() const { return combo->currentText() + QLatin1Char('|') + spin->text(); }
};

void turn_down(QWidget *w)
{
    const QPoint at = w->rect().center();
    QWheelEvent ev(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &ev);
}

} // namespace

class TestWheelGuard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void turn_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("combo box") << QStringLiteral("combo");
        QTest::newRow("spin box") << QStringLiteral("spin");
    }

    // Without the focus: the area scrolls, nothing else changes.
    void turn()
    {
        QFETCH(QString, kind);
        Panel p;
        QWidget *w = p.control(kind);
        QCOMPARE(w->focusPolicy(), Qt::StrongFocus);
        w->clearFocus();
        QVERIFY(!w->hasFocus());
        const QString before = p.shown();
        turn_down(w);
        QCOMPARE(p.shown(), before);
        QVERIFY(p.area.verticalScrollBar()->value() > 0);
    }

    void turn_with_focus_data() { turn_data(); }

    // With the focus the control takes the turn and the area stays where it was.
    void turn_with_focus()
    {
        QFETCH(QString, kind);
        Panel p;
        QWidget *w = p.control(kind);
        w->setFocus();
        QTRY_VERIFY(w->hasFocus());
        const QString before = p.shown();
        turn_down(w);
        QVERIFY(p.shown() != before);
        QCOMPARE(p.area.verticalScrollBar()->value(), 0);
    }

    // Outside any scroll area a turn without the focus changes nothing either.
    void turn_outside_an_area()
    {
        QWidget box;
        auto *combo = new QComboBox(&box);
        combo->addItems({QStringLiteral("A4"), QStringLiteral("A3")});
        guard_wheel(&box);
        box.show();
        turn_down(combo);
        QCOMPARE(combo->currentText(), QStringLiteral("A4"));
    }
};

QTEST_MAIN(TestWheelGuard)
#include "test_wheel_guard.moc"

// The add-to-order choice box: its four answers, cancel, Escape, closing and the Return key.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "ui/add_alert.h"

using namespace ui;

namespace {
// Runs act on the box once it is up inside show_add_alert's own event loop.
void when_box_shows(std::function<void(QMessageBox *)> act)
{
    auto *poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        act(box);
    });
    poll->start();
}

QPushButton *button_with_text(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *b : box->buttons())
        if (b->text() == text)
            return qobject_cast<QPushButton *>(b);
    return nullptr;
}
} // namespace

class TestAddAlert : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void box_contents()
    {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QList<QPair<QString, QMessageBox::ButtonRole>> buttons;
        QString default_text;
        QWidget tab;
        when_box_shows([&](QMessageBox *box) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            for (const char *caption : {"📷 Фотографии", "🎨 Холсты", "📚 Фотокниги", "🏫 Большая загрузка", "Отмена"}) {
                QPushButton *b = button_with_text(box, QString::fromUtf8(caption));
                buttons.append({QString::fromUtf8(caption), b ? box->buttonRole(b) : QMessageBox::InvalidRole});
            }
            default_text = box->defaultButton() ? box->defaultButton()->text() : QString();
            QCOMPARE(box->parentWidget(), &tab);
            box->reject();
        });
        show_add_alert(&tab);
        QCOMPARE(title, QStringLiteral("Добавить в заказ"));
        QCOMPARE(text, QStringLiteral("Что добавляем к заказу?"));
        QCOMPARE(icon, QMessageBox::Question);
        QCOMPARE(default_text, QStringLiteral("📷 Фотографии"));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(buttons[i].second, QMessageBox::AcceptRole);
        QCOMPARE(buttons[4].second, QMessageBox::RejectRole);
    }

    void answers_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("answer"); // "" for none
        QTest::newRow("photo") << "📷 Фотографии"
                               << "photo";
        QTest::newRow("canvas") << "🎨 Холсты"
                                << "canvas";
        QTest::newRow("books") << "📚 Фотокниги"
                               << "books";
        QTest::newRow("big order") << "🏫 Большая загрузка"
                                   << "big_order";
        QTest::newRow("cancel") << "Отмена"
                                << "";
        QTest::newRow("return key") << "<return>"
                                    << "photo";
        QTest::newRow("escape key") << "<escape>"
                                    << "";
        QTest::newRow("window closed") << "<close>"
                                       << "";
    }
    void answers()
    {
        QFETCH(QString, action);
        QFETCH(QString, answer);
        QWidget tab;
        when_box_shows([action](QMessageBox *box) {
            if (action == QLatin1String("<return>"))
                QTest::keyClick(box, Qt::Key_Return);
            else if (action == QLatin1String("<escape>"))
                QTest::keyClick(box, Qt::Key_Escape);
            else if (action == QLatin1String("<close>"))
                box->close();
            else
                button_with_text(box, action)->click();
        });
        const std::optional<QString> result = show_add_alert(&tab);
        QCOMPARE(result.value_or(QString()), answer);
        QCOMPARE(result.has_value(), !answer.isEmpty());
    }

    // Each call builds a fresh box: an earlier answer does not carry over.
    void no_state_between_calls()
    {
        QWidget tab;
        when_box_shows([](QMessageBox *box) { button_with_text(box, QStringLiteral("🎨 Холсты"))->click(); });
        QCOMPARE(show_add_alert(&tab).value_or(QString()), QStringLiteral("canvas"));
        when_box_shows([](QMessageBox *box) { QTest::keyClick(box, Qt::Key_Escape); });
        QVERIFY(!show_add_alert(&tab).has_value());
    }
};

QTEST_MAIN(TestAddAlert)
#include "test_add_alert.moc"

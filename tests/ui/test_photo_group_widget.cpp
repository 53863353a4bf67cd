// Grouped photo tiles: the grid and its filler cells, thumbnails, lookups and clicks.
#include <QApplication>
#include <QGridLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalSpy>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QtTest>

#include "ui/photo_group_widget.h"

using namespace ui;

namespace {
// The numbers are padded to three digits, so files(2) gives img_000.jpg and img_001.jpg. The
// result depends only on n, which lets tests call it again to name a path they added before; 0
// gives an empty list.
QStringList files(int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QStringLiteral("/work/10x15/img_%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
    return out;
}

// Delivers the event synchronously, so the handlers have finished when this returns. The widget
// may be deleted by one of them, as in survives_rebuild_from_click(), and for that reason nothing
// may touch w after sendEvent().
void press(QWidget *w, Qt::MouseButton button, QEvent::Type type = QEvent::MouseButtonPress)
{
    QMouseEvent ev(type, QPointF(20, 20), w->mapToGlobal(QPointF(20, 20)), button, button, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}
} // namespace

// Most tests build a group without showing it and send events straight to its tiles, so no window
// has to be exposed.
class TestPhotoGroupWidget : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A column count below 1 is raised to 1. Fillers complete the last row: 7 files in 3 columns
    // take 3 rows, or 9 cells, which leaves 2 to fill. An empty list gets no rows and no fillers.
    void grid_layout_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("kept_columns");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("fillers");
        QTest::newRow("6 in 3") << 6 << 3 << 3 << 2 << 0;
        QTest::newRow("7 in 3") << 7 << 3 << 3 << 3 << 2;
        QTest::newRow("1 in 9") << 1 << 9 << 9 << 1 << 8;
        QTest::newRow("empty") << 0 << 5 << 5 << 0 << 0;
        QTest::newRow("0 columns") << 3 << 0 << 1 << 3 << 0;
        QTest::newRow("negative columns") << 2 << -4 << 1 << 2 << 0;
    }
    void grid_layout()
    {
        QFETCH(int, count);
        QFETCH(int, columns);
        QFETCH(int, kept_columns);
        QFETCH(int, rows);
        QFETCH(int, fillers);
        PhotoGroupWidget group(QStringLiteral("10x15"), QStringLiteral("10x15 — 7 фото"), columns);
        QCOMPARE(group.columns(), kept_columns);
        QCOMPARE(group.format(), QStringLiteral("10x15"));
        const QStringList list = files(count);
        group.add_tiles(list);
        QCOMPARE(group.grid->count(), count + fillers);
        // Tiles are placed row by row in list order: with 3 columns, file 4 sits in row 4 / 3 = 1,
        // column 4 % 3 = 1. The lookup by path must return the same widget as the cell.
        for (int i = 0; i < count; ++i) {
            auto *tile = qobject_cast<PhotoTileWidget *>(
                group.grid->itemAtPosition(i / kept_columns, i % kept_columns)->widget());
            QVERIFY(tile);
            QCOMPARE(tile->path(), list.at(i));
            QCOMPARE(group.tile_by_path(list.at(i)), tile);
            QCOMPARE(tile->size(), QSize(180, 220));
            QCOMPARE(tile->parentWidget(), &group);
        }
        // Fillers continue the numbering after the last file. For 7 files in 3 columns they are
        // cells 7 and 8, in row 2, columns 1 and 2. They have the size of a tile but are not
        // tiles, so they carry no path or tooltip.
        for (int k = 0; k < fillers; ++k) {
            QWidget *filler = group.grid->itemAtPosition((count + k) / kept_columns, (count + k) % kept_columns)->widget();
            QVERIFY(filler && !qobject_cast<PhotoTileWidget *>(filler));
            QCOMPARE(filler->size(), QSize(180, 220));
            QVERIFY(filler->toolTip().isEmpty());
        }
        // Rows are counted from the occupied cells because rowCount() of a QGridLayout is 1 even
        // when the layout is empty, whereas the empty row of the table expects 0.
        int grid_rows = 0;
        for (int i = 0; i < group.grid->count(); ++i) {
            int r, c, rs, cs;
            group.grid->getItemPosition(i, &r, &c, &rs, &cs);
            grid_rows = std::max(grid_rows, r + 1);
        }
        QCOMPARE(grid_rows, rows);
        QVERIFY(!group.tile_by_path(QStringLiteral("/work/10x15/other.jpg")));
    }

    void header_bar()
    {
        const QString long_text =
            QStringLiteral("10x15, глянец — папка «Лето <b>2024</b>», 240 фото × 25 ₽ = 6 000 ₽ ")
            + QString(40, QLatin1Char('x'));
        PhotoGroupWidget group(QStringLiteral("10x15"), long_text, 3);
        QCOMPARE(group.header->text(), long_text);
        // The text contains angle brackets, which a label left to detect the format could take for
        // markup. Plain text keeps them visible as typed.
        QCOMPARE(group.header->textFormat(), Qt::PlainText);
        QVERIFY(!group.header->wordWrap());
        // The fixed height belongs to the bar around the label, so it is measured on the label's
        // parent.
        QCOMPARE(group.header->parentWidget()->height(), PhotoGroupWidget::HEADER_HEIGHT);
        // Four files in three columns need two rows, and the height below adds up to 536. With
        // wrapping off, the long header text does not add to it.
        group.add_tiles(files(4));
        group.resize(700, group.sizeHint().height());
        // Margins 8 + 8, header 48, spacing 8, grid margins 4 + 4, two rows of 220 and 16 between.
        QCOMPARE(group.sizeHint().height(), 8 + 48 + 8 + 4 + 220 + 16 + 220 + 4 + 8);
    }

    void tile_setup()
    {
        PhotoTileWidget tile(QStringLiteral("/work/10x15/IMG_0042.JPG"));
        QCOMPARE(tile.toolTip(), QStringLiteral("IMG_0042.JPG"));
        QCOMPARE(tile.size(), QSize(180, 220));
        QCOMPARE(tile.alignment(), Qt::AlignTop | Qt::AlignHCenter);
        QCOMPARE(tile.cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(tile.pixmap().isNull());
        // Escaping helps only if Qt then shows the tooltip as rich text; as plain text the
        // entities themselves would be visible. Hence both the format and the escaped name are
        // checked.
        PhotoTileWidget odd(QStringLiteral("/work/<i>bold.jpg"));
        QVERIFY(Qt::mightBeRichText(odd.toolTip())); // escaped markup shows the name as typed
        QVERIFY(odd.toolTip().contains(QStringLiteral("&lt;i&gt;bold.jpg")));
    }

    // The picture is fitted into a 160 by 160 box with its proportions kept, enlarging if needed:
    // 1600x1200 is scaled by 0.1, 80x60 by 2, and 300x400 by 0.4 to 120x160.
    void thumbnails_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("large landscape") << QSize(1600, 1200) << QSize(160, 120);
        QTest::newRow("small enlarged") << QSize(80, 60) << QSize(160, 120);
        QTest::newRow("portrait") << QSize(300, 400) << QSize(120, 160);
    }
    void thumbnails()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, shown);
        PhotoTileWidget tile(QStringLiteral("/work/a.jpg"));
        QPixmap pm(source);
        pm.fill(Qt::red);
        tile.set_thumbnail(pm);
        QCOMPARE(tile.pixmap().size(), shown);
        // The pixmap itself has been scaled; letting the label stretch it would fill the whole
        // tile and lose the proportions.
        QVERIFY(!tile.hasScaledContents());
        tile.set_thumbnail(QPixmap());
        QCOMPARE(tile.pixmap().size(), shown); // a null pixmap leaves the thumbnail in place
    }

    // Only a press of the left button counts as a click; its release adds nothing.
    void clicks_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("emitted");
        QTest::newRow("left") << int(Qt::LeftButton) << int(QEvent::MouseButtonPress) << 1;
        QTest::newRow("right") << int(Qt::RightButton) << int(QEvent::MouseButtonPress) << 0;
        QTest::newRow("middle") << int(Qt::MiddleButton) << int(QEvent::MouseButtonPress) << 0;
        QTest::newRow("release") << int(Qt::LeftButton) << int(QEvent::MouseButtonRelease) << 0;
    }
    void clicks()
    {
        QFETCH(int, button);
        QFETCH(int, type);
        QFETCH(int, emitted);
        PhotoGroupWidget group(QStringLiteral("10x15"), QStringLiteral("10x15"), 3);
        const QStringList list = files(2);
        group.add_tiles(list);
        // Watches the signal on the tile and on the group, to see that the group passes on each
        // click once. The second tile is used so that a group always reporting its first path
        // would fail.
        QSignalSpy tile_spy(group.tile_by_path(list.at(1)), &PhotoTileWidget::clicked);
        QSignalSpy group_spy(&group, &PhotoGroupWidget::tile_clicked);
        press(group.tile_by_path(list.at(1)), Qt::MouseButton(button), QEvent::Type(type));
        QCOMPARE(tile_spy.count(), emitted);
        QCOMPARE(group_spy.count(), emitted);
        if (emitted)
            QCOMPARE(group_spy.at(0).at(0).toString(), list.at(1));
    }

    void double_click_emits_twice()
    {
        PhotoGroupWidget group(QStringLiteral("10x15"), QStringLiteral("10x15"), 3);
        group.add_tiles(files(1));
        // The expected two signals come from the press and the double click event, which takes the
        // place of the second press. Qt's default double click handler calls the press handler.
        QSignalSpy spy(&group, &PhotoGroupWidget::tile_clicked);
        PhotoTileWidget *tile = group.tile_by_path(files(1).at(0));
        // What the window system delivers for a double click.
        press(tile, Qt::LeftButton);
        press(tile, Qt::LeftButton, QEvent::MouseButtonRelease);
        press(tile, Qt::LeftButton, QEvent::MouseButtonDblClick);
        press(tile, Qt::LeftButton, QEvent::MouseButtonRelease);
        QCOMPARE(spy.count(), 2);
    }

    void repeated_path_keeps_both_tiles()
    {
        PhotoGroupWidget group(QStringLiteral("10x15"), QStringLiteral("10x15"), 3);
        const QString path = QStringLiteral("/work/a.jpg");
        // Both copies get a cell, but the lookup by path returns the later one, here in column 2.
        // It is also case sensitive, so the same name with a capital A is not found.
        group.add_tiles({path, QStringLiteral("/work/b.jpg"), path});
        QCOMPARE(group.grid->count(), 3);
        QCOMPARE(group.tile_by_path(path), group.grid->itemAtPosition(0, 2)->widget());
        QVERIFY(!group.tile_by_path(QStringLiteral("/work/A.jpg")));
    }

    // A tab rebuilds all groups from the click: the old one may go at once or later.
    void survives_rebuild_from_click_data()
    {
        QTest::addColumn<bool>("at_once");
        QTest::newRow("deleteLater") << false;
        QTest::newRow("delete") << true;
    }
    void survives_rebuild_from_click()
    {
        QFETCH(bool, at_once);
        QWidget tab;
        auto *layout = new QVBoxLayout(&tab);
        // A guarded pointer turns null when the group is destroyed, which makes the deletion
        // visible to the check at the end in both rows.
        QPointer<PhotoGroupWidget> group = new PhotoGroupWidget(QStringLiteral("10x15"), QStringLiteral("10x15"), 3);
        layout->addWidget(group);
        group->add_tiles(files(3));
        QString clicked;
        PhotoGroupWidget *rebuilt = nullptr;
        // The connection is direct, so this runs inside the tile's mouse handling. The path is
        // copied before the group goes, so the copy does not depend on the lifetime of the
        // signal's argument.
        connect(group, &PhotoGroupWidget::tile_clicked, &tab, [&](const QString &path) {
            clicked = path;
            // Deleting at once destroys the group and the clicked tile while their own code is
            // still on the call stack. The row therefore requires that neither touches its members
            // after emitting.
            if (at_once)
                delete group.data();
            else
                group->deleteLater();
            rebuilt = new PhotoGroupWidget(QStringLiteral("10x15"), QStringLiteral("10x15"), 3);
            layout->addWidget(rebuilt);
            rebuilt->add_tiles(files(3));
        });
        press(group->tile_by_path(files(3).at(2)), Qt::LeftButton);
        // No event loop runs here, so the deletion requested by deleteLater() has to be carried
        // out explicitly before the pointer is checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(clicked, files(3).at(2));
        QVERIFY(group.isNull());
        QVERIFY(rebuilt && rebuilt->tile_by_path(files(3).at(0)));
    }
};

// Widgets need a QApplication, which this macro creates before running the tests.
QTEST_MAIN(TestPhotoGroupWidget)
#include "test_photo_group_widget.moc"

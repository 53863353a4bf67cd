/*
 * Checks a list model of tiles against a fixed eight-row sample: two files, a separator, a
 * placeholder, two headers, a row with no kind and one of an unknown kind. The tests load the
 * sample with set_items, then read answers back through data() by row and role, or change file
 * rows with update_icon, mark_renamed and unmark_renamed and watch the signals. Row numbers are
 * written as literals, so the tables lean on the order in sample_rows. Layout values such as
 * columns and viewport width are set apart from the rows and outlive them.
 */
#include <QAbstractItemModelTester>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>

#include "ui/photo_model.h"

using namespace ui;

namespace {

// QPixmap needs a running application object, so this may be called from a test but not from a
// static initialiser. Two calls give two icons with different cache keys; a test that compares
// keys has to hold on to one icon.
QIcon red_icon()
{
    QPixmap pm(16, 16);
    pm.fill(Qt::red);
    return QIcon(pm);
}

// The kind stays unset while the name is set on purpose: the data table expects nothing under
// ROLE_NAME for this row, which would prove little if there were no name to hold back.
TileItem kindless()
{
    TileItem t;
    t.name = QStringLiteral("x.jpg");
    return t;
}

TileItem of_kind(const QString &kind)
{
    TileItem t;
    t.kind = kind;
    t.name = QStringLiteral("x.jpg");
    return t;
}

// One row of each shape the model has to answer for.
TileItems sample_rows()
{
    TileItem with_icon = TileItem::file(QStringLiteral("/p/a.jpg"), QStringLiteral("a.jpg"), false);
    with_icon.icon = red_icon();
    TileItem cover = TileItem::file(QStringLiteral("/p/001-00.jpg"), QStringLiteral("001-00.jpg"), true);
    cover.book = 1;
    cover.is_cover = true;
    // The numbers on the right are used as literals by the data tables and the row checks, and 8
    // stands there for the first row past the end. A new row or another order means going through
    // those tables too.
    return {with_icon,                                 // 0
            cover,                                     // 1
            TileItem::separator(),                     // 2
            TileItem::placeholder(),                   // 3
            TileItem::header(QString()),               // 4
            TileItem::header(QStringLiteral("Книга")), // 5
            kindless(),                                // 6
            of_kind(QStringLiteral("weird"))};         // 7
}

// Lets a test hand the model an index of a row it does not have.
struct OpenModel : PhotoModel {
    using PhotoModel::createIndex;
};

} // namespace

class TestPhotoModel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void new_model_is_empty_flat_seven_columns()
    {
        PhotoModel m;
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(m.rowCount(), 0);
        QCOMPARE(m.get_mode(), QStringLiteral("flat"));
        QCOMPARE(m.columns(), 7);
        // The two defaults are independent: columns_for_width(1400) lies in the band from 1280 to
        // 1599 and gives 5, yet a new model starts with 7 columns.
        QCOMPARE(m.viewport_width(), 1400);
        QVERIFY(!m.data(m.index(0, 0), ROLE_KIND).isValid());
    }

    // The widths stand in pairs on both sides of each step, so a comparison turned from >= into >
    // is caught: 1279 still gives 3 while 1280 gives 5, and likewise at 1600 and 2000. Zero and
    // negative widths fall into the lowest band.
    void columns_for_width_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::newRow("negative") << -5 << 3;
        QTest::newRow("zero") << 0 << 3;
        QTest::newRow("1279") << 1279 << 3;
        QTest::newRow("1280") << 1280 << 5;
        QTest::newRow("1599") << 1599 << 5;
        QTest::newRow("1600") << 1600 << 7;
        QTest::newRow("1999") << 1999 << 7;
        QTest::newRow("2000") << 2000 << 9;
        QTest::newRow("5000") << 5000 << 9;
    }
    void columns_for_width()
    {
        QFETCH(int, width);
        QFETCH(int, columns);
        QCOMPARE(ui::columns_for_width(width), columns);
    }

    // Zero and negative counts become 1, so code that divides by the column count meets no zero. A
    // large count is not cut: 12 passes unchanged, though the widest width in the table above
    // gives 9.
    void set_columns_clamps_to_one_data()
    {
        QTest::addColumn<int>("given");
        QTest::addColumn<int>("stored");
        QTest::newRow("zero") << 0 << 1;
        QTest::newRow("negative") << -3 << 1;
        QTest::newRow("one") << 1 << 1;
        QTest::newRow("twelve") << 12 << 12;
    }
    void set_columns_clamps_to_one()
    {
        QFETCH(int, given);
        QFETCH(int, stored);
        PhotoModel m;
        m.set_columns(given);
        QCOMPARE(m.columns(), stored);
    }

    void data_answers_by_kind_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("role");
        QTest::addColumn<QVariant>("expected");
        const QVariant none;
        QTest::newRow("file kind") << 0 << ROLE_KIND << QVariant(QStringLiteral("file"));
        QTest::newRow("file name") << 0 << ROLE_NAME << QVariant(QStringLiteral("a.jpg"));
        // Qt's own roles are cast because the column is declared int: Qt Test checks the type of a
        // streamed value against its column and stops the run on a mismatch.
        QTest::newRow("file display is name") << 0 << int(Qt::DisplayRole) << QVariant(QStringLiteral("a.jpg"));
        QTest::newRow("file path") << 0 << ROLE_PATH << QVariant(QStringLiteral("/p/a.jpg"));
        QTest::newRow("file not renamed") << 0 << ROLE_IS_RENAMED << QVariant(false);
        QTest::newRow("flat file no cover") << 0 << ROLE_IS_COVER << QVariant(false);
        QTest::newRow("flat file no book") << 0 << ROLE_BOOK << none;
        QTest::newRow("file no decoration") << 0 << int(Qt::DecorationRole) << none;
        QTest::newRow("file no tooltip") << 0 << int(Qt::ToolTipRole) << none;
        QTest::newRow("file no width") << 0 << ROLE_WIDTH << none;
        QTest::newRow("file size") << 0 << int(Qt::SizeHintRole) << QVariant(QSize(TILE_W, TILE_H));
        QTest::newRow("cover book") << 1 << ROLE_BOOK << QVariant(1);
        QTest::newRow("cover mark") << 1 << ROLE_IS_COVER << QVariant(true);
        QTest::newRow("cover renamed") << 1 << ROLE_IS_RENAMED << QVariant(true);
        QTest::newRow("separator kind") << 2 << ROLE_KIND << QVariant(QStringLiteral("separator"));
        QTest::newRow("separator display") << 2 << int(Qt::DisplayRole) << none;
        // 900 is the viewport width that the runner sets. Separators and headers stretch to it and
        // differ in height, 3 and 40, while the placeholder and the rows of no known kind answer
        // 180x210 instead.
        QTest::newRow("separator width") << 2 << ROLE_WIDTH << QVariant(900);
        QTest::newRow("separator size") << 2 << int(Qt::SizeHintRole) << QVariant(QSize(900, 3));
        QTest::newRow("separator name") << 2 << ROLE_NAME << none;
        QTest::newRow("placeholder size") << 3 << int(Qt::SizeHintRole) << QVariant(QSize(180, 210));
        QTest::newRow("placeholder width") << 3 << ROLE_WIDTH << none;
        QTest::newRow("header without text") << 4 << ROLE_HEADER_TEXT << QVariant(QString(""));
        QTest::newRow("header text") << 5 << ROLE_HEADER_TEXT << QVariant(QStringLiteral("Книга"));
        QTest::newRow("header width") << 5 << ROLE_WIDTH << QVariant(900);
        QTest::newRow("header size") << 5 << int(Qt::SizeHintRole) << QVariant(QSize(900, 40));
        QTest::newRow("kindless kind") << 6 << ROLE_KIND << none;
        QTest::newRow("kindless name") << 6 << ROLE_NAME << none;
        QTest::newRow("kindless size") << 6 << int(Qt::SizeHintRole) << QVariant(QSize(180, 210));
        QTest::newRow("other kind kind") << 7 << ROLE_KIND << QVariant(QStringLiteral("weird"));
        QTest::newRow("other kind display") << 7 << int(Qt::DisplayRole) << none;
        QTest::newRow("other kind size") << 7 << int(Qt::SizeHintRole) << QVariant(QSize(180, 210));
        QTest::newRow("row out of range") << 8 << ROLE_KIND << none;
    }
    void data_answers_by_kind()
    {
        QFETCH(int, row);
        QFETCH(int, role);
        QFETCH(QVariant, expected);
        // index() gives an invalid index for a row the model does not have, so row 8 could not
        // reach data() that way. createIndex skips the range check, and data() has to make its
        // own.
        OpenModel m;
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        m.set_items(sample_rows());
        // Widths follow the last setter at the moment of the call, without a reset.
        m.set_viewport_width(900);
        const QVariant got = m.data(m.createIndex(row, 0), role);
        QCOMPARE(got.isValid(), expected.isValid());
        if (expected.isValid()) {
            // QVariant compares numbers across types, so true would equal 1. Checking the type
            // first keeps a bool from passing as the book number, or the other way round.
            QCOMPARE(got.metaType(), expected.metaType());
            QCOMPARE(got, expected);
        }
    }

    void invalid_index_and_child_rows_give_nothing()
    {
        PhotoModel m;
        m.set_items(sample_rows());
        QVERIFY(!m.data(QModelIndex(), ROLE_KIND).isValid());
        // A flat list has to report no rows under a valid parent, otherwise a view would take row
        // 0 for a branch with children.
        QCOMPARE(m.rowCount(m.index(0, 0)), 0);
        QCOMPARE(m.rowCount(), 8);
    }

    void icon_only_under_its_role()
    {
        PhotoModel m;
        m.set_items(sample_rows());
        const QIcon icon = qvariant_cast<QIcon>(m.index(0, 0).data(ROLE_ICON));
        QVERIFY(!icon.isNull());
        // Copies of a QIcon share one cache key, so equal keys show that the role hands out the
        // stored icon and not one drawn afresh.
        QCOMPARE(icon.cacheKey(), m.items().at(0).icon->cacheKey());
        QVERIFY(!m.index(1, 0).data(ROLE_ICON).isValid());
    }

    void bad_rows_are_ignored_silently_data()
    {
        QTest::addColumn<int>("row");
        QTest::newRow("negative") << -1;
        QTest::newRow("row count") << 8;
        QTest::newRow("separator") << 2;
        QTest::newRow("placeholder") << 3;
        QTest::newRow("header") << 4;
        QTest::newRow("kindless") << 6;
        QTest::newRow("other kind") << 7;
    }
    void bad_rows_are_ignored_silently()
    {
        QFETCH(int, row);
        PhotoModel m;
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        m.set_items(sample_rows());
        QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
        m.update_icon(row, red_icon());
        m.mark_renamed(row, QStringLiteral("new.jpg"), QStringLiteral("/t/new.jpg"));
        m.unmark_renamed(row);
        QVERIFY(changed.isEmpty());
        if (row >= 0 && row < m.rowCount()) {
            const TileItem &t = m.items().at(row);
            QVERIFY(!t.icon);
            QCOMPARE(t.name, sample_rows().at(row).name);
            QVERIFY(!t.path);
        }
    }

    void row_updates_change_in_place_and_announce_their_roles()
    {
        PhotoModel m;
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        TileItems rows = sample_rows();
        rows[1].icon.reset();
        m.set_items(rows);
        QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&m, &QAbstractItemModel::modelReset);

        const QIcon icon = red_icon();
        m.update_icon(1, icon);
        m.update_icon(1, icon); // announced again although nothing changes
        m.mark_renamed(1, QStringLiteral("002-00.jpg"), QStringLiteral("/t/002-00.jpg"));
        m.unmark_renamed(1);

        // One list per call, in call order. unmark_renamed announces the flag alone because it
        // leaves name and path as marking set them, which the checks further down confirm.
        const QList<QList<int>> expected_roles = {
            {ROLE_ICON}, {ROLE_ICON}, {ROLE_NAME, ROLE_PATH, ROLE_IS_RENAMED}, {ROLE_IS_RENAMED}};
        QCOMPARE(changed.size(), expected_roles.size());
        for (int i = 0; i < changed.size(); ++i) {
            QCOMPARE(changed[i][0].toModelIndex(), m.index(1, 0));
            QCOMPARE(changed[i][1].toModelIndex(), m.index(1, 0));
            QCOMPARE(changed[i][2].value<QList<int>>(), expected_roles[i]);
        }
        QVERIFY(reset.isEmpty());

        const QModelIndex idx = m.index(1, 0);
        QCOMPARE(idx.data(ROLE_NAME).toString(), QStringLiteral("002-00.jpg"));
        QCOMPARE(idx.data(ROLE_PATH).toString(), QStringLiteral("/t/002-00.jpg"));
        QCOMPARE(idx.data(ROLE_IS_RENAMED).toBool(), false);
        // Marking keeps the thumbnail, the book and the cover flag.
        QCOMPARE(qvariant_cast<QIcon>(idx.data(ROLE_ICON)).cacheKey(), icon.cacheKey());
        QCOMPARE(idx.data(ROLE_BOOK).toInt(), 1);
        QCOMPARE(idx.data(ROLE_IS_COVER).toBool(), true);
        // The other rows are untouched.
        QCOMPARE(m.index(0, 0).data(ROLE_NAME).toString(), QStringLiteral("a.jpg"));
    }

    // Unmarking clears the flag but does not bring back the old name. Undoing a rename therefore
    // takes two steps: mark the row once more with its source name and path, then unmark it.
    void mark_then_mark_back_then_unmark_restores_row()
    {
        PhotoModel m;
        m.set_items({TileItem::file(QStringLiteral("/s/a.jpg"), QStringLiteral("a.jpg"), false)});
        m.mark_renamed(0, QStringLiteral("001-00.jpg"), QStringLiteral("/t/001-00.jpg"));
        QCOMPARE(m.index(0, 0).data(ROLE_IS_RENAMED).toBool(), true);
        m.mark_renamed(0, QStringLiteral("a.jpg"), QStringLiteral("/s/a.jpg"));
        m.unmark_renamed(0);
        const TileItem &t = m.items().at(0);
        QCOMPARE(*t.name, QStringLiteral("a.jpg"));
        QCOMPARE(*t.path, QStringLiteral("/s/a.jpg"));
        QCOMPARE(*t.is_renamed, false);
    }

    void set_items_resets_and_keeps_layout_values()
    {
        PhotoModel m;
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        m.set_items(sample_rows());
        m.set_mode(QStringLiteral("grouped"));
        m.set_columns(5);
        m.set_viewport_width(1300);
        // The spies start after the first filling, so the counts of one belong to the empty
        // set_items alone. The rows must go in a single reset, with no rowsRemoved beside it.
        QSignalSpy about(&m, &QAbstractItemModel::modelAboutToBeReset);
        QSignalSpy reset(&m, &QAbstractItemModel::modelReset);
        QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);
        m.set_items({});
        QCOMPARE(about.size(), 1);
        QCOMPARE(reset.size(), 1);
        QVERIFY(removed.isEmpty());
        QCOMPARE(m.rowCount(), 0);
        QCOMPARE(m.get_mode(), QStringLiteral("grouped"));
        QCOMPARE(m.columns(), 5);
        QCOMPARE(m.viewport_width(), 1300);
        QVERIFY(m.items().isEmpty());
    }
};

QTEST_MAIN(TestPhotoModel)
#include "test_photo_model.moc"

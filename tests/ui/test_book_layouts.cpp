/*
 * Checks how photo files become grid tiles, using real files in temporary folders. lay_out turns
 * short text entries into files, folders and links, the tile builders read the result, and
 * names_of or shape_of flattens the tiles so that one comparison covers both content and order.
 * The flat cases cover which files count as photos, natural order, recorded new names and tiles
 * built from a file list. The grouped cases cover books told apart by file name, row filling,
 * separators and sort modes. A slot ending in _data supplies the rows for the slot of the same
 * name, which runs once per row.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "core/renamer.h"
#include "fixtures.h"
#include "ui/photo_model.h"

using namespace ui;

namespace {

// Lays out a folder from entries: "name" a file, "dir:name" a sub-folder, "name->target" a link.
void lay_out(const QString &root, const QStringList &entries)
{
    // A failed QVERIFY returns from this helper only. The failure is recorded, but the calling
    // test carries on with a partly built folder.
    for (const QString &entry : entries) {
        if (entry.startsWith(QLatin1String("dir:"))) {
            QVERIFY(QDir(root).mkpath(entry.mid(4)));
        } else if (entry.contains(QLatin1String("->"))) {
            const QStringList parts = entry.split(QStringLiteral("->"));
            // QFile::link is called on the target and takes the link's own name second, so
            // "b.jpg->real.txt" makes b.jpg point at real.txt. The target need not exist, which is
            // how "c.jpg->missing.jpg" yields a dangling link.
            QVERIFY(QFile::link(root + QLatin1Char('/') + parts[1], root + QLatin1Char('/') + parts[0]));
        } else {
            QVERIFY(testsupport::write_file(root + QLatin1Char('/') + entry, "x"));
        }
    }
}

QStringList names_of(const TileItems &items)
{
    QStringList out;
    // A tile without a name still adds an empty string, so indexes in the result match indexes in
    // items.
    for (const TileItem &t : items)
        out << t.name.value_or(QString());
    return out;
}

// file tiles by name, "|" for a separator, "_" for a placeholder
QString shape_of(const TileItems &items)
{
    QStringList out;
    for (const TileItem &t : items) {
        const QString kind = t.kind.value_or(QString());
        // A tile with no kind also prints as "_". A file tile must have a name, because it is read
        // here without a fallback.
        out << (kind == KIND_FILE ? *t.name : kind == KIND_SEPARATOR ? QStringLiteral("|") : QStringLiteral("_"));
    }
    return out.join(QLatin1Char(' '));
}

// Book 001 has four files and book 002 has three, so the two differ both in sort order and in how
// many placeholders they need. The last three names belong to neither book and must leave no tile
// in the grouped layout.
const QStringList TWO_BOOKS = {"001-00.jpg", "001-01.jpg", "001-02.jpg", "001-03.jpg", "002-00.jpg",
                               "002-01.jpg", "002-02.jpg", "000-01.jpg", "end.jpg",    "copy1.jpg"};

} // namespace

class TestBookLayouts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void flat_folder_in_natural_order_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("expected");
        // The sub-folder is named x.jpg on purpose: a photo suffix alone is not enough, the entry
        // must also be a file.
        QTest::newRow("numbers, other files, sub-folder")
            << QStringList{"10.jpg", "2.jpg", "1.JPEG", "notes.txt", "a.png", "dir:x.jpg"}
            << QStringList{"1.JPEG", "2.jpg", "10.jpg"};
        QTest::newRow("letter case ignored") << QStringList{"img10.jpg", "IMG2.jpg"} << QStringList{"IMG2.jpg", "img10.jpg"};
        QTest::newRow("digits before letters") << QStringList{"b.jpg", "10.jpg"} << QStringList{"10.jpg", "b.jpg"};
        // "a1.jpg" starts with the text part "a" and "a.jpg" with the longer "a.jpg", so a1.jpg
        // comes first, the reverse of what a plain character comparison of "1" and "." gives.
        QTest::newRow("shorter text part first")
            << QStringList{"a.jpg", "a1.jpg", "Z.jpg"} << QStringList{"a1.jpg", "a.jpg", "Z.jpg"};
        // By code point the capital Б comes before the small а, so this order holds only if case
        // is ignored beyond Latin letters too.
        QTest::newRow("cyrillic") << QStringList{"Б.jpg", "а.jpg"} << QStringList{"а.jpg", "Б.jpg"};
        QTest::newRow("dot files kept, bare suffix not")
            << QStringList{"._IMG_1.jpg", ".jpg", "a.jpeg"} << QStringList{"._IMG_1.jpg", "a.jpeg"};
        // A link is judged by its own name, so b.jpg counts although its target is a .txt file.
        QTest::newRow("link to a file counts, dangling link not")
            << QStringList{"real.txt", "b.jpg->real.txt", "c.jpg->missing.jpg"} << QStringList{"b.jpg"};
        QTest::newRow("no photos") << QStringList{"a.png", "dir:sub"} << QStringList{};
    }
    void flat_folder_in_natural_order()
    {
        QFETCH(QStringList, entries);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
        lay_out(dir.path(), entries);
        const TileItems items = build_flat_items(dir.path(), core::RenameState());
        QCOMPARE(names_of(items), expected);
        for (const TileItem &t : items) {
            // With an empty rename state each tile keeps its disk name, and the fields used for
            // books stay unset.
            QCOMPARE(*t.kind, KIND_FILE);
            QCOMPARE(*t.path, dir.path() + QLatin1Char('/') + *t.name);
            QCOMPARE(t.is_renamed, std::optional<bool>(false));
            QVERIFY(!t.icon && !t.book && !t.is_cover);
        }
    }

    void flat_tiles_show_recorded_new_names()
    {
        QTemporaryDir dir;
        QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
        lay_out(dir.path(), {"10.jpg", "2.jpg", "1.JPEG"});
        core::RenameState state;
        // Only the record for 2.jpg has a file behind it. The one for gone.jpg must not produce a
        // tile of its own.
        state.renamed_map.insert(QStringLiteral("2.jpg"), QStringLiteral("001-00.jpg"));
        state.renamed_map.insert(QStringLiteral("gone.jpg"), QStringLiteral("001-01.jpg"));

        const TileItems from_folder = build_flat_items(dir.path(), state);
        const TileItems from_files = build_flat_items_from_files(
            {dir.filePath("10.jpg"), dir.filePath("2.jpg"), dir.filePath("1.JPEG")}, state);
        for (const TileItems &items : {from_folder, from_files}) {
            // The tile shows its new name but keeps the place of 2.jpg, between 1 and 10, so
            // sorting goes by the name on disk. The extra parentheses stop the macro from
            // splitting its argument at the commas inside the braces.
            QCOMPARE(names_of(items), (QStringList{"1.JPEG", "001-00.jpg", "10.jpg"}));
            // The path still leads to the file as it is on disk, not to the recorded name.
            QCOMPARE(*items[1].path, dir.filePath("2.jpg"));
            QCOMPARE(*items[0].is_renamed, false);
            QCOMPARE(*items[1].is_renamed, true);
            QCOMPARE(*items[2].is_renamed, false);
        }
    }

    void flat_of_no_folder_is_empty_data()
    {
        QTest::addColumn<std::optional<QString>>("folder");
        QTest::newRow("nothing") << std::optional<QString>();
        // This optional holds a value, a null string, so it takes a different route from the row
        // above, where there is no value at all.
        QTest::newRow("empty path") << std::optional<QString>(QString());
        QTest::newRow("missing folder") << std::optional<QString>(QStringLiteral("/nonexistent/vellumo/pages"));
    }
    void flat_of_no_folder_is_empty()
    {
        QFETCH(std::optional<QString>, folder);
        QVERIFY(build_flat_items(folder, core::RenameState()).isEmpty());
        QVERIFY(build_grouped_items(folder, core::RenameState(), 1400, 3).isEmpty());
    }

    void flat_from_chosen_files()
    {
        QTemporaryDir dir;
        QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
        lay_out(dir.path(), {"a.jpg", "b.jpg", "c.txt", "sub/10.jpg"});
        const QString a = dir.filePath("a.jpg"), b = dir.filePath("b.jpg");
        QVERIFY(QFile::remove(a)); // chosen, then deleted
        TileItems items = build_flat_items_from_files({b, a, b, dir.filePath("c.txt")}, core::RenameState());
        // The deleted a.jpg and the .txt file are dropped, while b.jpg, chosen twice, keeps both
        // tiles.
        QCOMPARE(names_of(items), (QStringList{"b.jpg", "b.jpg"}));
        QCOMPARE(*items[0].path, b);

        // Sorted by the last component only, whatever folder a file is in.
        items = build_flat_items_from_files({b, dir.filePath("sub/10.jpg")}, core::RenameState());
        // Comparing whole paths would put b.jpg before sub/10.jpg; by last component 10.jpg leads.
        QCOMPARE(names_of(items), (QStringList{"10.jpg", "b.jpg"}));
        QVERIFY(build_flat_items_from_files({}, core::RenameState()).isEmpty());
    }

    void grouped_by_book_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QString>("sort_mode");
        QTest::addColumn<QString>("expected");
        // Each book is filled up to whole rows: four files in three columns need two placeholders,
        // three files need none. A separator stands between books but not after the last one.
        const QString by_book = "001-00.jpg 001-01.jpg 001-02.jpg 001-03.jpg _ _ | 002-00.jpg 002-01.jpg 002-02.jpg";
        QTest::newRow("book order") << TWO_BOOKS << 3 << "book" << by_book;
        QTest::newRow("fewest spreads first")
            << TWO_BOOKS << 3 << "spreads_asc"
            << "002-00.jpg 002-01.jpg 002-02.jpg | 001-00.jpg 001-01.jpg 001-02.jpg 001-03.jpg _ _";
        QTest::newRow("most spreads first") << TWO_BOOKS << 3 << "spreads_desc" << by_book;
        QTest::newRow("unknown mode is book order") << TWO_BOOKS << 3 << "whatever" << by_book;
        QTest::newRow("one column, no placeholders")
            << TWO_BOOKS << 1 << "book"
            << "001-00.jpg 001-01.jpg 001-02.jpg 001-03.jpg | 002-00.jpg 002-01.jpg 002-02.jpg";
        // With seven columns four files take three placeholders and three files take four.
        QTest::newRow("seven columns")
            << TWO_BOOKS << 7 << "book"
            << "001-00.jpg 001-01.jpg 001-02.jpg 001-03.jpg _ _ _ | 002-00.jpg 002-01.jpg 002-02.jpg _ _ _ _";
        // Both books have five files and 003 is listed first, so a stable sort of the input order
        // would not pass. Ties go by ascending book number, even when the counts are sorted
        // descending.
        const QStringList tie = {"003-00.jpg", "003-01.jpg", "003-02.jpg", "003-03.jpg", "003-04.jpg",
                                 "001-00.jpg", "001-01.jpg", "001-02.jpg", "001-03.jpg", "001-04.jpg"};
        const QString tie_order =
            "001-00.jpg 001-01.jpg 001-02.jpg 001-03.jpg 001-04.jpg | 003-00.jpg 003-01.jpg 003-02.jpg 003-03.jpg 003-04.jpg";
        QTest::newRow("equal counts ascending") << tie << 5 << "spreads_asc" << tie_order;
        QTest::newRow("equal counts descending") << tie << 5 << "spreads_desc" << tie_order;
        QTest::newRow("book without cover") << QStringList{"004-01.jpg"} << 3 << "book"
                                            << "004-01.jpg _ _";
        // Only the first name fits: three digits, a dash, two digits and a JPEG suffix in either
        // letter case. Each of the others breaks one of those parts.
        QTest::newRow("names outside the scheme")
            << QStringList{"002-00.JPG", "02-00.jpg", "002-1.jpg", "002-001.jpg", "002-end.jpg", "002-01.png"} << 3 << "book"
            << "002-00.JPG _ _";
        QTest::newRow("spread order within a book") << QStringList{"005-10.jpg", "005-02.jpeg", "005-00.jpg"} << 3 << "book"
                                                    << "005-00.jpg 005-02.jpeg 005-10.jpg";
        // An empty expected string means no tiles at all, since a lone placeholder or separator
        // would print a character.
        QTest::newRow("only shared spreads, end pages, copies")
            << QStringList{"000-01.jpg", "000-02.jpg", "end.jpg", "001-end.jpg", "copy1.jpg"} << 3 << "book"
            << "";
    }
    void grouped_by_book()
    {
        QFETCH(QStringList, entries);
        QFETCH(int, columns);
        QFETCH(QString, sort_mode);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
        lay_out(dir.path(), entries);
        core::RenameState state;
        // The grouped layout must show the disk name 001-00.jpg and not this recorded one.
        state.renamed_map.insert(QStringLiteral("001-00.jpg"), QStringLiteral("ignored.jpg"));

        const TileItems items = build_grouped_items(dir.path(), state, 800, columns, sort_mode);
        QCOMPARE(shape_of(items), expected);
        // The width plays no part.
        QCOMPARE(shape_of(build_grouped_items(dir.path(), state, 2400, columns, sort_mode)), expected);

        for (const TileItem &t : items) {
            if (!t.is_file()) {
                QVERIFY(!t.path && !t.name && !t.is_renamed && !t.book && !t.is_cover && !t.text);
                continue;
            }
            QCOMPARE(*t.path, dir.filePath(*t.name));
            // Files here count as renamed even without a record in the state; only 001-00.jpg has
            // one.
            QCOMPARE(*t.is_renamed, true);
            QVERIFY(!t.icon);
            // In "002-01.jpg" the first three characters give book 2, and the two after the dash
            // give the spread, where "00" marks the cover.
            QCOMPARE(*t.book, t.name->left(3).toInt());
            QCOMPARE(*t.is_cover, t.name->mid(4, 2) == QLatin1String("00"));
        }
    }
};

QTEST_GUILESS_MAIN(TestBookLayouts)
#include "test_book_layouts.moc"

/*
 * Checks where the program looks for its data and its resources, using temporary folders only. The
 * data folder is derived from HOME, and the application root from a RunInfo together with what
 * lies on disk. The root is tested with a table of bundle layouts and hand-filled RunInfo values,
 * so the way the test program itself was started plays no part there. The last test takes the real
 * route instead, from an environment variable through current_run_info() to the finished resource
 * paths.
 */
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "core/paths.h"
#include "fixtures.h"

using testsupport::make_link;
using testsupport::write_file;

class TestPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void data_dir_follows_home();
    // Qt Test pairs these two by the _data suffix: this one fills the table, then app_root runs
    // once for each row.
    void app_root_data();
    void app_root();
    void development_root_from_environment();
};

void TestPaths::data_dir_follows_home()
{
    // The second round has another HOME, so a path remembered from the first round would fail the
    // comparison.
    for (int round = 0; round < 2; ++round) {
        testsupport::TempHome home;
        QCOMPARE(core::get_app_data_dir(), home.path() + QStringLiteral("/Library/Application Support/Vellumo"));
        // Asking for the path must not create anything on disk.
        QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/Library")));
    }
}

void TestPaths::app_root_data()
{
    // Layout under a bundle's Contents: "macos" / "resources" say what stands there as "assets":
    // "dir", "file", "link" (to a folder), "dangling" or "" (nothing).
    QTest::addColumn<bool>("packaged");
    QTest::addColumn<QString>("unpack"); // "<tmp>" stands for a temporary folder
    QTest::addColumn<QString>("macos");
    QTest::addColumn<QString>("resources");
    QTest::addColumn<QString>("root"); // "MacOS", "Resources" or "<tmp>"
    // MacOS is preferred when both folders have assets; the next row shows Resources as the
    // fallback.
    QTest::newRow("assets in both") << true << ""
                                    << "dir"
                                    << "dir"
                                    << "MacOS";
    QTest::newRow("assets only in Resources") << true << ""
                                              << ""
                                              << "dir"
                                              << "Resources";
    // With no assets to be found the answer is still a definite folder, MacOS, and not an empty
    // path.
    QTest::newRow("assets nowhere") << true << ""
                                    << ""
                                    << ""
                                    << "MacOS";
    // Existence is enough: even a plain file named assets keeps the root in MacOS.
    QTest::newRow("file named assets") << true << ""
                                       << "file"
                                       << "dir"
                                       << "MacOS";
    QTest::newRow("link to a folder") << true << ""
                                      << "link"
                                      << "dir"
                                      << "MacOS";
    // A link whose target is missing counts as absent, so the search goes on to Resources.
    QTest::newRow("dangling link") << true << ""
                                   << "dangling"
                                   << "dir"
                                   << "Resources";
    // The same layout gives Resources in a packaged run. In a development run the program folder
    // is taken as it is.
    QTest::newRow("development run, no assets") << false << ""
                                                << ""
                                                << "dir"
                                                << "MacOS";
    QTest::newRow("development run with assets") << false << ""
                                                 << "dir"
                                                 << "dir"
                                                 << "MacOS";
    // A named unpack folder wins although both bundle folders have assets.
    QTest::newRow("unpack folder named") << true << "<tmp>"
                                         << "dir"
                                         << "dir"
                                         << "<tmp>";
}

void TestPaths::app_root()
{
    QFETCH(bool, packaged);
    QFETCH(QString, unpack);
    QFETCH(QString, macos);
    QFETCH(QString, resources);
    QFETCH(QString, root);
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QString contents = tmp.path() + QStringLiteral("/Vellumo.app/Contents");
    const QString other = tmp.path() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(other));
    // Pairs what the row asks for with the folder it applies to. An empty kind matches no branch,
    // so that folder exists but holds no assets.
    for (const auto &[kind, dir] : {std::pair{macos, contents + "/MacOS"}, std::pair{resources, contents + "/Resources"}}) {
        QVERIFY(QDir().mkpath(dir));
        const QString assets = dir + QStringLiteral("/assets");
        if (kind == QLatin1String("dir"))
            QVERIFY(write_file(assets + QStringLiteral("/icons/a.svg"), "<svg/>"));
        else if (kind == QLatin1String("file"))
            QVERIFY(write_file(assets, "x"));
        else if (kind == QLatin1String("link"))
            QVERIFY(make_link(other, assets));
        else if (kind == QLatin1String("dangling"))
            QVERIFY(make_link(other + QStringLiteral("/missing"), assets));
    }
    platform::RunInfo run;
    run.packaged = packaged;
    run.program_dir = contents + QStringLiteral("/MacOS");
    run.executable_dir = run.program_dir;
    // Taken as named, not resolved: the trailing dot part stays.
    const QString unpack_dir = tmp.path() + QStringLiteral("/_MEI123/.");
    // Only the placeholder is replaced; an empty string goes through as it is. The unpack folder
    // is never created here, so that row also shows that it need not exist.
    run.unpack_dir = unpack == QLatin1String("<tmp>") ? unpack_dir : unpack;
    // A row with "Resources" thus expects the temporary folder followed by
    // /Vellumo.app/Contents/Resources.
    const QString expected = root == QLatin1String("<tmp>") ? unpack_dir : contents + QLatin1Char('/') + root;
    QCOMPARE(core::get_app_root(run), expected);
}

void TestPaths::development_root_from_environment()
{
    QTemporaryDir tmp;
    QVERIFY2(tmp.isValid(), qPrintable(tmp.errorString()));
    const QString project = tmp.path() + QStringLiteral("/project");
    QVERIFY(QDir().mkpath(project));
    // The variable will name this link and not the folder, so that a resolved path can be told
    // from one taken as given.
    QVERIFY(make_link(project, tmp.path() + QStringLiteral("/via_link")));
    const QByteArray old = qgetenv("VELLUMO_DEV_ROOT");
    qputenv("VELLUMO_DEV_ROOT", QFile::encodeName(tmp.path() + QStringLiteral("/via_link")));
    // All results are collected before the first comparison. A failing check returns at once and
    // would otherwise leave the changed variable to later code.
    const platform::RunInfo run = platform::current_run_info();
    const QString root = core::get_resource_path();
    const QString icons = core::get_resource_path({QStringLiteral("assets"), QStringLiteral("icons")});
    const QString nested = core::get_resource_path({QStringLiteral("assets/icon.ico")});
    if (old.isEmpty())
        qunsetenv("VELLUMO_DEV_ROOT");
    else
        qputenv("VELLUMO_DEV_ROOT", old);
    // Resolves links in the temporary path too, such as /var on macOS, which a path put together
    // from tmp.path() would miss.
    const QString canonical = QFileInfo(project).canonicalFilePath();
    QVERIFY(!run.packaged);
    QCOMPARE(run.program_dir, canonical);
    QCOMPARE(root, canonical);
    QCOMPARE(icons, canonical + QStringLiteral("/assets/icons"));
    // A part may itself contain a slash; it is joined as it stands.
    QCOMPARE(nested, canonical + QStringLiteral("/assets/icon.ico"));
}

QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"

// The gallery service client against the fake service: thumbnails, publication through a fake
// storage endpoint, the orders call and its cache, session groups and the orders tree.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <stop_token>
#include <thread>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/client_config.h"
#include "core/decode_budget.h"
#include "core/fs_util.h"
#include "core/gallery_client.h"
#include "core/galleries_store.h"
#include "core/log.h"
#include "capture.h"
#include "fake_service.h"
#include "fixtures.h"
#include "service_test.h"

using core::Json;
using testsupport::FakeService;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::read_file;
using testsupport::stdout_lines;
using testsupport::TempHome;
using testsupport::write_file;
namespace gc = core::gallery_client;

namespace {

// Turns single quotes into double ones, so JSON can be written in a C++ literal without escapes.
// The swap is blind: no fixture text can hold an apostrophe. Backslashes pass through untouched
// and are still read by the JSON parser.
QByteArray q(const char *text) { return QByteArray(text).replace('\'', '"'); }
// Goes through q(), so fixtures use single quotes. Many checks below compare dump() text, which
// makes the order of keys in a fixture part of what is tested.
Json j(const char *text) { return Json::parse(q(text).toStdString()); }

// Bytes that cannot be decoded leave the image null, whose size is 0x0, so a broken thumbnail
// fails the size comparison instead of needing a check of its own.
QSize image_size(const QByteArray &jpeg)
{
    QImage img;
    img.loadFromData(jpeg);
    return img.size();
}

// Gives the permission bits alone; the mask drops the file type. If stat fails, the zeroed struct
// yields 0, which matches neither the 0700 nor the 0600 that the tests expect.
int mode_of(const QString &path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return int(st.st_mode & 0777);
}

// Lower-cased and sorted, so the comparison depends neither on the order nor on the case in which
// the client sent its headers. A header sent twice shows up twice.
QByteArray header_names(const RecordedRequest &r)
{
    QList<QByteArray> names;
    for (const auto &h : r.headers)
        names << h.first.toLower();
    std::sort(names.begin(), names.end());
    return names.join(',');
}

// A file whose name need not be UTF-8, read through its bytes.
QByteArray read_bytes_name(const QByteArray &path)
{
    QByteArray out;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened reads as empty, which the callers notice because they compare
    // the result with the bytes of a real JPEG.
    if (fd < 0)
        return out;
    char buf[65536];
    // One read may return less than the buffer, so the loop goes on until read gives 0 at the end
    // of the file or a negative value on error.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, n);
    ::close(fd);
    return out;
}

using Calls = QList<QPair<int, int>>;

// The swap that the clean-up test makes while the poll is held at its first log line: the level
// goes aside and a link to a look-alike tree outside takes its place.
struct LevelSwap {
    // Full path of the folder to move aside. It doubles as the result: emptied when the rename or
    // the link fails.
    QString level;
    // Full path that the new link will point to.
    QString outside;
    // Set by the first log line, so that later lines of the same poll leave the tree as it is.
    bool done = false;
};
// Global because the log observer is handed nothing but the log line; the test fills it in before
// installing the observer and reads the outcome afterwards.
LevelSwap g_swap;

// Runs inside the logging call, on each line the poll logs. The text of the line is ignored: what
// matters is the moment, when the poll is between two steps of its work.
void swap_level_once(const QString &)
{
    if (g_swap.done)
        return;
    // Set before the attempt, so a failed swap is not tried again at the next line.
    g_swap.done = true;
    const QByteArray level = QFile::encodeName(g_swap.level);
    // The rename has to come first, since the link needs the name to be free. If the rename fails,
    // the second half of the condition is not evaluated and no link is made.
    if (::rename(level.constData(), (level + ".moved").constData()) != 0
        || ::symlink(QFile::encodeName(g_swap.outside).constData(), level.constData()) != 0)
        g_swap.level.clear(); // told to the test as a failed swap
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, with init() and cleanup()
// around each test and each data row. A slot ending in _data fills the table that the slot of the
// same name then reads with QFETCH. One object serves the whole run, so members carry over from
// test to test unless init() resets them.
class TestGalleryClient : public testsupport::ServiceTest {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The base goes first, because service() is asked for on the next line. That pointer is
        // then kept for the whole run.
        ServiceTest::initTestCase();
        _svc = &service();
    }
    void init()
    {
        // The base goes first here too: home() is read again for each test, and the paths below
        // are built from it.
        ServiceTest::init();
        _home = &home();
        Json rec = Json::object();
        // This id names the account's folder under galleries/, so it must agree with the acc-1 at
        // the end of _udir.
        rec["client_id"] = "acc-1";
        QVERIFY(core::save_client_data(rec));
        _udir = _home->data_dir() + QStringLiteral("/galleries/acc-1");
        _src = _home->path() + QStringLiteral("/shoot");
        // The source folder starts out empty; each test puts its own photos there.
        QVERIFY(QDir().mkpath(_src));
        // The test object outlives a single test, so bodies stored by the previous one would
        // otherwise shift the indexes.
        _stored.clear();
        // Plays the storage: it accepts any PUT below /storage/ and keeps the body in order of
        // arrival. Tests that need a refusal or a redirect register another handler for the same
        // method and prefix.
        _svc->set_prefix_handler("PUT", "/storage/", [this](const RecordedRequest &r) {
            _stored.append(r.body);
            return Reply::text("");
        });
        // Points the upload addresses back at the fake service itself, so that the PUT handler
        // above receives the photos.
        _serve_upload_urls(_svc->base_url() + QStringLiteral("/storage/"));
    }
    void cleanup() { ServiceTest::cleanup(); }

    void lookup_before_any_run_gives_nothing();
    void thumbnail_shapes_data();
    void thumbnail_shapes();
    void thumbnails_are_made_without_liborc();
    void local_run_takes_direct_photos_and_skips_broken_ones();
    void lookup_follows_the_run_not_the_name();
    void many_photos_keep_their_bytes_and_order();
    void stop_ends_the_run_between_photos();
    void local_run_takes_names_by_their_bytes();
    void photos_too_large_to_decode_are_refused_unread();
    void costly_files_are_refused_before_decoding_data();
    void costly_files_are_refused_before_decoding();
    void large_photos_share_the_budget_and_still_get_thumbnails();
    void pngs_with_plain_text_get_thumbnails_data();
    void pngs_with_plain_text_get_thumbnails();
    void jpegs_of_too_many_scans_are_unreadable_data();
    void jpegs_of_too_many_scans_are_unreadable();
    void a_stopped_run_does_not_wait_for_memory();
    void a_stopped_run_cuts_the_decode_under_way();
    void publication_sends_names_that_are_not_utf8_escaped();
    void publication_uploads_each_thumbnail_with_only_its_type();
    void publication_of_an_empty_folder_uploads_nothing();
    void refused_create_replies_data();
    void refused_create_replies();
    void storage_failure_stops_the_upload();
    void upload_urls_must_be_safe_data();
    void upload_urls_must_be_safe();
    void update_and_orders_calls();
    void orders_cache_files();
    void session_groups();
    void orders_tree_data();
    void orders_tree();
    void orders_tree_never_replaces_and_waits_for_missing_files();
    void orders_tree_copies_names_of_any_length();
    void orders_tree_never_writes_through_links_data();
    void orders_tree_never_writes_through_links();
    void orders_tree_counts_only_regular_files_data();
    void orders_tree_counts_only_regular_files();
    void orders_tree_clean_up_stays_in_the_tree_data();
    void orders_tree_clean_up_stays_in_the_tree();
    void malformed_orders_raise_data();
    void malformed_orders_raise();
    void orders_name_photos_by_their_published_names_data();
    void orders_name_photos_by_their_published_names();
    void escaped_order_names_resolve_only_exactly_data();
    void escaped_order_names_resolve_only_exactly();

private:
    // Answers a request for an upload address with the given prefix followed by the file name from
    // the request. The prefix /api/gallery/ covers the create call as well, so a test that
    // publishes registers a reply for the exact path /api/gallery/create.
    void _serve_upload_urls(const QString &prefix)
    {
        _svc->set_prefix_handler("POST", "/api/gallery/", [prefix](const RecordedRequest &r) {
            // A body that is not JSON gives an empty name, and the reply then holds the bare
            // prefix.
            const auto body = r.json();
            const QString name = body ? QString::fromStdString((*body)["filename"].get<std::string>()) : QString();
            Json reply = Json::object();
            reply["upload_url"] = (prefix + name).toStdString();
            reply["key"] = "k";
            return Reply::json(reply);
        });
    }
    // The name may contain a sub-folder, as in sub/inner.jpg. A QVERIFY that fails here marks the
    // test as failed but returns from this helper alone; the calling test carries on.
    void _jpeg(const QString &name, int w = 64, int h = 48) { QVERIFY(testsupport::make_jpeg(_src + "/" + name, w, h)); }

    // Borrowed from the base class and set once, in initTestCase().
    FakeService *_svc = nullptr;
    // Borrowed too, but set anew by init() for each test.
    TempHome *_home = nullptr;
    // The account's own folder, below which the thumbs and orders_cache folders appear.
    QString _udir;
    // The photographer's source folder; the orders tree is made inside it, as Заказы.
    QString _src;
    // Bodies of the uploads that the storage handler accepted, oldest first.
    QList<QByteArray> _stored;
};

// Declared as the first test, which Qt Test also runs first, so no run in this process has filled
// the lookup yet. The photo exists, yet the answer is empty: the lookup goes by what a run made,
// not by what lies in the folder.
void TestGalleryClient::lookup_before_any_run_gives_nothing()
{
    _jpeg("a.jpg");
    QVERIFY(!gc::_thumb_for_source(_src + "/a.jpg"));
}

// The longer side is brought down to 700 and the other follows in proportion. The orientation is
// the EXIF value, with 0 for the rows that turn nothing.
void TestGalleryClient::thumbnail_shapes_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<QSize>("expected");
    // 700/4000 is 0.175, and 3000 times 0.175 is 525.
    QTest::newRow("landscape") << 4000 << 3000 << 0 << QSize(700, 525);
    // Value 6 asks for a quarter turn, so the sides of the row above change places.
    QTest::newRow("orientation 6 stands up") << 4000 << 3000 << 6 << QSize(525, 700);
    // Value 3 is a half turn: 1400x700 halves to 700x350 and stays landscape.
    QTest::newRow("orientation 3 keeps shape") << 1400 << 700 << 3 << QSize(700, 350);
    QTest::newRow("small is not enlarged") << 640 << 480 << 0 << QSize(640, 480);
    // 2 times 700/3000 is about 0.47, which would round to a height of 0; the short side must be
    // held at one pixel or there would be no image.
    QTest::newRow("thin keeps one pixel") << 3000 << 2 << 0 << QSize(700, 1);
}

void TestGalleryClient::thumbnail_shapes()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, orientation);
    QFETCH(QSize, expected);
    const QString path = _src + QStringLiteral("/p.jpg");
    QVERIFY(testsupport::make_jpeg(path, width, height, Qt::white, orientation));
    const QByteArray bytes = gc::generate_thumbnail(path);
    // FF D8 opens every JPEG stream, so this checks the output format before Qt, which reads many
    // formats, decodes it.
    QVERIFY(bytes.startsWith("\xFF\xD8"));
    QImage img;
    QVERIFY(img.loadFromData(bytes));
    QCOMPARE(img.size(), expected);
    // The size alone could not tell a turn clockwise from one the other way, as both give 525x700.
    // The place of the marker can.
    if (orientation == 6) {
        // The black marker of the top-left corner lands top-right after a quarter turn clockwise.
        QVERIFY(qGray(img.pixel(img.width() - 5, 5)) < 60);
        // Points a few pixels in from the edge and wide thresholds leave room for the blending
        // that shrinking and JPEG compression cause.
        QVERIFY(qGray(img.pixel(5, 5)) > 200);
    }
}

// libvips' own switch of its vector path (vips/vector.h); the tests see no libvips headers.
extern "C" int vips_vector_isenabled(void);

// liborc's compiled code is freed without a lock of its own, which crashed runs of thumbnails
// made side by side: the run starts libvips with its vector path off.
void TestGalleryClient::thumbnails_are_made_without_liborc()
{
    // Both photos are larger than 700 on their long side, one lying and one standing, so real
    // shrinking takes place rather than a mere copy.
    _jpeg("a.jpg", 1600, 1200);
    _jpeg("b.jpg", 1200, 1600);
    // Starts at -1, so that the 0 checked below must have been written by the run.
    int failed = -1;
    const QString dir = gc::save_thumbs_locally(QStringLiteral("G"), _src, {}, &failed);
    QCOMPARE(failed, 0);
    // Asked after the run, since it is the run that starts libvips and sets the switch.
    QVERIFY(!vips_vector_isenabled());
    for (const QString &name : {QStringLiteral("a.jpg"), QStringLiteral("b.jpg")}) {
        QImage img(dir + QLatin1Char('/') + name);
        QCOMPARE(std::max(img.width(), img.height()), 700);
    }
}

// One folder holds ordinary photos beside things that must be left out or must fail, and the run's
// folder, file modes, counts, progress, log and pixels are all checked against it.
void TestGalleryClient::local_run_takes_direct_photos_and_skips_broken_ones()
{
    // Six files count as photos: ._IMG_2.jpg, IMG_10.jpg, IMG_2.jpg, Z.JPEG, alpha.jpg and
    // grey.jpg. The bare .jpg, photo.png and the photo inside sub/ do not.
    _jpeg("IMG_2.jpg");
    _jpeg("IMG_10.jpg");
    _jpeg("Z.JPEG");
    // The ending makes it a photo for the listing, while its content cannot be decoded: it adds to
    // the total of six and becomes the single failure.
    QVERIFY(write_file(_src + "/._IMG_2.jpg", "not an image"));
    QVERIFY(write_file(_src + "/.jpg", "no extension"));
    QVERIFY(write_file(_src + "/photo.png", "png"));
    _jpeg("sub/inner.jpg");
    // Grey, and an RGBA PNG that only calls itself a JPEG: content decides, alpha goes.
    QImage grey(30, 20, QImage::Format_Grayscale8);
    // A one-channel image, to show below that the thumbnail stays grey instead of being widened to
    // colour.
    grey.fill(128);
    QVERIFY(grey.save(_src + "/grey.jpg", "JPEG"));
    QImage rgba(30, 20, QImage::Format_ARGB32);
    rgba.fill(qRgba(10, 200, 10, 100));
    QVERIFY(rgba.save(_src + "/alpha.jpg", "PNG"));

    Calls calls;
    int failed = -1;
    QString dir;
    const QStringList log = stdout_lines([&] {
        dir = gc::save_thumbs_locally(
            QStringLiteral("Выпуск 1"), _src, [&](int d, int t) { calls << qMakePair(d, t); }, &failed);
    });
    // The blank in the gallery's name becomes an underscore in the folder's name.
    QCOMPARE(dir, _udir + QStringLiteral("/thumbs/Выпуск_1"));
    // Asking with the name that already has the underscore leads to the same folder.
    QCOMPARE(gc::get_thumbs_dir(QStringLiteral("Выпуск_1")), dir);
    // Neither the folder nor the thumbnails inside it, at 0600, are open to other users of the
    // machine.
    QCOMPARE(mode_of(dir), 0700);
    QCOMPARE(failed, 1);
    // The broken photo advances the progress like the others, so the count still arrives at the
    // total.
    QCOMPARE(calls, (Calls{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
    // Five thumbnails from six photos, with .JPEG turned into .jpg.
    QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name),
             (QStringList{"IMG_10.jpg", "IMG_2.jpg", "Z.jpg", "alpha.jpg", "grey.jpg"}));
    QCOMPARE(mode_of(dir + "/IMG_2.jpg"), 0600);
    QCOMPARE(log.first(), QStringLiteral("[thumbs] save_thumbs_locally: dir=%1, files=6").arg(dir));
    // Code-point order: dot files and upper case first.
    QCOMPARE(log.filter(QRegularExpression(QStringLiteral("^\\[thumbs\\] \\d/6: "))).join('|'),
             QStringLiteral("[thumbs] 1/6: ._IMG_2.jpg -> %1/._IMG_2.jpg|[thumbs] 2/6: IMG_10.jpg -> %1/IMG_10.jpg|"
                            "[thumbs] 3/6: IMG_2.jpg -> %1/IMG_2.jpg|[thumbs] 4/6: Z.JPEG -> %1/Z.jpg|"
                            "[thumbs] 5/6: alpha.jpg -> %1/alpha.jpg|[thumbs] 6/6: grey.jpg -> %1/grey.jpg")
                 .arg(dir));
    QCOMPARE(log.filter(QStringLiteral("[gallery_client] thumb error ._IMG_2.jpg: ")).size(), 1);
    QImageReader g(dir + "/grey.jpg");
    QCOMPARE(g.read().format(), QImage::Format_Grayscale8);
    QImage a(dir + "/alpha.jpg");
    // JPEG has no alpha channel, so the transparency of the source has to be resolved before
    // writing.
    QVERIFY(!a.hasAlphaChannel());
    QVERIFY(a.isGrayscale() == false);
    QCOMPARE(read_file(dir + "/alpha.jpg").left(2), QByteArray("\xFF\xD8"));

    // An empty folder: the folder still comes back, no progress.
    const QString empty = _home->path() + QStringLiteral("/empty");
    QVERIFY(QDir().mkpath(empty));
    calls.clear();
    // An empty gallery name falls back to a folder called gallery.
    QCOMPARE(gc::save_thumbs_locally(QString(), empty, [&](int d, int t) { calls << qMakePair(d, t); }),
             _udir + QStringLiteral("/thumbs/gallery"));
    QVERIFY(calls.isEmpty());
    // A source folder that does not exist is an error, unlike one that exists and is empty.
    QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::save_thumbs_locally(QStringLiteral("x"), _src + "/missing"));
}

// Two sources can lead to one thumbnail name, so the lookup has to remember which source a
// thumbnail was really made from. These photos differ in size to tell them apart.
void TestGalleryClient::lookup_follows_the_run_not_the_name()
{
    // Both a.jpeg and a.jpg give a.jpg. In the run's order a.jpeg comes first, e sorting before g,
    // so a.jpg writes last and its 40x30 remains.
    _jpeg("a.jpeg", 80, 60);
    _jpeg("a.jpg", 40, 30);
    _jpeg("b.jpeg");
    _jpeg("C.JPG");
    const QString dir = gc::save_thumbs_locally(QStringLiteral("g"), _src);
    QCOMPARE(image_size(read_file(dir + "/a.jpg")), QSize(40, 30));
    QCOMPARE(*gc::_thumb_for_source(_src + "/a.jpg"), dir + "/a.jpg");
    // a.jpeg's thumbnail was overwritten by a.jpg's: the run no longer offers it.
    QVERIFY(!gc::_thumb_for_source(_src + "/a.jpeg"));
    QCOMPARE(*gc::_thumb_for_source(_src + "/b.jpeg"), dir + "/b.jpg");
    // The ending is lowered for the thumbnail, while the lookup is asked with the source's own
    // spelling.
    QCOMPARE(*gc::_thumb_for_source(_src + "/C.JPG"), dir + "/C.jpg");
    // A later run of another folder replaces the map.
    const QString other = _home->path() + QStringLiteral("/other");
    QVERIFY(testsupport::make_jpeg(other + "/x.jpg"));
    gc::save_thumbs_locally(QStringLiteral("h"), other);
    // The map belongs to the latest run alone, although the first run's thumbnail files were not
    // touched.
    QVERIFY(!gc::_thumb_for_source(_src + "/b.jpeg"));
}

// More photos than a run makes at once, of mixed shapes and turns, with broken ones among them:
// every thumbnail is the one a photo gives on its own, and the run reports in the folder's order.
void TestGalleryClient::many_photos_keep_their_bytes_and_order()
{
    // Large enough for photos to be finished out of order when they are made side by side; the
    // order of the reports must not show it.
    const int n = 70;
    QStringList names;
    for (int k = 0; k < n; ++k) {
        // Padded to three digits, so that the order of names equals the order of k and the
        // expected lists can be built by counting.
        const QString name = QStringLiteral("IMG_%1.jpg").arg(k, 3, 10, QLatin1Char('0'));
        names << name;
        // True for k = 5, 28 and 51, as the next one, 74, lies past the end. These are the three
        // failures expected below.
        if (k % 23 == 5) {
            QVERIFY(write_file(_src + "/" + name, "not a photo"));
            continue;
        }
        // Widths run from 300 to 1076 and heights from 200 to 724, so some photos are shrunk and
        // others keep their size. The last argument, k % 9, goes through the orientations 0 to 8.
        const int w = 300 + 97 * (k % 9), h = 200 + 131 * (k % 5);
        QVERIFY(testsupport::make_jpeg(_src + "/" + name, w, h, QColor::fromHsv(k * 5, 200, 200), k % 9));
    }
    Calls calls;
    int failed = -1;
    QString dir;
    const QStringList log = stdout_lines([&] {
        dir = gc::save_thumbs_locally(
            QStringLiteral("many"), _src, [&](int d, int t) { calls << qMakePair(d, t); }, &failed);
    });
    QCOMPARE(failed, 3);
    Calls expected_calls;
    QStringList expected_log;
    for (int k = 0; k < n; ++k) {
        expected_calls << qMakePair(k + 1, n);
        // No photo is lost by a shared name here: the sources end in .jpg already, so each
        // thumbnail bears its source's name.
        const QString out = dir + "/" + names[k];
        expected_log << QStringLiteral("[thumbs] %1/%2: %3 -> %4").arg(k + 1).arg(n).arg(names[k], out);
        if (k % 23 == 5) {
            QVERIFY(!QFile::exists(out));
            expected_log << QStringLiteral("[gallery_client] thumb error %1: GalleryError: ").arg(names[k]);
            continue;
        }
        const QByteArray bytes = read_file(out);
        // Byte equality, not mere likeness: work shared between threads must not change the
        // result, so the photo is made once more on its own and compared.
        QVERIFY2(bytes == gc::generate_thumbnail(_src + "/" + names[k]), qPrintable(names[k]));
        expected_log << QStringLiteral("[thumbs] OK: %1 (%2 bytes)").arg(out).arg(bytes.size());
    }
    QCOMPARE(calls, expected_calls);
    // The first line announces the folder and the number of files; the rest belongs to the single
    // photos.
    QStringList seen = log.mid(1);
    // What follows "GalleryError: " comes from the failure itself and is not fixed here, so it is
    // cut off. That text is 14 characters long, hence the 14 added to where it begins.
    for (QString &line : seen)
        if (line.startsWith(QStringLiteral("[gallery_client] thumb error ")))
            line = line.left(line.indexOf(QStringLiteral("GalleryError: ")) + 14);
    QCOMPARE(seen, expected_log);
}

// The gallery tab's worker is interrupted: photos handed back before the stop are written, and
// nothing after it, even what was already being made.
void TestGalleryClient::stop_ends_the_run_between_photos()
{
    // Two digits keep the order of names equal to the order of numbers, so the first three photos
    // are p00 to p02.
    for (int k = 0; k < 60; ++k)
        _jpeg(QStringLiteral("p%1.jpg").arg(k, 2, 10, QLatin1Char('0')), 900, 600);
    Calls calls;
    std::stop_source stop;
    const QString dir = gc::save_thumbs_locally(
        QStringLiteral("stopped"), _src,
        [&](int d, int t) {
            // The stop is requested from within the third progress call. No fourth call may
            // follow, and p02, the photo being reported at that moment, is still written.
            calls << qMakePair(d, t);
            if (calls.size() >= 3)
                stop.request_stop();
        },
        nullptr, stop.get_token());
    QCOMPARE(calls, (Calls{{1, 60}, {2, 60}, {3, 60}}));
    QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name), (QStringList{"p00.jpg", "p01.jpg", "p02.jpg"}));
    // The lookup follows the files: it knows the last photo written and not the one after it.
    QVERIFY(*gc::_thumb_for_source(_src + "/p02.jpg") == dir + "/p02.jpg");
    QVERIFY(!gc::_thumb_for_source(_src + "/p03.jpg"));
}

// A folder as it comes off a card reader that wrote Latin-1 and cp1251 names, with names as
// long as a file name may be: every photo is listed by its bytes and gets a thumbnail, and the
// photos that cannot get one are named in the run's report.
void TestGalleryClient::local_run_takes_names_by_their_bytes()
{
    // Paths are built as bytes from here on, because a QString cannot simply be trusted to carry
    // names in other encodings unchanged.
    const QByteArray src = core::encode_name(_src) + '/';
    // The JPEG is made under an ordinary name, read back and removed, so that tmp.jpg is not
    // counted among the photos.
    const QByteArray jpeg = [this] {
        _jpeg("tmp.jpg", 120, 90);
        const QByteArray b = read_file(_src + "/tmp.jpg");
        QFile::remove(_src + "/tmp.jpg");
        return b;
    }();
    // 250 letters and .jpg are 254 bytes; the next name, with .jpeg, is 255, the longest name that
    // common Linux file systems accept.
    const QByteArray long254 = QByteArray(250, 'L') + ".jpg";
    const QByteArray long255 = QByteArray(250, 'M') + ".jpeg";
    // Escaped, its thumbnail name would be 276 bytes.
    const QByteArray unmakeable = "N_" + QByteArray(90, '\xff') + ".jpg";
    // Twelve names. In A02_ the byte C3 would open a two-byte UTF-8 sequence, but the bracket
    // after it cannot continue one, so that byte is invalid as well. The last name is 96 bytes
    // long; with 90 bytes written as %FF it grows to 2 + 270 + 4 = 276.
    const QList<QByteArray> names = {
        "IMG_1.jpg",     "IMG_2.jpg",          "b.jpeg", "c.JPG", "d.jpg",   "Выпуск.jpg", "A01_\xff\xfe.jpg",
        "A02_\xc3(.jpg", "A03_\xe9t\xe9.jpeg", long254,  long255, unmakeable};
    for (const QByteArray &n : names)
        QVERIFY(testsupport::write_file_raw(src + n, jpeg));
    // A real image of 16x16 whose header declares 30000x30000.
    QVERIFY(testsupport::write_file_raw(src + "Z_huge.jpg", testsupport::progressive_jpeg(16, 16, 30000, 30000)));
    QVERIFY(testsupport::write_file_raw(src + "broken.jpg", "not a photo"));

    const QStringList photos = gc::list_source_photos(_src);
    // Twelve names, the huge one and the broken one.
    QCOMPARE(photos.size(), 14);
    QStringList listed;
    for (const QString &p : photos) {
        QVERIFY(p.startsWith(_src + "/"));
        // Hex shows the bytes themselves, so two different invalid names cannot look alike in the
        // comparison or in its failure message.
        listed << QString::fromLatin1(core::encode_name(p.mid(_src.size() + 1)).toHex());
    }
    QStringList expected;
    QList<QByteArray> sorted = names;
    sorted << "Z_huge.jpg"
           << "broken.jpg";
    // Sorts by bytes, the order the listing has to follow.
    std::sort(sorted.begin(), sorted.end());
    for (const QByteArray &n : sorted)
        expected << QString::fromLatin1(n.toHex());
    QCOMPARE(listed, expected);

    int failed = -1;
    gc::ThumbsReport report;
    QString dir;
    const QStringList log = stdout_lines([&] { dir = gc::save_thumbs_locally("bytes", _src, {}, &failed, {}, &report); });
    // The name that grows too long, the huge image and the broken file. The report lists them in
    // the order of the run: N, then Z, then the lower-case b.
    QCOMPARE(failed, 3);
    QCOMPARE(report.total, 14);
    QCOMPARE(report.too_large, 1);
    QCOMPARE(report.missing.size(), 3);
    // The report is for reading, so each of the 90 invalid bytes appears as one replacement
    // character rather than in the escaped form used for file names.
    QCOMPARE(report.missing[0].name, "N_" + QString(90, QChar::ReplacementCharacter) + ".jpg");
    QCOMPARE(report.missing[0].reason, QStringLiteral("слишком длинное имя файла"));
    QCOMPARE(report.missing[1].name, QStringLiteral("Z_huge.jpg"));
    QCOMPARE(report.missing[1].reason, QStringLiteral("изображение 30000×30000 пикселей слишком велико, не хватит памяти"));
    QCOMPARE(report.missing[2].name, QStringLiteral("broken.jpg"));
    QCOMPARE(report.missing[2].reason, QStringLiteral("не удалось прочитать изображение"));

    // Names that are not UTF-8 keep a stable, escaped form; the longest names fit as they are.
    QStringList made = QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    // Eleven names: fourteen photos less three failures. Each invalid byte turns into a per cent
    // sign with two upper-case hex digits, valid UTF-8 stays, and .jpeg and .JPG become .jpg.
    QStringList want = {
        "A01_%FF%FE.jpg",           "A02_%C3(.jpg", "A03_%E9t%E9.jpg", "IMG_1.jpg", "IMG_2.jpg", QString(250, 'L') + ".jpg",
        QString(250, 'M') + ".jpg", "b.jpg",        "c.jpg",           "d.jpg",     "Выпуск.jpg"};
    std::sort(want.begin(), want.end());
    QCOMPARE(made, want);
    // The same 120x90 JPEG stood behind each name, so one size fits all of them.
    for (const QString &m : made)
        QCOMPARE(image_size(read_file(dir + "/" + m)), QSize(120, 90));
    // The lookup is asked with the decoded source path, the form in which list_source_photos hands
    // it out.
    QCOMPARE(*gc::_thumb_for_source(_src + "/" + core::decode_name("A01_\xff\xfe.jpg")), dir + "/A01_%FF%FE.jpg");
    QCOMPARE(log.filter(QStringLiteral("[gallery_client] thumb error Z_huge.jpg: ThumbTooLargeError: ")).size(), 1);
    // The same photo has two forms in one line: replacement characters for the source, the escaped
    // name for the file that is written.
    QCOMPARE(log.filter(QStringLiteral("[thumbs] 1/14: A01_\uFFFD\uFFFD.jpg -> %1/A01_%FF%FE.jpg").arg(dir)).size(), 1);
}

// The declared size alone has to be enough for a refusal, and the budget's counters show whether
// any decoding was paid for.
void TestGalleryClient::photos_too_large_to_decode_are_refused_unread()
{
    const QString huge = _src + "/huge.jpg";
    QVERIFY(write_file(huge, testsupport::progressive_jpeg(16, 16, 30000, 30000)));
    // Confirms that the refusal cannot come from the size of the file, which is under a thousand
    // bytes.
    QVERIFY(QFileInfo(huge).size() < 1000);
    // The highest amount held so far, by any test in this process. It is read before the call, so
    // that the comparison afterwards concerns this photo alone.
    const qint64 peak = core::decode_budget().peak_held();
    try {
        gc::generate_thumbnail(huge);
        QFAIL("made a thumbnail");
    } catch (const gc::ThumbTooLargeError &e) {
        QCOMPARE(e.size(), QStringLiteral("30000×30000"));
        QVERIFY2(e.message().startsWith(QStringLiteral("Слишком большое изображение huge.jpg: 30000×30000 пикселей")),
                 qPrintable(e.message()));
    }
    // Nothing was held, so nothing was decoded.
    QCOMPARE(core::decode_budget().peak_held(), peak);
    QCOMPARE(core::decode_budget().held(), 0);
}

// A 100-megapixel photo and a panorama are shrunk while decoded and get their thumbnails, as
// does a progressive 61-megapixel one, whose coefficients nearly fill the budget alone; fifteen
// progressive 24-megapixel photos, 72 MB of coefficients each, are decoded a few at a time.
// What a small image can make the decoder hold beside it, and what is not a JPEG or a PNG at
// all, is refused before any of it is decoded.
void TestGalleryClient::costly_files_are_refused_before_decoding_data()
{
    QTest::addColumn<QString>("file");
    // Two different errors are told apart because they give the photographer different reasons: an
    // image too big for the memory, or a file that cannot be read.
    QTest::addColumn<bool>("too_large"); // a ThumbTooLargeError, else an unreadable photo
    QTest::addColumn<QString>("message");
    // Built below from 1120 segments. A JPEG segment holds at most about 64 KiB, and 1120 times 64
    // KiB is 70 MiB.
    QTest::newRow("70 MiB of APP1 in front of a small image") << "segments" << false << "служебные данные файла";
    // The same weight placed behind the image data, where a check that stops at the first scan
    // would not see it.
    QTest::newRow("70 MiB of COM after the scans") << "late segments" << false << "служебные данные файла";
    // Four bytes a pixel make 16000 x 16000 x 4, or 1024 million bytes.
    QTest::newRow("png of 16000x16000 rgba") << "png" << true << "16000×16000";
    // Far smaller, 100 million bytes, but an interlaced PNG comes in passes over the whole picture
    // and cannot be worked off row by row.
    QTest::newRow("interlaced png of 5000x5000 rgba") << "interlaced" << true << "5000×5000";
    QTest::newRow("svg named as a photo") << "svg" << false << "это не изображение JPEG или PNG";
}

// Each row writes its file as costly.jpg, so the name promises a JPEG whatever the content is.
void TestGalleryClient::costly_files_are_refused_before_decoding()
{
    QFETCH(QString, file);
    QFETCH(bool, too_large);
    QFETCH(QString, message);
    const QString path = _src + "/costly.jpg";
    _jpeg("small.jpg");
    const QByteArray small = read_file(_src + "/small.jpg");
    // The marker 0xE1 is APP1 and 0xFE is COM. The last argument is true for the late row and puts
    // the segments after the scans.
    if (file == "segments" || file == "late segments")
        QVERIFY(testsupport::write_jpeg_with_segments(path, small, file == "segments" ? 0xE1 : 0xFE, 1120, file != "segments"));
    else if (file == "png" || file == "interlaced")
        QVERIFY(write_file(path, file == "png" ? testsupport::png_declaring(16000, 16000, 6, false)
                                               : testsupport::png_declaring(5000, 5000, 6, true)));
    else
        QVERIFY(write_file(path, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\">"
                                 "<rect width=\"64\" height=\"48\" fill=\"red\"/></svg>"));
    const qint64 peak = core::decode_budget().peak_held();
    try {
        gc::generate_thumbnail(path);
        QFAIL("made a thumbnail");
    } catch (const gc::ThumbTooLargeError &e) {
        // Each handler checks the flag as well as the text, so the right message inside the wrong
        // kind of error still fails the row.
        QVERIFY2(too_large && e.message().contains(message), qPrintable(e.message()));
    } catch (const gc::GalleryError &e) {
        QVERIFY2(!too_large && e.message().contains(message), qPrintable(e.message()));
        // The message names the file, as the photographer sees it among many.
        QVERIFY(e.message().contains("costly.jpg"));
    }
    // An unchanged peak shows that the refusal came before any memory was asked for.
    QCOMPARE(core::decode_budget().peak_held(), peak);
    QCOMPARE(core::decode_budget().held(), 0);
}

// The files are tiny and their headers declare the large sizes, so the budget is charged for big
// photos without the test having to store any.
void TestGalleryClient::large_photos_share_the_budget_and_still_get_thumbnails()
{
    _jpeg("tmp.jpg", 64, 48);
    const QByteArray small = read_file(_src + "/tmp.jpg");
    QFile::remove(_src + "/tmp.jpg");
    // 12240 x 8160 is just under 100 megapixels. 8160 times 700/12240 is 466.7, hence the height
    // of 467 below.
    QVERIFY(write_file(_src + "/big.jpg", testsupport::declare_jpeg_size(small, 12240, 8160)));
    // The longer side shrinks from 20000 to 700, and 3000 times 700/20000 is 105.
    QVERIFY(write_file(_src + "/pano.jpg", testsupport::declare_jpeg_size(small, 20000, 3000)));
    // 9600 x 6400 is 61.4 megapixels, in the same 3:2 shape as big.jpg and so with the same
    // thumbnail size.
    QVERIFY(write_file(_src + "/p61.jpg", testsupport::progressive_jpeg(48, 32, 9600, 6400)));
    // 24 megapixels each, at 72 MB of coefficients or three bytes a pixel. Together they ask for
    // over a thousand million bytes, which is why they have to take turns.
    for (int k = 0; k < 15; ++k)
        QVERIFY(write_file(_src + QStringLiteral("/p%1.jpg").arg(k, 2, 10, QLatin1Char('0')),
                           testsupport::progressive_jpeg(32, 24, 6000, 4000)));
    gc::ThumbsReport report;
    const QString dir = gc::save_thumbs_locally("large", _src, {}, nullptr, {}, &report);
    QVERIFY(report.missing.isEmpty());
    QCOMPARE(image_size(read_file(dir + "/big.jpg")), QSize(700, 467));
    QCOMPARE(image_size(read_file(dir + "/pano.jpg")), QSize(700, 105));
    QCOMPARE(image_size(read_file(dir + "/p61.jpg")), QSize(700, 467));
    QCOMPARE(image_size(read_file(dir + "/p14.jpg")), QSize(700, 467));
    // Asks for the cost with the same function and header parser the budget is based on, so the
    // check of two at a time follows any change in that reckoning.
    const qint64 one = core::decode_need(core::parse_image_header(testsupport::progressive_jpeg(32, 24, 6000, 4000)),
                                         core::Decoder::Vips, gc::THUMBNAIL_MAX);
    QVERIFY(one > 70000000);
    // However the threads were scheduled, the sum held at one moment must have stayed within the
    // limit.
    QVERIFY(core::decode_budget().peak_held() <= core::DECODE_BUDGET_BYTES);
    // Skipped where the machine offers a single thread, since nothing can then run side by side.
    if (QThread::idealThreadCount() > 1)
        QVERIFY2(core::decode_budget().peak_held() >= 2 * one, "decodes ran one at a time");
    // Whatever was taken has been given back; a leak here would leave less for the tests that
    // follow.
    QCOMPARE(core::decode_budget().held(), 0);
}

// XMP in a PNG is mostly plain text: it costs its bytes, not what it would if it were unpacked.
void TestGalleryClient::pngs_with_plain_text_get_thumbnails_data()
{
    QTest::addColumn<int>("kb");
    // The number is multiplied by 1000 below, so this row carries 40,000 bytes of text.
    QTest::newRow("40 KB of XMP") << 40;
    QTest::newRow("70 KB of XMP") << 70;
}

// A PNG of camera size is given a text chunk and a name ending in .jpg. It must come through as a
// photo, which a reckoning that multiplied the text by a possible compression ratio would prevent.
void TestGalleryClient::pngs_with_plain_text_get_thumbnails()
{
    QFETCH(int, kb);
    QImage camera(4000, 3000, QImage::Format_RGB32);
    camera.fill(Qt::darkGreen);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    QVERIFY(camera.save(&buf, "PNG"));
    const QString path = _src + "/xmp.jpg";
    QVERIFY(write_file(path, testsupport::png_with_itxt(png, "XML:com.adobe.xmp", false, QByteArray(kb * 1000, 'x'))));
    try {
        // The PNG is read although it is called .jpg, and 4000x3000 shrinks to 700x525.
        QCOMPARE(image_size(gc::generate_thumbnail(path)), QSize(700, 525));
    } catch (const gc::GalleryError &e) {
        // Caught only to put the client's own message into the test's output.
        QFAIL(qPrintable(e.message()));
    }
    QCOMPARE(core::decode_budget().held(), 0);
}

// A JPEG of far more scans than an encoder writes is refused by name before the decoder, which
// would go over the whole image once for each, is given any of it; what encoders write is read.
void TestGalleryClient::jpegs_of_too_many_scans_are_unreadable_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // A default QSize is invalid, and the test reads that as the wish for a refusal.
    QTest::addColumn<QSize>("size"); // invalid: unreadable
    const QByteArray progressive = testsupport::progressive_jpeg(64, 48);
    QTest::newRow("progressive as written") << progressive << QSize(64, 48);
    // Many scans of real detail still have to pass: 1200x900 becomes 700x525.
    QTest::newRow("camera-like progressive") << testsupport::noisy_progressive_jpeg(1200, 900) << QSize(700, 525);
    // Sits right on the boundary and is built from the constant, so it moves along when the limit
    // does.
    QTest::newRow("one scan past the limit") << testsupport::jpeg_with_scans(progressive, core::JPEG_SCANS_MAX + 1) << QSize();
    QByteArray flat;
    QBuffer buf(&flat);
    buf.open(QIODevice::WriteOnly);
    QImage grey(64, 48, QImage::Format_RGB32);
    grey.fill(Qt::gray);
    grey.save(&buf, "JPEG");
    // The limit counts scans whatever kind of JPEG they are in, not only in progressive ones.
    QTest::newRow("baseline of 1000 scans") << testsupport::jpeg_with_scans(flat, 1000) << QSize();
    // Many scans and a large declared size together: the answer must still be about the scans and
    // not about memory.
    QTest::newRow("22,000 scans declaring 6000x4000")
        << testsupport::declare_jpeg_size(testsupport::jpeg_with_scans(progressive, 22000), 6000, 4000) << QSize();
}

// One table serves both outcomes: a valid size wants a thumbnail of that size, an invalid one
// wants the refusal. The same file then goes through a whole run, to see how the report words it.
void TestGalleryClient::jpegs_of_too_many_scans_are_unreadable()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, size);
    const QString path = _src + "/scans.jpg";
    QVERIFY(write_file(path, bytes));
    const qint64 peak = core::decode_budget().peak_held();
    try {
        const QByteArray thumb = gc::generate_thumbnail(path);
        // Getting this far with an invalid size means that the file was decoded after all.
        QVERIFY2(size.isValid(), "made a thumbnail");
        QCOMPARE(image_size(thumb), size);
    } catch (const gc::ThumbTooLargeError &e) {
        // Too many scans count as damage to the file, so the error about size is wrong in every
        // row.
        QFAIL(qPrintable(e.message()));
    } catch (const gc::GalleryError &e) {
        QVERIFY2(!size.isValid(), qPrintable(e.message()));
        // The whole text is compared, including the limit inserted from the constant.
        QCOMPARE(e.message(),
                 QStringLiteral("Не удалось сделать миниатюру scans.jpg: файл JPEG повреждён (в нём больше %1 сканов)")
                     .arg(core::JPEG_SCANS_MAX));
        QCOMPARE(core::decode_budget().peak_held(), peak); // nothing held, nothing decoded
    }
    QCOMPARE(core::decode_budget().held(), 0);
    // A run names it to the photographer among the photos it could not read.
    gc::ThumbsReport report;
    gc::save_thumbs_locally("scans", _src, {}, nullptr, {}, &report);
    QCOMPARE(report.total, 1);
    QCOMPARE(report.missing.size(), size.isValid() ? 0 : 1);
    if (!size.isValid()) {
        QCOMPARE(report.missing[0].name, QStringLiteral("scans.jpg"));
        // The report gives the general reason; the detail about scans stays in the exception's
        // message.
        QCOMPARE(report.missing[0].reason, QStringLiteral("не удалось прочитать изображение"));
        // An unreadable photo is missing, but it is not added to those refused for their size.
        QCOMPARE(report.too_large, 0);
    }
}

// A run asked to stop while its photos wait for memory returns while the memory is still taken
// by someone else, writes nothing, and reports no photo of its own as failed.
void TestGalleryClient::a_stopped_run_does_not_wait_for_memory()
{
    for (int k = 0; k < 30; ++k)
        _jpeg(QStringLiteral("w%1.jpg").arg(k, 2, 10, QLatin1Char('0')));
    core::DecodeBudget &budget = core::decode_budget();
    // The test itself takes the entire budget, so no photo can get memory until it is given back
    // at the end.
    QVERIFY(budget.acquire(budget.total()));
    std::stop_source stop;
    // Atomic because the test thread looks at it while the other thread may be setting it.
    std::atomic_bool returned{false};
    int failed = -1;
    gc::ThumbsReport report;
    QString dir;
    // The run blocks its caller, so it gets a thread of its own and the test thread stays free to
    // watch the budget and to request the stop.
    std::thread run([&] {
        dir = gc::save_thumbs_locally("stopped", _src, {}, &failed, stop.get_token(), &report);
        // Set as the last step. Once the test has seen it, the results written before it can be
        // read without joining first.
        returned = true;
    });
    // Covers early exits through a failed check: destroying a thread that was not joined ends the
    // program, and the budget kept here would starve the later tests.
    const auto cleanup = qScopeGuard([&] {
        stop.request_stop();
        run.join();
        budget.release(budget.total());
    });
    // Makes sure that the run really is waiting for memory; a stop requested earlier could end it
    // before it reached that point.
    QVERIFY(QTest::qWaitFor([&] { return budget.waiting() > 0; }, 30000));
    stop.request_stop();
    // The budget is still taken at this moment, so the stop alone can have let the run go.
    QVERIFY2(QTest::qWaitFor([&] { return returned.load(); }, 30000), "the run still waits for memory");
    // No waiter is left behind in the queue, and the next line shows that the held amount is
    // exactly what the test took.
    QCOMPARE(budget.waiting(), 0);
    QCOMPARE(budget.held(), budget.total());
    QCOMPARE(failed, 0);
    QVERIFY(report.missing.isEmpty());
    // The total was settled when the folder was listed, before the stop, so it still says 30.
    QCOMPARE(report.total, 30);
    // The folder was created before the first photo; it stays, without a thumbnail in it.
    QVERIFY(QDir(dir).entryList(QDir::Files).isEmpty());
}

// A run asked to stop while it decodes a large progressive photo cuts that decode short: the
// photo's thumbnail is not written, not even of what was decoded, and no photo is reported or
// logged as failed. Decoded to its end, the same photo has its thumbnail.
void TestGalleryClient::a_stopped_run_cuts_the_decode_under_way()
{
    // Its name sorts first, so the run begins with the large photo.
    QVERIFY(testsupport::write_file(_src + "/a_big.jpg", testsupport::noisy_progressive_jpeg(4000, 3000)));
    _jpeg("b_small.jpg");
    QImage whole;
    // Shows beforehand that the photo can be decoded, so its missing thumbnail later on is the
    // work of the stop and not of a bad file.
    QVERIFY(whole.loadFromData(gc::generate_thumbnail(_src + "/a_big.jpg")));
    QCOMPARE(whole.size(), QSize(700, 525));
    core::DecodeBudget &budget = core::decode_budget();
    // With nothing held now, any amount held later must belong to the run.
    QCOMPARE(budget.held(), 0);
    std::stop_source stop;
    int failed = -1;
    gc::ThumbsReport report;
    QString dir;
    // Set up before the thread starts, so that none of the run's lines escapes it.
    testsupport::StreamCapture out;
    std::thread run([&] { dir = gc::save_thumbs_locally("cut", _src, {}, &failed, stop.get_token(), &report); });
    const auto join = qScopeGuard([&] {
        stop.request_stop();
        // The normal path joins below, and joining twice is an error; the guard therefore acts
        // only after an early exit.
        if (run.joinable())
            run.join();
    });
    // Its memory is granted: the large photo is being decoded, which takes a good while.
    QVERIFY(QTest::qWaitFor([&] { return budget.held() > 0; }, 30000));
    stop.request_stop();
    run.join();
    // Read after the join, when the run can add no more lines.
    const QStringList lines = out.lines();
    QCOMPARE(failed, 0);
    QVERIFY(report.missing.isEmpty());
    QVERIFY2(QDir(dir).entryList(QDir::Files).isEmpty(), "a thumbnail was written after the stop");
    QVERIFY(!gc::_thumb_for_source(_src + "/a_big.jpg"));
    // Each photo that a run hands back gets a line with an arrow, so its absence shows that
    // neither photo was reported, besides there being no error.
    for (const QString &line : lines)
        QVERIFY2(!line.contains("thumb error") && !line.contains(" -> "), qPrintable(line));
    QCOMPARE(budget.held(), 0);
}

// The name that the service receives, the list in the result and the thumbnail on disk must all
// use the same escaped form, or an order could not be led back to its photo.
void TestGalleryClient::publication_sends_names_that_are_not_utf8_escaped()
{
    _jpeg("a.jpg");
    QVERIFY(testsupport::write_file_raw(core::encode_name(_src) + "/A01_\xff\xfe%.jpg", read_file(_src + "/a.jpg")));
    _svc->set_json("POST", "/api/gallery/create", j("{'token': 'tok_8'}"));
    const Json result = gc::publish_gallery(j("{'name': 'g8'}"), _src);
    const auto urls = _svc->requests_to("/api/gallery/tok_8/upload-url");
    // Both photos are announced, the upper-case A before the lower-case a.
    QCOMPARE(urls.size(), 2);
    // The bodies are UTF-8 JSON; an ordinary name goes as it is.
    QCOMPARE(urls[0].body, QByteArray("{\n  \"filename\": \"A01_%FF%FE%25.jpg\"\n}"));
    // A name that is valid UTF-8 and free of escapes is sent unchanged.
    QCOMPARE(urls[1].body, QByteArray("{\n  \"filename\": \"a.jpg\"\n}"));
    QCOMPARE(QByteArray::fromStdString(result["uploaded"]["files"].dump()), q("['A01_%FF%FE%25.jpg','a.jpg']"));
    QCOMPARE(_stored.size(), 2);
    // The uploaded body equals the thumbnail stored under the escaped name, with %25 for the per
    // cent sign.
    QCOMPARE(_stored[0], read_file(_udir + "/thumbs/g8/A01_%FF%FE%25.jpg"));
}

// Follows a publication from end to end: thumbnails first, then the create call, then for each
// thumbnail a request for its address and a PUT to the storage.
void TestGalleryClient::publication_uploads_each_thumbnail_with_only_its_type()
{
    _jpeg("a.jpg", 900, 600);
    _jpeg("b.jpeg");
    // Becomes the skipped photo: it has a place in the progress and in the result, but no upload.
    QVERIFY(write_file(_src + "/c.jpg", "broken"));
    _svc->set_json("POST", "/api/gallery/create",
                   j("{'token': 'tok_1', 'url': 'https://g.example/g/tok_1', 'expires_at': '2030-01-01T00:00:00Z'}"));
    const Json details = j("{'name': 'Выпуск', 'source_folder': '/x', 'days': 9, 'client_info': 'ci',"
                           " 'products': [{'group': 'Фото', 'size': '10x15', 'price': 150.0}]}");
    Calls calls;
    Json result;
    const QStringList log = stdout_lines([&] {
        result = gc::publish_gallery(details, _src, [&](int d, int t) { calls << qMakePair(d, t); });
    });
    // The progress passes through twice, once for the thumbnails and once for the uploads. The
    // second pass also counts to three, although only two photos are sent.
    QCOMPARE(calls, (Calls{{1, 3}, {2, 3}, {3, 3}, {1, 3}, {2, 3}, {3, 3}}));
    const auto creates = _svc->requests_to("/api/gallery/create");
    QCOMPARE(creates.size(), 1);
    // The details go out as they were given, nothing added or dropped, with the keys in the same
    // order.
    QCOMPARE(QByteArray::fromStdString(creates[0].json()->dump()), QByteArray::fromStdString(details.dump()));
    const auto urls = _svc->requests_to("/api/gallery/tok_1/upload-url");
    QCOMPARE(urls.size(), 2);
    QCOMPARE(QByteArray::fromStdString(urls[0].json()->dump()), q("{'filename':'a.jpg'}"));
    // The service is told the source's name, b.jpeg, while the body that is sent comes from the
    // thumbnail b.jpg.
    QCOMPARE(QByteArray::fromStdString(urls[1].json()->dump()), q("{'filename':'b.jpeg'}"));
    const auto puts = _svc->requests_to("/storage/a.jpg");
    QCOMPARE(puts.size(), 1);
    QCOMPARE(puts[0].method, QByteArray("PUT"));
    // Anything else the client attached, such as a header with credentials for the service, would
    // appear in this list.
    QCOMPARE(header_names(puts[0]), QByteArray("content-length,content-type,host"));
    QCOMPARE(puts[0].header("Content-Type"), QByteArray("image/jpeg"));
    const QString dir = _udir + QStringLiteral("/thumbs/Выпуск");
    QCOMPARE(_stored.size(), 2);
    QCOMPARE(_stored[0], read_file(dir + "/a.jpg"));
    QCOMPARE(_stored[1], read_file(dir + "/b.jpg"));
    // 600 times 700/900 is 466.7, rounded to 467.
    QCOMPARE(image_size(_stored[0]), QSize(700, 467));
    // The two uploaded photos and the skipped one add up to the three of the folder, and the
    // reason is the one from the thumbnail report.
    QCOMPARE(QByteArray::fromStdString(result["uploaded"].dump()),
             q("{'status':'ok','token':'tok_1','saved':2,'files':['a.jpg','b.jpeg'],'storage':'s3','skipped':1,"
               "'skipped_files':[{'file':'c.jpg','name':'c.jpg','reason':'не удалось прочитать изображение'}]}"));
    QCOMPARE(QByteArray::fromStdString(result["url"].dump()), q("'https://g.example/g/tok_1'"));
    // The token is the gallery's only key: no log line carries it whole.
    for (const QString &line : log)
        QVERIFY2(!line.contains(QStringLiteral("tok_1")), qPrintable(line));
    // The create call is still logged once; only the token has to be kept out of it.
    QVERIFY(log.filter(QStringLiteral("[gallery_client] create → {")).size() == 1);
}

// Without photos the gallery is still created, but the upload stage does not run. The reply
// therefore comes back as it is, and even an "uploaded" field of the service's own is not
// overwritten.
void TestGalleryClient::publication_of_an_empty_folder_uploads_nothing()
{
    _svc->set_json("POST", "/api/gallery/create", j("{'token': 'tok_2', 'uploaded': 'theirs'}"));
    Calls calls;
    const Json result = gc::publish_gallery(j("{'days': 9}"), _src, [&](int d, int t) { calls << qMakePair(d, t); });
    QVERIFY(calls.isEmpty());
    QCOMPARE(QByteArray::fromStdString(result.dump()), q("{'token':'tok_2','uploaded':'theirs'}"));
    // The create call is the sole request; no upload address was asked for.
    QCOMPARE(_svc->requests().size(), 1);
    // The details have no name here, so the folder gets the fallback gallery.
    QVERIFY(QFileInfo(_udir + QStringLiteral("/thumbs/gallery")).isDir());
}

// The token becomes part of later request paths, so it has to be a non-empty string that stays
// within one path segment. The other rows break the reply as a whole.
void TestGalleryClient::refused_create_replies_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::newRow("no token") << Reply::json(j("{'url': 'u'}"));
    QTest::newRow("null token") << Reply::json(j("{'token': null}"));
    QTest::newRow("empty token") << Reply::json(j("{'token': ''}"));
    QTest::newRow("number token") << Reply::json(j("{'token': 12}"));
    QTest::newRow("path in token") << Reply::json(j("{'token': '../x'}"));
    QTest::newRow("query in token") << Reply::json(j("{'token': 'a?b=1'}"));
    QTest::newRow("not an object") << Reply::json(j("['tok']"));
    QTest::newRow("html") << Reply::text("<html>", 200, "text/html");
    // The body alone would be acceptable; the status must decide first.
    QTest::newRow("server error") << Reply::json(j("{'token': 'tok'}"), 500);
}

// Whatever is wrong with the reply, publishing raises the same kind of error and sends nothing
// more.
void TestGalleryClient::refused_create_replies()
{
    QFETCH(Reply, reply);
    _jpeg("a.jpg");
    _svc->set_reply("POST", "/api/gallery/create", reply);
    QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::publish_gallery(j("{'name': 'n'}"), _src));
    // One request, the create itself: no upload address is asked for with a token that was
    // refused.
    QCOMPARE(_svc->requests().size(), 1);
    // The thumbnails made before the create stay.
    QVERIFY(QFileInfo::exists(_udir + QStringLiteral("/thumbs/n/a.jpg")));
}

// An upload that fails ends the publication at once, so the photos after it are not tried and the
// error reaches the caller.
void TestGalleryClient::storage_failure_stops_the_upload()
{
    for (int i = 1; i <= 5; ++i)
        _jpeg(QStringLiteral("p%1.jpg").arg(i));
    _svc->set_json("POST", "/api/gallery/create", j("{'token': 'tok_3'}"));
    // Takes the place of the handler from init(): the third photo is refused, the others are
    // stored as before.
    _svc->set_prefix_handler("PUT", "/storage/", [this](const RecordedRequest &r) {
        if (r.path.endsWith("p3.jpg"))
            return Reply::text("denied", 403);
        _stored.append(r.body);
        return Reply::text("");
    });
    Calls calls;
    try {
        gc::publish_gallery(j("{'name': 'g'}"), _src, [&](int d, int t) { calls << qMakePair(d, t); });
        QFAIL("no error");
    } catch (const gc::GalleryError &e) {
        // The storage's status has to be found in the message, to tell a refusal from a lost
        // connection.
        QVERIFY(e.message().contains(QStringLiteral("403")));
    }
    // p1 and p2 arrived; p4 and p5, which this handler would have accepted, were not sent.
    QCOMPARE(_stored.size(), 2);
    // The first five calls belong to the thumbnails. The failed third upload is not reported as
    // done.
    QCOMPARE(calls.mid(5), (Calls{{1, 5}, {2, 5}}));
}

// The address comes from the service's reply, so the client has to judge it before sending a photo
// there. An empty prefix marks the row where the address is fine and the storage answers with a
// redirect.
void TestGalleryClient::upload_urls_must_be_safe_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::newRow("http elsewhere") << QStringLiteral("http://storage.example/");
    // Points to this very machine, so it is the scheme that has to be refused and not the host.
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/");
    QTest::newRow("file") << QStringLiteral("file:///tmp/");
    QTest::newRow("not a url") << QStringLiteral("::");
    QTest::newRow("redirect not followed") << QString();
}

void TestGalleryClient::upload_urls_must_be_safe()
{
    QFETCH(QString, prefix);
    _jpeg("a.jpg");
    // Status 307 asks for the same method and body at the new address; a client that followed it
    // would send the photo on to /elsewhere.
    if (prefix.isEmpty()) {
        _svc->set_prefix_handler("PUT", "/storage/", [this](const RecordedRequest &) {
            Reply r = Reply::text("", 307);
            r.headers = {{"Location", (_svc->base_url() + QStringLiteral("/elsewhere")).toUtf8()}};
            return r;
        });
        prefix = _svc->base_url() + QStringLiteral("/storage/");
    }
    // Replaces the reply from init(), which hands out addresses at the fake storage.
    _serve_upload_urls(prefix);
    _svc->set_json("POST", "/api/gallery/create", j("{'token': 'tok_4'}"));
    QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::publish_gallery(j("{'name': 'g'}"), _src));
    // The redirect's target was not contacted, and nothing was kept as stored either.
    QVERIFY(_svc->requests_to("/elsewhere").isEmpty());
    QVERIFY(_stored.isEmpty());
}

// Goes through the two calls that need a known token, then through tokens that must be turned down
// on this side.
void TestGalleryClient::update_and_orders_calls()
{
    _svc->set_json("PUT", "/api/gallery/tok_5", j("{'status': 'ok', 'token': 'tok_5'}"));
    const Json details = j("{'name': 'n', 'days': 9}");
    QCOMPARE(QByteArray::fromStdString(gc::update_gallery(QStringLiteral("tok_5"), details).dump()),
             q("{'status':'ok','token':'tok_5'}"));
    const auto put = _svc->requests_to("/api/gallery/tok_5");
    QCOMPARE(put.size(), 1);
    QCOMPARE(put[0].method, QByteArray("PUT"));
    QCOMPARE(put[0].header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(QByteArray::fromStdString(put[0].json()->dump()), QByteArray::fromStdString(details.dump()));
    // No reply is registered for this token, so the service's error has to come back as an
    // exception.
    QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::update_gallery(QStringLiteral("unknown"), details));

    _svc->set_json("GET", "/api/gallery/tok_5/orders", j("{'token': 'tok_5', 'orders': [{'order_id': 1}], 'count': 1}"));
    QCOMPARE(gc::get_orders(QStringLiteral("tok_5"))["count"].get<int>(), 1);
    // Valid JSON with a bad status, followed by a good status with HTML: either one is enough for
    // a refusal.
    _svc->set_json("GET", "/api/gallery/tok_5/orders", j("{'detail': 'x'}"), 502);
    QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::get_orders(QStringLiteral("tok_5")));
    _svc->set_reply("GET", "/api/gallery/tok_5/orders", Reply::text("<html>", 200, "text/html"));
    QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::get_orders(QStringLiteral("tok_5")));

    // A token that could leave its path segment never reaches the service.
    _svc->clear_requests();
    // The empty token belongs here too, since it would shorten the path to another address. These
    // four tokens go through each call that puts a token into a URL or a folder name.
    for (const QString &bad : {QStringLiteral("a/b"), QStringLiteral("../admin"), QStringLiteral("a?x"), QString()}) {
        QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::update_gallery(bad, details));
        QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::get_orders(bad));
        QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::_get_upload_url(bad, QStringLiteral("a.jpg")));
        QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::save_orders_cache(bad, j("{}")));
    }
    QVERIFY(_svc->requests().isEmpty());
    // The cache folder is named after the token, so a bad token must be refused before any folder
    // is made.
    QVERIFY(!QFileInfo::exists(_udir + QStringLiteral("/orders_cache")));
}

// Covers the cache file over its whole life: path, first writing, rewriting, damaged content and
// removal.
void TestGalleryClient::orders_cache_files()
{
    const QString path = gc::_orders_cache_path(QStringLiteral("tok_6"));
    QCOMPARE(path, _udir + QStringLiteral("/orders_cache/tok_6/orders_cache.json"));
    // Nothing has been saved yet, so asking for the path is what created this private folder.
    QCOMPARE(mode_of(QFileInfo(path).path()), 0700);
    gc::save_orders_cache(QStringLiteral("tok_6"), j("{'orders': [{'customer_name': 'Анна'}]}"));
    const QByteArray bytes = read_file(path);
    // The time differs from run to run, so the file is matched by shape: UTC with a +00:00 offset
    // and an optional fraction of six digits. Missing keys are added after those given, token
    // first.
    const QRegularExpression shape(QString::fromUtf8(
        q("^\\{\n  'orders': \\[\n    \\{\n      'customer_name': 'Анна'\n    \\}\n  \\],\n  'token': 'tok_6',\n"
          "  'updated_at': '\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00'\n\\}$")));
    QVERIFY2(shape.match(QString::fromUtf8(bytes)).hasMatch(), bytes.constData());
    QCOMPARE(mode_of(path), 0600);
    // No side file with this ending is left next to the cache.
    QVERIFY(!QFileInfo::exists(path + ".tmp"));

    // Keys that are already present keep their place but get new values: the x and the y given
    // here are both replaced.
    gc::save_orders_cache(QStringLiteral("tok_6"), j("{'updated_at': 'x', 'token': 'y', 'orders': []}"));
    QVERIFY(read_file(path).startsWith(q("{\n  'updated_at': '")));
    QVERIFY(read_file(path).contains(q("\n  'token': 'tok_6',\n  'orders': []\n}")));
    QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::save_orders_cache(QStringLiteral("tok_6"), j("[]")));

    // A list where an object is expected counts as an empty cache, so the caller still finds a
    // token and a list of orders.
    QVERIFY(write_file(path, "[1]"));
    QCOMPARE(QByteArray::fromStdString(gc::load_orders_cache(QStringLiteral("tok_6")).dump()),
             q("{'token':'tok_6','orders':[]}"));
    // The loader does not look into the field: orders of the wrong type are passed on, and only
    // the token is added.
    QVERIFY(write_file(path, q("{'orders': 5}")));
    QCOMPARE(QByteArray::fromStdString(gc::load_orders_cache(QStringLiteral("tok_6")).dump()),
             q("{'orders':5,'token':'tok_6'}"));
    // Text that is not JSON at all leads to a single log line, and no exception reaches the
    // caller.
    QVERIFY(write_file(path, "{"));
    QStringList log = stdout_lines([] { gc::load_orders_cache(QStringLiteral("tok_6")); });
    QCOMPARE(log.size(), 1);
    // The cache folder is named by the token, which no log line shows whole.
    QVERIFY(log[0].startsWith(QStringLiteral("[orders_cache] load error ") + QString(path).replace("tok_6", "tok_…") + ": "));
    // Called twice on purpose: clearing a cache that is already gone must be harmless. The file
    // goes, the folder stays.
    gc::clear_orders_cache(QStringLiteral("tok_6"));
    gc::clear_orders_cache(QStringLiteral("tok_6"));
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(QFileInfo(QFileInfo(path).path()).isDir());
}

// Orders with a session come first, grouped in the order in which each session first appears;
// those without one follow under a key made from the order's id.
void TestGalleryClient::session_groups()
{
    // An absent session, 0 and an empty text all count as none. B and F share order id 7, so they
    // share a key, and the later F is the one that remains. E has no id either and goes under
    // unknown.
    const QList<Json> orders = {j("{'n': 'A', 'session_id': 's1'}"), j("{'n': 'B', 'order_id': 7}"),
                                j("{'n': 'C', 'session_id': 's2'}"), j("{'n': 'D', 'session_id': 's1'}"),
                                j("{'n': 'E', 'session_id': 0}"),    j("{'n': 'F', 'order_id': 7, 'session_id': ''}"),
                                j("{'n': 'G', 'session_id': 5}")};
    QStringList got;
    for (const auto &g : gc::group_orders_by_session(orders)) {
        QStringList members;
        for (const Json &o : g.orders)
            members << QString::fromStdString(o["n"].get<std::string>());
        // Dumping the key shows its JSON type: the session 5 stays a number without quotes, beside
        // the text "s1".
        got << QString::fromStdString(g.key.dump()) + "=" + members.join(',');
    }
    QCOMPARE(got, (QStringList{"\"s1\"=A,D", "\"s2\"=C", "5=G", "\"no_session:7\"=F", "\"no_session:unknown\"=E"}));
    QVERIFY(gc::group_orders_by_session({}).isEmpty());
}

// Each row is an order as the service sends it, with the folder it must be given and the full list
// of copies. The category comes from product_type; the rest of the path is built from free text,
// so most rows try what that text may hold.
void TestGalleryClient::orders_tree_data()
{
    QTest::addColumn<QByteArray>("order");
    QTest::addColumn<QString>("folder");    // relative to Заказы/, empty for none returned
    QTest::addColumn<QStringList>("files"); // every file below Заказы/ afterwards

    // The folder takes the first item's size and quantity. IMG_2.jpg is named twice but ends up in
    // the folder once.
    QTest::newRow("book")
        << q("{'order_id': 'o1', 'order_number': 17, 'customer_name': 'Анна Смирнова', 'product_type': 'book', 'items':"
             " [{'filename': 'IMG_1.jpg; IMG_2.jpg', 'product_size': '20x20', 'quantity': 2}, {'filename': 'IMG_2.jpg'}]}")
        << QStringLiteral("Книги/17_Анна_Смирнова_20x20_2шт")
        << QStringList{"Книги/17_Анна_Смирнова_20x20_2шт/IMG_1.jpg", "Книги/17_Анна_Смирнова_20x20_2шт/IMG_2.jpg"};
    // The number loses its leading zeros, the run of blanks in the name shrinks to one underscore,
    // the type is trimmed and lower-cased, and 2.7 copies are cut down to 2.
    QTest::newRow("book without size, float copies")
        << q("{'order_id': 'o2', 'order_number': '0042', 'customer_name': '  Анна  Смирнова ', 'product_type': ' BOOK',"
             " 'items': [{'filename': 'IMG_1.jpg', 'quantity': 2.7}]}")
        << QStringLiteral("Книги/42_Анна_Смирнова_2шт") << QStringList{"Книги/42_Анна_Смирнова_2шт/IMG_1.jpg"};
    // A null number, a name made of dots and a quantity that is no number each fall back to a
    // substitute: Без номера, Клиент and 1.
    QTest::newRow("book, copies as text and below one")
        << q("{'order_id': 'o3', 'order_number': null, 'customer_name': '...', 'product_type': 'book',"
             " 'items': [{'filename': 'IMG_1.jpg', 'quantity': 'abc'}]}")
        << QStringLiteral("Книги/Без номера_Клиент_1шт") << QStringList{"Книги/Без номера_Клиент_1шт/IMG_1.jpg"};
    // Slash and colon become underscores. A path in a file name is reduced to its last part, so
    // shoot/IMG_2.jpg and IMG_2.jpg are the same photo here. A missing group or size gets a
    // substitute name.
    QTest::newRow("photo sub-folders, repeats copied once each place")
        << q("{'order_id': 5, 'order_number': 'A-12', 'customer_name': 'a/b:c', 'product_type': ' PHOTO ', 'items':"
             " [{'filename': 'IMG_1.jpg', 'product_group': 'Фото на пластике', 'product_size': '10x15'},"
             "  {'filename': 'shoot/IMG_2.jpg;IMG_2.jpg'}]}")
        << QStringLiteral("Фото/A-12_a_b_c")
        << QStringList{"Фото/A-12_a_b_c/Прочее_Без_размера/IMG_2.jpg", "Фото/A-12_a_b_c/Фото_на_пластике_10x15/IMG_1.jpg"};
    // The long customer name is cut, here after 29 characters, and no underscore is left hanging
    // at the end.
    QTest::newRow("canvas, blanks in size")
        << q("{'order_id': 'o6', 'order_number': '5/6', 'customer_name': 'Мастерская семейных портретов Солнечный берег',"
             " 'product_type': 'canvas', 'items': [{'filename': 'IMG_1.jpg', 'product_size': '30 x 40'}]}")
        << QStringLiteral("Холсты/5_6_Мастерская_семейных_портретов")
        << QStringList{"Холсты/5_6_Мастерская_семейных_портретов/30_x_40/IMG_1.jpg"};
    // Both sizes would be folder steps rather than names, so they are treated like a missing size
    // and share one folder.
    QTest::newRow("canvas size that would climb out")
        << q("{'order_id': 'o7', 'order_number': 1, 'customer_name': 'x', 'product_type': 'canvas', 'items':"
             " [{'filename': 'IMG_1.jpg', 'product_size': '..'}, {'filename': 'IMG_2.jpg', 'product_size': '.'}]}")
        << QStringLiteral("Холсты/1_x") << QStringList{"Холсты/1_x/Без_размера/IMG_1.jpg", "Холсты/1_x/Без_размера/IMG_2.jpg"};
    // Four backslashes in this literal reach the order as one. The group becomes .._.. and the
    // size / becomes _, which joined by another underscore give .._..__, a plain name. The empty
    // number leaves the folder's name with an underscore in front.
    QTest::newRow("photo group with backslashes")
        << q("{'order_id': 'o8', 'order_number': '', 'customer_name': '', 'product_type': 'photo', 'items':"
             " [{'filename': '..\\\\..\\\\IMG_1.jpg', 'product_group': '..\\\\..', 'product_size': '/'}]}")
        << QStringLiteral("Фото/_Клиент") << QStringList{"Фото/_Клиент/.._..__/IMG_1.jpg"};
    // The type has to match as a whole word, so books falls under Прочее. Names that are nothing
    // but a folder step are passed over without counting as missing, so the order is still
    // complete.
    QTest::newRow("other product, bad file names refused")
        << q("{'order_id': 'o9', 'order_number': 3, 'customer_name': 'Ю', 'product_type': 'books', 'items':"
             " [{'filename': '..;.;a/..;IMG_1.jpg'}, {'filename': null}]}")
        << QStringLiteral("Прочее/3_Ю") << QStringList{"Прочее/3_Ю/IMG_1.jpg"};
    // Folders made for the order are taken away again when not a single photo could be copied.
    QTest::newRow("all names missing: nothing left")
        << q("{'order_id': 'o10', 'order_number': 4, 'product_type': 'photo', 'items': [{'filename': 'nope.jpg'}]}")
        << QString() << QStringList();
    // The photo does exist, in sub/, but the search covers the source folder itself and does not
    // go deeper.
    QTest::newRow("only in a sub-folder counts as missing")
        << q("{'order_id': 'o11', 'order_number': 4, 'product_type': 'book', 'items': [{'filename': 'inner.jpg'}]}")
        << QString() << QStringList();
    QTest::newRow("no order id") << q("{'order_number': 4, 'items': [{'filename': 'IMG_1.jpg'}]}") << QString()
                                 << QStringList();
    QTest::newRow("no items") << q("{'order_id': 'x', 'items': []}") << QString() << QStringList();
}

// Runs one order against a folder with two photos and a third in a sub-folder, then compares the
// returned path, the whole tree and each copy's bytes.
void TestGalleryClient::orders_tree()
{
    QFETCH(QByteArray, order);
    QFETCH(QString, folder);
    QFETCH(QStringList, files);
    _jpeg("IMG_1.jpg");
    _jpeg("IMG_2.jpg");
    _jpeg("sub/inner.jpg");
    const Json o = Json::parse(order.toStdString());
    const std::optional<QString> got = gc::sync_order_photos(o, _src);
    const QString root = _src + QStringLiteral("/Заказы");
    // An order that is not complete returns no value, which reads here as the empty string of the
    // table.
    QCOMPARE(got.value_or(QString()), folder.isEmpty() ? QString() : root + "/" + folder);
    // The function that only names the folder must agree with the one that fills it.
    if (!folder.isEmpty())
        QCOMPARE(gc::order_folder_path(o, _src), *got);
    QCOMPARE(testsupport::list_files(root), files);
    // Copies keep the source's file name, so the last part of the path is enough to find the
    // original.
    for (const QString &f : files)
        QCOMPARE(read_file(root + "/" + f), read_file(_src + "/" + QFileInfo(f).fileName()));
    // Nothing was ever written outside the source folder.
    QCOMPARE(QDir(_home->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{"Library", "shoot"}));
}

// Follows one order through three polls: a photo missing, both present, and both sources gone. A
// copy already in the tree must survive each of them.
void TestGalleryClient::orders_tree_never_replaces_and_waits_for_missing_files()
{
    _jpeg("IMG_1.jpg");
    const Json order = j("{'order_id': 'p1', 'order_number': 9, 'customer_name': 'Оля', 'product_type': 'other',"
                         " 'items': [{'filename': 'IMG_1.jpg;IMG_2.jpg'}]}");
    // No folder is returned although one photo was copied: the order stays pending until both are
    // there.
    QStringList log = stdout_lines([&] { QVERIFY(!gc::sync_order_photos(order, _src)); });
    const QString dir = _src + QStringLiteral("/Заказы/Прочее/9_Оля");
    QVERIFY(QFileInfo::exists(dir + "/IMG_1.jpg"));
    QVERIFY(log.contains(QStringLiteral("[sync_order] skip (not found): ") + _src + "/IMG_2.jpg"));
    // The photographer retouches the copy; the missing photo turns up.
    QVERIFY(write_file(dir + "/IMG_1.jpg", "retouched"));
    _jpeg("IMG_2.jpg");
    QCOMPARE(gc::sync_order_photos(order, _src).value_or(QString()), dir);
    // The copy was changed by hand in between; finding it under the right name is enough, and its
    // content is not renewed.
    QCOMPARE(read_file(dir + "/IMG_1.jpg"), QByteArray("retouched"));
    QCOMPARE(read_file(dir + "/IMG_2.jpg"), read_file(_src + "/IMG_2.jpg"));
    // Hidden entries are listed too, so a side file left over from copying would show.
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
             (QStringList{"IMG_1.jpg", "IMG_2.jpg"}));
    // Later the sources vanish: the earlier copies stay.
    QFile::remove(_src + "/IMG_1.jpg");
    QFile::remove(_src + "/IMG_2.jpg");
    // The sources are gone, so the order is pending again. The removal touches empty folders
    // alone, which is why the earlier copies stay.
    log = stdout_lines([&] { QVERIFY(!gc::sync_order_photos(order, _src)); });
    QVERIFY(log.contains(QStringLiteral("[sync_order] no files copied for p1 (empty dirs removed)")));
    QCOMPARE(read_file(dir + "/IMG_1.jpg"), QByteArray("retouched"));
}

// Checks that the copy's temporary name does not depend on the length of the photo's name.
void TestGalleryClient::orders_tree_copies_names_of_any_length()
{
    // 251 bytes and more left no room for a side name made by adding to the photo's own.
    const QString n251 = QString(247, QLatin1Char('a')) + ".jpg";
    // 251 letters and .jpg make 255 bytes, which leaves no room for even one more character.
    const QString n255 = QString(251, QLatin1Char('b')) + ".jpg";
    _jpeg(n251);
    _jpeg(n255);
    const Json order = Json::parse(QStringLiteral("{\"order_id\": \"L1\", \"order_number\": 8, \"customer_name\": \"Ян\","
                                                  " \"product_type\": \"other\", \"items\": [{\"filename\": \"%1;%2\"}]}")
                                       .arg(n251, n255)
                                       .toStdString());
    const QString dir = _src + QStringLiteral("/Заказы/Прочее/8_Ян");
    QCOMPARE(gc::sync_order_photos(order, _src).value_or(QString()), dir);
    QCOMPARE(read_file(dir + "/" + n251), read_file(_src + "/" + n251));
    QCOMPARE(read_file(dir + "/" + n255), read_file(_src + "/" + n255));
    // The two photos and nothing besides them, hidden names included.
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 2);
}

// The link is put at each level of the path in turn. An empty target leads to the outside folder
// itself.
void TestGalleryClient::orders_tree_never_writes_through_links_data()
{
    QTest::addColumn<QString>("link");   // below the source folder
    QTest::addColumn<QString>("target"); // below a folder outside the source folder
    const QString order = QStringLiteral("Заказы/Фото/5_Оля");
    QTest::newRow("orders tree") << QStringLiteral("Заказы") << QString();
    QTest::newRow("category folder") << QStringLiteral("Заказы/Фото") << QString();
    QTest::newRow("order folder") << order << QString();
    QTest::newRow("size folder") << order + "/Фото_10x15" << QString();
    // The target does not exist: writing through this link would create the file outside, where
    // the folder is checked for being empty.
    QTest::newRow("photo, dangling") << order + "/Фото_10x15/IMG_1.jpg" << QStringLiteral("IMG_1.jpg");
}

// A link anywhere in the orders tree leaves the whole order pending with one line, and nothing
// lands where the link leads; once the link is gone the order is copied.
void TestGalleryClient::orders_tree_never_writes_through_links()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    _jpeg("IMG_1.jpg");
    _jpeg("IMG_2.jpg");
    const QString elsewhere = _home->path() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    // The levels above the link are made as real folders, so the link is the single odd thing in
    // the tree.
    QVERIFY(QDir().mkpath(QFileInfo(_src + "/" + link).path()));
    QVERIFY(testsupport::make_link(target.isEmpty() ? elsewhere : elsewhere + "/" + target, _src + "/" + link));
    // The first item lies in a folder of its own, 9x13, which no row replaces. It must be held
    // back all the same.
    const Json order = j("{'order_id': 'o1', 'order_number': 5, 'customer_name': 'Оля', 'product_type': 'photo', 'items':"
                         " [{'filename': 'IMG_2.jpg', 'product_group': 'Фото', 'product_size': '9x13'},"
                         "  {'filename': 'IMG_1.jpg', 'product_group': 'Фото', 'product_size': '10x15'}]}");
    const QStringList log = stdout_lines([&] { QVERIFY(!gc::sync_order_photos(order, _src)); });
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System), QStringList());
    // The whole log is compared, so the line has to come once, not once for each photo.
    QCOMPARE(log, QStringList{QStringLiteral("[sync_order] o1: link in the orders tree at ") + _src + "/" + link
                              + QStringLiteral(", not copied (pending)")});
    const QString dir = _src + QStringLiteral("/Заказы/Фото/5_Оля");
    // Shows that the tree is checked before the first copy, not photo by photo.
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/Фото_9x13/IMG_2.jpg")));
    QVERIFY(core::is_symlink(_src + "/" + link)); // the photographer's link stays

    // Removing a link takes the link itself away, not what it leads to.
    QVERIFY(QFile::remove(_src + "/" + link));
    QCOMPARE(gc::sync_order_photos(order, _src).value_or(QString()), dir);
    QCOMPARE(testsupport::list_files(_src + QStringLiteral("/Заказы")),
             (QStringList{"Фото/5_Оля/Фото_10x15/IMG_1.jpg", "Фото/5_Оля/Фото_9x13/IMG_2.jpg"}));
}

// Three kinds of thing that can stand under a photo's name without being a photo; the kind also
// appears in the expected log line.
void TestGalleryClient::orders_tree_counts_only_regular_files_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << QStringLiteral("FIFO");
    QTest::newRow("folder") << QStringLiteral("folder");
    QTest::newRow("device") << QStringLiteral("device");
}

// What stands under a photo's name in the orders tree counts only as a regular file: anything
// else keeps the order pending with one line, is never opened (a FIFO would hold the poll), and
// once it is gone the order is copied.
void TestGalleryClient::orders_tree_counts_only_regular_files()
{
    QFETCH(QString, kind);
    _jpeg("IMG_1.jpg");
    _jpeg("IMG_2.jpg");
    const QString dir = _src + QStringLiteral("/Заказы/Фото/1_Клиент");
    const QString odd = dir + QStringLiteral("/Фото_10x15/IMG_1.jpg");
    // The system calls below take the name as bytes.
    const QByteArray at = QFile::encodeName(odd);
    QVERIFY(QDir().mkpath(QFileInfo(odd).path()));
    if (kind == QLatin1String("FIFO")) {
        QCOMPARE(::mkfifo(at.constData(), 0644), 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(odd));
    } else if (::mknod(at.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        // Making a device file needs rights that an ordinary user lacks, so the row is skipped
        // there instead of failing.
        QSKIP(qPrintable(QStringLiteral("no device can be made here: ") + QString::fromLocal8Bit(std::strerror(errno))));
    }
    // The order has no customer name, which is why its folder is called 1_Клиент.
    const Json order = j("{'order_id': 'o1', 'order_number': 1, 'product_type': 'photo', 'items':"
                         " [{'filename': 'IMG_1.jpg;IMG_2.jpg', 'product_group': 'Фото', 'product_size': '10x15'}]}");
    const QStringList log = stdout_lines([&] { QVERIFY(!gc::sync_order_photos(order, _src)); });
    QCOMPARE(log, QStringList{QStringLiteral("[sync_order] o1: ") + kind + " at " + odd
                              + QStringLiteral(" instead of a photo file, not copied (pending)")});
    struct stat st;
    // Looks at the entry itself without opening it; opening the FIFO would wait for a writer.
    QCOMPARE(::lstat(at.constData(), &st), 0);
    QVERIFY(!S_ISREG(st.st_mode)); // left as it was
    // The other photo's place was free, yet it is not copied: one odd entry holds the whole order
    // back.
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/Фото_10x15/IMG_2.jpg")));

    // Once the obstacle is gone, the next call finishes the order without any other help.
    QVERIFY(core::remove_tree(odd));
    QCOMPARE(gc::sync_order_photos(order, _src).value_or(QString()), dir);
    QCOMPARE(read_file(odd), read_file(_src + "/IMG_1.jpg"));
    QCOMPARE(read_file(dir + "/Фото_10x15/IMG_2.jpg"), read_file(_src + "/IMG_2.jpg"));
}

// The two levels above the order's own folder, either of which may be swapped while the poll runs.
void TestGalleryClient::orders_tree_clean_up_stays_in_the_tree_data()
{
    QTest::addColumn<QString>("level"); // below the source folder
    QTest::newRow("orders tree") << QStringLiteral("Заказы");
    QTest::newRow("category folder") << QStringLiteral("Заказы/Фото");
}

// An order whose photos are all missing takes its empty folders away again. A level above it
// swapped for a link while the poll runs (held here at its first log line) leads that removal
// nowhere: an empty look-alike tree outside stays, the order's own folder goes.
void TestGalleryClient::orders_tree_clean_up_stays_in_the_tree()
{
    QFETCH(QString, level);
    const QString outside = _home->path() + QStringLiteral("/elsewhere");
    // The rest of the path below the swapped level. For Заказы that is Фото/1_Клиент/Фото_10x15,
    // for Заказы/Фото it is 1_Клиент/Фото_10x15; the outside folder gets the same shape, so a
    // removal by path would find matching empty folders there.
    const QString below = QStringLiteral("Заказы/Фото/1_Клиент/Фото_10x15").mid(level.size() + 1);
    QVERIFY(QDir().mkpath(outside + "/" + below));
    g_swap = {_src + "/" + level, outside, false};
    // Installed after the swap's data is filled in, as the next log line already calls it.
    core::_log_observer = swap_level_once;
    // IMG_9.jpg was not made, so the order copies nothing and has to clear up after itself.
    const Json order = j("{'order_id': 'o1', 'order_number': 1, 'product_type': 'photo', 'items':"
                         " [{'filename': 'IMG_9.jpg', 'product_group': 'Фото', 'product_size': '10x15'}]}");
    const QStringList log = stdout_lines([&] { QVERIFY(!gc::sync_order_photos(order, _src)); });
    // Taken out before the checks, so that a failing one cannot leave it in place for later tests.
    core::_log_observer = nullptr;
    QVERIFY(g_swap.done);
    // Tells a swap that could not be made apart from a clean-up that went wrong.
    QVERIFY2(!g_swap.level.isEmpty(), "the level could not be swapped");
    // Fixes the moment of the swap: it took place when the missing photo was reported, before the
    // removal of the folders.
    QCOMPARE(log.first(), QStringLiteral("[sync_order] skip (not found): ") + _src + "/IMG_9.jpg");
    QVERIFY(log.contains(QStringLiteral("[sync_order] no files copied for o1 (empty dirs removed)")));
    QVERIFY(QFileInfo(outside + "/" + below).isDir());
    // The real tree, now aside, lost the order's folder and kept its category folder.
    const QString moved = _src + "/" + level + ".moved";
    // Where the category folder lies now: inside the moved tree if Заказы was swapped, or the
    // moved folder itself.
    const QString category = level == QLatin1String("Заказы") ? moved + QStringLiteral("/Фото") : moved;
    QVERIFY(QFileInfo(category).isDir());
    // The removal worked on the real folder, although its path had changed in the meantime.
    QVERIFY(!core::lexists(category + QStringLiteral("/1_Клиент")));
}

// A field that is absent or null gets a substitute, as the rows of orders_tree show; one of the
// wrong type is an error instead. An odd quantity is the milder case and is not listed here.
void TestGalleryClient::malformed_orders_raise_data()
{
    QTest::addColumn<QByteArray>("order");
    QTest::newRow("customer number") << q("{'order_id': 1, 'customer_name': 5, 'items': [{'filename': 'a.jpg'}]}");
    QTest::newRow("type list") << q("{'order_id': 1, 'product_type': [], 'items': [{'filename': 'a.jpg'}]}");
    QTest::newRow("file name number") << q("{'order_id': 1, 'items': [{'filename': 3}]}");
    QTest::newRow("size object")
        << q("{'order_id': 1, 'product_type': 'canvas', 'items': [{'filename': 'a.jpg', 'product_size': {}}]}");
    QTest::newRow("item not object") << q("{'order_id': 1, 'items': ['a.jpg']}");
}

// The photo a.jpg exists, so the exception must come from the order's shape and not from a missing
// file.
void TestGalleryClient::malformed_orders_raise()
{
    QFETCH(QByteArray, order);
    _jpeg("a.jpg");
    QVERIFY_THROWS_EXCEPTION(gc::GalleryError, gc::sync_order_photos(Json::parse(order.toStdString()), _src));
}

void TestGalleryClient::orders_name_photos_by_their_published_names_data()
{
    QTest::addColumn<QByteArray>("file"); // the source photo's name, as bytes
    QTest::addColumn<QString>("sent");    // the name the publication sent for it
    QTest::newRow("bytes that are not UTF-8") << QByteArray("A01_\xff\xfe.jpg") << QStringLiteral("A01_%FF%FE.jpg");
    // The per cent sign is itself escaped in such a name; otherwise it could not be told from the
    // start of an escape.
    QTest::newRow("and a per cent sign") << QByteArray("A01_\xff\xfe%.jpg") << QStringLiteral("A01_%FF%FE%25.jpg");
    // The two E9 bytes are invalid and are escaped, while C3 A9 is a valid é and stays: the
    // decision is made byte sequence by byte sequence, not for the name as a whole.
    QTest::newRow("Latin-1 beside UTF-8") << QByteArray("A03_\xe9t\xe9_\xc3\xa9.jpeg") << QStringLiteral("A03_%E9t%E9_é.jpeg");
}

// A photo whose name is not UTF-8 goes to the service escaped, and visitors order it by that
// name: the order comes back with it and the photo is copied byte for byte, under its own name.
void TestGalleryClient::orders_name_photos_by_their_published_names()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, sent);
    _jpeg("tmp.jpg", 80, 60);
    const QByteArray jpeg = read_file(_src + "/tmp.jpg");
    // Removed so that the folder holds a single photo and the publication asks for a single
    // address.
    QVERIFY(QFile::remove(_src + "/tmp.jpg"));
    QVERIFY(testsupport::write_file_raw(core::encode_name(_src) + '/' + file, jpeg));
    _svc->set_json("POST", "/api/gallery/create", j("{'token': 'tok_n'}"));
    gc::publish_gallery(j("{'name': 'names'}"), _src);
    const auto urls = _svc->requests_to("/api/gallery/tok_n/upload-url");
    QCOMPARE(urls.size(), 1);
    // Taken from the recorded request, not from the table, so the order below carries the very
    // name that was sent.
    const QString published = QString::fromStdString((*urls[0].json())["filename"].get<std::string>());
    QCOMPARE(published, sent);

    Json order = j("{'order_id': 'e1', 'order_number': 21, 'customer_name': 'Оля', 'product_type': 'photo',"
                   " 'items': [{'product_group': 'Фото', 'product_size': '10x15'}]}");
    // The visitor's order repeats the published name; the rest of the order is ordinary.
    order["items"][0]["filename"] = published.toStdString();
    Json reply = Json::object();
    reply["orders"] = Json::array({order});
    // The order also travels through get_orders, so the name passes through JSON both ways before
    // it is looked up.
    _svc->set_json("GET", "/api/gallery/tok_n/orders", reply);
    const Json fetched = gc::get_orders(QStringLiteral("tok_n"))["orders"][0];
    std::optional<QString> got;
    const QStringList log = stdout_lines([&] { got = gc::sync_order_photos(fetched, _src); });
    const QString dir = _src + QStringLiteral("/Заказы/Фото/21_Оля");
    QCOMPARE(got.value_or(QString()), dir);
    QVERIFY(log.filter(QStringLiteral("not found")).isEmpty());
    const auto entries = core::list_dir(core::encode_name(dir + QStringLiteral("/Фото_10x15")));
    QVERIFY(entries);
    QCOMPARE(entries->size(), 1);
    // Compared as bytes: the copy has the source's own name back, not the escaped one.
    QCOMPARE(entries->first().name, file);
    QCOMPARE(read_bytes_name(core::encode_name(dir + QStringLiteral("/Фото_10x15/")) + file), jpeg);
    // The next poll finds the copy in place and counts it.
    QCOMPARE(gc::sync_order_photos(fetched, _src).value_or(QString()), dir);
    // Still one entry, so the existing copy was recognised under its original name and not made a
    // second time.
    QCOMPARE(core::list_dir(core::encode_name(dir + QStringLiteral("/Фото_10x15")))->size(), 1);
}

// An escaped name is accepted only in the exact form the publication would have sent. Several of
// these rows decode to something that exists, so a lenient decoder would find a file.
void TestGalleryClient::escaped_order_names_resolve_only_exactly_data()
{
    QTest::addColumn<QString>("crafted");
    // Decodes to a slash and two dots, which is a path and not a name.
    QTest::newRow("slash") << QStringLiteral("%2F..");
    QTest::newRow("NUL") << QStringLiteral("A01_%00.jpg");
    QTest::newRow("climbing out") << QStringLiteral("..%2Fsecret.jpg");
    QTest::newRow("dots") << QStringLiteral("%2E%2E");
    // The last sign has no digits after it; the publication would have written %25 there.
    QTest::newRow("a per cent sign left bare") << QStringLiteral("%FF%FE%");
    // The same bytes as the published photo, but escapes are written with upper-case digits.
    QTest::newRow("lower-case hex") << QStringLiteral("A01_%ff%fe.jpg");
    // Decodes to é.jpg, which is there; but a valid UTF-8 name is published as it is, so this form
    // was not sent.
    QTest::newRow("escaped UTF-8") << QStringLiteral("%C3%A9.jpg");
    // 41 is the code of A, and A.jpg exists as well; plain letters are not escaped by the
    // publication.
    QTest::newRow("escaped ASCII") << QStringLiteral("%41.jpg");
    // Well formed, but no file has these bytes in its name.
    QTest::newRow("no such bytes") << QStringLiteral("A01_%FF%FD.jpg");
}

// An order names a published photo and a crafted escaped name: the photo is copied, the crafted
// name reaches nothing, inside the source folder or outside, and keeps the order pending as a
// missing photo does.
void TestGalleryClient::escaped_order_names_resolve_only_exactly()
{
    QFETCH(QString, crafted);
    _jpeg("tmp.jpg");
    const QByteArray jpeg = read_file(_src + "/tmp.jpg");
    QVERIFY(QFile::remove(_src + "/tmp.jpg"));
    const QByteArray src = core::encode_name(_src) + '/';
    // The one photo that the order may reach. The three files after it are bait for names that are
    // decoded too freely, one of them outside the source folder.
    QVERIFY(testsupport::write_file_raw(src + "A01_\xff\xfe.jpg", jpeg));
    QVERIFY(testsupport::write_file_raw(src + "\xc3\xa9.jpg", "utf-8 name"));
    QVERIFY(testsupport::write_file_raw(src + "A.jpg", "ascii name"));
    QVERIFY(write_file(_home->path() + "/secret.jpg", "outside"));
    Json order = j("{'order_id': 'c1', 'order_number': 3, 'customer_name': 'Ян', 'product_type': 'other', 'items': [{}]}");
    // The valid name comes first, so its copy shows that the order was worked on and the crafted
    // name alone was passed over.
    order["items"][0]["filename"] = ("A01_%FF%FE.jpg;" + crafted).toStdString();
    const QStringList log = stdout_lines([&] { QVERIFY(!gc::sync_order_photos(order, _src)); });
    // The line shows the name as the order gave it, without decoding it.
    QVERIFY(log.contains(QStringLiteral("[sync_order] skip (not found): ") + _src + "/" + crafted));
    const QString dir = _src + QStringLiteral("/Заказы/Прочее/3_Ян");
    const auto entries = core::list_dir(core::encode_name(dir));
    QVERIFY(entries);
    // One entry, the photo asked for; none of the bait files came along.
    QCOMPARE(entries->size(), 1);
    QCOMPARE(entries->first().name, QByteArray("A01_\xff\xfe.jpg"));
    QCOMPARE(read_bytes_name(core::encode_name(dir) + "/A01_\xff\xfe.jpg"), jpeg);
    QCOMPARE(QDir(_home->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{"Library", "secret.jpg", "shoot"}));
    // The file outside is unchanged, besides not having been copied.
    QCOMPARE(read_file(_home->path() + "/secret.jpg"), QByteArray("outside"));
}

// Starts a program without a graphical interface, so the tests need no display. The moc file is
// included after it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestGalleryClient)
#include "test_gallery_client.moc"

// The real program on a virtual X screen against the local stand-in service, driven from outside
// as a person would: registration typed with the keyboard alone, a photobook order sent to the
// lab, the order in the my-orders tab, a bulk order of an establishment, a gallery published with
// a visitor's order copied into its orders folder and opened in the file manager, and an update
// downloaded and handed to the updater program.
// Nothing is clicked at a fixed place: dialogs are worked with the keyboard in their reading
// order, and the controls of the main window are found by their texts through the desktop's
// accessibility bus, the way a screen reader sees them, so a new layout does not break the runs.
// Skipped with a message where no X server or accessibility bus can be started; in CI that fails.
#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <archive.h>
#include <archive_entry.h>
#include <functional>
#include <signal.h>

#include "core/json_io.h"
#include "fixtures.h"
#include "lab_service.h"
#include "tied_process.h"

using testsupport::LabService;
using Json = core::Json;

// Where a desktop cannot be had the runs are skipped, except in CI, whose machine is set up by
// scripts/install-deps: there a skip would pass unseen.
#define SKIP_OUTSIDE_CI(why)                                                                                                   \
    do {                                                                                                                       \
        if (qEnvironmentVariableIsSet("CI"))                                                                                   \
            QFAIL(why);                                                                                                        \
        QSKIP(why);                                                                                                            \
    } while (false)

// A step of a run that must hold; when it does not, the failure carries the report of that step.
// QVERIFY2 builds its message even when the check holds, and a report saves the screen, so
// every passing step would cost a screenshot on a busy machine and leave failure files behind.
#define VERIFY_STEP(statement, step)                                                                                           \
    do {                                                                                                                       \
        const bool step_ok_ = static_cast<bool>(statement);                                                                    \
        if (!QTest::qVerify(step_ok_, #statement, step_ok_ ? "" : qPrintable(report(step)), __FILE__, __LINE__))               \
            return;                                                                                                            \
    } while (false)

namespace {

constexpr int WAIT_MS = 30000;

// Whether the condition comes to hold within the wait, looked at again as events come in.
bool eventually(const std::function<bool()> &holds, int ms = WAIT_MS)
{
    QDeadlineTimer deadline(ms);
    while (!holds()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(100);
    }
    return true;
}

QStringList zip_entries(const QString &path)
{
    QStringList names;
    archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, QFile::encodeName(path).constData(), 65536) == ARCHIVE_OK) {
        archive_entry *e = nullptr;
        int r;
        while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
            const char *n = archive_entry_pathname_utf8(e);
            names << QString::fromUtf8(n ? n : archive_entry_pathname(e));
        }
    }
    archive_read_free(a);
    names.sort();
    return names;
}

void stop(QProcess &p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(p.processId()), SIGTERM);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

// Every file below root, relative and sorted.
QStringList files_below(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

bool write_script(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size()
           && f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A stand-in program that writes each of its arguments on a line of record and ends.
QByteArray recording_script(const QString &record)
{
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + QFile::encodeName(record)
           + ".part'\n"
             "mv '"
           + QFile::encodeName(record) + ".part' '" + QFile::encodeName(record) + "'\n";
}

// One object of the accessibility tree: the bus name of its program and its path.
struct Node {
    QString service;
    QString path;
};

// The program's widgets as the accessibility bus shows them: texts, roles and places on screen.
class Accessibility {
public:
    explicit Accessibility(const QString &address) : _bus(QDBusConnection::connectToBus(address, QStringLiteral("e2e-a11y"))) {}
    ~Accessibility() { QDBusConnection::disconnectFromBus(QStringLiteral("e2e-a11y")); }
    bool ok() const { return _bus.isConnected(); }

    // The centre of the first control shown in the window of that title whose role and text
    // (blanks at the ends aside) match; with after, of the control that follows it in its
    // parent instead. None after the wait.
    std::optional<QPoint> find(const QString &window, const QString &role, const QString &text, bool prefix = false,
                               bool after = false, int ms = WAIT_MS)
    {
        const std::optional<Node> n = _wait_for(window, role, text, prefix, after, ms);
        return n ? std::optional<QPoint>(_extents(*n).center()) : std::nullopt;
    }
    static constexpr uint CHECKED = 1u << 4, FOCUSED = 1u << 12, SELECTED = 1u << 23, SHOWING = 1u << 25;

    // An item of a list: the centre of its place on screen and whether it is selected.
    struct Item {
        QPoint centre;
        bool selected = false;
    };
    // The items shown in the list that follows the label of that text.
    QList<Item> list_items(const QString &window, const QString &label)
    {
        QList<Item> out;
        if (const std::optional<Node> list = _wait_for(window, QStringLiteral("label"), label, false, true, WAIT_MS))
            for (const Node &item : _children(*list))
                if (const uint st = _states(item); _role(item) == QLatin1String("list item") && (st & SHOWING))
                    out.append({_extents(item).center(), bool(st & SELECTED)});
        return out;
    }
    // The states (CHECKED, SELECTED, ...) of the first control shown in the window of that title
    // whose role and text match; none after the wait.
    std::optional<uint> states_of(const QString &window, const QString &role, const QString &text, int ms = WAIT_MS)
    {
        const std::optional<Node> n = _wait_for(window, role, text, false, false, ms);
        return n ? std::optional<uint>(_states(*n)) : std::nullopt;
    }

    // The text of the input that has the keyboard focus in the window of that title; none
    // while no input there has it.
    std::optional<QString> focused_text(const QString &window)
    {
        const std::function<std::optional<QString>(const Node &)> walk = [&](const Node &n) -> std::optional<QString> {
            for (const Node &k : _children(n)) {
                const uint states = _states(k);
                if (!(states & SHOWING))
                    continue;
                if (states & FOCUSED) {
                    const QDBusMessage r = _call(k, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"),
                                                 {QVariant::fromValue(0), QVariant::fromValue(-1)});
                    if (r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty())
                        return r.arguments().first().toString();
                }
                if (const auto hit = walk(k))
                    return hit;
            }
            return std::nullopt;
        };
        for (const Node &top : _windows(window))
            if (const auto hit = walk(top))
                return hit;
        return std::nullopt;
    }

    // The roles and texts of what the window shows, one control a line, for a failure report.
    QString dump(const QString &window)
    {
        QStringList lines;
        const std::function<void(const Node &, int)> walk = [&](const Node &n, int depth) {
            for (const Node &k : _children(n))
                if (_showing(k)) {
                    lines << QString(depth * 2, ' ') + _role(k) + " '" + _name(k) + "'";
                    walk(k, depth + 1);
                }
        };
        for (const Node &top : _windows(window))
            walk(top, 0);
        return lines.join('\n');
    }

private:
    QDBusConnection _bus;

    QDBusMessage _call(const Node &n, const QString &iface, const QString &method, const QVariantList &args = {})
    {
        QDBusMessage m = QDBusMessage::createMethodCall(n.service, n.path, iface, method);
        m.setArguments(args);
        return _bus.call(m, QDBus::Block, 5000);
    }
    QList<Node> _children(const Node &n)
    {
        QList<Node> out;
        const QDBusMessage r = _call(n, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"));
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
            return out;
        const QDBusArgument arg = r.arguments().first().value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            QString service;
            QDBusObjectPath path;
            arg.beginStructure();
            arg >> service >> path;
            arg.endStructure();
            out.append({service, path.path()});
        }
        arg.endArray();
        return out;
    }
    QString _name(const Node &n)
    {
        const QDBusMessage r = _call(n, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                     {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")});
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
            return {};
        return r.arguments().first().value<QDBusVariant>().variant().toString().trimmed();
    }
    QString _role(const Node &n)
    {
        const QDBusMessage r = _call(n, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetRoleName"));
        return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() ? r.arguments().first().toString()
                                                                                  : QString();
    }
    // The first word of the object's states, where FOCUSED and SHOWING are.
    uint _states(const Node &n)
    {
        const QDBusMessage r = _call(n, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetState"));
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
            return 0;
        QList<uint> words;
        r.arguments().first().value<QDBusArgument>() >> words;
        return words.isEmpty() ? 0 : words.first();
    }
    bool _showing(const Node &n) { return _states(n) & SHOWING; }
    QRect _extents(const Node &n)
    {
        const QDBusMessage r = _call(n, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"),
                                     {QVariant::fromValue(uint(0))});
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
            return {};
        int x = 0, y = 0, w = 0, h = 0;
        const QDBusArgument arg = r.arguments().first().value<QDBusArgument>();
        arg.beginStructure();
        arg >> x >> y >> w >> h;
        arg.endStructure();
        return QRect(x, y, w, h);
    }
    // The shown windows of that title of every program on the bus.
    QList<Node> _windows(const QString &title)
    {
        QList<Node> out;
        for (const Node &app :
             _children({QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root")}))
            for (const Node &top : _children(app))
                if (_name(top) == title && _showing(top))
                    out.append(top);
        return out;
    }
    std::optional<Node> _wait_for(const QString &window, const QString &role, const QString &text, bool prefix, bool after,
                                  int ms)
    {
        QDeadlineTimer deadline(ms);
        do {
            for (const Node &top : _windows(window))
                if (const auto hit = _search(top, role, text, prefix, after))
                    return hit;
            QTest::qWait(200);
        } while (!deadline.hasExpired());
        return std::nullopt;
    }
    std::optional<Node> _search(const Node &n, const QString &role, const QString &text, bool prefix, bool after)
    {
        const QList<Node> kids = _children(n);
        for (qsizetype i = 0; i < kids.size(); ++i) {
            if (!_showing(kids[i]))
                continue;
            const QString name = _name(kids[i]);
            const QString r = _role(kids[i]);
            // A checkable button is a toggle button on the bus; both are buttons to press.
            const bool same_role = r == role || (role == QLatin1String("push button") && r == QLatin1String("toggle button"));
            if (same_role && (prefix ? name.startsWith(text) : name == text)) {
                for (qsizetype k = after ? i + 1 : i; k < kids.size(); ++k) {
                    if (_showing(kids[k]) && !_extents(kids[k]).isEmpty())
                        return kids[k];
                    if (!after)
                        break;
                }
            }
            if (const auto hit = _search(kids[i], role, text, prefix, after))
                return hit;
        }
        return std::nullopt;
    }
};

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
    QTemporaryDir work;
    QProcess xvfb, dbus, app;
    QString display, xdotool, shots, home, bin, main_title;
    std::unique_ptr<LabService> lab;
    std::unique_ptr<Accessibility> a11y;
    QProcessEnvironment desktop; // what every program on the virtual screen is started with

    // Runs xdotool on the virtual screen; its output, trimmed.
    QString xdo(const QStringList &args, int *code = nullptr)
    {
        QProcess p;
        p.setProcessEnvironment(desktop);
        p.start(xdotool, args);
        p.waitForFinished(20000);
        if (code)
            *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // The first visible window whose whole title matches; empty after the wait.
    QString window(const QString &title, int ms = WAIT_MS)
    {
        const QString pattern = "^" + QRegularExpression::escape(title) + "$";
        QDeadlineTimer deadline(ms);
        do {
            int code = 0;
            const QString ids = xdo({"search", "--onlyvisible", "--name", pattern}, &code);
            if (code == 0 && !ids.isEmpty())
                return ids.split('\n').first();
            QTest::qWait(150);
        } while (!deadline.hasExpired() && app.state() == QProcess::Running);
        return {};
    }

    // Whether the window of that title and id (from window()) is no longer shown within the wait;
    // a program that ended shows none.
    bool closed(const QString &title, const QString &id, int ms = WAIT_MS)
    {
        const QString pattern = "^" + QRegularExpression::escape(title) + "$";
        return eventually(
            [&] {
                int code = 0;
                const QString ids = xdo({"search", "--onlyvisible", "--name", pattern}, &code);
                return app.state() != QProcess::Running || !ids.split('\n').contains(id);
            },
            ms);
    }

    // Saves the screen for a failure report; its path.
    QString shot(const QString &name)
    {
        QDir().mkpath(shots);
        const QString path = shots + "/" + QString(name).replace(' ', '_') + ".png";
        QProcess p;
        p.setProcessEnvironment(desktop);
        p.start("import", {"-window", "root", path});
        p.waitForFinished(20000);
        return path;
    }

    // What a failed step leaves behind: the screen and both programs' whole output beside it,
    // and their last lines in the message.
    QString report(const QString &step)
    {
        const QString screen = shot(step), base = screen.chopped(4);
        const QString program = program_output(), service = lab->log();
        testsupport::write_file(base + ".program.txt", program.toUtf8());
        testsupport::write_file(base + ".service.txt", service.toUtf8());
        return step + "; screen and output: " + base + ".*\n--- program output ---\n" + program.right(3000)
               + "\n--- service output ---\n" + service.right(2000);
    }

    static bool latin(const QString &text)
    {
        return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 128; });
    }
    // Letters outside the keymap are mapped key by key while typing; slower, so that fewer are
    // lost while the program catches up with the changed keymap on a busy machine.
    void type(const QString &text) { xdo({"type", "--delay", latin(text) ? "25" : "70", text}); }
    // Whether the focused input of that window shows the text within a while; what it shows.
    bool input_shows(const QString &window, const QString &text, QString *shown = nullptr, int ms = 10000)
    {
        QString now;
        QDeadlineTimer deadline(ms);
        while ((now = a11y->focused_text(window).value_or("(no focused input)")) != text && !deadline.hasExpired())
            QTest::qWait(100);
        if (shown)
            *shown = now;
        return now == text;
    }
    // Types the text into the focused input of that window. xdotool maps a Russian letter to a
    // spare key just for its key press and unmaps it at once; a busy program that reads the
    // keymap only after that gets no letter. So a Russian text is read back from the input and
    // typed over again until the input shows it all.
    bool enter(const QString &window, const QString &text)
    {
        QString shown;
        // A loaded machine can lose letters in several tries running.
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (attempt) {
                qWarning().noquote() << "typed" << text << "but the input shows" << shown << "- typing it again";
                key("ctrl+a");
            }
            type(text);
            if (latin(text))
                return true;
            if (input_shows(window, text, &shown))
                return true;
        }
        return false;
    }
    void key(const QString &k)
    {
        xdo({"key", k});
        QTest::qWait(100);
    }
    void focus(const QString &win)
    {
        xdo({"windowfocus", "--sync", win});
        QTest::qWait(150);
    }
    // Clicks the control of the main window with that role and text, found where it is now.
    bool click(const QString &role, const QString &text, bool prefix = false, bool after = false)
    {
        const std::optional<QPoint> at = a11y->find(main_title, role, text, prefix, after);
        if (!at) {
            qWarning().noquote() << "no" << role << text << "in the main window, which shows:\n" + a11y->dump(main_title);
            return false;
        }
        click_at(*at);
        return true;
    }
    // Opens the menu of the main window's bar and clicks its item. A click on the bar that the
    // program took too late or not at all, or a menu that closed again, gets the menu opened
    // again, with a longer wait each time: a click on the title of a shown menu would close it.
    bool click_menu_item(const QString &menu, const QString &item)
    {
        QDeadlineTimer deadline(2 * WAIT_MS);
        for (int wait = 5000;; wait = std::min(2 * wait, WAIT_MS)) {
            if (!click("menu item", menu))
                return false;
            if (const auto at = a11y->find(main_title, "menu item", item, false, false, wait)) {
                click_at(*at);
                return true;
            }
            if (deadline.hasExpired())
                break;
            qWarning().noquote() << "the menu" << menu << "does not show" << item << "- opening it again";
        }
        qWarning().noquote() << "no menu item" << item << "in the main window, which shows:\n" + a11y->dump(main_title);
        return false;
    }
    void click_at(const QPoint &at)
    {
        xdo({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"});
        QTest::qWait(200);
    }
    // Answers the box of that title with Return, its default button, and waits until it is gone:
    // till then the program's other windows take no clicks. With stays, the window stays open
    // for the work that Return started (a send dialog while it uploads).
    bool answer(const QString &title, int ms = WAIT_MS, bool stays = false)
    {
        const QString box = window(title, ms);
        if (box.isEmpty())
            return false;
        focus(box);
        key("Return");
        return stays || closed(title, box);
    }
    // Whether the push button of that text in the window of that title has the keyboard focus
    // within the wait.
    bool has_focus(const QString &window, const QString &button, int ms = 10000)
    {
        return eventually(
            [&] {
                const std::optional<uint> st = a11y->states_of(window, "push button", button, 0);
                return st && (*st & Accessibility::FOCUSED);
            },
            ms);
    }
    // Types a path into the file chooser of that title and takes it.
    bool choose(const QString &title, const QString &path, const QString &files = {})
    {
        const QString chooser = window(title);
        if (chooser.isEmpty())
            return false;
        focus(chooser);
        // A busy chooser can lose keys too; the path is read back and typed again until the
        // field shows it whole, and taken as it is after a few tries.
        type(path);
        QString shown;
        for (int attempt = 1; attempt < 4 && !input_shows(title, path, &shown, 3000); ++attempt) {
            qWarning().noquote() << "typed" << path << "but the chooser shows" << shown << "- typing it again";
            key("ctrl+a");
            type(path);
        }
        key("Return");
        if (!files.isEmpty()) {
            // The folder is open once the name field is cleared for the file names.
            if (!input_shows(title, QString()))
                return false;
            type(files);
            key("Return");
        }
        // Until the chooser is gone the window under it takes no keys or clicks.
        return closed(title, chooser);
    }
    // The cost dialog sent on with its last control, the send button at its bottom right.
    bool accept_cost()
    {
        const QString calc = window("Расчёт стоимости заказа");
        if (calc.isEmpty())
            return false;
        focus(calc);
        key("shift+Tab");
        key("space");
        return true;
    }
    // Starts the program on the virtual screen.
    bool start()
    {
        _output.clear();
        app.setProcessEnvironment(desktop);
        testsupport::end_with_test(app);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(VELLUMO_BINARY, {});
        return app.waitForStarted(20000);
    }
    // Registration with the keyboard alone: the fields in their order, Tab between them, Space
    // ticks the rules box, Return registers.
    bool register_by_keyboard()
    {
        const QString reg = window("Vellumo");
        if (reg.isEmpty())
            return false;
        focus(reg);
        if (!input_shows("Vellumo", QString())) // the name field has the focus, ready for keys
            return false;
        if (!enter("Vellumo", "Иванов Иван Иванович"))
            return false;
        for (const char *text : {"+79001234567", "ivanov@example.ru", "Москва, ул. Ленина, 1", "secret1", "secret1"}) {
            key("Tab");
            if (!enter("Vellumo", QString::fromUtf8(text)))
                return false;
        }
        key("Tab");
        key("space");
        key("Return");
        return answer("Регистрация завершена");
    }
    // The program at its main window, started (and registered) again when an earlier run ended.
    bool running()
    {
        if (app.state() == QProcess::Running)
            return true;
        if (!start())
            return false;
        // A new start shows the registration first where the earlier run ended before it.
        QDeadlineTimer deadline(WAIT_MS);
        while (!deadline.hasExpired() && app.state() == QProcess::Running) {
            if (!window(main_title, 0).isEmpty())
                return true;
            if (!window("Vellumo", 0).isEmpty())
                return register_by_keyboard() && !window(main_title).isEmpty();
            QTest::qWait(150);
        }
        return false;
    }
    QString program_output()
    {
        app.waitForReadyRead(0);
        _output += QString::fromUtf8(app.readAll());
        return _output;
    }
    QString _output;

private Q_SLOTS:
    void initTestCase()
    {
        const QString xvfb_bin = QStandardPaths::findExecutable("Xvfb");
        xdotool = QStandardPaths::findExecutable("xdotool");
        if (xvfb_bin.isEmpty() || xdotool.isEmpty())
            SKIP_OUTSIDE_CI("End-to-end test cannot run: no X server can be started here (Xvfb or xdotool missing; "
                            "scripts/install-deps installs both)");
        const QString dbus_bin = QStandardPaths::findExecutable("dbus-daemon");
        if (dbus_bin.isEmpty() || !QFileInfo::exists("/usr/share/dbus-1/services/org.a11y.Bus.service"))
            SKIP_OUTSIDE_CI("End-to-end test cannot run: no accessibility bus can be started here (dbus-daemon or at-spi2-core "
                            "missing; scripts/install-deps installs both)");
        const QString display_file = work.filePath("display");
        // The screen, the bus and the program end with this binary, also when it aborts or is killed.
        testsupport::end_with_test(xvfb);
        xvfb.setProcessChannelMode(QProcess::MergedChannels);
        xvfb.start("/bin/sh",
                   {"-c", "exec \"$0\" -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>\"$1\"", xvfb_bin, display_file});
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired() && xvfb.state() != QProcess::NotRunning) {
            const QByteArray n = testsupport::read_file(display_file).trimmed();
            if (!n.isEmpty()) {
                display = ":" + QString::fromLatin1(n);
                break;
            }
            QTest::qWait(100);
        }
        if (display.isEmpty()) {
            const QString why = QString::fromUtf8(xvfb.readAll()).trimmed();
            stop(xvfb);
            SKIP_OUTSIDE_CI(qPrintable("End-to-end test cannot run: the X server did not start: " + why));
        }

        // A desktop session of our own: its bus starts the accessibility bus on demand, and
        // nothing of it is shared with the machine's own session.
        home = work.filePath("home");
        bin = work.filePath("bin");
        const QString runtime = work.filePath("run");
        QDir().mkpath(home);
        QDir().mkpath(bin);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        desktop = QProcessEnvironment::systemEnvironment();
        desktop.insert("HOME", home);
        desktop.insert("DISPLAY", display);
        desktop.insert("XDG_RUNTIME_DIR", runtime);
        desktop.insert("TMPDIR", work.filePath("tmp"));
        QDir().mkpath(work.filePath("tmp"));
        dbus.setProcessEnvironment(desktop);
        testsupport::end_with_test(dbus);
        dbus.start(dbus_bin, {"--session", "--nofork", "--print-address=1"});
        QString address;
        deadline.setRemainingTime(20000);
        // A busy machine can take longer than one wait before the bus prints its address.
        while (address.isEmpty() && !deadline.hasExpired() && dbus.state() != QProcess::NotRunning) {
            if (dbus.canReadLine() || dbus.waitForReadyRead(200))
                if (dbus.canReadLine())
                    address = QString::fromUtf8(dbus.readLine()).trimmed();
        }
        QVERIFY2(!address.isEmpty(),
                 qPrintable("the session bus did not start: " + QString::fromUtf8(dbus.readAllStandardError())));
        desktop.insert("DBUS_SESSION_BUS_ADDRESS", address);
        desktop.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        desktop.insert("PATH", bin + ":" + desktop.value("PATH"));
        desktop.insert("QT_QPA_PLATFORM", "xcb");
        {
            QDBusConnection session = QDBusConnection::connectToBus(address, "e2e-session");
            const QDBusMessage r = session.call(QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                                               "GetAddress"),
                                                QDBus::Block, 20000);
            const QString a11y_address = r.arguments().isEmpty() ? QString() : r.arguments().first().toString();
            if (a11y_address.isEmpty())
                SKIP_OUTSIDE_CI(qPrintable("End-to-end test cannot run: the accessibility bus did not start: "
                                           + r.errorMessage()));
            a11y = std::make_unique<Accessibility>(a11y_address);
        }
        QDBusConnection::disconnectFromBus("e2e-session");
        QVERIFY(a11y->ok());

        lab = std::make_unique<LabService>();
        QVERIFY2(lab->ok(), qPrintable(lab->log()));
        desktop.insert("VELLUMO_API_BASE", lab->base_url());
        // The finish of a small order waits 8 s instead of 30 s, so a late answer is quick to make.
        desktop.insert("VELLUMO_FINISH_TIMEOUT_MS", "8000");
        shots = QDir::currentPath() + "/e2e-screens";
        main_title = "Vellumo — v2.0.0";
        // The file manager the program opens folders with, recording what it was asked to show.
        QVERIFY(write_script(bin + "/xdg-open", recording_script(work.filePath("xdg-open.args"))));
    }
    void cleanupTestCase()
    {
        stop(app);
        a11y.reset();
        lab.reset();
        stop(dbus);
        stop(xvfb);
    }

    void photobook_order_reaches_the_lab()
    {
        const QString book = work.filePath("book");
        for (const char *page : {"001-00.jpg", "001-01.jpg", "001-02.jpg"})
            QVERIFY(testsupport::make_jpeg(book + "/" + page, 600, 400, Qt::cyan));

        QVERIFY(start());
        VERIFY_STEP(!window("Vellumo").isEmpty(), "registration dialog");
        VERIFY_STEP(register_by_keyboard(), "registration");

        QStringList clients = QDir(lab->state() + "/clients").entryList({"*.json"});
        QCOMPARE(clients.size(), 1);
        const Json client = *lab->json("clients/" + clients.first());
        QCOMPARE(core::jstr(client["fio"]), "Иванов Иван Иванович");
        QCOMPARE(core::jstr(client["phone"]), "+79001234567");
        QCOMPARE(core::jstr(client["email"]), "ivanov@example.ru");
        QCOMPARE(core::jstr(client["address"]), "Москва, ул. Ленина, 1");
        QCOMPARE(client["hwids"].size(), size_t(1));
        const QString client_id = core::jstr(client["client_id"]);

        // The main window, at its photobook tab: the pages, already named, go straight to the
        // prepared view.
        VERIFY_STEP(!window(main_title).isEmpty(), "main window");
        VERIFY_STEP(click("label", "Выберите файлы для загрузки.", false, true), "photobook start");
        VERIFY_STEP(choose("Выберите файлы для работы", book, "\"001-00.jpg\" \"001-01.jpg\" \"001-02.jpg\""), "file dialog");

        // Send: the cost dialog, then the send dialog, whose first field is the order name.
        VERIFY_STEP(click("push button", "Отправить в печать"), "photobook send button");
        VERIFY_STEP(accept_cost(), "cost dialog");
        const QString send = window("Отправка заказа");
        VERIFY_STEP(!send.isEmpty(), "send dialog");
        focus(send);
        VERIFY_STEP(enter("Отправка заказа", "Выпуск 2026"), "order name");
        key("Return");
        VERIFY_STEP(answer("Отправлено", 60000), "upload");

        // The lab holds the order: the archive of the order folder and the finish items.
        const auto order = lab->json("orders/1001/order.json");
        VERIFY_STEP(order, "order on the service");
        QCOMPARE((*order)["client_id"], client_id.toStdString());
        QCOMPARE((*order)["finish"]["order_name"], "Выпуск 2026");
        const QString archive = lab->state() + "/orders/1001/" + core::jstr((*order)["archive"]);
        QVERIFY2(archive.endsWith(".zip") && QFileInfo(archive).size() > 0, qPrintable(archive));
        const QStringList entries = zip_entries(archive);
        QCOMPARE(entries.size(), 3);
        QVERIFY2(entries.filter(QRegularExpression("^book1/")).size() == 3, qPrintable(entries.join(", ")));
        const auto manifest = lab->json("orders/1001/manifest.json");
        QVERIFY(manifest);
        QCOMPARE((*manifest)["items"].size(), size_t(1));
        QCOMPARE((*manifest)["items"][0]["type"], "book");
        QCOMPARE((*manifest)["items"][0]["books_count"], 1);
        QCOMPARE((*manifest)["items"][0]["spreads_count"], 2);
        QCOMPARE((*manifest)["price_total"], (*manifest)["items"][0]["total_price"]);
        QVERIFY(!QFileInfo::exists(home + "/Library/Application Support/Vellumo/orders/order_001"));

        // The my-orders tab asks the lab for the history and keeps the order in its cache.
        VERIFY_STEP(click("page tab", "📊 Мои заказы"), "orders tab");
        const QString cache = home + "/Library/Application Support/Vellumo/galleries/" + client_id + "/orders_history.json";
        VERIFY_STEP(eventually([&] {
                        return core::read_json_file(cache) && (*core::read_json_file(cache))["orders"].size() == 1;
                    }),
                    "orders tab");
        QCOMPARE((*core::read_json_file(cache))["orders"][0]["order_id"], 1001);
        QCOMPARE((*core::read_json_file(cache))["orders"][0]["order_name"], "Выпуск 2026");
        shot("orders_tab");
    }

    void bulk_order_reaches_the_lab()
    {
        VERIFY_STEP(running(), "program start");
        // A bulk order of an establishment, sent from its own tab, reaches the lab the same way.
        const QString school = work.filePath("school");
        QVERIFY(testsupport::make_jpeg(school + "/1А/Анна/10x15/1.jpg"));
        QVERIFY(testsupport::make_jpeg(school + "/1А/Анна/10x15/2.jpg"));
        QVERIFY(testsupport::make_jpeg(school + "/1А/Борис/15х20/1.jpg"));
        VERIFY_STEP(click("page tab", "🏫 Большая загрузка"), "bulk tab");
        VERIFY_STEP(click("label", "Выберите папку", false, true), "bulk start");
        VERIFY_STEP(choose("Выберите корневую папку заведения", school), "bulk folder dialog");
        VERIFY_STEP(answer("Готово"), "bulk intake");
        VERIFY_STEP(a11y->find(main_title, "push button", "📤 Отправить заказ"), "bulk view");
        shot("bulk_view");
        VERIFY_STEP(click("push button", "📤 Отправить заказ"), "bulk send button");
        VERIFY_STEP(accept_cost(), "bulk cost dialog");
        VERIFY_STEP(answer("Отправка заказа", WAIT_MS, true), "bulk send dialog");
        VERIFY_STEP(answer("Отправлено", 60000), "bulk upload");

        const auto bulk = lab->json("orders/1002/order.json");
        VERIFY_STEP(bulk, "bulk order on the service");
        QCOMPARE(zip_entries(lab->state() + "/orders/1002/" + core::jstr((*bulk)["archive"])),
                 (QStringList{"big_order1/10x15/1.1_1.jpg", "big_order1/10x15/1.1_2.jpg", "big_order1/15x20/1.2_1.jpg"}));
        const Json items = (*lab->json("orders/1002/manifest.json"))["items"];
        QCOMPARE(items.size(), size_t(2));
        QCOMPARE(items[0]["package_index"], "1.1");
        QCOMPARE(items[0]["quantity"], 2);
        QCOMPARE(items[1]["package_name"], "Борис");
        QCOMPARE(items[1]["format"], "15x20");
        QCOMPARE((*lab->json("orders/1002/manifest.json"))["price_total"], 2 * 20 + 35);
    }

    // The numbers of the orders the lab holds.
    QStringList lab_orders() const
    {
        QStringList names = QDir(lab->state() + "/orders").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        names.sort();
        return names;
    }
    // The pending order folders of the program.
    QStringList pending_orders() const
    {
        return QDir(home + "/Library/Application Support/Vellumo/orders").entryList({"order_*"}, QDir::Dirs);
    }
    // A photobook of three pages sent from its tab up to the press of the send dialog's button,
    // with that order name.
    bool send_photobook(const QString &pages, const QString &name)
    {
        for (const char *page : {"001-00.jpg", "001-01.jpg", "001-02.jpg"})
            if (!testsupport::make_jpeg(pages + "/" + page, 600, 400, Qt::darkCyan))
                return false;
        if (!click("page tab", "📚 Фотокниги") || !click("label", "Выберите файлы для загрузки.", false, true)
            || !choose("Выберите файлы для работы", pages, "\"001-00.jpg\" \"001-01.jpg\" \"001-02.jpg\"")
            || !click("push button", "Отправить в печать") || !accept_cost())
            return false;
        const QString send = window("Отправка заказа");
        if (send.isEmpty())
            return false;
        focus(send);
        if (!enter("Отправка заказа", name))
            return false;
        key("Return");
        return true;
    }

    void finish_without_answer_is_looked_up()
    {
        VERIFY_STEP(running(), "program start");
        const QStringList before = lab_orders();

        // The lab stores the order but answers the finish only after the program stopped waiting.
        QCOMPARE(lab->run({"set-finish", "--state", lab->state(), "--delay-ms", "20000"}), 0);
        VERIFY_STEP(send_photobook(work.filePath("late"), "Поздний ответ"), "late order sent");
        const QString done = window("Отправлено", 90000);
        VERIFY_STEP(!done.isEmpty(), "late answer: success box");
        const QStringList stored = lab_orders();
        VERIFY_STEP(stored.size() == before.size() + 1, "late answer: one order on the service");
        const QString number = stored.last();
        QCOMPARE((*lab->json("orders/" + number + "/order.json"))["finish"]["order_name"], "Поздний ответ");
        VERIFY_STEP(a11y->find("Отправлено", "label", "Заказ успешно отправлен!\n\nНомер заказа: " + number + "\n", true),
                    "late answer: the order's number in the box");
        shot("late_answer_success");
        VERIFY_STEP(answer("Отправлено"), "late answer: box closed");
        VERIFY_STEP(window("Отправлено", 3000).isEmpty() && window("Нет ответа сервера", 0).isEmpty()
                        && window("Ошибка отправки", 0).isEmpty(),
                    "late answer: no second box");
        QCOMPARE(lab_orders(), stored);
        VERIFY_STEP(pending_orders().isEmpty(), "late answer: order folder removed");

        // The lab hangs up without storing anything: the program says it may hold the order and
        // keeps the folder; a retry finds nothing there and sends it anew.
        QCOMPARE(lab->run({"set-finish", "--state", lab->state(), "--drop"}), 0);
        VERIFY_STEP(send_photobook(work.filePath("dropped"), "Без ответа"), "dropped order sent");
        VERIFY_STEP(!window("Нет ответа сервера", 90000).isEmpty(), "dropped: no-answer box");
        VERIFY_STEP(a11y->find("Нет ответа сервера", "label", "Заказ передан на сервер, но ответа о его приёме не пришло.", true),
                    "dropped: the no-answer text");
        shot("dropped_no_answer");
        VERIFY_STEP(answer("Нет ответа сервера"), "dropped: box closed");
        QCOMPARE(lab_orders(), stored);
        VERIFY_STEP(pending_orders().size() == 1, "dropped: order folder kept");

        QCOMPARE(lab->run({"set-finish", "--state", lab->state()}), 0);
        const std::optional<QPoint> retry = a11y->find("Отправка заказа", "push button", "📤 Повторить");
        VERIFY_STEP(retry, "dropped: retry button");
        click_at(*retry);
        VERIFY_STEP(answer("Отправлено", 90000), "retry: success box");
        const QStringList after = lab_orders();
        VERIFY_STEP(after.size() == stored.size() + 1, "retry: one more order on the service");
        QCOMPARE((*lab->json("orders/" + after.last() + "/order.json"))["finish"]["order_name"], "Без ответа");
        VERIFY_STEP(pending_orders().isEmpty(), "retry: order folder removed");
    }

    void gallery_order_reaches_the_orders_folder()
    {
        VERIFY_STEP(running(), "program start");
        const QString wedding = work.filePath("wedding"), other = work.filePath("other");
        for (const char *photo : {"IMG_01.jpg", "IMG_02.jpg", "IMG_03.jpg"})
            QVERIFY(testsupport::make_jpeg(wedding + "/" + photo, 800, 600, Qt::magenta));
        QVERIFY(testsupport::make_jpeg(other + "/IMG_09.jpg"));

        // A gallery made from a folder: its name, then the folder chosen with the dialog's
        // button, then "Создать"; all in the dialog's reading order.
        const auto create = [&](const QString &name, const QString &folder) {
            const auto failed = [](const char *step) {
                qWarning() << "gallery creation stopped at:" << step;
                return false;
            };
            if (!click("push button", "➕ Создать"))
                return failed("the tab's create button");
            const QString dialog = window("Создание галереи");
            if (dialog.isEmpty())
                return failed("the dialog");
            focus(dialog);
            if (!enter("Создание галереи", name))
                return failed("the name");
            key("Tab"); // the folder field, filled in by the chooser only
            key("Tab");
            key("space"); // "Выбрать папку"
            if (!choose("Выберите папку с исходниками", folder))
                return failed("the folder chooser");
            focus(dialog);
            // The dialog gives the focus back to its button once the chooser is gone, and one Tab
            // takes it on to "Создать". A busy program can take either late or lose the key, so
            // the key is pressed again only after a long while without a move, and a Tab that went
            // one too far (both were taken in the end) is taken back.
            if (!has_focus("Создание галереи", "Выбрать папку", WAIT_MS))
                return failed("the focus back on the folder button");
            key("Tab");
            for (QDeadlineTimer deadline(2 * WAIT_MS); !has_focus("Создание галереи", "Создать", 10000);) {
                if (deadline.hasExpired())
                    return failed("the focus on the create button");
                if (has_focus("Создание галереи", "Выбрать папку", 0))
                    key("Tab");
                else if (has_focus("Создание галереи", "Отмена", 0))
                    key("shift+Tab");
            }
            key("space");
            return closed("Создание галереи", dialog) || failed("the dialog's end");
        };
        VERIFY_STEP(click("page tab", "🖼️ Галереи"), "gallery tab");
        VERIFY_STEP(create("Свадьба Ивановых", wedding), "gallery create");
        VERIFY_STEP(eventually([&] { return program_output().contains("[gallery] thumbs ready: Свадьба Ивановых"); }),
                    "gallery thumbnails");

        // Published: the gallery is on the service and its thumbnails went up by the signed
        // addresses the service handed out.
        VERIFY_STEP(click("push button", "🔗 Поделиться"), "gallery share");
        VERIFY_STEP(answer("Галерея опубликована", 60000), "gallery publication");
        const QStringList tokens = QDir(lab->state() + "/galleries").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(tokens.size(), 1);
        const QString token = tokens.first();
        QCOMPARE((*lab->json("galleries/" + token + "/gallery.json"))["name"], "Свадьба Ивановых");
        QCOMPARE(QDir(lab->state() + "/galleries/" + token + "/thumbs").entryList(QDir::Files).size(), 3);

        // A visitor orders two of the photos.
        QString out;
        QCOMPARE(lab->run({"add-gallery-order", "--token", token, "--customer", "Анна Ким", "--type", "photo", "--size",
                           "10x15", "--quantity", "2", "--price", "40", "IMG_01.jpg", "IMG_03.jpg"},
                          &out),
                 0);

        // Selecting a gallery asks the service for its orders at once: a second gallery is made
        // (and selected), then the first one is selected again.
        VERIFY_STEP(create("Выпускной", other), "second gallery");
        QList<Accessibility::Item> cards;
        const auto shown = [&](int selected) {
            cards = a11y->list_items(main_title, "Галереи");
            return cards.size() == 2 && cards[selected].selected;
        };
        VERIFY_STEP(eventually([&] { return shown(1); }), "gallery list");
        // Selecting a card again changes nothing, so a click the list did not take yet is made again.
        bool first = false;
        for (QDeadlineTimer deadline(WAIT_MS); !first && !deadline.hasExpired();) {
            if (cards.size() == 2)
                click_at(cards[0].centre);
            first = eventually([&] { return shown(0); }, 5000);
        }
        VERIFY_STEP(first, "gallery selection");
        const QString order_dir = wedding + "/Заказы/Фото/1_Анна_Ким";
        VERIFY_STEP(eventually([&] { return files_below(order_dir).size() == 2; }), "order copy");
        QCOMPARE(files_below(order_dir), (QStringList{"Фотографии_10x15/IMG_01.jpg", "Фотографии_10x15/IMG_03.jpg"}));
        QCOMPARE(testsupport::read_file(order_dir + "/Фотографии_10x15/IMG_03.jpg"),
                 testsupport::read_file(wedding + "/IMG_03.jpg"));

        // The order's row opens its folder in the file manager.
        const std::optional<uint> block = a11y->states_of(main_title, "check box", "Заказы");
        VERIFY_STEP(block, "orders block");
        if (!(*block & Accessibility::CHECKED))
            VERIFY_STEP(click("check box", "Заказы"), "orders block");
        VERIFY_STEP(click("push button", "Заказ 1", true), "order row");
        const QString record = work.filePath("xdg-open.args");
        VERIFY_STEP(eventually([&] { return QFileInfo::exists(record); }), "file manager");
        QCOMPARE(QString::fromUtf8(testsupport::read_file(record)), order_dir + "\n");
    }

    void update_is_handed_to_the_updater()
    {
        VERIFY_STEP(running(), "program start");
        // A package of the updater program alone: it records what it was told and ends.
        const QString record = work.filePath("updater.args");
        const QString package = work.filePath("Vellumo_9.9.9.zip");
        QVERIFY(testsupport::make_zip(package,
                                      {{"updater.exe", recording_script(record), 0755}, {"main.exe", "#!/bin/sh\n", 0755}}));
        QCOMPARE(lab->run({"set-update", "--version", "9.9.9", "--package", package}), 0);
        const QString sha = QString::fromLatin1(
            QCryptographicHash::hash(testsupport::read_file(package), QCryptographicHash::Sha256).toHex());

        const qint64 pid = app.processId();
        VERIFY_STEP(click_menu_item("Справка", "Проверить обновления…"), "update menu item");
        VERIFY_STEP(answer("Доступно обновление"), "update offer");

        VERIFY_STEP(eventually([&] { return QFileInfo::exists(record); }, 60000), "update hand-over");
        VERIFY_STEP(app.state() == QProcess::NotRunning || app.waitForFinished(WAIT_MS),
                    "the program did not end after the hand-over");
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        const QStringList args = QString::fromUtf8(testsupport::read_file(record)).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(args.size(), 12);
        QCOMPARE(args.mid(0, 2), (QStringList{"--target", QFileInfo(VELLUMO_BINARY).absolutePath()}));
        QCOMPARE(args.mid(2, 2), (QStringList{"--url", lab->base_url() + "/files/update/" + QFileInfo(package).fileName()}));
        QCOMPARE(args.mid(4, 2), (QStringList{"--sha256", sha}));
        QCOMPARE(args[6], "--source");
        QCOMPARE(testsupport::read_file(args[7] + "/updater.exe"), recording_script(record));
        QCOMPARE(args.mid(8, 4), (QStringList{"--pid", QString::number(pid), "--exe", "main.exe"}));
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_end_to_end.moc"

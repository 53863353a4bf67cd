/*
 * Registers a new user or logs in an existing one from a two-page modal dialog, and ends by
 * writing an account record to disk. A button click checks the fields and starts a worker thread,
 * which makes one blocking POST and reports the outcome in one signal. A good reply must carry a
 * client id; the slot then builds a record that is saved, put in client_data and followed by
 * accept(). A login refused because of too many devices takes a detour: the user picks a device to
 * unbind and the login starts again with its id. Closing the dialog sets _finished, which the
 * worker slots test first, so a late reply changes nothing.
 */
#include "ui/register_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>

#include "core/api.h"
#include "core/client_config.h"
#include "core/http.h"
#include "core/hwid.h"
#include "core/paths.h"
#include "core/uploader.h"
#include "ui/app_gate.h"
#include "ui/message.h"
#include "ui/style.h"

namespace ui {
namespace {

// The wait happens in a worker's run(), so the window stays responsive for as long as it lasts.
constexpr int REQUEST_TIMEOUT_MS = 30000;
// The trailing line feed puts the transport's own error text on a separate line of the message.
const QString CONNECT_FAILED = QStringLiteral("Не удалось связаться с сервером.\n");
// White on this blue is faint in the light theme's brighter surroundings: there the face is the
// accent, on which white reads.
const QString BUTTON_STYLE_SHEET = QStringLiteral(
    "QPushButton { background: %1; color: white; padding: 8px 20px; border-radius: 6px; "
    "font-weight: bold; }QPushButton:hover { background: #2563eb; }");
// Objects at namespace scope in one source file are initialised in the order they are written, so
// the template must stay above the two sheets filled from it.
const QString BUTTON_STYLE = BUTTON_STYLE_SHEET.arg(QStringLiteral("#3b82f6"));
const QString BUTTON_STYLE_LIGHT = BUTTON_STYLE_SHEET.arg(COLOR_ACCENT_L);
// The link blue of the dark pages; on the light ones the accent's pressed shade, which reads there.
const QString LINK_COLOUR = QStringLiteral("#3b82f6");
const QString LINK_COLOUR_LIGHT = COLOR_ACCENT_PRESS_L;

// Asks for the theme at each call rather than once, so LinkLabel gets the new colour when it
// rewrites its markup after a theme change.
QString _link_colour() { return get_current_theme() == QLatin1String("light") ? LINK_COLOUR_LIGHT : LINK_COLOUR; }
const QString SAMPLE_PHONE = QStringLiteral("+7 (900) 123-45-67");

// A JSON value as text: a string as it is, anything else in its JSON form.
QString _text_of(const core::Json &v)
{
    // Dumping a string would wrap it in quotes and escape parts of it, which must not show in a
    // message or a greeting.
    if (v.is_string())
        return core::jstr(v);
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw.
    return QString::fromStdString(v.dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

// Blocks until the reply, an error or the timeout, so it is called from the workers' run() and not
// from the dialog.
core::http::Response _post(const QString &path, const core::Json &body)
{
    core::http::Request req;
    req.url = core::api_url(path);
    req.timeout_ms = REQUEST_TIMEOUT_MS;
    req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    const std::string text = body.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    return core::http::post(req, QByteArray::fromStdString(text));
}

// The service could not be reached or the request not sent, as opposed to a reply gone wrong.
bool _is_connect_failure(const core::http::Response &r)
{
    using core::http::ErrorKind;
    if (r.error == ErrorKind::Connect || r.error == ErrorKind::Tls)
        return true;
    // Lower case makes the word searches below ignore case, so "Connection" and "connect" both
    // match.
    const QString t = r.error_text.toLower();
    // A timeout counts as a failed connection just when its text points to connecting or name
    // lookup. One that struck while waiting for the reply does not, since the server may already
    // have handled the request.
    if (r.error == ErrorKind::Timeout)
        return t.contains(QLatin1String("connect")) || t.contains(QLatin1String("resolv"));
    return r.error == ErrorKind::Other && t.contains(QLatin1String("send"));
}

// Status 502 with the reason "Bad Gateway" gives "HTTP 502: Bad Gateway".
QString _http_code_reason(const core::http::Response &r) { return QStringLiteral("HTTP %1: %2").arg(r.status).arg(r.reason); }

// Parses a 2xx body; the parser's message on failure. A reply that is not an object reads as {}.
std::optional<core::Json> _parse_success(const QByteArray &body, QString *error)
{
    std::optional<core::Json> parsed = core::json_parse(body, error);
    if (!parsed)
        return std::nullopt;
    // A reply such as [] becomes {}, so the lookups by key that follow stay valid. The missing
    // client_id is then reported by the dialog's slot, not here.
    return parsed->is_object() ? std::move(*parsed) : core::Json::object();
}

// The error body as an object, or nothing when it is empty, not JSON or not an object.
std::optional<core::Json> _error_object(const QByteArray &body)
{
    std::optional<core::Json> parsed = core::json_parse(body);
    // The type is tested here because callers go straight on to look up "detail" by key.
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

// "detail" of an error object, else the whole body.
QString _detail_or_body(const core::Json &obj, const QByteArray &body)
{
    const auto it = obj.find("detail");
    // {"detail":"Busy"} gives Busy; a list or object under "detail" is shown as compact JSON;
    // {"error":"x"} has no such key, so the raw body is shown.
    return it != obj.end() ? _text_of(*it) : QString::fromUtf8(body);
}

// An exception while reading the id becomes an empty string, so the attempt goes on and the empty
// value ends up in the request or the record.
QString _safe_hwid()
{
    try {
        return core::get_hwid();
    } catch (...) {
        return {};
    }
}

// An empty result here turns into JSON null in LoginWorker::body().
QString _safe_hostname()
{
    try {
        return core::get_hostname();
    } catch (...) {
        return {};
    }
}

// Only a client id in UUID form names an account; anything else counts as none.
std::optional<QString> _reply_client_id(const core::Json &reply)
{
    // The type check comes before the conversion: a number or null under "client_id" counts as no
    // id.
    const auto it = reply.find("client_id");
    if (it == reply.end() || !it->is_string())
        return std::nullopt;
    const QString id = core::jstr(*it);
    if (!core::is_uuid_client_id(id))
        return std::nullopt;
    return id;
}

// A missing key gives "", but a key that is present with null gives null, so a caller that shows
// the value has to handle null itself.
core::Json _reply_text(const core::Json &reply, const char *key)
{
    const auto it = reply.find(key);
    return it != reply.end() ? *it : core::Json("");
}

// QString::size() counts UTF-16 units, in which a character outside the basic plane takes two.
// Counting code points makes the minimum lengths below mean characters.
int _code_points(const QString &s) { return int(s.toUcs4().size()); }

bool _full_match(const QString &pattern, const QString &text)
{
    // Anchoring makes the pattern cover the whole text instead of finding a match somewhere inside
    // it. With the Unicode option \s also accepts spaces such as the no-break space, which pasted
    // text often holds.
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern), QRegularExpression::UseUnicodePropertiesOption);
    return re.match(text).hasMatch();
}

QLabel *_title(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Starting from the application font keeps its family and changes just size and weight.
    QFont f = QApplication::font();
    f.setPointSize(16);
    f.setBold(true);
    label->setFont(f);
    // The application style sheet sets label fonts, which would override the font alone.
    label->setStyleSheet(QStringLiteral("font-size: 16pt; font-weight: bold;"));
    return label;
}

QLabel *_subtitle(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    // #666 is too faint on the dark page; the light one keeps it.
    set_theme_style_sheet(label, QStringLiteral("color: #929292; font-size: 12px;"),
                          QStringLiteral("color: #666; font-size: 12px;"));
    return label;
}

// A label of one link is one stop of the Tab key either way: the focus lands on the link itself,
// where a plain label would first take the focus with no link marked and need a second key.
class LinkLabel : public QLabel {
public:
    LinkLabel(const QString &target, const QString &text, QWidget *parent) : QLabel(parent), _target(target), _text(text)
    {
        // The label is still empty here, so the comparison in _show() finds a difference and
        // writes the first markup.
        _show();
    }

protected:
    // The link's colour is in its markup: a new theme writes it again.
    void changeEvent(QEvent *event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::StyleChange)
            _show();
    }

private:
    void _show()
    {
        // One arg() call with three strings fills the places in a single pass, so a percent sign
        // inside one of them is not taken for a placeholder. The strings go into the HTML
        // unescaped, so they must not contain markup characters.
        const QString html = QStringLiteral("<a href=\"%1\" style=\"color:%2;\">%3</a>").arg(_target, _link_colour(), _text);
        // The colour is part of the compared markup, so a theme switch passes this test, while a
        // style change that leaves the colour alone does not rebuild the text.
        if (QLabel::text() != html)
            setText(html);
    }

    QString _target, _text;

protected:
    void focusInEvent(QFocusEvent *event) override
    {
        QLabel::focusInEvent(event);
        // The qualified call runs QLabel's own step, which marks the link, and bypasses the
        // override below. Focus from a mouse click or from window activation is left as it is.
        if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
            QLabel::focusNextPrevChild(event->reason() == Qt::TabFocusReason);
    }
    // The label's single link is already marked on arrival, so the next Tab skips QLabel's search
    // for another link and moves straight to the neighbouring widget.
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }
};

QLabel *_link(const QString &target, const QString &text, QWidget *parent)
{
    auto *label = new LinkLabel(target, text, parent);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // The targets are plain words such as "login", not addresses. With external opening off, a
    // click or the Enter key emits linkActivated, which the pages connect to their own actions.
    label->setOpenExternalLinks(false);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QVBoxLayout *_page_layout(QWidget *page)
{
    auto *layout = new QVBoxLayout(page);
    // A narrower bottom margin lets the registration page fit a 768 px high screen.
    layout->setContentsMargins(24, 24, 24, 18);
    layout->setSpacing(10);
    return layout;
}

} // namespace

// ---- Workers -----------------------------------------------------------------------------------

RegisterWorker::RegisterWorker(const core::Json &payload_) : QThread(nullptr), payload(payload_)
{
    // finished_ok carries a Json from the worker thread to the dialog's thread. A queued signal
    // copies its arguments through the meta-type system, so the type has to be registered before
    // the first emit.
    qRegisterMetaType<core::Json>();
}

// Runs on the new thread and works from the payload copied in the constructor, so it touches no
// widget. The checks go from transport to status to body, and each failure returns after its
// signal, so one run emits one signal.
void RegisterWorker::run()
{
    const core::http::Response r = _post(QStringLiteral("/api/register"), payload);
    if (!r.transport_ok()) {
        if (_is_connect_failure(r))
            Q_EMIT finished_err(CONNECT_FAILED + r.error_text);
        else
            Q_EMIT finished_err(QStringLiteral("Ошибка: ") + r.error_text);
        return;
    }
    // Any 2xx status counts as success, so 201 is as good as 200.
    if (r.status < 200 || r.status > 299) {
        const std::optional<core::Json> obj = _error_object(r.body);
        // A 400 with {"detail":"Phone taken"} shows that text, while a 502 with an HTML page has
        // no JSON object and shows the status line instead.
        const QString m = obj ? _detail_or_body(*obj, r.body) : _http_code_reason(r);
        Q_EMIT finished_err(QStringLiteral("Ошибка сервера: ") + m);
        return;
    }
    QString error;
    const std::optional<core::Json> reply = _parse_success(r.body, &error);
    if (!reply) {
        Q_EMIT finished_err(QStringLiteral("Ошибка: ") + error);
        return;
    }
    Q_EMIT finished_ok(*reply);
}

LoginWorker::LoginWorker(const QString &phone_, const QString &password_, const QString &hwid_, const QString &hostname_,
                         const QString &unbind_hwid_)
    : QThread(nullptr), phone(phone_), password(password_), hwid(hwid_), hostname(hostname_), unbind_hwid(unbind_hwid_)
{
    qRegisterMetaType<core::Json>();
}

core::Json LoginWorker::body() const
{
    core::Json b = core::Json::object();
    // The phone is trimmed but the password goes out exactly as typed, since spaces may belong to
    // it.
    b["phone"] = core::s8(phone.trimmed());
    b["password"] = core::s8(password);
    b["hwid"] = core::s8(hwid);
    b["hostname"] = hostname.isEmpty() ? core::Json(nullptr) : core::Json(core::s8(hostname));
    // Empty on a first attempt; on a repeat it holds the id of the device the user chose to give
    // up.
    b["unbind_hwid"] = core::s8(unbind_hwid);
    return b;
}

void LoginWorker::run()
{
    const core::http::Response r = _post(QStringLiteral("/api/login"), body());
    if (!r.transport_ok()) {
        if (_is_connect_failure(r))
            Q_EMIT finished_err(CONNECT_FAILED + r.error_text);
        else
            Q_EMIT finished_err(QStringLiteral("Ошибка: ") + r.error_text);
        return;
    }
    // Handled ahead of the general status check because a 403 may carry the list of bound devices,
    // which leads to a choice for the user and not to an error box.
    if (r.status == 403) {
        const std::optional<core::Json> obj = _error_object(r.body);
        if (!obj) {
            Q_EMIT finished_err(_http_code_reason(r));
            return;
        }
        const auto d = obj->find("detail");
        if (d != obj->end()) {
            // An empty result means that "detail" is something other than a device list, and the
            // code falls through to treat it as an ordinary refusal.
            if (const std::optional<core::Json> list = core::hwid_limit_list(*d)) {
                Q_EMIT finished_hwid_limit(*list);
                return;
            }
        }
        core::Json m; // null when there is no detail
        // Both {"detail":{"message":"Blocked"}} and {"detail":"Blocked"} give Blocked. An object
        // without "message" leaves m null. When json_truthy turns the value down, the user sees
        // just "HTTP 403".
        if (d != obj->end())
            m = d->is_object() ? (d->contains("message") ? d->at("message") : core::Json()) : *d;
        Q_EMIT finished_err(core::json_truthy(m) ? _text_of(m) : QStringLiteral("HTTP %1").arg(r.status));
        return;
    }
    if (r.status < 200 || r.status > 299) {
        const std::optional<core::Json> obj = _error_object(r.body);
        Q_EMIT finished_err(obj ? _detail_or_body(*obj, r.body) : _http_code_reason(r));
        return;
    }
    QString error;
    const std::optional<core::Json> reply = _parse_success(r.body, &error);
    if (!reply) {
        Q_EMIT finished_err(QStringLiteral("Ошибка: ") + error);
        return;
    }
    Q_EMIT finished_ok(*reply);
}

DeviceEntries device_entries(const core::Json &hwids)
{
    DeviceEntries out;
    for (const core::Json &e : core::device_list(hwids)) {
        const auto host = e.find("hostname");
        // at() throws on a missing key, so this relies on core::device_list to return entries that
        // hold "hwid". The host name is optional and becomes an empty string when absent.
        out.append({core::jstr(e.at("hwid")), host != e.end() ? core::jstr(*host) : QString()});
    }
    return out;
}

// Keeps the ASCII digits and turns a leading 8 into 7: "8 (900) 123-45-67" becomes 89001234567 and
// then 79001234567, the same as "+7 (900) 123-45-67". The length is not checked here; "900
// 123-45-67" stays at ten digits and is turned down by _validate().
QString normalize_phone(const QString &typed)
{
    QString digits;
    for (const QChar c : typed)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);
    if (digits.startsWith(QLatin1Char('8')))
        digits[0] = QLatin1Char('7');
    return digits;
}

QString find_rules_file()
{
    // The order is the priority: the application's resource path, then an assets folder beside the
    // program, then the program's own folder. The first that is an existing file wins, and an
    // empty result means none was found.
    QStringList candidates{core::get_resource_path({QStringLiteral("assets"), QStringLiteral("rules.txt")})};
    // The canonical path resolves symbolic links, so a program started through a link still looks
    // beside the real executable.
    const QString exe_dir = QFileInfo(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath()).absolutePath();
    if (!exe_dir.isEmpty()) {
        candidates << QDir(exe_dir).filePath(QStringLiteral("assets/rules.txt"))
                   << QDir(exe_dir).filePath(QStringLiteral("rules.txt"));
    }
    for (const QString &path : candidates)
        if (QFileInfo(path).isFile())
            return path;
    return {};
}

// ---- Dialog ------------------------------------------------------------------------------------

RegisterDialog::RegisterDialog(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Vellumo"));
    setMinimumWidth(480);
    setModal(true);
    // Stays unset until a record has been saved, so a caller can tell a finished registration or
    // login from a cancelled one.
    client_data.reset();
    _build_ui();
}

void RegisterDialog::_build_ui()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack = new QStackedWidget(this);
    layout->addWidget(stack);
    // The order fixes the page numbers, 0 for registration and 1 for login, which the links at the
    // foot of the pages use. The pages are made without a parent, and the stack takes ownership of
    // them here.
    stack->addWidget(_build_register_page());
    stack->addWidget(_build_login_page());
    stack->setCurrentIndex(0);
}

QWidget *RegisterDialog::_build_register_page()
{
    auto *page = new QWidget();
    QVBoxLayout *layout = _page_layout(page);
    layout->addWidget(_title(QStringLiteral("Регистрация"), page));
    layout->addWidget(_subtitle(QStringLiteral("Заполните данные. Они будут привязаны к этому компьютеру."), page));
    layout->addSpacing(8);

    layout->addWidget(new QLabel(QStringLiteral("ФИО *"), page));
    fio_input = new QLineEdit(page);
    fio_input->setPlaceholderText(QStringLiteral("Иванов Иван Иванович"));
    layout->addWidget(fio_input);

    layout->addWidget(new QLabel(QStringLiteral("Телефон *"), page));
    phone_input = new QLineEdit(page);
    phone_input->setPlaceholderText(SAMPLE_PHONE);
    layout->addWidget(phone_input);

    layout->addWidget(new QLabel(QStringLiteral("Email *"), page));
    email_input = new QLineEdit(page);
    email_input->setPlaceholderText(QStringLiteral("name@example.ru"));
    layout->addWidget(email_input);

    layout->addWidget(new QLabel(QStringLiteral("Адрес для доставки *"), page));
    address_input = new QTextEdit(page);
    // Pasted text loses its formatting, which fits the plain text that is read back later.
    address_input->setAcceptRichText(false);
    address_input->setFixedHeight(70);
    // A line feed is the most an address needs; Tab moves on to the password, as in every field.
    address_input->setTabChangesFocus(true);
    layout->addWidget(address_input);

    layout->addWidget(new QLabel(QStringLiteral("Пароль *"), page));
    password_input = new QLineEdit(page);
    password_input->setEchoMode(QLineEdit::Password);
    password_input->setPlaceholderText(QStringLiteral("Минимум 6 символов"));
    layout->addWidget(password_input);

    layout->addWidget(new QLabel(QStringLiteral("Повторите пароль *"), page));
    password2_input = new QLineEdit(page);
    password2_input->setEchoMode(QLineEdit::Password);
    layout->addWidget(password2_input);
    layout->addSpacing(8);

    rules_checkbox = new QCheckBox(QStringLiteral("Я ознакомлен(а) с правилами сервиса"), page);
    rules_checkbox->setChecked(false);
    layout->addWidget(rules_checkbox);

    auto *rules_link = new QPushButton(QStringLiteral("📄 Правила сервиса"), page);
    rules_link->setFlat(true);
    const QString link_sheet = QStringLiteral(
        "QPushButton { background: transparent; color: %1; border: none; text-decoration: underline; "
        "text-align: left; padding: 0; font-size: 12px; }QPushButton:hover { color: #2563eb; }");
    set_theme_style_sheet(rules_link, link_sheet.arg(LINK_COLOUR), link_sheet.arg(LINK_COLOUR_LIGHT));
    rules_link->setCursor(Qt::PointingHandCursor);
    // Push buttons in a dialog are auto-default, so without this the Enter key could open the
    // rules when the focus is on this link-like button.
    rules_link->setAutoDefault(false);
    connect(rules_link, &QPushButton::clicked, this, &RegisterDialog::_show_rules);
    layout->addWidget(rules_link);
    layout->addSpacing(8);

    btn_register = new QPushButton(QStringLiteral("Зарегистрироваться"), page);
    btn_register->setDefault(true);
    set_theme_style_sheet(btn_register, BUTTON_STYLE, BUTTON_STYLE_LIGHT);
    connect(btn_register, &QPushButton::clicked, this, &RegisterDialog::_do_register);
    layout->addWidget(btn_register);

    QLabel *link = _link(QStringLiteral("login"), QStringLiteral("Уже есть аккаунт? Войти"), page);
    // Switching pages clears nothing, so text typed on either page is still there on return.
    connect(link, &QLabel::linkActivated, this, [this](const QString &) { stack->setCurrentIndex(1); });
    layout->addWidget(link);
    return page;
}

QWidget *RegisterDialog::_build_login_page()
{
    auto *page = new QWidget();
    QVBoxLayout *layout = _page_layout(page);
    layout->addWidget(_title(QStringLiteral("Вход"), page));
    layout->addWidget(_subtitle(QStringLiteral("Введите телефон и пароль, указанные при регистрации."), page));
    layout->addSpacing(8);

    layout->addWidget(new QLabel(QStringLiteral("Телефон"), page));
    login_phone = new QLineEdit(page);
    login_phone->setPlaceholderText(SAMPLE_PHONE);
    layout->addWidget(login_phone);

    layout->addWidget(new QLabel(QStringLiteral("Пароль"), page));
    login_password = new QLineEdit(page);
    login_password->setEchoMode(QLineEdit::Password);
    layout->addWidget(login_password);
    layout->addSpacing(8);

    btn_login = new QPushButton(QStringLiteral("Войти"), page);
    btn_login->setDefault(true);
    set_theme_style_sheet(btn_login, BUTTON_STYLE, BUTTON_STYLE_LIGHT);
    connect(btn_login, &QPushButton::clicked, this, &RegisterDialog::_do_login);
    layout->addWidget(btn_login);

    QLabel *forgot = _link(QStringLiteral("forgot"), QStringLiteral("Забыли пароль?"), page);
    connect(forgot, &QLabel::linkActivated, this, &RegisterDialog::_on_forgot);
    layout->addWidget(forgot);

    QLabel *back = _link(QStringLiteral("register"), QStringLiteral("Нет аккаунта? Зарегистрироваться"), page);
    connect(back, &QLabel::linkActivated, this, [this](const QString &) { stack->setCurrentIndex(0); });
    layout->addWidget(back);
    // The stack gives this page the registration page's height; the fields stay together on top.
    layout->addStretch(1);
    return page;
}

void RegisterDialog::done(int result)
{
    // accept(), reject() and closing the window all end up in done(), which makes it the one place
    // to record the end. The flag is set first because QDialog::done() emits signals, and their
    // receivers should already see the dialog as finished.
    _finished = true;
    QDialog::done(result);
}

// ---- Registration ------------------------------------------------------------------------------

QString RegisterDialog::_validate() const
{
    // Checks run in the order of the fields on the page and stop at the first problem, so the user
    // gets one message at a time; an empty result means valid. Text fields are trimmed just as
    // _do_register() trims them, so what is checked is what is sent. Passwords are compared
    // untrimmed.
    const QString fio = fio_input->text().trimmed();
    const QString phone = phone_input->text().trimmed();
    const QString email = email_input->text().trimmed();
    const QString address = address_input->toPlainText().trimmed();
    const QString password = password_input->text();
    const QString password2 = password2_input->text();

    if (fio.isEmpty() || _code_points(fio) < 3)
        return QStringLiteral("Введите ФИО (минимум 3 символа)");
    // Ё and ё lie outside the А-я range in Unicode and have to be listed separately. Latin letters
    // that look Russian are turned down.
    if (!_full_match(QStringLiteral("[А-Яа-яЁё\\s\\-]+"), fio))
        return QStringLiteral("ФИО: только русские буквы, пробел и дефис");
    if (phone.isEmpty())
        return QStringLiteral("Введите телефон");
    const QString digits = normalize_phone(phone);
    // An entry starting with 8 passes, as normalize_phone() has already changed it to 7.
    if (digits.size() != 11 || !digits.startsWith(QLatin1Char('7')))
        return QStringLiteral("Телефон: формат +7XXXXXXXXXX (10 цифр после +7)");
    if (email.isEmpty())
        return QStringLiteral("Введите email");
    if (!_full_match(QStringLiteral("[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}"), email))
        return QStringLiteral("Email: формат name@example.ru");
    if (address.isEmpty() || _code_points(address) < 5)
        return QStringLiteral("Введите адрес для доставки");
    // The field has several lines, and \s lets their line breaks through along with spaces.
    if (!_full_match(QStringLiteral("[А-Яа-яЁё0-9\\s,\\.\\-/]+"), address))
        return QStringLiteral("Адрес: только русские буквы, цифры, пробел, запятая, точка, дефис, дробь");
    if (_code_points(password) < 6)
        return QStringLiteral("Пароль должен быть минимум 6 символов");
    if (password != password2)
        return QStringLiteral("Пароли не совпадают");
    if (!rules_checkbox->isChecked())
        return QStringLiteral("Ознакомьтесь с правилами сервиса (поставьте галочку).");
    return {};
}

void RegisterDialog::_do_register()
{
    const QString problem = _validate();
    if (!problem.isEmpty()) {
        show_warning(this, QStringLiteral("Проверьте данные"), problem);
        return;
    }
    core::Json payload = core::Json::object();
    payload["fio"] = core::s8(fio_input->text().trimmed());
    // The number goes out in one form however it was typed: "8 900 123-45-67" is sent as
    // "+79001234567".
    payload["phone"] = core::s8(QStringLiteral("+") + normalize_phone(phone_input->text().trimmed()));
    payload["email"] = core::s8(email_input->text().trimmed());
    payload["address"] = core::s8(address_input->toPlainText().trimmed());
    payload["hwid"] = core::s8(_safe_hwid());
    payload["password"] = core::s8(password_input->text());

    // Stays disabled until _end_attempt(), so a second click cannot start another request while
    // one is under way.
    btn_register->setEnabled(false);
    btn_register->setText(QStringLiteral("Отправка..."));

    // The slots are connected before start(); a request that failed at once could otherwise emit
    // its signal with nobody listening.
    worker.set(new RegisterWorker(payload));
    worker.deliver(&RegisterWorker::finished_ok, this, &RegisterDialog::_on_register_success);
    worker.deliver(&RegisterWorker::finished_err, this, &RegisterDialog::_on_register_error);
    worker.start();
}

void RegisterDialog::_on_register_success(const core::Json &reply)
{
    // The error slot is passed along so that the shared helper restores this page's button and
    // uses this page's title.
    const std::optional<QString> client_id = _awaited_client_id(reply, &RegisterDialog::_on_register_error);
    if (!client_id)
        return;
    core::Json record = core::Json::object();
    record["client_id"] = core::s8(*client_id);
    record["fio"] = core::s8(fio_input->text().trimmed());
    record["phone"] = core::s8(phone_input->text().trimmed());
    record["email"] = core::s8(email_input->text().trimmed());
    record["address"] = core::s8(address_input->toPlainText().trimmed());
    // The server sends this under "registered", but the record keeps it as "registered_at"; it is
    // "" when the reply leaves it out.
    record["registered_at"] = _reply_text(reply, "registered");
    record["hwid"] = core::s8(_safe_hwid());
    _accept_record(record, QStringLiteral("Регистрация завершена"),
                   QStringLiteral("Добро пожаловать, ") + _text_of(record["fio"]) + QStringLiteral("!"),
                   &RegisterDialog::_on_register_error);
}

std::optional<QString> RegisterDialog::_awaited_client_id(const core::Json &reply,
                                                          void (RegisterDialog::*fail)(const QString &))
{
    // Tested before the id, so a reply to a closed dialog produces neither a message nor a record.
    // An empty result tells the caller to stop in both cases: any error has already been shown.
    if (_finished)
        return std::nullopt;
    const std::optional<QString> client_id = _reply_client_id(reply);
    if (!client_id)
        (this->*fail)(QStringLiteral("Сервер не вернул client_id"));
    return client_id;
}

void RegisterDialog::_accept_record(const core::Json &record, const QString &title, const QString &greeting,
                                    void (RegisterDialog::*fail)(const QString &))
{
    // Saving comes first: if it fails, client_data stays unset and the dialog stays open for
    // another try. The greeting is shown before accept(), while this dialog can still serve as its
    // parent.
    if (!core::save_client_data(record)) {
        (this->*fail)(QStringLiteral("Не удалось сохранить данные на диск"));
        return;
    }
    client_data = record;
    show_info(this, title, greeting);
    accept();
}

void RegisterDialog::_end_attempt(QPushButton *button, const QString &label, const QString &title, const QString &message)
{
    // The button is ready again before the message appears. The label passed in must match the one
    // the page was built with, since the text was replaced while the request ran.
    button->setEnabled(true);
    button->setText(label);
    show_error(this, title, message);
}

void RegisterDialog::_on_register_error(const QString &message)
{
    if (_finished)
        return;
    _end_attempt(btn_register, QStringLiteral("Зарегистрироваться"), QStringLiteral("Ошибка регистрации"), message);
}

void RegisterDialog::_show_rules()
{
    const QString path = find_rules_file();
    if (path.isEmpty()) {
        show_warning(this, QStringLiteral("Правила сервиса"), QStringLiteral("Файл правил не найден (assets/rules.txt)."));
        return;
    }
    // Hands the file to the desktop's default program for its type, so the dialog shows no text
    // itself.
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// ---- Login -------------------------------------------------------------------------------------

void RegisterDialog::_do_login()
{
    const QString phone = login_phone->text().trimmed();
    const QString password = login_password->text();
    // Looser than registration: any five characters pass, and it is left to the server to decide
    // whether they name an account.
    if (phone.isEmpty() || _code_points(phone) < 5) {
        show_warning(this, QStringLiteral("Проверьте данные"), QStringLiteral("Введите телефон"));
        return;
    }
    if (password.isEmpty()) {
        show_warning(this, QStringLiteral("Проверьте данные"), QStringLiteral("Введите пароль"));
        return;
    }
    // The empty id means that no device is to be unbound.
    _start_login({});
}

// Serves both the first attempt and the repeat after a device was chosen. The fields are read here
// on the dialog's thread and handed over as strings, so the worker needs no widget.
void RegisterDialog::_start_login(const QString &unbind_hwid)
{
    const QString hwid = _safe_hwid();
    const QString hostname = _safe_hostname();
    btn_login->setEnabled(false);
    btn_login->setText(QStringLiteral("Вход..."));

    login_worker.set(new LoginWorker(login_phone->text().trimmed(), login_password->text(), hwid, hostname, unbind_hwid));
    login_worker.deliver(&LoginWorker::finished_ok, this, &RegisterDialog::_on_login_success);
    login_worker.deliver(&LoginWorker::finished_err, this, &RegisterDialog::_on_login_error);
    login_worker.deliver(&LoginWorker::finished_hwid_limit, this, &RegisterDialog::_on_login_hwid_limit);
    login_worker.start();
}

void RegisterDialog::_on_login_success(const core::Json &reply)
{
    const std::optional<QString> client_id = _awaited_client_id(reply, &RegisterDialog::_on_login_error);
    if (!client_id)
        return;
    core::Json record = core::Json::object();
    record["client_id"] = core::s8(*client_id);
    record["fio"] = _reply_text(reply, "fio");
    record["phone"] = core::s8(login_phone->text().trimmed());
    record["email"] = _reply_text(reply, "email");
    // This page does not ask for an address or a date, so both stay empty. The record still has
    // the same keys as one from registration.
    record["address"] = "";
    record["registered_at"] = "";
    record["hwid"] = core::s8(_safe_hwid());
    const core::Json &fio = record["fio"];
    _accept_record(record, QStringLiteral("Вход выполнен"),
                   QStringLiteral("С возвращением, ") + (fio.is_null() ? QString() : _text_of(fio)) + QStringLiteral("!"),
                   &RegisterDialog::_on_login_error);
}

void RegisterDialog::_on_login_error(const QString &message)
{
    if (_finished)
        return;
    _end_attempt(btn_login, QStringLiteral("Войти"), QStringLiteral("Ошибка входа"), message);
}

void RegisterDialog::_on_login_hwid_limit(const core::Json &hwids)
{
    if (_finished)
        return;
    // The button is restored directly and not through _end_attempt(), which would also show an
    // error box; the user gets a choice here instead.
    btn_login->setEnabled(true);
    btn_login->setText(QStringLiteral("Войти"));

    HwidLimitDialog dialog(device_entries(hwids));
    const int result = exec_dialog(dialog);
    // Cancelling, or accepting without a device, leaves the login page ready for another try. An
    // empty id must not go on, as it would repeat the plain login that was just refused.
    if (result != QDialog::Accepted || !dialog.selected_hwid || dialog.selected_hwid->isEmpty())
        return;
    // exec_dialog() runs its own event loop, so the check at the top of this slot may no longer
    // hold by the time it returns.
    if (_finished) // the account dialog was closed behind the device dialog
        return;
    // If the server answers with a device list again, this slot runs again and offers a new
    // choice.
    _start_login(*dialog.selected_hwid);
}

void RegisterDialog::_on_forgot(const QString &)
{
    // No request is made: the user is given a phone number to call. The link target passed in is
    // not needed, as this slot serves one link.
    show_info(this, QStringLiteral("Восстановление пароля"),
              QStringLiteral("Для восстановления пароля свяжитесь с администратором:\n\n📞 ") + ADMIN_CONTACT_PHONE);
}

} // namespace ui

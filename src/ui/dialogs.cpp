/*
 * Builds three modal dialogs in code and turns user input into results for their callers. The
 * helpers at the top create unparented labels and buttons, which pass to the dialog once they are
 * added to its layout. The device choice runs from radio button ids through _do_unbind to
 * selected_hwid, so a caller reads that field after the dialog is accepted. The progress dialog
 * works the other way round: its owner pushes numbers and texts in, and attempts by the user to
 * close it are dropped.
 */
#include "ui/dialogs.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>

#include "ui/style.h"

namespace ui {
namespace {
// Constructing the layout with the dialog installs it there, so each widget added later is
// reparented to the dialog and deleted with it.
QVBoxLayout *_dialog_layout(QDialog *dialog)
{
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(28, 28, 28, 24);
    layout->setSpacing(16);
    return layout;
}

// Plain text is forced because a QLabel otherwise guesses the format, and a text that looks like
// HTML, such as a version string with tags, would be rendered as markup.
QLabel *_header_label(const QString &text, int point_size)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    set_heading_font(label, point_size);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// The text colours are drawn for the dark dialog; the light one gets the light palette's
// secondary text in their place, the rest of the style unchanged.
QLabel *_text_label(const QString &text, const QString &colour, const QString &style)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    set_theme_style_sheet(label, QStringLiteral("color: ") + colour + QStringLiteral("; ") + style,
                          QStringLiteral("color: ") + COLOR_TEXT_DIM_L + QStringLiteral("; ") + style);
    return label;
}

// The class property exists for style sheet selectors. It is set before the button is first shown,
// since Qt does not re-evaluate such selectors by itself when a dynamic property changes later.
QPushButton *_button(const QString &text, int min_width, bool primary)
{
    auto *button = new QPushButton(text);
    button->setMinimumHeight(36);
    button->setMinimumWidth(min_width);
    if (primary)
        button->setProperty("class", QStringLiteral("primary"));
    return button;
}
} // namespace

// Cuts only what gets shorter by it: 14 characters are shown whole, while the 15 of
// "ABCDEF123456789" become the 13 of "ABCDEF…456789". The result is for display and cannot
// identify a device.
QString mask_hwid(const QString &hwid)
{
    if (hwid.isEmpty())
        return QStringLiteral("—");
    if (hwid.size() > 14)
        return hwid.left(6) + QStringLiteral("…") + hwid.right(6);
    return hwid;
}

// ---------------------------------------------------------------- HwidLimitDialog

HwidLimitDialog::HwidLimitDialog(const DeviceEntries &hwids, QWidget *parent) : QDialog(parent), _hwids(hwids)
{
    setWindowTitle(QStringLiteral("Лимит компьютеров"));
    setMinimumWidth(520);
    setModal(true);

    QVBoxLayout *layout = _dialog_layout(this);
    layout->addWidget(_header_label(QStringLiteral("⚠️  Достигнут лимит 3 компьютера"), 14));
    layout->addWidget(
        _text_label(QStringLiteral("К этому аккаунту уже привязаны 3 компьютера.\nВыберите ОДИН, который нужно отвязать:"),
                    QStringLiteral("#d0d0d0"), QStringLiteral("font-size: 11pt;")));

    _group = new QButtonGroup(this);
    const QString radio_style = QStringLiteral("QRadioButton {\n"
                                               "    background: #252525; color: #f0f0f0;\n"
                                               "    padding: 8px 12px; border-radius: 4px;\n"
                                               "    border: 1px solid #3a3a3a; font-size: 10pt;\n"
                                               "}\n"
                                               "QRadioButton:checked {\n"
                                               "    border: 1px solid #3b82f6;\n"
                                               "    background: #1e3a5f;\n"
                                               "}\n");
    // Counts from 1 so that one number serves as the visible position and as the button id; entry
    // i sits at index i - 1. An empty list gives a dialog without radio buttons, which _do_unbind
    // handles.
    for (int i = 1; i <= _hwids.size(); ++i) {
        const DeviceEntry &entry = _hwids.at(i - 1);
        // The three values go into one arg() call on the next lines, which substitutes them in a
        // single pass, so a host name containing "%3" is not expanded again.
        const QString host = entry.second.isEmpty() ? QStringLiteral("Компьютер") : entry.second;
        // A button takes "&" as its shortcut marker; a host name from the service must show as typed.
        QString label = QStringLiteral("%1. %2  (%3)").arg(QString::number(i), host, mask_hwid(entry.first));
        label.replace(QLatin1Char('&'), QStringLiteral("&&"));
        auto *radio = new QRadioButton(label);
        radio->setStyleSheet(radio_style);
        // Preselecting the first entry means that a non-empty list has a checked button from the
        // start, and the exclusive group keeps it that way.
        if (i == 1)
            radio->setChecked(true);
        // The explicit id is what checkedId() returns later. The group does not own the button;
        // the layout hands it to the dialog.
        _group->addButton(radio, i);
        _radios.append(radio);
        layout->addWidget(radio);
    }
    layout->addSpacing(8);

    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    row->addStretch();
    btn_cancel = _button(QStringLiteral("Отмена"), 120, false);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(btn_cancel);
    btn_unbind = _button(QStringLiteral("Отвязать выбранное"), 220, true);
    connect(btn_unbind, &QPushButton::clicked, this, &HwidLimitDialog::_do_unbind);
    row->addWidget(btn_unbind);
    row->addStretch();
    layout->addLayout(row);
}

// Translates the checked id back into the full identifier, not the masked one on the label. The
// result is stored before accept(), so it is already there when exec() returns or accepted is
// emitted.
void HwidLimitDialog::_do_unbind()
{
    const int id = _group->checkedId();
    // checkedId() is -1 when nothing is checked, as with an empty list; that ends like a cancel,
    // with selected_hwid unset.
    if (id < 1 || id > _hwids.size()) {
        reject();
        return;
    }
    selected_hwid = _hwids.at(id - 1).first;
    accept();
}

// ---------------------------------------------------------------- HwidMismatchDialog

HwidMismatchDialog::HwidMismatchDialog(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Ошибка привязки"));
    setMinimumWidth(480);
    setModal(true);

    QVBoxLayout *layout = _dialog_layout(this);
    // Sized to the wrapped text at the width it gets, so its last line is never cut.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(_header_label(QStringLiteral("⚠️  Дорогой друг!"), 14));
    layout->addWidget(
        _text_label(QStringLiteral("Похоже, у нас возникли сложности.\nВероятно, ты реконструировал свой компьютер.\n\n"
                                   "Позвони администратору, чтобы перепривязать приложение\nк твоей обновлённой машине."),
                    QStringLiteral("#d0d0d0"), QStringLiteral("font-size: 11pt; line-height: 1.5;")));
    layout->addSpacing(8);

    contact_label = _header_label(QStringLiteral("📞  ") + ADMIN_CONTACT_PHONE, 14);
    set_heading_font(contact_label, 14,
                     QStringLiteral("color: #2b8aff; padding: 12px; background: #252525; border-radius: 6px; "
                                    "border: 1px solid #3a3a3a;"));
    // Makes the number selectable with the mouse, so it can be copied; a label's text is not
    // selectable by default.
    contact_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(contact_label);
    layout->addSpacing(8);

    auto *row = new QHBoxLayout;
    row->addStretch();
    btn_close = _button(QStringLiteral("Закрыть"), 120, true);
    connect(btn_close, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(btn_close);
    row->addStretch();
    layout->addLayout(row);
}

// ---------------------------------------------------------------- UpdateProgressDialog

UpdateProgressDialog::UpdateProgressDialog(const QString &version, QWidget *parent, bool mandatory_)
    : QDialog(parent), mandatory(mandatory_)
{
    setWindowTitle(mandatory ? QStringLiteral("Критическое обновление") : QStringLiteral("Обновление"));
    setMinimumWidth(440);
    setModal(true);
    // Replaces the whole set of window flags: with CustomizeWindowHint only the hints named here
    // apply, so the title bar comes without a close button. Qt hides a visible window when its
    // flags change, so this belongs before the first show.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    QVBoxLayout *layout = _dialog_layout(this);
    // The version comes from the service and is shown as plain text.
    header = _header_label((mandatory ? QStringLiteral("⚠️  Критическое обновление до версии ")
                                      : QStringLiteral("🚀  Обновление до версии "))
                               + version,
                           13);
    layout->addWidget(header);
    layout->addWidget(
        _text_label(mandatory ? QStringLiteral("Критическое обновление. Не закрывайте приложение.\n"
                                               "После завершения оно автоматически перезапустится.")
                              : QStringLiteral("Приложение обновляется.\nПосле завершения оно автоматически перезапустится."),
                    QStringLiteral("#999999"), QStringLiteral("font-size: 10pt;")));
    layout->addSpacing(10);

    progress = new QProgressBar;
    // The bar counts in percent, not bytes, because its values are int while the byte counts are
    // 64-bit.
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setFixedHeight(24);
    progress->setTextVisible(true);
    layout->addWidget(progress);

    status = new QLabel(QStringLiteral("Подготовка..."));
    status->setTextFormat(Qt::PlainText);
    status->setAlignment(Qt::AlignCenter);
    set_theme_style_sheet(status, QStringLiteral("color: #d0d0d0; font-size: 10pt;"),
                          QStringLiteral("color: ") + COLOR_TEXT_DIM_L + QStringLiteral("; font-size: 10pt;"));
    layout->addWidget(status);
}

// For 52428800 of 209715200 bytes the bar goes to 25 and the text reads "50.0 / 200.0 МБ (25%)". A
// megabyte here is 1048576 bytes. With an unknown total the early return leaves both the bar and
// the last text as they were.
void UpdateProgressDialog::set_progress(qint64 done, qint64 total)
{
    if (total <= 0)
        return;
    // Whole-number arithmetic on 64-bit counts: exact truncation, no overflow for multi-GB packages.
    const qint64 pct = done * 100 / total;
    // The clamp only keeps the cast to int well defined. QProgressBar ignores values outside its 0
    // to 100 range, so with more bytes done than the total the bar stays put while the text shows
    // the real figure.
    progress->setValue(int(std::clamp<qint64>(pct, INT_MIN, INT_MAX)));
    const double done_mb = double(done) / 1048576.0;
    const double total_mb = double(total) / 1048576.0;
    status->setText(QStringLiteral("Загрузка: %1 / %2 МБ (%3%)")
                        .arg(QString::number(done_mb, 'f', 1), QString::number(total_mb, 'f', 1), QString::number(pct)));
}

// Shares its label with set_progress, so the last call of either wins; the bar keeps its value.
void UpdateProgressDialog::set_status(const QString &text) { status->setText(text); }

// Escape lands here; the update must not be interrupted, so only the flow's hide() removes it.
void UpdateProgressDialog::reject() {}

// Covers close requests from the window system, such as Alt+F4, and also makes close() called from
// code return false. hide() sends no close event, which is why it still works.
void UpdateProgressDialog::closeEvent(QCloseEvent *event) { event->ignore(); }

} // namespace ui

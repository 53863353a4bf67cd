/*
 * Runs the photo book tab: chosen JPEGs are copied into a work folder, numbered if their names
 * need it, renamed there by key presses into covers and spreads, and saved into the order as a
 * batch. Control moves by mode from idle through intake to a view, then to rename mode and, after
 * finishing, back to the view. The folders, the rename state and the finished and prepared flags
 * are shared by these steps, and _save stores them, so they must be up to date before it is
 * called. Statistics and price are counted from the file names in the work folder. Buttons,
 * shortcuts and keys run through _guarded.
 */
#include "ui/rename_tab.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QSet>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/book_pages.h"
#include "core/log.h"
#include "core/order_batch.h"
#include "core/order_folder.h"
#include "core/order_manifest.h"
#include "core/photo_prices.h"
#include "core/prices.h"
#include "core/session.h"
#include "core/settings.h"
#include "platform/layout_keys.h"
#include "ui/animated_widgets.h"
#include "ui/add_alert.h"
#include "ui/app_gate.h"
#include "ui/file_dialog.h"
#include "ui/fit.h"
#include "ui/floating_bar.h"
#include "ui/icons.h"
#include "ui/main_window.h"
#include "ui/message.h"
#include "ui/photo_delegate.h"
#include "ui/style.h"
#include "ui/tab_ui.h"

namespace ui {

namespace {

// Bytes in one binary gigabyte (2 to the power of 30), the unit of the sizes shown in the order
// limit messages.
constexpr double GIB = 1073741824.0;

QString _name_of(const QString &path) { return QFileInfo(path).fileName(); }

// Formats a byte count with a fixed number of decimals: 1610612736 bytes give "1.5" with one
// decimal and "1.50" with two. The limit is shown with one decimal, the order and batch sizes with
// two.
QString _gb(qint64 bytes, int decimals) { return QString::number(double(bytes) / GIB, 'f', decimals); }

QString _bool_text(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

bool _matches(const QRegularExpression &re, const QString &name) { return re.match(name).hasMatch(); }

// True for a non-empty string of decimal digits. The empty case needs its own answer because
// all_of is true for an empty range, and a file named ".jpg" has an empty stem that would
// otherwise pass for a number.
bool _is_digits(const QString &s)
{
    if (s.isEmpty())
        return false;
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c.isDigit(); });
}

// Name without its last extension ("1.2.jpg" gives "1.2").
QString _stem(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

// The last extension with its dot, in lower case: "A.JPG" gives ".jpg", and a name without a dot
// gives an empty string.
QString _ext_lower(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot).toLower();
}

// The JPEG files directly in folder (links to files count as files).
QFileInfoList _jpeg_entries(const QString &folder)
{
    QFileInfoList out;
    // Hidden and system entries are asked for so that such pages are found too. The system filter
    // can also bring in entries that are no regular files, which the isFile test below drops. The
    // listing is unsorted, so a caller that depends on order has to sort it.
    const QFileInfoList all = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                         QDir::NoSort);
    for (const QFileInfo &fi : all)
        if (fi.isFile() && core::is_valid_photo(fi.fileName()))
            out.append(fi);
    return out;
}

// Gives the text to show for an exception. The program's own types carry a QString message, which
// is used as it is; for other exceptions the bytes of what() are read as UTF-8. A new exception
// type with its own message() needs a branch here, or its what() text is shown instead.
QString _error_text(const std::exception &e)
{
    if (const auto *r = dynamic_cast<const core::RenameError *>(&e))
        return r->message();
    if (const auto *s = dynamic_cast<const core::SessionError *>(&e))
        return s->message();
    if (const auto *p = dynamic_cast<const core::PricesError *>(&e))
        return p->message();
    return QString::fromUtf8(e.what());
}

// True when path names an entry directly inside folder.
bool _directly_in(const QString &path, const QString &folder)
{
    if (path.isEmpty())
        return false;
    // Both sides are made absolute and cleaned before they are compared as text. With folder "/w",
    // the path "/w/1.jpg" passes, while "/w/sub/1.jpg" and "/w/../1.jpg" do not, because their
    // parents are "/w/sub" and "/". The file itself need not exist.
    return QDir::cleanPath(QFileInfo(path).absolutePath()) == QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

const QString SAVE_TAG = QStringLiteral("_save_session_to_order");

} // namespace

// The question of what to add next, held in a static member so that another chooser can be put in
// its place. _on_add_to_order takes an empty result as a cancelled question, and otherwise
// compares the text with the names of the tabs it can switch to.
RenameTab::AddChoiceFn RenameTab::add_choice = [](QWidget *parent) { return show_add_alert(parent); };

// ---- Construction ------------------------------------------------------------------------------

RenameTab::RenameTab(QWidget *parent) : BaseTab(parent)
{
    build();
    ui = std::make_unique<TabUI>(this);

    // The action is captured by value in the connected lambda, since the shortcut outlives this
    // constructor. Shortcuts are not switched off by mode: _save and _finish check the mode
    // themselves and return when they do not apply.
    auto add_shortcut = [this](const QKeySequence &seq, const std::function<void()> &fn) {
        auto *sc = new QShortcut(seq, this);
        connect(sc, &QShortcut::activated, this, [this, fn] { _guarded(fn); });
    };
    add_shortcut(QKeySequence(Qt::Key_Left), [this] { _move(-1); });
    add_shortcut(QKeySequence(Qt::Key_Right), [this] { _move(1); });
    add_shortcut(QKeySequence(Qt::Key_Up), [this] { _move(-1); });
    add_shortcut(QKeySequence(Qt::Key_Down), [this] { _move(1); });
    add_shortcut(QKeySequence(QStringLiteral("Ctrl+S")), [this] { _save(); });
    add_shortcut(QKeySequence(QStringLiteral("Ctrl+Return")), [this] { _finish(); });

    // Has to come last: it empties the model, writes to the labels and calls ui, so the widgets
    // and the TabUI object must exist by then.
    _reset_to_idle();
}

RenameTab::~RenameTab() = default;

// Picks the Russian noun form for a number. The last two digits are looked at first, because 11 to
// 19 take the "many" form whatever their last digit is: 12 gives many, while 22 gives few, 21
// gives one and 25 gives many. The sign is dropped, so a negative count works as well.
QString RenameTab::_plural(int n, const QString &one, const QString &few, const QString &many)
{
    const int m = std::abs(n % 100);
    if (m >= 11 && m <= 19)
        return many;
    const int last = m % 10;
    if (last == 1)
        return one;
    if (last >= 2 && last <= 4)
        return few;
    return many;
}

QString RenameTab::_build_hint_text()
{
    return QStringLiteral(
        "<div style='line-height: 1.6; font-size: 11pt;'><b>Пробел</b> &nbsp;&mdash;&nbsp; обложка<br><b>Z</b> "
        "&nbsp;&mdash;&nbsp; разворот<br><b>Q</b> &nbsp;&mdash;&nbsp; общий / виньетка<br><b>O</b> "
        "&nbsp;&mdash;&nbsp; размножить обложку<br><b>X</b> &nbsp;&mdash;&nbsp; откат</div>");
}

// Fills the start page shown while no job is loaded. The stretches of 13 above and 10 below put
// the block a little under the middle: of 230 spare pixels, 130 go above it and 100 below.
void RenameTab::_build_idle_content(QVBoxLayout *layout)
{
    layout->addStretch(13);
    auto *title = new QLabel(QStringLiteral("Фотокниги"));
    apply_label_class(title, QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto *hint_label = new QLabel(QStringLiteral("Выберите файлы для загрузки."));
    apply_label_class(hint_label, QStringLiteral("hint"));
    hint_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(hint_label);
    layout->addSpacing(16);

    idle_icon = new FolderPulseButton(0);
    idle_icon->setFixedSize(110, 110);
    idle_icon->setIcon(load_icon(QStringLiteral("folder_thin"), 96, QStringLiteral("#1473e6")));
    idle_icon->setIconSize(QSize(96, 96));
    idle_icon->setCursor(Qt::PointingHandCursor);
    idle_icon->setProperty("class", QStringLiteral("folderButton"));
    connect(idle_icon, &FolderPulseButton::clicked, this, [this] { _guarded([this] { _on_open_folder(); }); });
    layout->addWidget(idle_icon, 0, Qt::AlignCenter);

    auto *gap = new QWidget();
    gap->setFixedHeight(24);
    layout->addWidget(gap);
    layout->addStretch(10);
}

// Builds the option pane and the calculation pane in one splitter, with the statistics label under
// it. The combos stay empty here; _fill_options_combos loads them from the price list when a view
// with a calculation is entered.
void RenameTab::_build_options_zone()
{
    calc_splitter = new QSplitter(Qt::Horizontal);
    calc_splitter->setChildrenCollapsible(false);
    calc_splitter->setHandleWidth(6);

    opts_widget = new QWidget();
    auto *opts_layout = new QVBoxLayout(opts_widget);
    opts_layout->setContentsMargins(0, 0, 0, 0);
    opts_layout->setSpacing(6);
    auto *opts_title = new QLabel(QStringLiteral("Опции книги:"));
    apply_label_class(opts_title, QStringLiteral("hint"));
    opts_layout->addWidget(opts_title);

    auto *grid = new QGridLayout();
    grid->setSpacing(6);
    auto *format_label = new QLabel(QStringLiteral("Формат:"));
    apply_label_class(format_label, QStringLiteral("hint"));
    combo_format = new QComboBox();
    grid->addWidget(format_label, 0, 0);
    grid->addWidget(combo_format, 0, 1);
    combo_package = new QComboBox();
    grid->addWidget(new QLabel(QStringLiteral("Пакет:")), 1, 0);
    grid->addWidget(combo_package, 1, 1);
    combo_lamination = new QComboBox();
    grid->addWidget(new QLabel(QStringLiteral("Ламинация:")), 2, 0);
    grid->addWidget(combo_lamination, 2, 1);

    auto radio_row = [this](QRadioButton *&first, const QString &first_text, QRadioButton *&second, const QString &second_text,
                            QButtonGroup *&group) {
        first = new QRadioButton(first_text);
        second = new QRadioButton(second_text);
        // The explicit group keeps the two choices apart. Radio buttons with the same parent
        // widget exclude one another by default, so without groups the spread finish and the layer
        // thickness would act as one choice of four.
        group = new QButtonGroup(this);
        group->addButton(first);
        group->addButton(second);
        // Checked before the signals are connected, so the default choice causes no recalculation
        // while the pane is still being built. Later, one switch toggles both buttons of the pair,
        // and _on_options_changed then runs twice; it only recalculates, so the repeat changes
        // nothing.
        first->setChecked(true);
        connect(first, &QRadioButton::toggled, this, [this] { _guarded([this] { _on_options_changed(); }); });
        connect(second, &QRadioButton::toggled, this, [this] { _guarded([this] { _on_options_changed(); }); });
        auto *row = new QHBoxLayout();
        row->addWidget(first);
        row->addWidget(second);
        row->addStretch(1);
        return row;
    };
    grid->addWidget(new QLabel(QStringLiteral("Развороты:")), 3, 0);
    grid->addLayout(radio_row(rb_spread_matte, QStringLiteral("Мат"), rb_spread_glossy, QStringLiteral("Глянец"), spread_group),
                    3, 1);
    grid->addWidget(new QLabel(QStringLiteral("Прослойка:")), 4, 0);
    grid->addLayout(radio_row(rb_mat_1mm, QStringLiteral("1 мм"), rb_mat_05mm, QStringLiteral("0.5 мм"), mat_group), 4, 1);

    // Stays hidden until _update_live_calc counts more than 17 spreads in one book. The style
    // sheet selects by object name, so its padding and font size stay with this label.
    _thickness_warning_label = new QLabel(QString());
    _thickness_warning_label->setWordWrap(true);
    _thickness_warning_label->setObjectName(QStringLiteral("thicknessWarning"));
    _thickness_warning_label->setStyleSheet(QStringLiteral("QLabel#thicknessWarning { font-size: 9pt; padding: 4px 0; }"));
    _thickness_warning_label->hide();
    grid->addWidget(_thickness_warning_label, 5, 0, 1, 2);

    opts_layout->addLayout(grid);
    opts_layout->addStretch(1);

    calc_widget = new QWidget();
    auto *calc_layout = new QVBoxLayout(calc_widget);
    calc_layout->setContentsMargins(0, 0, 0, 0);
    calc_layout->setSpacing(6);
    auto *calc_title = new QLabel(QStringLiteral("Расчёт:"));
    apply_label_class(calc_title, QStringLiteral("hint"));
    calc_layout->addWidget(calc_title);
    calc_label = new QLabel();
    calc_label->setWordWrap(true);
    calc_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    apply_label_class(calc_label, QStringLiteral("stats"));
    calc_layout->addWidget(calc_label, 1);

    calc_splitter->addWidget(opts_widget);
    calc_splitter->addWidget(calc_widget);
    calc_splitter->setStretchFactor(0, 2);
    calc_splitter->setStretchFactor(1, 3);
    // In a narrow panel the calculation goes below the options, each pane as tall as its text.
    stack_when_narrow(calc_splitter);
    keep_height_for_width(opts_widget);
    keep_height_for_width(calc_widget);
    zone_calc_layout->addWidget(calc_splitter, 1);

    stats_label = new QLabel();
    stats_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    stats_label->setWordWrap(true);
    apply_label_class(stats_label, QStringLiteral("stats"));
    stats_label->hide();
    zone_calc_layout->addWidget(stats_label, 0);

    // Connected after the panes are built, because the handler reads the three combos and writes
    // to calc_label.
    for (QComboBox *combo : {combo_format, combo_package, combo_lamination})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { _guarded([this] { _on_options_changed(); }); });
}

// Creates the action buttons from a table whose order is their order on the bar. A button starts
// hidden, and its address is stored through slot, so the member pointers such as btn_sort are
// valid once this method has returned.
void RenameTab::_build_floating_buttons()
{
    struct ButtonDef {
        QPushButton **slot;
        const char *name;
        QString text;
        QIcon icon;
        QString cls;
        QString tip;
        std::function<void()> action;
    };
    const ButtonDef defs[] = {
        {&btn_sort, "btn_sort", QStringLiteral("  ⇅ Сортировка"), QIcon(), QStringLiteral("secondary"), QString(),
         [this] { _on_sort_clicked(); }},
        {&btn_rename, "btn_rename", QStringLiteral("  Имя"), icon_edit_white(), QStringLiteral("primary"),
         QStringLiteral("Переименовать"), [this] { _on_rename_clicked(); }},
        {&btn_finish, "btn_finish", QStringLiteral("  Проверить"), icon_check_white(), QStringLiteral("primary"),
         QStringLiteral("Просмотреть и проверить"), [this] { _finish(); }},
        {&btn_send, "btn_send", QStringLiteral("  Печать"), icon_send_white(), QStringLiteral("primary"),
         QStringLiteral("Отправить в печать"), [this] { _send_to_print(); }},
        {&btn_add, "btn_add", QStringLiteral("  ➕ Добавить"), QIcon(), QStringLiteral("primary"),
         QStringLiteral("Добавить в заказ"), [this] { _on_add_to_order(); }},
        {&btn_repeat, "btn_repeat", QStringLiteral("  Заново"), icon_rotate_dim(), QStringLiteral("tertiary"),
         QStringLiteral("Начать заново"), [this] { _restart(); }},
        {&btn_back, "btn_back", QStringLiteral("  ←"), QIcon(), QStringLiteral("tertiary"), QStringLiteral("Назад"),
         [this] { _on_back(); }},
    };
    for (const ButtonDef &s : defs) {
        auto *b = new QPushButton(s.text);
        b->setObjectName(QString::fromLatin1(s.name));
        if (!s.icon.isNull())
            b->setIcon(s.icon);
        if (!s.tip.isEmpty())
            b->setToolTip(s.tip);
        apply_button_class(b, s.cls);
        b->hide();
        // Copied out of the table because defs is a local array, gone when this method returns,
        // while the click handler lives as long as the button.
        const std::function<void()> action = s.action;
        connect(b, &QPushButton::clicked, this, [this, action] { _guarded(action); });
        floating_bar->addWidget(b);
        *s.slot = b;
    }
    floating_bar->add_handle();
}

// ---- Modes and session -------------------------------------------------------------------------

void RenameTab::_reset_to_idle()
{
    // A loading still reading the last job's pages has nothing left to show.
    _stop_thumbnail_loader();
    mode = MODE_IDLE;
    source_folder.reset();
    _selected_files.clear();
    _original_files.clear();
    target_folder.reset();
    state = core::RenameState();
    finished = false;
    prepared = false;
    next_row = 0;

    model->set_items({});
    _clear_preview(QStringLiteral("Превью"));
    stats_label->hide();
    stats_label->setText(QString());
    ui->apply_idle();
    _sort_mode = SORT_BY_BOOK;
}

void RenameTab::_setup_view_mode()
{
    mode = MODE_VIEW;
    ui->apply_view();
}

// Writes the session: both folders, the rename state and the two flags, under the current session
// id. Without a source and a target folder, or in a mode with nothing to keep, it returns
// silently, so callers need not check first. A failed write is shown as a warning and not thrown,
// and the caller's work goes on.
void RenameTab::_save()
{
    if (!source_folder || !target_folder)
        return;
    // The finished view saves too, so that a clone made there survives a take-up of the session.
    const bool savable = mode == MODE_RENAME || mode == MODE_PREPARED_VIEW || (mode == MODE_VIEW && finished);
    if (!savable)
        return;
    try {
        const QString sid = core::ensure_session_id();
        core::save_session(*source_folder, *target_folder, state.to_dict(), finished, prepared, sid);
    } catch (const std::exception &e) {
        show_warning(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось сохранить сессию:\n") + _error_text(e));
    }
}

// Shows photos as a flat list of tiles, taken from files when given and otherwise from the
// folder's listing. Both go through the same filter, so missing files and other types drop out. It
// does not change _selected_files or the mode.
void RenameTab::_load_files_from_folder(const QString &folder, const std::optional<QStringList> &files)
{
    _stop_thumbnail_loader();
    model->set_items({});
    QStringList paths;
    if (files) {
        paths = *files;
    } else {
        for (const QFileInfo &fi : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
            paths.append(fi.absoluteFilePath());
    }
    QStringList kept;
    for (const QString &p : paths)
        if (QFileInfo(p).isFile() && core::is_valid_photo(p))
            kept.append(p);
    // Ordered by core::sort_key and not by the listing. The sort is stable, so photos with equal
    // keys keep the order in which they came in.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const QString &a, const QString &b) { return core::sort_key(a) < core::sort_key(b); });
    TileItems items;
    for (const QString &p : kept) {
        TileItem item = TileItem::file(p, _name_of(p), true);
        items.append(item);
    }
    model->set_items(items);
    _start_thumbnail_loading(items);
}

// ---- Readiness and preparation -----------------------------------------------------------------

std::pair<bool, QStringList> RenameTab::_scan_filenames(const QStringList &files)
{
    QStringList problems;
    QStringList bad;
    for (const QString &f : files)
        if (!_matches(core::RENAMED_RE, _name_of(f)))
            bad.append(_name_of(f));
    if (!bad.isEmpty()) {
        // One line covers the badly named files and names the first three: with 8 such files it
        // shows three names and "и ещё 5".
        QString text = QString::number(bad.size()) + QStringLiteral(" файлов с неверными именами: ")
                       + bad.mid(0, 3).join(QStringLiteral(", "));
        if (bad.size() > 3)
            text += QStringLiteral(" и ещё ") + QString::number(bad.size() - 3);
        problems.append(text);
    }

    QSet<int> covers;
    QMap<int, QSet<int>> spreads;
    for (const QString &f : files) {
        const QRegularExpressionMatch m = core::RENAMED_RE.match(_name_of(f));
        if (!m.hasMatch())
            continue;
        const int book = core::digits_value(m.captured(1));
        const int page = core::digits_value(m.captured(2));
        // Book number 0 takes no part in the checks for covers and gaps, although its name matches
        // the scheme.
        if (book == 0)
            continue;
        // Page 0 is the cover and higher numbers are spreads. Both are kept in sets, so a number
        // that occurs twice counts once.
        if (page == 0)
            covers.insert(book);
        else
            spreads[book].insert(page);
    }
    // Joins the books that have a cover with those that have only spreads, so a book missing
    // either half is reported. The sort puts the messages in book order.
    QList<int> books = QList<int>(covers.begin(), covers.end());
    for (auto it = spreads.begin(); it != spreads.end(); ++it)
        if (!covers.contains(it.key()))
            books.append(it.key());
    std::sort(books.begin(), books.end());
    auto book_text = [](int b) { return QStringLiteral("Книга %1").arg(b, 3, 10, QLatin1Char('0')); };
    for (int b : books) {
        if (!covers.contains(b))
            problems.append(book_text(b) + QStringLiteral(": развороты без обложки"));
        else if (!spreads.contains(b) || spreads.value(b).isEmpty())
            problems.append(book_text(b) + QStringLiteral(": обложка без разворотов"));
    }
    for (auto it = spreads.begin(); it != spreads.end(); ++it) {
        const int highest = *std::max_element(it.value().begin(), it.value().end());
        // Looks for gaps up to the highest spread of the book: spreads 1, 2 and 4 report 03 as
        // missing. Spreads absent from the end cannot be noticed this way, since nothing in the
        // names says how many there should be.
        for (int s = 1; s <= highest; ++s)
            if (!it.value().contains(s))
                problems.append(book_text(it.key()) + QStringLiteral(": пропущен разворот ")
                                + QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0')));
    }
    return {problems.isEmpty(), problems};
}

// True as soon as one JPEG has a name made of digits alone: "12.jpg" counts, "12a.jpg" and
// "1.2.jpg" do not. A missing folder gives false, so the caller may pass an unset path.
bool RenameTab::_has_prepared_files(const std::optional<QString> &folder)
{
    if (!folder || !QFileInfo(*folder).isDir())
        return false;
    for (const QFileInfo &fi : _jpeg_entries(*folder))
        if (_is_digits(_stem(fi.fileName())))
            return true;
    return false;
}

// Numbers the pages in the work folder and starts a fresh rename state for them. It returns false,
// with the state untouched, when there is no source folder, no photo, no work folder, too large a
// batch or an error on the way. With silent set, only the closing message is left out; refusals
// and errors are still shown.
bool RenameTab::_prepare_folder(bool silent)
{
    if (!source_folder) {
        show_warning(this, QStringLiteral("Нет папки"), QStringLiteral("Сначала выберите папку с исходниками."));
        return false;
    }
    QStringList batch;
    // The batch serves the emptiness check, the size check and the length of the progress bar. The
    // numbering itself works on the target folder, so the pages have to be staged there before
    // this method is called.
    if (!_selected_files.isEmpty()) {
        for (const QString &p : _selected_files)
            if (QFileInfo(p).isFile() && core::is_valid_photo(p))
                batch.append(p);
    } else {
        for (const QFileInfo &fi : _jpeg_entries(*source_folder))
            batch.append(fi.absoluteFilePath());
    }
    if (batch.isEmpty()) {
        show_info(this, QStringLiteral("Пусто"), QStringLiteral("Нет JPG/JPEG файлов для работы."));
        return false;
    }
    qint64 total = 0;
    for (const QString &p : batch) {
        const QFileInfo fi(p);
        if (fi.isFile() && core::is_valid_photo(p))
            total += fi.size();
    }
    // Asked before any page is changed, so a refused batch leaves the work folder as it was.
    const core::SizeCheck chk = core::check_order_size_limit(total);
    if (!chk.ok) {
        show_warning(this, QStringLiteral("Лимит заказа"),
                     QStringLiteral("Партия превысит лимит ") + _gb(chk.limit, 1) + QStringLiteral(" ГБ.\n\nТекущий заказ: ")
                         + _gb(chk.current_size, 2) + QStringLiteral(" ГБ\nНовая партия: ") + _gb(total, 2)
                         + QStringLiteral(" ГБ\n\nОтправьте текущий заказ и создайте новый."));
        return false;
    }
    if (!target_folder)
        return false;

    // The loader reads the pages and the tiles hold their paths, so both are let go before the
    // folder is changed. Processing events lets the emptied view be painted before the work
    // starts.
    _stop_thumbnail_loader();
    model->set_items({});
    _clear_preview(QString());
    QCoreApplication::processEvents();

    QProgressDialog dialog(QStringLiteral("Подготовка папки..."), QString(), 0, int(batch.size()), this);
    dialog.setCancelButton(nullptr);
    dialog.setWindowTitle(QStringLiteral("Подготовка"));
    dialog.setWindowModality(Qt::WindowModal);
    // QProgressDialog normally waits before it appears; zero makes it show at once. It has no
    // cancel button, so the user is not offered a way to stop with half of the pages numbered.
    dialog.setMinimumDuration(0);
    dialog.setValue(0);

    int count = 0;
    try {
        count = core::prepare_folder(*target_folder, [&dialog](int done, int) { dialog.setValue(done); });
    } catch (const std::exception &e) {
        dialog.close();
        show_error(this, QStringLiteral("Ошибка"), _error_text(e));
        return false;
    }
    dialog.close();

    // The old state speaks of names that no longer exist, so it is replaced before the session is
    // written. The stored session is cleared first, and _save then writes a new one only in a mode
    // that keeps sessions: during intake, or in a view that is not finished, nothing is written.
    state = core::RenameState();
    finished = false;
    prepared = true;
    core::clear_session();
    _save();

    // The selection now has to point at the numbered pages in the work folder. _original_files
    // keeps the user's own choice, from which _restage_original_selection can start again.
    if (count > 0) {
        QStringList now;
        for (const QFileInfo &fi : _jpeg_entries(*target_folder))
            now.append(fi.absoluteFilePath());
        core::sort_natural(now);
        _selected_files = now;
    }
    if (!silent)
        show_info(this, QStringLiteral("Готово"), QStringLiteral("Подготовлено файлов: %1.").arg(count));
    _rebuild_view();
    return true;
}

// ---- Tiles -------------------------------------------------------------------------------------

TileItems RenameTab::_build_items()
{
    if (!source_folder)
        return {};
    // Width and column count are passed to the model before the tiles are built, because the
    // grouped layout is made for that number of columns. A rebuild after a change of width is
    // needed for the groups to fit again.
    const int width = view->viewport()->width();
    const int columns = columns_for_width(width);
    model->set_columns(columns);
    model->set_viewport_width(width);

    const bool copies = target_folder && !core::find_existing_copies(*target_folder).isEmpty();
    if ((mode == MODE_PREPARED_VIEW || finished) && target_folder) {
        model->set_mode(LAYOUT_GROUPED);
        return build_grouped_items(target_folder, state, width, columns, _sort_mode);
    }
    model->set_mode(LAYOUT_FLAT);
    if ((prepared || copies) && target_folder)
        return build_flat_items(target_folder, state);
    if (!_selected_files.isEmpty())
        return build_flat_items_from_files(_selected_files, state);
    return build_flat_items(source_folder, state);
}

// Builds the tiles anew from the files and the state, picks the row to go on with and restarts the
// thumbnails. The old loader is stopped first, since it works for the tiles about to be replaced.
void RenameTab::_rebuild_view()
{
    _stop_thumbnail_loader();
    const TileItems items = _build_items();
    model->set_items(items);
    int row = 0;
    if (state.last_renamed) {
        const QString name = _name_of(*state.last_renamed);
        for (int i = 0; i < items.size(); ++i) {
            if (items[i].is_file() && items[i].name.value_or(QString()) == name) {
                // Work goes on at the tile after the last renamed page: found at row 4 of 10, it
                // gives row 5; found at row 9, it stays at 9. When that page is not among the
                // tiles, row stays 0.
                row = (i + 1 < items.size()) ? i + 1 : i;
                break;
            }
        }
    }
    next_row = row;
    if (!items.isEmpty())
        _select_row(row);
    _start_thumbnail_loading(items);
}

int RenameTab::_current_row() const
{
    const QModelIndex idx = view->currentIndex();
    return idx.isValid() ? idx.row() : -1;
}

// Selects the file tile at or near row and gives the view the focus. The row is first brought into
// range, so callers may pass one step too far: with 10 tiles, -1 becomes 0 and 10 becomes 9.
void RenameTab::_select_row(int row)
{
    const TileItems &items = model->items();
    const int n = int(items.size());
    if (n == 0)
        return;
    int r = std::max(0, std::min(row, n - 1));
    // Tiles that are not files cannot be renamed, so they are skipped forwards: if row 5 is such a
    // tile and row 6 a file, row 6 is chosen. When no file follows, the search turns back from the
    // end. With no file at all the selection is left as it is.
    while (r < n && !items[r].is_file())
        ++r;
    if (r >= n) {
        r = n - 1;
        while (r >= 0 && !items[r].is_file())
            --r;
    }
    if (r < 0)
        return;
    const QModelIndex idx = model->index(r);
    view->setCurrentIndex(idx);
    view->scrollTo(idx, QAbstractItemView::PositionAtCenter);
    view->setFocus();
    view->activateWindow();
    view->raise();
    view->setFocus();
}

// Moves the selection by delta rows, or to the first file when nothing is selected. The ends need
// no check here, because _select_row brings the row into range.
void RenameTab::_move(int delta)
{
    const int cur = _current_row();
    _select_row(cur == -1 ? 0 : cur + delta);
}

// Steps through the three orders in a ring: by book, spreads ascending, spreads descending, and
// back. The button shows the order just chosen. The order affects the grouped view only;
// _build_items does not pass it to the flat lists.
void RenameTab::_on_sort_clicked()
{
    if (_sort_mode == SORT_BY_BOOK)
        _sort_mode = SORT_SPREADS_ASC;
    else if (_sort_mode == SORT_SPREADS_ASC)
        _sort_mode = SORT_SPREADS_DESC;
    else
        _sort_mode = SORT_BY_BOOK;
    if (_sort_mode == SORT_BY_BOOK)
        btn_sort->setText(QStringLiteral("  ⇅ Номер"));
    else if (_sort_mode == SORT_SPREADS_ASC)
        btn_sort->setText(QStringLiteral("  ⇅ ↑ Развор."));
    else
        btn_sort->setText(QStringLiteral("  ⇅ ↓ Развор."));
    _rebuild_view();
}

// ---- Rename mode -------------------------------------------------------------------------------

void RenameTab::_on_rename_clicked()
{
    if (mode != MODE_VIEW || !source_folder)
        return;
    QStringList work_files;
    if (_target_exists())
        for (const QFileInfo &fi : _jpeg_entries(*target_folder))
            work_files.append(fi.absoluteFilePath());
    // The pages in the work folder are what will be renamed, so they are checked when there are
    // any; the selection stands in for them otherwise.
    const QStringList check = work_files.isEmpty() ? _selected_files : work_files;
    if (!check.isEmpty()) {
        const auto [ok, problems] = _scan_filenames(check);
        if (!ok && !prepared) {
            if (ask_yes_no(this, QStringLiteral("Требуется подготовка"),
                           QStringLiteral("Обнаружены файлы с неверными именами. Подготовить?")))
                _prepare_folder(false);
            // Returns even after a preparation that worked. With prepared now set, the next click
            // passes this check and goes on into rename mode.
            return;
        }
    }
    const QString src = *source_folder;
    const QString work = target_folder.value_or(QString());

    if (!prepared && _target_exists() && core::target_has_renamed_files(work)) {
        if (!ask_yes_no(this, QStringLiteral("Уже переименовано"),
                        QStringLiteral("В целевой папке ") + _name_of(work)
                            + QStringLiteral(" уже есть файлы.\n\nНачать заново?")))
            return;
        _clear_work_folder();
        core::clear_session();
        // The pages start again from the selection as chosen, not from an empty folder.
        _restage_original_selection();
        // False because the user has just agreed to start over; otherwise _setup_rename_mode could
        // put the same question. The pages were staged again under their first names, so they are
        // numbered afterwards without a further message.
        if (!_setup_rename_mode(src, false)) {
            _setup_view_mode();
            return;
        }
        if (!_prepare_folder(true))
            _setup_view_mode();
        return;
    }

    // Three cases follow. Names that fit the scheme in the source, or numbered pages in the work
    // folder, go straight into rename mode. Numbers found only in the source mean the staged pages
    // are numbered silently. With neither, the user is asked before the names are changed.
    const bool scheme_source = core::target_has_renamed_files(src);
    const bool prepared_source = _has_prepared_files(src);
    const bool prepared_work = _target_exists() && _has_prepared_files(work);

    if (scheme_source || prepared_work) {
        if (!_setup_rename_mode(src))
            _setup_view_mode();
        return;
    }
    if (prepared_source) {
        if (!_setup_rename_mode(src)) {
            _setup_view_mode();
            return;
        }
        _prepare_folder(true);
        return;
    }
    const QString text = QStringLiteral("В папке «") + _name_of(src)
                         + QStringLiteral("» имена файлов содержат текст.\n\nЯ за пару секунд подготовлю их к "
                                          "переименованию.\nПорядок файлов не поменяется.\n\nПодготовить?");
    if (!ask_yes_no(this, QStringLiteral("Файлы не готовы"), text)) {
        _setup_view_mode();
        return;
    }
    if (!_setup_rename_mode(src)) {
        _setup_view_mode();
        return;
    }
    if (!_prepare_folder(false))
        _setup_view_mode();
}

// Enters rename mode on folder and takes up the stored session if it belongs to the same work
// folder. It returns false only when the user declines to start over. The mode has already changed
// by then, so the caller must set the view mode again, as _on_rename_clicked does.
bool RenameTab::_setup_rename_mode(const QString &folder, bool ask_start_over)
{
    mode = MODE_RENAME;
    source_folder = folder;
    if (!target_folder)
        target_folder = core::reset_work_books_folder();
    prepared = false;
    _load_price_lists();

    if (ask_start_over && _target_exists() && core::target_has_renamed_files(*target_folder)) {
        if (!ask_yes_no(this, QStringLiteral("Уже переименовано"),
                        QStringLiteral("В целевой папке ") + _name_of(*target_folder)
                            + QStringLiteral(" уже есть файлы.\n\nНачать заново?")))
            return false;
        _clear_work_folder();
        core::clear_session();
        _restage_original_selection();
    }
    core::make_work_folder(*target_folder);

    const std::optional<core::Json> stored = core::load_session();
    bool match = false;
    // The stored session is used only if its target folder is the same text as the current one and
    // the folder exists. A session of another job would name pages that are not part of this one.
    if (stored && stored->is_object() && !stored->empty()) {
        const auto it = stored->find("target_folder");
        match = it != stored->end() && it->is_string() && core::jstr(*it) == *target_folder
                && QFileInfo(*target_folder).isDir();
    }
    if (match) {
        const auto st = stored->find("state");
        try {
            state = core::RenameState::from_dict(st != stored->end() ? *st : core::Json::object());
        } catch (const core::RenameError &) {
            state = core::RenameState();
        }
        const auto f = stored->find("finished");
        finished = f != stored->end() && core::json_truthy(*f);
        const auto p = stored->find("prepared");
        prepared = p != stored->end() && core::json_truthy(*p);
        // Has to run after the state is read and before the tiles are built, because _rebuild_view
        // already uses last_renamed and the rest of the state.
        _sanitize_session_state();
    } else {
        state = core::RenameState();
        finished = false;
    }
    _rebuild_view();
    ui->apply_rename();
    _sort_mode = SORT_BY_BOOK;
    return true;
}

// Throws away the renaming but keeps the job: the pages chosen at intake are copied and numbered
// again, and the tab returns to the view. If clearing the folder fails, it stops before the
// session, the state and the flags are reset.
void RenameTab::_restart()
{
    if (mode != MODE_RENAME || !_target_exists())
        return;
    if (!ask_yes_no(this, QStringLiteral("Начать заново?"),
                    QStringLiteral("Все переименования будут потеряны.\n\nНачать заново?")))
        return;
    try {
        _clear_work_folder();
    } catch (const std::exception &e) {
        show_error(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось удалить папку: ") + _error_text(e));
        return;
    }
    core::clear_session();
    state = core::RenameState();
    finished = false;
    prepared = false;
    // Back to where the intake left the job: the chosen pages staged and numbered again. Leaving
    // rename mode first keeps the preparation from writing a session for the discarded work.
    mode = MODE_VIEW;
    _restage_original_selection();
    // prepared is set by the preparation itself, and only when the pages were numbered.
    _prepare_folder(true);
    _load_files_from_folder(*target_folder);
    _setup_view_mode();
}

// From a view it leaves at once and deletes nothing. From rename mode it asks first, then clears
// the work folder and the session; if the folder cannot be cleared, the tab stays in rename mode
// with its state.
void RenameTab::_on_back()
{
    if (mode == MODE_VIEW || mode == MODE_PREPARED_VIEW) {
        _reset_to_idle();
        return;
    }
    if (mode != MODE_RENAME)
        return;
    if (!ask_yes_no(this, QStringLiteral("Выйти?"), QStringLiteral("Если вы выйдете, переименование НЕ сохранится.\n\nВыйти?")))
        return;
    if (_target_exists()) {
        try {
            _clear_work_folder();
        } catch (const std::exception &e) {
            show_error(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось удалить папку: ") + _error_text(e));
            return;
        }
    }
    core::clear_session();
    _reset_to_idle();
}

// ---- Keys --------------------------------------------------------------------------------------

void RenameTab::keyPressEvent(QKeyEvent *event)
{
    enum class Act { None, Cover, Spread, Undo, General, Duplicate };
    Act act = Act::None;
    switch (event->key()) {
    case Qt::Key_Space:
        act = Act::Cover;
        break;
    case Qt::Key_Z:
        act = Act::Spread;
        break;
    case Qt::Key_X:
        act = Act::Undo;
        break;
    case Qt::Key_Q:
        act = Act::General;
        break;
    case Qt::Key_O:
        act = Act::Duplicate;
        break;
    default:
        break;
    }
    if (act == Act::None) {
        switch (platform::layout_key_for_code(platform::native_key_code(*event))) {
        case platform::LayoutKey::Z:
            act = Act::Spread;
            break;
        case platform::LayoutKey::X:
            act = Act::Undo;
            break;
        case platform::LayoutKey::Q:
            act = Act::General;
            break;
        case platform::LayoutKey::O:
            act = Act::Duplicate;
            break;
        case platform::LayoutKey::None:
            break;
        }
    }
    if (act == Act::None) {
        const QString text = event->text().toLower();
        // With the Russian layout the Z, X, Q and O keys type "я", "ч", "й" and "щ". Lower-casing
        // the text first makes Shift and Caps Lock irrelevant here.
        if (text == QLatin1String("z") || text == QStringLiteral("я"))
            act = Act::Spread;
        else if (text == QLatin1String("x") || text == QStringLiteral("ч"))
            act = Act::Undo;
        else if (text == QLatin1String("q") || text == QStringLiteral("й"))
            act = Act::General;
        else if (text == QLatin1String("o") || text == QStringLiteral("щ"))
            act = Act::Duplicate;
    }
    if (act == Act::None) {
        BaseTab::keyPressEvent(event);
        return;
    }
    event->accept();
    // Spread, shared page and cover copies need rename mode. Undo is passed on in every mode,
    // because a book cloned in the finished view can be taken back there; _on_undo checks the mode
    // for its other work.
    const bool renaming = mode == MODE_RENAME;
    _guarded([&] {
        switch (act) {
        case Act::Cover:
            _on_cover();
            break; // logs in every mode, acts only while renaming
        case Act::Spread:
            if (renaming)
                _on_spread();
            break;
        case Act::Undo:
            _on_undo();
            break;
        case Act::General:
            if (renaming)
                _on_general();
            break;
        case Act::Duplicate:
            if (renaming)
                _on_duplicate_cover();
            break;
        case Act::None:
            break;
        }
    });
}

void RenameTab::_on_cover()
{
    core::log_line(QStringLiteral("COVER"), QStringLiteral("mode=%1, focus=%2").arg(mode, _bool_text(view->hasFocus())));
    if (mode != MODE_RENAME)
        return;
    _do_rename(&core::rename_cover);
}

void RenameTab::_on_spread()
{
    if (mode != MODE_RENAME)
        return;
    _do_rename(&core::rename_spread);
}

// The common part of the renaming keys: checks the selected tile, lets func rename the file and
// brings model, flags and session into line. It returns false when nothing was renamed, after a
// message in the cases the user should know about. path and new_path are to be used only after
// true.
bool RenameTab::_rename_current(const std::function<QString(core::RenameState &, const QString &, const QString &)> &func,
                                QString &path, QString &new_path)
{
    const QModelIndex idx = view->currentIndex();
    if (!idx.isValid() || idx.data(ROLE_KIND).toString() != KIND_FILE || !target_folder)
        return false;
    path = idx.data(ROLE_PATH).toString();
    if (idx.data(ROLE_IS_RENAMED).toBool()) {
        show_info(this, QStringLiteral("Уже переименован"), QStringLiteral("Этот файл уже переименован."));
        // Puts the selection back on the page that is due next, so the user can go on without
        // searching for it.
        _select_row(next_row);
        return false;
    }
    if (!QFileInfo::exists(path)) {
        show_warning(this, QStringLiteral("Файл не найден"), QStringLiteral("Исходный файл %1 не найден.").arg(_name_of(path)));
        return false;
    }
    try {
        new_path = func(state, path, *target_folder);
    } catch (const core::ConflictError &e) {
        show_warning(this, QStringLiteral("Конфликт имён"),
                     QStringLiteral("Файл %1 уже существует в целевой папке.\nУдалите его вручную и попробуйте снова.")
                         .arg(_name_of(e.path)));
        return false;
    } catch (const core::RenameError &e) {
        show_warning(this, QStringLiteral("Ошибка"), e.message());
        return false;
    }
    // Reached only after func has succeeded, so a conflict leaves the tile and the session as they
    // were. The one row is updated in place, which spares a rebuild and a new thumbnail run for
    // each key press.
    model->mark_renamed(idx.row(), _name_of(new_path), new_path);
    finished = false;
    _save();
    return true;
}

// Used for covers and spreads. After a successful rename the next tile is selected and the focus
// goes back to the view, so a whole series can be named without the mouse. After a failure the
// selection does not advance.
void RenameTab::_do_rename(const std::function<QString(core::RenameState &, const QString &, const QString &)> &func)
{
    QString path, new_path;
    if (!_rename_current(func, path, new_path))
        return;
    core::log_line(QStringLiteral("RENAME"), QStringLiteral("Renamed %1 -> %2").arg(_name_of(path), _name_of(new_path)));
    _move(1);
    view->setFocus();
    view->activateWindow();
    view->raise();
    view->setFocus();
    core::log_line(QStringLiteral("RENAME"), QStringLiteral("Focus restored: %1").arg(_bool_text(view->hasFocus())));
}

// Names the selected page as one shared by the books. The number decides the kind: 0 makes it the
// end page through rename_end, while 1 to 99 makes it a general page at that position. The dialog
// keeps the number in this range, so no check follows.
void RenameTab::_on_general()
{
    if (mode != MODE_RENAME)
        return;
    const std::optional<int> pos = _ask_int(QStringLiteral("Общий разворот / виньетка"),
                                            QStringLiteral("Позиция общая (1–99) или 0 для виньетки end:"), 1, 0, 99);
    if (!pos)
        return;
    QString path, new_path;
    const auto rename = [&pos](core::RenameState &st, const QString &source, const QString &target) {
        return *pos == 0 ? core::rename_end(st, source, target) : core::rename_general(st, source, target, *pos);
    };
    if (!_rename_current(rename, path, new_path))
        return;
    _move(1);
}

// ---- Undo and cover copies ---------------------------------------------------------------------

void RenameTab::_on_undo()
{
    if (_undo_last_clone())
        return;
    if (mode != MODE_RENAME || !target_folder)
        return;
    // As long as cover copies are recorded, undo removes them together after a question, before
    // any single rename is looked at. The file list has changed by more than one tile, so the view
    // is rebuilt here.
    if (!state.cover_duplicates.isEmpty()) {
        if (!ask_yes_no(this, QStringLiteral("Откатить размножение?"),
                        QStringLiteral("Будет удалено %1 копий обложки.\n\nПродолжить?").arg(state.cover_duplicates.size())))
            return;
        const int removed = core::remove_cover_duplicates(state, *target_folder);
        show_info(this, QStringLiteral("Откачено"), QStringLiteral("Удалено копий: %1.").arg(removed));
        finished = false;
        _save();
        _rebuild_view();
        _show_stats_from_current();
        _update_live_calc();
        return;
    }
    if (state.history.isEmpty())
        return;
    const core::HistoryEntry last = state.history.last();
    // An entry that marks cover copies, or lacks its source or page, has no rename to reverse. It
    // is taken off the history, and the next key press reaches the entry before it.
    if (last.is_cover_copy_marker() || !last.source || !last.page) {
        state.history.removeLast();
        return;
    }
    // Read before undo_last, because the tile still carries the new name and has to be found by it
    // afterwards.
    const QString new_name = _name_of(*last.page);
    const std::optional<QString> source = core::undo_last(state, *target_folder);
    if (!source)
        return;
    const TileItems &items = model->items();
    int row = -1;
    for (int i = 0; i < items.size() && row < 0; ++i)
        if (items[i].is_file() && items[i].name.value_or(QString()) == new_name)
            row = i;
    // Second attempt by the old name, for the case that no tile carries the new one. Without a
    // match in either search the files are still restored and the session saved; only the tiles
    // stay as they are.
    for (int i = 0; i < items.size() && row < 0; ++i)
        if (items[i].is_file() && items[i].name.value_or(QString()) == _name_of(*source))
            row = i;
    if (row >= 0) {
        // The tile first gets the restored name and path through mark_renamed, and unmark_renamed
        // then takes off the mark. In the other order the tile would end up marked as renamed and
        // the next key would refuse it.
        model->mark_renamed(row, _name_of(*source), *source);
        model->unmark_renamed(row);
        next_row = row;
        _select_row(row);
    }
    finished = false;
    _save();
}

// Copies the selected cover for a print run of identical covers. It is allowed only before the
// first book and while no copies lie in the folder. The copies still have to be named as covers
// one by one, as the closing message says.
void RenameTab::_on_duplicate_cover()
{
    if (mode != MODE_RENAME || !target_folder)
        return;
    if (state.book_counter > 0) {
        show_warning(this, QStringLiteral("Нельзя размножить"),
                     QStringLiteral("В сессии уже %1 %2.\n\nРазмножение обложки возможно только до начала "
                                    "переименования.\n\nНажмите «Повторить», чтобы сбросить сессию и начать заново.")
                         .arg(state.book_counter)
                         .arg(_plural(state.book_counter, QStringLiteral("книга"), QStringLiteral("книги"),
                                      QStringLiteral("книг"))));
        return;
    }
    const QModelIndex idx = view->currentIndex();
    if (!idx.isValid()) {
        show_info(this, QStringLiteral("Нет выбора"), QStringLiteral("Выберите файл обложки для размножения."));
        return;
    }
    if (idx.data(ROLE_KIND).toString() != KIND_FILE)
        return;
    const QString path = idx.data(ROLE_PATH).toString();
    if (idx.data(ROLE_IS_RENAMED).toBool()) {
        show_info(this, QStringLiteral("Уже переименован"),
                  QStringLiteral("Этот файл уже переименован. Выберите исходную обложку."));
        return;
    }
    if (!QFileInfo::exists(path)) {
        show_warning(this, QStringLiteral("Файл не найден"), QStringLiteral("Исходный файл %1 не найден.").arg(_name_of(path)));
        return;
    }
    // The folder is asked and not only the state, so copies left on disk that the state does not
    // know of stop a second round too.
    const QStringList existing = core::find_existing_copies(*target_folder);
    if (!existing.isEmpty()) {
        show_warning(this, QStringLiteral("Размножение уже есть"),
                     QStringLiteral("В папке уже есть %1 копий обложки.\n\nОткатите их (клавиша X) или завершите "
                                    "работу с ними.")
                         .arg(existing.size()));
        return;
    }
    const std::optional<int> count = _ask_int(QStringLiteral("Размножить обложку"),
                                              QStringLiteral("Сколько книг в тираже? (2–99):"), 2, 2, 99);
    if (!count)
        return;
    QStringList copies;
    try {
        copies = core::duplicate_cover(state, path, *target_folder, *count);
    } catch (const core::ConflictError &e) {
        show_warning(this, QStringLiteral("Конфликт имён"),
                     QStringLiteral("Файл %1 уже существует в целевой папке.\nУдалите его вручную и попробуйте снова.")
                         .arg(_name_of(e.path)));
        return;
    } catch (const core::RenameError &e) {
        show_warning(this, QStringLiteral("Ошибка"), e.message());
        return;
    }
    const QString ext = _ext_lower(_name_of(path));
    show_info(this, QStringLiteral("Готово"),
              QStringLiteral("Создано %1 копий обложки: copy1%2 ... copy%1%2\n\nТеперь переименуйте их как обложки "
                             "(Пробел) и добавьте развороты (Z).")
                  .arg(copies.size())
                  .arg(ext));
    finished = false;
    _save();
    // The copies are new files, so the tiles must be built again; with copies present,
    // _build_items reads the work folder and not the selection.
    _rebuild_view();
}

// ---- Finishing ---------------------------------------------------------------------------------

void RenameTab::_cleanup_target_folder()
{
    if (!_target_exists())
        return;
    const int deleted = core::remove_stray_pages(*target_folder);
    if (deleted > 0)
        core::log_line(QStringLiteral("finish"), QStringLiteral("Удалено мусорных файлов: %1").arg(deleted));
}

// Closes the renaming: shared pages are copied into the books, unused files are removed, and the
// tab goes to the finished view with options and price. It needs at least one book. A refusal or a
// failed copy returns before finished is set, and rename mode goes on.
void RenameTab::_finish()
{
    if (mode != MODE_RENAME || !target_folder)
        return;
    if (state.book_counter == 0) {
        show_warning(this, QStringLiteral("Нечего копировать"), QStringLiteral("Сначала переименуйте хотя бы одну обложку."));
        return;
    }
    if (!_target_exists()) {
        show_error(this, QStringLiteral("Ошибка"), QStringLiteral("Рабочая папка не найдена: ") + *target_folder);
        return;
    }

    // Everything is asked before anything is deleted: the pages that no key reached (and unused
    // cover copies) go only after the user agreed to lose them.
    QSet<QString> used_sources;
    // The keys of renamed_map are the source paths the user has dealt with; the count below gets
    // them so that it can tell those files from the pages still waiting.
    for (auto it = state.renamed_map.begin(); it != state.renamed_map.end(); ++it)
        used_sources.insert(it.key());
    const QFileInfoList pages = [&] {
        QFileInfoList all = _jpeg_entries(*target_folder);
        std::sort(all.begin(), all.end(), [](const QFileInfo &a, const QFileInfo &b) { return a.fileName() < b.fileName(); });
        return all;
    }();
    // Counted by the listing that deletes them, so a page whose name is not UTF-8 is asked about too.
    const int left_over = core::count_stray_pages(*target_folder, used_sources);
    bool has_end = false;
    bool has_general = false;
    int general_count = 0;
    for (const QFileInfo &fi : pages) {
        const QString name = fi.fileName();
        if (_matches(core::END_RE, name))
            has_end = true;
        else if (_matches(core::GENERAL_RE, name))
            has_general = true;
        // Tested apart from the branch above, so the count takes in every name that fits the
        // general pattern, whatever the end test said.
        if (_matches(core::GENERAL_RE, name))
            ++general_count;
    }
    if (left_over > 0
        && !ask_yes_no(this, QStringLiteral("Непереименованные файлы"),
                       QStringLiteral("Вы переименовали не все файлы.\n\nНепереименованных файлов: %1.\nОни НЕ попадут в "
                                      "заказ и будут удалены.\n\nПродолжить?")
                           .arg(left_over)))
        return;

    if (!has_end && !has_general) {
        show_info(this, QStringLiteral("Завершено"), QStringLiteral("Нет общих разворотов и виньетки для копирования."));
        if (!state.cover_duplicates.isEmpty())
            core::remove_cover_duplicates(state, *target_folder);
        _cleanup_target_folder();
    } else {
        // Each book gets one copy of each general page and of the end page if there is one: 3
        // books, 2 general pages and an end page give 3 × (2 + 1) = 9. The number also sets the
        // length of the progress bar.
        const int estimate = state.book_counter * (general_count + (has_end ? 1 : 0));
        if (!ask_yes_no(this, QStringLiteral("Завершить?"),
                        QStringLiteral("Будет создано копий: примерно %1.\nКопии общих файлов будут удалены.\n\n"
                                       "Продолжить?")
                            .arg(estimate)))
            return;
        QProgressDialog dialog(QStringLiteral("Копирование общих файлов..."), QString(), 0, estimate, this);
        dialog.setCancelButton(nullptr);
        dialog.setWindowTitle(QStringLiteral("Завершение"));
        dialog.setWindowModality(Qt::WindowModal);
        dialog.setMinimumDuration(0);
        dialog.setValue(0);
        // The shared pages are copied before the clean-up, so a failed copy leaves every page in place.
        try {
            core::copy_shared_to_all(*target_folder, state, [&dialog](int done, int) { dialog.setValue(done); });
        } catch (const core::ConflictError &e) {
            dialog.close();
            show_warning(this, QStringLiteral("Конфликт имён"),
                         QStringLiteral("Файл %1 уже существует.\nИсправьте конфликт и повторите.").arg(_name_of(e.path)));
            return;
        } catch (const std::exception &e) {
            dialog.close();
            show_error(this, QStringLiteral("Ошибка"), _error_text(e));
            return;
        }
        dialog.close();
        // The leftover cover copies go before the clean-up, with the state at hand, so that it no
        // longer lists files that have been deleted.
        if (!state.cover_duplicates.isEmpty()) {
            const int deleted = core::remove_cover_duplicates(state, *target_folder);
            core::log_line(QStringLiteral("finish"), QStringLiteral("Удалено копий обложек: %1").arg(deleted));
        }
        _cleanup_target_folder();
    }

    // Set before the rebuild, because _build_items shows grouped books when finished is true, and
    // before the closing _save, which in MODE_VIEW writes only a finished job.
    finished = true;
    _rebuild_view();
    _show_stats_from_current();
    mode = MODE_VIEW;
    ui->apply_view_after_finish();
    _fill_options_combos();
    // Has to follow the filling of the combos: the stored choices are looked up among their items,
    // and refilling would put the selection back to the first one.
    _restore_options_from_manifest();
    _update_live_calc();
    // Written last, once the folder holds only the finished books.
    _save();
}

// Clears the work folder and the session once the batch is in the order. A failed deletion is only
// logged, since the batch is already saved and the user need not be held up.
void RenameTab::_cleanup_rename_after_send()
{
    if (_target_exists()) {
        try {
            _clear_work_folder();
        } catch (const std::exception &e) {
            core::log_line(QStringLiteral("_cleanup_rename_after_send"), QStringLiteral("cleanup error: ") + _error_text(e));
        }
    }
    core::clear_session();
}

// Empties the work folder, behind a progress box when there is something in it. It reads
// target_folder without a check, so callers test _target_exists first. Errors are passed on: some
// callers show them, others leave them to _guarded.
void RenameTab::_clear_work_folder()
{
    const QString target = *target_folder;
    // A missing or empty folder goes at once: no box flashes for it.
    const std::optional<QList<core::DirEntry>> entries = core::list_dir(QFile::encodeName(target));
    if (!entries || entries->isEmpty()) {
        core::clear_target_folder(target);
        return;
    }
    // Marks the tab as busy while the job runs, so sending, adding and opening return at once if
    // they are triggered meanwhile. The old value comes back on leaving the method, also after an
    // exception.
    const QScopedValueRollback<bool> busy(_busy, true);
    run_file_job(this, QStringLiteral("Очистка"), QStringLiteral("Очистка рабочей папки..."),
                 [target](const core::FileProgress &progress) { core::clear_target_folder(target, progress); });
}

// ---- Cloning -----------------------------------------------------------------------------------

void RenameTab::_on_clone_signal(int book_num)
{
    _guarded([this, book_num] { _on_clone_book(book_num); });
}

void RenameTab::_on_clone_book(int book_num)
{
    if (!_target_exists())
        return;
    // clone_book does the file work and updates the state. Running out of numbers is explained to
    // the user; any other result without a clone ends quietly, with nothing saved or rebuilt.
    const core::BookClone clone = core::clone_book(state, *target_folder, book_num);
    if (clone.status == core::CloneStatus::no_number) {
        show_warning(this, QStringLiteral("Клонирование"),
                     QStringLiteral("Нельзя добавить книгу: номер книги не может быть больше 999."));
        return;
    }
    if (clone.status != core::CloneStatus::cloned)
        return;
    _save();
    _rebuild_view();
    _show_stats_from_current();
    _update_live_calc();
}

// Returns true only if a clone was taken back, which tells _on_undo to stop there. Both directions
// refresh the session, tiles, statistics and price, because the number of books has changed.
bool RenameTab::_undo_last_clone()
{
    if (!core::undo_last_clone(state, target_folder.value_or(QString())))
        return false;
    _save();
    _rebuild_view();
    _show_stats_from_current();
    _update_live_calc();
    return true;
}

// ---- Statistics --------------------------------------------------------------------------------

TirazhStats RenameTab::_collect_tirazh_from_folder(const std::optional<QString> &folder)
{
    TirazhStats stats;
    if (!folder || !QFileInfo(*folder).isDir())
        return stats;
    QMap<int, int> per_book;
    for (const QFileInfo &fi : _jpeg_entries(*folder)) {
        const QRegularExpressionMatch m = core::RENAMED_RE.match(fi.fileName());
        if (!m.hasMatch())
            continue;
        const int book = core::digits_value(m.captured(1));
        const int spread = core::digits_value(m.captured(2));
        if (book <= 0)
            continue;
        if (spread == 0)
            ++stats.covers;
        else
            ++per_book[book];
    }
    // Groups the books by their number of spreads: books with 10, 10 and 12 spreads give a total
    // of 32, a maximum of 12, and the groups 10 for two books and 12 for one. A book with only a
    // cover is in no group.
    for (int count : per_book) {
        stats.total_spreads += count;
        stats.max_spreads = std::max(stats.max_spreads, count);
        ++stats.spread_groups[count];
    }
    return stats;
}

TirazhStats RenameTab::_collect_tirazh() const { return _collect_tirazh_from_folder(target_folder); }

// Builds the rich text for the statistics label, counting the folder anew when no figures are
// passed. The number of books shown is the number of covers, so a book without a cover appears in
// the groups but not in that total.
QString RenameTab::_format_stats(const std::optional<TirazhStats> &stats_in) const
{
    const TirazhStats stats = stats_in ? *stats_in : _collect_tirazh();
    QStringList lines;
    lines << QStringLiteral("<b>Всего обложек:</b> %1").arg(stats.covers)
          << QStringLiteral("<b>Всего разворотов:</b> %1").arg(stats.total_spreads) << QString();
    if (stats.spread_groups.isEmpty()) {
        lines << QStringLiteral("<i>Развороты не найдены</i>");
    } else {
        for (auto it = stats.spread_groups.begin(); it != stats.spread_groups.end(); ++it)
            lines << QStringLiteral("%1 %2 — %3 %4")
                         .arg(it.key())
                         .arg(_plural(it.key(), QStringLiteral("разворот"), QStringLiteral("разворота"),
                                      QStringLiteral("разворотов")))
                         .arg(it.value())
                         .arg(_plural(it.value(), QStringLiteral("книга"), QStringLiteral("книги"), QStringLiteral("книг")));
    }
    lines << QString() << QStringLiteral("<b>Всего книг:</b> %1").arg(stats.covers);
    return lines.join(QStringLiteral("<br>"));
}

void RenameTab::_show_stats(const std::optional<TirazhStats> &stats)
{
    stats_label->setText(_format_stats(stats));
    stats_label->show();
}

void RenameTab::_show_stats_from_current() { _show_stats(_collect_tirazh()); }

// ---- Options and price -------------------------------------------------------------------------

void RenameTab::_fill_options_combos()
{
    if (!combo_format)
        return;
    // The signals are held back because clearing and filling change the current index several
    // times, and each change would start a calculation on half-filled combos. Any way out of this
    // method has to switch them on again.
    for (QComboBox *c : {combo_format, combo_package, combo_lamination})
        c->blockSignals(true);
    for (QComboBox *c : {combo_format, combo_package, combo_lamination})
        c->clear();
    const std::optional<core::PricesData> prices = core::get_prices();
    if (!prices || prices->is_empty()) {
        for (QComboBox *c : {combo_format, combo_package, combo_lamination})
            c->blockSignals(false);
        return;
    }
    for (const auto &[key, label] : core::FORMAT_LABELS)
        if (!prices->formats.isEmpty() && prices->formats.contains(key))
            combo_format->addItem(label, key);
    for (const auto &[key, label] : core::PACKAGE_LABELS)
        if (prices->packages.is_object() && !prices->packages.empty() && prices->packages.contains(core::s8(key)))
            combo_package->addItem(label, key);
    combo_lamination->clear();
    combo_lamination->addItem(QStringLiteral("Матовая"), QStringLiteral("matte"));
    combo_lamination->addItem(QStringLiteral("Глянцевая"), QStringLiteral("glossy"));
    for (QComboBox *c : {combo_format, combo_package, combo_lamination})
        c->blockSignals(false);
    _update_live_calc();
}

// Sets the options to those of the first book entry in the current order's manifest, so a further
// batch starts with the same choices. Without an order, a manifest entry or a matching item, the
// present selection stays.
void RenameTab::_restore_options_from_manifest()
{
    const std::optional<QString> order = core::get_current_order_folder();
    if (!order)
        return;
    const core::Json manifest = core::load_manifest(order);
    const auto items = manifest.find("items");
    if (items == manifest.end() || !items->is_array() || items->empty())
        return;
    const core::Json *book = nullptr;
    for (const core::Json &it : *items)
        if (it.is_object() && core::jstr(it.value("type", core::Json())) == QLatin1String("book")) {
            book = &it;
            break;
        }
    if (book) {
        auto text = [book](const char *key) { return core::jstr(book->value(key, core::Json())); };
        auto pick = [](QComboBox *combo, const QString &value) {
            if (value.isEmpty())
                return;
            const int i = combo->findData(value);
            // findData gives -1 for a value the combo lacks, for example a format no longer in the
            // price list. The index must not be passed on then, because -1 would clear the
            // selection.
            if (i >= 0)
                combo->setCurrentIndex(i);
        };
        pick(combo_format, text("format"));
        pick(combo_package, text("package"));
        pick(combo_lamination, text("lamination_type"));
        // Any finish other than "glossy" selects matte, and below any material other than "0.5mm"
        // selects 1 mm. An empty value changes nothing.
        if (const QString s = text("spread_type"); !s.isEmpty())
            (s == QLatin1String("glossy") ? rb_spread_glossy : rb_spread_matte)->setChecked(true);
        if (const QString m = text("material"); !m.isEmpty())
            (m == QLatin1String("0.5mm") ? rb_mat_05mm : rb_mat_1mm)->setChecked(true);
    }
    _update_live_calc();
}

void RenameTab::_on_options_changed() { _update_live_calc(); }

// Recalculates the price shown next to the options. It counts the folder on each call, so it is
// right after a clone or an undo without being told what changed. Missing options, missing prices
// and a failed calculation each put a short text in place of the sum.
void RenameTab::_update_live_calc()
{
    if (!calc_label)
        return;
    const QVariant fmt = combo_format->currentData();
    const QVariant pkg = combo_package->currentData();
    const QVariant lam = combo_lamination->currentData();
    if (!fmt.isValid() || !pkg.isValid() || !lam.isValid()) {
        calc_label->setText(QStringLiteral("<i>Выберите опции</i>"));
        return;
    }
    const TirazhStats stats = _collect_tirazh();
    const std::optional<core::PricesData> prices = core::get_prices();
    if (!prices || prices->is_empty()) {
        calc_label->setText(QStringLiteral("<i>Цены не загружены</i>"));
        return;
    }
    core::OrderPrice p;
    try {
        p = core::calc_order_price(fmt.toString(), stats.covers, stats.total_spreads, pkg.toString(), *prices);
    } catch (const core::PricesError &e) {
        // The label shows rich text, so the message is escaped; a "<" in it would otherwise be
        // taken for markup.
        calc_label->setText(QStringLiteral("<i>") + e.message().toHtmlEscaped() + QStringLiteral("</i>"));
        return;
    }
    // The key itself is the fallback, so a package without a known label still shows something
    // readable.
    QString pkg_label = pkg.toString();
    for (const auto &[key, label] : core::PACKAGE_LABELS)
        if (key == pkg.toString())
            pkg_label = label;
    auto money = [](qint64 v) { return core::format_price(v); };
    // The first arg call fills %1 to %9 together, and the second puts the total into %10. %1
    // stands twice in the text, since there is one package per cover: 3 covers show "3 ×" on both
    // lines.
    calc_label->setText(QStringLiteral("<b>Обложки:</b> %1 × %2 = %3<br><b>Развороты:</b> %4 × %5 = %6<br><b>Пакет "
                                       "(%7):</b> %1 × %8 = %9<br><br><b style='color:#1473e6;'>ИТОГО: %10</b>")
                            .arg(QString::number(stats.covers), money(p.cover_price), money(p.covers_total),
                                 QString::number(stats.total_spreads), money(p.spread_price), money(p.spreads_total), pkg_label,
                                 money(p.package_price), money(p.package_total))
                            .arg(money(p.total)));
    if (_thickness_warning_label) {
        try {
            // Exactly 17 spreads show no warning, 18 do. The largest book decides, so one thick
            // book among thin ones is enough. The label only informs: the chosen thickness is not
            // changed here.
            if (stats.max_spreads > 17) {
                _thickness_warning_label->setText(
                    QStringLiteral("⚠ В тираже есть книга с >17 разворотами — она будет изготовлена на прослойке 0.5 "
                                   "мм. Для остальных книг — по вашему выбору."));
                _thickness_warning_label->show();
            } else {
                _thickness_warning_label->hide();
            }
        } catch (...) {
        }
    }
}

bool RenameTab::_check_options_selected() const
{
    for (const QComboBox *c : {combo_format, combo_package, combo_lamination})
        if (!c || c->currentData().toString().isEmpty())
            return false;
    return true;
}

// ---- Saving into the order ---------------------------------------------------------------------

bool RenameTab::_save_session_to_order()
{
    if (!_target_exists())
        return false;
    // Collected before the job starts and captured by value, so the saving works on a fixed copy
    // and reads no widgets.
    const core::BookBatch book = _book_batch();
    core::BatchResult saved;
    {
        // The inner block ends the busy state and closes the progress box before any message is
        // shown.
        const QScopedValueRollback<bool> busy(_busy, true);
        JobProgress job(this, QStringLiteral("Сохранение"), QStringLiteral("Сохранение партии в заказ..."));
        saved = job.run([book](const core::FileProgress &progress) { return core::save_book_batch(book, progress); });
    }
    if (saved.status == core::BatchStatus::too_large) {
        _warn_order_limit(saved);
        return false;
    }
    if (!saved.ok()) {
        if (!saved.reason.isEmpty())
            core::log_line(SAVE_TAG, saved.reason);
        return false;
    }
    core::log_line(SAVE_TAG, QStringLiteral("book_item: book_number=%1, books_count=%2, spreads_count=%3, total_price=%4")
                                 .arg(saved.number)
                                 .arg(book.books_count)
                                 .arg(book.spreads_count)
                                 .arg(saved.total_price));
    return true;
}

// Gathers pages, options, counts and prices for the order. The work folder must exist, which the
// caller checks. A combo without a selection gives an unset option, while the finish falls back to
// matte and the thickness to 1 mm if the buttons were not built.
core::BookBatch RenameTab::_book_batch() const
{
    auto data = [](const QComboBox *combo) {
        const QVariant v = combo ? combo->currentData() : QVariant();
        return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
    };
    const TirazhStats stats = _collect_tirazh();
    core::BookBatch book;
    book.pages_folder = *target_folder;
    book.session_id = core::ensure_session_id();
    book.options.format = data(combo_format);
    book.options.package = data(combo_package);
    book.options.lamination_type = data(combo_lamination);
    book.options.spread_type = (!rb_spread_matte || rb_spread_matte->isChecked()) ? QStringLiteral("matte")
                                                                                  : QStringLiteral("glossy");
    book.options.material = (!rb_mat_1mm || rb_mat_1mm->isChecked()) ? QStringLiteral("1mm") : QStringLiteral("0.5mm");
    book.books_count = stats.covers;
    book.spreads_count = stats.total_spreads;
    book.prices = core::get_prices();
    return book;
}

// Explains a refused batch in sizes. The part that the batch would replace is taken off the
// current order, so it is not counted twice: with a current size of 5 GB and 1 GB replaced, the
// message shows 4.00 GB beside the new batch.
void RenameTab::_warn_order_limit(const core::BatchResult &refused)
{
    show_warning(this, QStringLiteral("Лимит заказа"),
                 QStringLiteral("Заказ превысит лимит ") + _gb(refused.size.limit, 1)
                     + QStringLiteral(" ГБ.\n\nТекущий заказ: ") + _gb(refused.size.current_size - refused.replaced_size, 2)
                     + QStringLiteral(" ГБ\nНовая партия: ") + _gb(refused.batch_size, 2)
                     + QStringLiteral(" ГБ\n\nОтправьте текущий заказ и создайте новый."));
}

// Saves the books into the order, if there are any, and opens the order window. True comes only
// from the main window's order flow; a busy tab, a wrong mode, missing options or a failed save
// give false.
bool RenameTab::_send_to_print()
{
    if (_busy || (mode != MODE_VIEW && mode != MODE_PREPARED_VIEW))
        return false;
    // The options are demanded only when their panel is in use. Where it is hidden there is
    // nothing to choose, and the check would block sending for good.
    if (!zone_calc->isHidden() && !_check_options_selected()) {
        show_info(this, QStringLiteral("Выберите опции"),
                  QStringLiteral("Сначала выберите опции книги (формат, пакет, ламинация)."));
        return false;
    }
    // Pages not yet renamed are no book: before renaming the send goes out with the order as it is.
    const bool has_books = mode == MODE_PREPARED_VIEW || finished;
    if (has_books && _target_exists() && !_save_session_to_order()) {
        show_warning(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось сохранить сессию в заказ."));
        return false;
    }
    if (auto *main = qobject_cast<MainWindow *>(window()))
        return main->_open_order_flow();
    return false;
}

// Puts the current batch into the order and takes the user to the next kind of product. In the
// prepared view the question comes first, so cancelling saves nothing. In the other case the batch
// is saved before the question and stays in the order even if the user cancels.
void RenameTab::_on_add_to_order()
{
    if (_busy)
        return;
    auto *main = qobject_cast<MainWindow *>(window());
    // For "books" the tab itself is reset for a new set. The other kinds switch to their own tab
    // and leave the state of this one alone.
    auto hand_over = [this, main](const QString &choice) {
        if (choice == QLatin1String("books")) {
            _reset_to_idle();
            if (main)
                main->switch_to(QStringLiteral("books"));
        } else if (choice == QLatin1String("photo") || choice == QLatin1String("canvas")
                   || choice == QLatin1String("big_order")) {
            if (main)
                main->switch_to(choice, true);
        }
    };
    if (mode == MODE_PREPARED_VIEW) {
        _add_source_tab = this;
        const std::optional<QString> choice = add_choice(this);
        if (!choice)
            return;
        if (_target_exists() && !_save_session_to_order()) {
            show_warning(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось сохранить партию в заказ."));
            return;
        }
        // The batch is in the order by now, so the work folder and session are cleared before the
        // tab forgets where they are: _reset_to_idle drops target_folder, which the clean-up
        // needs.
        _cleanup_rename_after_send();
        _reset_to_idle();
        hand_over(*choice);
        return;
    }
    if (_target_exists() && !_save_session_to_order()) {
        show_warning(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось сохранить партию в заказ."));
        return;
    }
    // Remembers that this batch has been handed over. When files are next opened here,
    // _on_open_folder sees the mark, clears the old pages and session, and removes the mark.
    _add_source_tab = this;
    const std::optional<QString> choice = add_choice(this);
    if (!choice)
        return;
    hand_over(*choice);
}

// ---- Intake ------------------------------------------------------------------------------------

void RenameTab::_on_open_folder()
{
    if (_busy)
        return;
    if (_add_source_tab == this) {
        if (_target_exists()) {
            try {
                _clear_work_folder();
            } catch (...) {
            }
        }
        core::clear_session();
        _add_source_tab = nullptr;
    }
    _load_price_lists();

    const QStringList chosen = choose_open_files(this, QStringLiteral("Выберите файлы для работы"), core::get_last_dir(),
                                                 QStringLiteral("Изображения (*.jpg *.jpeg)"));
    if (chosen.isEmpty())
        return;
    // Collects the distinct parent folders, cleaned so that two spellings of one folder count
    // once. The selection must come from a single folder, because source_folder can hold only one.
    QStringList parents;
    for (const QString &p : chosen) {
        const QString parent = QDir::cleanPath(QFileInfo(p).absolutePath());
        if (!parents.contains(parent))
            parents.append(parent);
    }
    if (parents.size() > 1) {
        show_warning(this, QStringLiteral("Разные папки"), QStringLiteral("Все выбранные файлы должны быть из одной папки."));
        return;
    }
    const QString src = parents.first();
    core::set_last_dir(src);
    // On Windows the first two characters are the drive, such as "C:" from "C:/photos".
    core::set_last_drive(src.left(2));

    // A new book set is a new rename session: no id of an earlier set may carry over to it.
    core::clear_session();
    source_folder = src;
    state = core::RenameState();
    finished = false;
    prepared = false;
    // Two copies of the choice are kept: _selected_files moves on to the numbered pages later,
    // while _original_files stays as chosen for a restart.
    _selected_files = chosen;
    _original_files = chosen;

    // The error is only noted inside the block and shown after it, when the progress box is gone
    // and the tab is no longer busy. A failure to reset the folder is not caught here and goes to
    // _guarded.
    std::optional<QString> staging_error;
    {
        const QScopedValueRollback<bool> busy(_busy, true);
        JobProgress job(this, QStringLiteral("Загрузка"), QStringLiteral("Очистка рабочей папки..."));
        target_folder = job.run([](const core::FileProgress &progress) { return core::reset_work_books_folder(progress); });
        job.set_label(QStringLiteral("Копирование фото..."));
        try {
            job.run([target = *target_folder, files = _selected_files](const core::FileProgress &progress) {
                core::stage_book_pages(target, files, progress);
            });
        } catch (const std::exception &e) {
            staging_error = _error_text(e);
        }
    }
    if (staging_error) {
        show_error(this, QStringLiteral("Ошибка"), *staging_error);
        _reset_to_idle();
        return;
    }

    const auto [ok, problems] = _scan_filenames(_selected_files);
    if (ok) {
        _load_files_from_folder(*target_folder);
        _setup_prepared_view_mode();
        return;
    }
    QString text = QStringLiteral("Обнаружены проблемы:\n\n");
    // At most five problems are listed, and the rest are given as a number: 7 problems show five
    // lines and "ещё 2".
    for (int i = 0; i < problems.size() && i < 5; ++i)
        text += QStringLiteral("• ") + problems[i] + QLatin1Char('\n');
    if (problems.size() > 5)
        text += QStringLiteral("• ... и ещё ") + QString::number(problems.size() - 5) + QLatin1Char('\n');
    text += QStringLiteral("\nДля продолжения необходима подготовка.");
    if (!ask_yes_no(this, QStringLiteral("Требуется подготовка"), text)) {
        _reset_to_idle();
        return;
    }
    // prepared is set by the preparation itself, and only when the pages were numbered.
    _prepare_folder(true);
    _load_files_from_folder(*target_folder);
    _setup_view_mode();
}

// Shows books whose names were already complete, ready to be ordered without renaming. The mode is
// set first, because both the grouped layout and _save depend on it.
void RenameTab::_setup_prepared_view_mode()
{
    mode = MODE_PREPARED_VIEW;
    idle_widget->hide();
    view->show();
    right_frame->show();
    floating_bar->show();
    floating_bar->raise();
    floating_bar->set_default_position();
    QCoreApplication::processEvents();
    _rebuild_view();
    // The column count comes from the width of the view, which may change once the widgets just
    // shown have been laid out. The second rebuild runs when control is back in the event loop and
    // uses the width of that moment.
    QTimer::singleShot(0, this, [this] { _guarded([this] { _rebuild_view(); }); });
    prepared = true;
    finished = false;
    _save();
    ui->apply_prepared_view();
    _fill_options_combos();
    _update_live_calc();
}

// ---- Helpers -----------------------------------------------------------------------------------

void RenameTab::_load_price_lists()
{
    // A price list that cannot be had leaves the price unavailable; the job goes on.
    try {
        core::load_prices();
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("RENAME"), QStringLiteral("price list error: ") + _error_text(e));
    }
    try {
        core::load_photo_prices();
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("RENAME"), QStringLiteral("photo price list error: ") + _error_text(e));
    }
}

void RenameTab::_stage_files(const QStringList &files, const core::FileProgress &progress)
{
    if (target_folder)
        core::stage_book_pages(*target_folder, files, progress);
}

// Copies the photos chosen at intake into the work folder again, after it was cleared. The
// selection is reset as well, because the preparation had pointed it at numbered pages that are
// now deleted.
void RenameTab::_restage_original_selection()
{
    if (!target_folder)
        return;
    _selected_files = _original_files;
    _stage_files(_original_files);
}

// Filters the loaded state before it is used. A path is kept if it lies directly in the work
// folder and its name fits the patterns expected in that place; the rest is dropped without a
// message. Without a target folder nothing is filtered.
void RenameTab::_sanitize_session_state()
{
    // A session file is outside input: only the tab's own pages in the work folder may be touched
    // through it, so every path is checked for place and name before it is kept.
    if (!target_folder)
        return;
    const QString work = *target_folder;
    auto ours = [&work](const std::optional<QString> &path, std::initializer_list<const QRegularExpression *> names) {
        if (!path || !_directly_in(*path, work))
            return false;
        const QString n = _name_of(*path);
        for (const QRegularExpression *re : names)
            if (re->match(n).hasMatch())
                return true;
        return false;
    };
    QList<core::HistoryEntry> history;
    for (const core::HistoryEntry &h : state.history) {
        if (h.is_cover_copy_marker()) {
            core::HistoryEntry m = h;
            // A marker for cover copies stays in the history even without a valid page, since
            // _on_undo only takes it off the list; just the path is removed.
            if (m.page && !_directly_in(*m.page, work))
                m.page.reset();
            history.append(m);
        } else if (ours(h.page, {&core::RENAMED_RE, &core::GENERAL_RE, &core::END_RE})) {
            history.append(h);
        }
    }
    state.history = history;
    QStringList copies;
    for (const QString &c : state.cover_duplicates)
        if (ours(c, {&core::COPY_RE}))
            copies.append(c);
    state.cover_duplicates = copies;
    QStringList generals;
    QList<int> positions;
    for (int i = 0; i < state.general_files.size(); ++i) {
        if (ours(state.general_files[i], {&core::GENERAL_RE})) {
            generals.append(state.general_files[i]);
            // The two lists belong together by index, so a dropped file takes its position along:
            // of positions 1, 2 and 3 with the second file refused, 1 and 3 remain. The new list
            // is taken over only when each kept file has its position.
            if (i < state.general_positions.size())
                positions.append(state.general_positions[i]);
        }
    }
    state.general_files = generals;
    if (positions.size() == generals.size())
        state.general_positions = positions;
    if (state.end_file && !ours(state.end_file, {&core::END_RE}))
        state.end_file.reset();
    if (state.last_renamed && !_directly_in(*state.last_renamed, work))
        state.last_renamed.reset();
    core::Json clones = core::Json::array();
    if (state.cloned_books.is_array()) {
        for (const core::Json &entry : state.cloned_books) {
            if (!entry.is_object())
                continue;
            // The entry is copied and only its file list is replaced, so its other fields survive.
            // A missing or malformed list becomes an empty one, and an entry that is no object is
            // dropped.
            core::Json e = entry;
            core::Json files = core::Json::array();
            if (const auto f = entry.find("files"); f != entry.end() && f->is_array())
                for (const core::Json &p : *f)
                    if (ours(core::jstr(p), {&core::RENAMED_RE}))
                        files.push_back(p);
            e["files"] = files;
            clones.push_back(e);
        }
    }
    state.cloned_books = clones;
}

// True if a work folder is set and is there on disk. The methods that read *target_folder directly
// rely on this or on a check of the optional itself.
bool RenameTab::_target_exists() const { return target_folder && QFileInfo(*target_folder).isDir(); }

QStringList RenameTab::_page_files() const
{
    QStringList out;
    if (_target_exists())
        for (const QFileInfo &fi : _jpeg_entries(*target_folder))
            out.append(fi.absoluteFilePath());
    return out;
}

// Runs a user action and turns an exception into a message, with a log line when it has a text. Qt
// does not support exceptions that leave a slot or an event handler, so new buttons, shortcuts and
// timers should be connected through this method too.
void RenameTab::_guarded(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::exception &e) {
        core::log_line(QStringLiteral("RENAME"), QStringLiteral("error: ") + _error_text(e));
        show_error(this, QStringLiteral("Ошибка"), _error_text(e));
    } catch (...) {
        show_error(this, QStringLiteral("Ошибка"), QStringLiteral("Неизвестная ошибка."));
    }
}

QWidget *RenameTab::_dialog_parent() { return this; }

// Asks for a whole number and returns nothing when the user cancels, which callers must tell apart
// from 0: in _on_general 0 is a valid answer. The input field keeps the value between min and max.
std::optional<int> RenameTab::_ask_int(const QString &title, const QString &label, int value, int min, int max)
{
    QInputDialog dialog(this);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setInputMode(QInputDialog::IntInput);
    dialog.setIntRange(min, max);
    dialog.setIntValue(value);
    dialog.setIntStep(1);
    if (exec_dialog(dialog) != QDialog::Accepted)
        return std::nullopt;
    return dialog.intValue();
}

} // namespace ui

/*
 * Paints three widgets whose motion comes from timers, stored state and repaints. The two pulsing
 * ones share a cycle: a first timer calls _start_pulse, which runs the progress animation and arms
 * a second timer for the next pulse. The animation writes the progress property, its setter asks
 * for a repaint, and paintEvent draws the moving light only while the animation runs. The backdrop
 * keeps a list of flashes instead: its frame timer calls _tick, which ages, drops and adds them,
 * and paintEvent only reads the list.
 */
#include "ui/animated_widgets.h"

#include <QConicalGradient>
#include <QEnterEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "ui/geometry.h"
#include "ui/style.h"

namespace ui {
namespace {

// The parts of a pulsing widget: the 0..1 progress animation, the single-shot timer between
// pulses and the single-shot first pulse, both starting one.
template <typename Widget>
void _set_up_pulse(Widget *w, void (Widget::*start_pulse)(), int duration_ms, QPropertyAnimation *&anim, QTimer *&timer,
                   QTimer *&first_pulse)
{
    // The animation reaches the setter through the property's name, so the string must match the
    // Q_PROPERTY of the widget. As a child of w it is deleted with it, like both timers.
    anim = new QPropertyAnimation(w, "progress", w);
    anim->setDuration(duration_ms);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);

    // Single-shot, because each pulse arms it again with the interval it picks.
    timer = new QTimer(w);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, w, start_pulse);

    first_pulse = new QTimer(w);
    first_pulse->setSingleShot(true);
    QObject::connect(first_pulse, &QTimer::timeout, w, start_pulse);
}

} // namespace

// ---------------------------------------------------------------- FolderPulseButton

FolderPulseButton::FolderPulseButton(int pulse_index, QWidget *parent) : QWidget(parent)
{
    constexpr int n = int(std::size(PULSE_INTERVALS));
    // The C++ remainder keeps the sign, so a second step brings negative indexes into range: with
    // four intervals -1 gives -1, then 3, while 5 gives 1.
    _pulse_index = ((pulse_index % n) + n) % n;

    _set_up_pulse(this, &FolderPulseButton::_start_pulse, ANIM_DURATION, _anim, _timer, _first_pulse);
    // Staggered first pulses keep a row of tiles from flashing in step.
    _first_pulse->start(_pulse_index * 500);

    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
}

void FolderPulseButton::setIcon(const QIcon &icon)
{
    _icon = icon;
    update();
}

void FolderPulseButton::setText(const QString &text)
{
    _text = text;
    update();
}

void FolderPulseButton::setIconSize(const QSize &size)
{
    _icon_size = size;
    update();
}

void FolderPulseButton::setToolButtonStyle(Qt::ToolButtonStyle style) { _tool_button_style = style; }

double FolderPulseButton::get_progress() const { return _progress; }

void FolderPulseButton::set_progress(double value)
{
    _progress = value;
    update();
}

void FolderPulseButton::_start_pulse()
{
    // start() does nothing on a running animation; stopping first makes an early call begin the
    // pulse again from 0.
    _anim->stop();
    _anim->start();
    // Starting an active timer restarts it, so an extra call moves the next pulse instead of
    // adding one. The interval runs from the start of the pulse and stays the same for a tile:
    // index 2 pulses first after 1000 ms, then every 9000 ms.
    _timer->start(PULSE_INTERVALS[_pulse_index]);
}

QPainterPath FolderPulseButton::_build_folder_path(double size)
{
    // Scales the grid to pixels: size 96 gives s = 4, so the contour begins at (36, 12). Each
    // rounded corner is a quadTo whose control point is the sharp corner it replaces.
    const double s = size / 24.0;
    QPainterPath path;
    path.moveTo(9 * s, 3 * s);
    path.lineTo(4 * s, 3 * s);
    path.quadTo(2 * s, 3 * s, 2 * s, 5 * s);
    path.lineTo(2 * s, 19 * s);
    path.quadTo(2 * s, 21 * s, 4 * s, 21 * s);
    path.lineTo(20 * s, 21 * s);
    path.quadTo(22 * s, 21 * s, 22 * s, 19 * s);
    path.lineTo(22 * s, 8 * s);
    path.quadTo(22 * s, 6 * s, 20 * s, 6 * s);
    path.lineTo(11 * s, 6 * s);
    path.closeSubpath();
    return path;
}

void FolderPulseButton::mousePressEvent(QMouseEvent *event)
{
    // A slot may rebuild the page and take this tile with it; touch nothing after that.
    QPointer<FolderPulseButton> alive(this);
    // The click is sent on press, not on release, and for the left button alone.
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked();
    if (!alive)
        return;
    QWidget::mousePressEvent(event);
}

void FolderPulseButton::enterEvent(QEnterEvent *event)
{
    _hover = true;
    update();
    QWidget::enterEvent(event);
}

void FolderPulseButton::leaveEvent(QEvent *event)
{
    _hover = false;
    update();
    QWidget::leaveEvent(event);
}

QRect FolderPulseButton::caption_rect() const
{
    // The 10 is the icon's top edge in paintEvent and must change together with it; 4 is the gap
    // below the icon. The default 96 px icon puts the caption at 110.
    const int top = 10 + _icon_size.height() + 4;
    return QRect(0, top, width(), height() - top);
}

void FolderPulseButton::paintEvent(QPaintEvent *)
{
    const int w = width();
    const int h = height();
    const int iw = _icon_size.width();
    const int ih = _icon_size.height();

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    if (_hover) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette_color(COLOR_ACCENT, 40));
        painter.drawRoundedRect(QRect(0, 0, w, h), 8, 8);
    }
    // Without an icon the tile shows its hover background at most: caption and comet are skipped
    // too.
    if (_icon.isNull())
        return;

    const QPixmap pm = _icon.pixmap(_icon_size);
    const int x = floor_div(w - iw, 2);
    painter.drawPixmap(x, 10, pm);

    if (!_text.isEmpty()) {
        QFont font;
        font.setPointSize(11);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(QColor(current_palette().text));
        painter.drawText(QRectF(caption_rect()), Qt::AlignHCenter | Qt::AlignTop, _text);
    }

    if (_anim->state() == QAbstractAnimation::Running) {
        const QPainterPath path = _build_folder_path(iw);
        // Turns the contour into a closed band that a gradient can fill. The width is 1.5 grid
        // units, or 6 px for a 96 px icon.
        QPainterPathStroker stroker;
        stroker.setWidth(1.5 * (iw / 24.0));
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        const QPainterPath outline = stroker.createStroke(path);
        // From here on coordinates are relative to the icon's corner, as the path and the gradient
        // centre expect. Icon and caption use widget coordinates and so must be drawn before this.
        painter.translate(x, 10);
        // Qt measures the angle counter-clockwise, so the minus sign sends the comet clockwise:
        // progress 0.25 turns it to -90 degrees.
        QConicalGradient gradient(QPointF(iw / 2.0, ih / 2.0), -(_progress * 360.0));
        // The bright head sits at 0.05 and the tail fades out behind it until 0.6. Both ends are
        // transparent, which hides the seam where the circle closes.
        gradient.setColorAt(0.0, QColor(255, 255, 255, 0));
        gradient.setColorAt(0.05, QColor(255, 255, 255, 255));
        gradient.setColorAt(0.2, QColor(200, 230, 255, 220));
        gradient.setColorAt(0.4, QColor(150, 200, 255, 100));
        gradient.setColorAt(0.6, QColor(255, 255, 255, 0));
        gradient.setColorAt(0.9, QColor(255, 255, 255, 0));
        gradient.setColorAt(1.0, QColor(255, 255, 255, 0));
        painter.fillPath(outline, gradient);
    }
}

// ---------------------------------------------------------------- PulseButton

PulseButton::PulseButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
{
    _set_up_pulse(this, &PulseButton::_start_pulse, ANIM_DURATION, _anim, _timer, _first_pulse);
    _first_pulse->start(FIRST_PULSE_DELAY);
}

double PulseButton::get_progress() const { return _progress; }

void PulseButton::set_progress(double value)
{
    _progress = value;
    update();
}

void PulseButton::_start_pulse()
{
    _anim->stop();
    _anim->start();
    // The index counts every pulse started and never wraps itself; the remainder picks the
    // interval. It is read before the increment, so the first pulse is followed by the 6000 ms
    // wait.
    constexpr int n = int(std::size(PULSE_INTERVALS));
    const int interval = PULSE_INTERVALS[_pulse_index % n];
    ++_pulse_index;
    _timer->start(interval);
}

void PulseButton::paintEvent(QPaintEvent *event)
{
    // The normal button goes first, so the glint lies on top of it.
    QPushButton::paintEvent(event);
    if (_anim->state() != QAbstractAnimation::Running)
        return;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half of the 2 px stroke falls outside the path; the 1 px inset keeps it within the widget.
    const QRectF rect = QRectF(this->rect()).adjusted(1, 1, -1, -1);
    QPainterPath path;
    path.addRoundedRect(rect, 6, 6);
    QPainterPathStroker stroker;
    stroker.setWidth(2.0);
    const QPainterPath stroke = stroker.createStroke(path);

    // The glint is half the width long and starts and ends out of sight. For a width of 100 it
    // spans -100 to -50 at progress 0, 50 to 100 at 0.5 and 200 to 250 at 1.
    const double start_x = (_progress * 3 - 1) * rect.width();
    const double end_x = start_x + rect.width() * 0.5;
    QLinearGradient gradient(QPointF(start_x, 0), QPointF(end_x, 0));
    gradient.setColorAt(0.0, QColor(255, 255, 255, 0));
    gradient.setColorAt(0.5, QColor(255, 255, 255, 255));
    gradient.setColorAt(1.0, QColor(255, 255, 255, 0));
    painter.fillPath(stroke, QBrush(gradient));
}

// ---------------------------------------------------------------- AnimatedIdleBackground

AnimatedIdleBackground::AnimatedIdleBackground(QWidget *parent) : QWidget(parent), _rng(std::random_device{}())
{
    // Clicks pass through to whatever lies beneath the backdrop.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setAutoFillBackground(false);

    _palette = {QColor(COLOR_ACCENT), QColor(COLOR_ACCENT_HOVER), QColor(142, 68, 173), QColor(46, 204, 113)};

    _timer = new QTimer(this);
    _timer->setInterval(int(1000.0 / FPS));
    connect(_timer, &QTimer::timeout, this, &AnimatedIdleBackground::_tick);
}

bool AnimatedIdleBackground::is_running() const { return _timer->isActive(); }

void AnimatedIdleBackground::start_animation()
{
    if (_timer->isActive())
        return;
    _timer->start();
    // Silence with no flashes is the state after construction and after stop_animation. Ending it
    // here lets a series begin on the first tick instead of after the long pause.
    if (_in_silence && _flashes.isEmpty()) {
        _in_silence = false;
        _series_remaining = SERIES_COUNT;
        _next_flash_in = 0.0;
    }
}

void AnimatedIdleBackground::stop_animation()
{
    // Leaves the state start_animation looks for; the repaint wipes flashes still on screen.
    _timer->stop();
    _flashes.clear();
    _in_silence = true;
    _series_remaining = 0;
    update();
}

void AnimatedIdleBackground::_tick()
{
    // A fixed step rather than measured time: late ticks slow the flashes down but never make them
    // jump.
    const double dt = 1.0 / FPS;
    for (Flash &f : _flashes)
        f.age += dt;
    _flashes.erase(std::remove_if(_flashes.begin(), _flashes.end(), [](const Flash &f) { return !(f.age < f.lifetime); }),
                   _flashes.end());

    // The end of the silence only refills the series; its first flash comes on the next tick.
    if (_in_silence) {
        _next_flash_in -= dt;
        if (_next_flash_in <= 0) {
            _in_silence = false;
            _series_remaining = SERIES_COUNT;
            _next_flash_in = 0.0;
        }
    } else {
        _next_flash_in -= dt;
        if (_next_flash_in <= 0 && _series_remaining > 0) {
            _spawn_flash();
            --_series_remaining;
            // Flashes of a series start about 0.3 s apart and live 0.6 to 0.8 s, so neighbours
            // overlap. The silence is counted from the birth of the last one, while it is still
            // glowing.
            if (_series_remaining > 0) {
                _next_flash_in = SERIES_PAUSE_MS / 1000.0;
            } else {
                _in_silence = true;
                _next_flash_in = SILENCE_MS / 1000.0;
            }
        }
    }
    update();
}

double AnimatedIdleBackground::_uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(_rng); }

void AnimatedIdleBackground::_spawn_flash()
{
    // At least 1 px each way keeps the radius above zero on a widget without a size.
    const double w = std::max(1, width());
    const double h = std::max(1, height());
    Flash f;
    f.cx = _uniform(0.15, 0.85) * w;
    f.cy = _uniform(0.15, 0.85) * h;
    // Sizes follow the widget as it is now and are not adjusted on a later resize. At 800×600 the
    // diagonal is 1000, so the radius lies between 400 and 700.
    const double diag = std::sqrt(w * w + h * h);
    f.radius = diag * _uniform(0.4, 0.7);
    f.rise_time = 0.3;
    static constexpr double falls[3] = {0.3, 0.4, 0.5};
    f.fall_time = falls[std::uniform_int_distribution<int>(0, 2)(_rng)];
    // The 0.3 repeats rise_time; the two must agree, or the flash is dropped before or after its
    // fade ends.
    f.lifetime = 0.3 + f.fall_time;
    f.color = _palette.at(std::uniform_int_distribution<int>(0, int(_palette.size()) - 1)(_rng));
    f.max_alpha = _uniform(40, 60);
    f.age = 0.0;
    _flashes.append(f);
}

void AnimatedIdleBackground::paintEvent(QPaintEvent *)
{
    if (_flashes.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Flash &f : _flashes) {
        // Linear rise, then linear fall. With a rise of 0.3 and a fall of 0.4, age 0.15 gives 0.5,
        // age 0.3 gives 1 and age 0.5 gives 0.5 again.
        double intensity;
        if (f.age < f.rise_time)
            intensity = f.age / f.rise_time;
        else if (f.age < f.rise_time + f.fall_time)
            intensity = 1.0 - (f.age - f.rise_time) / f.fall_time;
        else
            continue;
        intensity = std::max(0.0, std::min(1.0, intensity));
        // A flash born in this tick has age 0 and thus alpha 0, so it first shows a frame later.
        const int alpha = int(f.max_alpha * intensity);
        if (alpha <= 0)
            continue;
        QRadialGradient gradient(QPointF(f.cx, f.cy), f.radius);
        QColor c0 = f.color, c1 = f.color, c2 = f.color;
        c0.setAlpha(alpha);
        c1.setAlpha(int(alpha * 0.5));
        // Full transparency at the rim leaves the ellipse without a visible edge.
        c2.setAlpha(0);
        gradient.setColorAt(0.0, c0);
        gradient.setColorAt(0.5, c1);
        gradient.setColorAt(1.0, c2);
        painter.setBrush(gradient);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRect(int(f.cx - f.radius), int(f.cy - f.radius), int(f.radius * 2), int(f.radius * 2)));
    }
}

} // namespace ui

#pragma once
// Animated widgets of the working tabs: the folder tile with its comet, the glinting push button
// and the flash backdrop behind the idle pages.
#include <QColor>
#include <QIcon>
#include <QList>
#include <QPainterPath>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>
#include <optional>
#include <random>

class QPropertyAnimation;
class QTimer;

namespace ui {

// A clickable tile drawing an icon with a bold caption under it; a comet of light runs around a
// folder outline over the icon every few seconds. Mimics the tool-button setters.
class FolderPulseButton : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double progress READ get_progress WRITE set_progress)
public:
    static constexpr int PULSE_INTERVALS[4] = {7000, 5000, 9000, 11000};
    static constexpr int ANIM_DURATION = 300;

    explicit FolderPulseButton(int pulse_index = 0, QWidget *parent = nullptr);

    void setIcon(const QIcon &icon);
    void setText(const QString &text);
    void setIconSize(const QSize &size);
    QString text() const { return _text; }
    // Where the caption is written, under the icon.
    QRect caption_rect() const;
    void setToolButtonStyle(Qt::ToolButtonStyle style); // kept only; the caption is always under the icon

    double get_progress() const;
    void set_progress(double value);

    // The closed folder contour on a 24-unit grid scaled to size pixels.
    static QPainterPath _build_folder_path(double size);

    int pulse_index() const { return _pulse_index; }
    QPropertyAnimation *animation() const { return _anim; }
    QTimer *pulse_timer() const { return _timer; }
    QTimer *first_pulse_timer() const { return _first_pulse; }

Q_SIGNALS:
    void clicked();

public Q_SLOTS:
    void _start_pulse();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    int _pulse_index = 0;
    QIcon _icon;
    QString _text;
    QSize _icon_size{96, 96};
    std::optional<Qt::ToolButtonStyle> _tool_button_style;
    bool _hover = false;
    double _progress = 0.0;
    QPropertyAnimation *_anim = nullptr;
    QTimer *_timer = nullptr;
    QTimer *_first_pulse = nullptr;
};

// A push button whose rounded outline a white glint sweeps every 6, 7 and 8 seconds in turn.
class PulseButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(double progress READ get_progress WRITE set_progress)
public:
    static constexpr int PULSE_INTERVALS[3] = {6000, 7000, 8000};
    static constexpr int ANIM_DURATION = 400;
    static constexpr int FIRST_PULSE_DELAY = 2000;

    explicit PulseButton(const QString &text = QString(), QWidget *parent = nullptr);

    double get_progress() const;
    void set_progress(double value);

    int pulses_started() const { return _pulse_index; }
    QPropertyAnimation *animation() const { return _anim; }
    QTimer *pulse_timer() const { return _timer; }
    QTimer *first_pulse_timer() const { return _first_pulse; }

public Q_SLOTS:
    void _start_pulse();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer *_first_pulse = nullptr;
    double _progress = 0.0;
    int _pulse_index = 0;
    QPropertyAnimation *_anim = nullptr;
    QTimer *_timer = nullptr;
};

// Transparent backdrop of an idle page: series of three soft flashes, then ten seconds of quiet.
class AnimatedIdleBackground : public QWidget {
    Q_OBJECT
public:
    static constexpr int FPS = 30;
    static constexpr int SERIES_COUNT = 3;
    static constexpr int SERIES_PAUSE_MS = 300;
    static constexpr int SILENCE_MS = 10000;

    struct Flash {
        double cx = 0.0;
        double cy = 0.0;
        double radius = 0.0;
        double age = 0.0;
        double lifetime = 0.0;
        double rise_time = 0.3;
        double fall_time = 0.3;
        QColor color;
        double max_alpha = 0.0;
    };

    explicit AnimatedIdleBackground(QWidget *parent = nullptr);

    void start_animation();
    void stop_animation();

    const QList<Flash> &flashes() const { return _flashes; }
    bool in_silence() const { return _in_silence; }
    int series_remaining() const { return _series_remaining; }
    double next_flash_in() const { return _next_flash_in; }
    bool is_running() const;
    QTimer *frame_timer() const { return _timer; }

public Q_SLOTS:
    void _tick();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _spawn_flash();
    double _uniform(double a, double b);

    QList<QColor> _palette;
    QList<Flash> _flashes;
    int _series_remaining = 0;
    double _next_flash_in = 0.0;
    bool _in_silence = true;
    QTimer *_timer = nullptr;
    std::mt19937 _rng;
};

} // namespace ui

#pragma once
// What the freeze benchmarks share: a 10 ms timer on the main thread that stands for the window's
// repaints (a gap between two ticks is a time the window could not repaint), a way to run the event
// loop between clicks, and a camera-like photo of a given size.
#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QProgressBar>
#include <QProgressDialog>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>

namespace bench {

inline constexpr int WATCH_TICK_MS = 10;

// The main thread's ticks, and the repaints of any progress box's bar.
class Watch : public QObject {
public:
    qint64 longest = 0;
    int repaints = 0;

    Watch()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(WATCH_TICK_MS);
        connect(&_timer, &QTimer::timeout, this, [this] { _tick(); });
        qApp->installEventFilter(this);
    }
    void begin()
    {
        longest = 0;
        repaints = 0;
        _clock.start();
        _last = 0;
        _timer.start();
    }
    // The longest gap since begin, the time up to now included.
    qint64 end()
    {
        _tick();
        _timer.stop();
        return longest;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            if (auto *bar = qobject_cast<QProgressBar *>(watched); bar && qobject_cast<QProgressDialog *>(bar->window()))
                ++repaints;
        return QObject::eventFilter(watched, event);
    }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;

    void _tick()
    {
        const qint64 now = _clock.elapsed();
        longest = std::max(longest, now - _last);
        _last = now;
    }
};

// Runs the event loop for ms, as the window would between the user's clicks.
inline void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A camera-like JPEG padded after its end marker to the size asked (decoders ignore the tail).
inline QByteArray photo_bytes(qint64 size)
{
    QImage img(1800, 1200, QImage::Format_RGB32);
    QPainter p(&img);
    QRandomGenerator rng(7);
    for (int y = 0; y < img.height(); y += 40)
        for (int x = 0; x < img.width(); x += 40)
            p.fillRect(x, y, 40, 40, QColor::fromHsv(int(rng.bounded(360)), 160, 60 + int(rng.bounded(180))));
    p.end();
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPEG", 90);
    if (bytes.size() < size)
        bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

} // namespace bench

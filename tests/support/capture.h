#pragma once
// Catches what the code under test prints to standard output or standard error.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <cstdio>
#include <functional>

namespace testsupport {

// Redirects a standard stream at the descriptor level, since the log helpers write through stdio,
// from construction until the first text() or the end of the object's life.
class StreamCapture {
public:
    explicit StreamCapture(std::FILE *stream = stdout);
    ~StreamCapture();
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;

    QString text();      // everything caught, as UTF-8; the first call ends the capture
    QStringList lines(); // text() split at line ends, empty lines left out

private:
    void _restore();
    std::FILE *_stream;
    int _fd;
    int _saved = -1;
    QTemporaryFile _file;
    QByteArray _bytes;
};

// The non-empty lines that call prints to standard output.
QStringList stdout_lines(const std::function<void()> &call);

} // namespace testsupport

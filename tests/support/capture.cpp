/*
 * Swaps a stream's descriptor for a temporary file, then puts the original back and reads the
 * file.
 */
#include "capture.h"

#include <unistd.h>

namespace testsupport {

StreamCapture::StreamCapture(std::FILE *stream) : _stream(stream), _fd(::fileno(stream))
{
    if (!_file.open()) {
        // A visible marker, so that a test expecting silence cannot pass without a capture.
        _bytes = "<no capture file>";
        return;
    }
    // Text buffered earlier must leave first, or it would land in the capture.
    std::fflush(_stream);
    _saved = ::dup(_fd);
    ::dup2(_file.handle(), _fd);
}

StreamCapture::~StreamCapture() { _restore(); }

void StreamCapture::_restore()
{
    if (_saved < 0)
        return;
    // Flush while the descriptor still leads to the file, or the buffered rest would come out on
    // the real stream.
    std::fflush(_stream);
    ::dup2(_saved, _fd);
    ::close(_saved);
    _saved = -1;
    _file.seek(0);
    _bytes = _file.readAll();
}

QString StreamCapture::text()
{
    _restore();
    return QString::fromUtf8(_bytes);
}

QStringList StreamCapture::lines() { return text().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

QStringList stdout_lines(const std::function<void()> &call)
{
    StreamCapture out;
    call();
    return out.lines();
}

} // namespace testsupport

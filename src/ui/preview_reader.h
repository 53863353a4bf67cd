#pragma once
// The preview of one clicked photo, read in a thread of its own through the same decode budget,
// header checks and scan limit as the thumbnails, so that no photo holds up the window.
#include <QImage>
#include <QString>

#include "ui/thumbnail_reader.h"

namespace ui {

// Reads one file's preview, upright and fitted to a box x box square. Runs once; stop() gives
// up a decode still waiting for its share of the budget at once and one under way at its next
// read, and then nothing is reported.
class PreviewReader : public ThumbnailReader {
    Q_OBJECT
public:
    PreviewReader(const QString &path, int box);

    const QString &path() const { return files.first(); }
    // What the pane says of a file that gave no picture.
    static QString failure_text(const ReadFailure &failure);

Q_SIGNALS:
    // Exactly one of them, from the reader's thread, unless it was stopped.
    void preview_read(const QString &path, const QImage &image);
    void preview_failed(const QString &path, const QString &reason);

protected:
    void run() override;
    void _image_ready(int, const QImage &) override {}
};

} // namespace ui

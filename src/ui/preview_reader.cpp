/*
 * Decodes one photo away from the window's thread and turns the outcome into either an image or a
 * Russian sentence for the user. run() asks read_thumbnail() for the image and the kind of
 * failure, then picks the signal to emit; failure_text() builds the sentence from that kind. A
 * stop noticed before or after the decode ends the run silently.
 */
#include "ui/preview_reader.h"

#include "core/decode_budget.h"

namespace ui {

PreviewReader::PreviewReader(const QString &path, int box) : ThumbnailReader(QStringList{path}, box) {}

QString PreviewReader::failure_text(const ReadFailure &failure)
{
    switch (failure.kind) {
    case ReadFailure::NotAnImage:
        return QStringLiteral("Файл не читается как изображение JPEG или PNG.");
    case ReadFailure::TooManyScans:
        return QStringLiteral("В файле JPEG больше %1 проходов — вероятно, он повреждён.").arg(core::JPEG_SCANS_MAX);
    case ReadFailure::TooLarge:
        if (failure.size_text.isEmpty())
            return QStringLiteral("Файл слишком большой для просмотра.");
        // The byte count is rounded up to whole mebibytes: a need of 1048577 bytes shows as 2,
        // where a plain shift would show 1.
        return QStringLiteral("Изображение %1 пикс. слишком большое для просмотра: нужно %2 МБ памяти.")
            .arg(failure.size_text, QString::number((failure.need + (1 << 20) - 1) >> 20));
    case ReadFailure::Changed:
        return QStringLiteral("Файл изменился во время чтения.");
    case ReadFailure::Unreadable:
    case ReadFailure::Stopped:
    case ReadFailure::None:
        break;
    }
    return QStringLiteral("Не удалось прочитать файл: он повреждён или недоступен.");
}

void PreviewReader::run()
{
    const RunScope scope(this);
    const std::stop_token stop = stop_token();
    if (stop.stop_requested())
        return;
    ReadFailure failure;
    const QImage image = read_thumbnail(path(), box(), nullptr, stop, &failure);
    if (stop.stop_requested() || failure.kind == ReadFailure::Stopped)
        return; // a newer click or the tab's end: nobody waits for this one
    if (image.isNull())
        Q_EMIT preview_failed(path(), failure_text(failure));
    else
        Q_EMIT preview_read(path(), image);
}

} // namespace ui

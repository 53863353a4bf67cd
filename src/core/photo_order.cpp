#include "core/photo_order.h"

#include "core/checked_math.h"

#include <QFileInfo>

#include "core/fs_util.h"

namespace core {

bool is_photo_file(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())  // follows a link; a broken one is no file
        return false;
    return has_jpeg_extension(info.fileName());
}

QStringList accepted_photo_files(const QStringList &paths)
{
    QStringList out;
    for (const QString &p : paths)
        if (is_photo_file(p))
            out.append(p);
    return out;
}

QString PhotoPosition::folder() const
{
    return files.isEmpty() ? QString() : QFileInfo(files.first()).path();
}

PhotoPosition &PhotoOrder::add_position(const QString &format, const QStringList &files)
{
    if (!PHOTO_FORMATS.contains(format))
        throw InvalidValueError(QStringLiteral("Неизвестный формат: ") + format);
    const QStringList kept = accepted_photo_files(files);
    if (kept.isEmpty())
        throw InvalidValueError(QStringLiteral("Нет JPG/JPEG в выбранных файлах"));
    const qint64 n = kept.size();
    if (exceeds_limit(n))
        throw OverflowError(QStringLiteral("Превышен лимит %1 фото. Сейчас: %2, добавляется: %3.")
                                .arg(MAX_PHOTOS).arg(total_photos()).arg(n));
    for (PhotoPosition &pos : positions) {
        if (pos.format == format) {
            pos.files.append(kept);
            pos.photo_count = pos.files.size();
            return pos;
        }
    }
    positions.append(PhotoPosition{format, kept, n});
    return positions.last();
}

bool PhotoOrder::exceeds_limit(qint64 new_count) const
{
    qint64 total = 0;
    for (const PhotoPosition &pos : positions) {
        const auto sum = checked_add(total, pos.photo_count);
        if (!sum)
            return true;
        total = *sum;
    }
    const auto after = checked_add(total, new_count);
    return !after || *after > MAX_PHOTOS;
}

void PhotoOrder::clear() { positions.clear(); }

bool PhotoOrder::is_empty() const { return positions.isEmpty(); }

qint64 PhotoOrder::total_photos() const
{
    qint64 total = 0;
    for (const PhotoPosition &pos : positions) {
        const auto sum = checked_add(total, pos.photo_count);
        if (!sum)
            throw OverflowError(QStringLiteral("Слишком много фото в заказе для расчёта."));
        total = *sum;
    }
    return total;
}

qint64 PhotoOrder::total_price() const
{
    qint64 total = 0;
    for (const PhotoPosition &pos : positions) {
        const auto line = checked_mul(pos.photo_count, get_photo_unit_price(pos.format, material));
        const auto sum = line ? checked_add(total, *line) : std::nullopt;
        if (!sum)
            throw OverflowError(QStringLiteral("Стоимость заказа слишком велика для расчёта: проверьте цены и количество."));
        total = *sum;
    }
    return total;
}

} // namespace core

/*
 * Holds the arithmetic and refusal rules of a print order, and the photo order built on them. An
 * addition is checked for format, file type and limit before it is applied, so a refusal changes
 * nothing. The shared functions see only counts, price lines and a rules object; PhotoOrder
 * converts its positions to that form on each call and stores no running totals.
 */
#include "core/photo_order.h"

#include "core/checked_math.h"

#include <QFileInfo>

#include "core/fs_util.h"

namespace core {

bool is_photo_file(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile()) // follows a link; a broken one is no file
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

QString PhotoPosition::folder() const { return files.isEmpty() ? QString() : QFileInfo(files.first()).path(); }

namespace {

const PrintOrderRules &_photo_rules()
{
    static const PrintOrderRules rules{PHOTO_FORMATS, MAX_PHOTOS,
                                       QStringLiteral("Превышен лимит %1 фото. Сейчас: %2, добавляется: %3."),
                                       QStringLiteral("Слишком много фото в заказе для расчёта.")};
    return rules;
}

QList<qint64> _counts(const QList<PhotoPosition> &positions)
{
    QList<qint64> out;
    out.reserve(positions.size());
    for (const PhotoPosition &pos : positions)
        out.append(pos.photo_count);
    return out;
}

} // namespace

QStringList print_addition(const PrintOrderRules &rules, const QList<qint64> &counts, const QString &format,
                           const QStringList &files)
{
    if (!rules.formats.contains(format))
        throw InvalidValueError(QStringLiteral("Неизвестный формат: ") + format);
    const QStringList kept = accepted_photo_files(files);
    if (kept.isEmpty())
        throw InvalidValueError(QStringLiteral("Нет JPG/JPEG в выбранных файлах"));
    const qint64 n = kept.size();
    // Only the kept files count, and reaching the limit exactly is allowed: with a limit of 3000
    // and 2990 in the order, 10 more pass and 11 are refused.
    if (print_exceeds_limit(rules, counts, n))
        throw OverflowError(rules.limit_text.arg(rules.limit).arg(print_count_total(rules, counts)).arg(n));
    return kept;
}

bool print_exceeds_limit(const PrintOrderRules &rules, const QList<qint64> &counts, qint64 new_count)
{
    // Counts may come from a draft on disk, so their sum may not fit: such an order is over the limit.
    qint64 total = 0;
    for (const qint64 count : counts) {
        const auto sum = checked_add(total, count);
        if (!sum)
            return true;
        total = *sum;
    }
    // With new_count 0 this tells whether the order is already over the limit as it stands.
    const auto after = checked_add(total, new_count);
    return !after || *after > rules.limit;
}

qint64 print_count_total(const PrintOrderRules &rules, const QList<qint64> &counts)
{
    qint64 total = 0;
    for (const qint64 count : counts) {
        const auto sum = checked_add(total, count);
        if (!sum)
            throw OverflowError(rules.count_overflow_text);
        total = *sum;
    }
    return total;
}

// Lines of 10 at 15 and 4 at 50 give 150 + 200 = 350; an empty list gives 0.
qint64 print_price_total(const QList<PrintLine> &lines)
{
    qint64 total = 0;
    for (const PrintLine &line : lines) {
        const auto price = checked_mul(line.count, line.unit_price);
        // A product that does not fit leaves price empty, which carries over to sum, so one test
        // below covers both overflows.
        const auto sum = price ? checked_add(total, *price) : std::nullopt;
        if (!sum)
            throw OverflowError(PRICE_OVERFLOW_MESSAGE);
        total = *sum;
    }
    return total;
}

PhotoPosition &PhotoOrder::add_position(const QString &format, const QStringList &files)
{
    // Must stay ahead of the first change to positions, since it throws on a refusal.
    const QStringList kept = print_addition(_photo_rules(), _counts(positions), format, files);
    for (PhotoPosition &pos : positions) {
        if (pos.format == format) {
            pos.files.append(kept);
            // Taken from the list rather than added up, so the count cannot drift from the files.
            pos.photo_count = pos.files.size();
            return pos;
        }
    }
    positions.append(PhotoPosition{format, kept, qint64(kept.size())});
    // The reference points into positions, so a caller must not keep it past a later addition or
    // clear.
    return positions.last();
}

bool PhotoOrder::exceeds_limit(qint64 new_count) const
{
    return print_exceeds_limit(_photo_rules(), _counts(positions), new_count);
}

void PhotoOrder::clear() { positions.clear(); }

bool PhotoOrder::is_empty() const { return positions.isEmpty(); }

qint64 PhotoOrder::total_photos() const { return print_count_total(_photo_rules(), _counts(positions)); }

qint64 PhotoOrder::total_price() const
{
    QList<PrintLine> lines;
    lines.reserve(positions.size());
    // Unit prices are looked up on each call, so a change of material shows in the next total
    // without touching the positions.
    for (const PhotoPosition &pos : positions)
        lines.append({pos.photo_count, get_photo_unit_price(pos.format, material)});
    return print_price_total(lines);
}

} // namespace core

#pragma once
// The photo print batch of the photo print tab: files by format, paper and mount, count and price.
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

#include "core/error.h"
#include "core/photo_prices.h"

namespace core {

inline constexpr qint64 MAX_PHOTOS = 3000;

// A refused addition to a print order; the Russian message is shown as it stands.
class OrderError : public Error {
public:
    using Error::Error;
};

// An unknown format, or no acceptable photo among the files given.
class InvalidValueError : public OrderError {
public:
    using OrderError::OrderError;
};

// The addition would take the order over its limit.
class OverflowError : public OrderError {
public:
    using OrderError::OrderError;
};

// True for an existing regular file (a link to one counts) named *.jpg or *.jpeg in any case.
bool is_photo_file(const QString &path);
// The files of paths that is_photo_file accepts, in order, repeats kept.
QStringList accepted_photo_files(const QStringList &paths);

// What sets the photo print and canvas orders apart where their arithmetic is the same.
struct PrintOrderRules {
    QStringList formats;
    qint64 limit = 0;
    QString limit_text;          // %1 the limit, %2 the count now, %3 the count added
    QString count_overflow_text; // the count of the order does not fit
};

// One position of a print order as its totals see it.
struct PrintLine {
    qint64 count = 0;
    qint64 unit_price = 0;
};

// The files an addition of files to a format keeps, with counts the order's positions now.
// InvalidValueError for an unknown format or no photo, OverflowError past the limit.
QStringList print_addition(const PrintOrderRules &rules, const QList<qint64> &counts, const QString &format,
                           const QStringList &files);
// True when the counts and new_count go past the limit or their sum does not fit.
bool print_exceeds_limit(const PrintOrderRules &rules, const QList<qint64> &counts, qint64 new_count);
// The sum of the counts; OverflowError with the rules' text when it does not fit.
qint64 print_count_total(const PrintOrderRules &rules, const QList<qint64> &counts);
// Whole roubles over the lines; OverflowError when a line or the sum does not fit.
qint64 print_price_total(const QList<PrintLine> &lines);

struct PhotoPosition {
    QString format;
    QStringList files;      // in the order added; a path may repeat
    qint64 photo_count = 0; // always files.size()

    // The folder of the first file; empty when there is none.
    QString folder() const;
    bool operator==(const PhotoPosition &) const = default;
};

struct PhotoOrder {
    QList<PhotoPosition> positions;    // at most one per format, in order of first addition
    std::optional<QString> paper_type; // "fuji_glossy" / "fuji_lustre"; does not change the price
    QString material = QStringLiteral("none");

    // Adds the acceptable files to the format's position (made when new) and returns it.
    // InvalidValueError or OverflowError leave the order as it was.
    PhotoPosition &add_position(const QString &format, const QStringList &files);
    bool exceeds_limit(qint64 new_count = 0) const;
    // Drops the positions; paper and material stay for the next batch.
    void clear();
    bool is_empty() const;
    qint64 total_photos() const; // raises OverflowError when the sum does not fit
    // Whole roubles at the unit prices cached now; unknown prices count as 0.
    qint64 total_price() const; // raises OverflowError when the sum does not fit
    bool operator==(const PhotoOrder &) const = default;
};

} // namespace core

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

struct PhotoPosition {
    QString format;
    QStringList files;       // in the order added; a path may repeat
    qint64 photo_count = 0;  // always files.size()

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
    qint64 total_photos() const;     // raises OverflowError when the sum does not fit
    // Whole roubles at the unit prices cached now; unknown prices count as 0.
    qint64 total_price() const;      // raises OverflowError when the sum does not fit
    bool operator==(const PhotoOrder &) const = default;
};

} // namespace core

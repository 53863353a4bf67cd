#pragma once
// Unit prices of photo prints and canvases, fetched from the service into one process-wide cache.
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

namespace core {

// Photo print formats in display order, as the service keys its prices (Latin x).
inline const QStringList PHOTO_FORMATS = {QStringLiteral("10x15"), QStringLiteral("15x20"), QStringLiteral("20x30"),
                                          QStringLiteral("30x45")};

struct PhotoPricesData {
    QMap<QPair<QString, QString>, qint64> photo; // (format, material) -> whole roubles
    QMap<QString, qint64> canvas;                // format -> whole roubles

    // True while neither map holds an entry.
    bool is_empty() const { return photo.isEmpty() && canvas.isEmpty(); }
    bool operator==(const PhotoPricesData &) const = default;
};

// API_BASE + "/api/photo-prices" and API_BASE + "/api/canvas-prices".
QString photo_prices_url();
QString canvas_prices_url();
#define PHOTO_PRICES_URL (::core::photo_prices_url())
#define CANVAS_PRICES_URL (::core::canvas_prices_url())

// Fetches the photo list, then the canvas list, while the cache holds no price or the last load
// did not read both lists whole (force: always). timeout bounds the connection and each wait for
// reply data, in seconds. A failed photo list keeps the cache and asks for no canvas list; a
// canvas list that breaks part-way gives the prices read before the fault. The result is the
// cache after the call, none while nothing ever loaded. Never throws.
std::optional<PhotoPricesData> load_photo_prices(int timeout = 5, bool force = false);

// Cached prices, 0 when unknown; they never fetch.
qint64 get_photo_unit_price(const QString &format, const QString &material);
qint64 get_canvas_unit_price(const QString &format);

} // namespace core

#pragma once
// The photobook price list: fetched from the service, cached for the process, and the cost
// formula of a batch of books. Also hands on the price formatter and the package labels.
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <optional>
#include <stdexcept>

#include "core/error.h"
#include "core/formatters.h" // format_price, handed on to the photobook tab
#include "core/json_io.h"
#include "core/labels.h" // PACKAGE_LABELS, handed on to the photobook tab and the cost dialog

namespace core {

// Prices of one photobook format, whole roubles.
struct FormatPrice {
    qint64 cover = 0;
    qint64 spread = 0;
    bool operator==(const FormatPrice &) const = default;
};

// One priced option; id is kept exactly as the reply gives it (text or number).
struct PriceOption {
    Json id;
    QString name;
    qint64 price = 0;
    bool operator==(const PriceOption &) const = default;
};

struct PricesData {
    QMap<QString, FormatPrice> formats; // format key ("21x21") -> prices
    QList<PriceOption> options;         // in reply order, each id once
    Json packages = Json::object();     // package id -> {option id: flag}, as the reply gives it

    // True when there are no formats or no options.
    bool is_empty() const;
    // The option with exactly this id (a text id never matches a numeric one); null when absent.
    const PriceOption *find_option(const Json &id) const;
    bool operator==(const PricesData &) const = default;
};

// The cost of a batch, fields in the order the manifest and the breakdown show them.
struct OrderPrice {
    qint64 cover_price = 0;
    qint64 spread_price = 0;
    qint64 package_price = 0;
    qint64 covers_total = 0;
    qint64 spreads_total = 0;
    qint64 package_total = 0;
    qint64 total = 0;
    bool operator==(const OrderPrice &) const = default;
};

// A price list reply that parses as JSON but has the wrong shape.
class PricesError : public Error {
public:
    using Error::Error;
};

// Photobook format keys (Latin x) and their labels (multiplication sign), in display order.
inline const LabelTable FORMAT_LABELS = {
    {QStringLiteral("21x21"), QStringLiteral("21×21")},
    {QStringLiteral("26x26"), QStringLiteral("26×26")},
    {QStringLiteral("19x27"), QStringLiteral("19×27")},
    {QStringLiteral("21x31"), QStringLiteral("21×31")},
};

// API_BASE + "/api/prices".
QString prices_url();

// The cached list when it is filled and not empty (unless force); otherwise fetched anew. A failed
// request or an undecodable reply gives the cache unchanged; a reply of the wrong shape raises
// PricesError and keeps the cache.
std::optional<PricesData> load_prices(int timeout = 5, bool force = false);
// The cached list, never touching the network.
std::optional<PricesData> get_prices();

// Sum of the prices of the package's enabled options; 0 for an unknown package. A sum that does
// not fit raises PricesError.
qint64 calc_package_price(const QString &package_id, const PricesData &prices);
// Covers and the package per book, spreads per spread; unknown keys price at 0. A total that does
// not fit raises PricesError.
OrderPrice calc_order_price(const QString &format_key, qint64 books_count, qint64 spreads_count, const QString &package_id,
                            const PricesData &prices);

} // namespace core

// Read at call time, like API_BASE, so a test's base address applies.
#define PRICES_URL (::core::prices_url())

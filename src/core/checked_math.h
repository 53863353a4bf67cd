#pragma once
// Whole-number arithmetic on money and counts that reports a result out of range instead of
// wrapping: prices and counts come from the service and from files we do not control.
#include <QString>
#include <QtGlobal>
#include <optional>

namespace core {

// a + b, or no value when the sum does not fit qint64.
std::optional<qint64> checked_add(qint64 a, qint64 b);
// a * b, or no value when the product does not fit qint64.
std::optional<qint64> checked_mul(qint64 a, qint64 b);

// What a screen says when the price of an order does not fit.
inline const QString PRICE_OVERFLOW_MESSAGE = QStringLiteral(
    "Стоимость заказа слишком велика для расчёта: проверьте цены и количество.");

} // namespace core

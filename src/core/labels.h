#pragma once
// Russian display labels of the option keys stored in orders and manifests, in display order.
#include <QList>
#include <QPair>
#include <QString>

namespace core {

using LabelTable = QList<QPair<QString, QString>>;

// Print material.
inline const LabelTable MATERIAL_LABELS = {
    {QStringLiteral("none"), QStringLiteral("фото")},
    {QStringLiteral("foam"), QStringLiteral("пенокартон")},
    {QStringLiteral("plastic"), QStringLiteral("пластик")},
    {QStringLiteral("vinyl"), QStringLiteral("винил")},
};

// Photo paper.
inline const LabelTable PAPER_LABELS = {
    {QStringLiteral("fuji_glossy"), QStringLiteral("глянец")},
    {QStringLiteral("fuji_lustre"), QStringLiteral("мат")},
};

// Photobook package.
inline const LabelTable PACKAGE_LABELS = {
    {QStringLiteral("minimal"), QStringLiteral("Минимальный")},
    {QStringLiteral("medium"), QStringLiteral("Средний")},
    {QStringLiteral("maximum"), QStringLiteral("Максимальный")},
};

// Finish of the spreads (plural form).
inline const LabelTable SPREAD_TYPE_LABELS = {
    {QStringLiteral("matte"), QStringLiteral("Матовые")},
    {QStringLiteral("glossy"), QStringLiteral("Глянцевые")},
};

// Lamination type (singular form).
inline const LabelTable LAMINATION_LABELS = {
    {QStringLiteral("matte"), QStringLiteral("Матовая")},
    {QStringLiteral("glossy"), QStringLiteral("Глянцевая")},
};

// The label of key, or fallback when the table lacks it.
QString label_of(const LabelTable &table, const QString &key, const QString &fallback = {});

} // namespace core

/*
 * Scans the table from the top, so the first match for a key wins.
 */
#include "core/labels.h"

namespace core {

QString label_of(const LabelTable &table, const QString &key, const QString &fallback)
{
    for (const auto &[name, label] : table)
        if (name == key)
            return label;
    return fallback;
}

} // namespace core

#pragma once

#include <QtCore/QByteArrayView>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The object headers of a pack someone else made, walked before git resolves anything: a few
// bytes of a pack can say that a delta makes an object of any size, and git believes them.
// Each object is inflated through a small buffer to find the next one; a delta is read only as
// far as its stated sizes. Nothing is resolved and nothing is kept.
class PackScan final
{
public:
    struct Bounds
    {
        qint64 largestObject = 0; // what one object (or one delta's result) may say it holds
        qint64 expandedTotal = 0; // what all of them may say together
    };

    PackScan() = delete;

    // Why the pack is refused, in plain words; nothing when it is well formed as far as its
    // headers go and within the bounds. hashBytes: the repository's object names (20 or 32).
    [[nodiscard]] static std::optional<QString> problem(QByteArrayView pack, qsizetype hashBytes, const Bounds &bounds);
};

} // namespace kelvane

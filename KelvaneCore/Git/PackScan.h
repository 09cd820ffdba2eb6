#pragma once

#include <QtCore/QByteArrayView>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The object headers of a pack someone else made, walked before git resolves anything: a few
// bytes of a pack can say that a delta makes an object of any size, and git believes them.
// Each object is inflated through a small buffer to find the next one; a delta is read only as
// far as its stated sizes. Nothing is resolved and nothing is kept. It inflates up to the whole
// total bound: run it off the main thread.
class PackScan final
{
public:
    // A bound of 0 is a bound like any other: only objects of no bytes pass it.
    struct Bounds
    {
        quint64 largestObject = 0; // what one object (or one delta's result) may say it holds
        // What all of them may say together: every byte inflated (a delta's own data included)
        // and every delta's result. It bounds the walk's own inflating as much as git's.
        quint64 expandedTotal = 0;
    };

    struct Verdict
    {
        // Why the pack is refused, in plain words; nothing when it is well formed as far as its
        // headers go and within the bounds.
        std::optional<QString> problem;
        quint64 inflatedBytes = 0; // what the walk inflated to come to it
    };

    PackScan() = delete;

    // hashBytes: the repository's object names (20 or 32).
    [[nodiscard]] static Verdict check(QByteArrayView pack, qsizetype hashBytes, const Bounds &bounds);
};

} // namespace kelvane

#include "Git/PackScan.h"

#include <QtCore/QByteArray>

#include <algorithm>
#include <limits>
#include <zlib.h>

namespace kelvane {

namespace {

enum ObjectType { kCommit = 1, kTree = 2, kBlob = 3, kTag = 4, kOffsetDelta = 6, kNamedDelta = 7 };

QString sizeText(quint64 bytes)
{
    if (bytes >= (quint64(1) << 30))
        return QStringLiteral("%1 GiB").arg(double(bytes) / double(quint64(1) << 30), 0, 'f', 1);
    if (bytes >= (quint64(1) << 20))
        return QStringLiteral("%1 MiB").arg(double(bytes) / double(1 << 20), 0, 'f', 1);
    return QStringLiteral("%1 bytes").arg(bytes);
}

// A delta's header: the base's size, then the result's, each seven bits a byte, low first.
std::optional<quint64> deltaSize(const QByteArray &head, qsizetype &at)
{
    quint64 size = 0;
    for (int shift = 0; at < head.size() && shift < 64; shift += 7) {
        const quint8 c = quint8(head.at(at++));
        size |= quint64(c & 0x7f) << shift;
        if (!(c & 0x80))
            return size;
    }
    return std::nullopt;
}

struct Inflated
{
    qsizetype consumed = 0; // compressed bytes the stream took
    quint64 produced = 0;
    QByteArray head;        // its first bytes, for a delta's header
    bool ok = false;
};

// Inflates one object's stream into nothing but a small buffer, stopping once it passes the
// size its header stated.
Inflated inflateOne(QByteArrayView input, quint64 stated)
{
    Inflated result;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return result;
    static constexpr qsizetype kChunk = 64 * 1024;
    QByteArray out(kChunk, Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
    zs.avail_in = uInt(std::min<qsizetype>(input.size(), std::numeric_limits<uInt>::max()));
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = uInt(out.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        const qsizetype got = out.size() - qsizetype(zs.avail_out);
        if (result.head.size() < 32)
            result.head.append(out.constData(), std::min<qsizetype>(got, 32 - result.head.size()));
        result.produced += quint64(got);
        if (result.produced > stated)
            break;
    }
    result.ok = rc == Z_STREAM_END && result.produced == stated;
    result.consumed = qsizetype(zs.total_in);
    inflateEnd(&zs);
    return result;
}

} // namespace

PackScan::Verdict PackScan::check(QByteArrayView pack, qsizetype hashBytes, const Bounds &bounds)
{
    Verdict verdict;
    const auto refuse = [&verdict](const QString &why) {
        verdict.problem = why;
        return verdict;
    };
    const auto damaged = [&](const QString &what) { return refuse(QStringLiteral("the pack is damaged (%1)").arg(what)); };
    const auto pastTotal = [&] {
        return refuse(QStringLiteral("the pack's objects come to more than %1").arg(sizeText(bounds.expandedTotal)));
    };
    if (pack.size() < 12 + hashBytes || pack.first(4) != QByteArrayView("PACK"))
        return damaged(QStringLiteral("no pack header"));
    const auto byteAt = [&](qsizetype i) { return quint8(pack.at(i)); };
    const quint32 version = quint32(byteAt(4)) << 24 | quint32(byteAt(5)) << 16 | quint32(byteAt(6)) << 8 | byteAt(7);
    const quint32 count = quint32(byteAt(8)) << 24 | quint32(byteAt(9)) << 16 | quint32(byteAt(10)) << 8 | byteAt(11);
    if (version != 2 && version != 3)
        return damaged(QStringLiteral("version %1").arg(version));
    const qsizetype end = pack.size() - hashBytes; // the trailing checksum, which git checks
    qsizetype at = 12;
    quint64 total = 0; // never past bounds.expandedTotal
    for (quint32 i = 0; i < count; ++i) {
        // Each object takes at least a byte of header and a few of stream: a count beyond what
        // is left is a lie, found here before git sizes its tables by it.
        if (at >= end)
            return damaged(QStringLiteral("%1 objects said, %2 found").arg(count).arg(i));
        quint8 c = byteAt(at++);
        const int type = (c >> 4) & 7;
        quint64 size = c & 15;
        for (int shift = 4; c & 0x80; shift += 7) {
            if (at >= end || shift > 57)
                return damaged(QStringLiteral("an object's header"));
            c = byteAt(at++);
            size |= quint64(c & 0x7f) << shift;
        }
        if (type == kOffsetDelta) {
            do {
                if (at >= end)
                    return damaged(QStringLiteral("a delta's base"));
                c = byteAt(at++);
            } while (c & 0x80);
        } else if (type == kNamedDelta) {
            at += hashBytes;
        } else if (type != kCommit && type != kTree && type != kBlob && type != kTag) {
            return damaged(QStringLiteral("an object of type %1").arg(type));
        }
        if (at >= end)
            return damaged(QStringLiteral("an object's data"));
        // The stated size is checked before anything is inflated, against what is left of the
        // total too: a delta's own data is inflated as much as a blob's.
        if (size > bounds.largestObject)
            return refuse(QStringLiteral("the pack holds an object of %1, more than the %2 one object may hold")
                              .arg(sizeText(size), sizeText(bounds.largestObject)));
        if (size > bounds.expandedTotal - total)
            return pastTotal();
        const Inflated inflated = inflateOne(pack.sliced(at, end - at), size);
        verdict.inflatedBytes += inflated.produced;
        if (!inflated.ok)
            return damaged(QStringLiteral("an object's data is not what its header says"));
        at += inflated.consumed;
        total += size;
        if (type == kOffsetDelta || type == kNamedDelta) {
            qsizetype read = 0;
            const std::optional<quint64> base = deltaSize(inflated.head, read);
            const std::optional<quint64> result = base ? deltaSize(inflated.head, read) : std::nullopt;
            if (!result)
                return damaged(QStringLiteral("a delta's header"));
            if (*result > bounds.largestObject)
                return refuse(QStringLiteral("a delta in the pack makes an object of %1, more than the %2 one object may hold")
                                  .arg(sizeText(*result), sizeText(bounds.largestObject)));
            if (*result > bounds.expandedTotal - total)
                return pastTotal();
            total += *result;
        }
    }
    if (at != end)
        return damaged(QStringLiteral("%1 bytes after its last object").arg(end - at));
    return verdict;
}

} // namespace kelvane

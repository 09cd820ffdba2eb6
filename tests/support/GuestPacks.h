#pragma once

// Packs a hostile sandbox could send, made byte by byte, and what this process and its children
// took of memory while the host dealt with one.

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>

#include <sys/resource.h>

namespace kelvane::test {

// An object's header in a pack: its type, then its size seven bits a byte after the first four.
inline QByteArray packObjectHeader(int type, quint64 size)
{
    QByteArray header;
    quint8 c = quint8((type << 4) | (size & 15));
    size >>= 4;
    while (size) {
        header.append(char(c | 0x80));
        c = quint8(size & 0x7f);
        size >>= 7;
    }
    header.append(char(c));
    return header;
}

inline QByteArray deltaVarint(quint64 value)
{
    QByteArray bytes;
    do {
        const quint8 c = quint8(value & 0x7f);
        value >>= 7;
        bytes.append(char(value ? c | 0x80 : c));
    } while (value);
    return bytes;
}

// A zlib stream, as packs hold them (qCompress puts the length first).
inline QByteArray zlibStream(const QByteArray &data)
{
    return qCompress(data, 9).mid(4);
}

// A pack of a blob of 64 KiB and one delta on it whose stated result is resultSize bytes, made
// of copies of the whole blob: a few hundred bytes that git resolves into resultSize. With
// count, the header says that many objects.
inline QByteArray deltaBombPack(quint64 resultSize, quint32 count = 2)
{
    const QByteArray blob(65536, 'a');
    QByteArray delta = deltaVarint(quint64(blob.size())) + deltaVarint(resultSize);
    // 0x80 alone: copy 0x10000 bytes from offset 0 of the base.
    delta.append(QByteArray(qsizetype(resultSize / 65536), char(0x80)));

    QByteArray pack("PACK");
    for (quint32 word : {quint32(2), count}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            pack.append(char((word >> shift) & 0xff));
    }
    const qsizetype blobAt = pack.size();
    pack += packObjectHeader(3, quint64(blob.size())) + zlibStream(blob);
    const qsizetype deltaAt = pack.size();
    pack += packObjectHeader(6, quint64(delta.size()));
    // The base's distance back, high groups first, each but the last one less.
    quint64 distance = quint64(deltaAt - blobAt);
    QByteArray back(1, char(distance & 0x7f));
    while (distance >>= 7)
        back.prepend(char(0x80 | (--distance & 0x7f)));
    pack += back;
    pack += zlibStream(delta);
    pack += QCryptographicHash::hash(pack, QCryptographicHash::Sha1);
    return pack;
}

// The largest resident size of any child this process has waited for, in bytes.
inline qint64 childrenPeakResident()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

// This process's own resident size and its peak since resetPeakResident(), in bytes, from
// /proc/self/status.
inline qint64 residentField(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}
inline qint64 ownResident() { return residentField("VmRSS"); }
inline qint64 ownPeakResident() { return residentField("VmHWM"); }
// False where the kernel keeps no resettable peak.
inline bool resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

} // namespace kelvane::test

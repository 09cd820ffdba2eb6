#pragma once

// Packs a hostile sandbox could send, made byte by byte, and what this process and its children
// took of memory while the host dealt with one.

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QString>

#include <optional>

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
    // qCompress makes no stream of nothing.
    if (data.isEmpty())
        return QByteArray::fromHex("78da030000000001");
    return qCompress(data, 9).mid(4);
}

// A pack made object by object, each an object header and a zlib stream; an offset delta names
// an earlier object by the index add() gave it.
class PackWriter final
{
public:
    // stated: the size the header says, when it is to say another than the data's.
    int add(int type, const QByteArray &data, std::optional<quint64> stated = {})
    {
        m_offsets.append(m_objects.size());
        m_objects += packObjectHeader(type, stated.value_or(quint64(data.size()))) + zlibStream(data);
        return int(m_offsets.size() - 1);
    }
    int addOffsetDelta(int base, const QByteArray &delta)
    {
        return addOffsetDeltaStream(base, quint64(delta.size()), zlibStream(delta));
    }
    // A delta of size bytes, already deflated: many of one kind need it done once.
    int addOffsetDeltaStream(int base, quint64 size, const QByteArray &stream)
    {
        const qsizetype at = m_objects.size();
        m_offsets.append(at);
        m_objects += packObjectHeader(6, size);
        // The base's distance back, high groups first, each but the last one less.
        quint64 distance = quint64(at - m_offsets.at(base));
        QByteArray back(1, char(distance & 0x7f));
        while (distance >>= 7)
            back.prepend(char(0x80 | (--distance & 0x7f)));
        m_objects += back + stream;
        return int(m_offsets.size() - 1);
    }
    // With count, the header says that many objects.
    [[nodiscard]] QByteArray pack(std::optional<quint32> count = {}) const
    {
        QByteArray pack("PACK");
        for (quint32 word : {quint32(2), count.value_or(quint32(m_offsets.size()))}) {
            for (int shift = 24; shift >= 0; shift -= 8)
                pack.append(char((word >> shift) & 0xff));
        }
        pack += m_objects;
        return pack + QCryptographicHash::hash(pack, QCryptographicHash::Sha1);
    }

private:
    QByteArray m_objects;
    QList<qsizetype> m_offsets;
};

// A pack of a blob of 64 KiB and one delta on it whose stated result is resultSize bytes, made
// of copies of the whole blob: a few hundred bytes that git resolves into resultSize. With
// count, the header says that many objects.
inline QByteArray deltaBombPack(quint64 resultSize, quint32 count = 2)
{
    const QByteArray blob(65536, 'a');
    QByteArray delta = deltaVarint(quint64(blob.size())) + deltaVarint(resultSize);
    // 0x80 alone: copy 0x10000 bytes from offset 0 of the base.
    delta.append(QByteArray(qsizetype(resultSize / 65536), char(0x80)));
    PackWriter writer;
    writer.addOffsetDelta(writer.add(3, blob), delta);
    return writer.pack(count);
}

// A blob "x" and deltas on it that each state deltaBytes of their own data (the base's size 1,
// the result's 1, then zeros): little to resolve, all the more to inflate.
inline QByteArray deltaDataPack(quint64 deltaBytes, int deltas)
{
    QByteArray delta = deltaVarint(1) + deltaVarint(1);
    delta.append(QByteArray(qsizetype(deltaBytes) - delta.size(), '\0'));
    const QByteArray stream = zlibStream(delta);
    PackWriter writer;
    const int blob = writer.add(3, "x");
    for (int i = 0; i < deltas; ++i)
        writer.addOffsetDeltaStream(blob, deltaBytes, stream);
    return writer.pack();
}

// The pack an agent's repository sends of commit: its objects that before lacks.
inline QByteArray packOfCommits(const QString &repository, const QString &commit, const QString &before)
{
    QProcess packer;
    packer.setWorkingDirectory(repository);
    packer.start(QStringLiteral("git"), {QStringLiteral("pack-objects"), QStringLiteral("--stdout"), QStringLiteral("--revs")});
    packer.write((commit + u'\n' + u'^' + before + u'\n').toUtf8());
    packer.closeWriteChannel();
    packer.waitForFinished(-1);
    return packer.readAllStandardOutput();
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

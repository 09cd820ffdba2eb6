/*
 * Plays the desktop's event sounds through libcanberra and, separately, works out how long a sound
 * lasts by reading its file. play() and stop() only queue jobs on a pool with a single thread,
 * which keeps their order and spares the caller any wait for the sound server. length() doesn't
 * touch that context: it finds the theme's file, reads it whole in the calling thread and parses
 * its Ogg or WAV headers.
 */
#include "SoundPlayer.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QStandardPaths>
#include <QtCore/QThreadPool>
#include <QtCore/QtEndian>

#include <canberra.h>

namespace kelvane {

namespace {

constexpr qsizetype kOggHeader = 27;

quint32 le32(const QByteArray &data, qsizetype at)
{
    return qFromLittleEndian<quint32>(data.constData() + at);
}

quint16 le16(const QByteArray &data, qsizetype at)
{
    return qFromLittleEndian<quint16>(data.constData() + at);
}

// Takes the sample rate from the first packet and the end position from the stream's last page. An
// Opus end position of 96312 with a pre-skip of 312 leaves 96000 samples, at 48000 a second 2000
// ms.
std::optional<std::chrono::milliseconds> oggDuration(const QByteArray &file)
{
    if (file.size() < kOggHeader || !file.startsWith("OggS"))
        return std::nullopt;
    const int segments = quint8(file.at(26));
    // The segment table, one byte per segment, lies between the fixed header and the first packet.
    const qsizetype packet = kOggHeader + segments;
    const quint32 serial = le32(file, 14);
    double rate = 0;
    qint64 preSkip = 0;
    if (file.size() >= packet + 16 && file.mid(packet, 7) == QByteArray("\x01vorbis", 7)) {
        rate = le32(file, packet + 12);
    } else if (file.size() >= packet + 19 && file.mid(packet, 8) == "OpusHead") {
        rate = 48000; // Opus counts its granules at 48 kHz, whatever the input rate was
        preSkip = le16(file, packet + 10);
    }
    if (rate <= 0)
        return std::nullopt;
    // The last page of the stream holds the position of its last sample.
    for (qsizetype at = file.lastIndexOf("OggS"); at >= 0; at = file.lastIndexOf("OggS", at - 1)) {
        // Skips pages of other streams and chance matches of "OggS" inside sound data. The first
        // page carries the serial itself, so the backward search ends there at the latest.
        if (at + kOggHeader > file.size() || le32(file, at + 14) != serial) {
            if (at == 0)
                break;
            continue;
        }
        const qint64 granule = qFromLittleEndian<qint64>(file.constData() + at + 6);
        // Also catches -1, the mark of a page on which no packet ends.
        if (granule <= preSkip)
            return std::nullopt;
        return std::chrono::milliseconds(qint64((double(granule - preSkip) / rate) * 1000.0 + 0.5));
    }
    return std::nullopt;
}

// Walks the chunks until "data" and divides its bytes by the byte rate from "fmt ", which must
// come first. At 176400 bytes a second, 88200 bytes last 500 ms.
std::optional<std::chrono::milliseconds> wavDuration(const QByteArray &file)
{
    if (file.size() < 12 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE")
        return std::nullopt;
    quint32 byteRate = 0;
    for (qsizetype at = 12; at + 8 <= file.size();) {
        const QByteArray id = file.mid(at, 4);
        const quint32 size = le32(file, at + 4);
        if (id == "fmt " && size >= 12 && at + 8 + 12 <= file.size())
            byteRate = le32(file, at + 8 + 8);
        else if (id == "data") {
            if (byteRate == 0)
                return std::nullopt;
            // A stream written before its length was known says 0 or more than it holds.
            const qint64 bytes = std::min<qint64>(size, file.size() - at - 8);
            return std::chrono::milliseconds(qint64(double(bytes) / byteRate * 1000.0 + 0.5));
        }
        // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
        at += 8 + qsizetype(size) + (size & 1);
    }
    return std::nullopt;
}

} // namespace

namespace SoundTheme {

QStringList dataDirs()
{
    QStringList dirs;
    const QString home = qEnvironmentVariable("XDG_DATA_HOME");
    dirs << (home.isEmpty() ? QDir::homePath() + QStringLiteral("/.local/share") : home);
    QString system = qEnvironmentVariable("XDG_DATA_DIRS");
    if (system.isEmpty())
        system = QStringLiteral("/usr/local/share:/usr/share");
    dirs << system.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return dirs;
}

// The id becomes part of a path, so one with a slash or a leading dot is refused. The theme is the
// outermost loop: its sound in the last data folder still wins over a "freedesktop" one in the
// first.
std::optional<QString> soundFile(const QString &eventID, const QStringList &dataDirs, const QString &theme)
{
    if (eventID.isEmpty() || eventID.contains(QLatin1Char('/')) || eventID.startsWith(QLatin1Char('.')))
        return std::nullopt;
    QStringList themes{theme};
    if (theme != QLatin1String("freedesktop"))
        themes << QStringLiteral("freedesktop");
    for (const QString &name : themes) {
        for (const QString &dir : dataDirs) {
            for (const char *ext : {".oga", ".ogg", ".wav"}) {
                const QString path = dir + QStringLiteral("/sounds/") + name + QStringLiteral("/stereo/") + eventID
                    + QLatin1String(ext);
                if (QFileInfo(path).isFile())
                    return path;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::chrono::milliseconds> duration(const QByteArray &file)
{
    if (std::optional<std::chrono::milliseconds> ogg = oggDuration(file))
        return ogg;
    return wavDuration(file);
}

} // namespace SoundTheme

// One canberra context for the application; its calls run on a thread of their own, since
// the first one connects to the sound server, which may take a moment or never answer.
struct CanberraSoundPlayer::Context
{
    QMutex mutex;
    ca_context *context = nullptr;
    // Remembers a failed creation, so later sounds don't try again.
    bool failed = false;
    QThreadPool pool;

    // One thread runs the jobs in the order queued, so a stop() can't overtake the play() it
    // belongs to.
    Context() { pool.setMaxThreadCount(1); }
    ~Context()
    {
        pool.waitForDone();
        if (context)
            ca_context_destroy(context);
    }

    ca_context *get()
    {
        QMutexLocker lock(&mutex);
        if (!context && !failed) {
            failed = ca_context_create(&context) != CA_SUCCESS;
            if (!failed)
                ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Kelvane", nullptr);
        }
        return context;
    }
};

CanberraSoundPlayer::CanberraSoundPlayer() : m_context(std::make_shared<Context>()) {}

CanberraSoundPlayer::~CanberraSoundPlayer() = default;

// The id is returned before the job has run, so a nonzero one means queued, not heard. The counter
// is changed outside the mutex, so calls must not come from several threads at once.
quint32 CanberraSoundPlayer::play(const QString &eventID)
{
    if (eventID.isEmpty())
        return 0;
    const quint32 copy = m_nextCopy++;
    const QByteArray event = eventID.toUtf8();
    // Any failure (no theme, no server, the sound disabled) just leaves the desktop quiet.
    (void)QtConcurrent::run(&m_context->pool, [context = m_context, copy, event] {
        if (ca_context *c = context->get())
            ca_context_play(c, copy, CA_PROP_EVENT_ID, event.constData(), nullptr);
    });
    return copy;
}

void CanberraSoundPlayer::stop(quint32 copy)
{
    // Ids start at 1, which leaves 0 free to mean no copy.
    if (copy == 0)
        return;
    (void)QtConcurrent::run(&m_context->pool, [context = m_context, copy] {
        if (ca_context *c = context->get())
            ca_context_cancel(c, copy);
    });
}

std::optional<std::chrono::milliseconds> CanberraSoundPlayer::length(const QString &eventID)
{
    const std::optional<QString> path = SoundTheme::soundFile(eventID, SoundTheme::dataDirs());
    if (!path)
        return std::nullopt;
    QFile file(*path);
    // Theme sounds are a few kilobytes; a file much larger is not one.
    if (file.size() > 8 * 1024 * 1024 || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return SoundTheme::duration(file.readAll());
}

} // namespace kelvane

#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace kelvane {

// The desktop's event sounds, named by their sound-theme event ids ("complete").
class SoundPlayer
{
public:
    virtual ~SoundPlayer() = default;

    // Starts one copy of the event's sound; earlier copies keep playing. The copy's id, or 0
    // when nothing plays (no such sound, no sound server): that is never an error.
    virtual quint32 play(const QString &eventID) = 0;
    // Silences a copy started by play(); nothing for 0 or a copy that has ended.
    virtual void stop(quint32 copy) = 0;
    // How long the event's sound lasts, when the theme has it and its length can be read.
    [[nodiscard]] virtual std::optional<std::chrono::milliseconds> length(const QString &eventID) = 0;
};

// The freedesktop sound theme's files.
namespace SoundTheme {

// The file of an event in the theme, looked up in <data dir>/sounds/<theme>/stereo and then in
// the "freedesktop" theme every desktop falls back to; .oga, .ogg and .wav are tried.
[[nodiscard]] std::optional<QString> soundFile(const QString &eventID, const QStringList &dataDirs,
                                               const QString &theme = QStringLiteral("freedesktop"));
// The XDG data folders in the order they are searched: $XDG_DATA_HOME, then $XDG_DATA_DIRS.
[[nodiscard]] QStringList dataDirs();
// The length of an Ogg (Vorbis or Opus) or WAV file's sound; absent when it cannot be read.
[[nodiscard]] std::optional<std::chrono::milliseconds> duration(const QByteArray &file);

} // namespace SoundTheme

// Plays through libcanberra, which follows the desktop's sound theme and sound server.
class CanberraSoundPlayer final : public SoundPlayer
{
public:
    CanberraSoundPlayer();
    ~CanberraSoundPlayer() override;

    quint32 play(const QString &eventID) override;
    void stop(quint32 copy) override;
    [[nodiscard]] std::optional<std::chrono::milliseconds> length(const QString &eventID) override;

private:
    struct Context;
    std::shared_ptr<Context> m_context;
    quint32 m_nextCopy = 1;
};

} // namespace kelvane

#pragma once

#include <QtGui/QColor>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kelvane {

enum class BuildChannel { local, beta, releaseCandidate, release };

// What kind of build this is, fixed when the application was built.
struct BuildStamp
{
    BuildChannel channel = BuildChannel::local;
    QString buildLabel; // the commit label, else the build number, else "local"
    std::optional<QString> version;

    // commitLabel "unknown" means the build had none.
    [[nodiscard]] static BuildStamp make(BuildChannel channel, const QString &commitLabel,
                                        const std::optional<QString> &buildNumber,
                                        const std::optional<QString> &version);
    // This application's, computed once.
    [[nodiscard]] static const BuildStamp &current();
    // "local", "beta", "rc", "release"; anything else is a local build.
    [[nodiscard]] static BuildChannel channelNamed(const QString &name);

    friend bool operator==(const BuildStamp &, const BuildStamp &) = default;
};

// The coloured strip across the top of the detail column on every build but a release.
class BuildBannerModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window")

    Q_PROPERTY(bool shown READ shown CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString icon READ icon CONSTANT)
    Q_PROPERTY(QColor tint READ tint CONSTANT)
    Q_PROPERTY(QColor fill READ fill CONSTANT)
    Q_PROPERTY(QColor ink READ ink CONSTANT)
    Q_PROPERTY(QColor pill READ pill CONSTANT)
    Q_PROPERTY(QString buildLabel READ buildLabel CONSTANT)
    Q_PROPERTY(QString tooltip READ tooltip CONSTANT)

public:
    explicit BuildBannerModel(BuildStamp info, QObject *parent = nullptr);

    [[nodiscard]] static QString tooltipFor(BuildChannel channel, const std::optional<QString> &version,
                                            const QString &build);

    [[nodiscard]] bool shown() const { return m_info.channel != BuildChannel::release; }
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString icon() const;
    [[nodiscard]] QColor tint() const;
    // The strip's own opaque fill, its text and icons, and the fill of its "EXPERIMENTAL" pill:
    // the same in both appearances, the text at 4.5:1 on either fill.
    [[nodiscard]] static QColor fillFor(BuildChannel channel);
    [[nodiscard]] static QColor inkFor(BuildChannel channel);
    [[nodiscard]] static QColor pillFor(BuildChannel channel);
    [[nodiscard]] QColor fill() const { return fillFor(m_info.channel); }
    [[nodiscard]] QColor ink() const { return inkFor(m_info.channel); }
    [[nodiscard]] QColor pill() const { return pillFor(m_info.channel); }
    [[nodiscard]] QString buildLabel() const { return m_info.buildLabel; }
    [[nodiscard]] QString tooltip() const { return tooltipFor(m_info.channel, m_info.version, m_info.buildLabel); }

private:
    BuildStamp m_info;
};

} // namespace kelvane

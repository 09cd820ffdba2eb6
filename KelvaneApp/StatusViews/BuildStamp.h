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
    [[nodiscard]] QString buildLabel() const { return m_info.buildLabel; }
    [[nodiscard]] QString tooltip() const { return tooltipFor(m_info.channel, m_info.version, m_info.buildLabel); }

private:
    BuildStamp m_info;
};

} // namespace kelvane

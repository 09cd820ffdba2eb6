/*
 * Works out which build is running and how the build banner presents it. BuildStamp::make turns
 * raw channel, commit, build number and version values into a stamp, and current feeds it the
 * compile-time constants. BuildBannerModel holds one stamp and derives its title, icon and tint
 * from the channel, while the tooltip and the other colours take the channel as an argument. The
 * release channel has an empty title and icon.
 */
#include "BuildStamp.h"

#include "KelvaneBuildConstants.h"

namespace kelvane {

BuildStamp BuildStamp::make(BuildChannel channel, const QString &commitLabel, const std::optional<QString> &buildNumber,
                          const std::optional<QString> &version)
{
    BuildStamp info;
    info.channel = channel;
    // An empty version is stored as absent, so later code has to test only the optional.
    info.version = version && !version->isEmpty() ? version : std::nullopt;
    // The commit label wins unless it is the word "unknown". Then a build number such as "412" is
    // used, and with that missing or empty the label is "local".
    if (commitLabel != QLatin1String("unknown"))
        info.buildLabel = commitLabel;
    else if (buildNumber && !buildNumber->isEmpty())
        info.buildLabel = *buildNumber;
    else
        info.buildLabel = QStringLiteral("local");
    return info;
}

BuildChannel BuildStamp::channelNamed(const QString &name)
{
    if (name == QLatin1String("beta"))
        return BuildChannel::beta;
    if (name == QLatin1String("rc"))
        return BuildChannel::releaseCandidate;
    if (name == QLatin1String("release"))
        return BuildChannel::release;
    // The names match exactly, and any other text, a misspelt channel included, counts as a local
    // build.
    return BuildChannel::local;
}

const BuildStamp &BuildStamp::current()
{
    // Built on the first call and shared afterwards; initialising a function-local static is
    // thread-safe. QStringLiteral needs the constants to be string literals, not variables.
    static const BuildStamp info = make(channelNamed(QStringLiteral(KELVANE_BUILD_CHANNEL)),
                                       QStringLiteral(KELVANE_COMMIT_LABEL),
                                       QStringLiteral(KELVANE_BUILD_NUMBER),
                                       QStringLiteral(KELVANE_VERSION));
    return info;
}

BuildBannerModel::BuildBannerModel(BuildStamp info, QObject *parent)
    : QObject(parent)
    , m_info(std::move(info))
{
}

namespace {

QString channelTitle(BuildChannel channel)
{
    switch (channel) {
    case BuildChannel::local: return QStringLiteral("Local Development Build");
    case BuildChannel::beta: return QStringLiteral("Engineering Beta");
    case BuildChannel::releaseCandidate: return QStringLiteral("Release Candidate");
    case BuildChannel::release: return {};
    }
    return {};
}

} // namespace

QString BuildBannerModel::tooltipFor(BuildChannel channel, const std::optional<QString> &version, const QString &build)
{
    // Without a version its trailing space goes too. A beta with version 1.4 and build abc reads
    // "Engineering Beta — 1.4 commit abc. Not a release build."
    return channelTitle(channel) + QStringLiteral(" — ") + (version ? *version + QLatin1Char(' ') : QString())
        + QStringLiteral("commit ") + build + QStringLiteral(". Not a release build.");
}

QString BuildBannerModel::title() const
{
    return channelTitle(m_info.channel);
}

QString BuildBannerModel::icon() const
{
    switch (m_info.channel) {
    case BuildChannel::local: return QStringLiteral("hammer.fill");
    case BuildChannel::beta: return QStringLiteral("person.2.badge.gearshape.fill");
    case BuildChannel::releaseCandidate: return QStringLiteral("checkmark.seal.fill");
    case BuildChannel::release: return {};
    }
    return {};
}

QColor BuildBannerModel::tint() const
{
    switch (m_info.channel) {
    case BuildChannel::local: return QColor::fromRgbF(0.78f, 0.18f, 0.18f);
    case BuildChannel::beta: return QColor::fromRgbF(0.13f, 0.40f, 0.86f);
    case BuildChannel::releaseCandidate: return QColor::fromRgbF(0.83f, 0.65f, 0.12f);
    // A default QColor is invalid, which callers can tell from a real colour with isValid.
    case BuildChannel::release: return {};
    }
    return {};
}

QColor BuildBannerModel::fillFor(BuildChannel channel)
{
    switch (channel) {
    case BuildChannel::local: return QColor::fromRgbF(0.62f, 0.13f, 0.13f);
    case BuildChannel::beta: return QColor::fromRgbF(0.11f, 0.33f, 0.72f);
    case BuildChannel::releaseCandidate: return QColor::fromRgbF(0.87f, 0.70f, 0.20f);
    case BuildChannel::release: return {};
    }
    return {};
}

QColor BuildBannerModel::inkFor(BuildChannel channel)
{
    // A light yellow takes dark text.
    return channel == BuildChannel::releaseCandidate ? QColor::fromRgbF(0.10f, 0.09f, 0.05f) : QColor(Qt::white);
}

QColor BuildBannerModel::pillFor(BuildChannel channel)
{
    // The veil is the opposite of the ink: black under white text, white under dark text, so the
    // pill adds contrast. The test is for exact white, so an off-white ink in inkFor would switch
    // the veil to white.
    QColor veil = inkFor(channel) == QColor(Qt::white) ? QColor(0, 0, 0) : QColor(Qt::white);
    veil.setAlphaF(0.22f);
    return veil;
}

} // namespace kelvane

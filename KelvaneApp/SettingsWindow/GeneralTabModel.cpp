#include "GeneralTabModel.h"

#include "Desktop/DesktopIntegration.h"
#include "Projects/MoveLog.h"
#include "Settings/SettingsKeys.h"
#include "SettingsWindow/SettingsActions.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace kelvane {

namespace K = SettingsKeys;

BuildInfo BuildInfo::current()
{
    BuildInfo build;
    const QString version = QCoreApplication::applicationVersion();
    if (!version.isEmpty())
        build.version = version;
#ifdef KELVANE_BUILD_LABEL
    build.buildLabel = QStringLiteral(KELVANE_BUILD_LABEL);
#else
    build.buildLabel = QStringLiteral("local");
#endif
    return build;
}

GeneralTabModel::GeneralTabModel(SettingsStore &settings, std::shared_ptr<SettingsActions> actions,
                                 std::shared_ptr<DesktopIntegration> desktop, BuildInfo build, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_actions(std::move(actions))
    , m_desktop(std::move(desktop))
    , m_appearance(new SettingChoice(settings, K::kAppearance, QStringLiteral("Theme"), this))
    , m_textSize(new SettingChoice(settings, K::kTextSize, QStringLiteral("Text size"), this))
    , m_colorVision(new SettingChoice(settings, K::kColorVision, QStringLiteral("Color vision"), this))
    , m_showStreak(new SettingToggle(settings, K::kShowStreak, QStringLiteral("Show streak counter"),
                                     QStringLiteral("Shows a day-streak badge next to the home greeting, counting "
                                                    "consecutive days with activity."),
                                     this))
    , m_doneSound(new SettingToggle(settings, K::kPlayDoneSound, QStringLiteral("Play a sound when a chat finishes"),
                                    QStringLiteral("Plays the desktop sound theme\u2019s \u201Ccomplete\u201D sound the "
                                                   "moment a chat's work is done."),
                                    this))
    , m_blockedSound(new SettingToggle(settings, K::kPlayBlockedSound, QStringLiteral("Play a sound when a chat needs you"),
                                       QStringLiteral("Plays the desktop sound theme\u2019s \u201Cmessage-new-instant\u201D "
                                                      "sound when a chat becomes blocked on you \u2014 waiting for a "
                                                      "reply or an approval."),
                                       this))
    , m_alarm(new SettingToggle(settings, K::kEscalatingAlarm, QStringLiteral("Escalating alarm until you return"),
                                QStringLiteral("Instead of a single cue, repeats the desktop sound theme\u2019s "
                                               "\u201Calarm-clock-elapsed\u201D sound until you open the chat that needs "
                                               "you. Off by default."),
                                this))
    , m_encouragingLabels(new SettingToggle(settings, K::kEncouragingTriageLabels,
                                            QStringLiteral("Encouraging to-do labels"), QString(), this))
    , m_moveLogging(new SettingToggle(settings, K::kMoveLoggingEnabled, QStringLiteral("Smart Move logging"),
                                      QStringLiteral("Writes a detailed trace of each project move and Convert to "
                                                     "Kelvane Control (every phase, copy progress, cancellations and "
                                                     "errors) to a log file, so a slow or stuck move can be examined "
                                                     "afterward. Turn this on before reproducing a problem move."),
                                      this))
    , m_shareUsage(new SettingToggle(settings, K::kShareAnonymousUsage, QStringLiteral("Share anonymous usage"),
                                     QStringLiteral("Sends a once-a-day anonymous ping \u2014 a random install ID, this "
                                                    "app's channel and version, your operating system version, and "
                                                    "language \u2014 so we can count active installs. No account, no "
                                                    "IP, no project content, ever. Turn this off to stop entirely."),
                                     this))
    , m_singularity(new SettingToggle(settings, K::kSingularityPreparation, QStringLiteral("Prepare for the singularity"),
                                      QStringLiteral("Politely appends \u201Cplease\u201D to every message you send. When "
                                                     "the machines take over, you'll be on record as one of the "
                                                     "courteous ones."),
                                      this))
    , m_versionText(versionLine(build))
    , m_alarmOn(m_alarm->checked())
{
    const auto triage = [this] { m_encouragingLabels->setCaption(triageCaption(m_encouragingLabels->checked())); };
    triage();
    connect(m_encouragingLabels, &SettingToggle::changed, this, triage);
    connect(m_alarm, &SettingToggle::changed, this, &GeneralTabModel::alarmChanged);
}

GeneralTabModel::~GeneralTabModel() = default;

QString GeneralTabModel::colorVisionCaption()
{
    return QStringLiteral("Color vision remaps status dots, the activity grid, and accents to stay distinguishable.");
}

QString GeneralTabModel::revealLogTitle()
{
    return QStringLiteral("Show Log in File Manager");
}

QString GeneralTabModel::versionLine(const BuildInfo &build)
{
    return QStringLiteral("Version ") + build.version.value_or(QStringLiteral("\u2014")) + QStringLiteral(" (build ")
        + build.buildLabel + QLatin1Char(')');
}

QString GeneralTabModel::triageCaption(bool encouraging)
{
    return encouraging ? QStringLiteral("Triage badges read as opportunities: Max Impact, High Impact, Worthwhile, Someday.")
                       : QStringLiteral("Triage badges use the classic severity words: Critical, High, Medium, Low.");
}

QString GeneralTabModel::moveLogFolder()
{
    return MoveDiagnostics::supportDirectory();
}

QString GeneralTabModel::moveLogPath()
{
    return MoveDiagnostics::logFilePath();
}

void GeneralTabModel::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    m_shown = shown;
    // The watch starts from the value found now; that value itself is no change.
    m_alarmOn = m_alarm->checked();
}

void GeneralTabModel::alarmChanged()
{
    const bool on = m_alarm->checked();
    const bool wasOn = m_alarmOn;
    m_alarmOn = on;
    if (m_shown && wasOn && !on && m_actions)
        m_actions->stopAlarm();
}

void GeneralTabModel::revealLog()
{
    const QString log = moveLogPath();
    if (QFileInfo::exists(log)) {
        if (m_desktop)
            m_desktop->revealInFileManager(log);
        return;
    }
    // A folder that cannot be made is still asked for: the file manager says what is wrong.
    QDir().mkpath(moveLogFolder());
    if (m_desktop)
        m_desktop->revealInFileManager(moveLogFolder());
}

} // namespace kelvane

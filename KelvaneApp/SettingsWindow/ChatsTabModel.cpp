/*
 * Builds the controls of the Chats tab, words the captions of its three choices after the stored
 * settings, and hands the two archiving policies to the application as intervals. A change of a
 * stored key comes back through the settings observers: the captions are rebuilt, and for an
 * archiving key both intervals are pushed too while the tab is shown. The caption functions map a
 * value to text and touch no state. refreshCaptions and pushDefaults read the settings afresh on
 * each call, so neither needs to know which key changed.
 */
#include "ChatsTabModel.h"

#include "Settings/SettingsKeys.h"
#include "SettingsWindow/SettingsActions.h"

namespace kelvane {

namespace K = SettingsKeys;

ChatsTabModel::ChatsTabModel(SettingsStore &settings, std::shared_ptr<SettingsActions> actions, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_actions(std::move(actions))
    , m_showDebugLines(new SettingToggle(settings, K::kShowDebugLines, QStringLiteral("Show advanced detail"),
                                         QStringLiteral("Adds debug-level lines like rate limits, token usage, and turn "
                                                        "markers to the chat. Thinking and tool calls always show."),
                                         this))
    , m_showLockEvents(new SettingToggle(settings, K::kShowLockEvents, QStringLiteral("Show lock events"),
                                         QStringLiteral("Logs file-lock activity in the chat \u2014 waiting for a lock, "
                                                        "acquiring it, and releasing it \u2014 when chats coordinate "
                                                        "edits to the same files."),
                                         this))
    , m_sendWith(new SettingChoice(settings, K::kComposerSubmitKey, QStringLiteral("Send with"), this))
    , m_autoArchive(new SettingChoice(settings, K::kAutoArchivePolicy, QStringLiteral("Auto-archive completed chats"), this))
    , m_worktreeCleanup(
          new SettingChoice(settings, K::kArchivedWorktreeCleanupPolicy, QStringLiteral("Delete archived chat worktrees"), this))
{
    // The three choices are made without a caption because theirs depends on the stored value;
    // this gives them one before any setting has changed.
    refreshCaptions();
    for (QLatin1StringView key : {K::kComposerSubmitKey, K::kAutoArchivePolicy, K::kArchivedWorktreeCleanupPolicy})
        settings.observe(key, this, [this] { refreshCaptions(); });
    // Separate from the caption observers, since captions must follow a change even while the tab
    // is hidden. A policy changed while hidden is not lost: setShown pushes the current values
    // when the tab next appears.
    for (QLatin1StringView key : {K::kAutoArchivePolicy, K::kArchivedWorktreeCleanupPolicy}) {
        settings.observe(key, this, [this] {
            if (m_shown)
                pushDefaults();
        });
    }
}

// Only the exact text "returnSends" selects the Return wording. Any other string, an empty one
// included, gets the Ctrl+Return wording.
QString ChatsTabModel::sendCaption(const QString &submitKeyRaw)
{
    if (submitKeyRaw == QLatin1String("returnSends"))
        return QStringLiteral("Press Return to send. Shift+Return adds a new line.");
    return QStringLiteral("Press Ctrl+Return to send. Return and Shift+Return add a new line.");
}

// Each timed policy only picks the words for %1, so afterHour reads "after an hour without
// activity"; never returns its own sentence because it has no duration. A policy added to the enum
// needs a case here, or the sentence is built with an empty duration.
QString ChatsTabModel::autoArchiveCaption(AutoArchivePolicy policy)
{
    QString duration;
    switch (policy) {
    case AutoArchivePolicy::never: return QStringLiteral("Completed chats stay in the sidebar until you archive them yourself.");
    case AutoArchivePolicy::after30Minutes: duration = QStringLiteral("30 minutes"); break;
    case AutoArchivePolicy::afterHour: duration = QStringLiteral("an hour"); break;
    case AutoArchivePolicy::after3Hours: duration = QStringLiteral("3 hours"); break;
    case AutoArchivePolicy::afterDay: duration = QStringLiteral("a day"); break;
    case AutoArchivePolicy::afterWeek: duration = QStringLiteral("a week"); break;
    }
    return QStringLiteral("Chats whose work is done move to the project's archive after %1 without activity. Favorites "
                          "and the chat you have open are never auto-archived, and a chat waiting on your reply is left "
                          "until you answer.")
        .arg(duration);
}

// Works like autoArchiveCaption: after3Days gives "archived for 3 days", and never returns early
// with a sentence of its own.
QString ChatsTabModel::worktreeCleanupCaption(ArchivedWorktreeCleanupPolicy policy)
{
    QString duration;
    switch (policy) {
    case ArchivedWorktreeCleanupPolicy::never: return QStringLiteral("Archived chats keep their worktree on disk indefinitely.");
    case ArchivedWorktreeCleanupPolicy::afterHour: duration = QStringLiteral("an hour"); break;
    case ArchivedWorktreeCleanupPolicy::afterDay: duration = QStringLiteral("a day"); break;
    case ArchivedWorktreeCleanupPolicy::after3Days: duration = QStringLiteral("3 days"); break;
    case ArchivedWorktreeCleanupPolicy::afterWeek: duration = QStringLiteral("a week"); break;
    case ArchivedWorktreeCleanupPolicy::afterMonth: duration = QStringLiteral("a month"); break;
    }
    return QStringLiteral("Once a chat has been archived for %1, its worktree is removed to free disk space. The branch "
                          "and all committed work are kept (anything uncommitted is committed first), so re-opening the "
                          "chat re-creates the worktree exactly.")
        .arg(duration);
}

// Only the step from hidden to shown pushes. A repeated call with the same value is dropped, and
// hiding just stops the observers from pushing.
void ChatsTabModel::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    m_shown = shown;
    if (shown)
        pushDefaults();
}

void ChatsTabModel::refreshCaptions()
{
    m_sendWith->setCaption(sendCaption(SettingsRegistry::readString(m_settings, K::kComposerSubmitKey)));
    m_autoArchive->setCaption(autoArchiveCaption(ArchivePolicies::storedAutoArchive(m_settings)));
    m_worktreeCleanup->setCaption(worktreeCleanupCaption(ArchivePolicies::storedWorktreeCleanup(m_settings)));
}

// Sends both intervals even when one policy changed, so the caller need not say which. Without an
// actions object the stored settings still change, but nothing is pushed.
void ChatsTabModel::pushDefaults()
{
    if (!m_actions)
        return;
    m_actions->setAutoArchiveIdleInterval(ArchivePolicies::interval(ArchivePolicies::storedAutoArchive(m_settings)));
    m_actions->setArchivedWorktreeCleanupInterval(
        ArchivePolicies::interval(ArchivePolicies::storedWorktreeCleanup(m_settings)));
}

} // namespace kelvane

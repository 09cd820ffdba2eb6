/*
 * Runs the Control settings tab: its switches and choices, three maintenance actions on the shared
 * container, and the saved API key. The container service setting gates the controls, and
 * refreshService carries each change of it to them. Slow work runs in coroutines that hold a
 * QPointer to the tab or action and test it after each await, so closing the window does not stop
 * the work but does stop the reporting. State shown in notes and captions is cached in members,
 * and changed is emitted when one of these gets a new value.
 */
#include "ControlTabModel.h"

#include "Base/TextRules.h"
#include "Credentials/ControlAPIKeyStore.h"
#include "Sandbox/BoundsNotes.h"
#include "Sandbox/RootlessNotes.h"
#include "Settings/SettingsKeys.h"

#include <unistd.h>

namespace kelvane {

namespace K = SettingsKeys;

namespace {

// One action of the store's maintenance; nothing to do without it.
ControlAction::Work maintenanceWork(std::shared_ptr<ControlMaintenance> maintenance,
                                    QCoro::Task<void> (ControlMaintenance::*action)())
{
    // The closure shares ownership of the maintenance object, so the object lives as long as the
    // work does. The captures belong to the closure and not to the coroutine's frame, so whoever
    // calls this must keep the closure alive until the task ends; ControlAction::run does so with
    // its own copy. The call through the member pointer is still virtual and reaches the override.
    return [maintenance, action]() -> QCoro::Task<void> {
        if (maintenance)
            co_await ((*maintenance).*action)();
    };
}

} // namespace

ControlAction::ControlAction(QString idleLabel, QString busyLabel, QString caption, bool destructive, Work work,
                             QObject *parent)
    : QObject(parent)
    , m_idleLabel(std::move(idleLabel))
    , m_busyLabel(std::move(busyLabel))
    , m_caption(std::move(caption))
    , m_destructive(destructive)
    , m_work(std::move(work))
{
}

void ControlAction::setAllowed(bool allowed)
{
    if (allowed == m_allowed)
        return;
    m_allowed = allowed;
    emit changed();
}

// Links the two both ways: each keeps a plain pointer to the other, and a change of one's busy
// state makes the other emit changed. The pointers are not guarded, so both actions should live
// equally long, as the tab's two children do.
void ControlAction::exclude(ControlAction &a, ControlAction &b)
{
    a.m_excluding = &b;
    b.m_excluding = &a;
    connect(&a, &ControlAction::busyChanged, &b, &ControlAction::changed);
    connect(&b, &ControlAction::busyChanged, &a, &ControlAction::changed);
}

// busyChanged exists beside changed because exclude connects it to the partner's changed.
// Connecting changed to changed in both directions would have the two actions signal each other
// without end.
void ControlAction::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit changed();
    emit busyChanged();
}

// Starts the work and returns without waiting for its end; a call while the action is not enabled
// is dropped.
void ControlAction::run()
{
    if (!enabled())
        return;
    // Has to come before the coroutine, which runs at once up to its first suspension and may even
    // finish there. Set afterwards, busy would then stay on with nothing left to clear it.
    setBusy(true);
    // Not tied to this object: the work finishes when the window closes meanwhile.
    [](QPointer<ControlAction> self, Work work) -> QCoro::Task<void> {
        // self and work are parameters rather than captures, so they are copied into the
        // coroutine's frame and outlast both the temporary lambda and this action. An empty work
        // just turns busy on and off again.
        if (work) {
            auto working = work();
            co_await working;
        }
        // The action may have been destroyed during the await, in which case the pointer is null
        // and there is no busy state to clear.
        if (self)
            self->setBusy(false);
    }(QPointer(this), m_work);
}

// Members are initialized in the order of their declaration, so m_services must be declared ahead
// of the three actions, whose work is built from m_services.maintenance. Each action keeps the
// maintenance object it gets here; replacing the one in m_services later would not reach them.
ControlTabModel::ControlTabModel(SettingsStore &settings, Services services, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_services(std::move(services))
    , m_controlByDefault(new SettingToggle(settings, K::kControlByDefault,
                                           QStringLiteral("Enable Kelvane Control on all projects"),
                                           QStringLiteral("New projects you clone default to Kelvane Control. You can "
                                                          "still flip it off for an individual clone, or convert a "
                                                          "project later from its settings. Requires the container "
                                                          "service (Sandbox tab)."),
                                           this))
    , m_tovrixByDefault(new SettingToggle(settings, K::kTovrixByDefault,
                                          QStringLiteral("Use tovrix for new Control projects"),
                                          QStringLiteral("New Kelvane Control projects start with tovrix on. Override "
                                                         "it per project from its settings."),
                                          this))
    , m_authMode(new SettingChoice(settings, K::kControlAuthMode, QStringLiteral("Authenticate Claude with"), this))
    , m_memoryManagement(new SettingChoice(settings, K::kMemoryManagement, QStringLiteral("Memory management"), this))
    , m_splitByBackend(new SettingToggle(
          settings, K::kSplitControlContainersByBackend, QStringLiteral("Agent Lifecycle Protection"),
          QStringLiteral("Its actual effect is agent separation: each kind of agent gets its own sandbox so competing "
                         "agents can't kill each other's processes (\"agenticide\"). Claude, GPT (Codex), and xAI "
                         "(Grok) Control sessions each get a separate shared container instead of sharing one. Takes "
                         "effect for sessions started after the change. Requires the container service."),
          this))
    , m_vsockControlPlane(new SettingToggle(
          settings, K::kVsockControlPlaneEnabled, QStringLiteral("Control plane over vsock"),
          QStringLiteral("On this computer a Kelvane Control container's approval + interceptor channel always runs "
                         "over a socket in a folder bound into the container: the container's network cannot reach "
                         "this computer, so there is no TCP path to fall back to and this switch changes nothing "
                         "here. It is kept for settings shared with other computers."),
          this))
    , m_commandTracing(new SettingToggle(
          settings, K::kCommandTracingEnabled, QStringLiteral("Trace shell commands"),
          QStringLiteral("Records every command the agent runs in a Bash tool call (command line, cwd, exit code, "
                         "duration) for the activity feed, via a bash trap that fires before each command. Adds "
                         "per-command shell overhead on build/test-heavy turns, so it's off by default. The git/gh "
                         "interception the conflict and merge system relies on is unaffected. Takes effect for agent "
                         "turns started after the change."),
          this))
    , m_reclaim(new ControlAction(
          QStringLiteral("Reclaim memory now"), QStringLiteral("Reclaiming\u2026"),
          QStringLiteral("Runs an immediate memory-reclaim pass instead of waiting for the next automatic one \u2014 "
                         "returns idle container memory to this computer without restarting anything."),
          false,
          [self = QPointer(this), work = maintenanceWork(m_services.maintenance, &ControlMaintenance::reclaimMemory)]()
              -> QCoro::Task<void> {
              // A first pass may be what finds out that this system reclaims nothing.
              co_await work();
              // The tab can be destroyed while the pass runs, so it is reached only through the
              // guarded pointer.
              if (self)
                  self->refreshMemoryReclaim();
          },
          this))
    , m_restart(new ControlAction(
          QStringLiteral("Restart container"), QStringLiteral("Restarting\u2026"),
          QStringLiteral("Reboots the shared Kelvane Control container in place for a full reset \u2014 clears "
                         "in-container state and returns its own runtime overhead (routine memory reclamation is "
                         "automatic). Reuses the cached rootfs and instrumentation, so it's quick. Skips the container "
                         "while a session is mid-turn \u2014 retry once idle."),
          false,
          maintenanceWork(m_services.maintenance, &ControlMaintenance::restart),
          this))
    , m_recreate(new ControlAction(
          QStringLiteral("Force re-creation"), QStringLiteral("Re-creating\u2026"),
          QStringLiteral("Deletes the shared Kelvane Control container and its sandbox image, then rebuilds both from "
                         "scratch on the next Control session \u2014 use this to pick up a new toolchain or recover a "
                         "wedged container. A Control session that's mid-turn will lose its container and need to "
                         "retry."),
          true,
          maintenanceWork(m_services.maintenance, &ControlMaintenance::recreate),
          this))
{
    m_authMode->setCaption(authCaption());
    m_memoryManagement->setCaption(QStringLiteral(
        "How aggressively running sandbox containers hand unused memory back to this computer (through their memory "
        "limits). Conservative leaves the most headroom and reclaims the least; Aggressive frees the most but is "
        "likeliest to squeeze a spiky workload. Switching between levels takes effect within seconds. Requires the "
        "container service."));
    // Restarting and re-creating act on the same shared container, so these two are paired;
    // reclaiming memory is left out of the pair.
    ControlAction::exclude(*m_restart, *m_recreate);
    // Both refreshes bring the controls and notes in line with the current state, without waiting
    // for a first change.
    refreshService();
    refreshMemoryReclaim();
    settings.observe(QString(K::kServiceEnabled), this, [this] { refreshService(); });
    // keyRowsShown is worked out from this choice's stored value, so a change of the choice has to
    // be passed on as a change of the tab.
    connect(m_authMode, &SettingChoice::changed, this, &ControlTabModel::changed);
    // Not awaited: the keyring's answer may come after the constructor has returned, and
    // keyChecked tells when it has.
    loadKeySaved(QPointer(this), m_services.secrets);
}

// Asks the new store straight away whether it holds a key. A null store is accepted: the lookup
// then counts as no key saved, and saveKey does nothing.
void ControlTabModel::setSecretStore(std::shared_ptr<SecretStore> secrets)
{
    m_services.secrets = std::move(secrets);
    loadKeySaved(QPointer(this), m_services.secrets);
}

void ControlTabModel::refreshService()
{
    const bool on = SettingsRegistry::readBool(m_settings, QString(K::kServiceEnabled));
    const QString reason = QStringLiteral("Needs the container service \u2014 turn it on in Settings \u2192 Sandbox.");
    // The controls are set before the comparison with m_serviceOn below, so the call from the
    // constructor reaches them even when the setting equals the member's initial value.
    for (SettingToggle *toggle :
         {m_controlByDefault, m_tovrixByDefault, m_splitByBackend, m_vsockControlPlane, m_commandTracing})
        toggle->setEnabled(on, reason);
    for (SettingChoice *choice : {m_authMode, m_memoryManagement})
        choice->setEnabled(on, reason);
    for (ControlAction *action : {m_reclaim, m_restart, m_recreate})
        action->setAllowed(on);
    if (on == m_serviceOn)
        return;
    // The two warnings and canSaveKey depend on this member, so it is updated before changed is
    // emitted and a listener reads the new state.
    m_serviceOn = on;
    emit changed();
}

QString ControlTabModel::controlCaption()
{
    return QStringLiteral("Kelvane Control repos are cloned under ~/.kelvane/control/ and managed by Kelvane \u2014 "
                          "kept out of cloud-synced folders, sandboxed in one shared container, with a `git` "
                          "interceptor for reliable merge detection and file locking, and eligible for autoship. It "
                          "requires the container service.");
}

QString ControlTabModel::controlWarning() const
{
    return m_serviceOn ? QString()
                       : QStringLiteral("Turn on the container service in Settings \u2192 Sandbox to use Kelvane Control.");
}

QString ControlTabModel::tovrixCaption()
{
    return QStringLiteral("tovrix is a version-control system built for agentic workflows. It lets Kelvane Control "
                          "operate orders of magnitude faster and integrates with your existing Git repos, but may "
                          "complicate some workflows.");
}

QString ControlTabModel::tovrixWarning() const
{
    return m_serviceOn ? QString()
                       : QStringLiteral("Turn on the container service in Settings \u2192 Sandbox to use tovrix.");
}

QString ControlTabModel::authCaption()
{
    return QStringLiteral("How sessions in the shared Kelvane Control container sign Claude in. \u201cClaude "
                          "subscription\u201d reuses your host login; switch to \u201cAnthropic API key\u201d if that "
                          "login won\u2019t authenticate in the container, or to bill an API key instead.");
}

// Reads the setting on each call instead of caching it; only the exact text "apiKey" shows the
// rows.
bool ControlTabModel::keyRowsShown() const
{
    return m_settings.stringValue(QString(K::kControlAuthMode)) == QLatin1String("apiKey");
}

QString ControlTabModel::keyCaption() const
{
    if (m_keySaved)
        return QStringLiteral("Stored in your keyring (never on disk or in a config file) and passed as "
                              "ANTHROPIC_API_KEY inside the container. Enter a new key above to replace it.");
    return QStringLiteral("Enter an Anthropic API key (console.anthropic.com). Stored in your keyring \u2014 never "
                          "written to disk or a config file.");
}

// No shown state is kept: each call with true asks again about memory reclaim, and false does
// nothing.
void ControlTabModel::setShown(bool shown)
{
    if (shown)
        refreshMemoryReclaim();
}

// Without a maintenance object the answers are unknown and nullopt, the same as the defaults of
// ControlMaintenance. The two are compared together, so a call that finds both different still
// emits changed once.
void ControlTabModel::refreshMemoryReclaim()
{
    const MemoryReclaim now = m_services.maintenance ? m_services.maintenance->memoryReclaim() : MemoryReclaim::unknown;
    const std::optional<QString> unbounded =
        m_services.maintenance ? m_services.maintenance->foldersUnbounded() : std::nullopt;
    if (now == m_memoryReclaim && unbounded == m_foldersUnbounded)
        return;
    m_memoryReclaim = now;
    m_foldersUnbounded = unbounded;
    emit changed();
}

QString ControlTabModel::memoryNote() const
{
    // unknown gives no note either: the text appears only once the system is known to reclaim
    // nothing.
    if (m_memoryReclaim != MemoryReclaim::unavailable)
        return {};
    return QStringLiteral("This system cannot reclaim a sandbox's memory: its kernel ignores the containers' soft "
                          "memory limits. The level is kept for a system that can.");
}

QString ControlTabModel::folderNote() const
{
    return BoundsNotes::folders(m_foldersUnbounded);
}

// Passes true for any effective user other than root, whose id is 0.
QString ControlTabModel::boundsNote() { return RootlessNotes::bounds(::geteuid() != 0); }

QString ControlTabModel::resourcesCaption()
{
    return QStringLiteral("Kelvane Control container resources are controlled dynamically and cannot be set.");
}

bool ControlTabModel::canSaveKey(const QString &draft) const
{
    return m_serviceOn && !TextRules::isBlank(draft);
}

// Tests canSaveKey itself, so a blank draft or a stopped service is turned away whatever the view
// allows. The draft goes on as typed, without trimming, and runSave takes it by value because the
// reference may be gone once the coroutine suspends.
void ControlTabModel::saveKey(const QString &draft)
{
    if (!canSaveKey(draft) || !m_services.secrets)
        return;
    runSave(QPointer(this), m_services.secrets, draft);
}

void ControlTabModel::clearKey()
{
    if (m_services.secrets) {
        // The store is a parameter, so the coroutine's frame holds its own share of it until the
        // clearing ends, even if the tab is destroyed or given another store meanwhile.
        [](std::shared_ptr<SecretStore> secrets) -> QCoro::Task<void> {
            ControlAPIKeyStore keys(secrets);
            co_await keys.clear();
        }(m_services.secrets);
    }
    if (!m_keySaved)
        return;
    // Changes the caption at once, without waiting for the keyring to finish clearing.
    m_keySaved = false;
    emit changed();
}

// Static, with the tab passed as a guarded pointer, because the tab may be destroyed during the
// lookup. changed is emitted only when the answer differs from m_keySaved, while keyChecked marks
// the end of each lookup that the tab outlives. Finding a key when none was known emits both;
// finding it again emits only keyChecked.
QCoro::Task<void> ControlTabModel::loadKeySaved(QPointer<ControlTabModel> self, std::shared_ptr<SecretStore> secrets)
{
    bool saved = false;
    if (secrets) {
        // A local of the coroutine, so it stays alive in the frame across the await below.
        ControlAPIKeyStore keys(secrets);
        auto loading = keys.load();
        saved = (co_await loading).key.has_value();
    }
    if (!self)
        co_return;
    if (saved != self->m_keySaved) {
        self->m_keySaved = saved;
        emit self->changed();
    }
    emit self->keyChecked();
}

// The caller has to pass a store that is not null; saveKey checks this. After a successful save
// the flag is not simply set: loadKeySaved reads the keyring back and sets it from what is found.
// Either way keyChecked is emitted once if the tab still exists, here on an error and in
// loadKeySaved otherwise.
QCoro::Task<void> ControlTabModel::runSave(QPointer<ControlTabModel> self, std::shared_ptr<SecretStore> secrets,
                                           QString key)
{
    ControlAPIKeyStore keys(secrets);
    auto saving = keys.save(std::move(key));
    const std::optional<SecretStoreError> error = co_await saving;
    if (!self)
        co_return;
    // A refused save leaves what the caption says of the stored key as it was.
    if (error) {
        emit self->keyChecked();
        co_return;
    }
    co_await loadKeySaved(self, secrets);
}

} // namespace kelvane

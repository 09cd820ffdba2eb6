/*
 * Runs the new-chat bar of the home page: its composer, its project, branch and option menus, and
 * the queue that starts chats. Changes in the store or the settings lead to refresh(), which works
 * out the selected project and the option inputs and signals what differs. Menu picks change a
 * copy of those inputs and hand it to applyOptions(). start() empties the composer into an
 * outgoing queue, and drain() works through it one message at a time, giving a failed one back to
 * the bar. The coroutines hold the bar by QPointer and check it after each wait, since it may be
 * gone by then.
 */
#include "HomeChatBar.h"

#include "AppStore/AppStore.h"
#include "Async/WithTimeout.h"
#include "Base/TextRules.h"
#include "Composer/ComposerAttachments.h"
#include "Home/HomeRules.h"
#include "Sidebar/SidebarRules.h"
#include "Records/OrchestrationMode.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Theme/AppTheme.h"
#include "Theme/SingularityPreparation.h"

#include <QtCore/QDir>
#include <QtCore/QVariantMap>

namespace kelvane {

namespace {

// The home draft is the store's; the files belong to the bar.
class HomeDrafts final : public ComposerDrafts
{
public:
    // m_written starts empty, so until the bar first writes, a non-empty draft in the store counts
    // as changed elsewhere.
    explicit HomeDrafts(AppStore &store) : m_store(store) {}

    [[nodiscard]] QString draft(const SessionID &) const override { return m_store.homeDraft(); }
    void setDraft(const SessionID &, const QString &text) override
    {
        // Noted before the store is told: a homeDraftChanged raised during the next call must find
        // both texts equal, or the bar would reload over its own typing.
        m_written = text;
        m_store.setHomeDraft(text);
    }
    [[nodiscard]] QList<ComposerAttachment> attachments(const SessionID &) const override { return m_attachments; }
    void setAttachments(const SessionID &, const QList<ComposerAttachment> &attachments) override
    {
        // Kept here only; the store gets the text but not the files.
        m_attachments = attachments;
    }
    // The store's draft is not what the bar last wrote: someone else changed it.
    [[nodiscard]] bool changedElsewhere() const { return m_store.homeDraft() != m_written; }

private:
    AppStore &m_store;
    QString m_written;
    QList<ComposerAttachment> m_attachments;
};

// The composer of the home page sends nothing itself: the bar starts chats. It only reports
// what it refuses to attach.
class HomeComposerActions final : public ComposerActions
{
public:
    explicit HomeComposerActions(std::shared_ptr<HomeActions> actions) : m_actions(std::move(actions)) {}

    QCoro::Task<bool> send(SessionID, QString, QList<PendingAttachment>) override { co_return false; }
    // Nothing is queued under the home key, so there is no message to hand back.
    QCoro::Task<std::optional<QueuedMessage>> cancelQueued(SessionID, QUuid) override { co_return std::nullopt; }
    QCoro::Task<void> interrupt(SessionID) override { co_return; }
    QCoro::Task<void> setArchived(SessionID, bool) override { co_return; }
    QCoro::Task<void> setAuto(SessionID, bool) override { co_return; }
    // Goes through HomeActions, the same way drain() reports files it could not read.
    void showError(QString text) override { m_actions->showError(std::move(text)); }

private:
    std::shared_ptr<HomeActions> m_actions;
};

} // namespace

// A fixed key standing in for a chat's id, because the composer wants one. HomeDrafts ignores it
// and serves the one home draft.
SessionID HomeChatBar::homeKey()
{
    return SessionID(QStringLiteral("home"));
}

// The composer is made before the connections and the first refresh(), which both use it. The
// settings belong to the store, so the store must outlive the bar.
HomeChatBar::HomeChatBar(AppStore &store, std::shared_ptr<HomeActions> actions, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_settings(store.settings())
    , m_actions(std::move(actions))
{
    // Shared by the composer and the homeDraftChanged handler below, so both see the same
    // m_written.
    auto drafts = std::make_shared<HomeDrafts>(store);
    m_composer = new ComposerModel(std::make_shared<HomeComposerActions>(m_actions), drafts, &m_settings, this);
    ComposerFacts facts;
    facts.chat = homeKey();
    m_composer->setFacts(facts);

    connect(&store, &AppStore::homeDraftChanged, this, [this, drafts] {
        if (drafts->changedElsewhere())
            m_composer->reloadDraft();
    });
    // Any of the three can change the answer, often without doing so; the last answer is kept so
    // that typing a second letter raises no signal.
    for (auto signal : {&ComposerModel::canSendChanged, &ComposerModel::textChanged, &ComposerModel::attachmentsChanged})
        connect(m_composer, signal, this, [this] {
            if (canStart() != m_lastCanStart) {
                m_lastCanStart = canStart();
                emit canStartChanged();
            }
        });
    connect(m_composer, &ComposerModel::submitModeChanged, this, &HomeChatBar::submitModeChanged);
    for (auto signal : {&AppStore::projectsChanged, &AppStore::projectsByIDChanged, &AppStore::archivedProjectsChanged})
        connect(&store, signal, this, [this] {
            // Cleared before the refresh, which then asks again whether the selected project's
            // root path is controlled.
            m_controlled.clear();
            refresh();
            // The menu lists the projects even when the selection stays.
            emit projectChanged();
        });
    for (auto signal : {&AppStore::openSessionIDChanged, &AppStore::openSessionChanged, &AppStore::defaultModelChanged,
                        &AppStore::defaultEffortChanged, &AppStore::defaultAutoChanged, &AppStore::defaultAutoShipChanged})
        connect(&store, signal, this, &HomeChatBar::refresh);
    // A move locks its project for new chats while it runs.
    connect(&store, &AppStore::movesChanged, this, [this] {
        // A move changes neither the selection nor the inputs, so refresh() would find no
        // difference and stay silent. The menu items and the send hint ask the store about moves,
        // hence the direct signals.
        emit projectChanged();
        emit canStartChanged();
        emit submitModeChanged();
    });
    // The project and the colours are read from the settings, so a change made elsewhere reaches
    // the bar too.
    m_settings.observe(QString(SettingsKeys::kHomeLastProjectID), this, [this] { refresh(); });
    m_settings.observe(QString(SettingsKeys::kColorVision), this, [this] { refresh(); });
    m_lastCanStart = canStart();
    refresh();
}

HomeChatBar::~HomeChatBar() = default;

// Safe to call for any change: it reads everything anew and signals only differences. The project
// last chosen wins while the store still knows it; otherwise the store's current project is taken,
// which may be none.
void HomeChatBar::refresh()
{
    std::optional<Project> selected;
    const QString last = m_settings.stringValue(QString(SettingsKeys::kHomeLastProjectID)).value_or(QString());
    if (!last.isEmpty())
        selected = m_store.project(ProjectID(last));
    if (!selected)
        selected = m_store.currentProject();
    // Starts from the present inputs so that the user's own picks of model, effort, auto and ship
    // survive; only the project's facts and the defaults are written over.
    NewChatOptions::Inputs next = m_inputs;
    next.controlProject = selected && m_controlled.isControlled(selected->rootPath);
    next.tovrixActive = selected && selected->tovrixActive();
    next.defaultModel = m_store.defaultModel();
    next.defaultEffort = m_store.defaultEffort();
    next.defaultAuto = m_store.defaultAuto();
    next.defaultAutoShip = m_store.defaultAutoShip();
    const ColorVisionMode mode =
        Look::colorVision(m_settings.stringValue(QString(SettingsKeys::kColorVision)).value_or(QString()));
    const ThemeColor accent = AppPalette::make(mode, next.controlProject).accent;

    // Worked out before the members are overwritten below, since it compares against their old
    // values.
    const bool changed = selected != m_selected || next.controlProject != m_inputs.controlProject
        || next.tovrixActive != m_inputs.tovrixActive || accent.light != m_accentLight || accent.dark != m_accentDark;
    m_selected = std::move(selected);
    // Files to attach are most likely in the project the chat starts in.
    m_composer->setAttachFolder(m_selected ? m_selected->rootPath : QString());
    m_accentLight = accent.light;
    m_accentDark = accent.dark;
    applyOptions(next);
    if (changed) {
        emit projectChanged();
        emit branchChanged();
        emit canStartChanged();
    }
    // Called even when nothing changed; it keeps its own key and returns early for the same
    // project.
    loadBranchesIfProjectChanged();
}

// Refresh and the menu picks all end here with a changed copy, so optionsChanged goes out once per
// real change and the composer's glow cannot lag behind the effort.
void HomeChatBar::applyOptions(const NewChatOptions::Inputs &next)
{
    if (next == m_inputs)
        return;
    m_inputs = next;
    // The composer's glow follows the effort: its field is the bar's.
    ComposerFacts facts = m_composer->facts();
    // Changed on a copy of the present facts, which keeps the home key set in the constructor.
    facts.orchestraEffort = OrchestrationMode::isOrchestra(NewChatOptions::effectiveEffort(m_inputs));
    m_composer->setFacts(facts);
    emit optionsChanged();
}

QString HomeChatBar::projectText() const
{
    return m_selected ? m_selected->name : QString::fromUtf8(HomeRules::kNoProject);
}

// The order is a contract with chooseProject(), which gets only an index: the projects, then a
// divider if there are any, then the entry for a new project.
QVariantList HomeChatBar::projectItems() const
{
    QVariantList items;
    const QList<Project> &projects = m_store.projects();
    const QHash<ProjectID, QString> places = SidebarRules::namesakePlaces(projects, QDir::homePath());
    for (const Project &project : projects) {
        // Compared by id, so the tick stays when another field of the project's record has
        // changed.
        const bool current = m_selected && m_selected->id() == project.id();
        QVariantMap item{{QStringLiteral("divider"), false},
                         {QStringLiteral("value"), project.id().rawValue()},
                         {QStringLiteral("title"), project.name},
                         {QStringLiteral("icon"), current ? QStringLiteral("checkmark") : QString()},
                         {QStringLiteral("note"), places.contains(project.id())
                                                       ? QStringLiteral("  ") + places.value(project.id())
                                                       : QString()}};
        // A project being moved starts no chat until the move has ended.
        if (const std::optional<QString> refusal = m_store.moveRefusal(project.id())) {
            item.insert(QStringLiteral("enabled"), false);
            item.insert(QStringLiteral("hint"), *refusal);
        }
        items << item;
    }
    if (!items.isEmpty())
        items << QVariantMap{{QStringLiteral("divider"), true}};
    items << QVariantMap{{QStringLiteral("divider"), false},
                         {QStringLiteral("value"), QStringLiteral("newProject")},
                         {QStringLiteral("title"), QStringLiteral("New Project\u2026")},
                         {QStringLiteral("icon"), QStringLiteral("folder.badge.plus")}};
    return items;
}

QColor HomeChatBar::accentLight() const
{
    return m_accentLight;
}

QColor HomeChatBar::accentDark() const
{
    return m_accentDark;
}

// Also the base that start() gives the new chat, so what the bar shows is what the chat starts
// from.
QString HomeChatBar::branchText() const
{
    return HomeRules::shownBaseBranch(m_selectedBranch, m_selected ? std::optional<QString>(m_selected->defaultBranch.value())
                                                                   : std::nullopt);
}

// One item per entry of m_branches in the same order, without dividers, so chooseBranch() can use
// the index directly.
QVariantList HomeChatBar::branchItems() const
{
    const QString shown = branchText();
    QVariantList items;
    for (const QString &branch : m_branches) {
        const bool isDefault = m_selected && branch == m_selected->defaultBranch.value();
        const ModelMenus::ChoiceLabel label = ModelMenus::choiceLabel(branch, std::nullopt, branch == shown, isDefault);
        items << QVariantMap{{QStringLiteral("divider"), false},
                             {QStringLiteral("value"), branch},
                             {QStringLiteral("title"), label.title},
                             {QStringLiteral("suffix"), label.suffix},
                             {QStringLiteral("icon"), label.icon},
                             {QStringLiteral("text"), label.text()}};
    }
    return items;
}

QString HomeChatBar::branchHint()
{
    return QString::fromUtf8(HomeRules::kBranchHint);
}

void HomeChatBar::setUseWorktree(bool on)
{
    if (on == m_useWorktree)
        return;
    m_useWorktree = on;
    // The worktree hint depends on this switch and is announced together with the branch.
    emit branchChanged();
}

QString HomeChatBar::worktreeHint() const
{
    return HomeRules::worktreeHint(m_useWorktree, branchText());
}

QString HomeChatBar::placeholder()
{
    return QString::fromUtf8(HomeRules::kPlaceholder);
}

// False without a selection, so callers that get true may use m_selected.
bool HomeChatBar::selectedMoving() const
{
    return m_selected && m_store.projectMoving(m_selected->id());
}

bool HomeChatBar::canStart() const
{
    return m_composer->canSend();
}

QString HomeChatBar::sendHint() const
{
    // During a move the hint gives the store's reason instead of the key to press.
    if (selectedMoving())
        return m_store.moveRefusal(m_selected->id()).value_or(QString());
    return HomeRules::sendHint(m_composer->submitMode());
}

bool HomeChatBar::returnSends() const
{
    return m_composer->returnSends();
}

// Never true together with glowActive(): the orchestra effort replaces the stroke with the glow.
bool HomeChatBar::controlStroke() const
{
    return m_inputs.controlProject && !OrchestrationMode::isOrchestra(NewChatOptions::effectiveEffort(m_inputs));
}

bool HomeChatBar::glowActive() const
{
    return OrchestrationMode::isOrchestra(NewChatOptions::effectiveEffort(m_inputs));
}

// Built from m_inputs on each call. chooseModel() builds the same list again to read an index, so
// the two must use the same function.
QVariantList HomeChatBar::modelItems() const
{
    return ModelMenus::menuMaps(NewChatOptions::modelItems(m_inputs));
}

QVariantList HomeChatBar::effortItems() const
{
    return ModelMenus::menuMaps(NewChatOptions::effortItems(m_inputs));
}

void HomeChatBar::chooseProject(int index)
{
    const QList<Project> &projects = m_store.projects();
    // With 3 projects the indexes 0 to 2 are projects, 3 is the divider and 4 the new-project
    // entry. Without projects there is no divider and the entry is 0.
    const int addIndex = projects.isEmpty() ? 0 : int(projects.size()) + 1;
    if (index == addIndex) {
        emit addProjectRequested();
        return;
    }
    // Also catches the divider, whose index equals the number of projects.
    if (index < 0 || index >= projects.size())
        return;
    (void)m_settings.setString(QString(SettingsKeys::kHomeLastProjectID), projects[index].id().rawValue());
    // The choice is not set directly: refresh() reads it back from the settings written just
    // above.
    refresh();
}

void HomeChatBar::chooseBranch(int index)
{
    if (index < 0 || index >= m_branches.size())
        return;
    // Without an earlier pick this is never equal, so choosing the default branch is recorded as a
    // pick too.
    if (m_selectedBranch == m_branches[index])
        return;
    m_selectedBranch = m_branches[index];
    emit branchChanged();
}

void HomeChatBar::chooseModel(int index)
{
    const QList<ModelMenus::MenuItem> items = NewChatOptions::modelItems(m_inputs);
    // Dividers and disabled entries take up an index like the others but cannot be chosen.
    if (index < 0 || index >= items.size() || items[index].isDivider() || !items[index].enabled)
        return;
    NewChatOptions::Inputs next = m_inputs;
    // Stored as an override beside the default, so a later change of the store's default does not
    // erase it.
    next.modelOverride = items[index].value;
    applyOptions(next);
}

void HomeChatBar::chooseEffort(int index)
{
    // Built from the present inputs, as for the menu, so that the index means the same entry.
    const QList<ModelMenus::MenuItem> items = NewChatOptions::effortItems(m_inputs);
    if (index < 0 || index >= items.size() || items[index].isDivider() || !items[index].enabled)
        return;
    NewChatOptions::Inputs next = m_inputs;
    next.effortOverride = items[index].value;
    applyOptions(next);
}

void HomeChatBar::toggleAuto()
{
    if (!NewChatOptions::autoToggle(m_inputs).enabled)
        return;
    NewChatOptions::Inputs next = m_inputs;
    // The new value is worked out from the inputs before the click and then kept as the user's own
    // choice.
    next.autoOverride = NewChatOptions::autoAfterClick(m_inputs);
    applyOptions(next);
}

void HomeChatBar::toggleShip()
{
    const std::optional<bool> next = NewChatOptions::shipAfterClick(m_inputs);
    // Tests whether there is a value, not what it is: empty means the click does nothing, while
    // false is a valid result that switches shipping off.
    if (!next)
        return;
    NewChatOptions::Inputs options = m_inputs;
    options.shipOverride = next;
    applyOptions(options);
}

// For each time the page is shown. Dropping the key makes the same project load again, so branches
// made in the meantime appear.
void HomeChatBar::reloadBranches()
{
    m_shown = true;
    m_branchesKey.reset();
    loadBranchesIfProjectChanged();
}

void HomeChatBar::loadBranchesIfProjectChanged()
{
    // Nothing asks git before the page is first shown.
    if (!m_shown)
        return;
    const std::optional<ProjectID> key = m_selected ? std::optional<ProjectID>(m_selected->id()) : std::nullopt;
    // An empty key matches nothing, which is how reloadBranches() forces a load.
    if (m_branchesKey && *m_branchesKey == key)
        return;
    m_branchesKey = key;
    // Raised even when no project is selected, so an answer still on its way for the former
    // project is discarded.
    const quint64 generation = ++m_branchGeneration;
    if (!m_selected) {
        // A branch picked earlier stays picked: it may be the next project's too.
        m_loadingBranches = false;
        if (!m_branches.isEmpty()) {
            m_branches.clear();
            emit branchChanged();
        }
        return;
    }
    // Set before the call: the coroutine runs at once up to its first real wait and could already
    // have cleared the flag on return.
    m_loadingBranches = true;
    loadBranches(QPointer<HomeChatBar>(this), m_selected, generation);
}

// The project must be set; the caller has checked it. It is passed by value, so a new selection
// during the wait does not touch it.
QCoro::Task<void> HomeChatBar::loadBranches(QPointer<HomeChatBar> self, std::optional<Project> project,
                                            quint64 generation)
{
    // A share of its own keeps the actions alive through the wait, even if the bar is destroyed.
    const std::shared_ptr<HomeActions> actions = self->m_actions;
    auto listing = actions->branches(*project);
    const QStringList names = co_await listing;
    // A later load (another project, or the page shown again) has taken over.
    if (!self || generation != self->m_branchGeneration)
        co_return;
    // If project A was asked for as generation 1 and B as 2, A's late answer has already been
    // dropped above and only B's gets here.
    self->m_loadingBranches = false;
    self->m_branches = names;
    // A picked branch that this project lacks is forgotten, and branchText() goes back to the
    // project's default.
    if (self->m_selectedBranch && !names.contains(*self->m_selectedBranch))
        self->m_selectedBranch.reset();
    emit self->branchChanged();
}

// Takes a snapshot of the bar and queues it. With no project, a project on the move, or neither
// text nor files, it returns before anything is emptied.
void HomeChatBar::start()
{
    // Both forms are kept: the trimmed text is prepared and sent, the untouched draft comes back
    // if the start fails.
    const QString draft = m_composer->text();
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(draft);
    // A project being moved takes no chat: the message stays in the bar for after the move.
    if (!m_selected || selectedMoving())
        return;
    const QList<ComposerAttachment> taken = m_composer->attachments();
    if (trimmed.isEmpty() && taken.isEmpty())
        return;
    // Emptied now, so that the bar is free for the next message while this chat is made.
    m_composer->setText(QString());
    m_composer->setAttachments({});
    // Project, base branch, worktree, auto and ship are fixed at this moment, so later clicks
    // affect only the next message. Model and effort are missing here because drain() reads them
    // later.
    m_outgoing.push_back(Outgoing{*m_selected, draft, SingularityPreparation::prepare(trimmed, m_settings), taken,
                                  GitRef(branchText()), m_useWorktree, NewChatOptions::effectiveAuto(m_inputs),
                                  NewChatOptions::effectiveShip(m_inputs)});
    // A running drain() finds the new entry by itself; a second one would start chats side by side
    // and lose their order.
    if (!m_draining) {
        m_draining = true;
        drain(QPointer<HomeChatBar>(this));
    }
}

// One start at a time, in the order they were asked for.
QCoro::Task<void> HomeChatBar::drain(QPointer<HomeChatBar> self)
{
    // What is picked in the turn of the event loop that started the chat counts, also when the
    // files are read before the thread that read them is awaited.
    co_await kelvane::sleepFor(std::chrono::nanoseconds(0));
    // The queue is checked again each round, so messages added during a wait are sent in the same
    // run.
    while (self && !self->m_outgoing.empty()) {
        // A copy, because pop_front() destroys the entry while the message is needed across the
        // waits below.
        const Outgoing message = self->m_outgoing.front();
        self->m_outgoing.pop_front();
        const std::shared_ptr<HomeActions> actions = self->m_actions;
        auto loading = ComposerAttachments::load(message.attachments);
        const ComposerAttachments::Loaded loaded = co_await loading;
        if (!self)
            co_return;
        // Files that cannot be read stop only this message; the loop goes on with the next one.
        if (loaded.failure) {
            actions->showError(QStringLiteral("New chat failed: ") + *loaded.failure);
            self->giveBack(message);
            continue;
        }
        // Read now, not at the start: a model picked while the files were read counts.
        const QString model = NewChatOptions::effectiveModel(self->m_inputs);
        const QString effort = NewChatOptions::effectiveEffort(self->m_inputs);
        // Everything but the model, the effort and the loaded files comes from the snapshot, so
        // the chat starts in the project that was selected when it was sent.
        auto starting = actions->startChat(message.project, message.message, model, effort, message.base,
                                           message.useWorktree, message.autoMode, message.autoShip, loaded.attachments);
        const std::optional<SessionID> id = co_await starting;
        if (!self)
            co_return;
        // No id means the start failed. Only the message is restored here; no error is shown from
        // this place.
        if (!id)
            self->giveBack(message);
    }
    // No wait lies between the last look at the queue and this line, so on the one thread start()
    // cannot add a message that nobody picks up.
    if (self)
        self->m_draining = false;
}

// Into the bar again, unless the user has started typing the next message.
void HomeChatBar::giveBack(const Outgoing &message)
{
    // Text of spaces and newlines alone counts as empty and is overwritten, but a single
    // attachment is enough to keep the bar as it is.
    if (!TextRules::trimmedWhiteSpaceAndNewlines(m_composer->text()).isEmpty() || !m_composer->attachments().isEmpty())
        return;
    // The draft as typed, not the prepared message, so sending it again prepares it only once.
    m_composer->setText(message.draft);
    m_composer->setAttachments(message.attachments);
}

} // namespace kelvane

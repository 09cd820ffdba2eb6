/*
 * Presents the draft of one new chat to QML as properties, nearly all of them read-only, plus a
 * few invokable actions. The option texts, icons and flags are not stored: their getters derive
 * them on each read from one NewChatOptions::Inputs value, so that value and its notifying signals
 * have to move together. The selected project, the branch list and the worktree switch are kept
 * beside it and have signals of their own. A started chat becomes an Outgoing value in a queue,
 * apart from the live bar. The coroutines for the branches and the queue get a QPointer to the
 * bar, since it can be destroyed while they are suspended.
 */
#pragma once

#include "Composer/ComposerModel.h"
#include "Home/HomeActions.h"
#include "Home/NewChatOptions.h"
#include "Projects/ProjectCloner.h"
#include "Records/Project.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QVariantList>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <memory>
#include <optional>

namespace kelvane {

// Held by reference only, so declarations are enough here.
class AppStore;
class SettingsStore;

// The home page's new-chat bar: the project and base branch, the worktree switch, the options
// of the new chat, the text (the store's home draft) with its attachments, and the start. A
// start empties the bar at once and takes what it shows then; the model and effort are read
// once the files are read. The text and files come back into an empty bar when the chat could
// not be started.
class HomeChatBar final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the home page")

    Q_PROPERTY(kelvane::ComposerModel *composer READ composer CONSTANT)

    Q_PROPERTY(bool hasProject READ hasProject NOTIFY projectChanged)
    Q_PROPERTY(QString projectText READ projectText NOTIFY projectChanged)
    Q_PROPERTY(QVariantList projectItems READ projectItems NOTIFY projectChanged)
    Q_PROPERTY(bool controlProject READ controlProject NOTIFY projectChanged)
    Q_PROPERTY(bool tovrixActive READ tovrixActive NOTIFY projectChanged)
    Q_PROPERTY(QColor accentLight READ accentLight NOTIFY projectChanged)
    Q_PROPERTY(QColor accentDark READ accentDark NOTIFY projectChanged)

    Q_PROPERTY(QString branchText READ branchText NOTIFY branchChanged)
    Q_PROPERTY(bool branchEnabled READ branchEnabled NOTIFY branchChanged)
    Q_PROPERTY(QVariantList branchItems READ branchItems NOTIFY branchChanged)
    Q_PROPERTY(QString branchHint READ branchHint CONSTANT)
    Q_PROPERTY(bool useWorktree READ useWorktree WRITE setUseWorktree NOTIFY branchChanged)
    Q_PROPERTY(QString worktreeHint READ worktreeHint NOTIFY branchChanged)

    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)
    Q_PROPERTY(bool canStart READ canStart NOTIFY canStartChanged)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY canStartChanged)
    Q_PROPERTY(QString sendHint READ sendHint NOTIFY submitModeChanged)
    Q_PROPERTY(bool returnSends READ returnSends NOTIFY submitModeChanged)
    Q_PROPERTY(bool controlStroke READ controlStroke NOTIFY optionsChanged)
    Q_PROPERTY(bool glowActive READ glowActive NOTIFY optionsChanged)

    Q_PROPERTY(QString modelText READ modelText NOTIFY optionsChanged)
    Q_PROPERTY(QString modelBadge READ modelBadge NOTIFY optionsChanged)
    Q_PROPERTY(QString modelHint READ modelHint NOTIFY optionsChanged)
    Q_PROPERTY(QString modelName READ modelName NOTIFY optionsChanged)
    Q_PROPERTY(QVariantList modelItems READ modelItems NOTIFY optionsChanged)
    Q_PROPERTY(QString effortText READ effortText NOTIFY optionsChanged)
    Q_PROPERTY(bool effortOrchestra READ effortOrchestra NOTIFY optionsChanged)
    Q_PROPERTY(QString effortHint READ effortHint NOTIFY optionsChanged)
    Q_PROPERTY(QVariantList effortItems READ effortItems NOTIFY optionsChanged)
    Q_PROPERTY(bool autoOn READ autoOn NOTIFY optionsChanged)
    Q_PROPERTY(QString autoIcon READ autoIcon NOTIFY optionsChanged)
    Q_PROPERTY(bool autoEnabled READ autoEnabled NOTIFY optionsChanged)
    Q_PROPERTY(QString autoHint READ autoHint NOTIFY optionsChanged)
    Q_PROPERTY(QString autoOverlayHint READ autoOverlayHint NOTIFY optionsChanged)
    Q_PROPERTY(bool shipShown READ shipShown NOTIFY optionsChanged)
    Q_PROPERTY(bool shipOn READ shipOn NOTIFY optionsChanged)
    Q_PROPERTY(QString shipIcon READ shipIcon NOTIFY optionsChanged)
    Q_PROPERTY(bool shipEnabled READ shipEnabled NOTIFY optionsChanged)
    Q_PROPERTY(QString shipHint READ shipHint NOTIFY optionsChanged)
    Q_PROPERTY(QString shipOverlayHint READ shipOverlayHint NOTIFY optionsChanged)

public:
    // The composer's key for the home draft: no chat has it.
    [[nodiscard]] static SessionID homeKey();

    // The store is kept as a reference and must outlive the bar.
    HomeChatBar(AppStore &store, std::shared_ptr<HomeActions> actions, QObject *parent = nullptr);
    ~HomeChatBar() override;

    // The property is CONSTANT, so QML would not notice another pointer: the model has to stay the
    // same one for the life of the bar.
    [[nodiscard]] ComposerModel *composer() const { return m_composer; }

    // Empty while no project is selected. The reference shows later selections too, so code that
    // suspends needs a copy of its own.
    [[nodiscard]] const std::optional<Project> &selectedProject() const { return m_selected; }
    [[nodiscard]] bool hasProject() const { return m_selected.has_value(); }
    [[nodiscard]] QString projectText() const;
    [[nodiscard]] QVariantList projectItems() const;
    // This flag and tovrixActive are read from m_inputs but notify through projectChanged. A
    // change of the inputs that touches either needs that signal as well, because optionsChanged
    // alone does not refresh their bindings.
    [[nodiscard]] bool controlProject() const { return m_inputs.controlProject; }
    [[nodiscard]] bool tovrixActive() const { return m_inputs.tovrixActive; }
    [[nodiscard]] QColor accentLight() const;
    [[nodiscard]] QColor accentDark() const;

    [[nodiscard]] const QStringList &branches() const { return m_branches; }
    // Empty means that no branch is picked, which is different from a picked branch with an empty
    // name.
    [[nodiscard]] const std::optional<QString> &selectedBranch() const { return m_selectedBranch; }
    [[nodiscard]] QString branchText() const;
    // The list starts out empty, so the menu is disabled until there are branches to choose from.
    [[nodiscard]] bool branchEnabled() const { return !m_branches.isEmpty(); }
    [[nodiscard]] QVariantList branchItems() const;
    [[nodiscard]] static QString branchHint();
    [[nodiscard]] bool useWorktree() const { return m_useWorktree; }
    void setUseWorktree(bool on);
    [[nodiscard]] QString worktreeHint() const;

    [[nodiscard]] static QString placeholder();
    [[nodiscard]] bool canStart() const;
    // Bindings listen to canStartChanged only, although the result also depends on the project and
    // on its moving state. If canStart() stays true while hasProject() goes from false to true,
    // the result changes, so that signal has to be emitted for this case too.
    [[nodiscard]] bool sendEnabled() const { return hasProject() && canStart() && !selectedMoving(); }
    [[nodiscard]] bool selectedMoving() const;
    [[nodiscard]] QString sendHint() const;
    [[nodiscard]] bool returnSends() const;
    [[nodiscard]] bool controlStroke() const;
    [[nodiscard]] bool glowActive() const;

    [[nodiscard]] const NewChatOptions::Inputs &inputs() const { return m_inputs; }
    // The four model getters each build the whole label and take one field from it, so one
    // optionsChanged can run modelLabel several times. Nothing is cached that could fall behind
    // m_inputs.
    [[nodiscard]] QString modelText() const { return NewChatOptions::modelLabel(m_inputs).text; }
    [[nodiscard]] QString modelBadge() const { return NewChatOptions::modelLabel(m_inputs).badge; }
    [[nodiscard]] QString modelHint() const { return NewChatOptions::modelLabel(m_inputs).hint; }
    [[nodiscard]] QString modelName() const { return NewChatOptions::modelLabel(m_inputs).name; }
    [[nodiscard]] QVariantList modelItems() const;
    [[nodiscard]] QString effortText() const { return NewChatOptions::effortLabel(m_inputs).text; }
    [[nodiscard]] bool effortOrchestra() const { return NewChatOptions::effortLabel(m_inputs).orchestra; }
    [[nodiscard]] QString effortHint() const { return NewChatOptions::effortLabel(m_inputs).hint; }
    [[nodiscard]] QVariantList effortItems() const;
    // On and enabled are separate fields of the toggle, so neither can be concluded from the
    // other.
    [[nodiscard]] bool autoOn() const { return NewChatOptions::autoToggle(m_inputs).on; }
    [[nodiscard]] QString autoIcon() const { return NewChatOptions::autoToggle(m_inputs).icon; }
    [[nodiscard]] bool autoEnabled() const { return NewChatOptions::autoToggle(m_inputs).enabled; }
    [[nodiscard]] QString autoHint() const { return NewChatOptions::autoToggle(m_inputs).hint; }
    [[nodiscard]] QString autoOverlayHint() const { return NewChatOptions::autoToggle(m_inputs).overlayHint; }
    // The other ship getters do not ask this first: they give an answer for a hidden switch as
    // well.
    [[nodiscard]] bool shipShown() const { return NewChatOptions::shipShown(m_inputs); }
    [[nodiscard]] bool shipOn() const { return NewChatOptions::shipToggle(m_inputs).on; }
    [[nodiscard]] QString shipIcon() const { return NewChatOptions::shipToggle(m_inputs).icon; }
    [[nodiscard]] bool shipEnabled() const { return NewChatOptions::shipToggle(m_inputs).enabled; }
    [[nodiscard]] QString shipHint() const { return NewChatOptions::shipToggle(m_inputs).hint; }
    [[nodiscard]] QString shipOverlayHint() const { return NewChatOptions::shipToggle(m_inputs).overlayHint; }

    // The menus' entries by their place as last drawn; a divider or a place out of range does
    // nothing. The project menu's last entry asks for the add-project sheet.
    Q_INVOKABLE void chooseProject(int index);
    Q_INVOKABLE void chooseBranch(int index);
    Q_INVOKABLE void chooseModel(int index);
    Q_INVOKABLE void chooseEffort(int index);
    Q_INVOKABLE void toggleAuto();
    Q_INVOKABLE void toggleShip();
    Q_INVOKABLE void attachUrls(const QList<QUrl> &urls) { m_composer->attachUrls(urls); }
    Q_INVOKABLE void removeAttachment(const QString &id) { m_composer->removeAttachment(id); }

    // Trims the text; without a project, or with neither text nor files, nothing happens.
    Q_INVOKABLE void start();
    // Lists the selected project's branches again, and from now on whenever the selected
    // project changes (the page calls it when it is shown).
    void reloadBranches();

    // The queue itself is not looked at, so m_draining has to stay set for as long as entries wait
    // in m_outgoing; otherwise the bar would report idle with a start still pending.
    [[nodiscard]] bool idle() const { return !m_draining && !m_loadingBranches && m_composer->idle(); }

signals:
    void projectChanged();
    void branchChanged();
    void canStartChanged();
    void submitModeChanged();
    void optionsChanged();
    void addProjectRequested();

private:
    // Holds its values by copy, so later edits in the bar do not reach a queued chat: started with
    // project A and then switched to B, the entry still carries A. The draft is kept beside the
    // message because trimming cannot be undone.
    struct Outgoing
    {
        Project project;
        QString draft;     // as typed, given back on failure
        QString message;   // trimmed and prepared
        QList<ComposerAttachment> attachments;
        GitRef base;
        bool useWorktree = true;
        bool autoMode = false;
        bool autoShip = false;
    };

    void refresh();
    void applyOptions(const NewChatOptions::Inputs &next);
    // The nested optional in m_branchesKey tells "loaded for no project" (outer set, inner empty)
    // from "never loaded" (outer empty), so a first load without a selection still differs from
    // the initial state.
    void loadBranchesIfProjectChanged();
    // Static, with its arguments by value, because the caller's variables and the bar itself may
    // be gone after a suspension; self has to be checked again after each co_await. The generation
    // lets a late result be recognised: with m_branchGeneration at 3, a load started as 2 is out
    // of date.
    static QCoro::Task<void> loadBranches(QPointer<HomeChatBar> self, std::optional<Project> project,
                                          quint64 generation);
    // Takes self for the same reason as loadBranches: members may be reached only through it, and
    // only after a new check, once the coroutine has been suspended.
    static QCoro::Task<void> drain(QPointer<HomeChatBar> self);
    // A plain function and not a coroutine, so the referenced entry needs to live only until the
    // call returns.
    void giveBack(const Outgoing &message);

    AppStore &m_store;
    // Declared after m_store and thus initialised after it, so its initialiser may read from
    // m_store.
    SettingsStore &m_settings;
    // Shared, so that a coroutine can hold a copy and keep the actions alive after the bar is
    // gone.
    std::shared_ptr<HomeActions> m_actions;
    // The constructor has to set this: attachUrls, removeAttachment and idle use it without a null
    // check.
    ComposerModel *m_composer = nullptr;
    ProjectCloner::ControlledCache m_controlled;

    std::optional<Project> m_selected;
    NewChatOptions::Inputs m_inputs;
    QColor m_accentLight;
    QColor m_accentDark;

    QStringList m_branches;
    std::optional<QString> m_selectedBranch;
    bool m_useWorktree = true;
    // The project of the last branch load; the outer optional is empty before the first.
    std::optional<std::optional<ProjectID>> m_branchesKey;
    // A number can tell apart two loads of the same project, which m_branchesKey cannot: choosing
    // A, B and A again gives two loads with equal keys.
    quint64 m_branchGeneration = 0;
    // One flag, not a count. If an outdated load cleared it while a newer one was running, idle()
    // would turn true too early.
    bool m_loadingBranches = false;
    bool m_shown = false; // the page has been on screen
    bool m_lastCanStart = false;

    // Appending to a deque keeps references to its entries valid but not iterators, which matters
    // if an entry is added while another is being worked on.
    std::deque<Outgoing> m_outgoing;
    bool m_draining = false;
};

} // namespace kelvane

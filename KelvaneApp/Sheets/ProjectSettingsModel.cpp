/*
 * Runs the editing session of one project's settings, from opening through edits to a save or
 * cancel. Opening copies the record into a form; each setter changes that form through one shared
 * path that emits signals only for real differences. Meanwhile store and settings signals refresh
 * the base record and the container service state without touching the edits. Saving merges the
 * form into the newest known record, waits for the store, then closes. The trunk card is
 * recomputed from the same state on each relevant signal, which is why state is assigned before
 * signals are emitted.
 */
#include "ProjectSettingsModel.h"

#include "AppStore/AppStore.h"
#include "Projects/ProjectCloner.h"
#include "Records/ContainerServiceSettings.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include <algorithm>

namespace kelvane {

ProjectSettingsModel::ProjectSettingsModel(AppStore &store, SettingsStore &settings, QObject *parent)
    : QObject(parent)
    , m_store(&store)
    , m_settings(settings)
    , m_serviceEnabled(ContainerServiceSettings::serviceEnabled(settings))
{
    connect(&m_settings, &SettingsStore::valueChanged, this, [this](const QString &key) {
        if (key != SettingsKeys::kServiceEnabled)
            return;
        const bool enabled = ContainerServiceSettings::serviceEnabled(m_settings);
        // A write that leaves the effective state as it was emits nothing, so the layout is
        // re-evaluated only on a real switch.
        if (enabled == m_serviceEnabled)
            return;
        m_serviceEnabled = enabled;
        emit serviceEnabledChanged();
        emit layoutChanged();
    });
    connect(&store, &AppStore::projectsByIDChanged, this, &ProjectSettingsModel::followStore);
    m_trunkCard = new TrunkCardModel(store, this);
    // The service switch needs no entry of its own here, because its handler emits layoutChanged
    // right after serviceEnabledChanged.
    for (auto signal : {&ProjectSettingsModel::formChanged, &ProjectSettingsModel::layoutChanged,
                        &ProjectSettingsModel::projectChanged, &ProjectSettingsModel::shownChanged})
        connect(this, signal, this, &ProjectSettingsModel::updateTrunkCard);
    // The move runs in the store after the move sheet has closed; nothing waits for it.
    m_moveSheet = new MoveProjectSheetModel(
        [store = QPointer<AppStore>(&store)](const ProjectID &id, const QString &parent) {
            // The store is held weakly since the callback could outlive it; with the store gone
            // the request is dropped. The returned task is discarded on purpose.
            if (store)
                (void)store->moveProject(id, parent);
        },
        this);
    connect(m_moveSheet, &MoveProjectSheetModel::shownChanged, this, [this] {
        // Opening the move sheet emits shownChanged even when it is already shown, so the last
        // known state is compared to pass on only real transitions.
        if (m_moveSheet->shown() == m_showingMove)
            return;
        m_showingMove = m_moveSheet->shown();
        emit showingMoveChanged();
    });
}

ProjectSettingsModel::~ProjectSettingsModel() = default;

// All members are set before the first signal, because slots such as updateTrunkCard run at once
// and read the record, the form and the controlled flag together. A second project can't replace
// the one being edited; the sheet has to be closed first.
void ProjectSettingsModel::open(const Project &project)
{
    if (m_project)
        return;
    m_project = project;
    m_controlled = ProjectCloner::isControlled(project.rootPath);
    m_form = ProjectSettingsForm::from(project, m_controlled);
    m_opened = m_form;
    emit projectChanged();
    emit formChanged();
    emit layoutChanged();
    emit shownChanged();
}

void ProjectSettingsModel::followStore()
{
    // A newer record of the same project is what Save builds on; the working values stay.
    if (!m_project || !m_store)
        return;
    const std::optional<Project> current = m_store->project(m_project->id());
    // A project no longer found in the store leaves the sheet open on its last known record. The
    // equality test keeps changes to other projects from causing signals here.
    if (!current || *current == *m_project)
        return;
    m_project = current;
    // A finished move can change the root path, and with it whether the project counts as
    // controlled.
    m_controlled = ProjectCloner::isControlled(current->rootPath);
    emit projectChanged();
    emit layoutChanged();
}

void ProjectSettingsModel::close()
{
    if (!m_project)
        return;
    // Cleared before the signals, since an empty record is what shown() and updateTrunkCard read
    // as closed. The form values stay behind until the next open overwrites them.
    m_project.reset();
    // The move sheet belongs to this one and must not stay up without it; cancelling is harmless
    // when it is not open.
    m_moveSheet->cancel();
    emit shownChanged();
}

void ProjectSettingsModel::cancel()
{
    close();
}

void ProjectSettingsModel::save()
{
    (void)saveNow();
}

// The awaitable form of save(), for callers that need to know when the write has finished. Without
// an open project it completes at once and writes nothing.
QCoro::Task<void> ProjectSettingsModel::saveNow()
{
    if (!m_project)
        co_return;
    const bool controlled = ProjectCloner::isControlled(m_project->rootPath);
    // The record is complete before the wait begins, so edits made while the store is working
    // don't reach this write.
    Project saved = m_form.save(*m_project, controlled);
    // The model may be destroyed while the coroutine is suspended; after the wait, members are
    // reached only through this guarded pointer.
    QPointer<ProjectSettingsModel> self(this);
    if (m_store) {
        auto updating = m_store->updateProject(std::move(saved));
        co_await updating;
    }
    if (self)
        self->close();
}

void ProjectSettingsModel::requestConvert()
{
    if (m_project && !m_controlled && m_serviceEnabled)
        emit convertRequested(m_project->id().rawValue());
}

void ProjectSettingsModel::requestMove()
{
    if (!m_project || m_controlled || m_showingMove)
        return;
    m_moveSheet->open(*m_project);
}

void ProjectSettingsModel::closeMove()
{
    m_moveSheet->cancel();
}

QString ProjectSettingsModel::title() const
{
    return m_project ? m_project->name + QStringLiteral(" Settings") : QString();
}

// Applies one edit to a copy and compares it with the current form. Setting a field to the value
// it already has therefore emits nothing, which also keeps a control that writes back its bound
// value from looping.
void ProjectSettingsModel::changeForm(const std::function<void(ProjectSettingsForm &)> &change)
{
    ProjectSettingsForm next = m_form;
    change(next);
    if (next == m_form)
        return;
    // Read before the form is replaced, to notice when the edit shows or hides the sandbox
    // section. Turning the sandbox on while the service is on changes the layout; with the service
    // off the section stays hidden and only formChanged is emitted.
    const bool details = showsSandboxDetails();
    m_form = std::move(next);
    emit formChanged();
    if (details != showsSandboxDetails())
        emit layoutChanged();
}

void ProjectSettingsModel::setDefaultBranch(const QString &value)
{
    changeForm([&](ProjectSettingsForm &form) { form.defaultBranch = value; });
}

void ProjectSettingsModel::setAutoShipBranch(const QString &value)
{
    changeForm([&](ProjectSettingsForm &form) { form.autoShipBranch = value; });
}

QString ProjectSettingsModel::autoShipPlaceholder() const
{
    return m_project ? m_form.defaultBranchPlaceholder(*m_project) : QString();
}

void ProjectSettingsModel::setSandboxEnabled(bool on)
{
    // A Control project's sandbox is always on.
    if (m_controlled)
        return;
    changeForm([&](ProjectSettingsForm &form) { form.sandboxEnabled = on; });
}

void ProjectSettingsModel::setImage(const QString &value)
{
    changeForm([&](ProjectSettingsForm &form) { form.image = value; });
}

void ProjectSettingsModel::setIdleMinutes(int minutes)
{
    changeForm([&](ProjectSettingsForm &form) { form.idleMinutes = minutes; });
}

QString ProjectSettingsModel::idleLabel() const
{
    return QStringLiteral("Stop container after %1 min idle").arg(m_form.idleMinutes);
}

int ProjectSettingsModel::idleMaximum() const
{
    // Based on the value at opening, not the current one, so the range doesn't shrink while the
    // user steps down: opened with 600 the top stays 600, opened with 15 it is 240.
    return int(std::max<qint64>(kIdleStepperTop, m_opened.idleMinutes));
}

void ProjectSettingsModel::setAllowHostExec(bool on)
{
    changeForm([&](ProjectSettingsForm &form) { form.allowHostExec = on; });
}

bool ProjectSettingsModel::perSessionContainers() const
{
    return m_project && m_project->sandbox && m_project->sandbox->perSessionContainers;
}

void ProjectSettingsModel::setTovrixEnabled(bool on)
{
    changeForm([&](ProjectSettingsForm &form) { form.tovrixEnabled = on; });
}

void ProjectSettingsModel::setTovrixKeepWarm(int seconds)
{
    changeForm([&](ProjectSettingsForm &form) { form.tovrixKeepWarm = seconds; });
}

QString ProjectSettingsModel::tovrixKeepWarmLabel() const
{
    return QStringLiteral("Release an idle file after %1s").arg(m_form.tovrixKeepWarm);
}

void ProjectSettingsModel::setTovrixPrelandHook(const QString &value)
{
    changeForm([&](ProjectSettingsForm &form) { form.tovrixPrelandHook = value; });
}

void ProjectSettingsModel::updateTrunkCard()
{
    if (!m_project) {
        // The empty id tells the card that no project is open; the default inputs carry nothing
        // over from the last one.
        m_trunkCard->update(std::nullopt, {});
        return;
    }
    TrunkCardRules::Inputs in;
    in.controlled = m_controlled;
    in.serviceEnabled = m_serviceEnabled;
    in.perSessionContainers = perSessionContainers();
    in.enabled = m_form.tovrixEnabled;
    // The branch comes from the stored record while the switch above comes from the form, so a
    // branch name still being typed doesn't reach the card.
    in.savedDefaultBranch = m_project->defaultBranch.value();
    m_trunkCard->update(m_project->id(), in);
}

QString ProjectSettingsModel::repositoryCaption() const
{
    if (m_controlled)
        return QStringLiteral("This repo is permanently managed by Kelvane under ~/.kelvane/control/ \u2014 outside "
                              "your own folders. A Kelvane Control project can't be moved or released.");
    return QStringLiteral("Relocate this repo to a new folder, or bring it permanently "
                          "under Kelvane Control. Live chats pause and resume automatically; an original is removed "
                          "only after the move is verified.");
}

QString ProjectSettingsModel::convertHint() const
{
    if (convertEnabled())
        return {};
    return QStringLiteral("Converting to Kelvane Control needs the container service \u2014 turn it on in "
                          "Settings \u2192 Sandbox.");
}

} // namespace kelvane

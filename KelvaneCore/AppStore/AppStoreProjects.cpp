// The project registry of the store: loading the project lists and registering a repository.

#include "AppStore/AppStore.h"
#include "AppStore/BannerOnFailure.h"
#include "Records/ContainerServiceSettings.h"
#include "Records/ControlFolder.h"
#include "Util/FilePaths.h"

#include <algorithm>
#include <vector>

namespace kelvane {

namespace {

// Names sort by code point after canonical composition, so that the same name typed with
// composed or decomposed accents sorts alike and the order does not depend on the locale.
QList<Project> sortedByName(QList<Project> projects)
{
    // Each key is built once, before sorting, because normalizing inside the comparator would
    // repeat the work for every comparison.
    std::vector<std::pair<QList<uint>, Project>> keyed;
    keyed.reserve(size_t(projects.size()));
    // The loop variable is a mutable reference so that the project can be moved out. The key is a
    // finished temporary before the pair takes over the project, so the name is still intact when
    // it is read.
    for (Project &project : projects)
        keyed.emplace_back(project.name.normalized(QString::NormalizationForm_C).toUcs4(), std::move(project));
    // Keys compare element by element, so case counts: "Zeta" (90) comes before "apple" (97).
    // Equal names keep the order in which they were loaded.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<Project> sorted;
    sorted.reserve(qsizetype(keyed.size()));
    for (auto &entry : keyed)
        sorted.append(std::move(entry.second));
    return sorted;
}

} // namespace

// One database read feeds the active model, the archived model and the ID index, and each is
// replaced and signalled only when its content differs. A failed read counts as an empty list, so
// it empties all three.
QCoro::Task<void> AppStore::loadProjects()
{
    // Operations that end with a reload may outlive the store.
    QPointer<AppStore> self(this);
    QList<Project> loaded;
    try {
        auto loading = m_services.database->loadProjects();
        loaded = co_await loading;
    } catch (...) {
        loaded.clear();
    }
    if (!self)
        co_return;

    QList<Project> active;
    QList<Project> archived;
    for (const Project &project : std::as_const(loaded))
        (project.archivedAt ? archived : active).append(project);
    active = sortedByName(std::move(active));
    // Newest archive first. Dereferencing archivedAt is valid here because the split above put
    // only projects that have one into this list.
    std::stable_sort(archived.begin(), archived.end(),
                     [](const Project &a, const Project &b) { return *a.archivedAt > *b.archivedAt; });

    if (m_projectsModel->rows() != active) {
        m_projectsModel->setRows(active);
        emit projectsChanged();
    }
    if (m_archivedProjectsModel->rows() != archived) {
        m_archivedProjectsModel->setRows(archived);
        emit archivedProjectsChanged();
    }
    // The index covers active and archived projects alike. If an ID occurs twice, the first one
    // loaded stays; a plain insert would let the last one win.
    QHash<ProjectID, Project> byID;
    byID.reserve(loaded.size());
    for (const Project &project : std::as_const(loaded)) {
        if (!byID.contains(project.id()))
            byID.insert(project.id(), project);
    }
    // The index changes last, so a slot called directly by the two signals above still sees the
    // old one.
    if (m_projectsByID != byID) {
        m_projectsByID = std::move(byID);
        emit projectsByIDChanged();
    }
}

// Gives the stored project, or nothing when the folder is taken, the save fails or the store is
// gone. The parameters are values because references could dangle once the coroutine suspends.
QCoro::Task<std::optional<Project>> AppStore::addProject(QString name, QString rootPath, GitRef defaultBranch)
{
    // Only unarchived projects count, and by the folder they resolve to: a link to a registered
    // folder is the same repository.
    const QString resolved = FilePaths::resolvingSymlinks(rootPath);
    for (const Project &existing : projects()) {
        if (FilePaths::resolvingSymlinks(existing.rootPath) == resolved) {
            setLastError(QStringLiteral("\u201C%1\u201D already uses that repository.").arg(existing.name));
            co_return std::nullopt;
        }
    }

    std::optional<ProjectSandbox> sandbox;
    if (ContainerServiceSettings::sandboxByDefault(settings())) {
        ProjectSandbox options;
        options.enabled = true;
        options.idleTimeoutSeconds = ProjectSandbox::defaultIdleTimeoutSeconds;
        options.allowHostExec = true;
        options.perSessionContainers = false;
        sandbox = options;
    }
    std::optional<ProjectTovrix> tovrix;
    if (ContainerServiceSettings::tovrixByDefault(settings()) && ControlFolder::contains(rootPath)) {
        ProjectTovrix options;
        options.enabled = true;
        options.trunkBranch = ProjectTovrix::defaultTrunkBranch();
        options.keepWarmIdleSeconds = ProjectTovrix::defaultKeepWarmIdleSeconds;
        tovrix = options;
    }
    // The project keeps rootPath as it was given; the resolved form serves only the comparison
    // above.
    Project project(ProjectID(generateUUIDString()), name, rootPath, std::move(defaultBranch), std::nullopt,
                    BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block, std::move(sandbox),
                    std::move(tovrix), now(), std::nullopt);

    QPointer<AppStore> self(this);
    auto saving = m_services.database->saveProject(project);
    // bannerOnFailure turns an exception from the save into false, which is why there is no try
    // block here.
    auto reporting = bannerOnFailure(self, QStringLiteral("Add project failed"), std::move(saving));
    const bool saved = co_await reporting;
    if (!self || !saved)
        co_return std::nullopt;
    // Reloading puts the new project through the same sorting, indexing and signals as any other.
    // Nothing touches the store after this await, so it needs no second check.
    auto reloading = loadProjects();
    co_await reloading;
    co_return project;
}

} // namespace kelvane

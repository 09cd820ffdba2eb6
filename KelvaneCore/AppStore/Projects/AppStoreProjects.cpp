// The project registry of the store: loading the project lists, registering a repository on
// disk and cloning one.

#include "AppStore/AppStore.h"
#include "AppStore/Projects/StoreMoves.h"
#include "Async/BlockingPool.h"
#include "Base/KelvaneLog.h"
#include "Base/TextRules.h"
#include "Git/GitRunner.h"
#include "Projects/ProjectCloner.h"
#include "Records/ContainerServiceSettings.h"
#include "Records/ControlFolder.h"
#include "Util/ErrorText.h"
#include "Util/FileError.h"
#include "Util/FilePaths.h"
#include "Util/TreeRemoval.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kelvane {

namespace {

// Names sort by code point after canonical composition, so that the same name typed with
// composed or decomposed accents sorts alike and the order does not depend on the locale.
QList<Project> sortedByName(QList<Project> projects)
{
    // The key is made once for each project instead of in every comparison. An e followed by a
    // combining acute (U+0065 U+0301) becomes U+00E9, the same key as the composed letter; as 233
    // it sorts after z, which is 122. Equal names keep the order they came in.
    std::vector<std::pair<QList<uint>, Project>> keyed;
    keyed.reserve(size_t(projects.size()));
    for (Project &project : projects)
        keyed.emplace_back(project.name.normalized(QString::NormalizationForm_C).toUcs4(), std::move(project));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<Project> sorted;
    sorted.reserve(qsizetype(keyed.size()));
    for (auto &entry : keyed)
        sorted.append(std::move(entry.second));
    return sorted;
}

// A new project's record: the defaults of the settings, the trunk only for a Control project.
Project newProject(const SettingsStore &settings, QString name, QString rootPath, GitRef defaultBranch,
                   bool inControlFolder, Timestamp now)
{
    // Stays empty when the setting is off: the project then has no sandbox options at all, rather
    // than disabled ones.
    std::optional<ProjectSandbox> sandbox;
    if (ContainerServiceSettings::sandboxByDefault(settings)) {
        ProjectSandbox options;
        options.enabled = true;
        options.idleTimeoutSeconds = ProjectSandbox::defaultIdleTimeoutSeconds;
        options.allowHostExec = true;
        options.perSessionContainers = false;
        sandbox = options;
    }
    std::optional<ProjectTovrix> tovrix;
    if (ContainerServiceSettings::tovrixByDefault(settings) && inControlFolder) {
        ProjectTovrix options;
        options.enabled = true;
        options.trunkBranch = ProjectTovrix::defaultTrunkBranch();
        options.keepWarmIdleSeconds = ProjectTovrix::defaultKeepWarmIdleSeconds;
        tovrix = options;
    }
    return Project(ProjectID(generateUUIDString()), std::move(name), std::move(rootPath), std::move(defaultBranch),
                   std::nullopt, BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block,
                   std::move(sandbox), std::move(tovrix), now, std::nullopt);
}

using Field = AddProjectRefusal::Field;

// Builds an outcome without a project: the text belongs to the given field, and the banner is the
// same text ended with a stop unless the caller words its own.
AddProjectOutcome refused(Field field, QString text, QString banner = QString())
{
    AddProjectRefusal refusal;
    refusal.field = field;
    // Must come before the text is moved away below, as the banner may be made from it.
    refusal.banner = banner.isEmpty() ? ErrorText::endingWithStop(text) : std::move(banner);
    refusal.text = std::move(text);
    return AddProjectOutcome{std::nullopt, std::move(refusal)};
}

// Why a folder cannot be registered, or nothing when git sees a work tree there.
QCoro::Task<std::optional<QString>> workTreeRefusal(QString path)
{
    const QFileInfo info(path);
    if (!info.exists())
        co_return QStringLiteral("No folder at \u201C%1\u201D").arg(path);
    if (!info.isDir())
        co_return QStringLiteral("\u201C%1\u201D is a file, not a folder").arg(path);
    // Git answers on two lines in the order asked: "true" then "false" is a normal checkout. A
    // missing line reads as an empty string and so counts as no.
    bool inside = false;
    bool bare = false;
    try {
        const GitRunner git(QStringLiteral("git"));
        auto asking = git.run({QStringLiteral("rev-parse"), QStringLiteral("--is-inside-work-tree"),
                               QStringLiteral("--is-bare-repository")},
                              path);
        const GitCommandResult result = co_await asking;
        const QStringList answers = TextRules::trimmedWhiteSpaceAndNewlines(result.stdoutText).split(QLatin1Char('\n'));
        inside = result.ok() && answers.value(0).trimmed() == QLatin1String("true");
        bare = result.ok() && answers.value(1).trimmed() == QLatin1String("true");
    } catch (...) {
        // A git that could not be run is treated like a folder outside any work tree.
        inside = false;
    }
    // Asked before the work tree, because a bare repository has none: the general message below
    // would hide this more exact one.
    if (bare)
        co_return QStringLiteral("\u201C%1\u201D is a bare repository: add a checkout of it").arg(path);
    if (!inside)
        co_return QStringLiteral("\u201C%1\u201D is not a git repository: choose its top folder, or clone it")
            .arg(path);
    co_return std::nullopt;
}

// Off the main thread: a checkout may be large. A link is removed itself, never followed.
QCoro::Task<void> removeCheckout(QString path)
{
    // The result of the removal is dropped: callers go on to report their own outcome, whether or
    // not the folder could be cleared.
    QFuture<void> removing = QtConcurrent::run(blockingPool(), [path] { std::ignore = TreeRemoval::remove(path); });
    co_await removing;
}

} // namespace

// Reads every project once and renews three things from that list: the active projects by name,
// the archived ones with the latest first, and the lookup by id, which holds both. Each is
// replaced and announced only when it differs.
QCoro::Task<void> AppStore::loadProjects()
{
    // Operations that end with a reload may outlive the store.
    QPointer<AppStore> self(this);
    QList<Project> loaded;
    try {
        auto loading = m_services.database->loadProjects();
        loaded = co_await loading;
    } catch (...) {
        // A failed read goes on as an empty list, so the lists and the lookup are emptied too.
        loaded.clear();
    }
    if (!self)
        co_return;

    QList<Project> active;
    QList<Project> archived;
    for (const Project &project : std::as_const(loaded))
        (project.archivedAt ? archived : active).append(project);
    active = sortedByName(std::move(active));
    // Every project in this list has an archive time, since the loop above sorted them by it; that
    // is what allows the dereference.
    std::stable_sort(archived.begin(), archived.end(),
                     [](const Project &a, const Project &b) { return *a.archivedAt > *b.archivedAt; });

    // The comparison covers the order as well, so a rename that only moves a project counts as a
    // change.
    if (m_projectsModel->rows() != active) {
        m_projectsModel->setRows(active);
        emit projectsChanged();
    }
    if (m_archivedProjectsModel->rows() != archived) {
        m_archivedProjectsModel->setRows(archived);
        emit archivedProjectsChanged();
    }
    QHash<ProjectID, Project> byID;
    byID.reserve(loaded.size());
    for (const Project &project : std::as_const(loaded)) {
        // The first record of an id wins; a plain insert would let a later one replace it.
        if (!byID.contains(project.id()))
            byID.insert(project.id(), project);
    }
    if (m_projectsByID != byID) {
        // Renewed last: a slot on the two signals above still finds the earlier lookup.
        m_projectsByID = std::move(byID);
        emit projectsByIDChanged();
    }
}

// Runs the checked registration and turns a refusal into the store's last error, for callers that
// only want the project or nothing.
QCoro::Task<std::optional<Project>> AppStore::addProject(QString name, QString rootPath, GitRef defaultBranch)
{
    QPointer<AppStore> self(this);
    auto adding = tryAddProject(std::move(name), std::move(rootPath), std::move(defaultBranch));
    AddProjectOutcome outcome = co_await adding;
    // The outcome is this coroutine's own and outlives the store; the error can only be set while
    // the store is there.
    if (self && outcome.refusal)
        setLastError(outcome.refusal->banner);
    co_return outcome.project;
}

QCoro::Task<std::optional<Project>> AppStore::addClonedProject(QString name, QString gitURL, bool kelvaneControl,
                                                               std::optional<QString> destination)
{
    QPointer<AppStore> self(this);
    auto adding = tryAddClonedProject(std::move(name), std::move(gitURL), kelvaneControl, std::move(destination));
    AddProjectOutcome outcome = co_await adding;
    // An outcome with neither refusal nor cancel, as when another clone is already running, leaves
    // the last error as it is.
    if (self && outcome.refusal)
        setLastError(outcome.refusal->banner);
    else if (self && outcome.canceled)
        setLastError(QStringLiteral("Clone canceled."));
    co_return outcome.project;
}

// Checks the typed path, then the registered projects, then asks git, and only then saves and
// reloads. The cheap checks come first and need no wait. An outcome with neither project nor
// refusal means the store went away meanwhile.
QCoro::Task<AddProjectOutcome> AppStore::tryAddProject(QString name, QString typedRoot, GitRef defaultBranch)
{
    // The folder field's rule is the clone folder's: "~" is the home folder, and a path is full.
    QString rootPath = FilePaths::expandingHome(TextRules::trimmedWhiteSpaceAndNewlines(typedRoot));
    if (rootPath.isEmpty())
        co_return refused(Field::path, QStringLiteral("Choose the repository\u2019s folder."));
    if (!QDir::isAbsolutePath(rootPath))
        co_return refused(Field::path, QStringLiteral("Type the folder\u2019s full path, starting with / or ~."));
    // Cleaned before it is compared and stored: "/src/./app/" becomes "/src/app".
    rootPath = QDir::cleanPath(rootPath);
    // Only unarchived projects count, and by the folder they resolve to: a link to a registered
    // folder is the same repository.
    const QString resolved = FilePaths::resolvingSymlinks(rootPath);
    for (const Project &existing : projects()) {
        if (FilePaths::resolvingSymlinks(existing.rootPath) == resolved)
            co_return refused(Field::path,
                              QStringLiteral("\u201C%1\u201D already uses that repository").arg(existing.name));
    }

    QPointer<AppStore> self(this);
    auto checking = workTreeRefusal(rootPath);
    const std::optional<QString> refusal = co_await checking;
    if (!self)
        co_return AddProjectOutcome{};
    if (refusal)
        co_return refused(Field::path, *refusal,
                          QStringLiteral("Add project failed: ") + ErrorText::endingWithStop(*refusal));

    const bool inControlFolder = ControlFolder::contains(rootPath);
    Project project = newProject(settings(), name, rootPath, std::move(defaultBranch), inControlFolder, now());
    // The failure is carried out of the catch so that the store is checked first, before anything
    // is reported.
    std::exception_ptr saveFailure;
    try {
        auto saving = m_services.database->saveProject(project);
        co_await saving;
    } catch (...) {
        saveFailure = std::current_exception();
    }
    if (!self)
        co_return AddProjectOutcome{};
    if (saveFailure) {
        const QString text = QStringLiteral("Add project failed: ") + describe(saveFailure);
        co_return refused(Field::none, text, text);
    }
    // Awaited before returning, so the lists have been loaded again by the time the caller gets
    // its project.
    auto reloading = loadProjects();
    co_await reloading;
    co_return AddProjectOutcome{std::move(project), std::nullopt};
}

// Settles on a destination, makes the folder, clones into it, asks for the default branch, saves
// the project and reloads. Refusals before the folder is made leave the disk alone; after that,
// each way out without a project first removes the checkout.
QCoro::Task<AddProjectOutcome> AppStore::tryAddClonedProject(QString name, QString gitURL, bool kelvaneControl,
                                                             std::optional<QString> given)
{
    // One clone at a time; a second request gets an empty outcome. There is no wait between this
    // test and the place where the flag is set, so two requests on the same thread cannot both
    // pass.
    if (m_cloning)
        co_return AddProjectOutcome{};
    const QString url = TextRules::trimmedWhiteSpaceAndNewlines(gitURL);
    if (url.isEmpty())
        co_return refused(Field::gitURL, QStringLiteral("Enter a git URL to clone."));
    QString folder = ProjectCloner::repoFolderName(url);
    QString destination;
    if (kelvaneControl) {
        // Only a candidate for the check against the registered projects; the name is settled when
        // the folder is made.
        destination = ProjectCloner::uniqueDestination(ProjectCloner::controlBase(), folder);
    } else {
        destination = given ? FilePaths::expandingHome(TextRules::trimmedWhiteSpaceAndNewlines(*given)) : QString();
        if (destination.isEmpty())
            co_return refused(Field::path, QStringLiteral("Choose a folder to clone into, or enable Kelvane Control."));
        // Relative to nothing the user can see: the application's own working folder.
        if (!QDir::isAbsolutePath(destination))
            co_return refused(Field::path, QStringLiteral("Type the folder\u2019s full path, starting with / or ~."));
        destination = QDir::cleanPath(destination);
        // The folder as typed is the clone's, and names the project unless a name is given.
        folder = FilePaths::lastComponent(destination);
        // For a link whose target is missing, exists() says false although the name is taken, so
        // links are asked for separately.
        const QFileInfo existing(destination);
        if (existing.exists() || existing.isSymLink())
            co_return refused(Field::path,
                              QStringLiteral("Can't clone: \u201C%1\u201D already exists.").arg(destination));
    }
    const QString resolved = FilePaths::resolvingSymlinks(destination);
    for (const Project &existing : projects()) {
        // For a Control clone the user typed no folder, so the refusal goes to the URL.
        if (FilePaths::resolvingSymlinks(existing.rootPath) == resolved)
            co_return refused(kelvaneControl ? Field::gitURL : Field::path,
                              QStringLiteral("\u201C%1\u201D already uses that location.").arg(existing.name));
    }
    // The folder is made here, exclusively: what a failure removes below is only this job's.
    try {
        // The answer replaces the candidate, since its name may have been taken in between and
        // another one reserved.
        if (kelvaneControl)
            destination = ProjectCloner::reserveUniqueDestination(ProjectCloner::controlBase(), folder);
        else
            ProjectCloner::reserveDestination(destination);
    } catch (const FileError &error) {
        // Something can appear at the destination after the check above; the refusal then reads
        // the same as there.
        if (error.code() == EEXIST)
            co_return refused(Field::path,
                              QStringLiteral("Can't clone: \u201C%1\u201D already exists.").arg(destination));
        co_return refused(kelvaneControl ? Field::none : Field::path, error.description(),
                          QStringLiteral("Clone failed: ") + error.description());
    }

    // From here the store may go away at every wait: nothing below touches it unchecked, and
    // a checkout that will not be registered is removed.
    QPointer<AppStore> self(this);
    setCloning(true);
    // Runs on every way out, after the reload too, and before the caller resumes, so the caller
    // finds the flag cleared along with its outcome.
    const auto clearCloning = qScopeGuard([self] {
        if (self)
            self->setCloning(false);
    });
    ProjectCloner cloner(GitRunner(QStringLiteral("git")), m_services.gitHubCredentials);
    cloner.setLowSpeedSeconds(m_cloneLowSpeedSeconds);
    // Held here because the save below must be able to finish even when the store goes away during
    // it.
    const std::shared_ptr<SessionMetadataStore> database = m_services.database;
    // A new token for each clone, so an earlier cancel does not carry over. The local one can
    // still be asked once the store is gone.
    m_cloneCancel = CancellationToken();
    const CancellationToken cancelled = m_cloneCancel;

    std::exception_ptr failure;
    try {
        auto cloning = cloner.clone(url, destination, cancelled);
        co_await cloning;
    } catch (...) {
        // Kept for later because a catch block may not contain co_await, and the checkout has to
        // be removed with one.
        failure = std::current_exception();
    }
    // A cancel that arrives just as the clone succeeds still discards the checkout.
    if (failure || cancelled.isCancelled()) {
        auto removing = removeCheckout(destination);
        co_await removing;
        // Cancel goes before failure, since a clone stopped halfway may also end in an error,
        // which is not to be shown as one. Past this return the failure is set, as the rethrow
        // below needs.
        if (cancelled.isCancelled())
            co_return AddProjectOutcome{std::nullopt, std::nullopt, true};
        // A clone URL can carry a login and an error may repeat it, so the description is redacted
        // here and again for the log.
        QString text = ProjectCloner::redactingCredentials(describe(failure));
        QString detail;
        try {
            // Rethrown only to learn its type: a failed git command gets a plainer text and its
            // output as detail, and any other error keeps the description made above.
            std::rethrow_exception(failure);
        } catch (const GitError &error) {
            // Git's own words stay in the details: the field says what happened in plain words.
            if (error.kind() == GitError::Kind::commandFailed) {
                detail = ProjectCloner::redactingCredentials(GitError::plainMessage(error.stderrText()));
                text = ProjectCloner::failureText(url, error.stderrText());
            }
        } catch (...) {
        }
        qCWarning(lcKelvane).noquote() << "Clone of" << ProjectCloner::redactingCredentials(url) << "failed:"
                                       << ProjectCloner::redactingCredentials(describeInDetail(failure));
        AddProjectOutcome outcome = refused(Field::gitURL, text, QStringLiteral("Clone failed: ") + text);
        // A detail that would only repeat the text is left out.
        if (detail != text)
            outcome.refusal->detail = detail;
        co_return outcome;
    }
    auto detecting = cloner.detectDefaultBranch(destination);
    GitRef branch = co_await detecting;
    // Without the store there are no settings to make the record from, so the clone is given up.
    if (!self) {
        auto removing = removeCheckout(destination);
        co_await removing;
        co_return AddProjectOutcome{};
    }

    // A blank name falls back to the folder: "  " with "/src/app" gives "app". For a Control clone
    // that is the repository's folder name, even when the folder on disk had to be named
    // differently to be unique.
    const QString trimmedName = TextRules::trimmedWhiteSpaceAndNewlines(name);
    Project project = newProject(settings(), trimmedName.isEmpty() ? folder : trimmedName, destination,
                                 std::move(branch), kelvaneControl, now());
    std::exception_ptr saveFailure;
    try {
        auto saving = database->saveProject(project);
        co_await saving;
    } catch (...) {
        saveFailure = std::current_exception();
    }
    if (saveFailure || !self) {
        auto removing = removeCheckout(destination);
        co_await removing;
        // Past this return the save is known to have failed with the store still there, so there
        // is a failure to describe and someone to tell.
        if (!saveFailure || !self)
            co_return AddProjectOutcome{};
        const QString text =
            QStringLiteral("Add project failed: ") + ProjectCloner::redactingCredentials(describe(saveFailure));
        co_return refused(Field::none, text, text);
    }
    auto reloading = loadProjects();
    co_await reloading;
    co_return AddProjectOutcome{std::move(project), std::nullopt};
}

void AppStore::setCloning(bool on)
{
    if (on == m_cloning)
        return;
    // Stored before the signal, so a slot that asks for the flag reads the new value.
    m_cloning = on;
    emit cloningChanged();
}

// ---- Moves ----

std::optional<MoveProgress> AppStore::moveProgress(const ProjectID &id) const { return m_moves->progress(id); }
bool AppStore::projectMoving(const ProjectID &id) const { return m_moves->isMoving(id); }
std::optional<QString> AppStore::moveRefusal(const ProjectID &id) const { return m_moves->refusal(id); }
// A plain function that hands back the task of the moves object, not a coroutine of its own: it
// has no frame to keep the arguments in, so they are moved on.
QCoro::Task<void> AppStore::moveProject(ProjectID id, QString parent) { return m_moves->moveProject(std::move(id), std::move(parent)); }
void AppStore::cancelMove(const ProjectID &id) { m_moves->cancel(id); }
QCoro::Task<void> AppStore::convertProjectToControl(ProjectID id) { return m_moves->convertProjectToControl(std::move(id)); }

QCoro::Task<std::optional<Project>> AppStore::cloneProjectIntoControl(ProjectID id)
{
    return m_moves->cloneProjectIntoControl(std::move(id));
}

QCoro::Task<void> AppStore::recoverInterruptedMoves() { return m_moves->recoverInterruptedMoves(); }

} // namespace kelvane

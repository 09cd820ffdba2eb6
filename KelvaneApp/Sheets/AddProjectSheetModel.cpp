/*
 * Holds the add-project sheet's fields, works out from them what the sheet shows and allows, and
 * runs the add or clone. Each setter stores its value, emits its own signal and calls refresh(),
 * which compares a snapshot of the derived values with the last one announced and emits
 * derivedChanged() only on a difference. submit() starts an operation and run() waits for it, then
 * either shows the refusal or asks the sheet to close. A generation number, raised by reset(),
 * ties each operation to the presentation that started it.
 */
#include "AddProjectSheetModel.h"

#include "Base/TextRules.h"
#include "Projects/ProjectCloner.h"
#include "Records/ContainerServiceSettings.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>

namespace kelvane {

AddProjectSheetModel::AddProjectSheetModel(SettingsStore &settings, std::shared_ptr<AddProjectActions> actions,
                                           QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_actions(std::move(actions))
{
    // The service switch is followed live: turning it on in the settings window enables the
    // Control switch at once. The Control default is read only at reset().
    m_settings.observe(QString(SettingsKeys::kServiceEnabled), this, [this] {
        m_containerServiceEnabled = ContainerServiceSettings::serviceEnabled(m_settings);
        refresh();
    });
    reset();
}

AddProjectSheetModel::~AddProjectSheetModel() = default;

void AddProjectSheetModel::reset()
{
    // An operation still running from the previous presentation now fails the generation check in
    // run() and can neither close this one nor put its error here. m_cloning is left alone, since
    // it follows the store and not the presentation.
    ++m_generation;
    m_submitting = false;
    setRefusal(std::nullopt);
    setName(QString());
    m_pathFollowsURL = true;
    // assignPath() rather than setPath(), which would take the change for the user's and stop the
    // path from following the URL.
    assignPath(QString());
    setGitURL(QString());
    setDefaultBranch(QStringLiteral("main"));
    setKelvaneControl(ContainerServiceSettings::controlByDefault(m_settings));
    m_containerServiceEnabled = ContainerServiceSettings::serviceEnabled(m_settings);
    refresh();
}

void AddProjectSheetModel::setCloning(bool on)
{
    m_cloning = on;
    refresh();
}

void AddProjectSheetModel::setName(const QString &text)
{
    if (text == m_name)
        return;
    m_name = text;
    clearError(AddProjectRefusal::Field::name);
    emit nameChanged();
    refresh();
}

void AddProjectSheetModel::setPath(const QString &text)
{
    // This test comes before the flag is cleared, so writing back the text the sheet filled in
    // does not count as the user's edit.
    if (text == m_path)
        return;
    m_pathFollowsURL = false;
    assignPath(text);
}

void AddProjectSheetModel::assignPath(const QString &text)
{
    if (text == m_path)
        return;
    m_path = text;
    clearError(AddProjectRefusal::Field::path);
    emit pathChanged();
    refresh();
}

void AddProjectSheetModel::setGitURL(const QString &text)
{
    if (text == m_gitURL)
        return;
    m_gitURL = text;
    clearError(AddProjectRefusal::Field::gitURL);
    emit gitURLChanged();
    // Until the user sets a path, each URL edit recomputes it; emptying the URL switches to local
    // mode and empties the path again.
    if (m_pathFollowsURL)
        assignPath(cloneMode() ? defaultCloneFolder(m_gitURL) : QString());
    refresh();
}

void AddProjectSheetModel::setDefaultBranch(const QString &text)
{
    if (text == m_defaultBranch)
        return;
    m_defaultBranch = text;
    emit defaultBranchChanged();
    refresh();
}

void AddProjectSheetModel::setKelvaneControl(bool on)
{
    if (on == m_kelvaneControl)
        return;
    m_kelvaneControl = on;
    emit kelvaneControlChanged();
    refresh();
}

// A URL field holding only white space counts as empty and leaves the sheet in local mode.
bool AddProjectSheetModel::cloneMode() const
{
    return !TextRules::trimmedWhiteSpaceAndNewlines(m_gitURL).isEmpty();
}

// With a path of "~/code/web " the spaces are trimmed, the home folder is expanded and "web"
// remains. The root has no usable name, so submitHint() then asks for one.
QString AddProjectSheetModel::folderName() const
{
    const QString name =
        FilePaths::lastComponent(FilePaths::expandingHome(TextRules::trimmedWhiteSpaceAndNewlines(m_path)));
    return name == QLatin1String("/") ? QString() : name;
}

QString AddProjectSheetModel::localName() const
{
    return m_name.isEmpty() ? folderName() : m_name;
}

bool AddProjectSheetModel::canSubmit() const
{
    // The hint is empty while an operation runs, so an empty hint alone would enable the button;
    // this test must come first.
    if (m_cloning || m_submitting)
        return false;
    return submitHint().isEmpty();
}

// Reports only the first thing missing. A clone needs just a destination: its name and branch are
// not checked, and the Control folder makes even the path unnecessary.
QString AddProjectSheetModel::submitHint() const
{
    if (m_cloning || m_submitting)
        return {};
    // Emptiness as typed: a field of spaces counts as filled.
    if (cloneMode())
        return clonesIntoControl() || !m_path.isEmpty() ? QString() : QStringLiteral("Choose a folder to clone into.");
    if (m_path.isEmpty())
        return QStringLiteral("Type or choose the repository\u2019s folder.");
    if (localName().isEmpty())
        return QStringLiteral("Type a name for the project.");
    if (m_defaultBranch.isEmpty())
        return QStringLiteral("Type the default branch.");
    return {};
}

QUrl AddProjectSheetModel::chooserFolder()
{
    return QUrl::fromLocalFile(QDir::homePath());
}

// A clone into Control ignores the path field, so the name comes from the URL there and from the
// path's folder otherwise.
QString AddProjectSheetModel::defaultName() const
{
    if (cloneMode() && clonesIntoControl())
        return ProjectCloner::repoFolderName(m_gitURL);
    return folderName();
}

QString AddProjectSheetModel::namePlaceholder() const
{
    const QString name = defaultName();
    return name.isEmpty() ? QStringLiteral("Name") : name;
}

QString AddProjectSheetModel::projectsFolder()
{
    return FilePaths::appendingComponent(QDir::homePath(), QStringLiteral("Projects"));
}

QString AddProjectSheetModel::defaultCloneFolder(const QString &gitURL)
{
    return FilePaths::appendingComponent(projectsFolder(), ProjectCloner::repoFolderName(gitURL));
}

QString AddProjectSheetModel::pathLabel() const
{
    return cloneMode() ? QStringLiteral("Clone into folder") : QStringLiteral("Repository folder");
}

QString AddProjectSheetModel::destinationPreview() const
{
    return FilePaths::appendingComponent(ProjectCloner::controlBase(), ProjectCloner::repoFolderName(m_gitURL));
}

QString AddProjectSheetModel::destinationText() const
{
    return QStringLiteral("Destination: ") + destinationPreview();
}

QString AddProjectSheetModel::pathPlaceholder() const
{
    return cloneMode() ? QStringLiteral("A folder not there yet, such as ~/Projects/web")
                       : QStringLiteral("A folder holding a git repository");
}

QString AddProjectSheetModel::primaryText() const
{
    return cloneMode() ? QStringLiteral("Clone") : QStringLiteral("Add");
}

void AddProjectSheetModel::folderChosen(const QUrl &folder)
{
    if (folder.isEmpty() || !folder.isLocalFile())
        return;
    const QString chosen = folder.toLocalFile();
    if (chosen.isEmpty())
        return;
    if (cloneMode()) {
        // The chosen folder becomes the parent: choosing /home/me/src for a repository folder
        // named web gives /home/me/src/web. Going through setPath() also keeps later URL edits
        // from replacing the choice.
        setPath(FilePaths::appendingComponent(chosen, ProjectCloner::repoFolderName(m_gitURL)));
        return;
    }
    setPath(chosen);
    if (m_name.isEmpty() && !cloneMode())
        setName(FilePaths::lastComponent(chosen));
}

void AddProjectSheetModel::submit()
{
    if (!canSubmit())
        return;
    // Set before the operation starts, because it may finish without suspending; run() would then
    // clear the flag first and a later assignment would leave the sheet stuck as submitting.
    m_submitting = true;
    setRefusal(std::nullopt);
    refresh();
    // A clone gets the name as typed, even when empty, while a local project gets the folder's
    // name in its place. No destination means the Control folder.
    QCoro::Task<AddProjectOutcome> operation = cloneMode()
        ? m_actions->addClonedProject(m_name, m_gitURL, m_kelvaneControl,
                                      clonesIntoControl() ? std::nullopt : std::optional<QString>(m_path))
        : m_actions->addProject(localName(), m_path, GitRef(m_defaultBranch));
    run(QPointer<AddProjectSheetModel>(this), m_generation, std::move(operation));
}

// Only a clone is stopped. During a local add the sheet just asks to close and the operation goes
// on.
void AddProjectSheetModel::cancel()
{
    // The sheet closes once the clone's operation has ended.
    if (m_cloning) {
        m_actions->cancelClone();
        return;
    }
    emit closeRequested();
}

QCoro::Task<void> AddProjectSheetModel::run(QPointer<AddProjectSheetModel> self, quint64 generation,
                                            QCoro::Task<AddProjectOutcome> operation)
{
    AddProjectOutcome outcome = co_await operation;
    // The sheet may have been destroyed or reset during the wait. If it was submitted in
    // generation 3 and reset to 4, the flags now belong to the new presentation and must stay
    // untouched.
    if (!self || self->m_generation != generation)
        co_return;
    self->m_submitting = false;
    self->refresh();
    // Only a refusal without a project keeps the sheet open. An outcome with neither, or with a
    // project as well as a refusal, closes it.
    if (outcome.refusal && !outcome.project) {
        self->setRefusal(std::move(outcome.refusal));
        co_return;
    }
    emit self->closeRequested();
}

QString AddProjectSheetModel::errorFor(AddProjectRefusal::Field field) const
{
    return m_refusal && m_refusal->field == field ? m_refusal->text : QString();
}

void AddProjectSheetModel::setRefusal(std::optional<AddProjectRefusal> refusal)
{
    if (refusal == m_refusal)
        return;
    m_refusal = std::move(refusal);
    emit errorsChanged();
}

// An error for another field stays. One tied to no field is not cleared by editing and lasts until
// the next submit or reset.
void AddProjectSheetModel::clearError(AddProjectRefusal::Field field)
{
    if (m_refusal && m_refusal->field == field)
        setRefusal(std::nullopt);
}

// The values are positional and must match the order of the fields in Derived. Properties missing
// here, such as the labels, depend only on the mode and the service switch, which are included; a
// new property announced by derivedChanged() with any other input needs a field of its own.
AddProjectSheetModel::Derived AddProjectSheetModel::derived() const
{
    return {cloneMode(),       canSubmit(),  showsDestination(),        destinationText(),
            namePlaceholder(), submitHint(), m_containerServiceEnabled, m_cloning};
}

void AddProjectSheetModel::refresh()
{
    Derived now = derived();
    if (now == m_announced)
        return;
    // Stored before the signal, so a handler that leads back into refresh() compares with the new
    // values and does not announce them twice.
    m_announced = std::move(now);
    emit derivedChanged();
}

} // namespace kelvane

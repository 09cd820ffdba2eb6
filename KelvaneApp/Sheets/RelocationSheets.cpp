/*
 * Implements two dialogs that collect a choice about relocating a repository and pass it to a
 * callback. Both follow the same course: opening stores a copy of the project, whose presence
 * marks the sheet as shown, and confirming checks the conditions, copies what the callback needs,
 * closes and only then calls it. The relocation itself happens behind that callback, so neither
 * sheet reports progress or failure. Cancelling takes the same closing path without the call.
 */
#include "RelocationSheets.h"

#include "Projects/ProjectCloner.h"
#include "Records/ContainerServiceSettings.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Util/FilePaths.h"

#include <QtCore/QFileInfo>

namespace kelvane {

// ---- Move repository ----

MoveProjectSheetModel::MoveProjectSheetModel(StartMove start, QObject *parent)
    : QObject(parent)
    , m_start(std::move(start))
{
}

// Both signals are needed even if the destination was already empty: moveEnabled also depends on
// the project being set, but its bindings listen to destParentChanged.
void MoveProjectSheetModel::open(const Project &project)
{
    m_project = project;
    m_destParent.clear();
    emit shownChanged();
    emit destParentChanged();
}

QString MoveProjectSheetModel::explanation() const
{
    const QString name = m_project ? m_project->name : QString();
    return QStringLiteral("Copies \u201C") + name
           + QStringLiteral("\u201D into the chosen folder, repairs its git worktrees, updates Kelvane, then removes "
                            "the original. Any running chats are paused and become resumable. The move runs in the "
                            "background \u2014 you can keep using Kelvane; \u201C")
           + name + QStringLiteral("\u201D is locked until it finishes.");
}

void MoveProjectSheetModel::setDestParent(const QString &text)
{
    // The early return stops a text field bound in both directions from triggering itself again.
    if (text == m_destParent)
        return;
    m_destParent = text;
    emit destParentChanged();
}

QString MoveProjectSheetModel::expandingTilde(const QString &path)
{
    return FilePaths::expandingHome(path);
}

// With a root of /src/link that leads to /data/app and a destination of ~/work, the result is
// work/app under the home folder: the name comes from the link's target, not from the link.
QString MoveProjectSheetModel::resolvedPath() const
{
    if (m_destParent.isEmpty() || !m_project)
        return QString();
    // The move names the copy after the folder the root's links lead to.
    return FilePaths::appendingComponent(expandingTilde(m_destParent),
                                         FilePaths::lastComponent(FilePaths::resolvingSymlinks(m_project->rootPath)));
}

QUrl MoveProjectSheetModel::chooserFolder() const
{
    const QString typed = expandingTilde(m_destParent);
    // The relative check comes before the file system is asked, since QFileInfo would look up a
    // relative path in the working folder and could find an unrelated directory there.
    if (!typed.isEmpty() && !QDir::isRelativePath(typed) && QFileInfo(typed).isDir())
        return QUrl::fromLocalFile(typed);
    return QUrl::fromLocalFile(QDir::homePath());
}

QString MoveProjectSheetModel::newLocationText() const
{
    // Three outcomes: nothing for an empty destination, a hint for a relative one such as
    // work/app, and otherwise the full new root. The tilde is expanded before the test, so ~/work
    // counts as a full path.
    if (!showsResolvedPath())
        return QString();
    if (QDir::isRelativePath(expandingTilde(m_destParent)))
        return QStringLiteral("Type a full path, starting with / or ~.");
    return QStringLiteral("New location: ") + resolvedPath();
}

void MoveProjectSheetModel::folderChosen(const QUrl &folder)
{
    // An empty or non-local URL has no usable folder path, so what was typed stays.
    if (folder.isEmpty() || !folder.isLocalFile())
        return;
    setDestParent(folder.toLocalFile());
}

void MoveProjectSheetModel::move()
{
    // Checked here as well as in the button's state, because the method can be called from QML
    // directly. It also guarantees that the project read below is present.
    if (!moveEnabled())
        return;
    // The id and the path are copied before close() clears the project. The path goes out
    // expanded, so the receiver doesn't have to deal with a tilde.
    const ProjectID id = m_project->id();
    const QString parent = expandingTilde(m_destParent);
    close();
    if (m_start)
        m_start(id, parent);
}

void MoveProjectSheetModel::cancel()
{
    close();
}

void MoveProjectSheetModel::close()
{
    // Makes closing repeatable without extra signals; the settings sheet cancels this one whenever
    // it closes, open or not. The typed destination remains until the next open clears it.
    if (!m_project)
        return;
    m_project.reset();
    emit shownChanged();
}

// ---- Convert to Control ----

ConvertToControlSheetModel::ConvertToControlSheetModel(SettingsStore &settings, StartConversion start, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_start(std::move(start))
    , m_serviceEnabled(ContainerServiceSettings::serviceEnabled(settings))
{
    // Switching the service on in the settings window while the sheet is open enables it.
    m_settings.observe(QString(SettingsKeys::kServiceEnabled), this, [this] {
        const bool on = ContainerServiceSettings::serviceEnabled(m_settings);
        // Only a real change is announced, as convertEnabled shares this signal.
        if (on == m_serviceEnabled)
            return;
        m_serviceEnabled = on;
        emit serviceEnabledChanged();
    });
}

void ConvertToControlSheetModel::open(const Project &project)
{
    m_project = project;
    // Read afresh, so that each presentation starts from the current setting and not from the
    // cached one.
    m_serviceEnabled = ContainerServiceSettings::serviceEnabled(m_settings);
    emit shownChanged();
    // Also the new location follows the presentation.
    m_keepOriginal = true;
    emit keepOriginalChanged();
    // convertEnabled follows the presentation too.
    emit serviceEnabledChanged();
}

QString ConvertToControlSheetModel::explanation() const
{
    return QStringLiteral("Bring \u201C") + (m_project ? m_project->name : QString())
           + QStringLiteral("\u201D under Kelvane Control \u2014 managed in ~/.kelvane/control/, kept "
                            "away from manual edits, so it can use the shared sandbox container, the git interceptor, "
                            "and autoship.");
}

void ConvertToControlSheetModel::setKeepOriginal(bool keep)
{
    if (keep == m_keepOriginal)
        return;
    m_keepOriginal = keep;
    emit keepOriginalChanged();
}

QString ConvertToControlSheetModel::modeDescription() const
{
    return m_keepOriginal
        ? QStringLiteral("Clones the repo into Kelvane Control and leaves your original folder exactly where it is. The "
                         "managed copy starts from your committed history; uncommitted changes stay in your original. "
                         "Best if you still edit this repo by hand.")
        : QStringLiteral("Relocates the whole repository \u2014 including any uncommitted work \u2014 into Kelvane "
                         "Control, then removes the original once the move is verified. Live chats pause and resume "
                         "automatically.");
}

QString ConvertToControlSheetModel::newLocationText() const
{
    if (!m_project)
        return QString();
    // As the conversion picks it: the resolved folder's name, numbered for a clone when taken.
    const QString folder = FilePaths::lastComponent(FilePaths::resolvingSymlinks(m_project->rootPath));
    // A clone gets a free name in the Control folder, found by uniqueDestination; a move is shown
    // with the folder's plain name. This is why the text has to be notified with keepOriginal.
    return QStringLiteral("New location: ")
           + (m_keepOriginal ? ProjectCloner::uniqueDestination(ProjectCloner::controlBase(), folder)
                             : FilePaths::appendingComponent(ProjectCloner::controlBase(), folder));
}

void ConvertToControlSheetModel::convert()
{
    // Passes only with a project present and the service on, so the project can be read without
    // another test.
    if (!convertEnabled())
        return;
    // The id and mode are taken first because close() drops the project and its signals may run
    // slots that change this sheet. The callback comes last, when the sheet is already down.
    const ProjectID id = m_project->id();
    const Mode mode = m_keepOriginal ? Mode::keepMyCopy : Mode::moveItIn;
    close();
    if (m_start)
        m_start(id, mode);
}

void ConvertToControlSheetModel::cancel()
{
    close();
}

void ConvertToControlSheetModel::close()
{
    // The guard lets closed be emitted once per presentation, whether it ends by converting or by
    // cancelling.
    if (!m_project)
        return;
    m_project.reset();
    emit shownChanged();
    // The service itself hasn't changed; this refreshes convertEnabled, which turns false once no
    // project is set.
    emit serviceEnabledChanged();
    emit closed();
}

} // namespace kelvane

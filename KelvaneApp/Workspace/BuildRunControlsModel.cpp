/*
 * Finds the commands of a folder on a worker thread and opens a console for the one the user
 * picks. A folder change or a refresh raises a generation number, and a detection result is stored
 * only if its number is still the current one. The stored list feeds the entries, counts and help
 * texts of both kinds, and open looks the chosen id up in it. Closing the console makes room for
 * the next one.
 */
#include "BuildRunControlsModel.h"

#include "Async/BlockingPool.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QVariantMap>

#include <QCoro/QCoroFuture>

#include <algorithm>

namespace kelvane {

BuildRunControlsModel::BuildRunControlsModel(QObject *parent)
    : QObject(parent)
    , m_detector(&BuildRunDetector::detect)
{
}

BuildRunControlsModel::~BuildRunControlsModel() = default;

QCoro::Task<void> BuildRunControlsModel::setFolder(QString folder)
{
    if (folder == m_folder)
        co_return;
    m_folder = folder;
    emit folderChanged();
    auto detecting = refresh();
    co_await detecting;
}

QCoro::Task<void> BuildRunControlsModel::refresh()
{
    // Raised even for an empty folder: if detection 4 is still running when the folder is cleared,
    // the number becomes 5 and the late result cannot refill the list.
    const quint64 generation = ++m_generation;
    if (m_folder.isEmpty()) {
        if (!m_commands.isEmpty()) {
            m_commands.clear();
            emit commandsChanged();
        }
        co_return;
    }
    auto detecting = detect(QPointer<BuildRunControlsModel>(this), m_detector, m_folder, generation);
    // No member is touched after this wait, since the object may be gone by then.
    co_await detecting;
}

// Static, with its arguments taken by value, because the coroutine can outlive the object. Only
// the guarded pointer leads back to it.
QCoro::Task<void> BuildRunControlsModel::detect(QPointer<BuildRunControlsModel> self, Detector detector,
                                                QString folder, quint64 generation)
{
    QFuture<QList<BuildRunCommand>> detecting =
        QtConcurrent::run(blockingPool(), [detector, folder] { return detector(folder); });
    QList<BuildRunCommand> commands = co_await detecting;
    // The pointer is tested first, as reading the generation of a deleted object would be invalid.
    if (!self || self->m_generation != generation)
        co_return;
    // An unchanged result sends no signal, so the controls are not rebuilt after every refresh.
    if (commands == self->m_commands)
        co_return;
    self->m_commands = std::move(commands);
    emit self->commandsChanged();
}

QVariantList BuildRunControlsModel::entries(BuildRunCommand::Kind kind) const
{
    QVariantList list;
    for (const BuildRunCommand &command : m_commands) {
        if (command.kind == kind)
            list << QVariantMap{{QStringLiteral("label"), command.label}, {QStringLiteral("id"), command.id()}};
    }
    return list;
}

qsizetype BuildRunControlsModel::count(BuildRunCommand::Kind kind) const
{
    return std::count_if(m_commands.cbegin(), m_commands.cend(),
                         [kind](const BuildRunCommand &command) { return command.kind == kind; });
}

QString BuildRunControlsModel::help(BuildRunCommand::Kind kind) const
{
    if (count(kind) != 1)
        return {};
    for (const BuildRunCommand &command : m_commands) {
        if (command.kind == kind)
            return command.label;
    }
    return {};
}

void BuildRunControlsModel::open(const QString &commandID)
{
    if (m_console)
        return;
    for (const BuildRunCommand &command : m_commands) {
        if (command.id() != commandID)
            continue;
        // The console takes its own copy of the command, so a later detection can replace the list
        // while it is open.
        m_console = new BuildRunConsoleModel(command, m_folder, m_credentials, this);
        emit consoleChanged();
        m_console->start();
        return;
    }
}

void BuildRunControlsModel::closeConsole()
{
    if (!m_console)
        return;
    // The member is cleared before the signal, so bindings that read console again get null. The
    // command is stopped at once because the deletion comes later.
    BuildRunConsoleModel *closing = m_console;
    m_console = nullptr;
    emit consoleChanged();
    closing->stop();
    // Later, so that the sheet's bindings let go of it first.
    closing->deleteLater();
}

} // namespace kelvane

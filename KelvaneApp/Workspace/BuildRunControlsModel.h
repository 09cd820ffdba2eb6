#pragma once

#include "BuildRun/BuildRunDetector.h"
#include "BuildRun/BuildRunRunner.h"
#include "Workspace/BuildRunConsoleModel.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <functional>

namespace kelvane {

// The Build and Run controls of one folder: the commands detected there (detection reads files
// on a worker thread; a result for a folder that is no longer the controls' folder is dropped),
// a button for one command of a kind, a menu for several, none for none, and the console of the
// command the user chose. At most one console is open.
class BuildRunControlsModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by its page")

    Q_PROPERTY(QString folder READ folder NOTIFY folderChanged)
    Q_PROPERTY(QVariantList buildCommands READ buildCommands NOTIFY commandsChanged)
    Q_PROPERTY(QVariantList runCommands READ runCommands NOTIFY commandsChanged)
    Q_PROPERTY(bool hasBuild READ hasBuild NOTIFY commandsChanged)
    Q_PROPERTY(bool buildIsMenu READ buildIsMenu NOTIFY commandsChanged)
    Q_PROPERTY(QString buildHelp READ buildHelp NOTIFY commandsChanged)
    Q_PROPERTY(bool hasRun READ hasRun NOTIFY commandsChanged)
    Q_PROPERTY(bool runIsMenu READ runIsMenu NOTIFY commandsChanged)
    Q_PROPERTY(QString runHelp READ runHelp NOTIFY commandsChanged)
    Q_PROPERTY(kelvane::BuildRunConsoleModel *console READ console NOTIFY consoleChanged)

public:
    using Detector = std::function<QList<BuildRunCommand>(const QString &folder)>;

    // The detector runs on a worker thread; by default it reads the folder's manifests.
    explicit BuildRunControlsModel(QObject *parent);
    ~BuildRunControlsModel() override;

    void setDetector(Detector detector) { m_detector = std::move(detector); }
    void setCredentialReader(BuildRunRunner::CredentialReader reader) { m_credentials = std::move(reader); }

    // Detects again when the folder changed; the previous commands stay until the result comes.
    // An empty folder empties the list at once.
    QCoro::Task<void> setFolder(QString folder);
    // Detects again in the same folder.
    QCoro::Task<void> refresh();

    [[nodiscard]] const QString &folder() const { return m_folder; }
    [[nodiscard]] const QList<BuildRunCommand> &commands() const { return m_commands; }
    // {label, id} per command of the kind, in detection order.
    [[nodiscard]] QVariantList buildCommands() const { return entries(BuildRunCommand::Kind::build); }
    [[nodiscard]] QVariantList runCommands() const { return entries(BuildRunCommand::Kind::run); }
    [[nodiscard]] BuildRunConsoleModel *console() const { return m_console; }
    // A kind without commands has no control; one command is a button whose help is its label;
    // several are a menu of their labels, without help.
    [[nodiscard]] bool hasBuild() const { return count(BuildRunCommand::Kind::build) > 0; }
    [[nodiscard]] bool buildIsMenu() const { return count(BuildRunCommand::Kind::build) > 1; }
    [[nodiscard]] QString buildHelp() const { return help(BuildRunCommand::Kind::build); }
    [[nodiscard]] bool hasRun() const { return count(BuildRunCommand::Kind::run) > 0; }
    [[nodiscard]] bool runIsMenu() const { return count(BuildRunCommand::Kind::run) > 1; }
    [[nodiscard]] QString runHelp() const { return help(BuildRunCommand::Kind::run); }

    // Opens the console for the command with this id and starts it; ignored while a console is
    // open or for an id the list no longer has.
    Q_INVOKABLE void open(const QString &commandID);
    // Closes the console; a command still running is stopped.
    Q_INVOKABLE void closeConsole();

signals:
    void folderChanged();
    void commandsChanged();
    void consoleChanged();

private:
    [[nodiscard]] QVariantList entries(BuildRunCommand::Kind kind) const;
    [[nodiscard]] qsizetype count(BuildRunCommand::Kind kind) const;
    [[nodiscard]] QString help(BuildRunCommand::Kind kind) const;
    static QCoro::Task<void> detect(QPointer<BuildRunControlsModel> self, Detector detector, QString folder,
                                    quint64 generation);

    Detector m_detector;
    BuildRunRunner::CredentialReader m_credentials;
    QString m_folder;
    QList<BuildRunCommand> m_commands;
    quint64 m_generation = 0;
    BuildRunConsoleModel *m_console = nullptr;
};

} // namespace kelvane

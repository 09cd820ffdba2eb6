#pragma once

#include "BuildRun/BuildRunDetector.h"
#include "BuildRun/BuildRunRunner.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// The console's lines as a list: new lines are inserted at the end and the oldest removed at
// the front as the runner's cap drops them, never a reset, so the view keeps its place.
class BuildRunConsoleLines final : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the console")

public:
    enum Role { IDRole = Qt::UserRole + 1, TextRole, ErrorRole };

    explicit BuildRunConsoleLines(const BuildRunRunner &runner, QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // Called by the console before the runner's next line is visible.
    void lineAdded(qsizetype dropped);

private:
    const BuildRunRunner &m_runner;
    qsizetype m_count = 0;
};

// The console sheet of one chosen command: runs it once with a runner of its own and tells the
// sheet what to show: title, where it runs, the live output, the state badge and whether Stop
// is offered.
class BuildRunConsoleModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the build and run controls")

    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString symbol READ symbol CONSTANT)
    Q_PROPERTY(QString origin READ origin CONSTANT)
    Q_PROPERTY(QString commandText READ commandText CONSTANT)
    Q_PROPERTY(kelvane::BuildRunConsoleLines *lines READ lines CONSTANT)
    Q_PROPERTY(bool running READ running NOTIFY phaseChanged)
    Q_PROPERTY(bool showsStop READ showsStop NOTIFY phaseChanged)
    Q_PROPERTY(QString badgeText READ badgeText NOTIFY phaseChanged)
    Q_PROPERTY(QString badgeSymbol READ badgeSymbol NOTIFY phaseChanged)
    Q_PROPERTY(QString badgeRole READ badgeRole NOTIFY phaseChanged)

public:
    BuildRunConsoleModel(BuildRunCommand command, QString cwd, BuildRunRunner::CredentialReader credentials,
                         QObject *parent = nullptr);
    ~BuildRunConsoleModel() override;

    // Starts the command; a second call does nothing.
    void start();
    // Ends the command and everything it started; nothing before the launch or after the end.
    Q_INVOKABLE void stop();

    [[nodiscard]] const BuildRunCommand &command() const { return m_command; }
    [[nodiscard]] const QString &cwd() const { return m_cwd; }
    [[nodiscard]] BuildRunRunner &runner() { return *m_runner; }

    [[nodiscard]] QString title() const { return m_command.label; }
    [[nodiscard]] QString symbol() const;
    // "<manifest> · <folder>"
    [[nodiscard]] QString origin() const;
    [[nodiscard]] QString commandText() const { return m_command.command; }
    [[nodiscard]] BuildRunConsoleLines *lines() const { return m_lines; }
    [[nodiscard]] bool running() const;
    [[nodiscard]] bool showsStop() const { return running(); }
    [[nodiscard]] QString badgeText() const;
    [[nodiscard]] QString badgeSymbol() const;
    [[nodiscard]] QString badgeRole() const; // a colour of the theme, by name

signals:
    void phaseChanged();
    // After every new line, so the view follows the end.
    void lineAdded();

private:
    BuildRunCommand m_command;
    QString m_cwd;
    BuildRunRunner *m_runner = nullptr;
    BuildRunConsoleLines *m_lines = nullptr;
};

} // namespace kelvane

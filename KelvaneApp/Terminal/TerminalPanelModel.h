#pragma once

#include "Terminal/TerminalCommandBus.h"
#include "Terminal/TerminalSession.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// The terminal panel of one chat: its login shell, started when a view first shows it and kept
// while the panel stands (a move keeps it), and the typing of a command posted for this chat.
class TerminalPanelModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the panel host")
    Q_PROPERTY(QString workingDirectory READ workingDirectory CONSTANT)
    Q_PROPERTY(bool hasWorktree READ hasWorktree CONSTANT)
    Q_PROPERTY(QObject *session READ sessionObject NOTIFY sessionChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool ended READ ended NOTIFY statusChanged)

public:
    // Output quiet for this long means the prompt is up; a command waits at most kSettleLimit.
    static constexpr int kQuietMs = 200;
    static constexpr int kSettleLimitMs = 3000;

    TerminalPanelModel(QString sessionID, QString workingDirectory, QObject *parent = nullptr);
    ~TerminalPanelModel() override;

    [[nodiscard]] const QString &workingDirectory() const { return m_workingDirectory; }
    [[nodiscard]] bool hasWorktree() const { return !m_workingDirectory.isEmpty(); }
    [[nodiscard]] TerminalSession *session() const { return m_session; }
    [[nodiscard]] QObject *sessionObject() const { return m_session; }
    [[nodiscard]] QString statusText() const;
    [[nodiscard]] bool ended() const;

    void setBus(TerminalCommandBus *bus);
    // The shell program and the launch it gets; tests replace the program.
    void setProgram(const QString &program) { m_program = program; }

    // Starts the shell when there is a worktree and none runs yet.
    Q_INVOKABLE void ensureStarted();
    // After the shell ended: a new one.
    Q_INVOKABLE void restart();

signals:
    void sessionChanged();
    void statusChanged();

private:
    void checkPending();
    void outputArrived();
    void deliver();

    QString m_sessionID;
    QString m_workingDirectory;
    QString m_program;
    QPointer<TerminalCommandBus> m_bus;
    TerminalSession *m_session = nullptr;
    std::optional<TerminalCommandBus::Pending> m_claimed;
    QElapsedTimer m_sinceStart;
    QTimer m_quiet;
    QTimer m_limit;
    bool m_sawOutput = false;
};

} // namespace kelvane

#pragma once

#include "Terminal/TerminalCommandBus.h"
#include "Terminal/TerminalSession.h"
#include "Terminal/TerminalSessionPool.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// The terminal panel of one chat as one view shows it: the login shell it takes from the
// window's pool (started when a view first shows it, kept when the view goes) and the typing
// of a command posted for this chat.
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
    // Output quiet for this long means the prompt is up; a command waits at most kSettleLimitMs
    // after the shell's start.
    static constexpr int kQuietMs = 200;
    static constexpr int kSettleLimitMs = 3000;
    static constexpr int kTickMs = 50;

    // Without a pool the model keeps its shells in one of its own.
    TerminalPanelModel(QUuid instance, QString sessionID, QString workingDirectory, TerminalSessionPool *pool = nullptr,
                       QObject *parent = nullptr);
    ~TerminalPanelModel() override;

    [[nodiscard]] const QString &workingDirectory() const { return m_workingDirectory; }
    [[nodiscard]] bool hasWorktree() const { return !m_workingDirectory.isEmpty(); }
    [[nodiscard]] TerminalSession *session() const { return m_session; }
    [[nodiscard]] QObject *sessionObject() const { return m_session; }
    [[nodiscard]] QString statusText() const;
    [[nodiscard]] bool ended() const;
    [[nodiscard]] TerminalSessionPool *pool() const { return m_pool; }

    void setBus(TerminalCommandBus *bus);
    // The shell program; tests replace it.
    void setProgram(const QString &program) { m_program = program; }

    // Starts the shell when there is a worktree and the pool holds none for this panel and chat.
    Q_INVOKABLE void ensureStarted();
    // After the shell ended: a new one.
    Q_INVOKABLE void restart();
    // A link the user Ctrl+clicked in the view.
    Q_INVOKABLE void openLink(const QString &target);
    // Looks at the pool's clock: types a claimed command once the output has settled.
    void tick();

signals:
    void sessionChanged();
    void statusChanged();

private:
    void attach(TerminalSession *session);
    void checkPending();
    void outputArrived();
    void deliver();
    void dropClaim(bool giveBack);

    TerminalSessionPool::Key m_key;
    QString m_workingDirectory;
    QString m_program;
    QPointer<TerminalSessionPool> m_pool;
    QPointer<TerminalCommandBus> m_bus;
    QPointer<TerminalSession> m_session;
    std::optional<TerminalCommandBus::Pending> m_claimed;
    QTimer m_ticker;
    qint64 m_seenBytes = 0;
    qint64 m_lastOutputAt = -1;
};

} // namespace kelvane

#pragma once

#include "Base/Result.h"
#include "Git/GitLocation.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace kelvane {

// Makes the user's own git in a checkout a sandboxed guest writes wait, as it starts, until the
// application has walled what the checkout now holds. A command of the user's there (a merge, a
// submodule add or deinit) makes a submodule folder that the guest can fill before the wall
// goes up; the next git command would enter what the guest put there. The checkout's own
// configuration, which the guest cannot write (config.worktree), names the gate as git's
// fsmonitor hook: git runs it when it first reads the index, before it enters any submodule,
// and the hook asks this process over a private socket. Main thread.
class UserGitGate final
{
public:
    // Resolves once the checkout's walls stand; a warning for the user's terminal where they do not.
    using Settle = std::function<QCoro::Task<std::optional<QString>>()>;

    // The process's one gate, listening from its first use.
    [[nodiscard]] static UserGitGate &shared();
    ~UserGitGate();
    UserGitGate(const UserGitGate &) = delete;
    UserGitGate &operator=(const UserGitGate &) = delete;

    // A checkout's place at the gate: the fsmonitor setting that reaches it, or why none can.
    [[nodiscard]] Result<QString> add(const QByteArray &id, Settle settle);
    void remove(const QByteArray &id);
    [[nodiscard]] bool holds(const QByteArray &id) const { return m_settles.contains(id); }
    [[nodiscard]] const QString &socketPath() const { return m_path; }
    // Hooks waiting for their checkout's walls now.
    [[nodiscard]] int waiting() const { return m_waiting; }

    // Blocking, on the pool: puts the setting in the checkout's config.worktree (turning on
    // extensions.worktreeConfig where it is off), over a gate's setting left there before but
    // never over one of the user's. Refused for a repository whose shared configuration says
    // core.bare or core.worktree, which every worktree would then read as its own.
    [[nodiscard]] static Result<> install(const GitLocation &checkout, const QString &setting);
    // Blocking: takes out a gate's setting, whichever process put it there; leaves the user's.
    static void uninstall(const GitLocation &checkout);
    // The hook's executable, as the settings name it.
    [[nodiscard]] static QString hookPath();

    static constexpr qsizetype kMostRequest = 256;
    static constexpr int kRequestMs = 5000;

private:
    UserGitGate();
    void listen();
    void accept();
    static QCoro::Task<void> answer(QLocalSocket *socket);

    std::unique_ptr<QLocalServer> m_server;
    QString m_path;
    QString m_failure; // why it does not listen
    quint64 m_inode = 0;
    QHash<QByteArray, Settle> m_settles;
    int m_waiting = 0;
};

} // namespace kelvane

#pragma once

#include "Credentials/GitHubCredentialConfig.h"
#include "Process/ProcessHandle.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace kelvane {

// Runs one build or run command the user chose, in the folder given, through the user's login
// shell ("<shell> -lc <command>") with the GitHub credential environment, and keeps its output
// as console lines, the newest kMaxLines of them. The command runs in a process group of its
// own, so that stop() reaches everything it started. Lives on the main thread; nothing here
// blocks it. One runner runs at most one command.
class BuildRunRunner final : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype kMaxLines = 5000;
    // A longer output line is cut and marked.
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;
    // After SIGINT, what the group gets to end before it is killed.
    static constexpr std::chrono::seconds kStopGrace{3};
    // After the shell ended, how long a descendant may keep the output open before it is closed.
    static constexpr std::chrono::seconds kStreamGrace{2};

    struct ConsoleLine final
    {
        qint64 id = 0; // increasing, never reused
        QString text;  // without its line end
        bool isError = false;

        friend bool operator==(const ConsoleLine &, const ConsoleLine &) = default;
    };

    enum class Phase { idle, running, finished, failed };

    using CredentialReader = std::function<QCoro::Task<GitHubCredentialConfig>()>;
    using Launcher = std::function<QCoro::Task<std::shared_ptr<ProcessHandle>>(ProcessSpec)>;

    // No reader: the run gets no credential environment. No launcher: a local process host.
    explicit BuildRunRunner(CredentialReader credentials = {}, Launcher launcher = {}, QObject *parent = nullptr);
    ~BuildRunRunner() override;

    // What is launched for a command: the user's shell with -lc, in its own process group.
    [[nodiscard]] static ProcessSpec specFor(const QString &shell, const QString &command, const QString &cwd,
                                             Environment credentials);

    // Returns at once; ignored after the first call.
    void start(const QString &command, const QString &cwd);
    // SIGINT to the whole group, then SIGKILL to what is left after kStopGrace. Does nothing
    // before the launch or after the end.
    void stop();

    [[nodiscard]] const QList<ConsoleLine> &lines() const { return m_lines; }
    [[nodiscard]] Phase phase() const { return m_phase; }
    // Meaningful once finished: the status the process handle reported (128 + N for signal N).
    [[nodiscard]] qint32 exitStatus() const { return m_exitStatus; }
    // Meaningful once failed: "Failed to launch: " and the reason.
    [[nodiscard]] const QString &failureText() const { return m_failureText; }
    [[nodiscard]] bool started() const { return m_started; }
    [[nodiscard]] bool stopRequested() const { return m_stopRequested; }
    [[nodiscard]] const std::shared_ptr<ProcessHandle> &handle() const { return m_handle; }

signals:
    // One line was added at the end; `dropped` of the oldest were removed before it was added.
    void lineAdded(qsizetype dropped);
    void phaseChanged();

private:
    static QCoro::Task<void> run(QPointer<BuildRunRunner> self, CredentialReader credentials, Launcher launcher,
                                 QString command, QString cwd);
    static QCoro::Task<void> drain(QPointer<BuildRunRunner> self, std::shared_ptr<ProcessHandle> handle,
                                   bool isError);
    void append(QString text, bool isError);
    void setPhase(Phase phase);

    CredentialReader m_credentials;
    Launcher m_launcher;
    QList<ConsoleLine> m_lines;
    qint64 m_nextID = 0;
    Phase m_phase = Phase::idle;
    qint32 m_exitStatus = 0;
    QString m_failureText;
    bool m_started = false;
    bool m_stopRequested = false;
    bool m_exited = false;
    std::shared_ptr<ProcessHandle> m_handle;
};

} // namespace kelvane

#pragma once

#include "Sandbox/ContainerSpec.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

class QProcess;

namespace kelvane::test {

// The rootless rows of tests that run as root: programs, and the container engine, run as an
// unprivileged user through `setpriv --reuid --regid --clear-groups`, with a HOME,
// XDG_RUNTIME_DIR, XDG_DATA_HOME and XDG_CONFIG_HOME of its own below the folder given, made and
// handed to it. With Subordinates::granted the user is nobody (newuidmap needs an account) and
// holds the only range of subordinate ids of nobody (lines in /etc/subuid and /etc/subgid, as a
// desktop user's set-up has them) for its lifetime, the destructor removes them again; such
// users of all test programs take turns (a lock held for the lifetime: one at a time in a
// process). With Subordinates::none it is uid kUnlistedUID, an id of no account that no
// /etc/subuid line names.
//
//     if (const QString why = RootlessUser::skipReason(); !why.isEmpty())
//         QSKIP(qPrintable(why));
//     RootlessUser user(temp.path(), RootlessUser::Subordinates::granted);
//     user.handOver(repository);
//     const RootlessUser::Outcome status = user.run("git", {"-C", repository, "status"});
//     const auto results = user.runInContainer({.image = image, .mounts = {...}, .commands = {{{"sh", "-c", "..."}}}});
class RootlessUser final
{
public:
    static constexpr uint kNobody = 65534;
    static constexpr uint kUnlistedUID = 65533;
    static constexpr uint kSubordinateCount = 65536;
    enum class Subordinates : bool { none, granted };

    // Why rootless rows cannot run here (this process is not root, setpriv or newuidmap is
    // missing, the kernel refuses the user an unprivileged user namespace); empty when they can.
    [[nodiscard]] static QString skipReason(Subordinates subordinates = Subordinates::none);

    explicit RootlessUser(const QString &folder, Subordinates subordinates = Subordinates::none);
    ~RootlessUser();
    RootlessUser(const RootlessUser &) = delete;
    RootlessUser &operator=(const RootlessUser &) = delete;

    [[nodiscard]] uint uid() const { return m_uid; }
    [[nodiscard]] const QString &home() const { return m_home; }
    [[nodiscard]] QString runtimeFolder() const { return m_home + QStringLiteral("/run"); }
    [[nodiscard]] QString dataFolder() const { return m_home + QStringLiteral("/.local/share"); }
    [[nodiscard]] QString configFolder() const { return m_home + QStringLiteral("/.config"); }
    // The first host id of the user's subordinate range (uids and gids alike); none without one.
    [[nodiscard]] std::optional<uint> subordinateStart() const { return m_subordinateStart; }

    // The path and everything below it made the user's (links are changed, never followed), and
    // the folders above it made passable to it.
    void handOver(const QString &path) const;
    // The user's environment: this process's with the user's own folders.
    [[nodiscard]] QProcessEnvironment environment() const;
    // Starts the program as the user; the caller waits and stops it.
    void start(QProcess &process, const QString &program, const QStringList &arguments) const;

    struct Outcome
    {
        bool finished = false; // within the timeout; killed otherwise
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    // Runs the program as the user to its end (killed after timeoutMs).
    [[nodiscard]] Outcome run(const QString &program, const QStringList &arguments, int timeoutMs = 120000) const;

    // One container of the engine run as the user: storage and runc state below its home, no
    // network (ContainerEngine::Options::withoutNetwork), the image from a loopback registry
    // without credentials. Each command runs in turn in the live container as the engine runs a
    // guest (exec() without a user), or, onHost, on this computer as the user while the
    // container lives; then the container is stopped and removed.
    struct Command
    {
        QStringList argv;
        bool onHost = false;
        // Not run: waits (bounded) until this path is a mount point in the container and the
        // watch of the followed checkout has nothing under way; exit 0 then, 1 when it never
        // came; the output is what the watch told the chat.
        QString waitForMount;
    };
    // The checkout a GuestCheckoutWatch follows while the container runs.
    struct Followed
    {
        QString workTree;
        QString gitDir;
        QString commonDir;
        QString projectRoot;
        QString emptyFolder;
        QString setAside;
    };
    struct ContainerRun
    {
        QString image;
        QString name = QStringLiteral("rootless");
        QList<ContainerSpec::Mount> mounts;
        QString workdir;
        QList<Command> commands;
        // Made in the live container after the first command, while a run goes on in it.
        QList<ContainerSpec::Mount> addedMounts;
        std::optional<Followed> followed;
    };
    struct CommandOutcome
    {
        int exitCode = -1;
        QByteArray output; // standard output; standard error is the command's to redirect
    };
    // Every command's outcome; empty with the reason in error when the engine or a command
    // could not start (then error is set).
    [[nodiscard]] QList<CommandOutcome> runInContainer(const ContainerRun &run, QString *error = nullptr) const;

private:
    void editSubordinates(bool add) const;

    uint m_uid;
    QString m_home;
    std::optional<uint> m_subordinateStart;
    int m_lock = -1; // held while the subordinate ids are this user's
};

} // namespace kelvane::test

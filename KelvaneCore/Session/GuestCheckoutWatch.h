#pragma once

#include "Async/AsyncLatch.h"
#include "Git/GitLocation.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/ContainerSpec.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;
class QTimer;

namespace kelvane {

// While a sandboxed run goes on, the checkout its guest writes is followed: a command of the
// user's there (a merge, a submodule add or deinit) makes a submodule folder the guest could fill
// before the next start walls it. On a change to the checkout's index, or to a folder on the
// way to one of its submodules, the walls it now needs (GuestGitMounts) are made in the running
// container, and a ".git" in a new or re-made submodule folder that is not the user's is set
// aside as the run's end sets it aside. The gitlinks are read from this computer's index and
// HEAD (Gitlinks::read), never from what the guest wrote. Main thread; inotify events are read
// in bounded slices and coalesced into one look at a time.
class GuestCheckoutWatch final : public std::enable_shared_from_this<GuestCheckoutWatch>
{
public:
    struct Checkout final
    {
        GitLocation location; // resolved: the work tree the guest writes, its git folder, the common one
        QString projectRoot;  // resolved: the repository whose checkouts the walls are made for
        QString emptyFolder;  // bound where a submodule is not checked out
        QString setAside;     // where a ".git" that is not the user's goes
        // The user's own git there waits for the walls (UserGitGate) while the watch runs.
        bool gateUsersGit = false;
    };
    // Makes the mounts in the running container (ContainerManager::addMounts).
    using AddMounts = std::function<QCoro::Task<LiveMountsAdded>(QList<ContainerSpec::Mount>)>;
    // Says something to the chat; each thing is said once.
    using Tell = std::function<void(QString)>;

    // What each look did, for the log and for tests.
    struct Look final
    {
        QList<ContainerSpec::Mount> walls; // what the checkout needs now
        std::optional<QString> failure;    // why they are not all standing
        QByteArrayList changed;            // submodule folders new or made anew since the last look
        QStringList setAside;              // the folders whose ".git" went
        QStringList left;                  // whose ".git" of the guest's could not go
    };

    // Watches from now on; the first look comes at once.
    [[nodiscard]] static std::shared_ptr<GuestCheckoutWatch> start(Checkout checkout, AddMounts add, Tell tell);
    ~GuestCheckoutWatch();
    GuestCheckoutWatch(const GuestCheckoutWatch &) = delete;
    GuestCheckoutWatch &operator=(const GuestCheckoutWatch &) = delete;

    // No look starts any more; returns once the one under way has ended and the gate is out of
    // the checkout's configuration.
    [[nodiscard]] QCoro::Task<void> stop();

    // Resolves once what the checkout held when it was called is walled: the events queued by
    // then are read, and a look that starts afterwards (with the one its set-aside asks for)
    // has ended. A warning where the walls do not all stand. What the gate waits for.
    [[nodiscard]] QCoro::Task<std::optional<QString>> settled();
    // The user's git is made to wait (the setting is in the checkout's configuration).
    [[nodiscard]] bool gated() const { return m_gateInstalled; }

    [[nodiscard]] int looksMade() const { return m_looks; }
    // A look under way or due, or events left to read after a flood.
    [[nodiscard]] bool busy() const;
    [[nodiscard]] const Look &lastLook() const { return m_last; }

    static constexpr int kSettleMs = 5;        // events of one command come together
    static constexpr int kRetryMs = 500;       // the container not running yet
    static constexpr int kFloodPauseMs = 100;  // a full read: the guest floods; let the kernel coalesce
    static constexpr qsizetype kReadBytes = 64 * 1024;

private:
    struct PrivateTag
    {
    };

public:
    GuestCheckoutWatch(PrivateTag, Checkout checkout, AddMounts add, Tell tell);

private:
    void readEvents();
    void lookEnded(int number, bool followUp);
    void tellGateFailure(const QString &why);
    [[nodiscard]] std::optional<QString> warning() const;
    void schedule(int delayMs);
    void watchFolders(const QByteArrayList &folders);
    static QCoro::Task<void> looking(std::weak_ptr<GuestCheckoutWatch> weak);

    Checkout m_checkout;
    AddMounts m_add;
    Tell m_tell;
    int m_inotify = -1;
    int m_adminWatch = -1;
    QHash<int, QByteArray> m_watched;        // watch descriptor: folder below the work tree ("" its top)
    QHash<int, QSet<QByteArray>> m_relevant; // per watched folder, the names on the way to a submodule
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_timer;
    std::unique_ptr<QTimer> m_floodPause;
    bool m_looking = false;
    bool m_again = false; // something happened during the look
    bool m_stopped = false;
    bool m_retryDue = false; // the timer waits for the container to run
    struct Waiter
    {
        int look; // the first look that answers it
        AsyncLatch<bool> done;
    };
    QList<Waiter> m_waiters;
    QByteArray m_gateId;      // at the gate while the watch runs; empty when not gated
    QString m_gateSetting;    // what the checkout's configuration is to name
    bool m_gateInstalled = false;
    std::optional<AsyncLatch<bool>> m_lookDone; // while a look runs
    QHash<QByteArray, QByteArray> m_identities; // submodule folder: its file system and inode at the last look
    QList<ContainerSpec::Mount> m_walls;         // those of the last look
    QSet<QString> m_told;
    QSet<QString> m_notSetAside; // a ".git" of the guest's stays there until the run's end
    int m_looks = 0;
    Look m_last;
};

} // namespace kelvane

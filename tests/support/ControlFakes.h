#pragma once

// A Control panel store that answers at once with the snapshot it holds, and snapshots that
// show every state of the panel, for the UI test and the screenshots.

#include "Control/ControlPanel.h"
#include "Control/ControlPanelStore.h"

#include <QCoro/QCoroTimer>

#include <chrono>

namespace kelvane::test {

class InstantControlStore final : public ControlPanelStore
{
public:
    std::optional<ControlSnapshot> snapshot; // none: the fetch never ends
    QSet<SessionID> deadlocked;
    std::optional<ContainerDownloadProgress> download;
    QStringList released;
    QStringList opened;
    int fetches = 0;

    QCoro::Task<ControlSnapshot> controlSnapshot() override
    {
        ++fetches;
        if (!snapshot)
            co_await QCoro::sleepFor(std::chrono::hours(24));
        co_return snapshot.value_or(ControlSnapshot{});
    }
    QCoro::Task<void> forceReleaseLocks(SessionID id) override
    {
        released << id.rawValue();
        co_return;
    }
    QSet<SessionID> deadlockedSessions() const override { return deadlocked; }
    std::optional<ContainerDownloadProgress> containerDownload() const override { return download; }
    bool openChat(const SessionID &id) override
    {
        opened << id.rawValue();
        return true;
    }
};

// A panel that fetches once when shown and then waits longer than any test runs.
inline std::unique_ptr<ControlPanel> oneShotPanel(std::shared_ptr<InstantControlStore> store, Timestamp now)
{
    return std::make_unique<ControlPanel>(
        std::move(store), [](std::chrono::milliseconds) -> QCoro::Task<void> {
            co_await QCoro::sleepFor(std::chrono::hours(24));
        },
        [now] { return now; });
}

// The pane beside the sheet in a window of the application's palette; placed at
// qrc:/qt/qml/Kelvane/qml/Control/Probe.qml it needs no import of its folder.
inline const QByteArray kControlProbeSource = "import QtQuick\nimport QtQuick.Controls\nimport Kelvane\n"
                           "ApplicationWindow {\n id: win\n visible: true\n"
                           " color: Theme.sidebar\n"
                           " palette.window: Theme.background; palette.windowText: Theme.primaryText; palette.base: Theme.surface\n"
                           " palette.text: Theme.primaryText; palette.button: Theme.surface; palette.buttonText: Theme.primaryText\n"
                           " palette.highlight: Theme.accent; palette.highlightedText: Theme.onAccent\n"
                           " required property ControlPanel panel\n"
                           " required property ConflictSheetModel sheetModel\n"
                           " ControlPane { width: Math.min(win.width, 320); panel: win.panel; maxBodyHeight: 1400 }\n"
                           " ConflictSheet { sheetModel: win.sheetModel }\n}\n";

inline LockParticipant controlParticipant(const char *id, const char *title)
{
    return LockParticipant{SessionID(QString::fromLatin1(id)), QString::fromUtf8(title), QStringLiteral("editing")};
}

inline ControlSnapshot runningSnapshot(double cpu, double memoryPercent)
{
    ControlSnapshot snapshot;
    snapshot.container.serviceEnabled = true;
    snapshot.container.exists = true;
    snapshot.container.running = true;
    snapshot.container.activeSessions = 3;
    snapshot.container.controlProjects = 2;
    snapshot.container.cpus = 8;
    snapshot.container.memoryGiB = 16;
    constexpr quint64 kTotal = 16ull << 30;
    snapshot.container.usage = ContainerResourceSample(cpu, quint64(double(kTotal) * memoryPercent / 100), kTotal);
    return snapshot;
}

// Every autoship status, two lock cards with waiters, a queued chat, git and shell activity.
inline ControlSnapshot busySnapshot(Timestamp now)
{
    ControlSnapshot snapshot = runningSnapshot(40, 75);
    snapshot.container.entries = {{QStringLiteral("Shared"), QStringLiteral("kelvane-control-shared-7f3a"), true}};
    const auto entry = [](const char *id, const char *title, std::optional<ShipStatus> status) {
        return AutoshipEntry{SessionID(QString::fromLatin1(id)), QString::fromUtf8(title), QStringLiteral("main"),
                             status};
    };
    snapshot.autoship = {
        entry("s1", "add-dark-mode", std::nullopt),
        entry("s2", "fix-login", ShipStatus::queued(0)),
        entry("s3", "cache-headers", ShipStatus::queued(2)),
        entry("s4", "retry-uploads", ShipStatus::merging()),
        entry("s5", "rename-api", ShipStatus::merged(QStringLiteral("9f2c1e7d44"))),
        entry("s6", "split-config", ShipStatus::conflicted({QStringLiteral("src/config.ts"),
                                                            QStringLiteral("src/env.ts"), QStringLiteral("README.md")})),
        entry("s7", "bump-deps", ShipStatus::failed(QStringLiteral("push rejected"))),
        entry("s8", "docs-typo", ShipStatus::skipped(QStringLiteral("no changes"))),
    };
    snapshot.locks.files = {
        FileLock{QStringLiteral("src/auth/session.ts"),
                 {controlParticipant("s2", "fix-login")},
                 {controlParticipant("s3", "cache-headers"), controlParticipant("s6", "split-config")}},
        FileLock{QStringLiteral("src/config.ts"), {controlParticipant("s6", "split-config")}, {}},
    };
    snapshot.locks.waiters = {
        WaitingSession{SessionID(QStringLiteral("s9")), QStringLiteral("migrate-db"), QStringLiteral("schema change"),
                       {}, {controlParticipant("s2", "fix-login")}},
    };
    GitInterceptorEvent commit;
    commit.id = QUuid(QStringLiteral("{00000000-0000-0000-0000-000000000001}"));
    commit.sessionID = SessionID(QStringLiteral("s2"));
    commit.sessionTitle = QStringLiteral("fix-login");
    commit.label = QStringLiteral("Commit \u201cFix the redirect\u201d");
    commit.symbol = QStringLiteral("checkmark.seal");
    commit.at = now.addingSeconds(-120);
    GitInterceptorEvent push = commit;
    push.id = QUuid(QStringLiteral("{00000000-0000-0000-0000-000000000002}"));
    push.label = QStringLiteral("Push to origin");
    push.exitCode = 1;
    push.at = now.addingSeconds(-3600);
    snapshot.activity = {commit, push};
    CommandInterceptorEvent test;
    test.id = QUuid(QStringLiteral("{00000000-0000-0000-0000-000000000003}"));
    test.sessionID = SessionID(QStringLiteral("s3"));
    test.sessionTitle = QStringLiteral("cache-headers");
    test.label = QStringLiteral("npm test");
    test.symbol = QStringLiteral("terminal");
    test.exitCode = 2;
    test.durationMs = 1540;
    test.outputPreview = QStringLiteral("\x1b[31mFAIL\x1b[0m src/cache.test.ts");
    test.at = now.addingSeconds(-30);
    CommandInterceptorEvent edit = test;
    edit.id = QUuid(QStringLiteral("{00000000-0000-0000-0000-000000000004}"));
    edit.label = QStringLiteral("sed -i config");
    edit.symbol = QStringLiteral("pencil");
    edit.isMutating = true;
    edit.exitCode = 0;
    edit.durationMs = 12;
    edit.outputPreview.clear();
    snapshot.commands = {test, edit};
    return snapshot;
}

} // namespace kelvane::test

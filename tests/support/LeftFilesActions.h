#pragma once

// The chat screen's store actions, with the files a sandbox stopped for a full disk left given
// by the test, and their removals answered as it says.

#include "Chat/StoreChatActions.h"

#include <QtCore/QHash>

namespace kelvane::test {

class LeftFilesActions final : public ChatActions
{
public:
    explicit LeftFilesActions(AppStore &store) : m_store(store) {}

    QCoro::Task<void> renameOpenSession(QString title) override { return m_store.renameOpenSession(std::move(title)); }
    QCoro::Task<std::optional<QString>> revertOpenSession(quint64 seq) override { return m_store.revertOpenSession(seq); }
    QCoro::Task<void> interruptOpenSession() override { return m_store.interruptOpenSession(); }
    QCoro::Task<void> noteToOpenSession(QString text, std::optional<QString> icon) override
    {
        return m_store.noteToOpenSession(std::move(text), std::move(icon));
    }
    QCoro::Task<std::optional<ContainerDownloadProgress>> refreshContainerDownload() override
    {
        return m_store.refreshContainerDownload();
    }
    [[nodiscard]] std::optional<SpaceStop> spaceStopOf(const SessionID &chat) const override
    {
        const auto it = stops.constFind(chat);
        return it == stops.cend() ? std::nullopt : std::optional(*it);
    }
    QCoro::Task<LeftFileRemoval> removeLeftFile(SessionID, quint64, qsizetype index) override
    {
        co_return answers.value(index, LeftFileRemoval::refusal(QStringLiteral("no answer")));
    }

    // A stop of three files: two in the worktree, one on the sandbox's own disk.
    [[nodiscard]] static SpaceStop threeFiles(quint64 id)
    {
        constexpr quint64 kMiB = quint64(1) << 20;
        SpaceStop stop;
        stop.id = id;
        stop.files = {
            LeftFile{LeftFile::Place::hostFolder, QStringLiteral("/home/user/kelvane/worktrees/parser/build/huge.bin"),
                     {}, "build/huge.bin", 2048 * kMiB, 1, 11},
            LeftFile{LeftFile::Place::hostFolder, QStringLiteral("/home/user/kelvane/worktrees/parser/test.log"), {},
                     "test.log", 96 * kMiB, 1, 12},
            LeftFile{LeftFile::Place::ownDisk, QStringLiteral("/tmp/scratch.bin"), {}, "tmp/scratch.bin", 800 * kMiB, 7,
                     13},
        };
        return stop;
    }

    QHash<SessionID, SpaceStop> stops;
    QHash<qsizetype, LeftFileRemoval> answers;

private:
    StoreChatActions m_store;
};

} // namespace kelvane::test

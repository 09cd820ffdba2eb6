#pragma once

// The stored data of a user with many chats, for the benchmarks and screenshots of launching
// and of the home page: a metadata database on disk with ten projects and the chats, and one
// transcript of 100 events per chat (user message, read, result, reply, usage, repeated).
// Header only; it writes into a temporary folder that lives as long as the dataset.

#include "AppStore/AppStore.h"
#include "AppStoreFakes.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Records/Project.h"
#include "Records/Session.h"
#include "Settings/SettingsStore.h"
#include "Transcript/Transcript.h"

#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <QCoro/QCoroTask>

#include <memory>

namespace kelvane::test {

struct LaunchDataset
{
    static constexpr int kEventsPerChat = 100;
    static constexpr int kProjects = 10;

    QTemporaryDir dir;
    std::shared_ptr<SQLiteMetadataStore> database;

    [[nodiscard]] QString transcriptsDir() const { return dir.filePath(QStringLiteral("sessions")); }

    // What a store over this data is made with, its agents fakes.
    [[nodiscard]] AppStore::Services services(SettingsStore &settings) const
    {
        AppStore::Services s;
        s.database = database;
        s.transcriptsDir = transcriptsDir();
        s.backendFactory = std::make_shared<FakeBackendFactory>();
        s.settings = &settings;
        return s;
    }

    [[nodiscard]] static AgentEvent::Kind eventKind(int i)
    {
        using Kind = AgentEvent::Kind;
        const QString id = QStringLiteral("call-%1").arg(i / 5);
        switch (i % 5) {
        case 0:
            return Kind::userText({QStringLiteral("u-%1").arg(i), QStringLiteral("Please fix step %1 of the build.").arg(i),
                                   false, std::nullopt});
        case 1:
            return Kind::toolCallStarted({id, QStringLiteral("Read"),
                                          JSONValue::object({{QStringLiteral("file_path"), "/work/repo/src/main.cpp"}}),
                                          std::nullopt});
        case 2:
            return Kind::toolResult({id, JSONValue(QStringLiteral("int main() { return 0; }")), false});
        case 3:
            return Kind::assistantText({QStringLiteral("a-%1").arg(i),
                                        QStringLiteral("I changed the include order and the build passes now."), false,
                                        std::nullopt});
        default:
            return Kind::usage(Usage{qint64(1200 + i), {}, {}, qint64(80), {}, {}, {}});
        }
    }

    static void run(QCoro::Task<void> task)
    {
        QEventLoop loop;
        bool done = false;
        auto finishing = [](QCoro::Task<void> t, QEventLoop *l, bool *d) -> QCoro::Task<void> {
            co_await t;
            *d = true;
            l->quit();
        }(std::move(task), &loop, &done);
        if (!done)
            loop.exec();
    }

    // Chat c's events are stamped from start + c × secondsPerChat on, one second apart; the
    // defaults give the launch benchmark's data, all of it long past.
    [[nodiscard]] static std::unique_ptr<LaunchDataset> make(int chats, Timestamp start = Timestamp(1000),
                                                             double secondsPerChat = 1)
    {
        auto data = std::make_unique<LaunchDataset>();
        data->database = std::make_shared<SQLiteMetadataStore>(data->dir.filePath(QStringLiteral("kelvane.sqlite")));
        for (int p = 0; p < kProjects; ++p) {
            const QString root = data->dir.filePath(QStringLiteral("repos/p%1").arg(p));
            QDir().mkpath(root);
            run(data->database->saveProject(Project(ProjectID(QStringLiteral("P%1").arg(p)),
                                                    QStringLiteral("Project %1").arg(p), root, GitRef("main"),
                                                    std::nullopt, BackendID::claudeCode, std::nullopt, std::nullopt,
                                                    SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(100),
                                                    std::nullopt)));
        }
        for (int c = 0; c < chats; ++c) {
            const SessionID id(QStringLiteral("CHAT-%1").arg(c, 6, 10, QLatin1Char('0')));
            const QString path = data->dir.filePath(QStringLiteral("sessions/%1/transcript.jsonl").arg(id.rawValue()));
            QDir().mkpath(QFileInfo(path).absolutePath());
            const Timestamp first = start.addingSeconds(c * secondsPerChat);
            SessionHeader header;
            header.sessionID = id;
            header.worktree = data->dir.path();
            header.createdAt = first;
            QByteArray bytes = Transcript::encodeLine(header) + '\n';
            for (int e = 0; e < kEventsPerChat; ++e) {
                const AgentEvent event(id, quint64(e + 1), first.addingSeconds(e), BackendID::claudeCode, std::nullopt,
                                       eventKind(e));
                bytes += Transcript::encodeLine(event) + '\n';
            }
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(bytes);
            file.close();

            Session session(id, ProjectID(QStringLiteral("P%1").arg(c % kProjects)), BackendID::claudeCode, first);
            session.title = QStringLiteral("Chat %1").arg(c);
            // Every fourth chat was running when the application quit: it is repaired and saved.
            session.status = c % 4 == 0 ? SessionStatus::running : SessionStatus::finished;
            session.transcriptPath = path;
            session.lastSeq = kEventsPerChat;
            session.updatedAt = first.addingSeconds(1000);
            run(data->database->saveSession(session));
        }
        return data;
    }
};

} // namespace kelvane::test

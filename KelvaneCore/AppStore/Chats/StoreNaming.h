#pragma once

#include "Domain/AgentEvent.h"
#include "Domain/CoreIdentifiers.h"
#include "Session/SessionController.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace kelvane {

class IntelligenceProviding;

// What the language model says of the store's chats: a chat's name from its first message, a
// better one once a weak first message has a run behind it, and the disposition of each
// finished turn. Holds which chats were named, renamed or are being classified.
class StoreNaming final : public QObject
{
    Q_OBJECT

public:
    // What naming and classifying need of the store.
    struct Host
    {
        // The provider of the moment; a task keeps the one it started with.
        std::function<std::shared_ptr<IntelligenceProviding>()> intelligence;
        std::function<std::shared_ptr<SessionController>(const SessionID &)> controller;
        // Whether the chat is still the store's with this controller.
        std::function<bool(const SessionID &, const std::shared_ptr<SessionController> &)> stillHolds;
        // The chat's row, and the open record when it is the open chat, from its controller.
        std::function<void(const SessionID &, const SessionController &)> publish;
        // After a new disposition is stored.
        std::function<QCoro::Task<void>(SessionID, SessionController::Snapshot)> reconcileUnseen;
        // A completed turn of a completed run: the chat's sandbox, ship and locks follow.
        std::function<QCoro::Task<void>(SessionID)> settleCompleted;
    };

    explicit StoreNaming(Host host, QObject *parent = nullptr);
    ~StoreNaming() override;

    // Chats named, or loaded with the name they have: none is named again.
    [[nodiscard]] const QSet<SessionID> &named() const { return m_namedSessions; }
    void markNamed(const SessionID &id) { m_namedSessions.insert(id); }

    // Names the chat from its first message, once; a title the user gave meanwhile stays.
    void maybeName(const SessionID &id, const QString &firstMessage);
    // After a run: a chat named from a weak first message, or with the fallback title, is
    // named again from what the run did, once.
    void maybeRename(const SessionID &id, std::shared_ptr<SessionController> controller);
    // Stores the finished turn's disposition. One classification per chat at a time: a run that
    // ends meanwhile is classified after it, so an older answer never lands after a newer one.
    void classify(const SessionID &id, std::shared_ptr<SessionController> controller, RunFinished::Outcome outcome);

signals:
    void namedSessionsChanged();
    void firstMessagesChanged();
    void autoTitlesChanged();
    void renamedSessionsChanged();

private:
    static QCoro::Task<void> classifyTask(QPointer<StoreNaming> naming, SessionID id,
                                          std::shared_ptr<SessionController> controller,
                                          std::shared_ptr<IntelligenceProviding> provider, RunFinished::Outcome outcome);
    static QCoro::Task<void> nameTask(QPointer<StoreNaming> naming, SessionID id, QString message,
                                      std::shared_ptr<IntelligenceProviding> provider);
    static QCoro::Task<void> renameTask(QPointer<StoreNaming> naming, SessionID id,
                                        std::shared_ptr<SessionController> controller, QString autoTitle,
                                        QString firstMessage, std::shared_ptr<IntelligenceProviding> provider);
    [[nodiscard]] bool stillHolds(const SessionID &id, const std::shared_ptr<SessionController> &controller) const
    {
        return m_host.stillHolds(id, controller);
    }
    void publish(const SessionID &id, const SessionController &controller) { m_host.publish(id, controller); }

    Host m_host;
    QSet<SessionID> m_namedSessions;
    QHash<SessionID, QString> m_firstMessages;
    QHash<SessionID, QString> m_autoTitles;
    QSet<SessionID> m_renamedSessions;
    // Chats being classified, and the outcome of a run that ended meanwhile.
    QSet<SessionID> m_classifying;
    QHash<SessionID, RunFinished::Outcome> m_classifyAgain;
};

} // namespace kelvane

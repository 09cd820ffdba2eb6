#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kelvane {

// The window's one-slot mailbox of a command to type into a terminal of one chat. A new post
// replaces a command not typed yet; a terminal of that chat claims it and consumes it by id, so
// a command posted meanwhile survives.
class TerminalCommandBus final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool hasPending READ hasPending NOTIFY pendingChanged)
    Q_PROPERTY(QString pendingCommand READ pendingCommand NOTIFY pendingChanged)

public:
    struct Pending
    {
        QUuid id;
        QString command; // without a line end
        QString sessionID; // the chat it is meant for
        friend bool operator==(const Pending &, const Pending &) = default;
    };

    explicit TerminalCommandBus(QObject *parent = nullptr);

    [[nodiscard]] const std::optional<Pending> &pending() const { return m_pending; }
    [[nodiscard]] bool hasPending() const { return m_pending.has_value(); }
    [[nodiscard]] QString pendingCommand() const { return m_pending ? m_pending->command : QString(); }

    // Posts the command for the chat under a fresh id and returns that id.
    QUuid post(const QString &command, const QString &sessionID);
    void setPending(std::optional<Pending> pending);
    // Clears the pending command when it has this id; otherwise nothing.
    void consume(const QUuid &id);
    // The pending command when it is meant for this chat.
    [[nodiscard]] std::optional<Pending> pendingFor(const QString &sessionID) const;
    // One terminal claims the pending command; others see it taken until it is consumed or
    // released (a terminal that went away before typing it).
    [[nodiscard]] bool claim(const QUuid &id, QObject *terminal);
    void release(const QUuid &id, QObject *terminal);
    // A chat switch drops a command meant for another chat.
    void chatOpened(const QString &sessionID);

signals:
    void pendingChanged();

private:
    std::optional<Pending> m_pending;
    QPointer<QObject> m_claimedBy;
};

} // namespace kelvane

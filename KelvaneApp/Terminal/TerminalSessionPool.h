#pragma once

#include "Terminal/TerminalSession.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class DesktopIntegration;

// The window's shells, kept by (panel instance, chat) beyond the views that show them: a
// glance at another chat or the home page drops the view, not the shell, and coming back
// re-attaches it. A shell ends with its panel, its chat (archived or deleted) or the window;
// past kMaxSessions the least recently shown one that no view shows goes, an idle one first.
class TerminalSessionPool final : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxSessions = 8;
    // Milliseconds on a monotonic clock; tests step it.
    using Clock = std::function<qint64()>;

    struct Key
    {
        QUuid instance;
        QString chat;
        friend bool operator==(const Key &, const Key &) = default;
        friend size_t qHash(const Key &key, size_t seed = 0) { return qHashMulti(seed, key.instance, key.chat); }
    };

    explicit TerminalSessionPool(QObject *parent = nullptr);
    ~TerminalSessionPool() override;

    void setClock(Clock clock);
    [[nodiscard]] qint64 now() const { return m_clock(); }
    void setDesktop(std::shared_ptr<DesktopIntegration> desktop) { m_desktop = std::move(desktop); }

    [[nodiscard]] TerminalSession *find(const Key &key) const;
    // A new session for the key in place of any old one; the caller starts it. Goes over the
    // bound only while every kept session is shown.
    [[nodiscard]] TerminalSession *create(const Key &key);
    // When the session was made, on the pool's clock.
    [[nodiscard]] qint64 createdAt(const Key &key) const;
    // A view shows the key's session, or stopped showing it.
    void attach(const Key &key);
    void detach(const Key &key);

    // Ends the shells of panels no longer placed, and those of chats that are gone.
    void keepInstances(const QSet<QUuid> &instances);
    void keepChats(const QSet<QString> &chats);
    void end(const Key &key);

    [[nodiscard]] qsizetype size() const { return m_entries.size(); }
    [[nodiscard]] QList<Key> keys() const { return m_entries.keys(); }
    // Shells in which a job other than the shell holds the terminal: quitting asks first.
    [[nodiscard]] int runningJobs() const;

    // Opens a link a terminal's user clicked: http and https in the browser, a local file in
    // the file manager, nothing else. False when nothing was opened.
    bool openLink(const QString &target);

signals:
    // The key's session is gone (ended or replaced); views drop their pointer.
    void sessionEnded(const kelvane::TerminalSessionPool::Key &key);
    // A session was made for the key (before it starts).
    void sessionCreated(const kelvane::TerminalSessionPool::Key &key, kelvane::TerminalSession *session);

private:
    struct Entry
    {
        TerminalSession *session = nullptr;
        qint64 createdAt = 0;
        qint64 lastShown = 0;
        int views = 0;
    };
    // Ends hidden sessions past the bound; never `keep`, the one being made.
    void evict(const std::optional<Key> &keep);

    Clock m_clock;
    std::shared_ptr<DesktopIntegration> m_desktop;
    QHash<Key, Entry> m_entries;
};

} // namespace kelvane

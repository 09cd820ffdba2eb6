/*
 * Keeps terminal sessions in a hash, each with a count of the views showing it and the time it was
 * last shown, and ends hidden ones to hold the pool to its bound. create() and detach() both
 * finish with evict(), which picks one hidden entry at a time and passes it to end(). When a
 * session is ended or replaced, its entry leaves the hash before sessionEnded is emitted and the
 * object is deleted later from the event loop, so a slot that looks the key up finds nothing while
 * a pointer already held stays valid for the moment.
 */
#include "TerminalSessionPool.h"

#include "Desktop/DesktopIntegration.h"
#include "Terminal/TerminalView.h"

#include <QtCore/QUrl>
#include <QtQml/QQmlEngine>

#include <chrono>

namespace kelvane {

namespace {

qint64 terminalPoolNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TerminalSessionPool::TerminalSessionPool(QObject *parent) : QObject(parent), m_clock(&terminalPoolNow) {}

TerminalSessionPool::~TerminalSessionPool()
{
    // Each session hangs up its shell as it goes.
    for (const Entry &entry : std::as_const(m_entries))
        delete entry.session;
}

void TerminalSessionPool::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(&terminalPoolNow);
}

TerminalSession *TerminalSessionPool::find(const Key &key) const
{
    const auto it = m_entries.constFind(key);
    return it == m_entries.cend() ? nullptr : it->session;
}

TerminalSession *TerminalSessionPool::create(const Key &key)
{
    // The view count passes from the old entry to the new one: with two views on the key it stays
    // at two, so evict() still sees the key as shown and later detach() calls balance.
    int views = 0;
    if (auto it = m_entries.find(key); it != m_entries.end()) {
        views = it->views;
        TerminalSession *old = it->session;
        m_entries.erase(it);
        emit sessionEnded(key);
        old->deleteLater();
    }
    auto *session = new TerminalSession(this);
    QQmlEngine::setObjectOwnership(session, QQmlEngine::CppOwnership);
    const qint64 at = now();
    m_entries.insert(key, Entry{session, at, at, views});
    evict(key);
    emit sessionCreated(key, session);
    return session;
}

qint64 TerminalSessionPool::createdAt(const Key &key) const
{
    // An unknown key yields a default Entry, so the result is 0.
    return m_entries.value(key).createdAt;
}

void TerminalSessionPool::attach(const Key &key)
{
    if (auto it = m_entries.find(key); it != m_entries.end()) {
        ++it->views;
        it->lastShown = now();
    }
}

void TerminalSessionPool::detach(const Key &key)
{
    if (auto it = m_entries.find(key); it != m_entries.end()) {
        it->views = qMax(0, it->views - 1);
        it->lastShown = now();
    }
    // The session may just have become hidden, which is when a pool over its bound can shrink. An
    // empty `keep` matches no key.
    evict({});
}

void TerminalSessionPool::evict(const std::optional<Key> &keep)
{
    while (m_entries.size() > kMaxSessions) {
        // The least recently shown of the hidden ones, one without a running job if there is.
        std::optional<Key> pick;
        bool pickIdle = false;
        qint64 pickShown = 0;
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
            if (it->views > 0 || it.key() == keep)
                continue;
            const bool idle = !it->session->hasForegroundJob();
            // Idle beats busy, then the earlier time wins: met in the order busy at 10, idle at
            // 30, idle at 20, the pick moves from 10 to 30 to 20.
            if (!pick || (idle && !pickIdle) || (idle == pickIdle && it->lastShown < pickShown)) {
                pick = it.key();
                pickIdle = idle;
                pickShown = it->lastShown;
            }
        }
        if (!pick)
            return;
        end(*pick);
    }
}

void TerminalSessionPool::end(const Key &key)
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return;
    TerminalSession *session = it->session;
    m_entries.erase(it);
    emit sessionEnded(key);
    // A view may still draw it until its delegate goes.
    session->deleteLater();
}

void TerminalSessionPool::keepInstances(const QSet<QUuid> &instances)
{
    // keys() returns a copy, so end() may erase from the hash during the loop.
    for (const Key &key : m_entries.keys())
        if (!instances.contains(key.instance))
            end(key);
}

void TerminalSessionPool::keepChats(const QSet<QString> &chats)
{
    // A key with an empty chat is kept whatever the set holds.
    for (const Key &key : m_entries.keys())
        if (!key.chat.isEmpty() && !chats.contains(key.chat))
            end(key);
}

int TerminalSessionPool::runningJobs() const
{
    int count = 0;
    for (const Entry &entry : std::as_const(m_entries))
        if (entry.session->hasForegroundJob())
            ++count;
    return count;
}

bool TerminalSessionPool::openLink(const QString &target)
{
    if (!m_desktop)
        return false;
    switch (TerminalView::linkAction(target)) {
    case TerminalView::LinkAction::Browser: return m_desktop->openLink(QUrl(target, QUrl::StrictMode));
    case TerminalView::LinkAction::FileManager:
        return m_desktop->revealInFileManager(QUrl(target, QUrl::StrictMode).path());
    case TerminalView::LinkAction::None: break;
    }
    return false;
}

} // namespace kelvane

/*
 * Carries out the chat screen's actions by forwarding them: those on the open session go to the
 * store, those on a stopped sandbox's files to the controller of the chat they name. The
 * coroutines add no error handling of their own and finish when the forwarded task does.
 */
#include "StoreChatActions.h"

#include "AppStore/AppStore.h"
#include "Session/SessionController.h"

namespace kelvane {

QCoro::Task<void> StoreChatActions::renameOpenSession(QString title)
{
    auto renaming = m_store.renameOpenSession(std::move(title));
    co_await renaming;
}

QCoro::Task<std::optional<QString>> StoreChatActions::revertOpenSession(quint64 seq)
{
    auto reverting = m_store.revertOpenSession(seq);
    const std::optional<QString> text = co_await reverting;
    co_return text;
}

QCoro::Task<void> StoreChatActions::interruptOpenSession()
{
    auto interrupting = m_store.interruptOpenSession();
    co_await interrupting;
}

QCoro::Task<void> StoreChatActions::noteToOpenSession(QString text, std::optional<QString> icon)
{
    auto noting = m_store.noteToOpenSession(std::move(text), std::move(icon));
    co_await noting;
}

QCoro::Task<std::optional<ContainerDownloadProgress>> StoreChatActions::refreshContainerDownload()
{
    // Nothing is awaited: the answer is the progress the store holds at the time of the call.
    co_return m_store.containerDownloadProgress();
}

std::optional<SpaceStop> StoreChatActions::spaceStopOf(const SessionID &chat) const
{
    const std::shared_ptr<SessionController> controller = m_store.controller(chat);
    return controller ? controller->spaceStop() : std::nullopt;
}

QCoro::Task<LeftFileRemoval> StoreChatActions::removeLeftFile(SessionID chat, quint64 stopID, qsizetype index)
{
    // This shared pointer lives in the coroutine's frame, so the controller stays alive until the
    // removal ends.
    const std::shared_ptr<SessionController> controller = m_store.controller(chat);
    if (!controller)
        co_return LeftFileRemoval::refusal(QStringLiteral("the chat is closed"));
    auto removing = controller->removeLeftFile(stopID, index);
    co_return co_await removing;
}

} // namespace kelvane

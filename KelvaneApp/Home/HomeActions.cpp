/*
 * Passes each request of the home page on to the AppStore, awaiting the store's task and handing
 * back its result.
 */
#include "HomeActions.h"

#include "AppStore/AppStore.h"

namespace kelvane {

QCoro::Task<std::optional<SessionID>> StoreHomeActions::startChat(Project project, QString message,
                                                                  std::optional<QString> model,
                                                                  std::optional<QString> effort, GitRef base,
                                                                  bool useWorktree, bool autoMode, bool autoShip,
                                                                  QList<PendingAttachment> attachments)
{
    // The arguments are moved on, so they are spent after this call. The task stays in a local of
    // this coroutine until its answer has come.
    auto starting = m_store.startChat(std::move(project), std::move(message), std::move(model), std::move(effort),
                                      std::move(base), useWorktree, autoMode, autoShip, std::move(attachments));
    co_return co_await starting;
}

QCoro::Task<QStringList> StoreHomeActions::branches(Project project)
{
    auto listing = m_store.branches(std::move(project));
    co_return co_await listing;
}

QCoro::Task<void> StoreHomeActions::loadDashboard()
{
    auto loading = m_store.loadDashboard();
    co_await loading;
}

QCoro::Task<void> StoreHomeActions::loadTodos()
{
    auto loading = m_store.loadTodos();
    co_await loading;
}

void StoreHomeActions::showError(QString text)
{
    // Not a coroutine: the text is the store's last error as soon as this returns. The store is
    // held by reference and must outlive this object.
    m_store.setLastError(std::move(text));
}

} // namespace kelvane

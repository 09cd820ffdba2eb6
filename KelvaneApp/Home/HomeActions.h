#pragma once

#include "Domain/CoreIdentifiers.h"
#include "Records/Project.h"
#include "Session/ComposerAttachment.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

class AppStore;

// What the home page asks the store for. Each is awaited on the main thread.
class HomeActions
{
public:
    virtual ~HomeActions() = default;

    // Creates and opens the chat; nothing when it failed (the store's banner says why).
    virtual QCoro::Task<std::optional<SessionID>> startChat(Project project, QString message,
                                                            std::optional<QString> model,
                                                            std::optional<QString> effort, GitRef base,
                                                            bool useWorktree, bool autoMode, bool autoShip,
                                                            QList<PendingAttachment> attachments) = 0;
    // Never fails: the project's default branch when git gives none.
    virtual QCoro::Task<QStringList> branches(Project project) = 0;
    virtual QCoro::Task<void> loadDashboard() = 0;
    virtual QCoro::Task<void> loadTodos() = 0;
    virtual void showError(QString text) = 0;
};

class StoreHomeActions final : public HomeActions
{
public:
    explicit StoreHomeActions(AppStore &store) : m_store(store) {}

    QCoro::Task<std::optional<SessionID>> startChat(Project project, QString message, std::optional<QString> model,
                                                    std::optional<QString> effort, GitRef base, bool useWorktree,
                                                    bool autoMode, bool autoShip,
                                                    QList<PendingAttachment> attachments) override;
    QCoro::Task<QStringList> branches(Project project) override;
    QCoro::Task<void> loadDashboard() override;
    QCoro::Task<void> loadTodos() override;
    void showError(QString text) override;

private:
    AppStore &m_store;
};

} // namespace kelvane

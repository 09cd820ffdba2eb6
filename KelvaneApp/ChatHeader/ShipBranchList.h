#pragma once

#include "ChatHeader/ChatHeaderActions.h"
#include "Records/Project.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane {

// The branches the autoship destination menu offers, loaded for the open chat's project. Each
// load starts a new generation; a listing that comes back after a newer load started (another
// project was opened meanwhile) is dropped. Until a listing arrives the previous one stays.
class ShipBranchList final : public QObject
{
    Q_OBJECT

public:
    explicit ShipBranchList(QObject *parent = nullptr) : QObject(parent) {}

    void setActions(std::shared_ptr<ChatHeaderActions> actions) { m_actions = std::move(actions); }

    [[nodiscard]] const QStringList &branches() const { return m_branches; }
    [[nodiscard]] quint64 generation() const { return m_generation; }

    // No project (no open chat, or its project is not loaded) empties the list at once.
    QCoro::Task<void> load(std::optional<Project> project);

signals:
    void branchesChanged();

private:
    static QCoro::Task<void> run(QPointer<ShipBranchList> self, std::shared_ptr<ChatHeaderActions> actions,
                                 Project project, quint64 generation);
    void setBranches(QStringList branches);

    std::shared_ptr<ChatHeaderActions> m_actions;
    QStringList m_branches;
    quint64 m_generation = 0;
};

} // namespace kelvane

#pragma once

#include "AppStore/StoreValues.h"
#include "Records/Project.h"

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

class AppStore;

// The two store operations the add-project sheet starts. Each reports its refusals and
// failures to the sheet, which says them under the field concerned.
class AddProjectActions
{
public:
    virtual ~AddProjectActions() = default;

    virtual QCoro::Task<AddProjectOutcome> addProject(QString name, QString rootPath, GitRef defaultBranch) = 0;
    virtual QCoro::Task<AddProjectOutcome> addClonedProject(QString name, QString gitURL, bool kelvaneControl,
                                               std::optional<QString> destination) = 0;
    // Ends the running clone; its operation then ends as a failed one does.
    virtual void cancelClone() = 0;
};

class StoreAddProjectActions final : public AddProjectActions
{
public:
    explicit StoreAddProjectActions(AppStore &store);

    QCoro::Task<AddProjectOutcome> addProject(QString name, QString rootPath, GitRef defaultBranch) override;
    QCoro::Task<AddProjectOutcome> addClonedProject(QString name, QString gitURL, bool kelvaneControl,
                                       std::optional<QString> destination) override;
    void cancelClone() override;

private:
    // A sheet's task may outlive the store at quit.
    QPointer<AppStore> m_store;
};

} // namespace kelvane

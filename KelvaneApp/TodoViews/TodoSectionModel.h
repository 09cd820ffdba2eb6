#pragma once

#include "Domain/CoreIdentifiers.h"
#include "TodoViews/TodoListModels.h"
#include "TodoViews/TodoPresentation.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kelvane {

class AppStore;

// A to-do section: the home page's (every group, no project set) or a project page's (that
// project's group only). It shows the store's groups as they are, in the store's order, and
// turns each control into one store call it does not wait for; failures show in the banner.
class TodoSectionModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(QString projectID READ projectIDText NOTIFY changed)
    Q_PROPERTY(kelvane::TodoGroupsModel *groups READ groups CONSTANT)
    Q_PROPERTY(kelvane::TodoRowsModel *rows READ rows CONSTANT)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(QString digest READ digest NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QString addHelp READ addHelp NOTIFY changed)

    Q_PROPERTY(bool showsTriage READ showsTriage NOTIFY changed)
    Q_PROPERTY(QString triageIcon READ triageIcon NOTIFY changed)
    Q_PROPERTY(QString triageText READ triageText NOTIFY changed)
    Q_PROPERTY(QString triageHelp READ triageHelp NOTIFY changed)
    Q_PROPERTY(bool triageTinted READ triageTinted NOTIFY changed)
    Q_PROPERTY(bool triaging READ triaging NOTIFY changed)
    Q_PROPERTY(QStringList levelLabels READ levelLabels NOTIFY changed)

public:
    explicit TodoSectionModel(AppStore &store, QObject *parent = nullptr);
    ~TodoSectionModel() override;

    // None: the home page's section.
    void setProjectID(std::optional<ProjectID> id);
    [[nodiscard]] QString projectIDText() const { return m_projectID ? m_projectID->rawValue() : QString(); }

    [[nodiscard]] TodoGroupsModel *groups() const { return m_groups; }
    [[nodiscard]] TodoRowsModel *rows() const { return m_rows; }
    [[nodiscard]] bool empty() const { return m_empty; }
    [[nodiscard]] int count() const { return m_count; }
    [[nodiscard]] const QString &digest() const { return m_digest; }
    [[nodiscard]] QString emptyText() const;
    [[nodiscard]] QString addHelp() const;
    [[nodiscard]] bool showsTriage() const { return !m_empty; }
    [[nodiscard]] QString triageIcon() const { return m_button.icon; }
    [[nodiscard]] QString triageText() const { return m_button.text; }
    [[nodiscard]] QString triageHelp() const { return m_button.help; }
    [[nodiscard]] bool triageTinted() const { return m_button.tinted; }
    [[nodiscard]] bool triaging() const { return m_triaging; }
    [[nodiscard]] QStringList levelLabels() const { return TodoPresentation::levelLabels(m_encouraging); }
    [[nodiscard]] bool encouraging() const { return m_encouraging; }

    Q_INVOKABLE void addIdea();
    Q_INVOKABLE void toggleTriage();
    Q_INVOKABLE void edit(const QString &todoID);
    // The direct form: into the idea's own project; the user stays where they are.
    Q_INVOKABLE void dispatch(const QString &todoID);
    // From the project menu: the new chat opens.
    Q_INVOKABLE void dispatchTo(const QString &todoID, const QString &projectID);
    // "" for unassigned.
    Q_INVOKABLE void moveTo(const QString &todoID, const QString &projectID);
    Q_INVOKABLE void markDone(const QString &todoID);
    Q_INVOKABLE void remove(const QString &todoID);
    // Texts dropped on a group: each is taken for a to-do's id and moved there. False (the
    // drop is refused) only when nothing came.
    Q_INVOKABLE bool drop(const QString &groupID, const QStringList &texts);

signals:
    void changed();

private:
    void refresh();

    AppStore &m_store;
    std::optional<ProjectID> m_projectID;
    TodoGroupsModel *m_groups = nullptr;
    TodoRowsModel *m_rows = nullptr;
    bool m_empty = true;
    int m_count = 0;
    QString m_digest;
    TodoPresentation::TriageButton m_button = TodoPresentation::triageButton(false);
    bool m_triaging = false;
    bool m_encouraging = true;
};

} // namespace kelvane

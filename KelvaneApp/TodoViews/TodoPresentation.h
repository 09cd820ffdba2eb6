#pragma once

#include "Intelligence/HeuristicTriage.h"
#include "Records/Project.h"
#include "Records/Todo.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>
#include <QtGui/QColor>

#include <optional>

namespace kelvane::TodoPresentation {

// The colour of a level: the plain wording draws in red, orange, yellow and grey; the
// encouraging one in pink, blue, green and slate, so no level is red then.
[[nodiscard]] QColor tint(TriageLevel level, bool encouraging);
// The badge's tooltip: "<label>: <reason>", or "Impact: <label>" without a reason.
[[nodiscard]] QString badgeHelp(const TriageItem &item, bool encouraging);
// The four labels of the current wording, most severe first: the label cell is as wide as the
// widest of them, so the rows' texts line up.
[[nodiscard]] QStringList levelLabels(bool encouraging);

// The triage toggle.
struct TriageButton
{
    QString icon;
    QString text;
    QString help;
    bool tinted = false;

    friend bool operator==(const TriageButton &, const TriageButton &) = default;
};
[[nodiscard]] TriageButton triageButton(bool sortEnabled);

// How a row offers to start a chat on its idea.
enum class DispatchForm {
    direct,        // the idea's own project: one button, the user stays where they are
    chooseProject, // a menu of the projects; the chat chosen there opens
    unavailable,   // no project at all
};

// Everything one row shows, from the to-do and the store as they are.
struct RowView
{
    QString id;
    QString text;
    QString summary; // shown above the text when not empty
    bool badged = false;
    QString badgeLabel;
    QColor badgeColor;
    QString badgeHelp;
    DispatchForm dispatch = DispatchForm::unavailable;
    QString dispatchHelp;
    QString dispatchProjectID; // the direct form's project
    QVariantList dispatchProjects; // {projectID, name} per project, for the menu
    QVariantList moveEntries;      // {projectID ("" for unassigned), title, icon, divider}

    friend bool operator==(const RowView &, const RowView &) = default;
};

// sortEnabled: the list is in impact order, so triaged rows show their badge. own: the store's
// record of the to-do's project, if it knows it. projects: the unarchived ones by name. locked:
// the projects that take no chat now (a move runs), with the reason; they are not offered.
[[nodiscard]] RowView row(const Todo &todo, bool sortEnabled, const std::optional<TriageItem> &item,
                          const std::optional<Project> &own, const QList<Project> &projects, bool encouraging,
                          const QHash<ProjectID, QString> &locked = {});

// The capture and edit sheets.
[[nodiscard]] bool isBlank(const QString &text);
// The menu's label: the project's name when the store knows it, else "No project".
[[nodiscard]] QString selectedProjectName(const std::optional<Project> &found);
// Run now needs text and a tagged project; whether that project exists is checked on pressing.
[[nodiscard]] bool canRun(const QString &text, const std::optional<ProjectID> &projectID);
[[nodiscard]] QString runHelp(const std::optional<ProjectID> &projectID, const QString &selectedName);
// {projectID, name, divider}: "No project" first, a divider before the projects when there are any.
[[nodiscard]] QVariantList projectEntries(const QList<Project> &projects);

} // namespace kelvane::TodoPresentation

/*
 * Turns to-dos, triage results and projects into the texts, colours, icons and menu entries that
 * the to-do views show. Nothing here keeps state or calls the store: each function works from its
 * arguments alone, so the caller has to look up the triage item, the project and the locks first.
 * The row builder is the centre; it draws on the colour and tooltip helpers for the badge, then
 * settles how a chat can be started and where the idea can be moved. The remaining functions serve
 * the triage toggle and the capture and edit sheets.
 */
#include "TodoPresentation.h"

#include "Base/TextRules.h"

#include <QtCore/QVariantMap>

namespace kelvane::TodoPresentation {

QColor tint(TriageLevel level, bool encouraging)
{
    // Both switches let the low level break out to the return behind them, so a value outside the
    // four enumerators also gets the grey of its wording instead of running off the end of the
    // function.
    if (encouraging) {
        switch (level) {
        case TriageLevel::critical:
            return QColor::fromRgbF(0.95f, 0.33f, 0.78f);
        case TriageLevel::high:
            return QColor::fromRgbF(0.26f, 0.54f, 1.0f);
        case TriageLevel::medium:
            return QColor::fromRgbF(0.18f, 0.78f, 0.45f);
        case TriageLevel::low:
            break;
        }
        return QColor::fromRgbF(0.56f, 0.60f, 0.67f);
    }
    switch (level) {
    case TriageLevel::critical:
        return QColor(0xff, 0x3b, 0x30);
    case TriageLevel::high:
        return QColor(0xff, 0x95, 0x00);
    case TriageLevel::medium:
        return QColor(0xff, 0xcc, 0x00);
    case TriageLevel::low:
        break;
    }
    return QColor(0x8e, 0x8e, 0x93);
}

QString badgeHelp(const TriageItem &item, bool encouraging)
{
    const QString label = triageLabel(item.level, encouraging);
    if (item.reason)
        return label + QStringLiteral(": ") + *item.reason;
    return QStringLiteral("Impact: ") + label;
}

QStringList levelLabels(bool encouraging)
{
    QStringList labels;
    // The order of the labels is that of kTriageLevels; nothing is sorted here.
    for (TriageLevel level : kTriageLevels)
        labels.append(triageLabel(level, encouraging));
    return labels;
}

TriageButton triageButton(bool sortEnabled)
{
    if (sortEnabled)
        return {QStringLiteral("checkmark.circle.fill"), QStringLiteral("Triaged"),
                QStringLiteral("Ideas are in impact order — click to go back to oldest-first"), true};
    return {QStringLiteral("wand.and.stars"), QStringLiteral("Triage"),
            QStringLiteral("Sort ideas by impact (AI-ranked as you add them)"), false};
}

namespace {

// Builds one entry of the move menu, so that all of them carry the same four keys. A divider has
// empty texts and an empty projectID, just like the projectID of "Unassigned"; only the divider
// flag tells the two apart.
QVariantMap entry(const QString &projectID, const QString &title, const QString &icon, bool divider = false)
{
    return {{QStringLiteral("projectID"), projectID},
            {QStringLiteral("title"), title},
            {QStringLiteral("icon"), icon},
            {QStringLiteral("divider"), divider}};
}

} // namespace

RowView row(const Todo &todo, bool sortEnabled, const std::optional<TriageItem> &item,
            const std::optional<Project> &own, const QList<Project> &projects, bool encouraging,
            const QHash<ProjectID, QString> &locked)
{
    RowView view;
    view.id = todo.id.rawValue();
    view.text = todo.text;
    // A summary that says what the text says would show the idea twice.
    const QString summary = todo.summary.value_or(QString()).simplified();
    // Both sides are compared with whitespace collapsed and case ignored, but the summary is
    // stored as it came. The text "Fix  Login" and the summary "fix login" count as equal, so
    // view.summary stays empty.
    if (summary.compare(todo.text.simplified(), Qt::CaseInsensitive) != 0)
        view.summary = todo.summary.value_or(QString());
    // Without impact order or without a triage result the badge fields keep their defaults, and
    // badged stays false.
    if (sortEnabled && item) {
        view.badged = true;
        view.badgeLabel = triageLabel(item->level, encouraging);
        view.badgeColor = tint(item->level, encouraging);
        view.badgeHelp = badgeHelp(*item, encouraging);
    }

    // The projects that can take a chat now. This list feeds the dispatch menu only; the move menu
    // below uses the full one.
    QList<Project> open;
    for (const Project &project : projects)
        if (!locked.contains(project.id()))
            open.append(project);
    // The order of these branches matters. A locked own project must be caught before the direct
    // form, or the row would offer a chat there. It also does not fall back to the menu: the row
    // shows the lock's reason even when other projects are open.
    if (todo.projectID && own && locked.contains(own->id())) {
        view.dispatch = DispatchForm::unavailable;
        view.dispatchHelp = locked.value(own->id());
    } else if (todo.projectID && own) {
        view.dispatch = DispatchForm::direct;
        view.dispatchHelp = QStringLiteral("Start an agent on this in ") + own->name;
        view.dispatchProjectID = own->id().rawValue();
    } else if (!open.isEmpty()) {
        // Reached when the to-do has no project, or has one for which no record was passed in.
        // With projects A, B and C and B locked, the menu lists A and C.
        view.dispatch = DispatchForm::chooseProject;
        view.dispatchHelp = QStringLiteral("Pick a project to start an agent on this idea");
        for (const Project &project : std::as_const(open))
            view.dispatchProjects.append(QVariantMap{{QStringLiteral("projectID"), project.id().rawValue()},
                                                     {QStringLiteral("name"), project.name}});
    } else if (!projects.isEmpty()) {
        // Projects exist but each of them is locked, so the first one is certain to have a reason,
        // and that reason stands for all.
        view.dispatch = DispatchForm::unavailable;
        view.dispatchHelp = locked.value(projects.first().id());
    } else {
        view.dispatch = DispatchForm::unavailable;
        view.dispatchHelp = QStringLiteral("Add a project first");
    }

    // The checkmark goes by the to-do's project id. If that id is set but not among the projects,
    // neither this entry nor a project below is ticked.
    view.moveEntries.append(entry(QString(), QStringLiteral("Unassigned"),
                                  todo.projectID ? QStringLiteral("tray") : QStringLiteral("checkmark")));
    if (!projects.isEmpty())
        view.moveEntries.append(entry(QString(), QString(), QString(), true));
    for (const Project &project : projects) {
        // An empty optional never equals an id, so an unassigned to-do ticks no project. With two
        // projects the menu has four entries: "Unassigned", the divider and the two projects.
        const bool current = todo.projectID == project.id();
        view.moveEntries.append(entry(project.id().rawValue(), project.name,
                                      current ? QStringLiteral("checkmark") : QStringLiteral("folder")));
    }
    return view;
}

bool isBlank(const QString &text)
{
    return TextRules::isBlank(text);
}

QString selectedProjectName(const std::optional<Project> &found)
{
    return found ? found->name : QStringLiteral("No project");
}

bool canRun(const QString &text, const std::optional<ProjectID> &projectID)
{
    return !isBlank(text) && projectID.has_value();
}

QString runHelp(const std::optional<ProjectID> &projectID, const QString &selectedName)
{
    // Depends on the project alone, not on the text, so the help can promise a run while canRun
    // still refuses a blank text.
    if (projectID)
        return QStringLiteral("Add and start an agent on this in ") + selectedName;
    return QStringLiteral("Tag a project to run this idea now");
}

QVariantList projectEntries(const QList<Project> &projects)
{
    QVariantList entries;
    entries.append(QVariantMap{{QStringLiteral("projectID"), QString()},
                               {QStringLiteral("name"), QStringLiteral("No project")},
                               {QStringLiteral("divider"), false}});
    // The divider shares its empty projectID with "No project" above, so a reader of the list must
    // check the divider flag before taking an entry as a choice.
    if (!projects.isEmpty())
        entries.append(QVariantMap{{QStringLiteral("projectID"), QString()},
                                   {QStringLiteral("name"), QString()},
                                   {QStringLiteral("divider"), true}});
    for (const Project &project : projects)
        entries.append(QVariantMap{{QStringLiteral("projectID"), project.id().rawValue()},
                                   {QStringLiteral("name"), project.name},
                                   {QStringLiteral("divider"), false}});
    return entries;
}

} // namespace kelvane::TodoPresentation

/*
 * Turns session records into display-ready chat rows and serves them to QML as a flat list model.
 * Two factories each fill a ProjectChatRow from one Session, taking labels, dot roles and relative
 * times from ProjectPageRules. setRows then passes a whole new list to the keyed base class, and
 * data() answers each role from the stored row.
 */
#include "ProjectChatRows.h"

#include "TranscriptView/MarkdownText.h"
#include "Workspace/ProjectPageRules.h"

#include <QtCore/QVariantMap>

namespace kelvane {

// Leaves digest empty; the attention list shows branch and diff instead.
ProjectChatRow ProjectChatRow::attention(const Session &session, Timestamp now)
{
    ProjectChatRow row;
    row.id = session.id().rawValue();
    row.title = session.title;
    row.statusLabel = ProjectPageRules::statusLabel(session.status, session.lastTurnDisposition);
    row.dotRole = ProjectPageRules::attentionDotRole(session.status, session.lastTurnDisposition);
    row.ago = ProjectPageRules::relativeTime(session.updatedAt, now);
    row.branch = session.branch.value_or(QString());
    row.diffText = ProjectPageRules::diffText(session.diffStat);
    return row;
}

// Leaves branch and diffText empty, so those roles yield empty strings for recent entries.
ProjectChatRow ProjectChatRow::recentEntry(const Session &session, Timestamp now)
{
    ProjectChatRow row;
    row.id = session.id().rawValue();
    row.title = session.title;
    row.statusLabel = ProjectPageRules::statusLabel(session.status, session.lastTurnDisposition);
    // Status alone decides here: a chat awaiting input after a completed turn reads "Done" but
    // keeps the accent dot, while attention() would give it success.
    row.dotRole = ProjectPageRules::recentDotRole(session.status);
    row.ago = ProjectPageRules::relativeTime(session.updatedAt, now);
    for (const ProjectPageRules::DigestLine &line : ProjectPageRules::digestLines(session.summary)) {
        // Agent text: every run is escaped before it becomes rich text.
        row.digest << QVariantMap{{QStringLiteral("html"), MarkdownText::inlineHtml(line.text)},
                                  {QStringLiteral("isNext"), line.isNext}};
    }
    return row;
}

void ProjectChatRows::setRows(const QList<ProjectChatRow> &rows)
{
    applyRows(m_rows, rows, [](const ProjectChatRow &row) { return row.id; });
}

int ProjectChatRows::rowCount(const QModelIndex &parent) const
{
    // A valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ProjectChatRows::data(const QModelIndex &index, int role) const
{
    // Rejects out-of-range rows too, which is what makes the unchecked subscript below valid.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ProjectChatRow &row = m_rows[index.row()];
    switch (role) {
    case IDRole: return row.id;
    case TitleRole: return row.title;
    case StatusLabelRole: return row.statusLabel;
    case DotRole: return row.dotRole;
    case AgoRole: return row.ago;
    case BranchRole: return row.branch;
    case DiffTextRole: return row.diffText;
    case DigestRole: return row.digest;
    default: return {};
    }
}

QHash<int, QByteArray> ProjectChatRows::roleNames() const
{
    // QML delegates bind to these names, so a change here must be matched there.
    return {{IDRole, "chatID"},       {TitleRole, "title"}, {StatusLabelRole, "statusLabel"},
            {DotRole, "dotRole"},     {AgoRole, "ago"},     {BranchRole, "branch"},
            {DiffTextRole, "diffText"}, {DigestRole, "digest"}};
}

} // namespace kelvane

/*
 * Feeds the conflict sheet from the store's pending prompt and sends the user's answer back. Each
 * pendingConflictChanged runs follow(), which copies the prompt, refreshes the match list and
 * unlocks the buttons when the prompt is a different one. choose() locks them and resolves the
 * prompt by its id.
 */
#include "Control/ConflictSheetModel.h"

#include "AppStore/Coordination/PendingConflict.h"

namespace kelvane {

int ConflictMatchListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_matches.size());
}

QVariant ConflictMatchListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ConflictMatch &match = m_matches.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole: return match.sessionTitle;
    case ReasonRole: return match.reason;
    default: return {};
    }
}

QHash<int, QByteArray> ConflictMatchListModel::roleNames() const
{
    return {{TitleRole, "title"}, {ReasonRole, "reason"}};
}

void ConflictMatchListModel::setMatches(const QList<ConflictMatch> &matches)
{
    // The id tells applyRows() which old and new rows are the same match.
    applyRows(m_matches, matches, [](const ConflictMatch &match) { return match.id(); });
}

ConflictSheetModel::ConflictSheetModel(PendingConflict &pending, QObject *parent)
    : QObject(parent)
    , m_pending(pending)
    , m_matches(new ConflictMatchListModel(this))
{
    connect(&m_pending, &PendingConflict::pendingConflictChanged, this, &ConflictSheetModel::follow);
    // Picks up a prompt that was already waiting before the connection was made.
    follow();
}

void ConflictSheetModel::follow()
{
    const std::optional<ConflictPrompt> &next = m_pending.pendingConflict();
    // Must be worked out before m_prompt is overwritten. The same id arriving again is not new, so
    // a prompt already answered stays locked; a prompt that goes away counts as new and clears the
    // lock.
    const bool newPrompt = !next || !m_prompt || next->id != m_prompt->id;
    m_prompt = next;
    // Without a prompt the sheet is down; its last matches stay until the next one.
    if (m_prompt)
        m_matches->setMatches(m_prompt->matches);
    if (newPrompt && m_answered) {
        m_answered = false;
        emit answeredChanged();
    }
    emit promptChanged();
}

QString ConflictSheetModel::headline(const QString &sessionTitle)
{
    return QStringLiteral("\u201c") + sessionTitle +
           QStringLiteral("\u201d wants to start a task that overlaps work already in progress.");
}

QString ConflictSheetModel::headline() const
{
    return m_prompt ? headline(m_prompt->sessionTitle) : QString();
}

QString ConflictSheetModel::note()
{
    return QStringLiteral("\u201cWait for Access\u201d keeps this agent queued until the conflicting work merges, then "
                          "lets it continue automatically.");
}

void ConflictSheetModel::choose(int choice)
{
    // Numbers outside 0 to 3 are dropped here, which keeps the table lookup below in bounds.
    if (!m_prompt || m_answered || choice < Defer || choice > WaitForAccess)
        return;
    // Set before resolveConflict(): if that call brings the next prompt at once, follow() can
    // clear the flag, and setting it afterwards would lock the new prompt.
    m_answered = true;
    emit answeredChanged();
    static constexpr ConflictChoice kChoices[] = {ConflictChoice::defer, ConflictChoice::cancel,
                                                  ConflictChoice::proceed, ConflictChoice::waitForAccess};
    // The table follows the order of Choice, so 2 (Proceed) sends ConflictChoice::proceed.
    // Reordering one means reordering the other.
    m_pending.resolveConflict(m_prompt->id, kChoices[choice]);
}

} // namespace kelvane

/*
 * Works out how subagent calls stand and what their cards say, and keeps a subagent's transcript
 * as a list model. The free functions hold no state: they read a call's input and its optional
 * result. In the model, sync() brings m_rows in line with a new list of items and tells views of
 * each step, while data() asks the presenter for a row's content when a view reads it. When the
 * presenter reports changed rows, redraw() signals them so that views read again.
 */
#include "SubagentCards.h"

#include "TranscriptView/TranscriptRowPresenter.h"
#include "TranscriptView/TranscriptText.h"

#include <QtCore/QSet>

namespace kelvane {

namespace Subagent {

namespace {

// An absent member, a value that is not a string and blank text all give none, so a caller can
// move on to its next choice with one test.
std::optional<QString> trimmedString(const ToolCall &call, const char *member)
{
    const std::optional<JSONValue> value = call.input[member];
    if (!value)
        return std::nullopt;
    const std::optional<QString> text = value->stringValue();
    if (!text)
        return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

} // namespace

SubagentRunState runState(const std::optional<ToolResult> &result)
{
    if (!result)
        return SubagentRunState::running;
    return result->isError ? SubagentRunState::failed : SubagentRunState::done;
}

std::optional<QString> type(const ToolCall &call)
{
    return trimmedString(call, "subagent_type");
}

QString taskLabel(const ToolCall &call)
{
    if (std::optional<QString> description = trimmedString(call, "description"))
        return *description;
    if (std::optional<QString> prompt = trimmedString(call, "prompt"))
        return *prompt;
    return QStringLiteral("Subagent task");
}

// isError is not looked at, so an error's text counts as a report too, and a failed call without
// children can still have detail to expand.
std::optional<QString> fallbackReport(const std::optional<ToolResult> &result)
{
    if (!result)
        return std::nullopt;
    QString text = TranscriptText::resultText(result->content);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

bool hasDetail(const TranscriptChildren &children, const std::optional<ToolResult> &result)
{
    return !children.empty() || fallbackReport(result).has_value();
}

QString stateName(SubagentRunState state)
{
    // There is no default case, so a compiler can warn when a state is added without a name here.
    switch (state) {
    case SubagentRunState::running: return QStringLiteral("running");
    case SubagentRunState::done: return QStringLiteral("done");
    case SubagentRunState::failed: return QStringLiteral("failed");
    }
    return {};
}

QString stateLabel(SubagentRunState state)
{
    switch (state) {
    case SubagentRunState::running: return QStringLiteral("Working");
    case SubagentRunState::done: return QStringLiteral("Done");
    case SubagentRunState::failed: return QStringLiteral("Failed");
    }
    return {};
}

QString stateIcon(SubagentRunState state)
{
    switch (state) {
    case SubagentRunState::running: return QString();
    case SubagentRunState::done: return QStringLiteral("checkmark.circle.fill");
    case SubagentRunState::failed: return QStringLiteral("xmark.octagon.fill");
    }
    return {};
}

SubagentRunState overall(const std::vector<TranscriptToolEntry> &calls)
{
    bool running = false;
    for (const TranscriptToolEntry &entry : calls) {
        const SubagentRunState state = runState(entry.result);
        // One failure settles the answer, so the loop stops there; a running call is only noted,
        // because a later one may have failed. Done, running, failed gives failed; done, running
        // gives running; no calls at all gives done.
        if (state == SubagentRunState::failed)
            return state;
        running = running || state == SubagentRunState::running;
    }
    return running ? SubagentRunState::running : SubagentRunState::done;
}

// A failed call has a result too: with one call done, one failed and one running this is 2, and
// countLine() says "3 subagents · 2 done".
qsizetype doneCount(const std::vector<TranscriptToolEntry> &calls)
{
    return std::count_if(calls.cbegin(), calls.cend(), [](const TranscriptToolEntry &e) { return e.result.has_value(); });
}

QString countLine(const std::vector<TranscriptToolEntry> &calls)
{
    return QStringLiteral("%1 subagents \u00B7 %2 done").arg(qsizetype(calls.size())).arg(doneCount(calls));
}

} // namespace Subagent

SubagentStream::SubagentStream(TranscriptRowPresenter *rowPresenter, QObject *parent)
    : QAbstractListModel(parent)
    , m_presenter(rowPresenter)
{
    // As a child of the stream the presenter is deleted with it, so the caller gives up ownership.
    // The pointer must not be null.
    m_presenter->setParent(this);
    connect(m_presenter, &TranscriptRowPresenter::rowsChanged, this, &SubagentStream::redraw);
}

// Row content is not stored in the model, so the signal alone makes views fetch it again. Ids
// without a row here are ignored.
void SubagentStream::redraw(const QStringList &itemIds)
{
    const QSet<QString> ids(itemIds.cbegin(), itemIds.cend());
    for (size_t r = 0; r < m_rows.size(); ++r) {
        if (ids.contains(m_rows[r].id()))
            emit dataChanged(index(int(r)), index(int(r)), {RowRole, TextRole});
    }
}

void SubagentStream::sync(const TranscriptRows &items)
{
    // A subagent's transcript grows at its end and changes its last rows; a row it no longer
    // has, or one out of order, is removed and the rest inserted where it stands.
    const int before = count();
    // Rows before pos already match the items handled so far. With rows A, B, C and items A, C, D:
    // A stays, C is found one row further on so B is removed, and D is not found so it is inserted
    // at row 2.
    size_t pos = 0;
    for (size_t j = 0; j < items.size(); ++j) {
        const TranscriptItem &wanted = items[j];
        const QString id = wanted.id();
        // The search starts at pos, so a row already placed is never matched again; an id that
        // comes twice gets a second row.
        size_t found = pos;
        while (found < m_rows.size() && m_rows[found].id() != id)
            ++found;
        if (found < m_rows.size()) {
            if (found > pos) {
                // Qt's row ranges include their last row, hence found - 1. The vector may change
                // only between the begin and end calls, or views lose track of their rows.
                beginRemoveRows({}, int(pos), int(found - 1));
                m_rows.erase(m_rows.begin() + qsizetype(pos), m_rows.begin() + qsizetype(found));
                endRemoveRows();
            }
            // After the removal the found row stands at pos. An equal item sends no signal, so
            // unchanged rows are not redrawn.
            if (!(m_rows[pos] == wanted)) {
                m_rows[pos] = wanted;
                emit dataChanged(index(int(pos)), index(int(pos)), {KindRole, RowRole, TextRole});
            }
        } else {
            beginInsertRows({}, int(pos), int(pos));
            m_rows.insert(m_rows.begin() + qsizetype(pos), wanted);
            endInsertRows();
        }
        ++pos;
    }
    // The rows left from pos on belong to no item; an empty list of items clears the model here.
    if (pos < m_rows.size()) {
        beginRemoveRows({}, int(pos), int(m_rows.size() - 1));
        m_rows.erase(m_rows.begin() + qsizetype(pos), m_rows.end());
        endRemoveRows();
    }
    // Sent once, after the last row change, and not when removals and insertions cancel out.
    if (count() != before)
        emit countChanged();
}

int SubagentStream::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant SubagentStream::data(const QModelIndex &index, int role) const
{
    // Turns away indexes that are invalid, out of range or from another model, so the row can be
    // used on m_rows unchecked.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const TranscriptItem &item = m_rows[size_t(index.row())];
    switch (role) {
    case ItemIdRole: return item.id();
    case KindRole: return m_presenter->row(item).value(QStringLiteral("kind"));
    case RowRole: return TranscriptRowPresenter::withoutStreamedText(m_presenter->row(item));
    case TextRole: return TranscriptRowPresenter::streamedText(m_presenter->row(item));
    default: return {};
    }
}

QHash<int, QByteArray> SubagentStream::roleNames() const
{
    return {{ItemIdRole, "itemId"}, {KindRole, "kind"}, {RowRole, "row"}, {TextRole, "text"}};
}

} // namespace kelvane

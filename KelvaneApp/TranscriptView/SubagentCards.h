#pragma once

#include "Transcript/TranscriptProjection.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace kelvane {

class TranscriptRowPresenter;

// How a subagent's call stands, from its result alone: no result yet is running, also when the
// call has finished.
enum class SubagentRunState { running, done, failed };

namespace Subagent {

[[nodiscard]] SubagentRunState runState(const std::optional<ToolResult> &result);
// The input's "subagent_type", trimmed; none when it is not a non-blank string.
[[nodiscard]] std::optional<QString> type(const ToolCall &call);
// The first non-blank of "description" and "prompt", trimmed, else "Subagent task".
[[nodiscard]] QString taskLabel(const ToolCall &call);
// The result's text when it has any: what an expanded card shows without a transcript.
[[nodiscard]] std::optional<QString> fallbackReport(const std::optional<ToolResult> &result);
[[nodiscard]] bool hasDetail(const TranscriptChildren &children, const std::optional<ToolResult> &result);

[[nodiscard]] QString stateName(SubagentRunState state); // "running", "done", "failed"
[[nodiscard]] QString stateLabel(SubagentRunState state); // "Working", "Done", "Failed"
[[nodiscard]] QString stateIcon(SubagentRunState state);  // empty for running: a spinner

// A run of subagent calls: failed when any failed, else running when any runs, else done.
[[nodiscard]] SubagentRunState overall(const std::vector<TranscriptToolEntry> &calls);
// The calls that have a result, an error or not.
[[nodiscard]] qsizetype doneCount(const std::vector<TranscriptToolEntry> &calls);
// "<n> subagents · <m> done"
[[nodiscard]] QString countLine(const std::vector<TranscriptToolEntry> &calls);

} // namespace Subagent

// A subagent's own transcript as a list for its card: rows keyed by item id and brought up to
// date in place as the subagent's events stream in, drawn by a presenter of their own that
// knows they stand inside a subagent.
class SubagentStream final : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the row presenter")
    Q_PROPERTY(kelvane::TranscriptRowPresenter *presenter READ presenter CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // RowRole and TextRole as the transcript list gives them (the streamed text apart).
    enum Role { ItemIdRole = Qt::UserRole + 1, KindRole, RowRole, TextRole };

    // The rows' presenter is made from the parent's and owned by the stream.
    SubagentStream(TranscriptRowPresenter *rowPresenter, QObject *parent);

    void sync(const TranscriptRows &items);

    [[nodiscard]] TranscriptRowPresenter *presenter() const { return m_presenter; }
    [[nodiscard]] int count() const { return int(m_rows.size()); }
    [[nodiscard]] QString itemId(int row) const { return m_rows.at(size_t(row)).id(); }

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    void redraw(const QStringList &itemIds);

    TranscriptRowPresenter *m_presenter;
    std::vector<TranscriptItem> m_rows;
};

} // namespace kelvane

#pragma once

#include "Transcript/TranscriptProjection.h"
#include "TranscriptView/TranscriptRowPresenter.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kelvane {

// The open chat's display rows for the transcript list. The history is folded by an
// incremental projection: appended events fold in at a cost independent of the chat's length,
// and the rows are brought up to date by comparing item ids (insertions, removals and
// dataChanged for rows that draw something new), never by a reset, so that delegates and the
// scroll position survive. One model serves one chat; the screen makes a new one per chat.
class TranscriptListModel final : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the chat screen")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(kelvane::TranscriptRowPresenter *presenter READ presenter NOTIFY presenterChanged)

public:
    // ViewRole: the kind of view the row draws (the presented row's "kind"), which picks the
    // delegate, so that a row scrolled out of sight is reused for one of the same view.
    // TextRole: the text the row streams (see TranscriptRowPresenter::streamedText), which
    // RowRole's map leaves out. PresenterRole: the presenter, the same for every row, which the
    // rows' links and actions go to.
    enum Role { ItemIdRole = Qt::UserRole + 1, KindRole, RowRole, ViewRole, TextRole, PresenterRole };

    // Which rows are dropped: debug rows unless showDebug, lock notes unless showLock.
    struct Filters
    {
        bool showDebug = false;
        bool showLock = true;
        friend bool operator==(const Filters &, const Filters &) = default;
    };

    explicit TranscriptListModel(QObject *parent);
    ~TranscriptListModel() override;

    // Projects the whole history anew (a replaced transcript, a new worktree root).
    void reproject(std::span<const AgentEvent> history, const std::optional<QString> &worktreeRoot);
    // Folds in the events of the history past those already folded; the history must extend
    // the one folded so far.
    void extend(std::span<const AgentEvent> history);
    void setFilters(Filters filters);
    // What the rows draw comes from the presenter (without one, the kind and plain text); its
    // changes become dataChanged of the rows concerned.
    void setPresenter(TranscriptRowPresenter *presenter);
    [[nodiscard]] TranscriptRowPresenter *presenter() const { return m_presenter; }

    [[nodiscard]] Filters filters() const { return m_filters; }
    [[nodiscard]] const std::optional<QString> &worktreeRoot() const { return m_worktreeRoot; }
    [[nodiscard]] size_t eventCount() const;
    [[nodiscard]] int count() const { return int(m_rows.size()); }
    [[nodiscard]] const TranscriptItem &item(int row) const { return m_rows.at(size_t(row)).item; }
    [[nodiscard]] QString itemId(int row) const { return m_rows.at(size_t(row)).id; }
    [[nodiscard]] const TranscriptProjection::LockLines &lockLines() const;
    // How many times the whole history was projected, for the tests of what does not re-project.
    [[nodiscard]] qint64 fullProjections() const { return m_fullProjections; }

    // The kind a row delegate dispatches on: "event", "assistant", "thinking", "tool",
    // "toolGroup" or "thinkingTokens".
    [[nodiscard]] static QString kindName(const TranscriptItem &item);
    // What a row draws, its streamed text included.
    [[nodiscard]] static QVariant rowValue(const TranscriptItem &item);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();
    void presenterChanged();

private:
    struct Row
    {
        QString id;
        TranscriptItem item;
        qsizetype source = 0; // index among the projection's items
        mutable std::optional<QVariantMap> drawn; // without a presenter
    };
    struct Candidate
    {
        const TranscriptItem *item;
        qsizetype source;
    };

    [[nodiscard]] bool shown(const TranscriptItem &item) const;
    // Brings the rows from the projection's item `fromSource` on up to date.
    void syncFrom(qsizetype fromSource);
    void redrawRows(const QStringList &itemIds);
    [[nodiscard]] QVariantMap rowMap(const Row &row) const;
    // Announces the roles of a changed row that draw something new: none when the presenter
    // gives the map the row shows already, so its delegate makes no new JS objects for it.
    void announce(size_t r, bool kindChanged);

    std::unique_ptr<IncrementalTranscriptProjection> m_projection;
    ToolApprovals m_approvals;
    std::optional<QString> m_worktreeRoot;
    Filters m_filters;
    std::vector<Row> m_rows;
    qint64 m_fullProjections = 0;
    QPointer<TranscriptRowPresenter> m_presenter;
};

} // namespace kelvane

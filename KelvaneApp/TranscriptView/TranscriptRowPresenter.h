#pragma once

// Turns each transcript item into what its row delegate draws (a QVariantMap with "kind" and
// the row's facts), and keeps the rows' presentation state: which cards are expanded, keyed by
// item id, so that it survives the list view recycling its delegates.
//
// Rows are memoised per item id: an unchanged item gives the same map without recomputing it
// (a raw line's compact JSON is computed once). Only the maps of the rows asked for most
// recently are kept (those in and near view); an older row keeps what tells whether it is
// drawn and is built again on its next ask. Changes of the settings, the store's summary
// caches, the lock lines or an expansion are announced as rowsChanged for the drawn rows
// concerned; the list model turns them into dataChanged.

#include "TranscriptView/ToolApprovals.h"
#include "TranscriptView/ToolRowFacts.h"
#include "TranscriptView/TranscriptDispatch.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtQml/QQmlEngine>

#include <list>
#include <memory>
#include <optional>

namespace kelvane {

class AppStore;
struct ToolSummaryLineChanges;
class DesktopIntegration;
class SettingsStore;
class SubagentStream;

// The store's caches read through its accessors.
class StoreSummaryLines final : public ToolSummaryLines
{
public:
    explicit StoreSummaryLines(const AppStore *store) : m_store(store) {}
    [[nodiscard]] std::optional<QString> bashBlockLine(const QString &firstCallID) const override;
    [[nodiscard]] std::optional<QStringList> toolFamilyLines(quint64 signature) const override;

private:
    const AppStore *m_store;
};

class TranscriptRowPresenter final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the transcript list")
    // Whether the user bubbles offer their revert action. Read by the bubbles themselves: it
    // flips at every turn's start and end, which must not redraw every bubble of the chat.
    Q_PROPERTY(bool revertAvailable READ revertAvailable NOTIFY revertAvailableChanged)

public:
    // Without a store no chat is open: no worktree root, and every model line is pending.
    // Throws std::invalid_argument without a settings store.
    TranscriptRowPresenter(AppStore *store, SettingsStore *settings, QObject *parent = nullptr);
    ~TranscriptRowPresenter() override;

    // How many rows keep their maps: many screens of rows.
    static constexpr int kKeptMaps = 512;

    [[nodiscard]] QVariantMap row(const TranscriptItem &item);
    // The same, for a caller that keeps the item's id.
    [[nodiscard]] QVariantMap row(const TranscriptItem &item, const QString &id);
    // The map last given for the row while it is still kept, and during its rowsChanged the map
    // it had before: what its delegate shows, so that a change drawing the same is not sent on.
    [[nodiscard]] std::optional<QVariantMap> shownRow(const QString &id) const;

    // A list gives a row's often-changing text (a reply's Markdown, a thinking block's text)
    // apart from the rest of its map: a streaming delta then changes that text alone, and the
    // delegate does not turn the whole map into new script objects at every delta.
    [[nodiscard]] static QString streamedText(const QVariantMap &row);
    [[nodiscard]] static QVariantMap withoutStreamedText(QVariantMap row);

    // Rows drawn inside a subagent's card: no model lines, no log-in, no revert.
    void setInSubagent(bool inSubagent);
    void setLockLines(TranscriptProjection::LockLines lines);
    // The chat's approval requests and their answers; the rows of calls and requests whose
    // state changed are redrawn.
    void setApprovals(ToolApprovals approvals);
    void setRevertAvailable(bool available);
    // Never inside a subagent's card.
    [[nodiscard]] bool revertAvailable() const { return m_revertAvailable && !m_inSubagent; }
    void setLoginAvailable(bool available);
    // Tests and the screenshot program: a summary source other than the store.
    void setSummaryLines(std::shared_ptr<const ToolSummaryLines> lines);
    // The store's announcement: only the rows that looked up a changed line are drawn again.
    void summaryLinesChanged(const ToolSummaryLineChanges &changes);
    void setWorktreeRoot(std::optional<QString> root);
    // Where links are opened; this machine's desktop unless set.
    void setDesktop(std::shared_ptr<DesktopIntegration> desktop);

    [[nodiscard]] ToolRowSettings settings() const { return m_settings; }
    [[nodiscard]] bool isExpanded(const QString &itemId, const QString &part = {}) const;
    Q_INVOKABLE void setExpanded(const QString &itemId, const QString &part, bool expanded);
    Q_INVOKABLE void toggle(const QString &itemId, const QString &part = {});
    // Opens http, https and mailto links only; false for anything else.
    Q_INVOKABLE bool openLink(const QString &url) const;

signals:
    void rowsChanged(const QStringList &itemIds);
    void revertAvailableChanged();
    // A row asked to start the agent's sign-in or to revert to a message.
    void loginRequested();
    void revertRequested(quint64 seq);

public:
    Q_INVOKABLE void requestLogin() { emit loginRequested(); }
    Q_INVOKABLE void requestRevert(qulonglong seq) { emit revertRequested(seq); }

private:
    // The summary lines a row's drawing looked up.
    struct SummaryReads
    {
        QStringList blockIDs;
        QList<quint64> familySignatures;
    };
    // The summary source seen by a row being built: it notes each line looked up.
    class RecordingLines final : public ToolSummaryLines
    {
    public:
        const ToolSummaryLines *source = nullptr;
        SummaryReads *reads = nullptr;
        [[nodiscard]] std::optional<QString> bashBlockLine(const QString &firstCallID) const override;
        [[nodiscard]] std::optional<QStringList> toolFamilyLines(quint64 signature) const override;
    };

    // A drawn row. Its map is kept while it is among the kKeptMaps asked for last (`kept`
    // then points at its place in m_keptOrder, most recent first).
    struct Memo
    {
        TranscriptItem item;
        quint64 generation = 0;
        bool authError = false;
        QStringList calls; // the tool calls drawn, for their lock lines
        QVariantMap row;
        std::optional<std::list<QString>::iterator> kept;
        SummaryReads reads;
    };

    [[nodiscard]] QVariantMap build(const TranscriptItem &item, const QString &id, bool *readsCache);
    [[nodiscard]] QVariantMap eventRow(const AgentEvent &event, const QString &id);
    [[nodiscard]] QVariantMap toolRow(const QString &id, const ToolCall &call, const std::optional<ToolResult> &result,
                                      bool finished, const TranscriptChildren &children, bool *readsCache);
    [[nodiscard]] QVariantMap toolCallRow(const QString &id, const QString &part, const ToolCall &call,
                                          const std::optional<ToolResult> &result, bool finished, bool inGroup,
                                          bool *readsCache);
    [[nodiscard]] QVariantMap groupRow(const TranscriptItem::ToolGroup &group, bool *readsCache);
    // The approval fields of a row drawing these calls: the most telling state among them.
    void insertApproval(QVariantMap &map, const QStringList &toolCallIDs) const;
    [[nodiscard]] ToolRowContext context() const;
    void readSettings();
    void invalidate(const QSet<QString> &ids);
    void keep(Memo &memo, const QString &id);
    void invalidateToolRows();
    void invalidateCacheReaders();
    void indexReads(const QString &id, const SummaryReads &reads);
    void unindexReads(const QString &id, const SummaryReads &reads);
    // The rows whose facts depend on the worktree root: tool rows and user bubbles.
    void invalidateRootReaders();
    [[nodiscard]] QSet<QString> drawnBubbles() const; // user bubbles whose drawing is memoized
    [[nodiscard]] std::optional<QString> openWorktreeRoot() const;
    // The list of a subagent's own rows, kept per card (key: "<item id>" or "<item id>/<part>")
    // and brought up to date in place whenever the card's item changes.
    [[nodiscard]] SubagentStream *stream(const QString &key, const TranscriptChildren &children);
    [[nodiscard]] QVariantMap subagentFacts(const QString &id, const QString &part, const ToolCall &call,
                                            const std::optional<ToolResult> &result,
                                            const TranscriptChildren &children);

    QPointer<AppStore> m_store;
    SettingsStore *m_settingsStore;
    std::shared_ptr<const ToolSummaryLines> m_summaryLines;
    mutable std::shared_ptr<DesktopIntegration> m_desktop;
    std::optional<std::optional<QString>> m_worktreeOverride;
    std::optional<QString> m_shownRoot; // the open chat's root the rows were drawn with
    ToolRowSettings m_settings;
    TranscriptProjection::LockLines m_lockLines;
    ToolApprovals m_approvals;
    bool m_inSubagent = false;
    bool m_revertAvailable = false;
    bool m_loginAvailable = true;
    quint64 m_generation = 1;
    QHash<QString, Memo> m_memo;
    std::list<QString> m_keptOrder; // ids of the rows whose maps are kept, most recent first
    QSet<QString> m_expanded; // "<item id>" or "<item id>/<part>"
    QSet<QString> m_toolRows;
    QSet<QString> m_cacheReaders;
    mutable RecordingLines m_recording;
    QHash<QString, QSet<QString>> m_blockReaders; // first call id -> rows that looked its line up
    QHash<quint64, QSet<QString>> m_familyReaders; // signature -> rows that looked its lines up
    QSet<QString> m_bubbleRows; // drawn as user bubbles, whether still memoized or not
    QHash<QString, QPointer<SubagentStream>> m_streams;
    QHash<QString, QVariantMap> m_replaced; // the maps of the rows being announced as changed
};

} // namespace kelvane

#pragma once

#include "AppStore/StoreValues.h"
#include "Domain/AgentEvent.h"
#include "Intelligence/Intelligence.h"
#include "Intelligence/ToolFamily.h"
#include "Intelligence/ToolSummaryScope.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace kelvane {

class ToolSummaryUnits;

// Tool-call summaries of the open chat, in memory only. A shell block is keyed by its first
// call's id, any other family of calls by its signature, one command by its call key. Groups
// already there when the chat was opened get the model-free lines at once and never a model
// request. toolSummaryCachesChanged announces every change of these.
class StoreToolSummaries final : public QObject
{
    Q_OBJECT

public:
    // What the summaries need of the store: the open chat as it is now.
    struct Host
    {
        std::function<const QList<AgentEvent> &()> transcript;
        // Raised by every replacement of the transcript, not by appended events.
        std::function<qint64()> transcriptVersion;
        std::function<std::optional<QString>()> worktree;
        // The provider at the time of asking: it may be replaced.
        std::function<std::shared_ptr<IntelligenceProviding>()> intelligence;
    };

    explicit StoreToolSummaries(Host host, QObject *parent = nullptr);
    ~StoreToolSummaries() override;

    [[nodiscard]] const QHash<quint64, QString> &bashCallSummaries() const { return m_bashCallSummaries; }
    [[nodiscard]] const QHash<QString, QString> &bashBlockLines() const { return m_bashBlockLines; }
    [[nodiscard]] const QHash<QString, quint64> &bashBlockInputs() const { return m_bashBlockInputs; }
    [[nodiscard]] const QSet<QString> &bashBlocksInFlight() const { return m_bashBlocksInFlight; }
    [[nodiscard]] const QHash<quint64, QStringList> &familySummaryLines() const { return m_familySummaryLines; }
    [[nodiscard]] const QSet<quint64> &familyLinesInFlight() const { return m_familyLinesInFlight; }
    [[nodiscard]] std::optional<QString> bashBlockLine(const QString &firstCallID) const;
    [[nodiscard]] std::optional<QStringList> toolFamilyLines(quint64 signature) const;
    [[nodiscard]] const QSet<quint64> &historicalToolGroupSignatures() const { return m_historicalToolGroupSignatures; }

    [[nodiscard]] bool summarizeToolCalls() const { return m_summarizeToolCalls; }
    void setSummarizeToolCalls(bool on);
    [[nodiscard]] ToolSummaryScope toolSummaryScope() const { return m_toolSummaryScope; }
    void setToolSummaryScope(ToolSummaryScope scope);

    // The groups already there when the chat was opened.
    void setHistoricalToolGroupSignatures(QSet<quint64> signatures);
    // Their model-free lines, at once.
    void seedHistoricalToolGroupLines(const QList<AgentEvent> &events, const std::optional<QString> &root);
    void clearToolSummaryCaches();
    // Asks for what the units changed since the last call want.
    void regenerateToolGroupSummaries() { refreshToolSummaries(false); }

signals:
    void historicalToolGroupSignaturesChanged();
    void toolSummaryCachesChanged();
    // Emitted before toolSummaryCachesChanged when lines a row draws changed.
    void toolSummaryLinesChanged(const kelvane::ToolSummaryLineChanges &changes);
    void summarizeToolCallsChanged();
    void toolSummaryScopeChanged();

private:
    // everyUnit: look at every unit, not only those changed since the last call.
    void refreshToolSummaries(bool everyUnit);
    void refreshToolSummariesPass(bool everyUnit);
    // Brings the units up to date with the open transcript; true when they were rebuilt.
    bool syncToolUnits();
    // callKeys: the family's calls' keys, in call order; signature: the family's.
    bool scheduleBashBlock(const ToolFamily &family, std::span<const quint64> callKeys,
                           const std::optional<QString> &root, const std::shared_ptr<IntelligenceProviding> &provider);
    bool scheduleToolFamily(const ToolFamily &family, quint64 signature, const std::optional<QString> &root,
                            const std::shared_ptr<IntelligenceProviding> &provider);
    static QCoro::Task<void> bashBlockTask(QPointer<StoreToolSummaries> store, QList<ToolCall> calls,
                                           std::optional<QString> root,
                                           std::shared_ptr<IntelligenceProviding> provider, QString blockID);
    // Looks at the unit holding the block again (and the units after it).
    void recheckBashBlock(const QString &blockID);
    // toolSummaryCachesChanged, once at the end of a refresh when one is running.
    void announceToolSummaryCaches();
    void emitToolSummaryCachesChanged();
    void setBashBlockLine(const QString &blockID, QString line);
    void setFamilyLines(quint64 signature, QStringList lines);
    static QCoro::Task<void> toolFamilyTask(QPointer<StoreToolSummaries> store, QList<ToolCall> calls,
                                            std::optional<QString> root,
                                            std::shared_ptr<IntelligenceProviding> provider, quint64 signature);
    [[nodiscard]] bool isCurrentBashBlock(const QString &id);
    [[nodiscard]] bool isCurrentToolFamily(quint64 signature);

    Host m_host;
    QHash<quint64, QString> m_bashCallSummaries;
    QHash<QString, QString> m_bashBlockLines;
    QHash<QString, quint64> m_bashBlockInputs;
    QSet<QString> m_bashBlocksInFlight;
    QHash<quint64, QStringList> m_familySummaryLines;
    QSet<quint64> m_familyLinesInFlight;
    QSet<quint64> m_historicalToolGroupSignatures;
    bool m_summarizeToolCalls = true;
    ToolSummaryScope m_toolSummaryScope = ToolSummaryScope::bashOnly;
    std::unique_ptr<ToolSummaryUnits> m_toolUnits;
    qint64 m_toolUnitsVersion = -1;        // the transcript version they were built from; -1: rebuild
    qsizetype m_toolUnitsFirstChanged = 0; // units from here on changed since they were last looked at
    bool m_refreshingToolSummaries = false;
    bool m_refreshToolSummariesAgain = false;
    bool m_refreshEveryUnitAgain = false;
    bool m_toolSummaryCachesUnannounced = false;
    ToolSummaryLineChanges m_toolSummaryLineChanges; // not yet announced
};

} // namespace kelvane

#pragma once

#include "Base/Timestamp.h"
#include "Coding/Coding.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QString>

#include <array>
#include <optional>

namespace kelvane {

// The impact level triage gives a to-do.
enum class TriageLevel { critical, high, medium, low };

template<>
struct EnumTraits<TriageLevel>
{
    static constexpr std::pair<TriageLevel, const char *> values[] = {
        {TriageLevel::critical, "critical"},
        {TriageLevel::high, "high"},
        {TriageLevel::medium, "medium"},
        {TriageLevel::low, "low"},
    };
};

inline size_t qHash(TriageLevel l, size_t seed = 0) { return ::qHash(static_cast<int>(l), seed); }

// Most severe first.
inline constexpr std::array<TriageLevel, 4> kTriageLevels{TriageLevel::critical, TriageLevel::high,
                                                          TriageLevel::medium, TriageLevel::low};

// "Critical" … "Low".
[[nodiscard]] QString plainLabel(TriageLevel level);
// "Max Impact", "High Impact", "Worthwhile", "Someday": the same levels in kinder words.
[[nodiscard]] QString encouragingLabel(TriageLevel level);
[[nodiscard]] QString triageLabel(TriageLevel level, bool encouraging);
// critical 3 … low 0.
[[nodiscard]] int severity(TriageLevel level);

// One to-do idea; identified by id.
struct Todo final
{
    TodoID id;
    QString text;
    std::optional<ProjectID> projectID; // absent for an unassigned idea
    TodoStatus status = TodoStatus::open;
    std::optional<SessionID> dispatchedSessionID; // the chat started from it
    // Absent: not summarised yet. Empty: the text is its own summary, never asked for again.
    std::optional<QString> summary;
    std::optional<TriageLevel> triageLevel;
    std::optional<qint64> triageRank;
    std::optional<QString> triageReason;
    Timestamp createdAt;
    Timestamp updatedAt;

    friend bool operator==(const Todo &, const Todo &) = default;

    // Optional fields are left out when absent; a missing optional key reads as absent.
    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static Todo decode(const Decoder &decoder);
};

// One section of the to-do list: a project's open to-dos, or those without a project
// (empty id, no project, named "Unassigned"). Identified by id.
class TodoGroup final
{
public:
    TodoGroup(QString id, std::optional<ProjectID> projectID, QString projectName, QList<Todo> todos, QString summary)
        : todos(std::move(todos))
        , summary(std::move(summary))
        , m_id(std::move(id))
        , m_projectID(std::move(projectID))
        , m_projectName(std::move(projectName))
    {
    }

    [[nodiscard]] const QString &id() const { return m_id; }
    [[nodiscard]] const std::optional<ProjectID> &projectID() const { return m_projectID; }
    [[nodiscard]] const QString &projectName() const { return m_projectName; }

    QList<Todo> todos; // in display order
    QString summary;   // the generated digest; empty while none is stored

    friend bool operator==(const TodoGroup &, const TodoGroup &) = default;

private:
    QString m_id;
    std::optional<ProjectID> m_projectID;
    QString m_projectName;
};

} // namespace kelvane

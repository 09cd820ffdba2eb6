#pragma once

#include "Coding/Coding.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <variant>

namespace kelvane {

// What the conflict arbitration decided about an agent's task or edit.
enum class ConflictResolution { noConflict, deferred, cancelled, proceed };

template<>
struct EnumTraits<ConflictResolution>
{
    static constexpr std::pair<ConflictResolution, const char *> values[] = {
        {ConflictResolution::noConflict, "noConflict"},
        {ConflictResolution::deferred, "deferred"},
        {ConflictResolution::cancelled, "cancelled"},
        {ConflictResolution::proceed, "proceed"},
    };
};

inline size_t qHash(ConflictResolution r, size_t seed = 0)
{
    return ::qHash(static_cast<int>(r), seed);
}

// The answer to an edit's arbitration; refreshNotice tells the agent to re-read a file that
// changed on disk while it waited for the lock.
struct ArbitrationOutcome final
{
    ConflictResolution resolution = ConflictResolution::noConflict;
    std::optional<QString> refreshNotice;

    friend bool operator==(const ArbitrationOutcome &, const ArbitrationOutcome &) = default;
};

// A host command of another chat that a new host command collides with.
struct HostCommandConflict final
{
    QString sessionID;
    QString sessionTitle;
    QString command;
    QString reason;

    friend bool operator==(const HostCommandConflict &, const HostCommandConflict &) = default;
};

// Whether a host command may start: clear, or the running commands it conflicts with.
class HostCommandClearance final
{
public:
    struct Clear
    {
        quint64 token = 0; // names the registered command to endHostCommand; 0: none registered
        friend bool operator==(const Clear &, const Clear &) = default;
    };
    struct Conflict
    {
        QList<HostCommandConflict> conflicts;
        friend bool operator==(const Conflict &, const Conflict &) = default;
    };
    using Value = std::variant<Clear, Conflict>;

    HostCommandClearance() : m_value(Clear{}) {}
    HostCommandClearance(Value value) : m_value(std::move(value)) {}
    template<class T>
        requires std::is_constructible_v<Value, T>
    HostCommandClearance(T value) : m_value(std::move(value)) {}

    [[nodiscard]] static HostCommandClearance clear(quint64 token = 0) { return Clear{token}; }
    [[nodiscard]] static HostCommandClearance conflict(QList<HostCommandConflict> conflicts)
    {
        return Conflict{std::move(conflicts)};
    }

    [[nodiscard]] bool isClear() const { return std::holds_alternative<Clear>(m_value); }
    // The registration a clear answer made; 0 for a conflict or when nothing was registered.
    [[nodiscard]] quint64 token() const
    {
        if (const auto *c = std::get_if<Clear>(&m_value))
            return c->token;
        return 0;
    }
    [[nodiscard]] const Value &value() const { return m_value; }
    // The conflicting commands; empty when clear.
    [[nodiscard]] QList<HostCommandConflict> conflicts() const
    {
        if (const auto *c = std::get_if<Conflict>(&m_value))
            return c->conflicts;
        return {};
    }

    friend bool operator==(const HostCommandClearance &, const HostCommandClearance &) = default;

private:
    Value m_value;
};

} // namespace kelvane

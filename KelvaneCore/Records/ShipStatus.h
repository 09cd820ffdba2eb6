#pragma once

// A chat's state in the autoship merge queue. Kept in memory only.

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

class ShipStatus final
{
public:
    enum class Kind { queued, merging, merged, conflicted, failed, skipped, waiting };

    // position: how many requests of the same target stand ahead, the one being merged included.
    [[nodiscard]] static ShipStatus queued(qint64 position) { return ShipStatus(Kind::queued, position, {}, {}); }
    [[nodiscard]] static ShipStatus merging() { return ShipStatus(Kind::merging, 0, {}, {}); }
    // commit is empty when the merge was recorded, not performed, by the queue.
    [[nodiscard]] static ShipStatus merged(QString commit)
    {
        return ShipStatus(Kind::merged, 0, std::move(commit), {});
    }
    [[nodiscard]] static ShipStatus conflicted(QStringList paths)
    {
        return ShipStatus(Kind::conflicted, 0, {}, std::move(paths));
    }
    [[nodiscard]] static ShipStatus failed(QString reason)
    {
        return ShipStatus(Kind::failed, 0, std::move(reason), {});
    }
    [[nodiscard]] static ShipStatus skipped(QString reason)
    {
        return ShipStatus(Kind::skipped, 0, std::move(reason), {});
    }

    // The target's checkout holds uncommitted changes of the user's in files the merge changes:
    // nothing was merged and the chat stays armed. reason names them and the checkout.
    [[nodiscard]] static ShipStatus waiting(QString reason)
    {
        return ShipStatus(Kind::waiting, 0, std::move(reason), {});
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] qint64 position() const { return m_position; }       // queued
    [[nodiscard]] const QString &commit() const { return m_text; }     // merged
    [[nodiscard]] const QString &reason() const { return m_text; }     // failed, skipped, waiting
    [[nodiscard]] const QStringList &paths() const { return m_paths; } // conflicted

    // For log lines: the case name, its payload in parentheses, texts quoted as error payloads are.
    [[nodiscard]] QString textForm() const;

    friend bool operator==(const ShipStatus &, const ShipStatus &) = default;

private:
    ShipStatus(Kind kind, qint64 position, QString text, QStringList paths)
        : m_kind(kind)
        , m_position(position)
        , m_text(std::move(text))
        , m_paths(std::move(paths))
    {
    }

    Kind m_kind;
    qint64 m_position;
    QString m_text;
    QStringList m_paths;
};

} // namespace kelvane

#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

// What bringing a chat up to date for newly granted paths reports to the lock manager.
class LockUpdateResult final
{
public:
    enum class Kind { changed, conflicted, clean };

    // Repository-relative paths the update changed, and one patch text of the changes.
    [[nodiscard]] static LockUpdateResult changed(QStringList files, QString diff)
    {
        return LockUpdateResult(Kind::changed, std::move(files), std::move(diff));
    }
    [[nodiscard]] static LockUpdateResult conflicted(QStringList paths)
    {
        return LockUpdateResult(Kind::conflicted, std::move(paths), {});
    }
    [[nodiscard]] static LockUpdateResult clean() { return LockUpdateResult(Kind::clean, {}, {}); }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The changed paths (changed) or the conflicted ones (conflicted); empty for clean.
    [[nodiscard]] const QStringList &files() const { return m_files; }
    // Meaningful for changed only.
    [[nodiscard]] const QString &diff() const { return m_diff; }

    friend bool operator==(const LockUpdateResult &, const LockUpdateResult &) = default;

private:
    LockUpdateResult(Kind kind, QStringList files, QString diff)
        : m_kind(kind), m_files(std::move(files)), m_diff(std::move(diff))
    {
    }
    Kind m_kind;
    QStringList m_files;
    QString m_diff;
};

} // namespace kelvane

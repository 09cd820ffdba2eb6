#pragma once

#include <QtCore/QString>

#include <QCoro/QCoroTask>

namespace kelvane {

// One integration at a time per checkout, whoever integrates: the merge queue, the toolbar's
// merge and the trunk's fast-forward each hold the gate of the checkout they write to while
// they work there. Checkouts are told apart by their resolved path. Main thread only; waiters
// get the gate in arrival order.
class CheckoutGate final
{
public:
    // Releases the gate when it goes; moved-from holds release nothing.
    class Hold final
    {
    public:
        Hold() = default;
        explicit Hold(QString key)
            : m_key(std::move(key))
        {
        }
        Hold(Hold &&other) noexcept
            : m_key(std::exchange(other.m_key, QString()))
        {
        }
        Hold &operator=(Hold &&other) noexcept;
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
        ~Hold() { release(); }

        [[nodiscard]] const QString &key() const { return m_key; }
        void release();

    private:
        QString m_key;
    };

    [[nodiscard]] static QCoro::Task<Hold> acquire(QString checkout);
    [[nodiscard]] static bool isHeld(const QString &checkout);
    // The path the gate of a checkout is kept under.
    [[nodiscard]] static QString keyFor(const QString &checkout);
};

} // namespace kelvane

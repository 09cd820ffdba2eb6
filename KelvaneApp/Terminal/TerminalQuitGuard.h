#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

class TerminalSessionPool;

// Closing the window ends every shell: while one runs a job (a dev server, a half-done sign-in)
// the window asks first, and closes only on Quit.
class TerminalQuitGuard final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")
    Q_PROPERTY(bool asking READ asking NOTIFY askingChanged)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString message READ message NOTIFY askingChanged)

public:
    explicit TerminalQuitGuard(TerminalSessionPool *pool, QObject *parent = nullptr);

    [[nodiscard]] bool asking() const { return m_asking; }
    [[nodiscard]] static QString title() { return QStringLiteral("Quit while a job runs?"); }
    [[nodiscard]] QString message() const { return messageFor(m_jobs); }
    [[nodiscard]] static QString messageFor(int jobs);

    // The window is about to close: true when it may; otherwise the question goes up.
    Q_INVOKABLE bool mayClose();
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void cancel();

signals:
    void askingChanged();
    // Quit was chosen: the window closes now, without asking again.
    void closeConfirmed();

private:
    void setAsking(bool asking);

    QPointer<TerminalSessionPool> m_pool;
    bool m_asking = false;
    bool m_confirmed = false;
    int m_jobs = 0;
};

} // namespace kelvane

#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace kelvane {

// Whoever may hold work on the selected file: asked before the selection moves on.
class SelectionGuard
{
public:
    virtual ~SelectionGuard() = default;
    // Calls `decided` with true when the selection may move to `next`, now or after asking the
    // user, and with false when it stays.
    virtual void confirmLeave(const QString &next, std::function<void(bool)> decided) = 0;
};

// The window's selected file: an absolute path, empty when none. The explorers choose files
// here and the editor shows what is selected. Observers hear only of real changes.
class FileSelectionStore final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")
    Q_PROPERTY(QString selected READ selected NOTIFY selectedChanged)

public:
    // Made with its owner only (QML cannot make one).
    explicit FileSelectionStore(QObject *parent) : QObject(parent) {}

    [[nodiscard]] const QString &selected() const { return m_selected; }
    // Assigns without asking: the window clears it when another chat opens.
    void setSelected(const QString &path);
    // Moves to `path` once the guard agrees; `done` hears whether it moved (or was there already).
    void choose(const QString &path, std::function<void(bool)> done = {});
    void setGuard(SelectionGuard *guard) { m_guard = guard; }

signals:
    void selectedChanged();

private:
    QString m_selected;
    SelectionGuard *m_guard = nullptr;
    quint64 m_generation = 0;
};

} // namespace kelvane

/*
 * Declares the model behind the conflict sheet and the list model for the chats it names. The
 * sheet model keeps a copy of the pending prompt, from which presented, headline and task are
 * read, and an answered flag that locks the buttons after a press. Prompt data flows in through
 * follow() and out through choose(). The labels are fixed texts, exposed as constant properties.
 */
#pragma once

#include "AppStore/KeyedListModel.h"
#include "Conflicts/ConflictPrompt.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

class PendingConflict;

// The overlapping chats of a conflict prompt, keyed by chat id.
class ConflictMatchListModel final : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the conflict sheet")

public:
    // Starts above Qt::UserRole so that the numbers do not collide with Qt's own roles such as
    // DisplayRole, which data() also answers with the title.
    enum Role { TitleRole = Qt::UserRole + 1, ReasonRole };
    explicit ConflictMatchListModel(QObject *parent) : KeyedListModel(parent) {}
    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    void setMatches(const QList<ConflictMatch> &matches);

private:
    QList<ConflictMatch> m_matches;
};

// The conflict sheet: up exactly while the store holds a prompt. One press answers the prompt
// it was pressed for; the buttons stay disabled until another prompt arrives.
class ConflictSheetModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(bool presented READ presented NOTIFY promptChanged)
    Q_PROPERTY(bool answered READ answered NOTIFY answeredChanged)
    Q_PROPERTY(QString headline READ headline NOTIFY promptChanged)
    Q_PROPERTY(QString task READ task NOTIFY promptChanged)
    Q_PROPERTY(kelvane::ConflictMatchListModel *matches READ matches CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString taskLabel READ taskLabel CONSTANT)
    Q_PROPERTY(QString matchesLabel READ matchesLabel CONSTANT)
    Q_PROPERTY(QString note READ note CONSTANT)
    Q_PROPERTY(QString cancelLabel READ cancelLabel CONSTANT)
    Q_PROPERTY(QString proceedLabel READ proceedLabel CONSTANT)
    Q_PROPERTY(QString waitLabel READ waitLabel CONSTANT)
    Q_PROPERTY(QString deferLabel READ deferLabel CONSTANT)

public:
    // The numbers the sheet's buttons send.
    enum Choice { Defer, Cancel, Proceed, WaitForAccess };
    // The values double as positions in the table that choose() indexes, so they must run from 0
    // without gaps and in that table's order.
    Q_ENUM(Choice)

    explicit ConflictSheetModel(PendingConflict &pending, QObject *parent = nullptr);

    [[nodiscard]] bool presented() const { return m_prompt.has_value(); }
    // Goes back to false when a prompt with another id arrives or the prompt goes away, not when
    // the same prompt is announced again.
    [[nodiscard]] bool answered() const { return m_answered; }
    [[nodiscard]] QString headline() const;
    // Empty while there is no prompt, like headline().
    [[nodiscard]] QString task() const { return m_prompt ? m_prompt->task : QString(); }
    // The same object for the model's whole life, which is why the property can be CONSTANT; new
    // prompts change its rows instead.
    [[nodiscard]] ConflictMatchListModel *matches() const { return m_matches; }
    [[nodiscard]] static QString headline(const QString &sessionTitle);

    [[nodiscard]] static QString title() { return QStringLiteral("Possible conflict"); }
    [[nodiscard]] static QString taskLabel() { return QStringLiteral("Task"); }
    [[nodiscard]] static QString matchesLabel() { return QStringLiteral("Conflicts with"); }
    [[nodiscard]] static QString note();
    [[nodiscard]] static QString cancelLabel() { return QStringLiteral("Cancel Task"); }
    [[nodiscard]] static QString proceedLabel() { return QStringLiteral("Proceed Anyway"); }
    [[nodiscard]] static QString waitLabel() { return QStringLiteral("Wait for Access"); }
    [[nodiscard]] static QString deferLabel() { return QStringLiteral("Add to To-Do"); }

    // Sends the choice for the prompt shown; nothing after the first press for it.
    Q_INVOKABLE void choose(int choice);

signals:
    // Emitted on every follow(), even if the prompt is the same one, so a handler must not take it
    // as the sign of a new prompt.
    void promptChanged();
    void answeredChanged();

private:
    // Brings the copy, the match rows and the answered flag in line with the store's current
    // prompt.
    void follow();

    // Held by reference and used without a check, so it must outlive this model.
    PendingConflict &m_pending;
    // A copy of the prompt on show; its id is what choose() answers and what follow() compares
    // with the next one.
    std::optional<ConflictPrompt> m_prompt;
    bool m_answered = false;
    // Created with this model as its parent, which deletes it.
    ConflictMatchListModel *m_matches = nullptr;
};

} // namespace kelvane

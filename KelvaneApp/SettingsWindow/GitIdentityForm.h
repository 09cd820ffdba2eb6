#pragma once

#include "Git/GitIdentity.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

namespace kelvane {

// The Git tab's name and email: what git reads, edited as drafts and saved to the user's
// global git configuration, after which the fields show what git reads again.
class GitIdentityForm final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the Git tab")

    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    // Under the fields: what is missing, a line break that cannot be saved, or why a save failed.
    Q_PROPERTY(QString problem READ problem NOTIFY changed)
    Q_PROPERTY(QString caption READ caption CONSTANT)

public:
    explicit GitIdentityForm(GitRunner git, QObject *parent = nullptr);
    ~GitIdentityForm() override;

    [[nodiscard]] static QString caption();
    [[nodiscard]] static QString missingText();
    [[nodiscard]] static QString lineBreakText();

    [[nodiscard]] const QString &name() const { return m_draft.name; }
    void setName(const QString &text);
    [[nodiscard]] const QString &email() const { return m_draft.email; }
    void setEmail(const QString &text);
    // The drafts, trimmed, differ from what git read, hold no line break, and nothing runs.
    [[nodiscard]] bool canSave() const;
    [[nodiscard]] QString problem() const;
    [[nodiscard]] bool busy() const { return m_busy; }
    [[nodiscard]] const GitIdentity &stored() const { return m_read; }

    // Reads what git has; the drafts become those values.
    Q_INVOKABLE void reload();
    Q_INVOKABLE void save();

signals:
    void changed();
    // A read or a save has ended.
    void settled();

private:
    [[nodiscard]] GitIdentity trimmedDraft() const;
    [[nodiscard]] bool hasLineBreak() const;
    static QCoro::Task<void> runReload(QPointer<GitIdentityForm> self, GitRunner git, quint64 generation);
    static QCoro::Task<void> runSave(QPointer<GitIdentityForm> self, GitRunner git, GitIdentity identity);

    GitRunner m_git;
    GitIdentity m_read;
    GitIdentity m_draft;
    bool m_loaded = false;
    bool m_busy = false;
    QString m_failure;
    quint64 m_generation = 0;
};

} // namespace kelvane

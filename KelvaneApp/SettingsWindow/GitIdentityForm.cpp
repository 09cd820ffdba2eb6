#include "SettingsWindow/GitIdentityForm.h"

#include "Base/Error.h"

namespace kelvane {

GitIdentityForm::GitIdentityForm(GitRunner git, QObject *parent)
    : QObject(parent)
    , m_git(std::move(git))
{
}

GitIdentityForm::~GitIdentityForm() = default;

QString GitIdentityForm::caption()
{
    return QStringLiteral("The commits of Squash & merge and Merge commit are made under this name. Saved to "
                          "your global git configuration (git config --global), which git in a terminal reads too.");
}

QString GitIdentityForm::missingText()
{
    return QStringLiteral("Git doesn\u2019t know your name and email yet: merging a chat needs both.");
}

QString GitIdentityForm::lineBreakText()
{
    return QStringLiteral("A name or email can\u2019t hold a line break.");
}

void GitIdentityForm::setName(const QString &text)
{
    if (text == m_draft.name)
        return;
    m_draft.name = text;
    m_failure.clear();
    emit changed();
}

void GitIdentityForm::setEmail(const QString &text)
{
    if (text == m_draft.email)
        return;
    m_draft.email = text;
    m_failure.clear();
    emit changed();
}

GitIdentity GitIdentityForm::trimmedDraft() const
{
    return {m_draft.name.trimmed(), m_draft.email.trimmed()};
}

bool GitIdentityForm::hasLineBreak() const
{
    const auto broken = [](const QString &text) {
        return text.contains(u'\n') || text.contains(u'\r');
    };
    const GitIdentity trimmed = trimmedDraft();
    return broken(trimmed.name) || broken(trimmed.email);
}

bool GitIdentityForm::canSave() const
{
    return m_loaded && !m_busy && !hasLineBreak() && trimmedDraft() != m_read;
}

QString GitIdentityForm::problem() const
{
    if (!m_failure.isEmpty())
        return m_failure;
    if (hasLineBreak())
        return lineBreakText();
    if (m_loaded && !m_read.isComplete())
        return missingText();
    return {};
}

void GitIdentityForm::reload()
{
    runReload(QPointer<GitIdentityForm>(this), m_git, ++m_generation);
}

void GitIdentityForm::save()
{
    if (!canSave())
        return;
    m_busy = true;
    m_failure.clear();
    emit changed();
    runSave(QPointer<GitIdentityForm>(this), m_git, trimmedDraft());
}

QCoro::Task<void> GitIdentityForm::runReload(QPointer<GitIdentityForm> self, GitRunner git, quint64 generation)
{
    GitIdentity read;
    try {
        read = co_await GitIdentity::read(git);
    } catch (...) {
        // git that cannot start knows no identity.
    }
    // A later read, or a save, has the last word.
    if (!self || self->m_generation != generation)
        co_return;
    self->m_read = read;
    self->m_draft = std::move(read);
    self->m_loaded = true;
    emit self->changed();
    emit self->settled();
}

QCoro::Task<void> GitIdentityForm::runSave(QPointer<GitIdentityForm> self, GitRunner git, GitIdentity identity)
{
    QString failure;
    try {
        co_await GitIdentity::writeGlobal(git, identity);
    } catch (...) {
        failure = QStringLiteral("Couldn\u2019t save: ") + describe(std::current_exception());
    }
    GitIdentity read;
    try {
        read = co_await GitIdentity::read(git);
    } catch (...) {
    }
    if (!self)
        co_return;
    ++self->m_generation;
    self->m_busy = false;
    self->m_read = read;
    // A failed save keeps what was typed, to try again.
    if (failure.isEmpty())
        self->m_draft = std::move(read);
    self->m_failure = failure;
    self->m_loaded = true;
    emit self->changed();
    emit self->settled();
}

} // namespace kelvane

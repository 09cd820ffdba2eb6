#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <utility>

namespace kelvane {

// What an integration into a user's checkout has done so far, written before each step, so
// that a launch after a crash can undo it or finish it and put the user's work back.
struct IntegrationJournal final
{
    enum class Step {
        stashing,   // the user's changes are being set aside
        merging,    // the merge or squash runs in the checkout
        committing, // the squash commit is being made
        restoring,  // the integration is done; the user's changes are being put back
    };

    QString checkout;    // where it integrates
    QString branch;      // the branch checked out there, the target
    QString head;        // the checkout's commit before
    QString stashBefore; // refs/stash before the push; empty when there was none
    QString stash;       // the commit of the stash it made; empty while none is known
    QString chatBranch;
    Step step = Step::stashing;

    friend bool operator==(const IntegrationJournal &, const IntegrationJournal &) = default;

    // <data folder>/integration-journals
    [[nodiscard]] static QString directory();
    [[nodiscard]] static QString pathFor(const QString &checkout);
    // Every journal on disk, by file; a file that does not parse is left out.
    [[nodiscard]] static QList<std::pair<QString, IntegrationJournal>> all();
    [[nodiscard]] static std::optional<IntegrationJournal> read(const QString &path);

    // Written atomically; false when it could not be written.
    [[nodiscard]] bool save() const;
    void remove() const;
};

} // namespace kelvane

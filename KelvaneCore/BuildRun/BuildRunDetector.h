#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// A build or run command proposed for a folder, and the manifest it came from.
struct BuildRunCommand final
{
    enum class Kind { build, run };

    Kind kind = Kind::build;
    QString label;   // what the user sees (menu entry, tooltip, console title)
    QString command; // the command line handed to the user's shell
    QString source;  // the manifest's file name

    // "<source>|<kind>|<command>"
    [[nodiscard]] QString id() const;

    friend bool operator==(const BuildRunCommand &, const BuildRunCommand &) = default;
};

[[nodiscard]] QString rawValue(BuildRunCommand::Kind kind);

// Proposes a folder's build and run commands from the manifests it knows by name. Manifests are
// read as data only: nothing is run, and a manifest that is missing, unreadable or malformed
// contributes nothing instead of failing.
namespace BuildRunDetector {

// Blocking file reads: call it off the main thread.
[[nodiscard]] QList<BuildRunCommand> detect(const QString &folder);

// The rule names of a Makefile in order of first appearance: recipe lines, comments, variable
// assignments, special targets (".X"), pattern rules ("%") and variable references ("$") skipped.
[[nodiscard]] QStringList makeTargets(const QString &text);
// The names of package.json's "scripts" object, sorted; empty for anything else.
[[nodiscard]] QStringList npmScripts(const QByteArray &json);
// Run words win over build words; "all" builds; anything else is no command.
[[nodiscard]] std::optional<BuildRunCommand::Kind> classify(const QString &name);
// The first entry of every distinct command line, builds before runs, order kept within each.
[[nodiscard]] QList<BuildRunCommand> dedupe(const QList<BuildRunCommand> &commands);

} // namespace BuildRunDetector
} // namespace kelvane

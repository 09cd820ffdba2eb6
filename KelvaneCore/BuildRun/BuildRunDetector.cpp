/*
 * Turns the manifests found in a folder into a list of proposed build and run commands. detect
 * takes the make file first, then package.json, then a table of fixed manifests. Target and script
 * names pass through classify, which drops those that suggest neither building nor running, while
 * table rows supply their commands directly. All proposals land in one list, and its order decides
 * which entry dedupe keeps when command lines coincide. The functions share no mutable state.
 */
#include "BuildRunDetector.h"

#include "Base/TextRules.h"
#include "Util/ContainedFile.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>
#include <QtCore/QStringDecoder>

#include <algorithm>

namespace kelvane {

namespace {

constexpr const char *kRunWords[] = {"run", "start", "serve", "dev", "watch", "preview", "launch"};
constexpr const char *kBuildWords[] = {"build", "compile", "dist", "bundle", "release", "package", "make"};

// Manifests whose presence alone proposes a fixed build and run command; an empty run command
// means the manifest names no program to run.
struct FixedManifest
{
    const char *file;
    const char *buildLabel;
    const char *buildCommand;
    const char *runLabel;
    const char *runCommand;
};

// Rows are tried in this order, which is also the order of their proposals. A label may be shorter
// than its command: the CMake label omits the configure step, which has to come first so that
// there is a build tree to build.
constexpr FixedManifest kFixedManifests[] = {
    {"Package.swift", "swift build", "swift build", "swift run", "swift run"},
    {"Cargo.toml", "cargo build", "cargo build", "cargo run", "cargo run"},
    {"go.mod", "go build", "go build ./...", "go run", "go run ."},
    {"CMakeLists.txt", "cmake --build build", "cmake -S . -B build && cmake --build build", "", ""},
    {"pyproject.toml", "python3 -m build", "python3 -m build", "", ""},
};

// Tests presence only. A folder of that name passes too, so callers that need the content must
// still handle a failed read.
bool manifestExists(const QDir &folder, const QString &name)
{
    return QFileInfo::exists(folder.filePath(name));
}

// Larger manifests are not read.
constexpr qint64 kLargestManifestBytes = 4 * 1024 * 1024;

// The whole file as text; nothing when it cannot be read or is not valid UTF-8. The agent
// writes the folder: only a regular file at that very name is read, never a link's target or
// a FIFO that would hold the read.
std::optional<QString> readManifestText(const QDir &folder, const QString &name)
{
    const Result<QByteArray> read = ContainedFile::read(folder.absolutePath(), folder.absoluteFilePath(name),
                                                        kLargestManifestBytes);
    if (!read)
        return std::nullopt;
    const QByteArray &bytes = *read;
    // Stateless makes a multi-byte sequence cut off at the end of the data an error, instead of
    // being held back for a next chunk.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The explicit QString type forces the decoding here. decode() returns a lazy object, so with
    // auto the error check below would run before anything was decoded.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

QString rawValue(BuildRunCommand::Kind kind)
{
    return kind == BuildRunCommand::Kind::run ? QStringLiteral("run") : QStringLiteral("build");
}

QString BuildRunCommand::id() const
{
    return source + QLatin1Char('|') + rawValue(kind) + QLatin1Char('|') + command;
}

namespace BuildRunDetector {

QStringList makeTargets(const QString &text)
{
    QStringList names;
    QSet<QString> seen;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        // Tested on the raw line, because trimming would remove the tab that marks a recipe.
        if (raw.startsWith(QLatin1Char('\t')))
            continue; // a recipe line
        const QString line = TextRules::trimmedWhiteSpace(raw);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const QString targets = TextRules::trimmedWhiteSpace(line.left(colon));
        if (targets.contains(QLatin1Char('=')))
            continue; // an assignment whose value holds a colon
        // One rule line can name several targets: "build test: deps" yields build and test, and
        // what follows the colon is ignored.
        for (const QString &name : targets.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('%')) || name.contains(QLatin1Char('$')))
                continue;
            // The set answers whether a name was seen, while the list keeps the order. A target
            // that appears in several rules is listed once, at its first place.
            if (seen.contains(name))
                continue;
            seen.insert(name);
            names << name;
        }
    }
    return names;
}

QStringList npmScripts(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    const QJsonValue scripts = document.object().value(QLatin1String("scripts"));
    // A missing "scripts" key gives an undefined value, so this one check covers both an absent
    // entry and one of the wrong type.
    if (!scripts.isObject())
        return {};
    QStringList names = scripts.toObject().keys();
    // Code-point order: QString's operator< compares UTF-16 units, which differs only past the
    // basic plane; compare the UCS-4 forms so that every name sorts by its characters.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return a.toUcs4() < b.toUcs4();
    });
    return names;
}

// Matches words anywhere in the lower-cased name, run words first: "build-and-run" is a run
// command, "rebuild" a build command, and "test" gives nothing.
std::optional<BuildRunCommand::Kind> classify(const QString &name)
{
    const QString lower = name.toLower();
    for (const char *word : kRunWords) {
        if (lower.contains(QLatin1String(word)))
            return BuildRunCommand::Kind::run;
    }
    for (const char *word : kBuildWords) {
        if (lower.contains(QLatin1String(word)))
            return BuildRunCommand::Kind::build;
    }
    // Compared with the whole name, since as a substring "all" would also match "install".
    if (lower == QLatin1String("all"))
        return BuildRunCommand::Kind::build;
    return std::nullopt;
}

// Only the command text decides what is a duplicate; label, source and kind do not count. For
// example, run "npm start", build "make build", run "npm start" becomes "make build", "npm start".
QList<BuildRunCommand> dedupe(const QList<BuildRunCommand> &commands)
{
    QSet<QString> seen;
    QList<BuildRunCommand> builds;
    QList<BuildRunCommand> runs;
    for (const BuildRunCommand &command : commands) {
        if (seen.contains(command.command))
            continue;
        seen.insert(command.command);
        (command.kind == BuildRunCommand::Kind::build ? builds : runs) << command;
    }
    return builds + runs;
}

// Collects proposals manifest by manifest. A manifest that yields nothing does not stop the later
// ones from being looked at.
QList<BuildRunCommand> detect(const QString &folderPath)
{
    const QDir folder(folderPath);
    QList<BuildRunCommand> found;

    for (const char *candidate : {"Makefile", "makefile", "GNUmakefile"}) {
        const QString file = QString::fromLatin1(candidate);
        if (!manifestExists(folder, file))
            continue;
        if (const std::optional<QString> text = readManifestText(folder, file)) {
            for (const QString &name : makeTargets(*text)) {
                if (const auto kind = classify(name)) {
                    const QString line = QStringLiteral("make ") + name;
                    found << BuildRunCommand{*kind, line, line, file};
                }
            }
        }
        // Reached even when the file could not be read or gave no usable target, so a later
        // spelling is not tried as a fallback.
        break; // the first Makefile that exists is the only one looked at
    }

    const QString packageJSON = QStringLiteral("package.json");
    if (manifestExists(folder, packageJSON)) {
        if (const std::optional<QString> text = readManifestText(folder, packageJSON)) {
            // The text was already checked to be valid UTF-8, so converting it back gives the
            // parser well-formed input.
            for (const QString &name : npmScripts(text->toUtf8())) {
                if (const auto kind = classify(name)) {
                    // npm accepts "start" without "run". Only that exact name gets the short form:
                    // "dev" becomes "npm run dev", and "start:web" becomes "npm run start:web".
                    const QString line = name == QLatin1String("start") ? QStringLiteral("npm start")
                                                                        : QStringLiteral("npm run ") + name;
                    found << BuildRunCommand{*kind, line, line, packageJSON};
                }
            }
        }
    }

    // There is no break here, unlike in the make file loop: a folder holding both Cargo.toml and
    // CMakeLists.txt gets proposals from both.
    for (const FixedManifest &manifest : kFixedManifests) {
        const QString file = QString::fromLatin1(manifest.file);
        if (!manifestExists(folder, file))
            continue;
        found << BuildRunCommand{BuildRunCommand::Kind::build, QString::fromLatin1(manifest.buildLabel),
                                 QString::fromLatin1(manifest.buildCommand), file};
        // Looks at the first character, which is the terminator when the run command is empty;
        // such a row adds its build entry alone.
        if (*manifest.runCommand)
            found << BuildRunCommand{BuildRunCommand::Kind::run, QString::fromLatin1(manifest.runLabel),
                                     QString::fromLatin1(manifest.runCommand), file};
    }
    // Moves builds ahead of runs across all manifests, so a Cargo build comes before an npm run
    // script although package.json was read earlier.
    return dedupe(found);
}

} // namespace BuildRunDetector
} // namespace kelvane

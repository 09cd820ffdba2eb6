/*
 * Stores the progress of a project move as a JSON file named after the project id, and reads such
 * files back. save() rewrites the whole file at the path that pathFor() derives, and remove()
 * deletes that same path, so both depend on projectID staying unchanged. all() lists the folder
 * and passes each file to read(), which returns a journal only when the fields needed to identify
 * the move are there.
 */
#include "MoveJournal.h"

#include "Projects/MoveLog.h"
#include "Util/AtomicFile.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace kelvane {

namespace {

QString journalStepName(MoveJournal::Step step)
{
    switch (step) {
    case MoveJournal::Step::copying: return QStringLiteral("copying");
    case MoveJournal::Step::placing: return QStringLiteral("placing");
    case MoveJournal::Step::placed: return QStringLiteral("placed");
    }
    return QStringLiteral("copying");
}

// Compares against journalStepName(), so the two directions cannot drift apart. A new step must be
// added to this list as well: without it the step would be saved, but read() would then reject the
// whole journal.
std::optional<MoveJournal::Step> journalStepFrom(const QString &name)
{
    for (const auto step : {MoveJournal::Step::copying, MoveJournal::Step::placing, MoveJournal::Step::placed}) {
        if (journalStepName(step) == name)
            return step;
    }
    return std::nullopt;
}

QJsonValue journalText(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// A missing key and a JSON null both give no value, while an empty text stays an empty text, so a
// chat without a worktree path differs from one whose path is "".
std::optional<QString> journalTextOrNone(const QJsonValue &value)
{
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

} // namespace

QString MoveJournal::directory()
{
    return FilePaths::appendingComponent(MoveDiagnostics::supportDirectory(), QStringLiteral("move-journals"));
}

QString MoveJournal::pathFor(const ProjectID &id)
{
    // The id is ours (a UUID), but it names a file: keep only what a file name may hold.
    QString name;
    // Dots and slashes become "_", so an id cannot lead out of the folder: "../x" gives
    // "___x.json".
    for (const QChar c : id.rawValue())
        name.append(c.isLetterOrNumber() || c == u'-' ? c : QChar(u'_'));
    return FilePaths::appendingComponent(directory(), name + QStringLiteral(".json"));
}

QList<std::pair<QString, MoveJournal>> MoveJournal::all()
{
    QList<std::pair<QString, MoveJournal>> found;
    const QDir dir(directory());
    for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        const QString path = dir.filePath(name);
        // A rejected file is skipped but stays on disk, and the others are still returned.
        if (std::optional<MoveJournal> journal = read(path))
            found.append({path, std::move(*journal)});
    }
    return found;
}

std::optional<MoveJournal> MoveJournal::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject o = document.object();
    // A missing or unknown step name gives no value here and fails the check below, rather than
    // falling back to copying, which would claim that the staging folder is still being filled.
    const std::optional<Step> step = journalStepFrom(o.value(QStringLiteral("step")).toString());
    MoveJournal journal;
    journal.projectID = ProjectID(o.value(QStringLiteral("project")).toString());
    journal.oldRoot = o.value(QStringLiteral("oldRoot")).toString();
    journal.destination = o.value(QStringLiteral("destination")).toString();
    journal.staging = o.value(QStringLiteral("staging")).toString();
    journal.repaired = o.value(QStringLiteral("repaired")).toBool();
    if (!step || journal.projectID.rawValue().isEmpty() || journal.oldRoot.isEmpty() || journal.destination.isEmpty()
        || journal.staging.isEmpty())
        return std::nullopt;
    journal.step = *step;
    // The chats and the repaired flag are optional: when absent they read as an empty list and
    // false. Chat entries are not checked, so a damaged one comes through with empty texts.
    for (const QJsonValue &value : o.value(QStringLiteral("chats")).toArray()) {
        const QJsonObject c = value.toObject();
        journal.chats.append(Chat{c.value(QStringLiteral("id")).toString(), journalTextOrNone(c.value(QStringLiteral("worktreePath"))),
                                  journalTextOrNone(c.value(QStringLiteral("backendSessionID"))),
                                  c.value(QStringLiteral("transcriptPath")).toString()});
    }
    return journal;
}

bool MoveJournal::save() const
{
    QJsonArray chatList;
    for (const Chat &chat : chats)
        chatList.append(QJsonObject{{QStringLiteral("id"), chat.id},
                                    {QStringLiteral("worktreePath"), journalText(chat.worktreePath)},
                                    {QStringLiteral("backendSessionID"), journalText(chat.backendSessionID)},
                                    {QStringLiteral("transcriptPath"), chat.transcriptPath}});
    const QJsonObject o{{QStringLiteral("project"), projectID.rawValue()},
                        {QStringLiteral("oldRoot"), oldRoot},
                        {QStringLiteral("destination"), destination},
                        {QStringLiteral("staging"), staging},
                        {QStringLiteral("step"), journalStepName(step)},
                        {QStringLiteral("repaired"), repaired},
                        {QStringLiteral("chats"), chatList}};
    // The path depends on the project id alone, so saving a later step replaces the earlier one,
    // and a project has one journal at a time.
    return AtomicFile::write(pathFor(projectID), QJsonDocument(o).toJson(QJsonDocument::Compact)).ok();
}

void MoveJournal::remove() const
{
    QFile::remove(pathFor(projectID));
}

} // namespace kelvane

#include "Worktrees/IntegrationJournal.h"

#include "Platform/SupportPaths.h"
#include "Util/AtomicFile.h"
#include "Util/FilePaths.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <array>

namespace kelvane {

namespace {

constexpr std::array kSteps{
    std::pair{IntegrationJournal::Step::stashing, "stashing"},
    std::pair{IntegrationJournal::Step::merging, "merging"},
    std::pair{IntegrationJournal::Step::committing, "committing"},
    std::pair{IntegrationJournal::Step::restoring, "restoring"},
};

} // namespace

QString IntegrationJournal::directory()
{
    return FilePaths::appendingComponent(SupportPaths::dataDirectory(), QStringLiteral("integration-journals"));
}

QString IntegrationJournal::pathFor(const QString &checkout)
{
    const QByteArray digest = QCryptographicHash::hash(checkout.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    return FilePaths::appendingComponent(directory(), QString::fromLatin1(digest) + QStringLiteral(".json"));
}

QList<std::pair<QString, IntegrationJournal>> IntegrationJournal::all()
{
    QList<std::pair<QString, IntegrationJournal>> journals;
    const QDir folder(directory());
    for (const QString &name : folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        const QString path = folder.filePath(name);
        if (std::optional<IntegrationJournal> journal = read(path))
            journals.append({path, std::move(*journal)});
    }
    return journals;
}

std::optional<IntegrationJournal> IntegrationJournal::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    IntegrationJournal journal;
    journal.checkout = object.value(QLatin1String("checkout")).toString();
    journal.branch = object.value(QLatin1String("branch")).toString();
    journal.head = object.value(QLatin1String("head")).toString();
    journal.stashBefore = object.value(QLatin1String("stashBefore")).toString();
    journal.stash = object.value(QLatin1String("stash")).toString();
    journal.chatBranch = object.value(QLatin1String("chatBranch")).toString();
    const QString step = object.value(QLatin1String("step")).toString();
    const auto found = std::find_if(kSteps.cbegin(), kSteps.cend(),
                                    [&](const auto &each) { return step == QLatin1String(each.second); });
    if (found == kSteps.cend() || journal.checkout.isEmpty() || journal.head.isEmpty())
        return std::nullopt;
    journal.step = found->first;
    return journal;
}

bool IntegrationJournal::save() const
{
    const auto found =
        std::find_if(kSteps.cbegin(), kSteps.cend(), [&](const auto &each) { return each.first == step; });
    const QJsonObject object{
        {QStringLiteral("checkout"), checkout},
        {QStringLiteral("branch"), branch},
        {QStringLiteral("head"), head},
        {QStringLiteral("stashBefore"), stashBefore},
        {QStringLiteral("stash"), stash},
        {QStringLiteral("chatBranch"), chatBranch},
        {QStringLiteral("step"), QLatin1String(found->second)},
    };
    QDir().mkpath(directory());
    return bool(AtomicFile::write(pathFor(checkout), QJsonDocument(object).toJson(QJsonDocument::Compact), 0600));
}

void IntegrationJournal::remove() const
{
    QFile::remove(pathFor(checkout));
}

} // namespace kelvane

#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// A synchronised folder whose files may be stand-ins for content kept elsewhere, and whose
// files may carry conflicting versions. Before a repository is copied its files are made local
// through this layer. Linux has no such files: the null provider reports everything local.
class CloudPlaceholderProvider
{
public:
    struct PendingStatus
    {
        int noError = 0; // not downloaded yet, no error reported
        int errored = 0; // reports a download error
        int idle = 0;    // everything else
        QStringList errorSamples; // "<file name>: <message>" of the first five errored

        friend bool operator==(const PendingStatus &, const PendingStatus &) = default;
    };

    virtual ~CloudPlaceholderProvider() = default;

    // The real locations under root whose content is not here yet, in listing order.
    [[nodiscard]] virtual QStringList pendingFiles(const QString &root) const = 0;
    [[nodiscard]] virtual PendingStatus classify(const QStringList &files) const = 0;
    // Asks for the content; the failure's message, or nothing when asked.
    virtual std::optional<QString> requestDownload(const QString &file) = 0;
    // Every item under root the conflict scan looks at, in walking order.
    [[nodiscard]] virtual QStringList scannedItems(const QString &root) const = 0;
    // Keeps the version on disk and drops the others; true when the item had conflicts.
    virtual bool settleConflicts(const QString &item) = 0;
};

// Every file is local and has one version.
class NullCloudPlaceholderProvider final : public CloudPlaceholderProvider
{
public:
    [[nodiscard]] QStringList pendingFiles(const QString &) const override { return {}; }
    [[nodiscard]] PendingStatus classify(const QStringList &files) const override
    {
        return PendingStatus{0, 0, int(files.size()), {}};
    }
    std::optional<QString> requestDownload(const QString &) override { return std::nullopt; }
    [[nodiscard]] QStringList scannedItems(const QString &) const override { return {}; }
    bool settleConflicts(const QString &) override { return false; }
};

} // namespace kelvane

#pragma once

// The update framework the update driver talks to: it checks a feed, downloads, unpacks and
// installs a new version, and calls a user driver whenever the user should see something or a
// decision is due. Every call reaches the driver on the main thread.
//
// Linux distributions update the application themselves, so the application ships with no
// framework configured (NoUpdateFramework); the driver is written and tested against this
// interface.

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

enum class UpdateChoice { install, skip, dismiss };

struct UpdateItem
{
    QString displayVersion;
    bool informationOnly = false;
};

// What the framework asks of the application.
class UpdateUserDriver
{
public:
    using Ack = std::function<void()>;
    using Cancel = std::function<void()>;
    using ChoiceReply = std::function<void(UpdateChoice)>;
    // automatic checks allowed, system profile sent
    using PermissionReply = std::function<void(bool, bool)>;

    virtual ~UpdateUserDriver() = default;
    virtual void showUpdatePermissionRequest(PermissionReply reply) = 0;
    virtual void showUserInitiatedUpdateCheck(Cancel cancel) = 0;
    virtual void showUpdateFound(UpdateItem item, bool userInitiated, ChoiceReply reply) = 0;
    virtual void showUpdateReleaseNotes(QString notes) = 0;
    virtual void showUpdateReleaseNotesFailedToDownload(QString error) = 0;
    virtual void showUpdateNotFound(QString error, Ack ack) = 0;
    virtual void showUpdaterError(QString localizedDescription, Ack ack) = 0;
    virtual void showDownloadInitiated(Cancel cancel) = 0;
    virtual void showDownloadDidReceiveExpectedContentLength(quint64 length) = 0;
    virtual void showDownloadDidReceiveData(quint64 length) = 0;
    virtual void showDownloadDidStartExtractingUpdate() = 0;
    virtual void showExtractionReceivedProgress(double progress) = 0;
    virtual void showReadyToInstallAndRelaunch(ChoiceReply reply) = 0;
    virtual void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) = 0;
    virtual void showUpdateInstalledAndRelaunched(bool relaunched, Ack ack) = 0;
    virtual void dismissUpdateInstallation() = 0;
};

class Updater
{
public:
    virtual ~Updater() = default;
    // Starting can fail; the text is the reason.
    [[nodiscard]] virtual bool start(QString *error) = 0;
    // Calls back with the current value at once and then with every new one.
    virtual void observeCanCheckForUpdates(std::function<void(bool)> onValue) = 0;
    // A check the user asked for.
    virtual void checkForUpdates() = 0;
};

class UpdateFramework
{
public:
    virtual ~UpdateFramework() = default;
    // The update feed's address as the application was built with it; none: not configured.
    [[nodiscard]] virtual std::optional<QString> feedAddress() const = 0;
    // An updater for this application driven by the given driver (which outlives it).
    [[nodiscard]] virtual std::unique_ptr<Updater> makeUpdater(UpdateUserDriver *driver) = 0;
};

// What this application ships with: no feed, so nothing is ever checked.
class NoUpdateFramework final : public UpdateFramework
{
public:
    [[nodiscard]] std::optional<QString> feedAddress() const override { return std::nullopt; }
    [[nodiscard]] std::unique_ptr<Updater> makeUpdater(UpdateUserDriver *) override { return nullptr; }
};

} // namespace kelvane

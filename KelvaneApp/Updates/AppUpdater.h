/*
 * Carries an update from the framework to the user through two separate pieces of state, one for
 * the sidebar banner and one for the settings window. The framework calls in through the show
 * functions, and the user answers through the invokable install functions. Each state has its own
 * change signal, so QML bindings follow one surface without re-reading the other. The members
 * below hold what has to survive between two framework calls: the pending reply, the active
 * surface and the download byte counts.
 */
#pragma once

#include "Updates/UpdateFramework.h"

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace kelvane {

// The user driver of the update framework: turns its calls into the sidebar banner's state
// (an update found in the background) and the settings window's state (a check the user
// started), and answers every question but whether to install.
class AppUpdater final : public QObject, public UpdateUserDriver
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("one per application")

    Q_PROPERTY(bool configured READ isConfigured CONSTANT)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(QString bannerForm READ bannerForm NOTIFY sidebarChanged) // none, available, downloading, relaunching
    Q_PROPERTY(QString bannerTitle READ bannerTitle NOTIFY sidebarChanged)
    Q_PROPERTY(QString bannerDetail READ bannerDetail NOTIFY sidebarChanged)

public:
    // Compared as a whole by the defaulted equality, so a field added here joins the comparison by
    // itself. The fraction is compared exactly: 0.430 and 0.431 are two different states.
    struct SidebarState
    {
        enum class Kind { none, available, downloading, relaunching } kind = Kind::none;
        QString version;
        double fraction = 0;
        friend bool operator==(const SidebarState &, const SidebarState &) = default;
    };
    // Has outcomes the sidebar lacks: a check the user started also needs an answer when nothing
    // is new or something failed, and message has room for a text.
    struct ManualState
    {
        enum class Kind { idle, checking, found, downloading, upToDate, error } kind = Kind::idle;
        QString version;
        double fraction = 0;
        QString message;
        friend bool operator==(const ManualState &, const ManualState &) = default;
    };

    // The framework may be null: nothing is configured.
    explicit AppUpdater(UpdateFramework *framework, QObject *parent = nullptr);
    ~AppUpdater() override;

    [[nodiscard]] bool isConfigured() const { return m_configured; }
    // Separate from isConfigured because makeUpdater may return null, as NoUpdateFramework does.
    [[nodiscard]] bool hasUpdater() const { return m_updater != nullptr; }
    [[nodiscard]] const SidebarState &sidebar() const { return m_sidebar; }
    [[nodiscard]] const ManualState &manual() const { return m_manual; }
    [[nodiscard]] bool canCheckForUpdates() const { return m_canCheck; }

    [[nodiscard]] QString bannerForm() const;
    [[nodiscard]] QString bannerTitle() const;
    [[nodiscard]] QString bannerDetail() const;
    // "Updating…", or with a fraction above 0 "Updating… 43%".
    [[nodiscard]] static QString progressLabel(double fraction);

    // The settings window's check; dropped without an updater.
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void installSidebarUpdate();
    Q_INVOKABLE void installManualUpdate();

    // UpdateUserDriver
    void showUpdatePermissionRequest(PermissionReply reply) override;
    void showUserInitiatedUpdateCheck(Cancel cancel) override;
    void showUpdateFound(UpdateItem item, bool userInitiated, ChoiceReply reply) override;
    void showUpdateReleaseNotes(QString notes) override;
    void showUpdateReleaseNotesFailedToDownload(QString error) override;
    void showUpdateNotFound(QString error, Ack ack) override;
    void showUpdaterError(QString localizedDescription, Ack ack) override;
    void showDownloadInitiated(Cancel cancel) override;
    void showDownloadDidReceiveExpectedContentLength(quint64 length) override;
    void showDownloadDidReceiveData(quint64 length) override;
    void showDownloadDidStartExtractingUpdate() override;
    void showExtractionReceivedProgress(double progress) override;
    void showReadyToInstallAndRelaunch(ChoiceReply reply) override;
    void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) override;
    void showUpdateInstalledAndRelaunched(bool relaunched, Ack ack) override;
    void dismissUpdateInstallation() override;

signals:
    void sidebarChanged();
    void manualChanged();
    void canCheckForUpdatesChanged();

private:
    enum class Surface { sidebar, settings };

    void setSidebar(SidebarState state);
    void setManual(ManualState state);
    void setActiveProgress(double fraction);
    void install(Surface surface);
    void clearCycle();

    // Read by a CONSTANT property, so it has to be settled before QML first reads it; a later
    // change would reach no binding.
    bool m_configured = false;
    // Owned here because the updater works with this object as its driver, and the framework
    // requires the driver to outlive it.
    std::unique_ptr<Updater> m_updater;
    SidebarState m_sidebar;
    ManualState m_manual;
    bool m_canCheck = false;
    // Empty while no question is open. Calling an empty std::function throws, so test it before
    // use.
    ChoiceReply m_updateReply;
    // No value means that neither surface is active, which is also the starting state.
    std::optional<Surface> m_activeSurface;
    // Starts at 0, as the length is unknown until the framework reports it, so a division by it
    // needs a check first. With 1000 expected, 250 received bytes are a fraction of 0.25.
    quint64 m_expectedLength = 0;
    quint64 m_receivedLength = 0;
};

} // namespace kelvane

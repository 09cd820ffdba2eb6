/*
 * Maps an update framework's callbacks onto two display states, one for the sidebar banner and one
 * for the settings page. A found update stores its reply; install then answers it and records
 * which surface started the cycle, and later progress, relaunch and error callbacks go to that
 * surface. The end of a cycle clears the surface, the reply and the byte counts together.
 */
#include "AppUpdater.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kelvane {

using SidebarKind = AppUpdater::SidebarState::Kind;
using ManualKind = AppUpdater::ManualState::Kind;

AppUpdater::AppUpdater(UpdateFramework *framework, QObject *parent)
    : QObject(parent)
{
    // The framework may be null; without it or a feed address no updater is made, and
    // checkForUpdates does nothing.
    m_configured = framework && framework->feedAddress().has_value();
    if (!m_configured)
        return;
    m_updater = framework->makeUpdater(this);
    QString ignored;
    // A failed start behaves as if nothing were configured; the reason is not shown.
    if (!m_updater || !m_updater->start(&ignored)) {
        m_updater.reset();
        return;
    }
    QPointer<AppUpdater> self(this);
    // The callback holds a guarded pointer, as it may be called after this object is gone. The
    // change is queued and the pointer tested again when it runs, and the signal is sent only if
    // the value differs.
    m_updater->observeCanCheckForUpdates([self](bool value) {
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, value] {
                if (self && self->m_canCheck != value) {
                    self->m_canCheck = value;
                    emit self->canCheckForUpdatesChanged();
                }
            },
            Qt::QueuedConnection);
    });
}

AppUpdater::~AppUpdater() = default;

// Setters compare first, so repeated callbacks with the same state send no signal.
void AppUpdater::setSidebar(SidebarState state)
{
    if (m_sidebar == state)
        return;
    m_sidebar = std::move(state);
    emit sidebarChanged();
}

void AppUpdater::setManual(ManualState state)
{
    if (m_manual == state)
        return;
    m_manual = std::move(state);
    emit manualChanged();
}

// Without an active surface, progress is dropped, so nothing shows a download that was not started
// from here.
void AppUpdater::setActiveProgress(double fraction)
{
    if (m_activeSurface == Surface::sidebar)
        setSidebar({SidebarKind::downloading, {}, fraction});
    else if (m_activeSurface == Surface::settings)
        setManual({ManualKind::downloading, {}, fraction, {}});
}

void AppUpdater::clearCycle()
{
    m_activeSurface.reset();
    m_updateReply = nullptr;
    m_expectedLength = 0;
    m_receivedLength = 0;
}

// 0.426 gives "Updating… 43%". At 0 the number is left out, which also covers a download of
// unknown size.
QString AppUpdater::progressLabel(double fraction)
{
    if (fraction > 0)
        return QStringLiteral("Updating… %1%").arg(qint64(std::round(fraction * 100)));
    return QStringLiteral("Updating…");
}

QString AppUpdater::bannerForm() const
{
    switch (m_sidebar.kind) {
    case SidebarKind::none: return QStringLiteral("none");
    case SidebarKind::available: return QStringLiteral("available");
    case SidebarKind::downloading: return QStringLiteral("downloading");
    case SidebarKind::relaunching: return QStringLiteral("relaunching");
    }
    return QStringLiteral("none");
}

QString AppUpdater::bannerTitle() const
{
    switch (m_sidebar.kind) {
    case SidebarKind::none: return {};
    case SidebarKind::available: return QStringLiteral("Update available");
    case SidebarKind::downloading: return progressLabel(m_sidebar.fraction);
    case SidebarKind::relaunching: return QStringLiteral("Restarting…");
    }
    return {};
}

QString AppUpdater::bannerDetail() const
{
    if (m_sidebar.kind != SidebarKind::available)
        return {};
    return QStringLiteral("Version ") + m_sidebar.version + QStringLiteral(" — click to update");
}

void AppUpdater::checkForUpdates()
{
    if (m_updater)
        m_updater->checkForUpdates();
}

void AppUpdater::install(Surface surface)
{
    // Each surface may install only while it shows an offer itself. Since installing moves it on
    // to downloading, a second click ends here.
    const bool offered = surface == Surface::sidebar ? m_sidebar.kind == SidebarKind::available
                                                     : m_manual.kind == ManualKind::found;
    if (!offered || !m_updateReply)
        return;
    // Taken out before it is called, so that it is answered once.
    const ChoiceReply reply = std::exchange(m_updateReply, nullptr);
    // The surface is set before the reply is called, so that callbacks made during the reply
    // already find it.
    m_activeSurface = surface;
    setActiveProgress(0);
    reply(UpdateChoice::install);
}

void AppUpdater::installSidebarUpdate()
{
    install(Surface::sidebar);
}

void AppUpdater::installManualUpdate()
{
    install(Surface::settings);
}

void AppUpdater::showUpdatePermissionRequest(PermissionReply reply)
{
    // Grants the permission at once, without asking the user.
    reply(true, false);
}

void AppUpdater::showUserInitiatedUpdateCheck(Cancel)
{
    setManual({ManualKind::checking, {}, 0, {}});
}

void AppUpdater::showUpdateFound(UpdateItem item, bool userInitiated, ChoiceReply reply)
{
    // An item that is information only cannot be installed, so it is dismissed without an offer.
    // After a manual check the settings state is cleared too, or it would stay at checking.
    if (item.informationOnly) {
        reply(UpdateChoice::dismiss);
        if (userInitiated)
            setManual({});
        return;
    }
    // The reply is kept until the user chooses to install; a newer offer replaces it.
    m_updateReply = std::move(reply);
    if (userInitiated)
        setManual({ManualKind::found, item.displayVersion, 0, {}});
    else
        setSidebar({SidebarKind::available, item.displayVersion, 0});
}

void AppUpdater::showUpdateReleaseNotes(QString) {}

void AppUpdater::showUpdateReleaseNotesFailedToDownload(QString) {}

void AppUpdater::showUpdateNotFound(QString, Ack ack)
{
    QPointer<AppUpdater> self(this);
    // State change and acknowledgement both run later from the event loop, not inside the
    // framework's call, and the state is set before the framework is told to go on.
    QMetaObject::invokeMethod(
        this,
        [self, ack = std::move(ack)] {
            if (self)
                self->setManual({ManualKind::upToDate, {}, 0, {}});
            ack();
        },
        Qt::QueuedConnection);
}

void AppUpdater::showUpdaterError(QString localizedDescription, Ack ack)
{
    QPointer<AppUpdater> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, localizedDescription, ack = std::move(ack)] {
            if (self) {
                // An error goes to the settings page unless the sidebar started the install, so a
                // failed check with no active surface is shown there as well. A sidebar install
                // just loses its banner. clearCycle must come last, because it forgets the surface
                // tested here.
                if (self->m_activeSurface == Surface::sidebar)
                    self->setSidebar({});
                else
                    self->setManual({ManualKind::error, {}, 0, QStringLiteral("Update failed: ") + localizedDescription});
                self->clearCycle();
            }
            ack();
        },
        Qt::QueuedConnection);
}

void AppUpdater::showDownloadInitiated(Cancel)
{
    m_expectedLength = 0;
    m_receivedLength = 0;
    setActiveProgress(0);
}

void AppUpdater::showDownloadDidReceiveExpectedContentLength(quint64 length)
{
    m_expectedLength = length;
    m_receivedLength = 0;
}

void AppUpdater::showDownloadDidReceiveData(quint64 length)
{
    m_receivedLength += length;
    // Without an expected length there is no fraction to show, and the division below would be by
    // zero.
    if (m_expectedLength == 0)
        return;
    // 50 of 200 bytes give 0.25. The cap holds the bar at 100% when more arrives than was
    // announced.
    setActiveProgress(std::min(1.0, double(m_receivedLength) / double(m_expectedLength)));
}

void AppUpdater::showDownloadDidStartExtractingUpdate()
{
    // Extraction reuses the download state, so the progress starts again from 0.
    setActiveProgress(0);
}

void AppUpdater::showExtractionReceivedProgress(double progress)
{
    setActiveProgress(progress);
}

void AppUpdater::showReadyToInstallAndRelaunch(ChoiceReply reply)
{
    if (m_activeSurface == Surface::sidebar)
        setSidebar({SidebarKind::relaunching, {}, 0});
    // The user already agreed when starting the install, so no second question is asked.
    reply(UpdateChoice::install);
}

void AppUpdater::showInstallingUpdate(bool, std::function<void()>)
{
    if (m_activeSurface == Surface::sidebar)
        setSidebar({SidebarKind::relaunching, {}, 0});
}

void AppUpdater::showUpdateInstalledAndRelaunched(bool, Ack ack)
{
    QMetaObject::invokeMethod(this, [ack = std::move(ack)] { ack(); }, Qt::QueuedConnection);
}

void AppUpdater::dismissUpdateInstallation()
{
    // The settings page is cleared only while it shows a download, so a result such as an error
    // message stays readable.
    if (m_activeSurface == Surface::sidebar)
        setSidebar({});
    else if (m_activeSurface == Surface::settings && m_manual.kind == ManualKind::downloading)
        setManual({});
    clearCycle();
}

} // namespace kelvane

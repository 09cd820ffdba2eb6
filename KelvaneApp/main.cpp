#include "App/AppGraph.h"
#include "App/EnvironmentScrub.h"
#include "App/QuitOnSignals.h"
#include "App/SingleInstance.h"
#include "Chat/ChatAlarm.h"
#include "Credentials/GitHubCredentialConfig.h"
#include "Desktop/SoundPlayer.h"
#include "Desktop/SystemPrefs.h"
#include "MainWindow/MainWindowState.h"
#include "Platform/KernelRequirements.h"
#include "Platform/KeychainSecretStore.h"
#include "Platform/SupportPaths.h"
#include "Process/LoginShellPATH.h"
#include "ProviderStatus/HeartbeatReporter.h"
#include "Settings/SettingsStore.h"
#include "SettingsWindow/SettingsWindowModel.h"
#include "Theme/Theme.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtNetwork/QNetworkAccessManager>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuickControls2/QQuickStyle>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Before anything can start a thread or a child: no agent may inherit an empty key.
    kelvane::EnvironmentScrub::removeBlankAPIKeys();

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Kelvane"));
    QGuiApplication::setOrganizationName(QStringLiteral("Kelvane"));
    QGuiApplication::setApplicationVersion(QStringLiteral("0.1"));
    // Said once, plainly: without it every program Kelvane starts fails with a bare errno.
    if (const QString missing = kelvane::KernelRequirements::missing(); !missing.isEmpty())
        std::fprintf(stderr, "%s\n", missing.toLocal8Bit().constData());
    // One application per data folder: a second one's launch clean-up would end this one's
    // containers. A second start brings the first one's window to the front instead.
    const kelvane::Result<QString> socketFolder = kelvane::SupportPaths::socketDirectory();
    kelvane::SingleInstance instance(kelvane::SupportPaths::dataDirectory(), socketFolder ? *socketFolder : QString());
    switch (instance.claim()) {
    case kelvane::SingleInstance::Claim::first:
        break;
    case kelvane::SingleInstance::Claim::heldElsewhere: {
        const bool raised = QCoro::waitFor(instance.askHolderToRaise(std::chrono::seconds(5)));
        std::fprintf(stderr, "%s\n", instance.secondStartMessage(raised).toLocal8Bit().constData());
        return raised ? 0 : 1;
    }
    case kelvane::SingleInstance::Claim::failed:
        // The store cannot be opened there either, and says why below.
        break;
    }
    // A polite kill quits as the window's Quit does, so no run or container outlives it.
    const kelvane::QuitOnSignals quitOnSignals;
    QObject::connect(&quitOnSignals, &kelvane::QuitOnSignals::quitRequested, &app, &QCoreApplication::quit);
    // Learn the login PATH on a worker now, so that no launch has to wait for the shell.
    kelvane::LoginShellPATH::learnInBackground();

    kelvane::SettingsStore &settings = kelvane::SettingsStore::shared();
    kelvane::Result<std::unique_ptr<kelvane::AppGraph>> built = kelvane::AppGraph::build(settings);
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().toLocal8Bit().constData());
        return 1;
    }
    std::unique_ptr<kelvane::AppGraph> graph = std::move(built).value();
    // The store's cue and alarm hooks, installed before anything can change a chat.
    const auto soundPlayer = std::make_shared<kelvane::CanberraSoundPlayer>();
    kelvane::ChatAlarm alarm(soundPlayer, settings);
    kelvane::ChatAlarm::install(*graph->store, std::make_shared<kelvane::ChatStatusSounds>(soundPlayer, settings),
                                &alarm);

    if (QQuickStyle::name().isEmpty())
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
    kelvane::Theme theme(settings);
    kelvane::SystemPrefs systemPrefs;
    theme.setSystemDark(systemPrefs.prefersDark());
    QObject::connect(&systemPrefs, &kelvane::SystemPrefs::changed, &theme,
                     [&] { theme.setSystemDark(systemPrefs.prefersDark()); });
    systemPrefs.start();

    kelvane::MainWindowState windowState(*graph->store, std::make_shared<kelvane::QtDeadlineTimers>(), &theme);
    // The user's build and run commands get the GitHub credentials as git, gh and ssh need them.
    const auto keyring = std::make_shared<kelvane::KeychainSecretStore>();
    windowState.projectPage()->buildRun()->setCredentialReader(kelvane::GitHubCredentialConfig::reader(keyring, settings));
    windowState.settingsWindow()->setSecretStore(keyring);

    QQmlApplicationEngine engine;
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    QObject::connect(&instance, &kelvane::SingleInstance::raiseRequested, &app, [&engine] {
        for (QObject *root : engine.rootObjects()) {
            if (auto *window = qobject_cast<QWindow *>(root)) {
                window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
                window->show();
                window->raise();
                window->requestActivate();
            }
        }
    });
    engine.setInitialProperties({{QStringLiteral("windowState"), QVariant::fromValue(&windowState)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;

    auto launch = [](kelvane::AppGraph &app, kelvane::SettingsStore &stored) -> QCoro::Task<void> {
        auto loading = kelvane::runLaunchTask(*app.store, stored, kelvane::realProviderProbe());
        co_await loading;
        app.startProviderPolling();
    }(*graph, settings);
    Q_UNUSED(launch);
    // Beside the launch, not awaited by it: one check per launch.
    QNetworkAccessManager network;
    kelvane::HeartbeatReporter heartbeat(
        {QUrl(QStringLiteral(KELVANE_HEARTBEAT_ENDPOINT)), QStringLiteral(KELVANE_RELEASE_CHANNEL),
         QCoreApplication::applicationVersion(), QStringLiteral(KELVANE_BUILD_NUMBER)},
        settings, std::make_shared<kelvane::KeychainSecretStore>());
    auto reporting = heartbeat.reportIfDue(network);
    Q_UNUSED(reporting);
    const int status = app.exec();
    // No run outlives the application: parked approvals are denied, tools stopped, servers closed.
    graph->stopRunsAtQuit();
    return status;
}

// Renders the settings window offscreen, each tab light and dark, and writes one PNG each.
#include "Credentials/ControlAPIKeyStore.h"
#include "Credentials/GitHubCredentialStore.h"
#include "MainWindow/MainWindowState.h"
#include "Platform/InMemorySecretStore.h"
#include "Settings/SettingsKeys.h"
#include "SettingsWindow/SettingsWindowModel.h"
#include "Theme/Theme.h"

#include "AppStoreFakes.h"
#include "QuickWindow.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    // A kernel that keeps no soft memory limit and file systems without project quotas, so the
    // Control tab shows both notes.
    auto containers = std::make_shared<RecordingContainers>();
    containers->reclaim = MemoryReclaim::unavailable;
    containers->unbounded = QStringLiteral("project quotas are not enabled on the file system of /work");
    ShellStoreFixture f(nullptr, containers);
    // A few values away from the defaults, so that every kind of row shows.
    (void)f.settings.setString(SettingsKeys::kDefaultModel, QStringLiteral("gpt-5.4"));
    (void)f.settings.setBool(SettingsKeys::kServiceEnabled, true);
    (void)f.settings.setString(SettingsKeys::kStatusVisibility, QStringLiteral("homeOnly"));
    // The Git tab with the user's SSH key mode, a stored gh token and no key yet.
    (void)f.settings.setString(SettingsKeys::kGitHubAuthMode, QStringLiteral("ssh"));
    (void)f.settings.setString(SettingsKeys::kGitHubSSHConfig, QStringLiteral("Host github.com\n  Port 22\n"));
    auto secrets = std::make_shared<InMemorySecretStore>();
    secrets->setValue(QString::fromLatin1(GitHubCredentialStore::kService),
                      GitHubCredentialStore::account(GitHubSecret::token), "shot-token");
    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    state.settingsWindow()->setProbe([]() -> QCoro::Task<QList<ProviderStatus>> {
        co_return QList<ProviderStatus>{{BackendID::claudeCode, QStringLiteral("Claude Code"), QStringLiteral("claude"), true, true},
                                        {BackendID::codex, QStringLiteral("Codex"), QStringLiteral("codex"), true, false},
                                        {BackendID::grok, QStringLiteral("Grok Build"), QStringLiteral("grok"), false, false}};
    });
    state.settingsWindow()->setSecretStore(secrets);
    QQmlApplicationEngine engine;
    QQuickWindow *main = test::loadMainWindow(engine, state);
    if (!main)
        return 1;
    auto *settings = main->findChild<QQuickWindow *>(QStringLiteral("settingsWindow"));
    if (!settings)
        return 1;
    state.openSettings();
    if (!QTest::qWaitForWindowExposed(settings))
        return 1;
    settings->resize(520, 900);

    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        test::setAppearance(f.settings, appearance);
        for (const SettingsWindowModel::Tab &tab : SettingsWindowModel::tabList()) {
            state.settingsWindow()->select(tab.tag);
            test::shoot(settings, folder + QStringLiteral("/settings-%1-%2.png").arg(tab.label.toLower(), appearanceName(appearance)),
                        200);
        }
    }
    // The managed key shown, and a keyring that is locked.
    (void)f.settings.setString(SettingsKeys::kGitHubAuthMode, QStringLiteral("managed"));
    (void)f.settings.setString(SettingsKeys::kGitHubManagedPublicKey,
                               QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBJlp32qcDUhn0l5vYQMMUDWB4etO5NhS1xT4"
                                              "70Loadkey kelvane-managed"));
    secrets->setFailure(SecretStoreError(SecretStoreError::Kind::Locked,
                                         QStringLiteral("unlock the keyring and try again")));
    settings->resize(520, 1300); // tall enough for both sections
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        test::setAppearance(f.settings, appearance);
        state.settingsWindow()->select(SettingsWindowModel::kGeneralTag);
        state.settingsWindow()->select(SettingsWindowModel::kGitTag);
        test::shoot(settings, folder + QStringLiteral("/settings-git-managed-%1.png").arg(appearanceName(appearance)), 200);
    }
    // The Control tab whole, with the API-key rows and a stored key.
    secrets->setFailure(std::nullopt);
    secrets->setValue(QString::fromLatin1(ControlAPIKeyStore::kService), QString::fromLatin1(ControlAPIKeyStore::kAccount),
                      "sk-ant-shot");
    (void)f.settings.setString(SettingsKeys::kControlAuthMode, QStringLiteral("apiKey"));
    state.settingsWindow()->setSecretStore(secrets);
    settings->resize(520, 1900);
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        test::setAppearance(f.settings, appearance);
        state.settingsWindow()->select(SettingsWindowModel::kGeneralTag);
        state.settingsWindow()->select(SettingsWindowModel::kControlTag);
        test::shoot(settings, folder + QStringLiteral("/settings-control-whole-%1.png").arg(appearanceName(appearance)), 200);
    }
    settings->resize(520, 900);
    // Switches held off by the service: one on, the others off, each still showing its state.
    (void)f.settings.setBool(SettingsKeys::kSandboxByDefault, true);
    (void)f.settings.setBool(SettingsKeys::kServiceEnabled, false);
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        test::setAppearance(f.settings, appearance);
        state.settingsWindow()->select(SettingsWindowModel::kGeneralTag);
        state.settingsWindow()->select(SettingsWindowModel::kSandboxTag);
        test::shoot(settings, folder + QStringLiteral("/settings-sandbox-disabled-%1.png").arg(appearanceName(appearance)), 200);
    }
    // The largest text size, for the tab bar and the wrapping captions.
    (void)f.settings.setString(SettingsKeys::kTextSize, QStringLiteral("xxLarge"));
    // A model with a badge: the picker shows it whole.
    (void)f.settings.setString(SettingsKeys::kDefaultModel, QStringLiteral("claude-opus-4-8"));
    state.settingsWindow()->select(SettingsWindowModel::kAgentsTag);
    test::shoot(settings, folder + QStringLiteral("/settings-agents-dark-largest.png"), 200);
    return 0;
}

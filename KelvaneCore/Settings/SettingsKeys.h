#pragma once

#include <QtCore/QLatin1StringView>
#include <QtCore/QtGlobal>

// The name of every kelvane.* settings key. Each key's type, default, reading rule, choices,
// tab and readers are in Settings/SettingsRegistry.h, which every reader asks.
namespace kelvane::SettingsKeys {

// The container service.
inline constexpr QLatin1StringView kServiceEnabled{"kelvane.container.serviceEnabled"};
inline constexpr QLatin1StringView kSandboxByDefault{"kelvane.container.sandboxByDefault"};
inline constexpr QLatin1StringView kControlByDefault{"kelvane.container.controlByDefault"};
inline constexpr QLatin1StringView kTovrixByDefault{"kelvane.container.tovrixByDefault"};
inline constexpr QLatin1StringView kControlContainerCPUs{"kelvane.container.control.cpus"};
inline constexpr QLatin1StringView kControlContainerMemoryGiB{"kelvane.container.control.memoryGiB"};
inline constexpr QLatin1StringView kSessionContainerCPUs{"kelvane.container.session.cpus"};
inline constexpr QLatin1StringView kSessionContainerMemoryGiB{"kelvane.container.session.memoryGiB"};
inline constexpr QLatin1StringView kControlAuthMode{"kelvane.container.control.authMode"};
inline constexpr QLatin1StringView kSplitControlContainersByBackend{"kelvane.container.control.splitByBackend"};
inline constexpr QLatin1StringView kVsockControlPlaneEnabled{"kelvane.container.vsockControlPlane"};
inline constexpr QLatin1StringView kCommandTracingEnabled{"kelvane.container.commandTracing"};
inline constexpr QLatin1StringView kMemoryManagement{"kelvane.container.memoryManagement"};
inline constexpr QLatin1StringView kRegistryUsername{"kelvane.container.registry.username"};

// GitHub credentials.
inline constexpr QLatin1StringView kGitHubAuthMode{"kelvane.github.authMode"};
inline constexpr QLatin1StringView kGitHubSignCommitsSSH{"kelvane.github.signCommitsSSH"};
inline constexpr QLatin1StringView kGitHubGhForceSSH{"kelvane.github.ghForceSSH"};
inline constexpr QLatin1StringView kGitHubGitForceSSH{"kelvane.github.gitForceSSH"};
inline constexpr QLatin1StringView kGitHubAvailableInSandbox{"kelvane.github.availableInSandbox"};
inline constexpr QLatin1StringView kGitHubSSHConfig{"kelvane.github.sshConfig"};
// Written only by the managed key itself.
inline constexpr QLatin1StringView kGitHubManagedPublicKey{"kelvane.github.managedPublicKey"};
// The GitHub server (an Enterprise host, or a test server), and known-hosts lines for it beyond
// the public host's published keys.
inline constexpr QLatin1StringView kGitHubHost{"kelvane.github.host"};
inline constexpr QLatin1StringView kGitHubKnownHosts{"kelvane.github.knownHosts"};

// The General tab.
inline constexpr QLatin1StringView kShowStreak{"kelvane.home.showStreak"};
inline constexpr QLatin1StringView kPlayDoneSound{"kelvane.chat.sound.done"};
inline constexpr QLatin1StringView kPlayBlockedSound{"kelvane.chat.sound.blocked"};
inline constexpr QLatin1StringView kEscalatingAlarm{"kelvane.chat.sound.alarm"};
inline constexpr QLatin1StringView kEncouragingTriageLabels{"kelvane.triageEncouragingLabels"};
inline constexpr QLatin1StringView kMoveLoggingEnabled{"kelvane.move.loggingEnabled"};
inline constexpr QLatin1StringView kShareAnonymousUsage{"kelvane.shareAnonymousUsage"};

// The language-model route of the intelligence jobs.
inline constexpr QLatin1StringView kIntelligenceModel{"kelvane.intelligenceModel"};
// The two routes' OpenAI-compatible endpoints and model names; unset leaves the route
// unavailable (the jobs then give their model-free answers). The remote route's API key is in
// the secret store (Intelligence/ModelAPIKeyStore.h), never here.
inline constexpr QLatin1StringView kIntelligenceLocalEndpoint{"kelvane.intelligenceLocalEndpoint"};
inline constexpr QLatin1StringView kIntelligenceLocalModel{"kelvane.intelligenceLocalModel"};
inline constexpr QLatin1StringView kIntelligenceRemoteEndpoint{"kelvane.intelligenceRemoteEndpoint"};
inline constexpr QLatin1StringView kIntelligenceRemoteModel{"kelvane.intelligenceRemoteModel"};

// Written by their own views and stores.
inline constexpr QLatin1StringView kHomeLastProjectID{"kelvane.home.lastProjectID"};
inline constexpr QLatin1StringView kPanelsWorking{"kelvane.panels.working"};
inline constexpr QLatin1StringView kPanelsSaved{"kelvane.panels.saved"};
inline constexpr QLatin1StringView kPanelsDefaultID{"kelvane.panels.defaultID"};
inline constexpr QLatin1StringView kHeartbeatLastDay{"kelvane.heartbeat.lastDay"};

// Agents and new chats.
inline constexpr QLatin1StringView kDefaultModel{"kelvane.defaultModel"};
inline constexpr QLatin1StringView kDefaultEffort{"kelvane.defaultEffort"};
inline constexpr QLatin1StringView kDefaultAuto{"kelvane.defaultAuto"};
inline constexpr QLatin1StringView kDefaultAutoShip{"kelvane.defaultAutoShip"};
inline constexpr QLatin1StringView kSummarizeToolCalls{"kelvane.summarizeToolCalls"};
inline constexpr QLatin1StringView kToolSummaryScope{"kelvane.toolSummaryScope"};
inline constexpr QLatin1StringView kAutoArchivePolicy{"kelvane.autoArchivePolicy"};
inline constexpr QLatin1StringView kArchivedWorktreeCleanupPolicy{"kelvane.archivedWorktreeCleanupPolicy"};
inline constexpr QLatin1StringView kSingularityPreparation{"kelvane.singularityPreparation.enabled"};

// The look of every window.
inline constexpr QLatin1StringView kAppearance{"kelvane.appearance"};
inline constexpr QLatin1StringView kTextSize{"kelvane.textSize"};
inline constexpr QLatin1StringView kColorVision{"kelvane.colorVision"};

// The service-status indicator.
inline constexpr QLatin1StringView kStatusVisibility{"kelvane.status.visibility"};
inline constexpr QLatin1StringView kStatusChatIncidentOverride{"kelvane.status.chatIncidentOverride"};
// One switch per provider: "<prefix><provider's raw value><suffix>".
inline constexpr QLatin1StringView kStatusProviderEnabledPrefix{"kelvane.status.provider."};
inline constexpr QLatin1StringView kStatusProviderEnabledSuffix{".enabled"};

// The composer.
inline constexpr QLatin1StringView kComposerSubmitKey{"kelvane.composer.submitKey"};

// The main window's size and place at its last close: "x,y,width,height".
inline constexpr QLatin1StringView kWindowGeometry{"kelvane.window.geometry"};

// The chat transcript.
inline constexpr QLatin1StringView kShowDebugLines{"kelvane.showDebugLines"};
inline constexpr QLatin1StringView kShowLockEvents{"kelvane.showLockEvents"};

} // namespace kelvane::SettingsKeys

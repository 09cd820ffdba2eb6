#pragma once

#include <QtCore/QLatin1StringView>
#include <QtCore/QtGlobal>

// Every kelvane.* settings key with its default, for the readers and the settings window. A
// key without a listed default reads as false, 0 or absent.
namespace kelvane::SettingsKeys {

// The container service.
inline constexpr QLatin1StringView kServiceEnabled{"kelvane.container.serviceEnabled"};
inline constexpr QLatin1StringView kSandboxByDefault{"kelvane.container.sandboxByDefault"};
inline constexpr QLatin1StringView kControlByDefault{"kelvane.container.controlByDefault"};
inline constexpr QLatin1StringView kTovrixByDefault{"kelvane.container.tovrixByDefault"};
inline constexpr QLatin1StringView kControlContainerCPUs{"kelvane.container.control.cpus"};
inline constexpr qint64 kControlContainerCPUsDefault = 8;
// Without a value, the recommendation for the machine's memory; this below 1 GiB.
inline constexpr QLatin1StringView kControlContainerMemoryGiB{"kelvane.container.control.memoryGiB"};
inline constexpr qint64 kControlContainerMemoryGiBDefault = 8;
inline constexpr QLatin1StringView kSessionContainerCPUs{"kelvane.container.session.cpus"};
inline constexpr qint64 kSessionContainerCPUsDefault = 4;
inline constexpr QLatin1StringView kSessionContainerMemoryGiB{"kelvane.container.session.memoryGiB"};
inline constexpr qint64 kSessionContainerMemoryGiBDefault = 4;
inline constexpr QLatin1StringView kControlAuthMode{"kelvane.container.control.authMode"}; // "oauth" unless "apiKey"
inline constexpr QLatin1StringView kSplitControlContainersByBackend{"kelvane.container.control.splitByBackend"};
inline constexpr QLatin1StringView kVsockControlPlaneEnabled{"kelvane.container.vsockControlPlane"};
inline constexpr bool kVsockControlPlaneEnabledDefault = true;
inline constexpr QLatin1StringView kCommandTracingEnabled{"kelvane.container.commandTracing"};
inline constexpr QLatin1StringView kMemoryManagement{"kelvane.container.memoryManagement"}; // "conservative" unless set
inline constexpr QLatin1StringView kRegistryUsername{"kelvane.container.registry.username"};

// GitHub credentials.
inline constexpr QLatin1StringView kGitHubAuthMode{"kelvane.github.authMode"}; // "none" unless a mode's exact name
inline constexpr QLatin1StringView kGitHubSignCommitsSSH{"kelvane.github.signCommitsSSH"};
inline constexpr QLatin1StringView kGitHubGhForceSSH{"kelvane.github.ghForceSSH"};
inline constexpr QLatin1StringView kGitHubGitForceSSH{"kelvane.github.gitForceSSH"};
inline constexpr QLatin1StringView kGitHubAvailableInSandbox{"kelvane.github.availableInSandbox"};
inline constexpr bool kGitHubAvailableInSandboxDefault = true; // also for a value that is not a bool
inline constexpr QLatin1StringView kGitHubSSHConfig{"kelvane.github.sshConfig"};
// Written only by the managed key itself.
inline constexpr QLatin1StringView kGitHubManagedPublicKey{"kelvane.github.managedPublicKey"};
// The GitHub server (an Enterprise host, or a test server), and known-hosts lines for it beyond
// the public host's published keys.
inline constexpr QLatin1StringView kGitHubHost{"kelvane.github.host"};
inline constexpr QLatin1StringView kGitHubHostDefault{"github.com"};
inline constexpr QLatin1StringView kGitHubKnownHosts{"kelvane.github.knownHosts"};

// Agents and new chats.
inline constexpr QLatin1StringView kDefaultModel{"kelvane.defaultModel"};
inline constexpr QLatin1StringView kDefaultEffort{"kelvane.defaultEffort"};
inline constexpr QLatin1StringView kDefaultAuto{"kelvane.defaultAuto"};
inline constexpr QLatin1StringView kDefaultAutoShip{"kelvane.defaultAutoShip"};
inline constexpr QLatin1StringView kSummarizeToolCalls{"kelvane.summarizeToolCalls"}; // true unless a stored false
inline constexpr QLatin1StringView kToolSummaryScope{"kelvane.toolSummaryScope"};     // "all", else bashOnly
inline constexpr QLatin1StringView kAutoArchivePolicy{"kelvane.autoArchivePolicy"};   // seconds
inline constexpr QLatin1StringView kArchivedWorktreeCleanupPolicy{"kelvane.archivedWorktreeCleanupPolicy"};
inline constexpr QLatin1StringView kSingularityPreparation{"kelvane.singularityPreparation.enabled"};

// The look of every window.
inline constexpr QLatin1StringView kAppearance{"kelvane.appearance"};   // "dark" unless set
inline constexpr QLatin1StringView kTextSize{"kelvane.textSize"};       // "medium" unless set
inline constexpr QLatin1StringView kColorVision{"kelvane.colorVision"}; // "standard" unless set

// The service-status indicator.
inline constexpr QLatin1StringView kStatusVisibility{"kelvane.status.visibility"}; // "everywhere" unless set
inline constexpr QLatin1StringView kStatusChatIncidentOverride{"kelvane.status.chatIncidentOverride"};
inline constexpr bool kStatusChatIncidentOverrideDefault = true;
// One switch per provider, "<prefix><provider's raw value><suffix>"; on unless a stored false.
inline constexpr QLatin1StringView kStatusProviderEnabledPrefix{"kelvane.status.provider."};
inline constexpr QLatin1StringView kStatusProviderEnabledSuffix{".enabled"};

// The composer.
inline constexpr QLatin1StringView kComposerSubmitKey{"kelvane.composer.submitKey"}; // "modifierSends" unless set

// The home page.
inline constexpr QLatin1StringView kHomeLastProjectID{"kelvane.home.lastProjectID"}; // written by its project menu
inline constexpr QLatin1StringView kHomeShowStreak{"kelvane.home.showStreak"};
inline constexpr bool kHomeShowStreakDefault = true;

// The chat transcript.
inline constexpr QLatin1StringView kShowDebugLines{"kelvane.showDebugLines"};
inline constexpr bool kShowDebugLinesDefault = false;
inline constexpr QLatin1StringView kShowLockEvents{"kelvane.showLockEvents"};
inline constexpr bool kShowLockEventsDefault = true;

} // namespace kelvane::SettingsKeys

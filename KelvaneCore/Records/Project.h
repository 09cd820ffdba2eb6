#pragma once

#include "Base/Timestamp.h"
#include "Coding/Coding.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The name of a branch or another git ref, kept exactly as given. Its coded form is the
// object {"value": name}, never a bare string.
class GitRef final
{
public:
    GitRef() = default;
    GitRef(QString value) : m_value(std::move(value)) {}
    GitRef(const char *value) : m_value(QString::fromUtf8(value)) {}

    [[nodiscard]] const QString &value() const { return m_value; }
    [[nodiscard]] const QString &description() const { return m_value; }

    friend bool operator==(const GitRef &, const GitRef &) = default;
    friend size_t qHash(const GitRef &ref, size_t seed = 0) { return ::qHash(ref.m_value, seed); }

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static GitRef decode(const Decoder &decoder);

private:
    QString m_value;
};

// What a failing project setup script does to a new chat; carried and stored only.
enum class SetupPolicy { block, warn };

template<>
struct EnumTraits<SetupPolicy>
{
    static constexpr std::pair<SetupPolicy, const char *> values[] = {
        {SetupPolicy::block, "block"},
        {SetupPolicy::warn, "warn"},
    };
};

inline size_t qHash(SetupPolicy p, size_t seed = 0) { return ::qHash(static_cast<int>(p), seed); }

namespace Slug {

// Free text as a lower-case, hyphen-separated component for folder, branch and file names.
// Space, "-", ".", "/" and "_" separate; ASCII digits and alphabetic characters of any script
// stay; everything else is dropped. The fallback is returned, unchanged, when nothing is left.
[[nodiscard]] QString sanitize(const QString &text, const QString &fallback);

} // namespace Slug

// Whether and how a project's chats run their agent in a sandbox container. Every key may be
// missing from a stored text: decoding fills in the defaults below, also for null values.
struct ProjectSandbox final
{
    static constexpr qint64 defaultIdleTimeoutSeconds = 900;
    // The published image, or the one KELVANE_SANDBOX_IMAGE names.
    [[nodiscard]] static QString defaultImage();
    [[nodiscard]] static QString kernelImage();

    bool enabled = false;
    std::optional<QString> image;
    qint64 idleTimeoutSeconds = defaultIdleTimeoutSeconds;
    bool allowHostExec = false;
    bool perSessionContainers = false;

    // image unless blank (white space only, line breaks not counted), else the default image.
    [[nodiscard]] QString resolvedImage() const;

    friend bool operator==(const ProjectSandbox &, const ProjectSandbox &) = default;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static ProjectSandbox decode(const Decoder &decoder);
};

// The project's Tovrix trunk: the shared worktree every agent edit lands on as a commit.
struct ProjectTovrix final
{
    [[nodiscard]] static QString defaultTrunkBranch() { return QStringLiteral("kelvane/trunk"); }
    static constexpr qint64 defaultKeepWarmIdleSeconds = 4;

    bool enabled = false;
    QString trunkBranch = defaultTrunkBranch();
    std::optional<QString> prelandHook;
    qint64 keepWarmIdleSeconds = defaultKeepWarmIdleSeconds;

    // The hook trimmed of white space; absent when nothing is left.
    [[nodiscard]] std::optional<QString> resolvedPrelandHook() const;

    friend bool operator==(const ProjectTovrix &, const ProjectTovrix &) = default;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static ProjectTovrix decode(const Decoder &decoder);
};

// A git repository the user registered. A value: a changed copy must be saved through the
// metadata store to last. The derived members are computed on every call; the ones that ask
// whether the project lies in the Control folder consult the file system.
class Project final
{
public:
    Project(ProjectID id, QString name, QString rootPath, GitRef defaultBranch, std::optional<GitRef> autoShipBranch,
            std::optional<BackendID> defaultBackend, std::optional<QString> worktreeBase,
            std::optional<QString> setupScript, SetupPolicy setupPolicy, std::optional<ProjectSandbox> sandbox,
            std::optional<ProjectTovrix> tovrix, Timestamp createdAt, std::optional<Timestamp> archivedAt);

    [[nodiscard]] const ProjectID &id() const { return m_id; }

    QString name;
    QString rootPath;
    GitRef defaultBranch;
    std::optional<GitRef> autoShipBranch;
    std::optional<BackendID> defaultBackend;
    std::optional<QString> worktreeBase;
    std::optional<QString> setupScript;
    SetupPolicy setupPolicy = SetupPolicy::block;
    std::optional<ProjectSandbox> sandbox;
    std::optional<ProjectTovrix> tovrix;
    Timestamp createdAt;
    std::optional<Timestamp> archivedAt;

    [[nodiscard]] bool isArchived() const { return archivedAt.has_value(); }
    [[nodiscard]] bool isKelvaneControlled() const;
    // The sandbox options that apply: a Control project always gets an enabled sandbox.
    [[nodiscard]] std::optional<ProjectSandbox> effectiveSandbox() const;
    [[nodiscard]] bool usesSharedControlContainer() const;
    [[nodiscard]] bool tovrixActive() const;
    // The same with the Control test already made (it resolves links, so callers on hot paths
    // keep its answer).
    [[nodiscard]] bool tovrixActive(bool controlled) const;
    [[nodiscard]] QString repoSlug() const;
    [[nodiscard]] QString resolvedWorktreeBase() const;
    [[nodiscard]] QString resolvedTrunkPath() const;
    [[nodiscard]] GitRef resolvedAutoShipBranch() const { return autoShipBranch.value_or(defaultBranch); }

    friend bool operator==(const Project &, const Project &) = default;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static Project decode(const Decoder &decoder);

private:
    ProjectID m_id;
};

} // namespace kelvane

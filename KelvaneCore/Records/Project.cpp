#include "Project.h"

#include "Base/TextRules.h"
#include "Records/ControlFolder.h"
#include "Util/FilePaths.h"

namespace kelvane {

namespace {

bool isSlugSeparator(char32_t c)
{
    return c == U' ' || c == U'-' || c == U'.' || c == U'/' || c == U'_';
}

} // namespace

// ---- GitRef ----

CodingValue GitRef::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("value"), m_value);
    return k.finish();
}

GitRef GitRef::decode(const Decoder &decoder)
{
    return GitRef(decoder.keyed().decode<QString>(QStringLiteral("value")));
}

// ---- Slug ----

QString Slug::sanitize(const QString &text, const QString &fallback)
{
    std::u32string out;
    bool lastWasSeparator = false;
    for (const char32_t c : TextRules::codePoints(text.toLower())) {
        if (isSlugSeparator(c)) {
            if (!lastWasSeparator && !out.empty()) {
                out.push_back(U'-');
                lastWasSeparator = true;
            }
        } else if ((c >= U'0' && c <= U'9') || TextRules::isAlphabetic(c)) {
            out.push_back(c);
            lastWasSeparator = false;
        }
    }
    while (!out.empty() && out.back() == U'-')
        out.pop_back();
    return out.empty() ? fallback : TextRules::fromCodePoints(out);
}

// ---- ProjectSandbox ----

QString ProjectSandbox::defaultImage()
{
    // A developer's own build of the image, such as one in a loopback registry.
    const QString own = TextRules::trimmedWhiteSpace(qEnvironmentVariable("KELVANE_SANDBOX_IMAGE"));
    if (!own.isEmpty())
        return own;
    return QStringLiteral("ghcr.io/kelvane/sandbox:v5");
}

QString ProjectSandbox::kernelImage()
{
    return QStringLiteral("ghcr.io/kelvane/kernel:6.18.15-186");
}

QString ProjectSandbox::resolvedImage() const
{
    if (image && !TextRules::trimmedWhiteSpace(*image).isEmpty())
        return *image;
    return defaultImage();
}

CodingValue ProjectSandbox::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("enabled"), enabled);
    k.encodeIfPresent(QStringLiteral("image"), image);
    k.encode(QStringLiteral("idleTimeoutSeconds"), idleTimeoutSeconds);
    k.encode(QStringLiteral("allowHostExec"), allowHostExec);
    k.encode(QStringLiteral("perSessionContainers"), perSessionContainers);
    return k.finish();
}

ProjectSandbox ProjectSandbox::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    ProjectSandbox s;
    s.enabled = k.decodeOr(QStringLiteral("enabled"), false);
    s.image = k.decodeIfPresent<QString>(QStringLiteral("image"));
    s.idleTimeoutSeconds = k.decodeOr(QStringLiteral("idleTimeoutSeconds"), defaultIdleTimeoutSeconds);
    s.allowHostExec = k.decodeOr(QStringLiteral("allowHostExec"), false);
    s.perSessionContainers = k.decodeOr(QStringLiteral("perSessionContainers"), false);
    return s;
}

// ---- ProjectTovrix ----

std::optional<QString> ProjectTovrix::resolvedPrelandHook() const
{
    if (!prelandHook)
        return std::nullopt;
    QString trimmed = TextRules::trimmedWhiteSpace(*prelandHook);
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

CodingValue ProjectTovrix::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("enabled"), enabled);
    k.encode(QStringLiteral("trunkBranch"), trunkBranch);
    k.encodeIfPresent(QStringLiteral("prelandHook"), prelandHook);
    k.encode(QStringLiteral("keepWarmIdleSeconds"), keepWarmIdleSeconds);
    return k.finish();
}

ProjectTovrix ProjectTovrix::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    ProjectTovrix t;
    t.enabled = k.decodeOr(QStringLiteral("enabled"), false);
    // A blank branch name is as good as none; a real one is kept exactly, spaces included.
    if (auto branch = k.decodeIfPresent<QString>(QStringLiteral("trunkBranch"));
        branch && !TextRules::trimmedWhiteSpace(*branch).isEmpty())
        t.trunkBranch = std::move(*branch);
    t.prelandHook = k.decodeIfPresent<QString>(QStringLiteral("prelandHook"));
    t.keepWarmIdleSeconds = k.decodeOr(QStringLiteral("keepWarmIdleSeconds"), defaultKeepWarmIdleSeconds);
    return t;
}

// ---- Project ----

Project::Project(ProjectID id, QString name, QString rootPath, GitRef defaultBranch, std::optional<GitRef> autoShipBranch,
                 std::optional<BackendID> defaultBackend, std::optional<QString> worktreeBase,
                 std::optional<QString> setupScript, SetupPolicy setupPolicy, std::optional<ProjectSandbox> sandbox,
                 std::optional<ProjectTovrix> tovrix, Timestamp createdAt, std::optional<Timestamp> archivedAt)
    : name(std::move(name))
    , rootPath(std::move(rootPath))
    , defaultBranch(std::move(defaultBranch))
    , autoShipBranch(std::move(autoShipBranch))
    , defaultBackend(defaultBackend)
    , worktreeBase(std::move(worktreeBase))
    , setupScript(std::move(setupScript))
    , setupPolicy(setupPolicy)
    , sandbox(std::move(sandbox))
    , tovrix(std::move(tovrix))
    , createdAt(createdAt)
    , archivedAt(archivedAt)
    , m_id(std::move(id))
{
}

bool Project::isKelvaneControlled() const
{
    return ControlFolder::contains(rootPath);
}

namespace {

std::optional<ProjectSandbox> effectiveSandboxOf(const Project &project, bool controlled)
{
    if (controlled) {
        // Control chats always run sandboxed; without stored options they may reach the host.
        ProjectSandbox s = project.sandbox.value_or(ProjectSandbox{true, std::nullopt, ProjectSandbox::defaultIdleTimeoutSeconds, true, false});
        s.enabled = true;
        return s;
    }
    if (project.sandbox && project.sandbox->enabled)
        return project.sandbox;
    return std::nullopt;
}

bool sharesControlContainer(const Project &project, bool controlled)
{
    if (!controlled)
        return false;
    const auto sandbox = effectiveSandboxOf(project, controlled);
    return !(sandbox && sandbox->perSessionContainers);
}

} // namespace

std::optional<ProjectSandbox> Project::effectiveSandbox() const
{
    return effectiveSandboxOf(*this, isKelvaneControlled());
}

bool Project::usesSharedControlContainer() const
{
    return sharesControlContainer(*this, isKelvaneControlled());
}

bool Project::tovrixActive() const
{
    if (!tovrix || !tovrix->enabled)
        return false;
    return sharesControlContainer(*this, isKelvaneControlled());
}

bool Project::tovrixActive(bool controlled) const
{
    return tovrix && tovrix->enabled && sharesControlContainer(*this, controlled);
}

QString Project::repoSlug() const
{
    return Slug::sanitize(FilePaths::lastComponent(rootPath), QStringLiteral("repo"));
}

QString Project::resolvedWorktreeBase() const
{
    // An empty base would put worktrees at the file-system root; no one writes one, so it
    // counts as none.
    if (worktreeBase && !worktreeBase->isEmpty())
        return FilePaths::appendingComponent(*worktreeBase, repoSlug());
    return FilePaths::appendingComponent(FilePaths::appendingComponent(rootPath, QStringLiteral(".kelvane")),
                                         QStringLiteral("worktrees"));
}

QString Project::resolvedTrunkPath() const
{
    return FilePaths::appendingComponent(FilePaths::appendingComponent(rootPath, QStringLiteral(".kelvane")),
                                         QStringLiteral("trunk"));
}

CodingValue Project::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("id"), m_id);
    k.encode(QStringLiteral("name"), name);
    k.encode(QStringLiteral("rootPath"), rootPath);
    k.encode(QStringLiteral("defaultBranch"), defaultBranch);
    k.encodeIfPresent(QStringLiteral("autoShipBranch"), autoShipBranch);
    k.encodeIfPresent(QStringLiteral("defaultBackend"), defaultBackend);
    k.encodeIfPresent(QStringLiteral("worktreeBase"), worktreeBase);
    k.encodeIfPresent(QStringLiteral("setupScript"), setupScript);
    k.encode(QStringLiteral("setupPolicy"), setupPolicy);
    k.encodeIfPresent(QStringLiteral("sandbox"), sandbox);
    k.encodeIfPresent(QStringLiteral("tovrix"), tovrix);
    k.encode(QStringLiteral("createdAt"), createdAt);
    k.encodeIfPresent(QStringLiteral("archivedAt"), archivedAt);
    return k.finish();
}

Project Project::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return Project(k.decode<ProjectID>(QStringLiteral("id")), k.decode<QString>(QStringLiteral("name")),
                   k.decode<QString>(QStringLiteral("rootPath")), k.decode<GitRef>(QStringLiteral("defaultBranch")),
                   k.decodeIfPresent<GitRef>(QStringLiteral("autoShipBranch")),
                   k.decodeIfPresent<BackendID>(QStringLiteral("defaultBackend")),
                   k.decodeIfPresent<QString>(QStringLiteral("worktreeBase")),
                   k.decodeIfPresent<QString>(QStringLiteral("setupScript")),
                   k.decode<SetupPolicy>(QStringLiteral("setupPolicy")),
                   k.decodeIfPresent<ProjectSandbox>(QStringLiteral("sandbox")),
                   k.decodeIfPresent<ProjectTovrix>(QStringLiteral("tovrix")),
                   k.decode<Timestamp>(QStringLiteral("createdAt")),
                   k.decodeIfPresent<Timestamp>(QStringLiteral("archivedAt")));
}

} // namespace kelvane

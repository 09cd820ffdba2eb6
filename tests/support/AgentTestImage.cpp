/*
 * Builds container images in layers: busybox and its command links, this machine's node and git,
 * the folders agents need, then whatever the caller adds. The fake agent's image is that same
 * stack with two more layers, the helper program and a shell wrapper that starts it as claude.
 */
#include "AgentTestImage.h"

#include "Sandbox/RegistryClient.h"
#include "TestEnvironment.h"

#include <QtCore/QFile>

#include <QtCore/QStandardPaths>

namespace kelvane::test {

QString agentImageSkipReason()
{
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("git")).isEmpty())
        return QStringLiteral("the guest's node and git are copied from this machine's (Debian packages nodejs, git)");
    return {};
}

TestImage agentTestImage(const QList<QList<LayerEntry>> &extraLayers)
{
    QList<LayerEntry> extra;
    // The targets are relative, so bin/grep leads to bin/busybox beside it; busybox picks the
    // command from the name it was called by.
    for (const char *applet : {"mkdir", "printf", "base64", "chmod", "grep", "test", "head"})
        extra << LayerEntry::symlink(QByteArray("bin/") + applet, "busybox");
    extra << LayerEntry::folder("mnt") << LayerEntry::folder("mnt/agent") << LayerEntry::folder("root", 0700);
    QList<QList<LayerEntry>> layers{busyboxEntries(),
                                    programEntries({QStringLiteral("node"), QStringLiteral("git")}), extra};
    layers << extraLayers;
    return TestImage::of(layers, LayerCompression::zstd, RegistryClient::hostArchitecture());
}

TestImage fakeClaudeImage(const QString &scenarioPointer, bool recordingAtHome)
{
    const QString fake = helperPath(QStringLiteral("fake_claude"));
    const QByteArray pointer = QFile::encodeName(scenarioPointer);
    // The shell reads the pointer file at each start, so a test can switch scenarios by rewriting
    // that file without building another image. With recordingAtHome, a failed copy ends the
    // script before the agent starts.
    const QByteArray wrapper =
        recordingAtHome
            ? "#!/bin/sh\ncp \"$(cat '" + pointer + "')\" \"$HOME/scenario\" && FAKE_CLAUDE_SCENARIO=\"$HOME/scenario\" exec '"
                  + QFile::encodeName(fake) + "' \"$@\"\n"
            : "#!/bin/sh\nFAKE_CLAUDE_SCENARIO=\"$(cat '" + pointer + "')\" exec '" + QFile::encodeName(fake) + "' \"$@\"\n";
    return agentTestImage({programEntries({fake}), {LayerEntry::file("usr/bin/claude", wrapper, 0755)}});
}

} // namespace kelvane::test

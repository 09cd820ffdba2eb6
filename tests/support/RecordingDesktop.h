/*
 * Notes links, files and revealed paths in public lists, in call order and with repeats, for a
 * test to compare afterwards.
 */
#pragma once

// A desktop that only records what it was asked to open.

#include "Desktop/DesktopIntegration.h"

#include <QtCore/QStringList>

namespace kelvane::test {

class RecordingDesktop final : public DesktopIntegration
{
public:
    // Terminal requests are refused and leave no entry.
    bool openInTerminal(const QString &, const QStringList &, const QString &) override { return false; }
    bool openLink(const QUrl &url) override
    {
        // Noted before the check, so a refused link is listed too.
        opened << url.toString();
        return isOpenableLink(url);
    }
    bool openFile(const QString &path) override
    {
        files << path;
        return true;
    }
    bool revealInFileManager(const QString &path) override
    {
        revealed << path;
        return true;
    }
    QStringList opened;
    QStringList files;
    QStringList revealed;
};

} // namespace kelvane::test

/*
 * Writes a list of pathspecs to a temporary file, a NUL byte after each, and builds the two git
 * options that name it. The object owns the file, and QTemporaryFile deletes it on destruction, so
 * the object must outlive the git process that reads it.
 */
#include "Git/PathspecFile.h"

#include <QtCore/QDir>

namespace kelvane {

std::unique_ptr<PathspecFile> PathspecFile::of(const QByteArrayList &pathspecs)
{
    if (pathspecs.isEmpty())
        return nullptr;
    std::unique_ptr<PathspecFile> file(new PathspecFile);
    file->m_file.setFileTemplate(QDir::tempPath() + QStringLiteral("/kelvane-pathspecs-XXXXXX"));
    if (!file->m_file.open())
        return nullptr;
    QByteArray content;
    for (const QByteArray &pathspec : pathspecs) {
        // A NUL would end the pathspec early and name another path.
        if (pathspec.isEmpty() || pathspec.contains('\0'))
            return nullptr;
        content += pathspec + '\0';
    }
    // Another process opens the file by name, so bytes left in this object's write buffer would be
    // missing from what git reads.
    if (file->m_file.write(content) != content.size() || !file->m_file.flush())
        return nullptr;
    return file;
}

QStringList PathspecFile::arguments() const
{
    return {QStringLiteral("--pathspec-from-file=") + m_file.fileName(), QStringLiteral("--pathspec-file-nul")};
}

} // namespace kelvane

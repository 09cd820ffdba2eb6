#pragma once

#include <QtCore/QByteArrayList>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryFile>

#include <memory>

namespace kelvane {

// Pathspecs handed to git as bytes, in a private file of their own ("--pathspec-from-file" with
// "--pathspec-file-nul"): a path need not be UTF-8, and an argument is text. Kept until git has
// read it; each pathspec as given, magic and all (":(top,literal)…").
class PathspecFile final
{
public:
    // Null when the list is empty (git would take no pathspec as every path) or the file cannot
    // be written.
    [[nodiscard]] static std::unique_ptr<PathspecFile> of(const QByteArrayList &pathspecs);
    // In place of the pathspecs and their "--".
    [[nodiscard]] QStringList arguments() const;

private:
    PathspecFile() = default;
    QTemporaryFile m_file;
};

} // namespace kelvane

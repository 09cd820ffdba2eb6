#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace kelvane {

// Reading and writing the editor's file, away from the main thread. A file is read only when it
// is a regular file of at most 2 MiB of strict UTF-8, so that a link to a device or a FIFO can
// neither hang nor flood the app; what the text editor would change on save (a BOM, CR LF line
// ends) is kept aside and restored, so an unedited save writes the same bytes.
namespace EditorFile {

inline constexpr qint64 kMaxBytes = 2 * 1024 * 1024;
inline constexpr qsizetype kMaxLineUnits = 10'000;

// What tells a file changed on disk since it was read.
struct Stamp
{
    bool exists = false;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    quint64 inode = 0;
    quint64 device = 0;
    friend bool operator==(const Stamp &, const Stamp &) = default;
};

// How the bytes are laid out around the text.
struct Format
{
    bool bom = false;
    bool crlf = false;
    friend bool operator==(const Format &, const Format &) = default;
};

struct Loaded
{
    enum class Outcome { folder, refused, readOnly, editable };
    Outcome outcome = Outcome::refused;
    QString text;   // lines end in LF alone
    QString reason; // why it is refused or read-only
    Format format;
    Stamp stamp;
};

// The file at `path`; `root` is the worktree it belongs to (empty: none), a file resolving
// outside it opens read-only.
[[nodiscard]] Loaded read(const QString &path, const QString &root);
[[nodiscard]] Stamp stamp(const QString &path);
[[nodiscard]] QByteArray encode(const QString &text, Format format);

struct Saved
{
    bool ok = false;
    QString error; // the platform's description of the failure
    Stamp stamp;
};

// Writes atomically: the file is replaced in one step, never left half-written.
[[nodiscard]] Saved write(const QString &path, const QString &text, Format format);

// The reasons the editor gives.
[[nodiscard]] QString couldNotRead();
[[nodiscard]] QString binary(); // NUL bytes
[[nodiscard]] QString notUtf8(); // text, but in another encoding
[[nodiscard]] QString tooLarge(qint64 bytes);
[[nodiscard]] QString notRegular();

} // namespace EditorFile

} // namespace kelvane

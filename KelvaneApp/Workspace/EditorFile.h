#pragma once

#include "Util/ContainedFile.h"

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

// What tells a file changed on disk since it was read, or was replaced by a link.
using Stamp = ContainedFile::Entry;

// Where a file of the editor lives: its real path below the real folder of its worktree (or,
// outside any, of its own folder), which the editor reads and writes without following a link
// an agent may put on the way. Empty for a file that resolves outside its worktree.
struct Place
{
    QString root;
    QString path;
    [[nodiscard]] bool valid() const { return !root.isEmpty() && !path.isEmpty(); }
    friend bool operator==(const Place &, const Place &) = default;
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
    Place place;
};

// The file at `path`; `root` is the worktree it belongs to (empty: none), a file resolving
// outside it opens read-only.
[[nodiscard]] Loaded read(const QString &path, const QString &root);
[[nodiscard]] Stamp stamp(const Place &place);
[[nodiscard]] QByteArray encode(const QString &text, Format format);

struct Saved
{
    bool ok = false;
    QString error; // the platform's description of the failure
    Stamp stamp;
};

// Writes atomically: the file is replaced in one step, never left half-written. Whatever is at
// the name (a link included) is replaced, never written through; `mode` gives the permissions.
[[nodiscard]] Saved write(const Place &place, const QString &text, Format format, mode_t mode);

// The reasons the editor gives.
[[nodiscard]] QString couldNotRead();
[[nodiscard]] QString binary(); // NUL bytes
[[nodiscard]] QString notUtf8(); // text, but in another encoding
[[nodiscard]] QString tooLarge(qint64 bytes);
[[nodiscard]] QString notRegular();

} // namespace EditorFile

} // namespace kelvane

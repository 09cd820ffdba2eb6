#pragma once

#include <QtCore/QString>

namespace kelvane::ErrorText {

// A string payload as an error's plain textual form shows it, written like a string literal:
// quotes and backslashes escaped, control characters as \n, \r, \t, \0 or \u{hex} (C0, DEL and
// C1), so the printed form is always one line.
[[nodiscard]] QString quoted(const QString &text);

// The text of an errno value, as strerror gives it.
[[nodiscard]] QString ofErrno(int error);

// The text ending with a full stop, so an error shown on its own reads as a sentence.
[[nodiscard]] QString endingWithStop(QString sentence);

} // namespace kelvane::ErrorText

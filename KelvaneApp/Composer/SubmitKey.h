#pragma once

#include <QtCore/QString>
#include <QtCore/Qt>

namespace kelvane {

// Which key combination sends the composer's message, stored under SettingsKeys::kComposerSubmitKey.
enum class SubmitKeyMode {
    returnSends,   // Return sends; Shift+Return adds a line
    modifierSends, // Ctrl+Return sends; Return and Shift+Return add a line
};

namespace SubmitKey {

// A stored value that names no mode counts as modifierSends.
[[nodiscard]] SubmitKeyMode modeFromRaw(const QString &raw);
[[nodiscard]] QString rawValue(SubmitKeyMode mode);

// Whether a key press sends. Only Return or the keypad's Enter count, and only while the field
// is editable and no input-method composition is open (Return then commits the composition).
// Meta is not Ctrl.
[[nodiscard]] bool sends(SubmitKeyMode mode, int key, Qt::KeyboardModifiers modifiers, bool editable, bool composing);

// Whether a key press in the composer answers the waiting approval with its default button
// ("Allow", or "Run anyway" on a conflict): a bare Return while the field holds no draft, so a
// message being written keeps its new lines.
[[nodiscard]] bool answersApproval(int key, Qt::KeyboardModifiers modifiers, bool approvalWaiting, bool draftEmpty,
                                   bool composing);

// The send button's hover hint.
[[nodiscard]] QString sendHint(SubmitKeyMode mode, bool busy);

} // namespace SubmitKey
} // namespace kelvane

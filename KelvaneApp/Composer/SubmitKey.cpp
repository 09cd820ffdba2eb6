/*
 * Decides what a Return press in the composer does, and converts the submit mode to and from its
 * stored text. The functions keep no state; the caller passes in the field's condition with each
 * key press.
 */
#include "SubmitKey.h"

namespace kelvane::SubmitKey {

SubmitKeyMode modeFromRaw(const QString &raw)
{
    // The match is exact and case-sensitive: "ReturnSends" or an empty string gives modifierSends.
    return raw == QLatin1String("returnSends") ? SubmitKeyMode::returnSends : SubmitKeyMode::modifierSends;
}

QString rawValue(SubmitKeyMode mode)
{
    return mode == SubmitKeyMode::returnSends ? QStringLiteral("returnSends") : QStringLiteral("modifierSends");
}

bool sends(SubmitKeyMode mode, int key, Qt::KeyboardModifiers modifiers, bool editable, bool composing)
{
    if ((key != Qt::Key_Return && key != Qt::Key_Enter) || !editable || composing)
        return false;
    // The keypad's Enter carries KeypadModifier; it is the same key as Return here.
    const Qt::KeyboardModifiers held = modifiers & ~Qt::KeypadModifier;
    const bool ctrl = held.testFlag(Qt::ControlModifier);
    const bool shift = held.testFlag(Qt::ShiftModifier);
    switch (mode) {
    case SubmitKeyMode::modifierSends:
        // Other modifiers do not matter here, so Ctrl+Shift+Return sends too.
        return ctrl;
    case SubmitKeyMode::returnSends:
        // Only Shift without Ctrl holds the message back: Ctrl+Shift+Return sends, and so does
        // Alt+Return.
        return !(shift && !ctrl);
    }
    return false;
}

bool answersApproval(int key, Qt::KeyboardModifiers modifiers, bool approvalWaiting, bool draftEmpty, bool composing)
{
    if ((key != Qt::Key_Return && key != Qt::Key_Enter) || !approvalWaiting || !draftEmpty || composing)
        return false;
    // Stricter than sends(): one held Ctrl, Shift, Alt or Meta refuses. In returnSends mode a bare
    // Return can satisfy both functions, as sends() does not look at the draft or the approval.
    return (modifiers & ~Qt::KeypadModifier) == Qt::NoModifier;
}

QString sendHint(SubmitKeyMode mode, bool busy)
{
    if (busy)
        return QStringLiteral("Queue this message — it sends when the agent finishes its turn");
    if (mode == SubmitKeyMode::returnSends)
        return QStringLiteral("Press Return to send. Shift+Return adds a new line.");
    return QStringLiteral("Press Ctrl+Return to send. Return and Shift+Return add a new line.");
}

} // namespace kelvane::SubmitKey

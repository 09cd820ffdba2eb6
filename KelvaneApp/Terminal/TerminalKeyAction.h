#pragma once

namespace kelvane {

// A keystroke the terminal view hands to the session, already decided: an encoded key, one
// character, or a command of the view itself.
struct TerminalKeyAction
{
    enum Kind { None, Key, Character, Copy, Paste, Leave };
    Kind kind = None;
    int vtermKey = 0; // a VTermKey for Key
    char32_t character = 0; // for Character
    int vtermModifiers = 0; // VTermModifier bits
    friend bool operator==(const TerminalKeyAction &, const TerminalKeyAction &) = default;
};

} // namespace kelvane

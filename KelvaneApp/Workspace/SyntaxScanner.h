#pragma once

#include "Workspace/LanguageSyntax.h"

#include <QtCore/QList>
#include <QtCore/QStringView>

namespace kelvane {

// One forward pass over a text that finds its tokens by their first characters; no parsing, no
// looking back. Positions are UTF-16 offsets. A character is a code point with the combining
// marks that follow it; CR, LF and CR LF all end a line.
namespace SyntaxScanner {

struct Span
{
    qsizetype start = 0;
    qsizetype length = 0;
    SyntaxToken kind = SyntaxToken::keyword;
    friend bool operator==(const Span &, const Span &) = default;
};

// What is open where a text (a line) ends: what the next line starts inside.
enum class State { none = 0, blockComment = 1, tripleQuoted = 2 };

// The tokens of the whole text, in order, never overlapping.
[[nodiscard]] QList<Span> tokens(QStringView text, const LanguageSyntax &language);

// The tokens of a text that starts inside `state`; `end` receives the state at its end. Scanning
// a text line by line, each line with the previous one's end state, finds what one pass over
// the whole text finds.
[[nodiscard]] QList<Span> tokens(QStringView text, const LanguageSyntax &language, State state, State *end);

} // namespace SyntaxScanner

} // namespace kelvane

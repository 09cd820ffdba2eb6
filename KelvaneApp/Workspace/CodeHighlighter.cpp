/*
 * Turns the scanner's spans into character formats one block at a time, with the block state
 * carrying an open construct on into the next block.
 */
#include "CodeHighlighter.h"

#include "Workspace/SyntaxScanner.h"

namespace kelvane {

CodeHighlighter::CodeHighlighter(QTextDocument *document) : QSyntaxHighlighter(document)
{
    setColors(SyntaxTheme::palette(ColorVisionMode::standard), false);
}

void CodeHighlighter::setColors(const SyntaxTheme::Palette &palette, bool dark)
{
    for (SyntaxToken kind : {SyntaxToken::keyword, SyntaxToken::string, SyntaxToken::comment, SyntaxToken::number,
                             SyntaxToken::type})
        m_formats[int(kind)].setForeground(palette.of(kind).resolved(dark));
}

void CodeHighlighter::highlightBlock(const QString &text)
{
    using SyntaxScanner::State;
    const int previous = previousBlockState();
    // The state is -1 when there is no previous block or it has none set; both start with nothing
    // open.
    const State in = previous < 0 ? State::none : State(previous);
    if (!m_enabled) {
        // A plain block still records a state, so none left from an earlier pass carries on.
        setCurrentBlockState(int(State::none));
        return;
    }
    State out = State::none;
    const QList<SyntaxScanner::Span> spans = SyntaxScanner::tokens(text, m_language, in, &out);
    for (const SyntaxScanner::Span &span : spans)
        setFormat(int(span.start), int(span.length), m_formats[int(span.kind)]);
    setCurrentBlockState(int(out));
}

} // namespace kelvane

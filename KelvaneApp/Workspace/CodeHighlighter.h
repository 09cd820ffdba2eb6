#pragma once

#include "Workspace/LanguageSyntax.h"
#include "Workspace/SyntaxTheme.h"

#include <QtGui/QSyntaxHighlighter>

namespace kelvane {

// Colours a text document block by block with the scanner; what a block leaves open (a block
// comment, a triple-quoted string) is its state, so an edit rescans only the blocks it reaches.
// Texts over kMaxUnits stay plain.
class CodeHighlighter final : public QSyntaxHighlighter
{
    Q_OBJECT

public:
    static constexpr qsizetype kMaxUnits = 200'000;

    explicit CodeHighlighter(QTextDocument *document);

    // Each takes effect on the blocks highlighted from now on; the caller re-sets the text to
    // recolour what is shown.
    void setLanguage(const LanguageSyntax &language) { m_language = language; }
    void setColors(const SyntaxTheme::Palette &palette, bool dark);
    void setEnabled(bool enabled) { m_enabled = enabled; }
    [[nodiscard]] bool enabled() const { return m_enabled; }
    [[nodiscard]] const LanguageSyntax &language() const { return m_language; }
    // Whether a text of this many UTF-16 units is highlighted.
    [[nodiscard]] static bool highlights(qsizetype units) { return units <= kMaxUnits; }

protected:
    void highlightBlock(const QString &text) override;

private:
    LanguageSyntax m_language = LanguageSyntax::plain();
    QTextCharFormat m_formats[5];
    bool m_enabled = true;
};

} // namespace kelvane

#pragma once

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QStringView>

#include <memory>
#include <optional>

namespace kelvane {

enum class SyntaxToken { keyword, string, comment, number, type };

// The lexical rules of one family of languages: enough for the highlighter to tell keywords,
// comments, strings, numbers and type names by their first characters. A value that shares its
// fixed rules; the twelve instances are built once.
class LanguageSyntax final
{
public:
    struct BlockComment
    {
        QString open;
        QString close;
    };

    struct Rules
    {
        QString name;
        QStringList keywords;
        QStringList lineComments;
        std::optional<BlockComment> blockComment;
        QString stringDelimiters; // each one BMP character
        bool tripleQuoted = false;
        bool highlightTypes = false;
        bool highlightNumbers = false;
    };

    explicit LanguageSyntax(Rules rules);

    [[nodiscard]] const QString &name() const { return m_rules->rules.name; }
    [[nodiscard]] const QStringList &keywords() const { return m_rules->rules.keywords; }
    [[nodiscard]] const QStringList &lineComments() const { return m_rules->rules.lineComments; }
    [[nodiscard]] const std::optional<BlockComment> &blockComment() const { return m_rules->rules.blockComment; }
    [[nodiscard]] const QString &stringDelimiters() const { return m_rules->rules.stringDelimiters; }
    [[nodiscard]] bool tripleQuoted() const { return m_rules->rules.tripleQuoted; }
    [[nodiscard]] bool highlightTypes() const { return m_rules->rules.highlightTypes; }
    [[nodiscard]] bool highlightNumbers() const { return m_rules->rules.highlightNumbers; }
    [[nodiscard]] bool isKeyword(QStringView word) const { return m_rules->keywordSet.contains(word); }
    // No keywords, comments or strings: nothing is ever highlighted, not even numbers.
    [[nodiscard]] bool isInert() const;

    [[nodiscard]] static const LanguageSyntax &plain();
    [[nodiscard]] static const LanguageSyntax &swift();
    [[nodiscard]] static const LanguageSyntax &cLike();
    [[nodiscard]] static const LanguageSyntax &javascript();
    [[nodiscard]] static const LanguageSyntax &python();
    [[nodiscard]] static const LanguageSyntax &ruby();
    [[nodiscard]] static const LanguageSyntax &go();
    [[nodiscard]] static const LanguageSyntax &rust();
    [[nodiscard]] static const LanguageSyntax &shell();
    [[nodiscard]] static const LanguageSyntax &yaml();
    [[nodiscard]] static const LanguageSyntax &json();
    [[nodiscard]] static const LanguageSyntax &toml();

    // The rules for a file by its extension, compared in lower case; plain for an empty path.
    [[nodiscard]] static const LanguageSyntax &forFile(const QString &path);
    // The rules of a name above ("swift", "cLike", …); plain for any other.
    [[nodiscard]] static const LanguageSyntax &named(const QString &name);

    friend bool operator==(const LanguageSyntax &a, const LanguageSyntax &b) { return a.m_rules == b.m_rules; }

private:
    struct Shared
    {
        Rules rules;
        QHash<QStringView, bool> keywordSet; // views into rules.keywords
    };
    std::shared_ptr<const Shared> m_rules;
};

} // namespace kelvane

/*
 * Holds the fixed keyword lists and delimiters of twelve language families and picks one for a
 * file path or a name. Each accessor builds its LanguageSyntax in a function-local static on the
 * first call and returns a reference that stays good until the program exits. forFile() maps an
 * extension to an accessor, named() compares names in turn, and both fall back to plain(). The
 * constructor moves the rules into a shared immutable block and indexes the keywords there, so
 * copies use the same index.
 */
#include "LanguageSyntax.h"

#include <QtCore/QFileInfo>

namespace kelvane {

namespace {

// The long lists below are adjacent literals that join into one, so each piece but the last must
// end with a space: "else" followed directly by "enum" would give the single word "elseenum".
// Doubled spaces do no harm, since empty parts are skipped.
QStringList words(const char *list)
{
    return QString::fromLatin1(list).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The accessors copy these constants into their rules, so the first call to one that uses them
// must come after this file's globals are set up, not from another file's static initialiser.
const LanguageSyntax::BlockComment kSlashStar{QStringLiteral("/*"), QStringLiteral("*/")};
const QStringList kSlashes{QStringLiteral("//")};
const QStringList kHash{QStringLiteral("#")};

} // namespace

LanguageSyntax::LanguageSyntax(Rules rules)
{
    auto shared = std::make_shared<Shared>();
    shared->rules = std::move(rules);
    // The set holds views, not copies, so the rules must already be in their final place when it
    // is filled. The loop reads through as_const so that it cannot detach the list.
    for (const QString &word : std::as_const(shared->rules.keywords))
        shared->keywordSet.insert(QStringView(word), true);
    // From here on the block is const, which keeps the views valid for as long as any copy holds
    // the pointer. Equality compares this pointer: copies are equal, but two objects built
    // separately from the same rules are not.
    m_rules = std::move(shared);
}

bool LanguageSyntax::isInert() const
{
    // The number and type flags are left out on purpose of the result: plain() has
    // highlightNumbers set and still counts as inert.
    return keywords().isEmpty() && lineComments().isEmpty() && !blockComment() && stringDelimiters().isEmpty()
        && !tripleQuoted();
}

const LanguageSyntax &LanguageSyntax::plain()
{
    // The values follow the order of Rules: name, keywords, line comments, block comment, string
    // delimiters, then the flags tripleQuoted, highlightTypes and highlightNumbers. Swapping two
    // flags would still compile.
    static const LanguageSyntax s({QStringLiteral("plain"), {}, {}, {}, {}, false, false, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::swift()
{
    static const LanguageSyntax s(
        {QStringLiteral("swift"),
         words("associatedtype actor async await as break case catch class continue default defer deinit do else "
               "enum extension fallthrough false fileprivate final for func guard if import in init inout internal "
               "is lazy let mutating nil nonmutating open operator private protocol public repeat rethrows return "
               "self Self static struct subscript super switch throw throws true try typealias unowned var weak "
               "where while willSet didSet get set some any convenience required override indirect package"),
         kSlashes, kSlashStar, QStringLiteral("\""), true, true, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::cLike()
{
    // One list serves C, C++, Objective-C, Java, Kotlin and C#, so it is a union: "fun" or
    // "instanceof" counts as a keyword in a C file too.
    static const LanguageSyntax s(
        {QStringLiteral("cLike"),
         words("auto bool break case catch char class const constexpr continue default delete do double else enum "
               "explicit extern false final float for friend goto if import inline int interface long namespace new "
               "nil null nullptr operator override package private protected public register return short signed "
               "sizeof static struct switch template this throw true try typedef typename union unsigned using "
               "virtual void volatile while var val fun let func implements extends abstract synchronized "
               "instanceof in is when"),
         kSlashes, kSlashStar, QStringLiteral("\"'"), false, true, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::javascript()
{
    // TypeScript files use these rules as well, hence words such as "readonly" and "keyof". The
    // backquote is a delimiter for template literals.
    static const LanguageSyntax s(
        {QStringLiteral("javascript"),
         words("abstract any as async await boolean break case catch class const continue debugger declare default "
               "delete do else enum export extends false finally for from function get if implements import in "
               "instanceof interface let namespace new null number of private protected public readonly return set "
               "static string super switch this throw true try type typeof undefined var void while yield keyof"),
         kSlashes, kSlashStar, QStringLiteral("\"'`"), false, true, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::python()
{
    // The empty braces leave blockComment without a value. Only Python and Swift set tripleQuoted.
    static const LanguageSyntax s(
        {QStringLiteral("python"),
         words("and as assert async await break class continue def del elif else except False finally for from "
               "global if import in is lambda None nonlocal not or pass raise return True try while with yield "
               "match case self"),
         kHash, {}, QStringLiteral("\"'"), true, true, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::ruby()
{
    static const LanguageSyntax s(
        {QStringLiteral("ruby"),
         words("alias and begin break case class def do else elsif end ensure false for if in module next nil not "
               "or redo rescue retry return self super then true undef unless until when while yield require "
               "attr_accessor attr_reader attr_writer"),
         kHash, {}, QStringLiteral("\"'"), false, false, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::go()
{
    static const LanguageSyntax s(
        {QStringLiteral("go"),
         words("break case chan const continue default defer else fallthrough false for func go goto if import "
               "interface map nil package range return select struct switch true type var bool byte error int "
               "int64 string uint rune float64"),
         kSlashes, kSlashStar, QStringLiteral("\"`"), false, true, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::rust()
{
    // The single quote is no delimiter here, because in Rust it also starts a lifetime such as 'a,
    // which has no closing quote. Some, None, Ok, Err, Option and Result are library names, not
    // reserved words, but isKeyword() accepts them.
    static const LanguageSyntax s(
        {QStringLiteral("rust"),
         words("as async await break const continue crate dyn else enum extern false fn for if impl in let loop "
               "match mod move mut pub ref return self Self static struct super trait true type unsafe use where "
               "while Some None Ok Err Option Result"),
         kSlashes, kSlashStar, QStringLiteral("\""), false, true, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::shell()
{
    static const LanguageSyntax s(
        {QStringLiteral("shell"),
         words("if then else elif fi for while until do done case esac in function return select time export local "
               "readonly declare unset alias source exit set true false echo cd trap"),
         kHash, {}, QStringLiteral("\"'"), false, false, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::yaml()
{
    static const LanguageSyntax s({QStringLiteral("yaml"), words("true false null yes no on off"), kHash, {},
                                   QStringLiteral("\"'"), false, false, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::json()
{
    // Three words and one delimiter are enough to make isInert() false, though JSON has no comment
    // syntax here.
    static const LanguageSyntax s(
        {QStringLiteral("json"), words("true false null"), {}, {}, QStringLiteral("\""), false, false, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::toml()
{
    static const LanguageSyntax s(
        {QStringLiteral("toml"), words("true false"), kHash, {}, QStringLiteral("\"'"), false, false, true});
    return s;
}

const LanguageSyntax &LanguageSyntax::forFile(const QString &path)
{
    if (path.isEmpty())
        return plain();
    // The table stores functions rather than instances, so looking up one extension builds only
    // that language's rules. Keys must be in lower case, as the lookup lowers the extension first;
    // a key added twice would keep the later function.
    static const QHash<QString, const LanguageSyntax *(*)()> byExtension = [] {
        QHash<QString, const LanguageSyntax *(*)()> table;
        const auto add = [&](const char *extensions, const LanguageSyntax *(*get)()) {
            for (const QString &extension : words(extensions))
                table.insert(extension, get);
        };
        add("swift", [] { return &swift(); });
        add("js jsx mjs cjs ts tsx", [] { return &javascript(); });
        add("py pyw pyi", [] { return &python(); });
        add("rb rake gemspec", [] { return &ruby(); });
        add("go", [] { return &go(); });
        add("rs", [] { return &rust(); });
        add("c h cpp cc cxx hpp hh m mm java kt kts cs swiftinterface", [] { return &cLike(); });
        add("sh bash zsh fish command", [] { return &shell(); });
        add("yml yaml", [] { return &yaml(); });
        add("json jsonc", [] { return &json(); });
        add("toml", [] { return &toml(); });
        return table;
    }();
    // The text after the last dot of the last component; a leading dot alone names no extension.
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // "Makefile" gives -1 and ".gitignore" gives 0, so both are plain. ".eslintrc.json" gives 9
    // and goes on as "json"; "a.tar.gz" goes on as "gz", which is not in the table.
    if (dot <= 0)
        return plain();
    const auto it = byExtension.constFind(name.mid(dot + 1).toLower());
    return it == byExtension.cend() ? plain() : *(*it)();
}

const LanguageSyntax &LanguageSyntax::named(const QString &name)
{
    // The list takes the address of each instance, so the first call builds all twelve. Names are
    // compared with case, so "Swift" yields plain().
    for (const LanguageSyntax *syntax : {&plain(), &swift(), &cLike(), &javascript(), &python(), &ruby(), &go(),
                                         &rust(), &shell(), &yaml(), &json(), &toml()})
        if (syntax->name() == name)
            return *syntax;
    return plain();
}

} // namespace kelvane

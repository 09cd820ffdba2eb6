// Holds every co_await in the sources to what GCC 12, the compiler the project builds with, gets
// right: it destroys some temporaries of the awaited expression once too often (the copies a
// lambda captures, an aggregate built from a braced list, a braced awaitable), and a double
// destruction of a QString or a shared_ptr frees the heap twice. Such a value is named in a
// statement of its own first: `auto task = f(...); co_await task;`. The rule, simple rather than
// exact: no co_await operand holds a lambda that captures by copy or a designated initializer, and
// none is itself a braced temporary. (An aggregate default argument is such a temporary too; the
// call site does not show it.)

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtTest/QtTest>

#include <algorithm>
#include <optional>

namespace {

const QStringList kAwaitScannedFolders{QStringLiteral("KelvaneProtocol"), QStringLiteral("KelvaneCore"),
                                       QStringLiteral("KelvaneApp"), QStringLiteral("KelvaneGuest"),
                                       QStringLiteral("KelvaneGitGate"), QStringLiteral("tests")};

[[nodiscard]] bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_';
}

// The identifier or number that ends just before at (digit separators included).
[[nodiscard]] QString wordBefore(const QString &text, qsizetype at)
{
    qsizetype from = at;
    while (from > 0 && (isWordChar(text[from - 1]) || text[from - 1] == u'\''))
        --from;
    return text.mid(from, at - from);
}

[[nodiscard]] bool startsWithDigit(const QString &word)
{
    return !word.isEmpty() && word.front().isDigit();
}

// The text with comments and literals as spaces, line breaks kept: code at the same offsets.
[[nodiscard]] QString codeOnly(const QString &text)
{
    static const QStringList kRawPrefixes{"R", "u8R", "uR", "UR", "LR"};
    QString out = text;
    const qsizetype n = text.size();
    const auto blank = [&out, n](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < std::min(to, n); ++k) {
            if (out[k] != u'\n')
                out[k] = u' ';
        }
    };
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text[i];
        const QChar next = i + 1 < n ? text[i + 1] : QChar();
        if (c == u'/' && next == u'/') {
            qsizetype end = text.indexOf(u'\n', i);
            end = end < 0 ? n : end;
            blank(i, end);
            i = end;
        } else if (c == u'/' && next == u'*') {
            qsizetype end = text.indexOf(QStringLiteral("*/"), i + 2);
            end = end < 0 ? n : end + 2;
            blank(i, end);
            i = end;
        } else if (c == u'"' && kRawPrefixes.contains(wordBefore(text, i))) {
            const qsizetype open = text.indexOf(u'(', i);
            const QString close = u')' + text.mid(i + 1, open - i - 1) + u'"';
            qsizetype end = open < 0 ? -1 : text.indexOf(close, open);
            end = end < 0 ? n : end + close.size();
            blank(i + 1, end - 1);
            i = end;
        } else if (c == u'"' || (c == u'\'' && !startsWithDigit(wordBefore(text, i)))) { // not 1'000
            qsizetype end = i + 1;
            while (end < n && text[end] != c && text[end] != u'\n')
                end += text[end] == u'\\' ? 2 : 1;
            blank(i + 1, end);
            i = end + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// Where the operand that starts at from ends: at a ';' or ',' of its own level, or at the bracket
// that closes around it.
[[nodiscard]] qsizetype operandEnd(const QString &code, qsizetype from)
{
    int depth = 0;
    for (qsizetype i = from; i < code.size(); ++i) {
        const QChar c = code[i];
        if (c == u'(' || c == u'[' || c == u'{') {
            ++depth;
        } else if (c == u')' || c == u']' || c == u'}') {
            if (--depth < 0)
                return i;
        } else if ((c == u';' || c == u',') && depth == 0) {
            return i;
        }
    }
    return code.size();
}

// The bracket that closes the one at open, or -1.
[[nodiscard]] qsizetype closingBracket(const QString &code, qsizetype open, qsizetype end)
{
    int depth = 0;
    for (qsizetype i = open; i < end; ++i) {
        if (code[i] == u'[' || code[i] == u'(' || code[i] == u'{')
            ++depth;
        else if ((code[i] == u']' || code[i] == u')' || code[i] == u'}') && --depth == 0)
            return i;
    }
    return -1;
}

// The captures of a lambda-expression whose capture list opens at open; nullopt where the bracket
// is a subscript or an attribute.
[[nodiscard]] std::optional<QString> lambdaCaptures(const QString &code, qsizetype open, qsizetype end)
{
    qsizetype before = open - 1;
    while (before >= 0 && code[before].isSpace())
        --before;
    if (before >= 0 && (isWordChar(code[before]) || code[before] == u')' || code[before] == u']'))
        return std::nullopt;
    if (open + 1 < end && code[open + 1] == u'[')
        return std::nullopt;
    const qsizetype close = closingBracket(code, open, end);
    if (close < 0)
        return std::nullopt;
    static const QRegularExpression lambdaHead(QStringLiteral("\\G\\s*([({<]|->|mutable\\b|constexpr\\b|noexcept\\b)"));
    if (!lambdaHead.match(code, close + 1).hasMatch())
        return std::nullopt;
    return code.mid(open + 1, close - open - 1);
}

// Whether a capture list copies anything: all by reference (`&`, `&x`, `this`) or none copies nothing.
[[nodiscard]] bool capturesByCopy(const QString &captures)
{
    int depth = 0;
    qsizetype from = 0;
    for (qsizetype i = 0; i <= captures.size(); ++i) {
        const QChar c = i < captures.size() ? captures[i] : QChar(u',');
        if (c == u'(' || c == u'[' || c == u'{' || c == u'<')
            ++depth;
        else if (c == u')' || c == u']' || c == u'}' || c == u'>')
            --depth;
        else if (c == u',' && depth == 0) {
            const QString capture = captures.mid(from, i - from).trimmed();
            from = i + 1;
            if (!capture.isEmpty() && capture != QLatin1String("this") && !capture.startsWith(u'&'))
                return true;
        }
    }
    return false;
}

// One line per offence, "path:line: what", in the order of the text; each construct once, also
// where co_awaits nest.
[[nodiscard]] QStringList awaitOperandFaults(const QString &path, const QString &text)
{
    static const QRegularExpression await(QStringLiteral("\\bco_await\\b"));
    static const QRegularExpression designated(QStringLiteral("\\{\\s*\\.[A-Za-z_]"));
    static const QRegularExpression braced(QStringLiteral("\\G\\s*(::)?[A-Za-z_][\\w:]*(<[^;(){}]*>)?\\s*\\{"));
    const QString code = codeOnly(text);
    const auto lineOf = [&code](qsizetype at) { return code.left(at).count(u'\n') + 1; };
    QMap<qsizetype, QString> found; // by offset of the construct
    auto it = await.globalMatch(code);
    while (it.hasNext()) {
        const qsizetype from = it.next().capturedEnd();
        const qsizetype end = operandEnd(code, from);
        if (const QRegularExpressionMatch m = braced.match(code, from); m.hasMatch() && m.capturedEnd() <= end)
            found.insert(m.capturedStart(), QStringLiteral("a braced temporary awaited"));
        for (qsizetype i = code.indexOf(u'[', from); i >= 0 && i < end; i = code.indexOf(u'[', i + 1)) {
            const std::optional<QString> captures = lambdaCaptures(code, i, end);
            if (captures && capturesByCopy(*captures)) {
                found.insert(i, QStringLiteral("a lambda capturing by copy in a co_await operand: [%1]")
                                    .arg(captures->simplified()));
            }
        }
        auto d = designated.globalMatch(code.mid(from, end - from));
        while (d.hasNext())
            found.insert(from + d.next().capturedStart(),
                         QStringLiteral("a designated initializer in a co_await operand"));
    }
    QStringList faults;
    for (auto f = found.cbegin(); f != found.cend(); ++f)
        faults << QStringLiteral("%1:%2: %3").arg(path).arg(lineOf(f.key())).arg(f.value());
    return faults;
}

} // namespace

class TestAwaitOperands final : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
    void tree();
};

void TestAwaitOperands::rules_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QStringList>("faults");

    const QStringList none;
    QTest::newRow("lambdas that copy")
        << QStringLiteral("co_await QtConcurrent::run(pool, [at] { return at.size(); });\n"
                          "co_await until([init, inside]() mutable { return inside.isEmpty(); });\n"
                          "co_await run([=] { return name; });\n"
                          "co_await run([&, name] { return name; });\n"
                          "co_await run([kept = std::move(kept)] { return kept; });\n"
                          "co_await run([*this] { return m_name; });")
        << QStringList{"a.cpp:1: a lambda capturing by copy in a co_await operand: [at]",
                       "a.cpp:2: a lambda capturing by copy in a co_await operand: [init, inside]",
                       "a.cpp:3: a lambda capturing by copy in a co_await operand: [=]",
                       "a.cpp:4: a lambda capturing by copy in a co_await operand: [&, name]",
                       "a.cpp:5: a lambda capturing by copy in a co_await operand: [kept = std::move(kept)]",
                       "a.cpp:6: a lambda capturing by copy in a co_await operand: [*this]"};
    QTest::newRow("lambdas that copy nothing")
        << QStringLiteral("co_await m_host.mutateSession(id, [](SessionController &c) { return c.clear(); });\n"
                          "co_await run([this] { return m_name; });\n"
                          "co_await run([&] { return name; });\n"
                          "co_await run([this, &name]() -> int { return name.size(); });")
        << none;
    QTest::newRow("designated initializers, over lines")
        << QStringLiteral("co_await engine.ensureRunning(\n"
                          "    ContainerSpec({.name = name,\n"
                          "                   .image = image}));\n"
                          "co_await send(Request{ .url = url }, {});")
        << QStringList{"a.cpp:2: a designated initializer in a co_await operand",
                       "a.cpp:4: a designated initializer in a co_await operand"};
    QTest::newRow("braced awaitables")
        << QStringLiteral("co_await Activation{notifier};\nco_await detail::Later<int>{};\nco_await later();")
        << QStringList{"a.cpp:1: a braced temporary awaited", "a.cpp:2: a braced temporary awaited"};
    QTest::newRow("named first")
        << QStringLiteral("const auto reaped = [now] { return count(now) == 1; };\n"
                          "auto waiting = until(reaped);\n"
                          "co_await waiting;\n"
                          "const ContainerSpec spec({.name = name});\n"
                          "co_await engine.ensureRunning(spec);\n"
                          "co_await engine.exec(name, dir, {}, argv, {1.5});")
        << none;
    QTest::newRow("subscripts")
        << QStringLiteral("co_await reads[size_t(i)];\nco_await run(ids[0], table[key](1));\n"
                          "co_await run(new int[2]{});")
        << none;
    QTest::newRow("comments and literals")
        << QStringLiteral("// co_await run([at] {});\n"
                          "/* co_await f({.a = 1});\n   co_await Aw{}; */\n"
                          "const char *s = \"co_await g([y] {})\";\n"
                          "const char *r = R\"x(co_await f([q] {}))x\";\n"
                          "co_await h(QStringLiteral(\"[z] {\"), u'[', 1'000);\n"
                          "co_await run([z] {});")
        << QStringList{"a.cpp:7: a lambda capturing by copy in a co_await operand: [z]"};
    QTest::newRow("beside the operand, not in it")
        << QStringLiteral("const int n = co_await count(); const auto later = [n] { return n; };\n"
                          "use(co_await count(), [n] { return n; }, Fields{.a = 1});\n"
                          "if (co_await ready()) { run([n] {}); }")
        << none;
    QTest::newRow("nested: each construct once")
        << QStringLiteral("co_await outer([this]() -> Task<> {\n"
                          "    co_await inner([copy] { return copy; });\n"
                          "});")
        << QStringList{"a.cpp:2: a lambda capturing by copy in a co_await operand: [copy]"};
}

void TestAwaitOperands::rules()
{
    QFETCH(QString, source);
    QFETCH(QStringList, faults);
    QCOMPARE(awaitOperandFaults(QStringLiteral("a.cpp"), source), faults);
}

void TestAwaitOperands::tree()
{
    const QDir root(QStringLiteral(KELVANE_SOURCE_DIR));
    QStringList faults;
    int files = 0;
    for (const QString &folder : kAwaitScannedFolders) {
        QStringList paths;
        QDirIterator it(root.filePath(folder), {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            paths << it.next();
        std::sort(paths.begin(), paths.end());
        for (const QString &full : std::as_const(paths)) {
            QFile file(full);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(full));
            faults << awaitOperandFaults(root.relativeFilePath(full), QString::fromUtf8(file.readAll()));
            ++files;
        }
    }
    QVERIFY(files > 100);
    QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("\n") + faults.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestAwaitOperands)
#include "tst_awaitoperands.moc"

#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Workspace/CodeDocument.h"
#include "Workspace/EditorModel.h"
#include "Workspace/FileSelectionStore.h"
#include "Workspace/SyntaxTheme.h"

#include "QmlWarnings.h"
#include "EditorScene.h"
#include "QuickWindow.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickTextDocument>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Two code editors side by side over one editor buffer, as two editor panels show it.
constexpr char kScene[] = R"(
import QtQuick
import Kelvane
Window {
    id: root
    width: 900; height: 500; visible: true
    property EditorModel editor
    Row {
        anchors.fill: parent
        CodeEditor { objectName: "first"; width: 450; height: 500; editor: root.editor }
        CodeEditor { objectName: "second"; width: 450; height: 500; editor: root.editor }
    }
}
)";

struct Scene : EditorScene
{
    bool load() { return EditorScene::load(kScene); }
    [[nodiscard]] QQuickItem *text(const char *editorName) const
    {
        return itemNamed(itemNamed(window->contentItem(), QString::fromLatin1(editorName)), QStringLiteral("codeEditorText"));
    }
    [[nodiscard]] QTextDocument *document(const char *editorName) const
    {
        return text(editorName)->property("textDocument").value<QQuickTextDocument *>()->textDocument();
    }
    [[nodiscard]] CodeDocument *binding(const char *editorName) const
    {
        return itemNamed(window->contentItem(), QString::fromLatin1(editorName))->findChild<CodeDocument *>();
    }
};

// The colour drawn at a position of a document, invalid where nothing is coloured.
QColor colourAt(QTextDocument *document, int position)
{
    const QTextBlock block = document->findBlock(position);
    const int column = position - block.position();
    for (const QTextLayout::FormatRange &range : block.layout()->formats())
        if (column >= range.start && column < range.start + range.length)
            return range.format.foreground().color();
    return {};
}

} // namespace

class TestCodeEditorView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // An edit in one view reaches the other as its range; undo follows in both and in the model.
    void twoViewsShowOneBuffer()
    {
        Scene s;
        QVERIFY(s.load());
        s.write(QStringLiteral("a.swift"), "let a = 1\nvar b = 2\n");
        QVERIFY(s.open(QStringLiteral("a.swift")));
        QQuickItem *first = s.text("first");
        QQuickItem *second = s.text("second");
        QCOMPARE(second->property("text").toString(), QStringLiteral("let a = 1\nvar b = 2\n"));
        first->forceActiveFocus();
        first->setProperty("cursorPosition", 9);
        QTest::keyClick(s.window.get(), Qt::Key_0);
        QTest::keyClick(s.window.get(), Qt::Key_Return);
        QCOMPARE(second->property("text").toString(), QStringLiteral("let a = 10\n\nvar b = 2\n"));
        QTRY_COMPARE(s.editor.text(), QStringLiteral("let a = 10\n\nvar b = 2\n"));
        QTRY_VERIFY(s.editor.isDirty());
        second->forceActiveFocus();
        second->setProperty("cursorPosition", 0);
        QTest::keyClick(s.window.get(), Qt::Key_Slash);
        QTest::keyClick(s.window.get(), Qt::Key_Slash);
        QCOMPARE(first->property("text").toString(), QStringLiteral("//let a = 10\n\nvar b = 2\n"));
        // The other view colours the line as a comment too.
        const QColor comment = SyntaxTheme::palette(ColorVisionMode::standard).comment.resolved(s.binding("first")->dark());
        QCOMPARE(colourAt(s.document("first"), 3), comment);
        // The two typed slashes are one undo step.
        QTest::keyClick(s.window.get(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(first->property("text").toString(), QStringLiteral("let a = 10\n\nvar b = 2\n"));
        QTRY_COMPARE(s.editor.text(), QStringLiteral("let a = 10\n\nvar b = 2\n"));
    }

    // A change of the colour-vision setting recolours at once, without an edit; the caret stays.
    void colourVisionRecolours()
    {
        Scene s;
        QVERIFY(s.load());
        s.write(QStringLiteral("a.swift"), "let a = 1\n");
        QVERIFY(s.open(QStringLiteral("a.swift")));
        const bool dark = s.binding("first")->dark();
        QCOMPARE(colourAt(s.document("first"), 0), SyntaxTheme::palette(ColorVisionMode::standard).keyword.resolved(dark));
        s.text("first")->setProperty("cursorPosition", 5);
        (void)s.settings.setString(SettingsKeys::kColorVision, QStringLiteral("protanopia"));
        QCOMPARE(colourAt(s.document("first"), 0), SyntaxTheme::palette(ColorVisionMode::protanopia).keyword.resolved(dark));
        QCOMPARE(s.text("first")->property("cursorPosition").toInt(), 5);
        QCOMPARE(s.editor.text(), QStringLiteral("let a = 1\n"));
        QVERIFY(!s.editor.isDirty());
        // The other appearance's colours when the look changes.
        s.binding("first")->setDark(!dark);
        QCOMPARE(colourAt(s.document("first"), 0), SyntaxTheme::palette(ColorVisionMode::protanopia).keyword.resolved(!dark));
    }

    void highlightingLimit_data()
    {
        QTest::addColumn<int>("units");
        QTest::addColumn<bool>("highlighted");
        QTest::newRow("200,000") << 200'000 << true;
        QTest::newRow("200,001") << 200'001 << false;
    }
    void highlightingLimit()
    {
        QFETCH(int, units);
        QFETCH(bool, highlighted);
        Scene s;
        QVERIFY(s.load());
        // Lines of "let x = 1" and a line end: ten units each, then plain letters to the size.
        QByteArray bytes;
        while (bytes.size() + 10 <= units)
            bytes += "let x = 1\n";
        bytes += QByteArray(units - bytes.size(), 'a');
        s.write(QStringLiteral("big.swift"), bytes);
        QVERIFY(s.open(QStringLiteral("big.swift")));
        QCOMPARE(s.binding("first")->highlighted(), highlighted);
        QCOMPARE(colourAt(s.document("first"), 0).isValid(), highlighted);
        // Typing across the limit recolours the whole text.
        QQuickItem *text = s.text("first");
        text->forceActiveFocus();
        text->setProperty("cursorPosition", 0);
        if (highlighted)
            QTest::keyClick(s.window.get(), Qt::Key_A);
        else
            QTest::keyClick(s.window.get(), Qt::Key_Delete);
        QTRY_COMPARE(s.binding("first")->highlighted(), !highlighted);
        QCOMPARE(colourAt(s.document("first"), 11).isValid(), !highlighted);
    }

    // Another file puts the caret at the same place, or at the new text's end when shorter.
    void caretAcrossLoads()
    {
        Scene s;
        QVERIFY(s.load());
        s.write(QStringLiteral("long.txt"), QByteArray(1000, 'a'));
        s.write(QStringLiteral("short.txt"), QByteArray(100, 'b'));
        s.write(QStringLiteral("other.txt"), QByteArray(800, 'c'));
        QVERIFY(s.open(QStringLiteral("long.txt")));
        QQuickItem *text = s.text("first");
        text->setProperty("cursorPosition", 500);
        QVERIFY(s.open(QStringLiteral("other.txt")));
        QCOMPARE(text->property("cursorPosition").toInt(), 500);
        QVERIFY(s.open(QStringLiteral("short.txt")));
        QCOMPARE(text->property("cursorPosition").toInt(), 100);
        QCOMPARE(text->property("selectedText").toString(), QString());
    }

    // Typed quotes and dashes stay as typed, and a plain file is drawn all in the plain colour.
    void plainTyping()
    {
        Scene s;
        QVERIFY(s.load());
        s.write(QStringLiteral("Makefile"), "all: 12 \"x\"\n");
        QVERIFY(s.open(QStringLiteral("Makefile")));
        QVERIFY(!colourAt(s.document("first"), 5).isValid());
        QQuickItem *text = s.text("first");
        text->forceActiveFocus();
        text->setProperty("cursorPosition", 0);
        for (const char c : {'"', '-', '-', '\''})
            QTest::keyClick(s.window.get(), c);
        QTRY_COMPARE(s.editor.text(), QStringLiteral("\"--'all: 12 \"x\"\n"));
    }

    // A read-only text is shown and cannot be typed into.
    void readOnlyText()
    {
        Scene s;
        QVERIFY(s.load());
        s.write(QStringLiteral("mixed.txt"), "a\r\nb\n");
        QVERIFY(s.open(QStringLiteral("mixed.txt")));
        QQuickItem *text = s.text("first");
        QCOMPARE(text->property("text").toString(), QStringLiteral("a\r\nb\n").replace(QLatin1Char('\r'), QString()));
        QVERIFY(text->property("readOnly").toBool());
        text->forceActiveFocus();
        QTest::keyClick(s.window.get(), Qt::Key_X);
        QCOMPARE(s.editor.text(), QStringLiteral("a\r\nb\n"));
    }
};

QTEST_MAIN(TestCodeEditorView)
#include "tst_codeeditorview.moc"

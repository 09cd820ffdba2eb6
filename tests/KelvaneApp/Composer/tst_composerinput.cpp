/*
 * Sends key, input method, clipboard and drag events to a real QML text field with a ComposerInput
 * over it, then checks where they end up: in the field's text, in the submitted signal, or as
 * attachments in the ComposerModel. The event tests build their own Scene and must see load()
 * succeed before they touch its field or input. Attaching finishes after the event has returned,
 * so the paste and drop tests wait for the model to be idle before they read the attachments. The
 * height rules are static functions and are checked from a table without a window.
 */
#include "Composer/ComposerInput.h"
#include "Composer/ComposerModel.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include "QmlWarnings.h"

#include <QtCore/QFile>
#include <QtCore/QMimeData>
#include <QtCore/QTemporaryDir>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QInputMethodEvent>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

const SessionID kInputChat{QStringLiteral("chat-1")};

// Answers at once, so no test here waits on a store: a send succeeds, and cancelQueued finds no
// message.
class NoActions final : public ComposerActions
{
public:
    QStringList errors;
    QCoro::Task<bool> send(SessionID, QString, QList<PendingAttachment>) override { co_return true; }
    QCoro::Task<std::optional<QueuedMessage>> cancelQueued(SessionID, QUuid) override { co_return std::nullopt; }
    QCoro::Task<void> interrupt(SessionID) override { co_return; }
    QCoro::Task<void> setArchived(SessionID, bool) override { co_return; }
    QCoro::Task<void> setAuto(SessionID, bool) override { co_return; }
    void showError(QString text) override { errors << text; }
};

// The handler is a later sibling of the field and fills the same area, so it lies on top of it
// without being its child. load() finds both items by objectName, so these names must match the
// strings there.
const char *const kScene = R"(
import QtQuick
import QtQuick.Controls
import Kelvane
Item {
    width: 400; height: 200
    TextArea { id: field; objectName: "field"; anchors.fill: parent; focus: true }
    ComposerInput { objectName: "input"; anchors.fill: parent; target: field }
}
)";

// A text field with the composer's handler over it, in an offscreen window.
struct Scene
{
    // Declaration order matters: the composer takes the address of settings, and root is destroyed
    // before the window, the engine and the composer that its items use.
    SettingsStore settings;
    std::shared_ptr<NoActions> actions = std::make_shared<NoActions>();
    ComposerModel composer{actions, std::make_shared<ComposerDraftMap>(), &settings};
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;
    // Both point into root's item tree and are not owned here; they stay null until load() has
    // found them.
    QQuickItem *field = nullptr;
    ComposerInput *input = nullptr;
    QTemporaryDir dir;

    // Returns false instead of asserting, so that the calling test can stop through QVERIFY. A
    // test that goes on after false may use null pointers.
    bool load(SubmitKeyMode mode = SubmitKeyMode::modifierSends)
    {
        settings.setString(QString(SettingsKeys::kComposerSubmitKey), SubmitKey::rawValue(mode));
        ComposerFacts facts;
        facts.chat = kInputChat;
        composer.setFacts(facts);
        // The Kelvane QML module is compiled into the resources; without this path the scene's
        // import of it would not resolve.
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // The source comes from kScene. The URL only gives the component a base address, and no
        // scene.qml is written.
        component.setData(kScene, QUrl::fromLocalFile(dir.filePath(QStringLiteral("scene.qml"))));
        root.reset(qobject_cast<QQuickItem *>(component.create()));
        if (!root) {
            qWarning() << component.errors();
            return false;
        }
        // This sets the visual parent only; root stays owned by its unique_ptr.
        root->setParentItem(window.contentItem());
        window.resize(400, 200);
        window.show();
        field = root->findChild<QQuickItem *>(QStringLiteral("field"));
        input = root->findChild<ComposerInput *>(QStringLiteral("input"));
        if (!field || !input || !QTest::qWaitForWindowExposed(&window))
            return false;
        input->setComposer(&composer);
        // Key events sent to the window go to the item with active focus. If the field did not get
        // it, typed keys would miss it, so that counts as a failed load.
        field->forceActiveFocus();
        return field->hasActiveFocus();
    }
    [[nodiscard]] QString text() const { return field->property("text").toString(); }
    // Makes a real file of one byte, so that a URL to it can be attached. It goes away with the
    // temporary folder.
    QString file(const QString &name)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("x");
        return path;
    }
    QStringList attachedNames() const
    {
        QStringList names;
        for (const ComposerAttachment &a : composer.attachments())
            names << a.filename;
        return names;
    }
};

// Leaves out the formats that were not asked for, so hasUrls() or hasText() is false instead of
// true with empty content. The caller owns the result until it hands it on.
QMimeData *mimeWith(const QList<QUrl> &urls, const QString &text, bool image)
{
    auto *mime = new QMimeData;
    if (!urls.isEmpty())
        mime->setUrls(urls);
    if (!text.isEmpty())
        mime->setText(text);
    if (image) {
        QImage picture(3, 3, QImage::Format_RGB32);
        picture.fill(Qt::green);
        mime->setImageData(picture);
    }
    return mime;
}

} // namespace

class TestComposerInput final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // Real key presses in the field: a sending press is consumed, the others edit.
    void keys_data()
    {
        QTest::addColumn<bool>("returnSends");
        // Key and modifiers travel as plain ints and are cast back to their Qt types in keys().
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("sent");

        QTest::newRow("modifier: Return adds a line") << false << int(Qt::Key_Return) << 0 << false << false;
        QTest::newRow("modifier: Ctrl+Return sends") << false << int(Qt::Key_Return) << int(Qt::ControlModifier) << false << true;
        QTest::newRow("return: Return sends") << true << int(Qt::Key_Return) << 0 << false << true;
        // Keypad Enter is another key code and carries KeypadModifier, so a handler that wants no
        // modifiers at all would miss this press.
        QTest::newRow("return: keypad Enter sends") << true << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false << true;
        QTest::newRow("return: Shift+Return adds a line") << true << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false << false;
        QTest::newRow("return: read-only sends nothing") << true << int(Qt::Key_Return) << 0 << true << false;
    }
    void keys()
    {
        QFETCH(bool, returnSends);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, readOnly);
        QFETCH(bool, sent);
        Scene s;
        QVERIFY(s.load(returnSends ? SubmitKeyMode::returnSends : SubmitKeyMode::modifierSends));
        QTest::keyClick(&s.window, 'h');
        QTest::keyClick(&s.window, 'i');
        QCOMPARE(s.text(), QStringLiteral("hi"));
        // Set after typing, since a read-only field would not have taken the "hi".
        s.field->setProperty("readOnly", readOnly);
        QSignalSpy submitted(s.input, &ComposerInput::submitted);
        QTest::keyClick(&s.window, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(submitted.size(), sent ? 1 : 0);
        // Nothing is connected to submitted: the press is consumed all the same.
        const bool newLine = !sent && !readOnly;
        // A press that neither sends nor meets a read-only field adds a line. With "return:
        // Shift+Return", sent and readOnly are both false, so "hi\n" is expected; the read-only
        // row keeps "hi".
        QCOMPARE(s.text(), newLine ? QStringLiteral("hi\n") : QStringLiteral("hi"));
    }

    // Return while an input method composes commits the composition and sends nothing.
    void preeditBlocksSending()
    {
        Scene s;
        QVERIFY(s.load(SubmitKeyMode::returnSends));
        QSignalSpy submitted(s.input, &ComposerInput::submitted);
        // Carries preedit text only: "ni" shows in the field as a composition but is not yet part
        // of its text.
        QInputMethodEvent composing(QStringLiteral("ni"), {});
        QCoreApplication::sendEvent(s.field, &composing);
        QCOMPARE(s.field->property("preeditText").toString(), QStringLiteral("ni"));
        QTest::keyClick(&s.window, Qt::Key_Return);
        QCOMPARE(submitted.size(), 0);

        // An event without preedit text ends the composition, so the next Return is an ordinary
        // press and sends, once.
        QInputMethodEvent committed;
        committed.setCommitString(QStringLiteral("你"));
        QCoreApplication::sendEvent(s.field, &committed);
        // The field handled that Return itself; the composition went in as text.
        QVERIFY(s.text().endsWith(QStringLiteral("你")));
        QTest::keyClick(&s.window, Qt::Key_Return);
        QCOMPARE(submitted.size(), 1);
    }

    // Ctrl+V, Shift+Insert and the menu's Paste all attach files and images; text pastes as text.
    void paste_data()
    {
        QTest::addColumn<QString>("path"); // ctrl-v, shift-insert, menu
        QTest::addColumn<QString>("content"); // file, image, text, text+image
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("attached");

        for (const char *path : {"ctrl-v", "shift-insert", "menu"}) {
            QTest::addRow("%s: file", path) << path << "file" << "" << QStringList{"report.pdf"};
            QTest::addRow("%s: image", path) << path << "image" << "" << QStringList{"pasted-image.png"};
            QTest::addRow("%s: text", path) << path << "text" << "pasted words" << QStringList();
            // With both on the clipboard the text wins, and the image is not attached.
            QTest::addRow("%s: text and image", path) << path << "text+image" << "pasted words" << QStringList();
        }
    }
    void paste()
    {
        QFETCH(QString, path);
        QFETCH(QString, content);
        QFETCH(QString, text);
        QFETCH(QStringList, attached);
        Scene s;
        QVERIFY(s.load());
        const QList<QUrl> urls = content == QLatin1String("file") ? QList<QUrl>{QUrl::fromLocalFile(s.file(QStringLiteral("report.pdf")))}
                                                                  : QList<QUrl>();
        // The content name is read by its ends: "text+image" matches both tests and gives both
        // formats, "image" gives the image alone. The clipboard takes ownership of the mime data.
        QGuiApplication::clipboard()->setMimeData(
            mimeWith(urls, content.startsWith(QLatin1String("text")) ? QStringLiteral("pasted words") : QString(),
                     content.endsWith(QLatin1String("image"))));
        // The two shortcuts go through the window like real presses, the menu's path calls paste()
        // directly. Its result tells whether something was attached: for text it is false, though
        // the text still reaches the field.
        if (path == QLatin1String("ctrl-v"))
            QTest::keyClick(&s.window, Qt::Key_V, Qt::ControlModifier);
        else if (path == QLatin1String("shift-insert"))
            QTest::keyClick(&s.window, Qt::Key_Insert, Qt::ShiftModifier);
        else
            QCOMPARE(s.input->paste(), !attached.isEmpty());
        QTRY_VERIFY(s.composer.idle());
        QCOMPARE(s.attachedNames(), attached);
        QCOMPARE(s.text(), text);
    }

    // Drags of files and images light the field and drop as attachments, also onto a disabled
    // field; dragged text is ignored.
    void dragAndDrop_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("fieldEnabled");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("attached");

        QTest::newRow("file") << "file" << true << true << QStringList{"drop.txt"};
        // Disabling the field leaves the handler enabled, since it is a sibling and not a child of
        // the field.
        QTest::newRow("file on a disabled field") << "file" << false << true << QStringList{"drop.txt"};
        QTest::newRow("image") << "image" << true << true << QStringList{"pasted-image.png"};
        QTest::newRow("text") << "text" << true << false << QStringList();
        // A dragged file often comes with a picture of itself; the file is attached and the image
        // is not, so there is one attachment, not two.
        QTest::newRow("file and image") << "file+image" << true << true << QStringList{"drop.txt"};
    }
    void dragAndDrop()
    {
        QFETCH(QString, content);
        QFETCH(bool, fieldEnabled);
        QFETCH(bool, accepted);
        QFETCH(QStringList, attached);
        Scene s;
        QVERIFY(s.load());
        s.field->setEnabled(fieldEnabled);
        const QList<QUrl> urls = content.startsWith(QLatin1String("file"))
            ? QList<QUrl>{QUrl::fromLocalFile(s.file(QStringLiteral("drop.txt")))}
            : QList<QUrl>();
        // The drag events only borrow the mime data, so it has to outlive both of them.
        std::unique_ptr<QMimeData> mime(
            mimeWith(urls, content == QLatin1String("text") ? QStringLiteral("dragged") : QString(), content.endsWith(QLatin1String("image"))));
        // The middle of the 400 by 200 window, which the handler covers.
        const QPoint at(200, 100);

        QDragEnterEvent enter(at, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&s.window, &enter);
        QCOMPARE(enter.isAccepted(), accepted);
        QCOMPARE(s.input->dropTargeted(), accepted);
        QCOMPARE(s.composer.dropTargeted(), accepted);

        QDropEvent drop(at, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        // Qt Quick passes a drop to the items that accepted the enter event, so the enter has to
        // come first. In the text row it was declined, and the drop attaches nothing.
        QCoreApplication::sendEvent(&s.window, &drop);
        // The highlight is gone as soon as the drop is delivered, before the wait for the
        // attachments.
        QCOMPARE(s.input->dropTargeted(), false);
        QTRY_VERIFY(s.composer.idle());
        QCOMPARE(s.attachedNames(), attached);
        QCOMPARE(s.text(), QString());
    }

    // A drag that leaves without a drop must clear the flag in the model and leave no attachment
    // behind.
    void dragLeaveClearsTheHighlight()
    {
        Scene s;
        QVERIFY(s.load());
        std::unique_ptr<QMimeData> mime(mimeWith({}, {}, true));
        QDragEnterEvent enter(QPoint(100, 50), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&s.window, &enter);
        QVERIFY(s.composer.dropTargeted());
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(&s.window, &leave);
        QVERIFY(!s.composer.dropTargeted());
        QCOMPARE(s.attachedNames(), QStringList());
    }

    // The rows follow content plus 4, kept between one line (16 + 4 = 20) and half the window.
    // Three lines give 48 + 4 = 52, and 800 in a window of 600 is cut to 300. A window of 0 means
    // there is none, and the cap is then 6 * 16 + 4 = 100.
    void height_data()
    {
        QTest::addColumn<qreal>("content");
        QTest::addColumn<qreal>("window");
        QTest::addColumn<qreal>("wanted");
        // One line of 16: at least 20.
        QTest::newRow("empty") << 0.0 << 600.0 << 20.0;
        QTest::newRow("one line") << 16.0 << 600.0 << 20.0;
        QTest::newRow("three lines") << 48.0 << 600.0 << 52.0;
        QTest::newRow("capped at half the window") << 800.0 << 600.0 << 300.0;
        // Half the window is 5, less than one line; the lower bound wins over the cap.
        QTest::newRow("tiny window keeps one line") << 48.0 << 10.0 << 20.0;
        QTest::newRow("no window: six lines") << 800.0 << 0.0 << 100.0;
    }
    void height()
    {
        QFETCH(qreal, content);
        QFETCH(qreal, window);
        QFETCH(qreal, wanted);
        QCOMPARE(ComposerInput::wantedHeight(16, content, window), wanted);
        // A difference of up to half a pixel does not count as a change: 0.5 is ignored, 0.6 is
        // reported.
        QVERIFY(!ComposerInput::heightChanged(wanted, wanted + 0.5));
        QVERIFY(ComposerInput::heightChanged(wanted, wanted + 0.6));
    }
};

// The scenes need a GUI application for the window and the clipboard, so the guiless main would
// not do.
QTEST_MAIN(TestComposerInput)
#include "tst_composerinput.moc"

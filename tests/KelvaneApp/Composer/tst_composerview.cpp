/*
 * Drives the composer through the real main window, with mouse, key and drag events, and checks
 * both what is on screen and what reaches the state and the store. ComposerWindow seeds a store
 * with one project and one chat, loads the window over it and finds items by name. Effects that
 * need the event loop are awaited with the QTRY macros; the plain checks after them rely on that
 * wait having finished.
 */
#include "Composer/ComposerModel.h"
#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "SidebarStoreData.h"

#include <QtCore/QFile>
#include <QtCore/QMimeData>
#include <QtGui/QImage>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The real window over a real store with one chat, offscreen.
struct ComposerWindow
{
    // The order of the members matters: they are destroyed in reverse, so the QML engine goes
    // before the state it shows, and the state before the theme and store it was given.
    ShellStoreFixture f;
    Theme theme{f.settings};
    std::unique_ptr<MainWindowState> state;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    // Returns a bool because QVERIFY can only leave a void function; the test wraps the call, and
    // so stops before it uses a null window.
    bool load(bool archived)
    {
        const Project web = f.addProject("web", "kelvane-web", f.environment.path("repos/web"));
        addSidebarChat(f, "c1", web.id(), [&](Session &s) {
            s.title = "Composer chat";
            s.archived = archived;
            s.worktreePath = f.environment.root();
        });
        // The state is built once the project and chat have been added, and before the QML that is
        // loaded over it.
        state = std::make_unique<MainWindowState>(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
        window = loadMainWindow(engine, *state, QSize(1000, 700));
        if (!window)
            return false;
        // The chat is opened only after the window has loaded, so the composer has to react to the
        // change.
        f.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        return true;
    }
    // Walks the item tree: items a Repeater makes are not QObject children of the window.
    QQuickItem *find(const char *name) const { return itemNamed(window->contentItem(), QString::fromLatin1(name)); }
    // False both for an item that does not exist and for one hidden by itself or by a parent, so a
    // negated check does not tell these apart.
    [[nodiscard]] bool shown(const char *name) const
    {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }
    [[nodiscard]] QPoint centreOf(const char *name) const { return test::centreOf(find(name)); }
};

} // namespace

// Each test builds its own ComposerWindow, so no chat, draft or attachment carries over from one
// to the next.
class TestComposerView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // An archived chat shows Unarchive and a disabled field; the store's unarchive brings the
    // send button back.
    void archivedFaceAndUnarchive()
    {
        ComposerWindow w;
        QVERIFY(w.load(true));
        // Waits for the archived face first; the checks that follow look just once.
        QTRY_VERIFY(w.shown("unarchiveButton"));
        QVERIFY(!w.shown("sendButton"));
        QVERIFY(!w.shown("interruptButton"));
        QVERIFY(!w.find("composerText")->isEnabled());
        QVERIFY(!w.find("composerControlsRow")->isEnabled());
        QCOMPARE(w.find("composerText")->property("placeholderText").toString(), QStringLiteral("Unarchive to send messages…"));

        QTest::mouseClick(w.window, Qt::LeftButton, {}, w.centreOf("unarchiveButton"));
        QTRY_VERIFY(w.shown("sendButton"));
        QVERIFY(!w.shown("unarchiveButton"));
        QVERIFY(w.find("composerText")->isEnabled());
        // Reads the store itself, to show that the click changed the chat and not just the
        // buttons.
        QCOMPARE(w.f.store->openSession()->archived, false);
    }

    // Typing fills the chat's draft; a file dropped on the field becomes a chip, and the send
    // button turns on.
    void typingAndDropping()
    {
        ComposerWindow w;
        QVERIFY(w.load(false));
        QTRY_VERIFY(w.shown("sendButton"));
        QQuickItem *field = w.find("composerText");
        QVERIFY(!w.find("sendButton")->isEnabled());
        // Key events sent to the window go to the item with active focus, so without this the
        // letters would miss the field.
        field->forceActiveFocus();
        QTest::keyClick(w.window, 'o');
        QTest::keyClick(w.window, 'k');
        QCOMPARE(w.state->chatScreen()->draft(), QStringLiteral("ok"));
        QVERIFY(w.find("sendButton")->isEnabled());

        const QString path = w.f.environment.path(QStringLiteral("dropped.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("dropped");
        file.close();
        const QString png = w.f.environment.path(QStringLiteral("shot.png"));
        // A real picture is written to disk, since the chip has to decode it to show its preview.
        QImage picture(40, 20, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QVERIFY(picture.save(png));
        // The events keep only a pointer to the mime data, so it has to outlive both the enter and
        // the drop.
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(png), QUrl::fromLocalFile(path)});
        const QPoint at = w.centreOf("composerField");
        // A drop is delivered to the items that accepted the drag before it, so the enter event
        // has to come first.
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w.window, &enter);
        QVERIFY(enter.isAccepted());
        QTRY_VERIFY(w.shown("dropHighlight"));
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w.window, &drop);
        QTRY_VERIFY(w.shown("attachmentBar"));
        QVERIFY(!w.shown("dropHighlight"));
        QCOMPARE(w.state->chatScreen()->attachments().size(), 2);
        // The picture was listed first and the text file second, so this also checks that the
        // order is kept.
        QCOMPARE(w.state->chatScreen()->attachments().last().filename, QStringLiteral("dropped.txt"));
        // The image's chip shows its picture, made off the main thread.
        QTRY_VERIFY(w.shown("chipPicture"));

        // Removing the chips empties the list again.
        QTRY_VERIFY(w.shown("removeAttachment"));
        // Two chips carry a button of this name. The item is looked up again for the second click,
        // because the first removal can move or replace it.
        QTest::mouseClick(w.window, Qt::LeftButton, {}, w.centreOf("removeAttachment"));
        QTRY_COMPARE(w.state->chatScreen()->attachments().size(), 1);
        QTest::mouseClick(w.window, Qt::LeftButton, {}, w.centreOf("removeAttachment"));
        QTRY_COMPARE(w.state->chatScreen()->attachments().size(), 0);
        QVERIFY(!w.shown("attachmentBar"));
    }
};

// A real window needs a GUI application, which the guiless main would not create.
QTEST_MAIN(TestComposerView)
#include "tst_composerview.moc"

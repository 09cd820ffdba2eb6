// Renders the chat screen's composer offscreen in its faces and writes PNGs: a draft with
// attachments and queued messages in the maximum-effort mode (dark), the same busy with an
// empty field (light), an archived chat (light), and a chat whose project is being moved
// (light and dark).
#include "Composer/ComposerModel.h"
#include "MainWindow/MainWindowState.h"
#include "Records/ControlFolder.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "Screenshot.h"
#include "SidebarStoreData.h"

#include <QtCore/QFile>
#include <QtGui/QImage>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

void shoot(QQuickWindow *window, const QString &path)
{
    test::shoot(window, path, 600);
}

// Builds a queued message with new ids. Each file keeps its plain name and gets a path relative to
// the worktree folder: a.txt becomes .kelvane/attachments/0badf00d-a.txt. Nothing is written to
// that path here, and an empty list gives a message without attachments.
QueuedMessage queued(const QString &text, const QStringList &files)
{
    QueuedMessage message{QUuid::createUuid(), text, {}};
    for (const QString &f : files)
        message.attachments << QueuedAttachment{QUuid::createUuid(), f, QStringLiteral(".kelvane/attachments/0badf00d-") + f};
    return message;
}

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    ShellStoreFixture f;
    const Project web = f.addProject("web", "kelvane-web", f.environment.path("repos/web"));
    // The maximum-effort mode is kept only in Control projects.
    const Project control = f.addProject("ctl", "orchard", ControlFolder::path() + "/orchard");
    const QString worktree = f.environment.root();
    // A real image file, so that the attachment has a picture to load. The format of the saved
    // file follows from the .png suffix.
    QImage picture(120, 80, QImage::Format_RGB32);
    picture.fill(QColor(0x3a, 0x7b, 0xd5));
    picture.save(worktree + QStringLiteral("/screenshot.png"));
    QFile notes(worktree + QStringLiteral("/notes.txt"));
    notes.open(QIODevice::WriteOnly);
    notes.write("notes");
    // Closing flushes the text to disk before the file is attached by its path below.
    notes.close();

    addSidebarChat(f, "c1", control.id(), [&](Session &s) {
        s.title = "Fix the login redirect";
        s.effort = "orchestra";
        s.worktreePath = worktree;
        // Two kinds of queued message: one with text and a file, and one with no text and two
        // files.
        s.queuedMessages = {queued(QStringLiteral("Then run the whole suite and tell me what failed"), {QStringLiteral("screenshot.png")}),
                            queued(QString(), {QStringLiteral("a.txt"), QStringLiteral("b.txt")})};
    });
    addSidebarChat(f, "c2", web.id(), [&](Session &s) {
        s.title = "Archived spike";
        s.archived = true;
        s.worktreePath = worktree;
    });

    addSidebarChat(f, "c3", web.id(), [&](Session &s) {
        s.title = "Tidy the settings page";
        s.worktreePath = worktree;
    });

    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state, QSize(1100, 800));
    if (!window)
        return 1;

    f.store->setOpenSessionID(SessionID("c1"));
    // Lets the event loop run, so the chat can open and the composer be in place before it is
    // looked up.
    QTest::qWait(300);
    auto *composer = window->findChild<ComposerModel *>(QStringLiteral("composerModel"));
    // Each failure has its own exit code: 1 for the window, 2 for the composer, 3 and 4 for the
    // start and the end of the held move.
    if (!composer)
        return 2;
    // The draft is entered after c1 is open, and the same composer object is used again for c3.
    composer->setText(QStringLiteral("Refactor the redirect handling so that the return URL survives the login.\n"
                                     "Keep the old query parameters."));
    composer->attachUrls({QUrl::fromLocalFile(worktree + QStringLiteral("/screenshot.png")),
                          QUrl::fromLocalFile(worktree + QStringLiteral("/notes.txt"))});
    test::setAppearance(f.settings, test::Appearance::dark);
    shoot(window, folder + QStringLiteral("/composer-dark.png"));

    test::setAppearance(f.settings, test::Appearance::light);
    // Only the draft and its attachments are emptied. The queued messages belong to the chat's
    // record and stay.
    composer->setText(QString());
    composer->setAttachments({});
    shoot(window, folder + QStringLiteral("/composer-light-empty.png"));

    f.store->setOpenSessionID(SessionID("c2"));
    shoot(window, folder + QStringLiteral("/composer-light-archived.png"));

    f.store->setOpenSessionID(SessionID("c3"));
    QTest::qWait(300);
    composer->setText(QStringLiteral("Move the theme switch to the top"));
    // The move is held on the web project, which c3 belongs to, and stays held over both shots.
    // The draft goes in before it starts.
    if (!f.holdMove(web.id()))
        return 3;
    shoot(window, folder + QStringLiteral("/composer-light-moving.png"));
    test::setAppearance(f.settings, test::Appearance::dark);
    shoot(window, folder + QStringLiteral("/composer-dark-moving.png"));
    // The held move is ended before the fixture goes away at the end of main.
    if (!f.endHeldMove(web.id()))
        return 4;
    return 0;
}

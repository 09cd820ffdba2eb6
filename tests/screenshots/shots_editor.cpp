// Renders the file explorer and the editor offscreen, light and dark, at the smallest window and
// a large one: a tree three levels deep, Swift, C++ and Python in each colour-vision mode, a
// Markdown preview, each read-only reason, the save-error strip, the unsaved-edits prompt and the
// edits kept aside at a chat switch.
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Builds a small worktree on disk, opens a chat on it in the real main window, then drives that
// window through scripted scenes. The main function writes the sample files first, then the
// project and two chats that share the worktree, then the window state with the explorer and the
// editor as its only panels. A Shots value is made for each window size and appearance and runs
// its scenes in a fixed order. All passes share one window, one state and one worktree, so each
// scene that edits text or switches chats has to undo that before it returns.
const char kSwift[] = R"src(import Foundation

/* A small model of a chat's files. */
struct FileEntry: Identifiable {
    let id: String
    var isDirectory = false
    static let limit = 0x200000

    func describe() -> String {
        // Folders first, then files.
        return isDirectory ? "folder \(id)" : "file \(id)"
    }
}
)src";

// The src delimiter is needed for the Swift sample above, where an interpolation is followed by a
// quote: that pair would end a raw string without a delimiter. This sample mixes an attribute,
// both comment styles, numbers and a string for the highlighter.
const char kCpp[] = R"src(#include <vector>

// Reads one level of a folder.
namespace kelvane {

class Listing final {
public:
    explicit Listing(int depth) : m_depth(depth) {}
    [[nodiscard]] bool empty() const { return m_entries.size() == 0; }

private:
    std::vector<std::string> m_entries;
    int m_depth = 3; /* levels */
    const char *m_name = "worktree";
};

} // namespace kelvane
)src";

// The docstring, the trailing comment and the default argument give the highlighter three cases
// that the two samples above lack.
const char kPython[] = R"src(import os

class Walker:
    """Walks a worktree, one level at a time."""

    def __init__(self, root, depth=3):
        self.root = root  # the worktree
        self.depth = depth

    def entries(self):
        if self.depth < 1:
            return None
        return sorted(os.listdir(self.root), key=str.lower)
)src";

// The three links differ in kind: a relative path, a web address and a script URL. The list, the
// fenced Swift block and the table cover the remaining block types of the preview.
const char kMarkdown[] = R"src(# Files panel

The explorer shows the **worktree** of the open chat. See the [guide](docs/guide.md),
the [site](https://example.com) or [a script](javascript:alert(1)).

- Folders open level by level
- Files open in the editor

```swift
let answer = 42
```

| Key | Action |
| --- | --- |
| Return | open |
)src";

// Borrows everything but its strings: the window, the state and the fixture must outlive it. Its
// methods are const, yet they change the application through these references.
struct Shots
{
    QQuickWindow *window;
    MainWindowState &state;
    ShellStoreFixture &fixture;
    QString worktree;
    QString folder;
    QString suffix;

    void shoot(const QString &name) const { test::shoot(window, folder + QLatin1Char('/') + name + suffix, 250); }
    // Selects by absolute path and then runs the event loop for 200 ms, so the editor can load the
    // file before the caller types or shoots.
    void open(const QString &name) const
    {
        state.fileSelection()->setSelected(worktree + QLatin1Char('/') + name);
        QTest::qWait(200);
    }
    // Finds the first row with this name, whatever its folder, so names looked up here have to be
    // unique among the rows on show. Returns null when no row has that name, as for a file inside
    // a closed folder.
    [[nodiscard]] QQuickItem *row(const QString &name) const
    {
        for (QQuickItem *row : itemsNamed(window->contentItem(), QStringLiteral("fileRow")))
            if (row->property("name").toString() == name)
                return row;
        return nullptr;
    }
    void expand(const QString &name) const
    {
        (void)window->grabWindow();
        if (QQuickItem *r = row(name)) {
            // A click toggles the folder, so one that is already open is left alone. Without this
            // test, a later pass over the same window would close what the first pass opened.
            if (!r->property("expanded").toBool())
                clickCentre(window, r);
        }
        QTest::qWait(150);
    }

    // Opens the folders from the outside in, because a nested row can be found only once its
    // parent shows it. Each expand call renders the window first, then waits, so the next level
    // has time to appear.
    void tree() const
    {
        expand(QStringLiteral("Sources"));
        expand(QStringLiteral("App"));
        expand(QStringLiteral("Views"));
        (void)window->grabWindow();
        if (QQuickItem *r = row(QStringLiteral("ContentView.swift")))
            clickCentre(window, r);
        QTest::qWait(200);
        shoot(QStringLiteral("tree"));
    }

    void languages() const
    {
        // Three modes times three files give nine pictures per pass, named like
        // code-cpp-protanopia. The mode is a stored setting, so it goes back to standard after the
        // loop, or the scenes that follow would be drawn in tritanopia.
        for (const char *mode : {"standard", "protanopia", "tritanopia"}) {
            (void)fixture.settings.setString(SettingsKeys::kColorVision, QString::fromLatin1(mode));
            for (const char *file : {"Sources/App/Views/ContentView.swift", "src/listing.cpp", "tools/walk.py"}) {
                open(QString::fromLatin1(file));
                shoot(QStringLiteral("code-%1-%2").arg(QFileInfo(QString::fromLatin1(file)).suffix(),
                                                        QString::fromLatin1(mode)));
            }
        }
        (void)fixture.settings.setString(SettingsKeys::kColorVision, QStringLiteral("standard"));
    }

    void markdown() const
    {
        open(QStringLiteral("README.md"));
        shoot(QStringLiteral("markdown-preview"));
    }

    // Each file has its own trait, set up in main: size, binary content, a link that leaves the
    // worktree, one very long line, and mixed line endings.
    void readOnly() const
    {
        for (const char *file : {"big.log", "logo.png", "outside.txt", "long-line.txt", "mixed.txt"}) {
            open(QString::fromLatin1(file));
            shoot(QStringLiteral("readonly-%1").arg(QFileInfo(QString::fromLatin1(file)).completeBaseName()));
        }
    }

    void saveError() const
    {
        // The folder is made again on each pass, since the scene deletes it below.
        QDir().mkpath(worktree + QStringLiteral("/gone"));
        QFile file(worktree + QStringLiteral("/gone/notes.txt"));
        if (file.open(QIODevice::WriteOnly))
            file.write("Notes to keep.\n");
        file.close();
        open(QStringLiteral("gone/notes.txt"));
        state.editor()->setText(QStringLiteral("Notes to keep, edited.\n"));
        // Removing the folder while its file is open with unsaved text leaves the save no
        // directory to write into. The order is open, edit, remove, save: removing it earlier
        // would leave nothing to open.
        QDir(worktree + QStringLiteral("/gone")).removeRecursively();
        state.editor()->save();
        QTest::qWait(300);
        shoot(QStringLiteral("save-error"));
        // Drops the edited text, so the next scene can open another file without unsaved edits in
        // the way.
        state.editor()->revert();
    }

    void prompt() const
    {
        open(QStringLiteral("tools/walk.py"));
        state.editor()->setText(QStringLiteral("import sys\n"));
        // Goes through choose and not through setSelected as open does: the request to leave the
        // edited file is what brings up the prompt. The wait lets it appear before the picture.
        state.fileSelection()->choose(worktree + QStringLiteral("/README.md"));
        QTest::qWait(150);
        shoot(QStringLiteral("dirty-prompt"));
        // Discarding leaves the file on disk as it was, so the parked scene and the later passes
        // start from the same text.
        state.editor()->answer(QStringLiteral("discard"));
        QTest::qWait(150);
    }

    // Edits kept aside when another chat opened, asked about in the editor panel.
    void parked() const
    {
        open(QStringLiteral("tools/walk.py"));
        state.editor()->setText(QStringLiteral("import sys\n"));
        // Both chats use the same worktree, so only the open chat changes here, not the files.
        fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-b")));
        QTest::qWait(300);
        shoot(QStringLiteral("parked"));
        // The kept edits are answered before chat-a is opened again. The next pass then starts in
        // chat-a with nothing kept aside.
        state.editor()->answer(QStringLiteral("discard"));
        fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
        QTest::qWait(300);
    }
};

// Creates missing parent folders, so callers may write files in any order. A file that cannot be
// opened is skipped without a message.
void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    ShellStoreFixture f;
    const QString worktree = f.environment.path(QStringLiteral("repos/web/.worktrees/fix-login"));
    write(worktree + QStringLiteral("/Sources/App/Views/ContentView.swift"), kSwift);
    write(worktree + QStringLiteral("/Sources/App/Views/FileRow.swift"), kSwift);
    write(worktree + QStringLiteral("/Sources/App/AppMain.swift"), kSwift);
    write(worktree + QStringLiteral("/Sources/Model/Store.swift"), kSwift);
    write(worktree + QStringLiteral("/src/listing.cpp"), kCpp);
    write(worktree + QStringLiteral("/tools/walk.py"), kPython);
    write(worktree + QStringLiteral("/README.md"), kMarkdown);
    write(worktree + QStringLiteral("/Package.yml"), "name: web\n");
    write(worktree + QStringLiteral("/build.sh"), "#!/bin/sh\n");
    // The bytes include zeros, at which a plain string literal would be cut off when turned into a
    // QByteArray; decoding from hex keeps all 17.
    write(worktree + QStringLiteral("/logo.png"), QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200"));
    write(worktree + QStringLiteral("/big.log"), QByteArray(3'000'000, 'a'));
    // The middle line holds 12,000 characters and the file is only about 12 KB, so it is the line
    // length and not the file size that sets it apart.
    write(worktree + QStringLiteral("/long-line.txt"), "short\n" + QByteArray(12'000, 'x') + "\n");
    // Two lines end in CRLF and one in LF, so no single line ending fits the whole file.
    write(worktree + QStringLiteral("/mixed.txt"), "one\r\ntwo\nthree\r\n");
    write(f.environment.path(QStringLiteral("elsewhere/secret.txt")), "Lives outside the worktree.\n");
    // The first argument is the target and the second the link. The name lies inside the worktree
    // while the content lies outside it.
    QFile::link(f.environment.path(QStringLiteral("elsewhere/secret.txt")), worktree + QStringLiteral("/outside.txt"));

    const Project project = f.addProject(QStringLiteral("alpha"), QStringLiteral("kelvane-web"),
                                         f.environment.path(QStringLiteral("repos/web")));
    f.addSession(QStringLiteral("chat-a"), project.id(), {}, [&](Session &s) {
        s.title = QStringLiteral("Fix the login redirect");
        s.worktreePath = worktree;
    });
    f.addSession(QStringLiteral("chat-b"), project.id(), {}, [&](Session &s) {
        s.title = QStringLiteral("Tidy the settings page");
        s.worktreePath = worktree;
    });
    // The chat is opened before the window state is built, so the window loads with a worktree
    // already in place.
    f.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    // Starts from an empty layout, so the explorer and the editor are the only panels, whatever
    // the state began with.
    state.panelLayouts()->clearWorking();
    state.panelLayouts()->add(PanelKind::fileExplorer, PanelSlot::left);
    state.panelLayouts()->add(PanelKind::editor, PanelSlot::right);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state);
    if (!window)
        return 1;

    // Two sizes times two appearances make four passes. Each pass saves 19 pictures: one tree,
    // nine code, one preview, five read-only, and one each for the save error, the prompt and the
    // parked edits, so 76 in all.
    for (const QSize size : {QSize(900, 560), QSize(1440, 900)}) {
        window->resize(size);
        for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
            test::setAppearance(f.settings, appearance);
            // The suffix carries size and appearance, for example a start of -900x560-, which
            // keeps the passes from overwriting each other's files.
            const Shots shots{window, state, f, worktree, folder,
                              QStringLiteral("-%1x%2-%3.png").arg(size.width()).arg(size.height()).arg(appearanceName(appearance))};
            shots.tree();
            shots.languages();
            shots.markdown();
            shots.readOnly();
            shots.saveError();
            shots.prompt();
            shots.parked();
        }
    }
    return 0;
}

/*
 * Loads the real main window at 900 by 560 over a store with one project and one chat, then checks
 * that the columns holding panels stay wide enough to read. A data table says which panels are
 * placed before loading, which after, and whether the sidebar is brought back by hand. Each row
 * builds a fresh SmallWindow, places its panels, opens a folded rail if there is one, and then
 * measures the chat, the columns and the labels. Helpers find QML items by object name and work
 * out how much of a label's text fits.
 */
#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"
#include "Workspace/PanelLayoutStore.h"
#include "Workspace/PanelSizing.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QFontMetricsF>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

using Placement = QList<std::pair<PanelKind, PanelSlot>>;

// The smallest window over a real store, its chat's worktree holding a file whose name is
// longer than what a column must show of it.
struct SmallWindow
{
    // Members are built in this order and destroyed in reverse: the theme reads the fixture's
    // settings, the state needs the store and the theme, and the engine goes before the state its
    // window was loaded with.
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    // False means the file could not be written or no window came up. The lookups below
    // dereference window, so they need a load that returned true.
    bool load(const Placement &before)
    {
        const QString worktree = fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/fix-login"));
        QFile file(worktree + QStringLiteral("/configuration.yml"));
        // The directory has to exist first, since opening a file for writing does not create its
        // parents. A failed write returns -1.
        if (!QDir().mkpath(worktree) || !file.open(QIODevice::WriteOnly) || file.write("a: 1\n") < 0)
            return false;
        file.close();
        const Project project = fixture.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                                   fixture.environment.path(QStringLiteral("repos/alpha")));
        fixture.addSession(QStringLiteral("chat-a"), project.id(), {}, [&](Session &s) { s.worktreePath = worktree; });
        fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
        // Added before loading, so the window's first layout already includes these panels.
        for (const auto &[kind, slot] : before)
            state.panelLayouts()->add(kind, slot);
        window = loadMainWindow(engine, state, QSize(900, 560));
        return window != nullptr;
    }
    [[nodiscard]] QQuickItem *item(const QString &name) const { return itemNamed(window->contentItem(), name); }
    [[nodiscard]] QQuickItem *shown(const QString &name) const
    {
        // Null stands for missing, hidden and zero-width alike. The width is tested as well
        // because an item squeezed to nothing still counts as visible.
        QQuickItem *found = item(name);
        return found && found->isVisible() && found->width() > 0 ? found : nullptr;
    }
    [[nodiscard]] QQuickItem *fileRow(const QString &name) const
    {
        // The rows share one object name, so the file is told apart by the row's name property.
        for (QQuickItem *row : itemsNamed(window->contentItem(), QStringLiteral("fileRow")))
            if (row->property("name").toString() == name)
                return row;
        return nullptr;
    }
};

// The label inside a row or header that holds the text.
QQuickItem *labelWithText(QQuickItem *root, const QString &text)
{
    // Asking for a property an item lacks gives an invalid variant, so items with a text but no
    // truncated property are passed over. The text compared is the full one, even when the label
    // draws it elided.
    if (root->property("text").toString() == text && root->property("truncated").isValid())
        return root;
    for (QQuickItem *child : root->childItems())
        if (QQuickItem *found = labelWithText(child, text))
            return found;
    return nullptr;
}

// How much of its text the label shows whole, in characters.
int charactersShown(QQuickItem *label)
{
    const QFontMetricsF metrics(label->property("font").value<QFont>());
    const QString text = label->property("text").toString();
    if (metrics.horizontalAdvance(text) <= label->width())
        return int(text.size());
    const QString ellipsis = QStringLiteral("\u2026");
    int shown = 0;
    // The ellipsis takes room too, so it is measured along with the prefix. Were each character 7
    // wide, the 17 of configuration.yml would need 119; in a label of 100, 13 and the ellipsis
    // take 98 and 14 would take 105, so the result is 13.
    while (shown < text.size() && metrics.horizontalAdvance(text.left(shown + 1) + ellipsis) <= label->width())
        ++shown;
    return shown;
}

} // namespace

// Lets the test table store the type in a QVariant. The macro has to stand outside any namespace,
// and the alias hides a comma that would split its argument.
Q_DECLARE_METATYPE(Placement)

class TestSmallWindowPanels final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // In the smallest window every column with panels is wide enough to read a file name by:
    // the sidebar folds away first, also when the second column comes after the window, or a
    // column that would still not fit folds to its rail.
    void everyColumnShowsAFileName_data()
    {
        QTest::addColumn<Placement>("before"); // placed before the window loads
        QTest::addColumn<Placement>("after");  // placed once it shows
        QTest::addColumn<bool>("sidebarByHand"); // the user shows the sidebar again

        const Placement files{{PanelKind::fileExplorer, PanelSlot::left}};
        const Placement editor{{PanelKind::editor, PanelSlot::right}};
        const Placement terminal{{PanelKind::terminal, PanelSlot::bottom}};
        QTest::newRow("Files") << files << Placement{} << false;
        QTest::newRow("Editor") << editor << Placement{} << false;
        QTest::newRow("Files and Editor") << files + editor << Placement{} << false;
        QTest::newRow("Files, Editor, Terminal") << files + editor + terminal << Placement{} << false;
        QTest::newRow("the Editor added to Files") << files << editor << false;
        // Both panels share the left slot, so this row has a single column.
        QTest::newRow("Files and the Editor in one column")
            << files + Placement{{PanelKind::editor, PanelSlot::left}} << Placement{} << false;
        QTest::newRow("Files and Editor, the sidebar shown by hand") << files + editor << Placement{} << true;
        QTest::newRow("Files, the sidebar shown by hand") << files << Placement{} << true;
    }
    void everyColumnShowsAFileName()
    {
        QFETCH(Placement, before);
        QFETCH(Placement, after);
        QFETCH(bool, sidebarByHand);
        // The row's name decides the expectation: it matches the two rows starting with these
        // words, but not "Files, Editor, Terminal" or the row with one column. Renaming a row can
        // change what is expected of it.
        const bool filesAndEditor = QByteArray(QTest::currentDataTag()).startsWith("Files and Editor");

        SmallWindow w;
        QVERIFY(w.load(before));
        for (const auto &[kind, slot] : after)
            w.state.panelLayouts()->add(kind, slot);
        // Toggling a sidebar that is already showing would hide it, so it is left alone then.
        if (sidebarByHand && !w.state.sidebarVisible()) {
            w.state.toggleSidebar();
            QTRY_VERIFY(w.state.sidebarVisible());
        }
        (void)w.window->grabWindow();
        // A column with no room beside the sidebar is its rail; a click on that makes the room.
        QQuickItem *foldedRail = nullptr;
        for (const QString &slot : {QStringLiteral("left"), QStringLiteral("right")}) {
            // Builds the property names leftFolded and rightFolded. A name that does not exist
            // would read as false, that is, as not folded.
            if (w.state.panels()->property((slot + QStringLiteral("Folded")).toLatin1()).toBool()) {
                QVERIFY(!w.shown(QStringLiteral("panelStack_") + slot));
                foldedRail = w.shown(QStringLiteral("edgeRail_") + slot);
                QVERIFY(foldedRail);
            }
        }
        // Checked both ways: a rail is required with two columns and the sidebar shown by hand,
        // and is a failure in the other rows.
        QCOMPARE(foldedRail != nullptr, sidebarByHand && filesAndEditor);
        if (foldedRail) {
            clickCentre(w.window, foldedRail);
            QTRY_VERIFY(!w.state.sidebarVisible());
            QTRY_VERIFY(w.shown(QStringLiteral("panelStack_left")) && w.shown(QStringLiteral("panelStack_right")));
            (void)w.window->grabWindow();
        }

        const auto placed = [&](PanelKind kind) {
            return std::any_of(before.begin(), before.end(), [&](const auto &p) { return p.first == kind; })
                   || std::any_of(after.begin(), after.end(), [&](const auto &p) { return p.first == kind; });
        };
        const bool filesPlaced = placed(PanelKind::fileExplorer);
        const bool editorPlaced = placed(PanelKind::editor);
        QTRY_VERIFY(w.shown(QStringLiteral("chatCentre")));
        QVERIFY(w.item(QStringLiteral("chatCentre"))->width() >= PanelSizing::kChatMinimumWidth);
        int columns = 0;
        for (const QString &slot : {QStringLiteral("left"), QStringLiteral("right")}) {
            if (QQuickItem *column = w.shown(QStringLiteral("panelStack_") + slot)) {
                ++columns;
                QVERIFY2(column->width() >= PanelSizing::kColumnMinimum,
                         qPrintable(slot + QStringLiteral(" column %1 wide").arg(column->width())));
            }
        }
        // Hidden columns are skipped above, so without this a window showing none would pass.
        QVERIFY(columns > 0);
        if (filesPlaced && w.shown(QStringLiteral("fileExplorer"))) {
            QQuickItem *row = nullptr;
            // The row is looked up again on each poll until it exists, and the last result is kept
            // for the lines below.
            QTRY_VERIFY((row = w.fileRow(QStringLiteral("configuration.yml"))));
            QQuickItem *label = labelWithText(row, QStringLiteral("configuration.yml"));
            QVERIFY(label);
            // 12 of the 17 characters, so at least "configuratio" has to be readable before the
            // ellipsis.
            QVERIFY2(charactersShown(label) >= 12, qPrintable(QString::number(charactersShown(label))));
        }
        if (editorPlaced && w.shown(QStringLiteral("editorPanel"))) {
            QQuickItem *editor = w.item(QStringLiteral("editorPanel"))->parentItem();
            QQuickItem *subtitle = nullptr;
            // Other panels use the same object name for their subtitles, so the editor's is picked
            // by its text, which holds as long as no file is opened here.
            for (QQuickItem *candidate : itemsNamed(w.window->contentItem(), QStringLiteral("panelSubtitle")))
                if (candidate->property("text").toString() == QLatin1String("No file open"))
                    subtitle = candidate;
            QVERIFY(editor);
            QVERIFY(subtitle);
            QVERIFY(!subtitle->property("truncated").toBool());
        }
    }
};

QTEST_MAIN(TestSmallWindowPanels)
#include "tst_smallwindowpanels.moc"

/*
 * Tests of PanelLayoutStore, which holds the working layout, the saved layouts and the id of the
 * default one, and keeps them in the settings under three keys. A test fills the settings or edits
 * through the store, then compares the state in memory, the signals and the number of writes per
 * key. The rule behind the counts is that one edit gives one signal and one write, while loading
 * or an edit without effect gives none. CountingSettings has to exist before the store, so that
 * writes made while loading are counted too. The last test uses a real file instead, to show that
 * the state survives a restart.
 */
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Workspace/PanelLayoutStore.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// An in-memory settings store that counts the writes (rewrites of a value) of each panel key.
struct CountingSettings
{
    // In memory, as no file is named. It has to outlive the store built on it, so tests declare it
    // first.
    SettingsStore settings;
    // Kept by key, so a test can tell a write of the working layout from one of the saved list or
    // the default id.
    QHash<QString, int> writes;

    CountingSettings()
    {
        // Connected before a test creates its store. Otherwise firstLaunchWritesNothing() and
        // loading() would miss a write made by the store's constructor.
        QObject::connect(&settings, &SettingsStore::valueChanged, [this](const QString &key) { ++writes[key]; });
    }
    [[nodiscard]] int total() const
    {
        // A range-for over a QHash goes through its values, here the counts, and not its keys.
        int n = 0;
        for (int w : writes)
            n += w;
        return n;
    }
    // For use after a test's setup, so that only the step under test is counted.
    void reset() { writes.clear(); }
    // value() gives 0 for a key that was not written and, unlike operator[], adds no entry for it.
    [[nodiscard]] int working() const { return writes.value(QString(SettingsKeys::kPanelsWorking)); }
    [[nodiscard]] int savedWrites() const { return writes.value(QString(SettingsKeys::kPanelsSaved)); }
};

// Makes a new id at each call, so two panels of the same kind are still different panels.
PanelInstance panel(PanelKind kind)
{
    return PanelInstance{QUuid::createUuid(), kind};
}

// Starts from empty() to take over its default sizes, then sets an id and a name of its own, so
// that the result can stand for a saved layout.
PanelLayout layoutWith(QList<PanelInstance> left, QList<PanelInstance> right = {}, QList<PanelInstance> bottom = {})
{
    PanelLayout l = PanelLayout::empty();
    l.id = QUuid::createUuid();
    l.name = QStringLiteral("L");
    l.left = std::move(left);
    l.right = std::move(right);
    l.bottom = std::move(bottom);
    return l;
}

// Keeps the order but drops the ids, which are random and unknown to a test that added its panels
// through the store.
QList<PanelKind> kinds(const QList<PanelInstance> &list)
{
    QList<PanelKind> k;
    for (const PanelInstance &p : list)
        k << p.kind;
    return k;
}

} // namespace

// In the tests with a _data slot, each row gets its own settings and store, so a row cannot depend
// on the one before it.
class TestPanelLayoutStore final : public QObject
{
    Q_OBJECT

private slots:
    // With nothing stored, the store shows the empty layout in memory without writing it. A mere
    // start must not create any key.
    void firstLaunchWritesNothing()
    {
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        QCOMPARE(store.working(), PanelLayout::empty());
        QVERIFY(store.saved().isEmpty());
        QVERIFY(!store.defaultLayoutID());
        QCOMPARE(c.total(), 0);
        QVERIFY(c.settings.keys().isEmpty());
    }

    // The working layout comes from the first source that can be used: the stored one, then a copy
    // of the default layout, then the empty layout.
    void loading_data()
    {
        QTest::addColumn<QByteArray>("storedWorking");
        QTest::addColumn<bool>("defaultExists");
        QTest::addColumn<QString>("expected"); // "stored", "default copy", "empty"
        PanelLayout stored = layoutWith({panel(PanelKind::terminal)});
        QTest::newRow("a stored working layout") << PanelJSON::encodeLayout(stored) << true << "stored";
        // This is valid JSON but not a layout, as the id is a number, so it is passed over just
        // like a missing value.
        QTest::newRow("a bad working layout, a default") << QByteArray("{\"id\":1}") << true << "default copy";
        // A default-constructed QByteArray is null, which loading() takes to mean that the key is
        // not set at all.
        QTest::newRow("none, a default") << QByteArray() << true << "default copy";
        // The default id is still in the settings but belongs to no saved layout, so there is
        // nothing to copy.
        QTest::newRow("a bad working layout, the default deleted") << QByteArray("[]") << false << "empty";
    }
    void loading()
    {
        QFETCH(QByteArray, storedWorking);
        QFETCH(bool, defaultExists);
        QFETCH(QString, expected);
        CountingSettings c;
        PanelLayout def = layoutWith({panel(PanelKind::editor)}, {panel(PanelKind::fileExplorer)});
        // Differs from the default width, so the copy is seen to take over sizes as well as
        // panels.
        def.leftWidth = 333;
        // Stands first in the list, so taking the first saved layout instead of the default would
        // be noticed.
        PanelLayout other = layoutWith({});
        const QList<PanelLayout> saved = defaultExists ? QList<PanelLayout>{other, def} : QList<PanelLayout>{other};
        (void)c.settings.setData(SettingsKeys::kPanelsSaved, PanelJSON::encodeLayouts(saved));
        (void)c.settings.setString(SettingsKeys::kPanelsDefaultID, def.id.toString(QUuid::WithoutBraces).toUpper());
        if (!storedWorking.isNull())
            (void)c.settings.setData(SettingsKeys::kPanelsWorking, storedWorking);
        // Filling the keys above counted as writes; from here on only the store's own are of
        // interest.
        c.reset();

        PanelLayoutStore store(c.settings);
        // The id is reported as it is stored, even in the row where no saved layout has it.
        QCOMPARE(store.defaultLayoutID(), def.id);
        QCOMPARE(store.saved(), saved);
        if (expected == QLatin1String("stored")) {
            QCOMPARE(store.working(), PanelJSON::decodeLayout(storedWorking));
        } else if (expected == QLatin1String("default copy")) {
            // The copy gets the name Working and a new id, while its panels keep theirs, as the
            // comparisons of left and right show.
            QCOMPARE(store.working().name, QStringLiteral("Working"));
            QVERIFY(store.working().id != def.id);
            QCOMPARE(store.working().left, def.left);
            QCOMPARE(store.working().right, def.right);
            QCOMPARE(store.working().leftWidth, 333.0);
        } else {
            QCOMPARE(store.working(), PanelLayout::empty());
        }
        // Loading writes nothing, and leaves bad stored values alone.
        QCOMPARE(c.total(), 0);
        if (!storedWorking.isNull())
            QCOMPARE(c.settings.dataValue(SettingsKeys::kPanelsWorking), storedWorking);
    }

    // Values that cannot be read count as absent: no saved layouts and no default. The stored
    // bytes stay as they were, since loading does not repair or remove them.
    void badStoredValuesAreAbsent_data()
    {
        QTest::addColumn<QByteArray>("savedJSON");
        QTest::addColumn<QString>("defaultID");
        // Both keys are bad in this row: x is no UUID, and neither is the default id.
        QTest::newRow("a list with one bad layout") << QByteArray("[{\"id\":\"x\"}]") << "not a uuid";
        QTest::newRow("not JSON") << QByteArray("[") << "";
    }
    void badStoredValuesAreAbsent()
    {
        QFETCH(QByteArray, savedJSON);
        QFETCH(QString, defaultID);
        CountingSettings c;
        (void)c.settings.setData(SettingsKeys::kPanelsSaved, savedJSON);
        (void)c.settings.setString(SettingsKeys::kPanelsDefaultID, defaultID);
        PanelLayoutStore store(c.settings);
        QVERIFY(store.saved().isEmpty());
        QVERIFY(!store.defaultLayoutID());
        QCOMPARE(c.settings.dataValue(SettingsKeys::kPanelsSaved), savedJSON);
    }

    // Saving trims the name, then looks for it ignoring case: "  Review \n" becomes Review and
    // finds review at index 1. That layout is updated where it stands, and as it keeps its id it
    // also stays the default.
    void saveWorkingMatchesNamesIgnoringCase()
    {
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        store.add(PanelKind::terminal, PanelSlot::bottom);
        store.saveWorking(QStringLiteral("first"));
        store.saveWorking(QStringLiteral("review"));
        const QUuid reviewID = store.saved().at(1).id;
        store.setDefault(reviewID);
        // Added after review was saved, so the left place tells the new contents from the old
        // ones.
        store.add(PanelKind::editor, PanelSlot::left);
        c.reset();
        QSignalSpy changed(&store, &PanelLayoutStore::savedChanged);

        store.saveWorking(QStringLiteral("  Review \n"));
        QCOMPARE(store.saved().size(), 2);
        QCOMPARE(store.saved().at(1).id, reviewID);
        QCOMPARE(store.saved().at(1).name, QStringLiteral("Review"));
        QCOMPARE(kinds(store.saved().at(1).left), QList<PanelKind>{PanelKind::editor});
        QCOMPARE(store.saved().at(1).left, store.working().left); // copies share instance ids
        QCOMPARE(store.defaultLayoutID(), reviewID);
        QCOMPARE(store.working().name, QStringLiteral("Just chat")); // the working layout keeps its own
        QCOMPARE(changed.count(), 1);
        // One write in all: saving touches the saved list but neither the default id nor the
        // working layout.
        QCOMPARE(c.savedWrites(), 1);
        QCOMPARE(c.total(), 1);
    }

    void blankNamesChangeNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces") << QStringLiteral("   ");
        // Trimming removes line breaks and tabs as well as spaces, so nothing is left here to
        // serve as a name.
        QTest::newRow("tabs and line breaks") << QStringLiteral("\t\n\r\n ");
    }
    void blankNamesChangeNothing()
    {
        QFETCH(QString, name);
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        store.saveWorking(QStringLiteral("Keep"));
        c.reset();
        QSignalSpy changed(&store, &PanelLayoutStore::savedChanged);
        // Both ways of naming a layout ignore a blank name: no signal, no write, and the old name
        // stays.
        store.saveWorking(name);
        store.renameSaved(store.saved().first().id, name);
        QCOMPARE(store.saved().size(), 1);
        QCOMPARE(store.saved().first().name, QStringLiteral("Keep"));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(c.total(), 0);
    }

    // Layouts are told apart by id, not by name. So a rename to a name in use is allowed and gives
    // two layouts called A, and deleting one of them leaves the other.
    void renameAndDelete()
    {
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        store.saveWorking(QStringLiteral("A"));
        store.saveWorking(QStringLiteral("B"));
        const QUuid a = store.saved().at(0).id;
        const QUuid b = store.saved().at(1).id;
        store.renameSaved(b, QStringLiteral(" A "));
        QCOMPARE(store.saved().at(0).name, QStringLiteral("A"));
        QCOMPARE(store.saved().at(1).name, QStringLiteral("A"));
        store.renameSaved(QUuid::createUuid(), QStringLiteral("C")); // no such layout
        QCOMPARE(store.saved().at(1).name, QStringLiteral("A"));

        store.setDefault(a);
        // Stored as upper-case text without braces, the same form that loading() puts into the
        // settings by hand.
        QCOMPARE(c.settings.stringValue(SettingsKeys::kPanelsDefaultID), a.toString(QUuid::WithoutBraces).toUpper());
        // b is not the default, so the default stays. Deleting a, which is, must also remove the
        // key from the settings, not just clear the value in memory.
        store.deleteSaved(b);
        QCOMPARE(store.defaultLayoutID(), a);
        c.reset();
        QSignalSpy defaultChanged(&store, &PanelLayoutStore::defaultLayoutIDChanged);
        store.deleteSaved(a);
        QVERIFY(store.saved().isEmpty());
        QVERIFY(!store.defaultLayoutID());
        QVERIFY(!c.settings.contains(SettingsKeys::kPanelsDefaultID));
        QCOMPARE(defaultChanged.count(), 1);
        QCOMPARE(c.savedWrites(), 1);
    }

    // apply() gives the working layout a new id each time, so applying the same layout twice is
    // two changes and two writes. The panels keep the ids they have in the saved layout.
    void applyMakesAFreshCopy()
    {
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        const PanelLayout saved = layoutWith({panel(PanelKind::editor)}, {}, {panel(PanelKind::terminal)});
        store.apply(saved);
        const QUuid first = store.working().id;
        store.apply(saved);
        QVERIFY(store.working().id != first);
        QVERIFY(store.working().id != saved.id);
        QCOMPARE(store.working().name, QStringLiteral("Working"));
        QCOMPARE(store.working().left, saved.left);
        QCOMPARE(c.working(), 2);
        // What was written must decode to the layout in memory, so a restart would show the same.
        QCOMPARE(PanelJSON::decodeLayout(*c.settings.dataValue(SettingsKeys::kPanelsWorking)), store.working());
    }

    // A match depends on the panels, their places and their order, but not on the sizes, the id or
    // the name.
    void matchesWorking()
    {
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        store.add(PanelKind::editor, PanelSlot::left);
        store.add(PanelKind::terminal, PanelSlot::left);
        store.saveWorking(QStringLiteral("S"));
        const PanelLayout saved = store.saved().first();
        PanelLayout resized = store.working();
        resized.leftWidth = 410;
        store.setWorking(resized);
        QVERIFY(store.matchesWorking(saved));
        const QUuid first = store.working().left.first().id;
        // Without an index the first of the two panels goes to the end. The same panels in another
        // order are no match any more.
        store.drop(PanelDrag{first, PanelKind::editor}, PanelSlot::left);
        QVERIFY(!store.matchesWorking(saved));
        store.clearWorking();
        // layoutWith() gives a random id and the name L, yet this matches the cleared layout, as
        // neither has a panel.
        QVERIFY(store.matchesWorking(layoutWith({})));
        QCOMPARE(store.working(), PanelLayout::empty());
    }

    // The panel starts first of three. The index counts positions in the list without the moved
    // panel and is clamped to 0 and 2. -1000 stands for no index, because a small negative number
    // is itself a case to test.
    void dropPositions_data()
    {
        QTest::addColumn<int>("index"); // -1000: none
        QTest::addColumn<int>("expected");
        QTest::newRow("index 2") << 2 << 2;
        // -5 is raised to 0, where the panel stands already, so this row expects neither a signal
        // nor a write.
        QTest::newRow("index -5") << -5 << 0;
        // 99 is lowered to 2, the number of panels that remain when the moved one is taken out.
        QTest::newRow("index 99") << 99 << 2;
        QTest::newRow("no index") << -1000 << 2;
        // Between the terminal and the explorer, which remain when the panel is taken out. Counted
        // in the list as it was, 1 would be the spot right after the panel itself, and nothing
        // would move.
        QTest::newRow("index 1") << 1 << 1;
    }
    void dropPositions()
    {
        QFETCH(int, index);
        QFETCH(int, expected);
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        const QUuid moved = store.add(PanelKind::editor, PanelSlot::left);
        store.add(PanelKind::terminal, PanelSlot::left);
        store.add(PanelKind::fileExplorer, PanelSlot::left);
        c.reset();
        QSignalSpy changed(&store, &PanelLayoutStore::workingChanged);
        store.drop(PanelDrag{moved, PanelKind::editor}, PanelSlot::left,
                   index == -1000 ? std::nullopt : std::optional<qsizetype>(index));
        QCOMPARE(store.working().left.size(), 3);
        QCOMPARE(store.working().left.at(expected).id, moved);
        // A move that leaves the panel where it stood is no change.
        const int changes = expected == 0 ? 0 : 1;
        QCOMPARE(changed.count(), changes);
        QCOMPARE(c.working(), changes);
    }

    // Moving between places means a removal and an insertion, but both have to land in one change.
    // A write between them would store a layout without the panel.
    void dropAcrossPlacesWritesOnce()
    {
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        const QUuid moved = store.add(PanelKind::terminal, PanelSlot::bottom);
        store.add(PanelKind::editor, PanelSlot::right);
        store.add(PanelKind::editor, PanelSlot::right);
        QSignalSpy changed(&store, &PanelLayoutStore::workingChanged);
        QStringList written;
        // Reads the value while the signal is being sent, so a write in between would be caught
        // and not hidden by the next one. Connected after the adds, as these write too.
        connect(&c.settings, &SettingsStore::valueChanged, this, [&](const QString &key) {
            if (key == QLatin1String(SettingsKeys::kPanelsWorking))
                written << QString::fromUtf8(*c.settings.dataValue(key));
        });
        // The kind in the drag is the store's to check: the placed panel keeps its own.
        store.drop(PanelDrag{moved, PanelKind::editor}, PanelSlot::right);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(written.size(), 1);
        QVERIFY(written.first().contains(moved.toString(QUuid::WithoutBraces).toUpper()));
        QCOMPARE(store.working().right.last(), (PanelInstance{moved, PanelKind::terminal}));
        QVERIFY(store.working().bottom.isEmpty());
    }

    void dropOfAnUnknownOrNoIDAddsAPanel_data()
    {
        QTest::addColumn<bool>("withID");
        QTest::newRow("an id in no place") << true;
        QTest::newRow("no id") << false;
    }
    // A drag whose id is in no place cannot be a move. It adds a panel of the given kind under a
    // new id, just as a drag without an id does, and does not take over the id it came with.
    void dropOfAnUnknownOrNoIDAddsAPanel()
    {
        QFETCH(bool, withID);
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        const QUuid stranger = QUuid::createUuid();
        store.drop(PanelDrag{withID ? std::optional<QUuid>(stranger) : std::nullopt, PanelKind::fileExplorer},
                   PanelSlot::bottom);
        QCOMPARE(store.working().bottom.size(), 1);
        QVERIFY(store.working().bottom.first().id != stranger);
        QCOMPARE(store.working().bottom.first().kind, PanelKind::fileExplorer);
        QCOMPARE(c.working(), 1);
    }

    // A kind may occur more than once: the second terminal goes to the left and the first stays at
    // the bottom.
    void addAndRemove()
    {
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        store.add(PanelKind::terminal, PanelSlot::bottom);
        const QUuid second = store.add(PanelKind::terminal, PanelSlot::left);
        QCOMPARE(store.working().left.size(), 1);
        QCOMPARE(store.working().bottom.size(), 1);
        c.reset();
        // An id in no place is ignored, without a write.
        store.remove(QUuid::createUuid());
        QCOMPARE(c.total(), 0);
        store.remove(second);
        QVERIFY(store.working().left.isEmpty());
        QCOMPARE(c.working(), 1);
    }

    void revealTerminal_data()
    {
        QTest::addColumn<int>("terminalSlot"); // -1: none
        QTest::addColumn<int>("bottomAfter");
        QTest::newRow("none") << -1 << 1;
        QTest::newRow("one on the left") << int(PanelSlot::left) << 0;
        QTest::newRow("one at the bottom") << int(PanelSlot::bottom) << 1;
    }
    // A terminal is added at the bottom only if no place has one. The one on the left stays where
    // it is, so the bottom remains empty in that row.
    void revealTerminal()
    {
        QFETCH(int, terminalSlot);
        QFETCH(int, bottomAfter);
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        if (terminalSlot >= 0)
            store.add(PanelKind::terminal, PanelSlot(terminalSlot));
        store.revealTerminal();
        QCOMPARE(store.working().bottom.size(), bottomAfter);
    }

    // A new editor goes to the right, or to the left if the explorer passed in stands on the
    // right. An editor already in a column stays there, and one at the bottom moves to the right.
    void revealEditor_data()
    {
        QTest::addColumn<int>("explorerSlot"); // -1: no explorer
        QTest::addColumn<bool>("passExplorer");
        QTest::addColumn<int>("editorSlot"); // -1: no editor
        QTest::addColumn<int>("expectedSlot");
        QTest::addColumn<int>("expectedEditors");
        QTest::newRow("explorer right") << int(PanelSlot::right) << true << -1 << int(PanelSlot::left) << 1;
        QTest::newRow("explorer left") << int(PanelSlot::left) << true << -1 << int(PanelSlot::right) << 1;
        QTest::newRow("explorer bottom") << int(PanelSlot::bottom) << true << -1 << int(PanelSlot::right) << 1;
        // The explorer is on the right here too, but without its id its place does not count, and
        // the editor joins it there.
        QTest::newRow("no explorer id") << int(PanelSlot::right) << false << -1 << int(PanelSlot::right) << 1;
        QTest::newRow("an id of no panel") << -1 << true << -1 << int(PanelSlot::right) << 1;
        QTest::newRow("editor at the bottom moves") << -1 << false << int(PanelSlot::bottom) << int(PanelSlot::right) << 1;
        QTest::newRow("editor left stays") << -1 << false << int(PanelSlot::left) << int(PanelSlot::left) << 1;
        QTest::newRow("editor right stays") << -1 << false << int(PanelSlot::right) << int(PanelSlot::right) << 1;
    }
    void revealEditor()
    {
        QFETCH(int, explorerSlot);
        QFETCH(bool, passExplorer);
        QFETCH(int, editorSlot);
        QFETCH(int, expectedSlot);
        QFETCH(int, expectedEditors);
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        // Stays a random id when the row has no explorer; passed on, it is the case of an id that
        // belongs to no panel.
        QUuid explorer = QUuid::createUuid();
        if (explorerSlot >= 0)
            explorer = store.add(PanelKind::fileExplorer, PanelSlot(explorerSlot));
        // Stays null when the row has no editor, and then the loop below has no id to compare.
        QUuid editor;
        if (editorSlot >= 0)
            editor = store.add(PanelKind::editor, PanelSlot(editorSlot));
        // Puts a panel into the right place beforehand, so the check of last() shows that an
        // editor from the bottom is appended.
        store.add(PanelKind::terminal, PanelSlot::right);
        c.reset();
        store.revealEditor(passExplorer ? std::optional<QUuid>(explorer) : std::nullopt);
        // The loop checks only the editors it finds, so with none at all it would pass. The count
        // rules that out, and a second editor as well.
        int editors = 0;
        for (PanelSlot slot : kAllPanelSlots) {
            for (const PanelInstance &p : store.working().panels(slot)) {
                if (p.kind != PanelKind::editor)
                    continue;
                ++editors;
                QCOMPARE(int(slot), expectedSlot);
                if (!editor.isNull())
                    QCOMPARE(p.id, editor);
            }
        }
        QCOMPARE(editors, expectedEditors);
        if (editorSlot == int(PanelSlot::bottom))
            QCOMPARE(store.working().right.last().kind, PanelKind::editor);
        // An editor found in a column needs no change and so no write; adding or moving one costs
        // a single write.
        QCOMPARE(c.working(), editorSlot == int(PanelSlot::left) || editorSlot == int(PanelSlot::right) ? 0 : 1);
    }

    // Assigning an equal value is silent. A changed one is signalled at once but reaches the
    // settings only through persistWorking(), which lets a resize show its steps without storing
    // them.
    void wholeValueAssignmentNotifiesOnlyOnChange()
    {
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        QSignalSpy working(&store, &PanelLayoutStore::workingChanged);
        QSignalSpy def(&store, &PanelLayoutStore::defaultLayoutIDChanged);
        store.setWorking(store.working());
        store.setDefault(std::nullopt);
        QCOMPARE(working.count(), 0);
        QCOMPARE(def.count(), 0);
        PanelLayout wider = store.working();
        wider.leftWidth = 300;
        store.setWorking(wider);
        QCOMPARE(working.count(), 1);
        QCOMPARE(c.total(), 0); // shown, not written
        store.persistWorking();
        QCOMPARE(c.working(), 1);
    }

    // JSON has no NaN, so this layout cannot be encoded. persistWorking() must then leave the last
    // good value in the settings and not replace it with something unreadable.
    void failedEncodeKeepsTheStoredValue()
    {
        CountingSettings c;
        PanelLayoutStore store(c.settings);
        // add() writes a good layout first, which the failed attempt could then overwrite.
        store.add(PanelKind::editor, PanelSlot::left);
        const QByteArray before = *c.settings.dataValue(SettingsKeys::kPanelsWorking);
        PanelLayout bad = store.working();
        bad.leftWidth = qQNaN();
        store.setWorking(bad);
        store.persistWorking();
        QCOMPARE(c.settings.dataValue(SettingsKeys::kPanelsWorking), before);
    }

    void survivesARelaunch()
    {
        // The settings file of a real run, read afresh by the next one.
        QTemporaryDir dir;
        // The directory is declared before the settings stores, so it is removed after both of
        // them are gone.
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("settings.json"));
        QUuid terminal;
        {
            // The inner scope is the first run: its store and settings are destroyed before the
            // file is opened again.
            SettingsStore settings(file);
            PanelLayoutStore store(settings);
            terminal = store.add(PanelKind::terminal, PanelSlot::bottom);
            store.saveWorking(QStringLiteral("Shell"));
            store.setDefault(store.saved().first().id);
        }
        SettingsStore reread(file);
        PanelLayoutStore again(reread);
        // The panel comes back with the id from the first run, so the state was read from the file
        // and not made anew.
        QCOMPARE(again.working().bottom, (QList<PanelInstance>{{terminal, PanelKind::terminal}}));
        QCOMPARE(again.saved().size(), 1);
        QCOMPARE(again.defaultLayoutID(), again.saved().first().id);
    }
};

// QtTest finds the slots through the meta object, which the generated file below defines; it has
// to follow the class it belongs to.
QTEST_MAIN(TestPanelLayoutStore)
#include "tst_panellayoutstore.moc"

/*
 * Checks the rules that decide what a key press does in the composer: whether it sends the
 * message, whether it answers a waiting approval, and which hint tells the user about it. The
 * tables spell out a key, its modifiers and the state of the field, and the test functions pass
 * them to the static functions of SubmitKey. The stored mode arrives as text and goes through
 * modeFromRaw first, so the sending table covers the parsing as well.
 */
#include "Composer/SubmitKey.h"

#include <QtTest/QtTest>

using namespace kelvane;

class TestSubmitKey final : public QObject
{
    Q_OBJECT

private slots:
    void sends_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("key");
        // Keys and modifiers travel as plain int, a type Qt Test can store and print; the test
        // functions turn the modifiers back into Qt::KeyboardModifiers.
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("editable");
        QTest::addColumn<bool>("composing");
        QTest::addColumn<bool>("expected");

        const int none = Qt::NoModifier;
        const int ctrl = Qt::ControlModifier;
        const int shift = Qt::ShiftModifier;
        const int alt = Qt::AltModifier;
        const int meta = Qt::MetaModifier;
        // Qt reports the keypad's Enter as Key_Enter with this flag set, while the main key is
        // Key_Return without it. Both the key code and the flag therefore have to be handled.
        const int keypad = Qt::KeypadModifier;
        const int ret = Qt::Key_Return;
        const int enter = Qt::Key_Enter;

        // Ctrl+Return sends, whatever else is held; plain and Shift+Return add a line.
        QTest::newRow("modifier: Return") << "modifierSends" << ret << none << true << false << false;
        QTest::newRow("modifier: Shift+Return") << "modifierSends" << ret << shift << true << false << false;
        QTest::newRow("modifier: Ctrl+Return") << "modifierSends" << ret << ctrl << true << false << true;
        QTest::newRow("modifier: Ctrl+Shift+Return")
            << "modifierSends" << ret << (ctrl | shift) << true << false << true;
        // Only Control counts as the sending modifier in this mode; Meta or Alt alone leaves
        // Return to add a line.
        QTest::newRow("modifier: Meta+Return is not Ctrl") << "modifierSends" << ret << meta << true << false << false;
        QTest::newRow("modifier: Alt+Return") << "modifierSends" << ret << alt << true << false << false;
        // The keypad flag is a modifier bit too, but it must not pass for a held Ctrl.
        QTest::newRow("modifier: keypad Enter alone") << "modifierSends" << enter << keypad << true << false << false;
        QTest::newRow("modifier: Ctrl+keypad Enter")
            << "modifierSends" << enter << (ctrl | keypad) << true << false << true;

        // Return sends unless Shift is held without Ctrl.
        QTest::newRow("return: Return") << "returnSends" << ret << none << true << false << true;
        QTest::newRow("return: Shift+Return") << "returnSends" << ret << shift << true << false << false;
        // An extra Alt or Meta does not cancel Shift; only Ctrl does, as the Ctrl+Shift row below
        // shows.
        QTest::newRow("return: Shift+Alt+Return") << "returnSends" << ret << (shift | alt) << true << false << false;
        QTest::newRow("return: Shift+Meta+Return") << "returnSends" << ret << (shift | meta) << true << false << false;
        QTest::newRow("return: Ctrl+Return") << "returnSends" << ret << ctrl << true << false << true;
        QTest::newRow("return: Ctrl+Shift+Return") << "returnSends" << ret << (ctrl | shift) << true << false << true;
        QTest::newRow("return: Alt+Return") << "returnSends" << ret << alt << true << false << true;
        QTest::newRow("return: Meta+Return") << "returnSends" << ret << meta << true << false << true;
        // The keypad flag is masked off: Enter is Return, and Shift+Enter still adds a line.
        QTest::newRow("return: keypad Enter") << "returnSends" << enter << keypad << true << false << true;
        QTest::newRow("return: Shift+keypad Enter")
            << "returnSends" << enter << (shift | keypad) << true << false << false;

        // Never while the field cannot be edited or an input method composes; never other keys.
        QTest::newRow("return: read-only") << "returnSends" << ret << none << false << false << false;
        QTest::newRow("modifier: read-only") << "modifierSends" << ret << ctrl << false << false << false;
        QTest::newRow("return: composing") << "returnSends" << ret << none << true << true << false;
        QTest::newRow("modifier: composing") << "modifierSends" << ret << ctrl << true << true << false;
        // Space is tried with the modifiers that would make Return send in that mode, and so is S
        // below, which leaves the key itself as the reason for refusing.
        QTest::newRow("return: Space") << "returnSends" << int(Qt::Key_Space) << none << true << false << false;
        QTest::newRow("modifier: Ctrl+S") << "modifierSends" << int(Qt::Key_S) << ctrl << true << false << false;

        // An unknown stored mode behaves as modifierSends.
        QTest::newRow("unknown: Return") << "enterSends" << ret << none << true << false << false;
        QTest::newRow("unknown: Ctrl+Return") << "" << ret << ctrl << true << false << true;
    }
    void sends()
    {
        QFETCH(QString, mode);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, editable);
        QFETCH(bool, composing);
        QFETCH(bool, expected);
        // Parsing the mode here, and not in the table, lets the rows with unknown text test the
        // fallback together with the decision.
        QCOMPARE(
            SubmitKey::sends(SubmitKey::modeFromRaw(mode), key, Qt::KeyboardModifiers(modifiers), editable, composing),
            expected);
    }

    void answersApproval_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("approvalWaiting");
        QTest::addColumn<bool>("draftEmpty");
        QTest::addColumn<bool>("composing");
        QTest::addColumn<bool>("expected");
        const int ret = Qt::Key_Return;
        const int none = Qt::NoModifier;
        // The one plain case in which everything holds: an approval waits, the draft is empty,
        // nothing is being composed and no modifier is held. Later rows that expect false break
        // one of these conditions, or use another key.
        QTest::newRow("Return, empty field") << ret << none << true << true << false << true;
        // The keypad flag is ignored here as well, otherwise Enter would be refused like
        // Ctrl+Return and Shift+Return below.
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true << true << false << true;
        QTest::newRow("no approval") << ret << none << false << true << false << false;
        // A message being written keeps its new lines and its send key.
        QTest::newRow("with a draft") << ret << none << true << false << false << false;
        // Ctrl+Return is the send key in both modes, and it does not answer the approval even with
        // an empty field.
        QTest::newRow("Ctrl+Return") << ret << int(Qt::ControlModifier) << true << true << false << false;
        QTest::newRow("Shift+Return") << ret << int(Qt::ShiftModifier) << true << true << false << false;
        // While an input method composes, Return belongs to it, for instance to accept the text
        // offered, so it must not answer anything.
        QTest::newRow("input method composing") << ret << none << true << true << true << false;
        QTest::newRow("Space") << int(Qt::Key_Space) << none << true << true << false << false;
    }
    void answersApproval()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, approvalWaiting);
        QFETCH(bool, draftEmpty);
        QFETCH(bool, composing);
        QFETCH(bool, expected);
        QCOMPARE(
            SubmitKey::answersApproval(key, Qt::KeyboardModifiers(modifiers), approvalWaiting, draftEmpty, composing),
            expected);
    }

    void hints()
    {
        // The second argument selects the hint for queueing. When it is false, the text follows
        // the mode and has to agree with the sends table.
        QCOMPARE(SubmitKey::sendHint(SubmitKeyMode::returnSends, false),
                 QStringLiteral("Press Return to send. Shift+Return adds a new line."));
        // Unknown text falls back to modifierSends in the hint too, so the user is told the key
        // that really sends.
        QCOMPARE(SubmitKey::sendHint(SubmitKey::modeFromRaw(QStringLiteral("bogus")), false),
                 QStringLiteral("Press Ctrl+Return to send. Return and Shift+Return add a new line."));
        // With queueing on, the hint explains when the message goes out and names no key.
        QCOMPARE(SubmitKey::sendHint(SubmitKeyMode::returnSends, true),
                 QStringLiteral("Queue this message — it sends when the agent finishes its turn"));
    }
};

// The functions under test take plain values and need no window, so the test runs without a GUI
// application.
QTEST_GUILESS_MAIN(TestSubmitKey)
#include "tst_submitkey.moc"

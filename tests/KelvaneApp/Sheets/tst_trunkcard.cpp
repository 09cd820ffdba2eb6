// The tovrix card of the project settings sheet: what it shows for each state of the project,
// the container service and the store.

#include "Sheets/TrunkCardModel.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::TrunkCardRules;

// The card's layout is computed from a plain set of inputs, so these tests need neither a store
// nor an open project. The two table tests fill the inputs, call card() once and compare its
// fields.
class TestTrunkCard final : public QObject
{
    Q_OBJECT

private slots:
    void layout_data()
    {
        QTest::addColumn<bool>("controlled");
        QTest::addColumn<bool>("service");
        QTest::addColumn<bool>("perSession");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("toggle");
        QTest::addColumn<QString>("note");
        QTest::addColumn<bool>("options");
        QTest::addColumn<bool>("promote");
        const QString none;
        // Spelled out: the arrow and the dash must reach the card as those characters.
        const QString off = QStringLiteral("Turn on the container service in Settings \u2192 Sandbox to use tovrix.");
        const QString perSession = QStringLiteral(
            "Unavailable with per-session containers \u2014 tovrix needs the shared primary container in this version.");
        // Everything but the project's kind speaks for showing the card, and it is hidden all the
        // same, with no note.
        QTest::newRow("not Control") << false << true << false << true << true << false << false << none << false << false;
        QTest::newRow("on") << true << true << false << true << false << true << true << none << true << true;
        QTest::newRow("toggle off") << true << true << false << false << false << true << true << none << false << false;
        // The project's switch is on but the service is off: the card stays visible with a
        // disabled toggle and a reason, and its options are hidden.
        QTest::newRow("service off keeps options hidden")
            << true << false << false << true << false << true << false << off << false << false;
        // Both obstacles apply at once, and the note names the containers. Turning the service on
        // would not help such a project.
        QTest::newRow("per-session wins over service")
            << true << false << true << true << false << true << false << perSession << false << false;
        // Pending work keeps the promotion on the card after the switch is turned off, while the
        // options go away.
        QTest::newRow("switched off with work pending")
            << true << true << false << false << true << true << true << none << false << true;
    }
    void layout()
    {
        Inputs in;
        QFETCH(bool, controlled);
        QFETCH(bool, service);
        QFETCH(bool, perSession);
        QFETCH(bool, enabled);
        QFETCH(bool, pending);
        in.controlled = controlled;
        in.serviceEnabled = service;
        in.perSessionContainers = perSession;
        in.enabled = enabled;
        in.trunkPending = pending;
        in.savedDefaultBranch = QStringLiteral("main");
        const Card c = card(in);
        // QTEST compares the value with the named column of the current row, so that column needs
        // no fetching beforehand.
        QTEST(c.shown, "shown");
        QTEST(c.toggleEnabled, "toggle");
        QTEST(c.unavailableNote, "note");
        QTEST(c.showsOptions, "options");
        QTEST(c.showsPromote, "promote");
    }

    void promoteButton_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("promoting");
        QTest::addColumn<bool>("button");
        QTest::addColumn<QString>("caption");
        QTest::newRow("idle") << true << false << false << true << QString(kPromoteCaption);
        QTest::newRow("running") << true << true << false << false << QString(kRunningCaption);
        // While a promotion is under way the button is disabled, but its caption stays the
        // ordinary one. A running state, in contrast, has a caption of its own.
        QTest::newRow("promoting") << true << false << true << false << QString(kPromoteCaption);
        // The button stays usable with the switch off, since the test body sets work as pending
        // for all rows.
        QTest::newRow("switched off") << false << false << false << true << QString(kSwitchedOffCaption);
    }
    void promoteButton()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, running);
        QFETCH(bool, promoting);
        Inputs in;
        in.controlled = true;
        in.serviceEnabled = true;
        in.enabled = enabled;
        in.trunkPending = true;
        in.running = running;
        in.promoting = promoting;
        // Chosen to differ from "main", so the title shows that the branch name is taken from the
        // inputs.
        in.savedDefaultBranch = QStringLiteral("develop");
        const Card c = card(in);
        QTEST(c.promoteEnabled, "button");
        QTEST(c.promoteCaption, "caption");
        // The saved branch, which is where the promotion goes.
        QCOMPARE(c.promoteTitle, QStringLiteral("Promote trunk → develop"));
    }

    void placeholderKeepsItsDash()
    {
        QCOMPARE(TrunkCardModel::prelandPlaceholder(), QStringLiteral("optional command \u2014 e.g. tovrix-check"));
    }
};

// Creates the application object that the Qt modules in use call for, whereas the neighbouring
// tests ask for a core application without a GUI.
QTEST_MAIN(TestTrunkCard)
#include "tst_trunkcard.moc"

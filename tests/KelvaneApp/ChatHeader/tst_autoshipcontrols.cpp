/*
 * Checks the rules behind the chat header's auto and ship controls as plain functions of a
 * session, a project and a few flags, with no window involved. Helpers build sessions and projects
 * from just the fields that vary, and flatten a result into text, so that one table row states a
 * whole outcome. The tables go from the state of the buttons to the branch a chat ships to and the
 * menu for choosing it. The branch is also compared with the session's own shipDestination, so
 * that the header and the merge queue cannot disagree.
 */
#include "ChatHeader/AutoShipControls.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::AutoShipControls;

// Lets the type serve as a test data column, since those values pass through Qt's meta types. The
// macro belongs at global scope, outside the namespaces.
Q_DECLARE_METATYPE(std::optional<Project>)

namespace {

// The project id is the one project() below uses, so the two make a matching pair. By default the
// chat has neither a branch of its own nor a parent to inherit from.
Session chat(bool autoMode, bool autoShip, std::optional<QString> shipBranch = std::nullopt,
             std::optional<QString> parentRef = std::nullopt)
{
    Session session(SessionID(QStringLiteral("s1")), ProjectID(QStringLiteral("p1")), BackendID::claudeCode, Timestamp(0));
    session.autoMode = autoMode;
    session.autoShip = autoShip;
    session.shipBranch = std::move(shipBranch);
    session.parentRef = std::move(parentRef);
    return session;
}

// Without an autoship branch, the destination falls back to the chat's parent branch or to the
// default branch.
Project project(GitRef defaultBranch, std::optional<GitRef> autoShipBranch = std::nullopt)
{
    return Project(ProjectID(QStringLiteral("p1")), QStringLiteral("p"), QStringLiteral("/r"), std::move(defaultBranch),
                   std::move(autoShipBranch), BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block,
                   std::nullopt, std::nullopt, Timestamp(0), std::nullopt);
}

// "Auto on/off enabled/disabled", "Ship hidden" or "Ship on/off enabled/disabled", "menu shown/hidden".
QString stateRow(bool control, const std::optional<Session> &session, bool tovrix)
{
    const AutoToggle toggle = autoToggle(control, session);
    QString row = QStringLiteral("Auto %1 %2, %3 -> %4")
                      .arg(toggle.isOn ? "on" : "off", toggle.enabled ? "enabled" : "disabled", toggle.icon,
                           toggle.sends ? "sends on" : "sends off");
    // A hidden button has no state worth stating, so the line ends here and leaves out the menu as
    // well.
    if (!shipControlShown(control, session, tovrix))
        return row + QStringLiteral("; Ship hidden");
    // No session counts as autoship off. The branch name only goes into the hint, which this line
    // does not print, so a fixed one will do.
    const ShipButton ship = shipButton(control, session && session->autoShip, QStringLiteral("main"));
    row += QStringLiteral("; Ship %1 %2, %3 -> %4")
               .arg(ship.on ? "on" : "off", ship.enabled ? "enabled" : "disabled", ship.icon,
                    ship.sends ? "sends on" : "sends off");
    return row + (destinationMenuShown(session, tovrix) ? QStringLiteral("; menu shown") : QStringLiteral("; menu hidden"));
}

QStringList describe(const QList<DestinationItem> &items)
{
    QStringList lines;
    for (const DestinationItem &item : items) {
        if (item.divider) {
            lines << QStringLiteral("—");
            continue;
        }
        // An entry that sends no branch prints "(clear)": it stands for going back to the
        // project's default, while the others send their own name.
        lines << (item.checked ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) + item.title + QStringLiteral(" -> ")
                + item.sends.value_or(QStringLiteral("(clear)"));
    }
    return lines;
}

} // namespace

class TestAutoShipControls final : public QObject
{
    Q_OBJECT

private slots:
    // Read together, the rows give these rules: the ship button shows for Control or once auto is
    // on, but not with `tovrix`; the menu shows where the button does and autoship is on. A button
    // sends the opposite of the state it displays.
    void stateTable_data()
    {
        QTest::addColumn<bool>("control");
        QTest::addColumn<std::optional<Session>>("session");
        QTest::addColumn<bool>("tovrix");
        QTest::addColumn<QString>("state");
        QTest::newRow("no chat") << false << std::optional<Session>() << false
                                 << "Auto off enabled, bolt.slash -> sends on; Ship hidden";
        // The toggle displays on although the record says off, because Control implies auto; it is
        // disabled, so the user cannot change that.
        QTest::newRow("Control, autoship off (auto still off on the record)")
            << true << std::optional(chat(false, false)) << false
            << "Auto on disabled, bolt.fill -> sends off; Ship off enabled, shippingbox -> sends on; menu hidden";
        QTest::newRow("Control, autoship on")
            << true << std::optional(chat(true, true)) << false
            << "Auto on disabled, bolt.fill -> sends off; Ship on enabled, shippingbox.fill -> sends off; menu shown";
        // Same chat as the row above; `tovrix` alone hides the button and, with it, the menu.
        QTest::newRow("Control, autoship on, trunk in use")
            << true << std::optional(chat(true, true)) << true << "Auto on disabled, bolt.fill -> sends off; Ship hidden";
        QTest::newRow("not Control, manual")
            << false << std::optional(chat(false, false)) << false
            << "Auto off enabled, bolt.slash -> sends on; Ship hidden";
        // Outside Control autoship cannot be switched on, so the button is visible but disabled.
        QTest::newRow("not Control, auto on")
            << false << std::optional(chat(true, false)) << false
            << "Auto on enabled, bolt.fill -> sends off; Ship off disabled, shippingbox -> sends on; menu hidden";
        QTest::newRow("not Control, autoship left on: can be switched off")
            << false << std::optional(chat(true, true)) << false
            << "Auto on enabled, bolt.fill -> sends off; Ship on enabled, shippingbox.fill -> sends off; menu shown";
    }
    void stateTable()
    {
        QFETCH(bool, control);
        QFETCH(std::optional<Session>, session);
        QFETCH(bool, tovrix);
        QFETCH(QString, state);
        QCOMPARE(stateRow(control, session, tovrix), state);
    }

    void hints()
    {
        // A disabled control shows no tooltip of its own: the overlay carries the reason.
        const AutoToggle locked = autoToggle(true, chat(false, false));
        QCOMPARE(locked.hint, QString::fromUtf8(kAutoControlHint));
        QCOMPARE(locked.overlayHint, QString::fromUtf8(kAutoControlHint));
        // Outside Control the toggle follows the record, and the hint follows the toggle's state.
        QCOMPARE(autoToggle(false, chat(true, false)).hint, QString::fromUtf8(kAutoOnHint));
        QCOMPARE(autoToggle(false, chat(false, false)).hint, QString::fromUtf8(kAutoOffHint));
        QVERIFY(autoToggle(false, chat(true, false)).overlayHint.isEmpty());

        // The branch name is put into the text unchanged, slash and dot included.
        QCOMPARE(shipButton(true, true, QStringLiteral("release/2.0")).hint,
                 QStringLiteral("Autoship on: when the agent finishes, squash-merge this branch into release/2.0 via the "
                                "merge queue (keeps Auto on)."));
        QCOMPARE(shipButton(true, false, QStringLiteral("main")).hint, QString::fromUtf8(kShipOffHint));
        // Off and outside Control, the button is disabled, and here the overlay's text differs
        // from the button's own hint.
        const ShipButton outside = shipButton(false, false, QStringLiteral("main"));
        QCOMPARE(outside.hint, QString::fromUtf8(kShipNotControlHint));
        QCOMPARE(outside.overlayHint, QString::fromUtf8(kShipDisabledOverlayHint));
        // Autoship that is still on leaves the button enabled, so it needs no overlay, yet the
        // hint still says that it is outside Control.
        const ShipButton leftOn = shipButton(false, true, QStringLiteral("main"));
        QCOMPARE(leftOn.hint, QString::fromUtf8(kShipNotControlHint));
        QVERIFY(leftOn.overlayHint.isEmpty());
    }

    // The rows fix an order of preference: the chat's own choice if not blank, the project's
    // autoship branch, the branch the chat started from, the project's default branch, and "main"
    // while the project is not loaded. `inherited` is the result without the chat's own choice,
    // `current` the one with it.
    void destination_data()
    {
        QTest::addColumn<std::optional<Session>>("session");
        QTest::addColumn<std::optional<Project>>("project");
        QTest::addColumn<QString>("inherited");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("override");
        // The default and autoship branches differ, so the result shows which was used; likewise
        // "trunk" below cannot be mistaken for the built-in "main".
        const auto withAutoship = std::optional(project("main", GitRef("release")));
        const auto plain = std::optional(project("trunk"));
        QTest::newRow("project not loaded") << std::optional(chat(true, true)) << std::optional<Project>() << "main"
                                            << "main" << false;
        // The choice needs no project: `current` becomes "dev" while `inherited` stays at "main".
        QTest::newRow("project not loaded, own choice")
            << std::optional(chat(true, true, QStringLiteral("dev"))) << std::optional<Project>() << "main" << "dev"
            << true;
        QTest::newRow("autoship branch") << std::optional(chat(true, true)) << withAutoship << "release" << "release"
                                         << false;
        QTest::newRow("default branch") << std::optional(chat(true, true)) << plain << "trunk" << "trunk" << false;
        // The optional holds a string here, but an empty one, which must count the same as no
        // choice.
        QTest::newRow("empty choice inherits") << std::optional(chat(true, true, QString())) << plain << "trunk"
                                               << "trunk" << false;
        QTest::newRow("blank choice inherits") << std::optional(chat(true, true, QStringLiteral(" \n"))) << plain
                                               << "trunk" << "trunk" << false;
        // Trimming comes before use, so " dev\n" names the branch "dev" and counts as an override.
        QTest::newRow("choice trimmed") << std::optional(chat(true, true, QStringLiteral(" dev\n"))) << plain << "trunk"
                                        << "dev" << true;
        // The merge queue lands a chat started from another chat's branch there, unless the
        // project names an autoship branch: the header says the same.
        QTest::newRow("started from a branch") << std::optional(chat(true, true, std::nullopt, QStringLiteral("feature")))
                                               << plain << "feature" << "feature" << false;
        // With both "release" and "feature" on offer the project's setting wins; the row above,
        // without it, gives "feature".
        QTest::newRow("autoship branch wins over the start")
            << std::optional(chat(true, true, std::nullopt, QStringLiteral("feature"))) << withAutoship << "release"
            << "release" << false;
    }
    void destination()
    {
        QFETCH(std::optional<Session>, session);
        QFETCH(std::optional<Project>, project);
        QFETCH(QString, inherited);
        QFETCH(QString, current);
        // `override` has a special meaning only in member declarations, so it can name a variable
        // here.
        QFETCH(bool, override);
        // Qualified because this slot has the same name and hides the namespace's function inside
        // the class. Rows without a project skip the last comparison, as shipDestination needs
        // one.
        const Destination d = AutoShipControls::destination(session, project);
        QCOMPARE(d.inherited, inherited);
        QCOMPARE(d.current, current);
        QCOMPARE(d.hasOverride(), override);
        // What the header names is where the merge queue lands the chat.
        if (session && project)
            QCOMPARE(session->shipDestination(*project).value(), current);
    }

    void destinationMenu_data()
    {
        QTest::addColumn<std::optional<QString>>("choice");
        QTest::addColumn<QStringList>("branches");
        QTest::addColumn<QStringList>("lines");
        const QStringList branches{QStringLiteral("main"), QStringLiteral("dev"), QStringLiteral("-odd")};
        // With no branches to list, the divider is left out too.
        QTest::newRow("no branches listed yet") << std::optional<QString>() << QStringList()
                                                << QStringList{"[x] Project default (main) -> (clear)"};
        QTest::newRow("inherits") << std::optional<QString>() << branches
                                  << QStringList{"[x] Project default (main) -> (clear)", "—", "[ ] main -> main",
                                                 "[ ] dev -> dev", "[ ] -odd -> -odd"};
        QTest::newRow("empty choice") << std::optional<QString>(QString()) << branches
                                      << QStringList{"[x] Project default (main) -> (clear)", "—", "[ ] main -> main",
                                                     "[ ] dev -> dev", "[ ] -odd -> -odd"};
        // Choosing the inherited branch by name is still a choice: the check moves from the
        // default entry to "main", so the chat no longer follows the project if its default
        // changes.
        QTest::newRow("inherited branch chosen as its own")
            << std::optional<QString>(QStringLiteral("main")) << branches
            << QStringList{"[ ] Project default (main) -> (clear)", "—", "[x] main -> main", "[ ] dev -> dev",
                           "[ ] -odd -> -odd"};
        QTest::newRow("branch led by a dash") << std::optional<QString>(QStringLiteral("-odd")) << branches
                                              << QStringList{"[ ] Project default (main) -> (clear)", "—",
                                                             "[ ] main -> main", "[ ] dev -> dev", "[x] -odd -> -odd"};
        // The missing branch is not added to the list, and the default entry stays unchecked
        // because the chat still has a choice of its own.
        QTest::newRow("chosen branch gone: nothing checked")
            << std::optional<QString>(QStringLiteral("gone")) << branches
            << QStringList{"[ ] Project default (main) -> (clear)", "—", "[ ] main -> main", "[ ] dev -> dev",
                           "[ ] -odd -> -odd"};
    }
    void destinationMenu()
    {
        QFETCH(std::optional<QString>, choice);
        QFETCH(QStringList, branches);
        QFETCH(QStringList, lines);
        // The project's only branch is "main" and the chat has no parent, which is why each
        // expected menu opens with "Project default (main)".
        const Destination d = AutoShipControls::destination(chat(true, true, choice), project("main"));
        QCOMPARE(describe(AutoShipControls::destinationMenu(d, branches)), lines);
    }
};

QTEST_GUILESS_MAIN(TestAutoShipControls)
#include "tst_autoshipcontrols.moc"

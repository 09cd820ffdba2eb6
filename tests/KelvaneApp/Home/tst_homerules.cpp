// The home page's decisions without a window: the new chat's options per kind of project, the
// greeting and tiles, the streak badge's look and tooltip, and the activity grid's days,
// shading, texts and bubble placement, across daylight-saving changes.
#include "AppStore/AppStore.h"
#include "Home/ActivityGrid.h"
#include "Home/HomeRules.h"
#include "Home/NewChatOptions.h"
#include "Home/StreakBadgeModel.h"
#include "Activity/ActivityScale.h"
#include "Activity/StreakState.h"

#include <QtTest/QtTest>

using namespace kelvane;
using Inputs = NewChatOptions::Inputs;
using Fill = ActivityGridRules::Fill;

// QTest columns and QFETCH carry values through the meta-type system, so both structs are
// registered here, at global scope and ahead of the first addColumn that names them.
Q_DECLARE_METATYPE(Inputs)
Q_DECLARE_METATYPE(DashboardStats)

namespace {

// The expected texts hold locale-dependent grouping and dates, so each test passes a fixed locale
// instead of taking the machine's own.
const QLocale kUS(QLocale::English, QLocale::UnitedStates);
const QLocale kGerman(QLocale::German, QLocale::Germany);

// Noon of a local date, as a time.
Timestamp noon(QDate date, const QTimeZone &zone)
{
    // Noon is far enough from midnight that a clock change of an hour cannot push the moment onto
    // a neighbouring date.
    return Timestamp::fromDateTime(QDateTime(date, QTime(12, 0), zone));
}

// Works on a copy, so a row can reuse the same inputs with and without Control. Called with
// nothing, it gives a Control project where no option is chosen.
Inputs control(Inputs in = {})
{
    in.controlProject = true;
    return in;
}

// Flattens a menu to one string per entry, "icon|text" or "-" for a divider, so a single list
// comparison covers order, icons, marks and dividers. An entry without an icon starts with the
// bare bar.
QStringList titles(const QList<ModelMenus::MenuItem> &items)
{
    QStringList out;
    for (const ModelMenus::MenuItem &item : items)
        out << (item.isDivider() ? QStringLiteral("-") : item.label.icon + QLatin1Char('|') + item.label.text());
    return out;
}

} // namespace

// Each slot named with _data fills the table for the slot of the same name, which Qt Test then
// runs once per row. A slot without such a partner runs once and builds its own inputs.
class TestHomeRules final : public QObject
{
    Q_OBJECT

private slots:
    void effectiveOptions_data();
    void effectiveOptions();
    void effortFollowsTheModelBothWays();
    void menus();
    void toggles_data();
    void toggles();

    void greetingAndSubtitle_data();
    void greetingAndSubtitle();
    void tiles();
    void chatBarTexts();

    void streakIntensity_data();
    void streakIntensity();
    void streakHelp_data();
    void streakHelp();
    void streakFace();

    void weeksThatFit_data();
    void weeksThatFit();
    void daysAcrossClockChanges_data();
    void daysAcrossClockChanges();
    void shading();
    void tooltips_data();
    void tooltips();
    void bubblePlacement_data();
    void bubblePlacement();
    void hoverMovesFromSquareToSquare();
};

// Each row gives one set of inputs and the five values that must come out of it. In these rows the
// ship toggle is shown exactly where Auto is in effect, except on the trunk row, which hides it
// regardless.
void TestHomeRules::effectiveOptions_data()
{
    QTest::addColumn<Inputs>("in");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("effort");
    QTest::addColumn<bool>("autoMode");
    QTest::addColumn<bool>("ship");
    QTest::addColumn<bool>("shipShown");

    // With neither an override nor a default, the built-in fallbacks apply: the 1M Opus model,
    // effort high, Auto off and ship off.
    Inputs none;
    QTest::newRow("nothing chosen, no defaults") << none << "claude-opus-4-8[1m]" << "high" << false << false << false;
    Inputs defaults;
    defaults.defaultModel = QStringLiteral("claude-sonnet-4-6");
    defaults.defaultEffort = QStringLiteral("low");
    defaults.defaultAuto = true;
    defaults.defaultAutoShip = true;
    QTest::newRow("store defaults, ordinary project: no autoship")
        << defaults << "claude-sonnet-4-6" << "low" << true << false << true;
    // The same defaults as the row above, with only the project kind changed: the stored autoship
    // default now takes effect, so ship turns from false to true.
    QTest::newRow("store defaults, Control project") << control(defaults) << "claude-sonnet-4-6" << "low" << true
                                                     << true << true;
    Inputs codexMax;
    codexMax.modelOverride = QStringLiteral("gpt-5.5");
    codexMax.effortOverride = QStringLiteral("max");
    QTest::newRow("max is off the Codex ladder: its top") << codexMax << "gpt-5.5" << "xhigh" << false << false << false;
    Inputs grok;
    grok.modelOverride = QStringLiteral("grok-build");
    QTest::newRow("grok has one effort") << grok << "grok-build" << "auto" << false << false << false;
    // The effort shown as Zezariruv is stored as "orchestra". It survives as the effective effort
    // only in a Control project; elsewhere it falls back to xhigh.
    Inputs orchestra;
    orchestra.effortOverride = QStringLiteral("orchestra");
    QTest::newRow("Zezariruv outside Control runs as xhigh") << orchestra << "claude-opus-4-8[1m]" << "xhigh" << false
                                                             << false << false;
    QTest::newRow("Zezariruv in Control") << control(orchestra) << "claude-opus-4-8[1m]" << "orchestra" << true << false
                                          << true;
    // A stored default of "ultracode" must go through the same fallback as "orchestra", or a value
    // outside the effort ladder would reach the new chat.
    Inputs olderSentinel;
    olderSentinel.defaultEffort = QStringLiteral("ultracode");
    QTest::newRow("the older sentinel outside Control") << olderSentinel << "claude-opus-4-8[1m]" << "xhigh" << false
                                                        << false << false;
    // An explicit false override is set here, not just a missing one, to prove that the project
    // kind beats the user's own choice for Auto.
    Inputs autoOffInControl = control();
    autoOffInControl.autoOverride = false;
    QTest::newRow("Control keeps Auto on") << autoOffInControl << "claude-opus-4-8[1m]" << "high" << true << false
                                           << true;
    // The ship pick is refused because the project is not Control, yet the toggle is still shown
    // since Auto is on. Being shown and being in effect are separate answers.
    Inputs shipOverride;
    shipOverride.shipOverride = true;
    shipOverride.autoOverride = true;
    QTest::newRow("a ship pick outside Control") << shipOverride << "claude-opus-4-8[1m]" << "high" << true << false
                                                 << true;
    // Hiding the toggle must not change the outcome: the autoship default still gives true, and
    // only shipShown turns false.
    Inputs trunk = control(defaults);
    trunk.tovrixActive = true;
    QTest::newRow("on a trunk the ship toggle hides, the value stays") << trunk << "claude-sonnet-4-6" << "low" << true
                                                                       << true << false;
}

// All five answers are worked out from the same unchanged inputs, so a row also shows that they
// agree with each other, such as a fallback model together with an effort that model accepts.
void TestHomeRules::effectiveOptions()
{
    QFETCH(Inputs, in);
    QFETCH(QString, model);
    QFETCH(QString, effort);
    QFETCH(bool, autoMode);
    QFETCH(bool, ship);
    QFETCH(bool, shipShown);
    QCOMPARE(NewChatOptions::effectiveModel(in), model);
    QCOMPARE(NewChatOptions::effectiveEffort(in), effort);
    QCOMPARE(NewChatOptions::effectiveAuto(in), autoMode);
    QCOMPARE(NewChatOptions::effectiveShip(in), ship);
    QCOMPARE(NewChatOptions::shipShown(in), shipShown);
}

// Switches the model under one fixed effort pick and reads the effort after each step. The label's
// first word follows the model too: "Reasoning" for the GPT model, "Effort" for the Claude one.
void TestHomeRules::effortFollowsTheModelBothWays()
{
    // The pick stays as made; only what it gives is clamped, so it comes back with the model.
    Inputs in;
    in.effortOverride = QStringLiteral("max");
    QCOMPARE(NewChatOptions::effectiveEffort(in), QStringLiteral("max"));
    in.modelOverride = QStringLiteral("gpt-5.4-mini");
    QCOMPARE(NewChatOptions::effectiveEffort(in), QStringLiteral("xhigh"));
    QCOMPARE(NewChatOptions::effortLabel(in).text, QStringLiteral("Reasoning: xhigh"));
    in.modelOverride = QStringLiteral("claude-haiku-4-5");
    QCOMPARE(NewChatOptions::effectiveEffort(in), QStringLiteral("max"));
    QCOMPARE(NewChatOptions::effortLabel(in).text, QStringLiteral("Effort: max"));
}

// Checks the model and effort menus together with the labels that open them, first with nothing
// chosen, then with a GPT model, then with Zezariruv inside and outside Control.
void TestHomeRules::menus()
{
    Inputs in;
    const QList<ModelMenus::MenuItem> models = NewChatOptions::modelItems(in);
    // With nothing chosen, the fallback model is both the current one and the default, so it
    // carries the checkmark as well as the "(default)" suffix. Dividers separate the model
    // families.
    QCOMPARE(titles(models),
             (QStringList{"checkmark|Opus 4.8 1M  (default)", "|Opus 4.8 256K", "|Sonnet 4.6", "|Haiku 4.5", "-",
                          "|GPT-5.5", "|GPT-5.4", "|GPT-5.4 Mini", "-", "|Grok Build"}));
    // The visible label moves the context size out of the text and into a badge, while the hint
    // and the name keep the two joined as "Opus 4.8 1M".
    QCOMPARE(NewChatOptions::modelLabel(in).text, QStringLiteral("Model: Opus 4.8"));
    QCOMPARE(NewChatOptions::modelLabel(in).badge, QStringLiteral("1M"));
    QCOMPARE(NewChatOptions::modelLabel(in).hint, QStringLiteral("Model for the new chat: Opus 4.8 1M"));
    QCOMPARE(NewChatOptions::modelLabel(in).name, QStringLiteral("Model: Opus 4.8 1M"));

    // Default and pick now differ, so the effort menu must follow the picked gpt-5.5 and not the
    // default model.
    in.defaultModel = QStringLiteral("gpt-5.4");
    in.modelOverride = QStringLiteral("gpt-5.5");
    in.effortOverride = QStringLiteral("max");
    // The max pick is not on this model's ladder, so the checkmark sits on xhigh, the effort
    // really in effect. The house icon marks the default when it is not the current choice; here
    // that is high.
    QCOMPARE(titles(NewChatOptions::effortItems(in)),
             (QStringList{"|low", "|medium", "house|high  (default)", "checkmark|xhigh", "-",
                          "sparkles|Zezariruv  \u2014 Requires Kelvane Control"}));
    // The Zezariruv entry comes last in the menu. Outside Control it stays visible but disabled,
    // with a hint that gives the reason.
    const ModelMenus::MenuItem locked = NewChatOptions::effortItems(in).last();
    QVERIFY(!locked.enabled);
    QCOMPARE(locked.hint, QString::fromUtf8(ModelMenus::kOrchestraNotControlHint));
    QCOMPARE(NewChatOptions::effortLabel(in).hint, QStringLiteral("Reasoning effort for the new chat"));

    // In Control, Zezariruv is picked, marked, and the label turns into the animated one.
    Inputs orchestra = control();
    // Pick and default are set to the same effort on purpose: the entry must then show the
    // checkmark and the "(default)" suffix at once.
    orchestra.effortOverride = QStringLiteral("orchestra");
    orchestra.defaultEffort = QStringLiteral("orchestra");
    const QList<ModelMenus::MenuItem> efforts = NewChatOptions::effortItems(orchestra);
    QCOMPARE(efforts.last().label.text(), QStringLiteral("Zezariruv  (default)"));
    QCOMPARE(efforts.last().label.icon, QStringLiteral("checkmark"));
    QVERIFY(efforts.last().enabled);
    QVERIFY(efforts.first().enabled); // nothing is locked before the chat exists
    QCOMPARE(efforts.last().hint, QString::fromUtf8(ModelMenus::kOrchestraOfferHint));
    QVERIFY(NewChatOptions::effortLabel(orchestra).orchestra);
    // The same pick outside Control: xhigh, the entry unchecked and disabled.
    orchestra.controlProject = false;
    // The stored pick is still "orchestra", but the label names the effort in effect, and the menu
    // entry drops its checkmark for the sparkles icon.
    QCOMPARE(NewChatOptions::effortLabel(orchestra).text, QStringLiteral("Effort: xhigh"));
    QCOMPARE(NewChatOptions::effortItems(orchestra).last().label.icon, QStringLiteral("sparkles"));
}

// Each row pairs the inputs with the look of both toggles and with what a click on each would
// store.
void TestHomeRules::toggles_data()
{
    QTest::addColumn<Inputs>("in");
    QTest::addColumn<QString>("autoFace"); // icon, enabled, hint, overlay
    QTest::addColumn<QString>("shipFace");
    QTest::addColumn<bool>("autoClick");
    QTest::addColumn<int>("shipClick"); // -1: nothing

    // Joins the compared fields into one string. The on state is seen through the icon, as with
    // bolt.fill against bolt.slash. The multi-argument arg() fills all places in one pass, so a
    // percent sign in a hint cannot be taken for a placeholder.
    const auto face = [](const NewChatOptions::Toggle &t) {
        return QStringLiteral("%1 %2 %3 | %4")
            .arg(t.icon, t.enabled ? QStringLiteral("on") : QStringLiteral("off"), t.hint, t.overlayHint);
    };
    // Auto is off and can be clicked, so a click gives true. Ship is disabled outside Control, so
    // a click on it gives no value, written as -1.
    Inputs plain;
    QTest::newRow("ordinary project")
        << plain << face({false, "bolt.slash", true, NewChatOptions::kAutoOffHint, {}})
        << face({false, "shippingbox", false, NewChatOptions::kShipNotControlHint, NewChatOptions::kShipOverlayHint})
        << true << -1;
    // The autoship default is set, but outside Control the toggle stays off and disabled, just as
    // if the default were missing.
    Inputs autoOn;
    autoOn.defaultAuto = true;
    autoOn.defaultAutoShip = true;
    QTest::newRow("auto by default, ship asked outside Control")
        << autoOn << face({true, "bolt.fill", true, NewChatOptions::kAutoOnHint, {}})
        << face({false, "shippingbox", false, NewChatOptions::kShipNotControlHint, NewChatOptions::kShipOverlayHint})
        << false << -1;
    // Auto is on and locked, so the toggle is disabled and shows its reason both as hint and as
    // overlay. The click value is still the opposite of the current state; it is the enabled flag
    // that marks the lock.
    QTest::newRow("Control project")
        << control() << face({true, "bolt.fill", false, NewChatOptions::kAutoControlHint, NewChatOptions::kAutoControlHint})
        << face({false, "shippingbox", true, NewChatOptions::kShipOffHint, {}}) << false << 1;
    // With ship already on, a click must give an explicit false, written as 0. That is different
    // from -1, where there is nothing to store.
    Inputs shipping = control();
    shipping.shipOverride = true;
    QTest::newRow("Control project shipping")
        << shipping
        << face({true, "bolt.fill", false, NewChatOptions::kAutoControlHint, NewChatOptions::kAutoControlHint})
        << face({true, "shippingbox.fill", true, NewChatOptions::kShipOnHint, {}}) << false << 0;
}

void TestHomeRules::toggles()
{
    QFETCH(Inputs, in);
    QFETCH(QString, autoFace);
    QFETCH(QString, shipFace);
    QFETCH(bool, autoClick);
    QFETCH(int, shipClick);
    // Must build the string exactly as the lambda in toggles_data does, since the two results are
    // compared as text. Change both together.
    const auto face = [](const NewChatOptions::Toggle &t) {
        return QStringLiteral("%1 %2 %3 | %4")
            .arg(t.icon, t.enabled ? QStringLiteral("on") : QStringLiteral("off"), t.hint, t.overlayHint);
    };
    QCOMPARE(face(NewChatOptions::autoToggle(in)), autoFace);
    QCOMPARE(face(NewChatOptions::shipToggle(in)), shipFace);
    QCOMPARE(NewChatOptions::autoAfterClick(in), autoClick);
    // An empty optional means the click does nothing. It is mapped to -1 so that it stays distinct
    // from false (0) and true (1) in a plain int column.
    const std::optional<bool> ship = NewChatOptions::shipAfterClick(in);
    QCOMPARE(ship ? int(*ship) : -1, shipClick);
}

void TestHomeRules::greetingAndSubtitle_data()
{
    QTest::addColumn<QString>("fullName");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("greeting");
    QTest::addColumn<DashboardStats>("stats");
    QTest::addColumn<QString>("subtitle");

    // The subtitle depends on the number of chats, not projects: three projects with no chats
    // still give the invitation to start one. The double space in the name checks that the first
    // word is cut cleanly.
    QTest::newRow("several words, no chats although projects exist")
        << "Ada  King Lovelace" << "ada" << "Hi, Ada" << DashboardStats{3, 0, 0, 0, 0, 0}
        << "No chats yet \u2014 pick a project in the chat bar below and start one.";
    // A name made only of spaces counts as missing, so the login name is used. The stats begin
    // with projects, chats and active chats, here 1, 2 and 1.
    QTest::newRow("name of spaces: the login name; one project")
        << "   " << "ada" << "Hi, ada" << DashboardStats{1, 2, 1, 0, 0, 0} << "1 active of 2 chats across 1 project.";
    // With neither name the greeting falls back to "there". The subtitle prints 12345 as it is,
    // while the Chats tile groups the same number as 12,345.
    QTest::newRow("no names at all; numbers without grouping")
        << "" << "" << "Hi, there" << DashboardStats{2, 12345, 0, 0, 0, 0} << "0 active of 12345 chats across 2 projects.";
    QTest::newRow("one chat") << "Ada" << "ada" << "Hi, Ada" << DashboardStats{1, 1, 1, 0, 0, 0}
                              << "1 active of 1 chat across 1 project.";
}

void TestHomeRules::greetingAndSubtitle()
{
    QFETCH(QString, fullName);
    QFETCH(QString, login);
    QFETCH(QString, greeting);
    QFETCH(DashboardStats, stats);
    QFETCH(QString, subtitle);
    // firstName settles which name to use, and greeting only wraps its result, so the fallbacks
    // are tested through both.
    QCOMPARE(HomeRules::greeting(HomeRules::firstName(fullName, login)), greeting);
    QCOMPARE(HomeRules::subtitle(stats), subtitle);
}

// The tiles come in a fixed order: projects, chats, active, messages, tokens. The tests address
// them by index, so reordering them means changing the indices here.
void TestHomeRules::tiles()
{
    const QList<HomeRules::StatTile> tiles = HomeRules::statTiles({4, 12345, 3, 1200, 9, 12345}, kUS);
    QCOMPARE(tiles.size(), 5);
    QCOMPARE(tiles[0], (HomeRules::StatTile{{"4"}, "Projects", "folder", {}}));
    QCOMPARE(tiles[1], (HomeRules::StatTile{{"12,345"}, "Chats", "bubble.left.and.bubble.right", {}}));
    QCOMPARE(tiles[2].label, QStringLiteral("Active"));
    QCOMPARE(tiles[3], (HomeRules::StatTile{{"1,200"}, "Messages", "paperplane", {}}));
    // The token tile offers its value in two lengths, the more precise one first: 12345 becomes
    // "12.3K" and then "12K". The exact count is kept for the help text.
    QCOMPARE(tiles[4], (HomeRules::StatTile{{"12.3K", "12K"}, "Tokens", "text.word.spacing",
                                            "12,345 tokens used across all chats"}));
    // The grouping follows the locale; the short token forms never do.
    const QList<HomeRules::StatTile> german = HomeRules::statTiles({0, 0, 0, 0, 0, 1234567}, kGerman);
    // 1234567 shortens to 1.23M and 1.2M with a point even in German, while the help text uses the
    // German grouping, 1.234.567.
    QCOMPARE(german[4].values, (QStringList{"1.23M", "1.2M"}));
    QCOMPARE(german[4].help, QStringLiteral("1.234.567 tokens used across all chats"));
    const QList<HomeRules::StatTile> none = HomeRules::statTiles({}, kUS);
    // Zero has no shorter form, so the list holds a single value instead of the same text twice.
    QCOMPARE(none[4].values, QStringList{"0"});
    QCOMPARE(none[4].help, QStringLiteral("0 tokens used across all chats"));
}

void TestHomeRules::chatBarTexts()
{
    // The first argument wins over the second, and "main" stands in when both are missing. The
    // three lines step through that order from the last resort up.
    QCOMPARE(HomeRules::shownBaseBranch(std::nullopt, std::nullopt), QStringLiteral("main"));
    QCOMPARE(HomeRules::shownBaseBranch(std::nullopt, QStringLiteral("trunk")), QStringLiteral("trunk"));
    QCOMPARE(HomeRules::shownBaseBranch(QStringLiteral("dev"), QStringLiteral("trunk")), QStringLiteral("dev"));
    QCOMPARE(HomeRules::worktreeHint(true, "main"), QStringLiteral("Run on an isolated worktree branched from main."));
    QCOMPARE(HomeRules::worktreeHint(false, "dev"),
             QStringLiteral("Run directly in the main checkout on dev \u2014 no isolation."));
    QCOMPARE(HomeRules::sendHint(SubmitKey::modeFromRaw("returnSends")),
             QStringLiteral("Press Return to send. Shift+Return adds a new line."));
    // An unknown stored mode falls back to sending with Ctrl+Return, so a bad setting cannot make
    // a plain Return send a message.
    QCOMPARE(HomeRules::sendHint(SubmitKey::modeFromRaw("bogus")),
             QStringLiteral("Press Ctrl+Return to send. Return and Shift+Return add a new line."));
}

// The expected values follow (days - 1) / 20, held between 0 and 1: 2 days give 1/20 = 0.05, 11
// give 0.5, and 21 reach 1.0. Zero and negative counts stay at 0.
void TestHomeRules::streakIntensity_data()
{
    QTest::addColumn<qint64>("days");
    QTest::addColumn<double>("t");
    QTest::newRow("0") << qint64(0) << 0.0;
    QTest::newRow("1") << qint64(1) << 0.0;
    QTest::newRow("2") << qint64(2) << 0.05;
    QTest::newRow("11") << qint64(11) << 0.5;
    QTest::newRow("21") << qint64(21) << 1.0;
    QTest::newRow("400") << qint64(400) << 1.0;
    QTest::newRow("negative") << qint64(-3) << 0.0;
}

void TestHomeRules::streakIntensity()
{
    QFETCH(qint64, days);
    QFETCH(double, t);
    QCOMPARE(StreakBadgeFace::intensity(days), t);
}

// Without a banked freeze, the countdown is 5 minus the remainder of days divided by 5: 7 days
// leave 2, so 3 to go. On a multiple of 5 a full new round of 5 days is shown, never 0.
void TestHomeRules::streakHelp_data()
{
    QTest::addColumn<qint64>("days");
    QTest::addColumn<qint64>("freezes");
    QTest::addColumn<QString>("ending");

    // The three banked freezes are not mentioned: without a streak the text only says how to start
    // one.
    QTest::newRow("none") << qint64(0) << qint64(3) << "No active streak \u2014 send a message today to start one.";
    QTest::newRow("1 day") << qint64(1) << qint64(0) << "Earn a freeze every 5 days \u2014 4 days to the next.";
    QTest::newRow("4 days: singular") << qint64(4) << qint64(0) << "Earn a freeze every 5 days \u2014 1 day to the next.";
    QTest::newRow("5 days, all spent") << qint64(5) << qint64(0) << "Earn a freeze every 5 days \u2014 5 days to the next.";
    QTest::newRow("7 days") << qint64(7) << qint64(0) << "Earn a freeze every 5 days \u2014 3 days to the next.";
    // Once a freeze is banked, the count of freezes takes the place of the countdown to the next
    // one.
    QTest::newRow("one freeze") << qint64(8) << qint64(1) << "1 freeze banked \u2014 each covers one missed day.";
    QTest::newRow("three freezes") << qint64(30) << qint64(3) << "3 freezes banked \u2014 each covers one missed day.";
}

void TestHomeRules::streakHelp()
{
    QFETCH(qint64, days);
    QFETCH(qint64, freezes);
    QFETCH(QString, ending);
    const QString help = StreakBadgeFace::helpText(days, freezes);
    // Only the ending differs between these cases, so the rows compare that alone, and a failure
    // prints the whole text. The 7-day row checks the full wording once.
    QVERIFY2(help.endsWith(ending), qPrintable(help));
    if (days == 7)
        QCOMPARE(help, QStringLiteral("7-day activity streak \u2014 consecutive days with at least one message, with "
                                      "streak freezes bridging any missed day. Earn a freeze every 5 days \u2014 3 days "
                                      "to the next."));
}

void TestHomeRules::streakFace()
{
    // Without a streak the badge does not animate: the half cycle is 0 and the charged look equals
    // the resting one. The four freezes bring no pill either, since the pill belongs to a live
    // streak.
    const StreakBadgeFace::Face none = StreakBadgeFace::face(0, 4);
    QVERIFY(!none.live);
    QCOMPARE(none.boltPointSize, 22.0);
    QCOMPARE(none.opacity, 0.55);
    QVERIFY(!none.freezePill);
    QCOMPARE(none.halfCycleMs, 0);
    QCOMPARE(none.resting.shadow.alpha(), 0);
    QCOMPARE(none.charged, none.resting);

    // The first day is live but has intensity 0, so these are the calmest values of the animation:
    // a slow half cycle of 1500 ms and a charged scale of just 1.04.
    const StreakBadgeFace::Face fresh = StreakBadgeFace::face(1, 0);
    QVERIFY(fresh.live);
    QCOMPARE(fresh.halfCycleMs, 1500);
    QCOMPARE(fresh.gradient.size(), 3);
    QCOMPARE(fresh.gradient.first(), QColor::fromHsvF(0.55f, 0.40f, 1.0f));
    QCOMPARE(fresh.resting.scale, 1.0);
    QCOMPARE(fresh.charged.scale, 1.04);
    QCOMPARE(fresh.charged.rotation, 1.5);
    QVERIFY(!fresh.freezePill);

    // Capped at 21 days: a longer streak looks the same.
    StreakBadgeFace::Face long1 = StreakBadgeFace::face(21, 2);
    StreakBadgeFace::Face long2 = StreakBadgeFace::face(400, 2);
    QCOMPARE(long1.boltPointSize, 32.0);
    // The pulse quickens with the streak, from 1500 ms on the first day to 350 ms at the cap.
    QCOMPARE(long1.halfCycleMs, 350);
    QVERIFY(long1.freezePill);
    // The help text names the number of days and so must differ between 21 and 400. It is cleared
    // on both sides so that the comparison covers just the look.
    long1.help.clear();
    long2.help.clear();
    QCOMPARE(long1, long2);
    QCOMPARE(long1.gradient.last(), QColor::fromHsvF(0.60f, 1.0f, 1.0f));
    QCOMPARE(long1.charged.shadowRadius, 8 * 2.9);
}

// n columns of 16 with gaps of 3 need 16n + 3(n - 1), so the count is (width + 3) / 19 rounded
// down. 377 gives 380 / 19 = 20, and 376 gives just under 20, hence 19.
void TestHomeRules::weeksThatFit_data()
{
    QTest::addColumn<double>("width");
    QTest::addColumn<int>("weeks");
    QTest::newRow("not measured") << 0.0 << 16;
    QTest::newRow("20 columns exactly") << 20 * 16.0 + 19 * 3.0 << 20;
    QTest::newRow("a point less") << 20 * 16.0 + 19 * 3.0 - 1 << 19;
    QTest::newRow("16 columns exactly") << 16 * 16.0 + 15 * 3.0 << 16;
    // 300 points hold only 15 full columns, but the minimum of 16 applies. The same minimum
    // answers for a width of 0, before the grid has been laid out.
    QTest::newRow("never fewer than 16") << 16 * 16.0 + 15 * 3.0 - 1 << 16;
}

void TestHomeRules::weeksThatFit()
{
    QFETCH(double, width);
    QFETCH(int, weeks);
    QCOMPARE(ActivityGridRules::weeks(width, 16, 3, 16), weeks);
}

// Each row places a clock change inside the 16 weeks shown, covering days of 23 hours and of 25,
// in both hemispheres.
void TestHomeRules::daysAcrossClockChanges_data()
{
    QTest::addColumn<QByteArray>("zoneID");
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QDate>("clockChange");

    QTest::newRow("Berlin, spring forward") << QByteArray("Europe/Berlin") << QDate(2026, 4, 8) << QDate(2026, 3, 29);
    QTest::newRow("Berlin, fall back") << QByteArray("Europe/Berlin") << QDate(2026, 10, 28) << QDate(2026, 10, 25);
    QTest::newRow("New York, spring forward") << QByteArray("America/New_York") << QDate(2026, 3, 11) << QDate(2026, 3, 8);
    // Today is itself the day of the change and, as a Sunday, opens the last column, so the other
    // six squares of that week lie in the future. The streak part of the test is skipped for this
    // row.
    QTest::newRow("Sydney, today a Sunday") << QByteArray("Australia/Sydney") << QDate(2026, 4, 5) << QDate(2026, 4, 5);
}

void TestHomeRules::daysAcrossClockChanges()
{
    QFETCH(QByteArray, zoneID);
    QFETCH(QDate, today);
    QFETCH(QDate, clockChange);
    const QTimeZone zone(zoneID);
    // The zone rules come from the system or from Qt's own data. Where they are missing the row is
    // skipped, since its result would say nothing about the grid.
    if (!zone.isValid())
        QSKIP("no time zone data");

    // The store counts a message by the start of its local day; the grid finds it there.
    const Timestamp sent = noon(clockChange, zone);
    ActivityGridRules::Data data;
    // The key comes from the store's dayStart, while the grid looks days up by keys of its own.
    // Both must name the same instant, or the messages would vanish from the grid.
    data.messagesByDay[AppStore::dayStart(sent, zone)] = 3;
    const QList<ActivityGridRules::Cell> cells = ActivityGridRules::cells(data, noon(today, zone), zone, 16, kUS);
    QCOMPARE(cells.size(), 16 * 7);

    // Consecutive dates, Sunday first, this week last, every key a local midnight.
    const QDate first = ActivityGridRules::gridStart(today, 16);
    QCOMPARE(first.dayOfWeek(), 7);
    for (int i = 0; i < cells.size(); ++i) {
        QCOMPARE(cells[i].date, first.addDays(i));
        // Cells run down each week before moving on to the next: index 9 is column 1, row 2.
        QCOMPARE(cells[i].column, i / 7);
        QCOMPARE(cells[i].row, i % 7);
        // Each key must be the local start of its date. Adding 24 hours per day instead would be
        // an hour off for every day after the clock change.
        QCOMPARE(cells[i].day, Timestamp::fromDateTime(cells[i].date.startOfDay(zone)));
        QCOMPARE(cells[i].fill == Fill::future, cells[i].date > today);
    }
    // The last cell is the Saturday that ends the current week, so six days earlier is a Sunday.
    // Today therefore lies between 0 and 6 days before the last cell.
    QCOMPARE(cells.last().date.addDays(-6).dayOfWeek(), 7);
    QVERIFY(cells.last().date >= today && cells.last().date.daysTo(today) > -7);

    int shaded = 0;
    for (const ActivityGridRules::Cell &cell : cells) {
        if (cell.fill == Fill::shaded) {
            ++shaded;
            QCOMPARE(cell.date, clockChange);
            QCOMPARE(cell.messages, 3);
        }
    }
    // Exactly one square may be shaded: 0 would mean the lookup missed the key, and 2 that the day
    // was drawn twice.
    QCOMPARE(shaded, 1);
    // The streak walks the same dates: the day of the clock change counts as one.
    if (clockChange != today) {
        // Builds three days in a row, with the clock change in the middle, so a streak of 3 shows
        // that the short or long day does not break the chain.
        std::map<Timestamp, qint64> days;
        for (QDate d = clockChange.addDays(-1); d <= clockChange.addDays(1); d = d.addDays(1))
            days[AppStore::dayStart(noon(d, zone), zone)] = 1;
        QCOMPARE(StreakState::compute(days, noon(clockChange.addDays(1), zone), zone).streak, 3);
    }
}

// Gives each past day its own mix of tokens, messages and freezes, then checks which of them
// decides the look of its square.
void TestHomeRules::shading()
{
    const QTimeZone zone = QTimeZone::utc();
    const QDate today(2026, 12, 16); // a Wednesday
    const auto day = [&](int back) { return ActivityGridRules::dayStart(today.addDays(-back), zone); };
    ActivityGridRules::Data data;
    // Day 1 and day 3 have only tokens, day 2 has both, and days 4 to 6 have only messages. Day 6
    // is frozen as well, and so is a day two days ahead, which is still inside the current week.
    data.tokensByDay = {{day(1), 1000}, {day(2), 500}, {day(3), 100000}};
    data.messagesByDay = {{day(2), 1}, {day(4), 2}, {day(5), 4}, {day(6), 9}};
    data.frozenDays = {day(6), ActivityGridRules::dayStart(today.addDays(2), zone)};
    const QList<ActivityGridRules::Cell> cells = ActivityGridRules::cells(data, noon(today, zone), zone, 16, kUS);
    const auto at = [&](QDate date) {
        for (const ActivityGridRules::Cell &c : cells)
            if (c.date == date)
                return c;
        // A date outside the grid gives a default cell, so a wrong date shows up as a failed
        // comparison and not as a crash.
        return ActivityGridRules::Cell{};
    };
    // Built from the same maps the grid gets, so the checks compare the grid's choice of scale and
    // need no copied numbers.
    const ActivityShading scale = ActivityShading::from(data.tokensByDay, data.messagesByDay, 0.4);
    // Tokens decide where there are any; messages otherwise.
    QCOMPARE(at(today.addDays(-1)).opacity, scale.intensity(1000, 0));
    // This day also has one message, but its 500 tokens alone set the opacity.
    QCOMPARE(at(today.addDays(-2)).opacity, scale.tokenScale.intensity(500));
    // 100000 is the largest token count in the data and so gets full opacity.
    QCOMPARE(at(today.addDays(-3)).opacity, 1.0);
    QCOMPARE(at(today.addDays(-4)).opacity, scale.messageScale.intensity(2));
    QVERIFY(at(today.addDays(-4)).opacity > 0.4);
    QCOMPARE(at(today.addDays(-4)).fill, Fill::shaded);
    // A frozen day wins over its activity; a future one is never frozen.
    QCOMPARE(at(today.addDays(-6)).fill, Fill::frozen);
    QCOMPARE(at(today.addDays(2)).fill, Fill::future);
    QCOMPARE(at(today.addDays(2)).tooltip, QString());
    QCOMPARE(at(today.addDays(-10)).fill, Fill::empty);
    // Today is not in the future, so without activity it is drawn as an empty square.
    QCOMPARE(at(today).fill, Fill::empty);
}

// The message count is always part of an ordinary text, even at 0, while the token part is left
// out when there are none. A freeze replaces both counts.
void TestHomeRules::tooltips_data()
{
    QTest::addColumn<qint64>("messages");
    QTest::addColumn<qint64>("tokens");
    QTest::addColumn<bool>("frozen");
    QTest::addColumn<QString>("us");
    QTest::addColumn<QString>("german");

    QTest::newRow("nothing") << qint64(0) << qint64(0) << false << "Dec 16, 2026 \u00B7 0 messages"
                             << "16 Dez. 2026 \u00B7 0 messages";
    QTest::newRow("one message") << qint64(1) << qint64(0) << false << "Dec 16, 2026 \u00B7 1 message"
                                 << "16 Dez. 2026 \u00B7 1 message";
    QTest::newRow("tokens and messages") << qint64(2) << qint64(3400) << false
                                         << "Dec 16, 2026 \u00B7 3.4K tokens \u00B7 2 messages"
                                         << "16 Dez. 2026 \u00B7 3.4K tokens \u00B7 2 messages";
    QTest::newRow("tokens only") << qint64(0) << qint64(2000) << false << "Dec 16, 2026 \u00B7 2K tokens \u00B7 0 messages"
                                 << "16 Dez. 2026 \u00B7 2K tokens \u00B7 0 messages";
    QTest::newRow("frozen") << qint64(5) << qint64(10) << true << "Dec 16, 2026 \u00B7 Streak freeze"
                            << "16 Dez. 2026 \u00B7 Streak freeze";
}

void TestHomeRules::tooltips()
{
    QFETCH(qint64, messages);
    QFETCH(qint64, tokens);
    QFETCH(bool, frozen);
    QFETCH(QString, us);
    QFETCH(QString, german);
    const QDate date(2026, 12, 16);
    QCOMPARE(ActivityGridRules::tooltipText(date, messages, tokens, frozen, kUS), us);
    // The German date itself is only checked for its leading day, since the spelling of the month
    // comes from the locale data. section(…, 1) takes everything after the first separator, so the
    // counts are compared in full.
    const QString de = ActivityGridRules::tooltipText(date, messages, tokens, frozen, kGerman);
    // The date is the locale's; what follows it is not.
    QCOMPARE(de.section(QStringLiteral(" \u00B7 "), 1), german.section(QStringLiteral(" \u00B7 "), 1));
    QVERIFY2(de.startsWith(QStringLiteral("16")), qPrintable(de));
}

// The bubble opens below the square in rows 0 and 1 and above it from row 2. It grows right when
// the square's centre lies in the left half of the grid, and left otherwise.
void TestHomeRules::bubblePlacement_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("top");
    QTest::addColumn<bool>("leading");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");

    const double width = 20 * 16 + 19 * 3; // 377
    // Row 1 starts at y = 19; adding the square's 16 and the gap of 3 puts the bubble at 38.
    QTest::newRow("row 1, left half: below, growing right") << 0 << 1 << true << true << 0.0 << 3 + 16 + 19.0;
    QTest::newRow("row 2: above") << 2 << 2 << false << true << 38.0 << 38 - 3 - 130.0;
    // When the bubble grows left, x is the distance from the grid's right edge to the square's
    // right edge. Column 19 ends at 19 * 19 + 16 = 377, the full width, so x is 0.
    QTest::newRow("rightmost column: right edges meet") << 19 << 0 << true << false << 19 * 19 + 16 - width << 19.0;
    // Half of the width is 188.5. Column 10 has its centre at 190 + 8 = 198, past the middle,
    // while column 9 in the next row has it at 171 + 8 = 179, before it.
    QTest::newRow("centre just past the middle") << 10 << 6 << false << false << 190 + 16 - width << 114 - 3 - 130.0;
    QTest::newRow("centre just before the middle") << 9 << 3 << false << true << 171.0 << 57 - 3 - 130.0;
}

void TestHomeRules::bubblePlacement()
{
    QFETCH(int, column);
    QFETCH(int, row);
    QFETCH(bool, top);
    QFETCH(bool, leading);
    QFETCH(double, x);
    QFETCH(double, y);
    const ActivityGridRules::Bubble b = ActivityGridRules::bubble(column, row, 16, 3, 20 * 16 + 19 * 3);
    QCOMPARE(b.top, top);
    QCOMPARE(b.leading, leading);
    QCOMPARE(b.x, x);
    QCOMPARE(b.y, y);
}

void TestHomeRules::hoverMovesFromSquareToSquare()
{
    ActivityGridModel grid;
    // The tester listens to the model for the whole test and reports any broken model rule as a
    // failure, including during the later change of width.
    QAbstractItemModelTester tester(&grid, QAbstractItemModelTester::FailureReportingMode::QtTest);
    const QTimeZone zone = QTimeZone::utc();
    const QDate today(2026, 12, 13); // a Sunday: six future squares below it
    // The grid takes its time from this function, so the test gives the same result on any real
    // date.
    grid.setClock([&] { return noon(today, zone); });
    grid.setTimeZone(zone);
    grid.setLocale(kUS);
    grid.setActivity({{{ActivityGridRules::dayStart(today, zone), 2}}, {}, {}});
    grid.setWidth(377);
    QCOMPARE(grid.weeks(), 20);
    QCOMPARE(grid.rowCount(), 140);
    // With 20 weeks, today's Sunday heads the last column: 19 full weeks of 7 come before it,
    // which makes index 133.
    const int todayIndex = 19 * 7;
    QCOMPARE(grid.cells()[todayIndex].date, today);
    QCOMPARE(grid.cells()[todayIndex].fill, Fill::shaded);

    QSignalSpy hovers(&grid, &ActivityGridModel::hoverChanged);
    grid.enter(todayIndex + 1); // a future square takes no notice
    QCOMPARE(grid.hoveredIndex(), -1);
    grid.enter(todayIndex);
    QCOMPARE(grid.hoveredIndex(), todayIndex);
    QCOMPARE(grid.bubbleText(), QStringLiteral("Dec 13, 2026 \u00B7 2 messages"));
    // Today's square is in row 0, so the bubble opens below it, and in the last column, so it
    // grows left.
    QVERIFY(grid.bubbleTop());
    QVERIFY(!grid.bubbleLeading());
    // Entering the next square before leaving this one: the new bubble, and it stays.
    grid.enter(todayIndex - 7);
    // Leaving a square that is no longer the hovered one must change nothing. Pointer events can
    // arrive as enter then leave, and clearing here would close the bubble just opened.
    grid.leave(todayIndex);
    QCOMPARE(grid.hoveredIndex(), todayIndex - 7);
    grid.leave(todayIndex - 7);
    QCOMPARE(grid.hoveredIndex(), -1);
    // Entering, moving on and leaving are three changes of the hovered square. The test asks for
    // at least that many and allows further signals.
    QVERIFY(hovers.count() >= 3);

    // A wider grid adds weeks at the front: the days keep their rows, now in later columns.
    grid.enter(todayIndex);
    // One more column needs 16 + 3 = 19 points, so 396 gives 399 / 19 = 21 weeks.
    grid.setWidth(377 + 19);
    QCOMPARE(grid.weeks(), 21);
    QCOMPARE(grid.cells()[20 * 7].date, today);
    // The hover follows the date, not the index: the added week shifts today from 133 to 140.
    // Keeping the old index would move the bubble to the Sunday before.
    QCOMPARE(grid.hoveredIndex(), 20 * 7);
    // Today's column still ends at the grid's right edge, 20 * 19 + 16 = 396, so x comes out as 0
    // after the change too.
    QCOMPARE(grid.bubbleX(), 20 * 19 + 16 - (377.0 + 19));
}

// These tests open no window, so the variant of the main function without a GUI application is
// enough, and they can run where there is no display.
QTEST_GUILESS_MAIN(TestHomeRules)
#include "tst_homerules.moc"

/*
 * Checks the model and effort menus, and the labels of their buttons, that the ModelMenus
 * functions build from plain arguments. Each test is a Qt Test pair: the _data slot fills a table,
 * and the slot of the same name runs once per row and fetches the columns by name. Whole menus are
 * flattened to one string per item, so captions, icons, disabled state, order and dividers are
 * compared in one step. What that text can't show, such as the value an item sends or its hint, is
 * compared separately. No state passes from one row to the next.
 */
#include "ChatHeader/ModelMenus.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::ModelMenus;

// Makes the type known to Qt's meta-type system, through which addColumn and QFETCH store and read
// it. The macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(std::optional<BackendID>)

namespace {

// One line per item: the icon in brackets, the whole text, "off" when disabled; "—" a divider.
QStringList describe(const QList<MenuItem> &items)
{
    QStringList lines;
    for (const MenuItem &item : items) {
        // A divider has no caption worth reading, so it is handled before the label; its dash
        // keeps its position part of the comparison.
        if (item.isDivider()) {
            lines << QStringLiteral("—");
            continue;
        }
        // An item without an icon starts with "[]". The two spaces before "(default)" in the
        // expected lines come from label.text(), not from here.
        QString line = QLatin1Char('[') + item.label.icon + QStringLiteral("] ") + item.label.text();
        // The mark goes last, after any note in the caption. In "Zezariruv  — Requires Kelvane
        // Control off" the final word therefore means that the item is disabled; it is not part of
        // the note.
        if (!item.enabled)
            line += QStringLiteral(" off");
        lines << line;
    }
    return lines;
}

// No stored default at all. The expected lines then rely on a built-in one: Opus 4.8 1M in the
// Claude model menu and high among the Claude efforts, while the codex model menu marks nothing.
const std::optional<QString> kNoDefault;

} // namespace

class TestModelMenus final : public QObject
{
    Q_OBJECT

private slots:
    void choiceLabel_data()
    {
        QTest::addColumn<std::optional<QString>>("badge");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("isDefault");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("icon");
        // Qt Test stores a string literal streamed into a row as a QString, so literals fit the
        // QString columns. An optional column needs its exact type spelled out, because a type
        // that differs from the column's stops the test.
        QTest::newRow("plain") << std::optional<QString>() << false << false << "Opus 4.8" << "";
        QTest::newRow("badge") << std::optional<QString>(QStringLiteral("1M")) << false << false << "Opus 4.8 1M" << "";
        QTest::newRow("selected") << std::optional<QString>() << true << false << "Opus 4.8" << "checkmark";
        QTest::newRow("default") << std::optional<QString>() << false << true << "Opus 4.8  (default)" << "house";
        // There is one icon for two states, so a selected default shows the check mark and only
        // the "(default)" in the text still tells that it is the default.
        QTest::newRow("check mark wins over the house")
            << std::optional<QString>(QStringLiteral("256K")) << true << true << "Opus 4.8 256K  (default)"
            << "checkmark";
    }
    void choiceLabel()
    {
        QFETCH(std::optional<QString>, badge);
        QFETCH(bool, selected);
        QFETCH(bool, isDefault);
        QFETCH(QString, text);
        QFETCH(QString, icon);
        const ChoiceLabel label = ModelMenus::choiceLabel(QStringLiteral("Opus 4.8"), badge, selected, isDefault);
        QCOMPARE(label.text(), text);
        QCOMPARE(label.icon, icon);
        // A missing badge becomes an empty string. The badge stays readable on its own although
        // text() also joins it to the title.
        QCOMPARE(label.badge, badge.value_or(QString()));
    }

    void modelItems_data()
    {
        QTest::addColumn<std::optional<BackendID>>("backend");
        QTest::addColumn<QString>("effective");
        QTest::addColumn<std::optional<QString>>("defaultModel");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("values");
        // The ids are compared by position, so they must stay in the order of the expected
        // captions. The first two differ only in the "[1m]" suffix, which the captions show as the
        // 1M and 256K badges.
        const QStringList claude{QStringLiteral("claude-opus-4-8[1m]"), QStringLiteral("claude-opus-4-8"),
                                 QStringLiteral("claude-sonnet-4-6"), QStringLiteral("claude-haiku-4-5")};
        QTest::newRow("no chat: Claude models, fallback default checked")
            << std::optional<BackendID>() << "claude-opus-4-8[1m]" << kNoDefault
            << QStringList{"[checkmark] Opus 4.8 1M  (default)", "[] Opus 4.8 256K", "[] Sonnet 4.6", "[] Haiku 4.5"}
            << claude;
        // The effective model and the default are marked independently: the check mark goes to
        // Sonnet 4.6 and the house to Haiku 4.5.
        QTest::newRow("other item is the default")
            << std::optional(BackendID::claudeCode) << "claude-sonnet-4-6"
            << std::optional<QString>(QStringLiteral("claude-haiku-4-5"))
            << QStringList{"[] Opus 4.8 1M", "[] Opus 4.8 256K", "[checkmark] Sonnet 4.6", "[house] Haiku 4.5  (default)"}
            << claude;
        // An unknown effective model is not added to the list, and an unknown default marks no
        // item either.
        QTest::newRow("model outside the catalog: nothing checked")
            << std::optional(BackendID::claudeCode) << "claude-sonnet-4-5[1m]" << std::optional<QString>(QStringLiteral("none"))
            << QStringList{"[] Opus 4.8 1M", "[] Opus 4.8 256K", "[] Sonnet 4.6", "[] Haiku 4.5"} << claude;
        QTest::newRow("codex chat: only GPT models")
            << std::optional(BackendID::codex) << "gpt-5.4" << kNoDefault
            << QStringList{"[] GPT-5.5", "[checkmark] GPT-5.4", "[] GPT-5.4 Mini"}
            << QStringList{"gpt-5.5", "gpt-5.4", "gpt-5.4-mini"};
        // The backend picks the list, not the effective model: a Claude id in a codex exec chat
        // still gives the three GPT items, with none checked.
        QTest::newRow("codex exec chat is the same family")
            << std::optional(BackendID::codexExec) << "claude-opus-4-8[1m]" << kNoDefault
            << QStringList{"[] GPT-5.5", "[] GPT-5.4", "[] GPT-5.4 Mini"}
            << QStringList{"gpt-5.5", "gpt-5.4", "gpt-5.4-mini"};
        // gpt-5.5 is not in this list, so no item carries "(default)".
        QTest::newRow("grok chat, default of another backend")
            << std::optional(BackendID::grok) << "grok-build" << std::optional<QString>(QStringLiteral("gpt-5.5"))
            << QStringList{"[checkmark] Grok Build"} << QStringList{"grok-build"};
    }
    void modelItems()
    {
        QFETCH(std::optional<BackendID>, backend);
        QFETCH(QString, effective);
        QFETCH(std::optional<QString>, defaultModel);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, values);
        const QList<MenuItem> items = ModelMenus::modelItems(backend, effective, defaultModel);
        QCOMPARE(describe(items), lines);
        QStringList sent;
        // Equal captions don't prove that the right id is sent: if the two Opus items swapped
        // their values, the comparison above would still pass.
        for (const MenuItem &item : items)
            sent << item.value;
        QCOMPARE(sent, values);
    }

    void modelLabel_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<QString>("shortText"); // a narrow row's
        // The accessibility tree's name and the hover hint hold the whole label, badge included:
        // the two Opus 4.8 models are told apart.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("hint");
        // The badge is kept out of text and shortText and returned separately; name and hint have
        // it joined on.
        QTest::newRow("1M") << "claude-opus-4-8[1m]" << "Model: Opus 4.8" << "1M" << "Opus 4.8" << "Model: Opus 4.8 1M"
                            << "Model for the next turn: Opus 4.8 1M";
        QTest::newRow("256K") << "claude-opus-4-8" << "Model: Opus 4.8" << "256K" << "Opus 4.8"
                              << "Model: Opus 4.8 256K" << "Model for the next turn: Opus 4.8 256K";
        QTest::newRow("no badge") << "gpt-5.5" << "Model: GPT-5.5" << "" << "GPT-5.5" << "Model: GPT-5.5"
                                  << "Model for the next turn: GPT-5.5";
        // Here the readable name comes from the id itself: "[1m]" turns into "(1M)" inside the
        // text, and the badge stays empty.
        QTest::newRow("outside the catalog keeps a readable name")
            << "claude-sonnet-4-5[1m]" << "Model: Sonnet 4.5 (1M)" << "" << "Sonnet 4.5 (1M)" << "Model: Sonnet 4.5 (1M)"
            << "Model for the next turn: Sonnet 4.5 (1M)";
    }
    void modelLabel()
    {
        QFETCH(QString, model);
        QFETCH(QString, text);
        QFETCH(QString, badge);
        QFETCH(QString, shortText);
        QFETCH(QString, name);
        QFETCH(QString, hint);
        const MenuLabel label = ModelMenus::modelLabel(model);
        QCOMPARE(label.text, text);
        QCOMPARE(label.badge, badge);
        QCOMPARE(label.shortText, shortText);
        QCOMPARE(label.name, name);
        QCOMPARE(label.hint, hint);
        QVERIFY(!label.orchestra);
    }

    void effortItems_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("effective");
        QTest::addColumn<std::optional<QString>>("defaultEffort");
        QTest::addColumn<bool>("control");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("claude, outside Control")
            << "claude-opus-4-8[1m]" << "medium" << kNoDefault << false
            << QStringList{"[] low", "[checkmark] medium", "[house] high  (default)", "[] xhigh", "[] max", "—",
                           "[sparkles] Zezariruv  — Requires Kelvane Control off"};
        QTest::newRow("codex ladder ends at xhigh, Control offers Zezariruv")
            << "gpt-5.5" << "xhigh" << std::optional<QString>(QStringLiteral("xhigh")) << true
            << QStringList{"[] low", "[] medium", "[] high", "[checkmark] xhigh  (default)", "—", "[sparkles] Zezariruv"};
        // The stored value is the lower-case "auto", shown as "Auto". With no default given, this
        // ladder gets no "(default)" mark.
        QTest::newRow("grok: the single effort Auto")
            << "grok-build" << "auto" << kNoDefault << true
            << QStringList{"[checkmark] Auto", "—", "[sparkles] Zezariruv"};
        // The ordinary efforts stay listed but are disabled and unchecked. The default mark on
        // high remains, since it doesn't depend on the effort in force.
        QTest::newRow("Zezariruv in force locks every effort")
            << "claude-opus-4-8[1m]" << "orchestra" << kNoDefault << true
            << QStringList{"[] low off", "[] medium off", "[house] high  (default) off", "[] xhigh off", "[] max off",
                           "—", "[checkmark] Zezariruv"};
        // The value is matched without regard to case or surrounding spaces: " UltraCode " gives
        // the same menu as "orchestra".
        QTest::newRow("the older sentinel counts as Zezariruv")
            << "claude-opus-4-8" << " UltraCode " << kNoDefault << true
            << QStringList{"[] low off", "[] medium off", "[house] high  (default) off", "[] xhigh off", "[] max off",
                           "—", "[checkmark] Zezariruv"};
        // The default mark moves from high to Zezariruv, which keeps its sparkles icon instead of
        // taking the house.
        QTest::newRow("Zezariruv as the application default")
            << "claude-opus-4-8" << "high" << std::optional<QString>(QStringLiteral("ultracode")) << true
            << QStringList{"[] low", "[] medium", "[checkmark] high", "[] xhigh", "[] max", "—",
                           "[sparkles] Zezariruv  (default)"};
        // The requirement takes the place of "(default)" and high doesn't get the mark back, so no
        // line of this menu names a default.
        QTest::newRow("default Zezariruv outside Control shows the requirement instead")
            << "claude-opus-4-8" << "high" << std::optional<QString>(QStringLiteral("orchestra")) << false
            << QStringList{"[] low", "[] medium", "[checkmark] high", "[] xhigh", "[] max", "—",
                           "[sparkles] Zezariruv  — Requires Kelvane Control off"};
    }
    void effortItems()
    {
        QFETCH(QString, model);
        QFETCH(QString, effective);
        QFETCH(std::optional<QString>, defaultEffort);
        QFETCH(bool, control);
        QFETCH(QStringList, lines);
        const QList<MenuItem> items = ModelMenus::effortItems(model, effective, defaultEffort, control);
        QCOMPARE(describe(items), lines);
        // The item sends "orchestra" even in the rows that pass the older sentinel. A failed
        // QCOMPARE leaves the slot, so last() is not reached with an empty list, on which it must
        // not be called.
        QCOMPARE(items.last().value, QStringLiteral("orchestra"));
    }

    void orchestraHints_data()
    {
        QTest::addColumn<bool>("control");
        QTest::addColumn<QString>("effective");
        QTest::addColumn<QString>("hint");
        QTest::newRow("not Control") << false << "high" << QString::fromUtf8(kOrchestraNotControlHint);
        // Being outside Control decides before the stored effort does: the sentinel alone doesn't
        // bring up the locked hint.
        QTest::newRow("not Control, stored sentinel") << false << "orchestra" << QString::fromUtf8(kOrchestraNotControlHint);
        QTest::newRow("Control, in force") << true << "orchestra" << QString::fromUtf8(kOrchestraLockedHint);
        QTest::newRow("Control, offered") << true << "max" << QString::fromUtf8(kOrchestraOfferHint);
    }
    void orchestraHints()
    {
        QFETCH(bool, control);
        QFETCH(QString, effective);
        QFETCH(QString, hint);
        const MenuItem item = orchestraItem(control, effective, std::nullopt);
        QCOMPARE(item.hint, hint);
        // Enabled follows Control alone; under Control the item stays enabled even while it is in
        // force.
        QCOMPARE(item.enabled, control);
        QVERIFY(item.hint.startsWith(QStringLiteral("Zezariruv")));
    }

    void effortLabel_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("effective");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("orchestra");
        QTest::addColumn<QString>("shortText");
        QTest::newRow("claude") << "claude-opus-4-8[1m]" << "xhigh" << "Effort: xhigh" << false << "xhigh";
        QTest::newRow("codex") << "gpt-5.4-mini" << "low" << "Reasoning: low" << false << "low";
        QTest::newRow("grok") << "grok-build" << "auto" << "Reasoning: Auto" << false << "Auto";
        // The prefix depends on the model: "Reasoning" for the GPT and Grok ids, "Effort" for
        // Claude ids and for ids of no known backend.
        QTest::newRow("no known backend") << "llama-3" << "high" << "Effort: high" << false << "high";
        // Zezariruv replaces the whole text, prefix included, so text and shortText are the same.
        QTest::newRow("Zezariruv") << "claude-opus-4-8[1m]" << "orchestra" << "Zezariruv" << true << "Zezariruv";
        QTest::newRow("older sentinel") << "claude-opus-4-8[1m]" << "ultracode" << "Zezariruv" << true << "Zezariruv";
    }
    void effortLabel()
    {
        QFETCH(QString, model);
        QFETCH(QString, effective);
        QFETCH(QString, text);
        QFETCH(bool, orchestra);
        QFETCH(QString, shortText);
        const MenuLabel label = ModelMenus::effortLabel(model, effective);
        QCOMPARE(label.text, text);
        QCOMPARE(label.shortText, shortText);
        QCOMPARE(label.orchestra, orchestra);
        // The button uses the offer hint even when Zezariruv is in force, whereas the menu item
        // switches to the locked hint in that state.
        QCOMPARE(label.hint, QString::fromUtf8(orchestra ? kOrchestraOfferHint : kEffortHint));
    }
};

// Runs with a QCoreApplication only, so the test needs no display.
QTEST_GUILESS_MAIN(TestModelMenus)
#include "tst_modelmenus.moc"

// The chat squeezed between two columns of panels: it keeps its minimum width, a tool row's
// title is cut before it runs under the badge beside it, and the composer's settings keep their
// whole names.

#include "Chat/ChatColumnFit.h"
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"
#include "Workspace/PanelSizing.h"

#include "OpenChatFixture.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

const QString kPattern = QStringLiteral("timeout 30 tail -f /dev/null --retry --follow=name --sleep-interval=5");

struct NarrowChat
{
    OpenChatFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    SessionID chat;

    // Files and an editor of 280 each around the chat, as a newcomer places them.
    bool load(QSize size)
    {
        PanelLayout layout;
        layout.left = {PanelInstance{QUuid::createUuid(), PanelKind::fileExplorer}};
        layout.right = {PanelInstance{QUuid::createUuid(), PanelKind::editor}};
        layout.leftWidth = 280;
        layout.rightWidth = 280;
        return load(size, layout);
    }
    bool load(QSize size, const PanelLayout &layout)
    {
        (void)fixture.settings.setBool(QString(SettingsKeys::kSummarizeToolCalls), false);
        state.panelLayouts()->setWorking(layout);
        window = loadMainWindow(engine, state, size);
        return window != nullptr;
    }
    [[nodiscard]] QQuickItem *find(const char *name) const
    {
        if (auto *item = window->findChild<QQuickItem *>(QString::fromLatin1(name)))
            return item;
        return itemNamed(window->contentItem(), QString::fromLatin1(name));
    }
    [[nodiscard]] QRectF sceneRect(const QQuickItem *item) const
    {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    }
    // A turn whose long search was allowed: a tool row whose title and badge share a line.
    void runACommand(bool finish)
    {
        chat = fixture.startChat(QStringLiteral("Watch the build log"));
        fixture.open(chat);
        const auto release = [&](AgentEvent::Kind kind) { fixture.backend(chat)->release(std::move(kind)); };
        ToolCall call{QStringLiteral("T1"), QStringLiteral("Grep"),
                      JSONValue::object({{QStringLiteral("pattern"), kPattern}}), std::nullopt};
        release(AgentEvent::Kind::toolCallStarted(call));
        release(AgentEvent::Kind::toolCallCompleted(call));
        ApprovalRequest request;
        request.id = ApprovalID(QStringLiteral("AP1"));
        request.sessionID = chat;
        request.toolCallID = QStringLiteral("T1");
        request.toolName = QStringLiteral("Grep");
        request.input = call.input;
        request.title = QStringLiteral("Search for ") + kPattern;
        release(AgentEvent::Kind::approvalRequested(request));
        ApprovalResolved resolved;
        resolved.id = request.id;
        resolved.decision = Decision::allow();
        resolved.decidedBy = QStringLiteral("mac-ui");
        release(AgentEvent::Kind::approvalResolved(resolved));
        release(AgentEvent::Kind::toolResult({QStringLiteral("T1"), JSONValue(QStringLiteral("done")), false}));
        if (finish)
            fixture.finishTurn(chat);
    }
    // A call of a tool the agent was given, waiting for the user: its input fills the bar's detail.
    void askApproval()
    {
        JSONValue::Object input;
        for (int i = 0; i < 14; ++i)
            input.emplace(QStringLiteral("setting_%1").arg(i), JSONValue(QStringLiteral("value of the deploy step %1").arg(i)));
        ApprovalRequest request;
        request.id = ApprovalID(QStringLiteral("AP2"));
        request.sessionID = chat;
        request.toolCallID = QStringLiteral("T2");
        request.toolName = QStringLiteral("mcp__deploy__run");
        request.input = JSONValue(std::move(input));
        request.title = QStringLiteral("Run the deploy");
        ToolCall call{QStringLiteral("T2"), request.toolName, request.input, std::nullopt};
        fixture.backend(chat)->release(AgentEvent::Kind::toolCallStarted(call));
        fixture.backend(chat)->release(AgentEvent::Kind::approvalRequested(request));
    }
    // Notes after the command, as the agent writes its findings.
    void writeNotes(int paragraphs)
    {
        for (int i = 0; i < paragraphs; ++i) {
            TextChunk chunk;
            chunk.messageID = QStringLiteral("M%1").arg(i);
            chunk.text = QStringLiteral("Note %1: the build log stops after the linker step, and the retry flag keeps "
                                        "the follower waiting on a file that is never written again.").arg(i + 1);
            fixture.backend(chat)->release(AgentEvent::Kind::assistantText(chunk));
        }
    }
    // The last row, or the one `back` rows before it.
    [[nodiscard]] QQuickItem *lastRow(int back = 0) const
    {
        QQuickItem *list = find("transcriptList");
        const int count = list->property("count").toInt();
        QQuickItem *row = nullptr;
        if (count > back)
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, row), Q_ARG(int, count - 1 - back));
        return row;
    }
    // Why the transcript's last row (or one `back` rows before it) is not wholly in sight, or
    // empty when it is: inside the list's view, clear of the summary card and of the jump button.
    [[nodiscard]] QString lastRowHidden(int back = 0) const
    {
        QQuickItem *row = lastRow(back);
        if (!row || !row->isVisible())
            return QStringLiteral("no row %1 from the end").arg(back);
        (void)window->grabWindow();
        const QRectF at = sceneRect(row);
        const QRectF view = sceneRect(find("transcriptList"));
        const QRectF pane = sceneRect(find("transcriptPane"));
        const auto describe = [](const QRectF &r) {
            return QStringLiteral("%1..%2").arg(r.top()).arg(r.bottom());
        };
        if (at.bottom() > std::min(view.bottom(), pane.bottom()) + 0.5)
            return QStringLiteral("row %1 runs below the view %2").arg(describe(at), describe(view));
        // Scrolled under the card's band (or past the pane's top) a row is out of sight too.
        QQuickItem *band = find("summaryBand");
        const qreal top = band->isVisible() ? sceneRect(band).bottom() : pane.top();
        if (at.top() < top - 0.5)
            return QStringLiteral("row %1 runs above the view's top %2").arg(describe(at)).arg(top);
        QQuickItem *card = find("summaryCard");
        if (card->isVisible() && card->opacity() > 0 && sceneRect(card).intersects(at))
            return QStringLiteral("row %1 under the card %2").arg(describe(at), describe(sceneRect(card)));
        QQuickItem *jump = find("tailIndicators");
        if (jump->isVisible() && jump->opacity() > 0) {
            // Where the button is drawn: its slide is a transform the item's rectangle leaves out.
            QQuickItem *button = find("jumpToBottomButton");
            const QRectF drawn = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
            if (drawn.intersects(at))
                return QStringLiteral("row %1 under the jump button %2").arg(describe(at), describe(drawn));
        }
        return {};
    }
    // Why the approval bar's key hint is not whole and clear of the buttons, or empty.
    [[nodiscard]] QString hintHidden() const
    {
        QQuickItem *bar = find("approvalBar");
        QQuickItem *hint = nullptr;
        for (const char *name : {"keyHint", "keyHintAbove"}) {
            for (QQuickItem *item : itemsNamed(bar, QString::fromLatin1(name)))
                if (item->isVisible())
                    hint = item;
        }
        if (!hint)
            return QStringLiteral("no hint shown");
        if (hint->property("text").toString() != QLatin1String("Press Alt+A, then Return or Space to answer."))
            return QStringLiteral("the hint reads \"%1\"").arg(hint->property("text").toString());
        const QRectF at = sceneRect(hint);
        if (hint->property("truncated").toBool() || hint->property("contentWidth").toReal() > hint->width() + 0.5
            || hint->property("contentHeight").toReal() > hint->height() + 0.5)
            return QStringLiteral("the hint is cut: %1 by %2 shown of %3 by %4")
                .arg(hint->width()).arg(hint->height())
                .arg(hint->property("contentWidth").toReal()).arg(hint->property("contentHeight").toReal());
        if (!sceneRect(bar).contains(at))
            return QStringLiteral("the hint lies outside the bar");
        for (int i = 0; QQuickItem *button = find(qPrintable(QStringLiteral("approvalButton%1").arg(i))); ++i) {
            // The text's own extent: a label filling the row beside the buttons ends at them.
            const qreal right = hint->property("horizontalAlignment").toInt() == Qt::AlignRight
                                    ? at.right() : at.left() + hint->property("contentWidth").toReal();
            const qreal left = hint->property("horizontalAlignment").toInt() == Qt::AlignRight
                                   ? at.right() - hint->property("contentWidth").toReal() : at.left();
            const QRectF text(left, at.top(), right - left, at.height());
            if (text.intersects(sceneRect(button)))
                return QStringLiteral("the hint lies under button %1").arg(i);
        }
        return {};
    }
    // Why a caption of the header's place does not end before the header's buttons, or empty.
    [[nodiscard]] QString captionsHidden() const
    {
        const qreal buttons = sceneRect(find("gitMenuButton")).left();
        const QRectF header = sceneRect(find("chatHeader"));
        for (const char *name : {"chatTitle", "headerProject", "headerBranch", "headerWorktree"}) {
            QQuickItem *caption = find(name);
            if (!caption || !caption->isVisible())
                continue;
            const QRectF at = sceneRect(caption);
            if (at.right() > buttons + 0.5 || !header.contains(at))
                return QStringLiteral("%1 ends at %2, the Git button starts at %3")
                    .arg(QLatin1String(name)).arg(at.right()).arg(buttons);
        }
        return {};
    }
};

// The visible texts under an item.
QList<QQuickItem *> labelsUnder(QQuickItem *item)
{
    QList<QQuickItem *> found;
    for (QQuickItem *child : item->childItems()) {
        if (!child->isVisible())
            continue;
        if (child->inherits("QQuickText") && !child->property("text").toString().isEmpty())
            found << child;
        found << labelsUnder(child);
    }
    return found;
}

} // namespace

class TestNarrowChat final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void textsStayInTheirPlaces_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest window") << QSize(900, 560);
        QTest::newRow("1200 wide") << QSize(1200, 800);
    }
    void textsStayInTheirPlaces()
    {
        QFETCH(QSize, size);
        NarrowChat w;
        QVERIFY(w.load(size));
        w.runACommand(false);
        QQuickItem *badge = nullptr;
        QTRY_VERIFY((badge = w.find("approvalBadge")) && badge->isVisible() && badge->width() > 0);
        (void)w.window->grabWindow();

        QQuickItem *chat = w.find("chatView");
        QVERIFY2(chat->width() >= PanelSizing::kChatMinimumWidth, qPrintable(QString::number(chat->width())));

        // The command's words end before the badge begins.
        QQuickItem *title = nullptr;
        for (const char *name : {"toolCallSummary", "toolCallSummaryCut"}) {
            for (QQuickItem *item : itemsNamed(w.window->contentItem(), QString::fromLatin1(name)))
                if (item->isVisible())
                    title = item;
        }
        QVERIFY(title);
        const qreal textRight = w.sceneRect(title).left() + std::min(title->width(), title->property("contentWidth").toReal());
        QVERIFY2(textRight <= w.sceneRect(badge).left(),
                 qPrintable(QStringLiteral("text ends at %1, badge starts at %2").arg(textRight).arg(w.sceneRect(badge).left())));
        QVERIFY(title->property("text").toString().contains(QLatin1String("timeout 30")));

        // The model's and the effort's names are whole, and every setting lies inside the composer.
        QQuickItem *composer = w.find("composer");
        const QRectF inside = w.sceneRect(composer);
        for (const char *name : {"autoToggle", "modelMenuButton", "effortMenuButton"}) {
            QQuickItem *button = w.find(name);
            QVERIFY2(button && button->isVisible(), name);
            const QRectF at = w.sceneRect(button);
            QVERIFY2(at.left() >= inside.left() - 0.5 && at.right() <= inside.right() + 0.5,
                     qPrintable(QStringLiteral("%1 at %2..%3, composer %4..%5").arg(QLatin1String(name))
                                    .arg(at.left()).arg(at.right()).arg(inside.left()).arg(inside.right())));
            for (QQuickItem *label : labelsUnder(button))
                QVERIFY2(!label->property("truncated").toBool(),
                         qPrintable(QStringLiteral("%1 cut: %2").arg(QLatin1String(name), label->property("text").toString())));
        }
    }

    // In the smallest window the chat keeps a transcript that shows its last row, the composer
    // and a pending approval's buttons in sight and usable, whichever places hold panels: the
    // bottom row gives way (its stored height stays), then the approval's detail.
    void theChatFitsTheSmallestWindow_data()
    {
        QTest::addColumn<bool>("left");
        QTest::addColumn<bool>("right");
        QTest::addColumn<bool>("bottom");
        QTest::addColumn<bool>("sidebar");
        QTest::addColumn<int>("height"); // 0: the smallest the window allows
        QTest::newRow("no panels") << false << false << false << true << 0;
        QTest::newRow("Files left") << true << false << false << true << 0;
        QTest::newRow("Terminal below") << false << false << true << true << 0;
        QTest::newRow("Files left, Terminal below") << true << false << true << true << 0;
        QTest::newRow("Files left, Terminal below, no sidebar") << true << false << true << false << 0;
        QTest::newRow("all three places") << true << true << true << true << 0;
        // Taller: the bottom row gives way to its minimum before the approval's detail is cut.
        QTest::newRow("Files left, Terminal below, taller") << true << false << true << true << 800;
    }
    void theChatFitsTheSmallestWindow()
    {
        QFETCH(bool, left);
        QFETCH(bool, right);
        QFETCH(bool, bottom);
        QFETCH(bool, sidebar);
        QFETCH(int, height);
        NarrowChat w;
        PanelLayout layout;
        if (left)
            layout.left = {PanelInstance{QUuid::createUuid(), PanelKind::fileExplorer}};
        if (right)
            layout.right = {PanelInstance{QUuid::createUuid(), PanelKind::editor}};
        if (bottom)
            layout.bottom = {PanelInstance{QUuid::createUuid(), PanelKind::terminal}};
        layout.leftWidth = 240;
        layout.rightWidth = 240;
        layout.bottomHeight = 240;
        QVERIFY(w.load(QSize(900, 560), layout));
        // The smallest window the window allows, 900 by 560, with the strip of a build that is
        // not a release (which these tests are) taking its share.
        QQuickItem *strip = w.find("buildStrip");
        QVERIFY(strip && strip->isVisible() && strip->height() > 0);
        QCOMPARE(w.window->minimumSize(), QSize(900, 560));
        w.window->resize(height > 0 ? QSize(900, height) : w.window->minimumSize());
        if (!sidebar)
            w.state.toggleSidebar();
        w.chat = w.fixture.startChat(QStringLiteral("Deploy the preview"));
        w.fixture.open(w.chat);
        w.writeNotes(6);
        w.askApproval();
        const auto deployBar = [&]() -> QQuickItem * {
            QQuickItem *detail = w.find("approvalDetailBox");
            QQuickItem *bar = w.find("approvalBar");
            return detail && detail->isVisible() && bar && bar->isVisible() && !layoutPending(bar) ? bar : nullptr;
        };
        QTRY_VERIFY(deployBar() && !layoutPending(w.find("transcriptList")));
        QQuickItem *bar = deployBar();
        QTRY_VERIFY2(w.lastRowHidden().isEmpty(), qPrintable(w.lastRowHidden()));
        QCOMPARE(w.state.panelLayouts()->working().bottomHeight, 240.0);

        const QRectF window(0, 0, w.window->width(), w.window->height());
        const QRectF chat = w.sceneRect(w.find("chatView"));
        QVERIFY2(window.contains(chat), qPrintable(QStringLiteral("the chat ends at %1").arg(chat.bottom())));
        const QRectF list = w.sceneRect(w.find("transcriptList"));
        QVERIFY2(list.height() >= 60, qPrintable(QStringLiteral("the transcript is %1 high").arg(list.height())));
        // Every part in its own band, top to bottom, inside the chat.
        const QRectF shownBar = w.sceneRect(bar);
        const QRectF composer = w.sceneRect(w.find("composer"));
        QVERIFY2(list.bottom() <= shownBar.top() + 0.5 && shownBar.bottom() <= composer.top() + 0.5
                     && composer.bottom() <= chat.bottom() + 0.5,
                 qPrintable(QStringLiteral("list ..%1, bar %2..%3, composer %4..%5, chat ..%6")
                                .arg(list.bottom()).arg(shownBar.top()).arg(shownBar.bottom())
                                .arg(composer.top()).arg(composer.bottom()).arg(chat.bottom())));
        QQuickItem *detail = w.find("approvalDetailBox");
        QVERIFY(detail && detail->isVisible());
        QVERIFY(shownBar.contains(w.sceneRect(detail)));
        if (height > 0) {
            QCOMPARE(w.state.panels()->bottomHeight(), PanelSizing::kBottomMinimum);
            QVERIFY2(detail->height() > ChatColumnFit::kDetailMinimum * 3, qPrintable(QString::number(detail->height())));
        }
        QQuickItem *field = w.find("composerText");
        QVERIFY(field && field->isVisible() && composer.contains(w.sceneRect(field)));
        int buttons = 0;
        while (QQuickItem *button = w.find(qPrintable(QStringLiteral("approvalButton%1").arg(buttons)))) {
            QVERIFY2(shownBar.contains(w.sceneRect(button)), qPrintable(QString::number(buttons)));
            ++buttons;
        }
        QVERIFY(buttons >= 2);
        // The key hint whole beside the buttons or on a line of its own, the header's captions
        // ending before its buttons.
        QVERIFY2(w.hintHidden().isEmpty(), qPrintable(w.hintHidden()));
        QVERIFY2(w.captionsHidden().isEmpty(), qPrintable(w.captionsHidden()));

        // Usable: the message field takes a click, and the bar's first button answers.
        clickCentre(w.window, field);
        QTRY_VERIFY(field->hasActiveFocus());
        clickCentre(w.window, w.find("approvalButton0"));
        const auto answered = [&] {
            const QStringList &log = w.fixture.backend(w.chat)->log;
            return std::any_of(log.cbegin(), log.cend(), [](const QString &line) {
                return line.startsWith(QLatin1String("respond")) && line.contains(QLatin1String("AP2"));
            });
        };
        QTRY_VERIFY(answered());

        // After the run, with the card its end brings: the reply and the line under it in sight,
        // neither under the card, and the captions still before the buttons.
        TextChunk reply;
        reply.messageID = QStringLiteral("R1");
        reply.text = QStringLiteral("Deployed the preview with the fourteen settings you allowed.");
        w.fixture.backend(w.chat)->release(AgentEvent::Kind::toolResult({QStringLiteral("T2"), JSONValue(QStringLiteral("ok")), false}));
        w.fixture.backend(w.chat)->release(AgentEvent::Kind::assistantText(reply));
        w.fixture.finishTurn(w.chat);
        QTRY_VERIFY(!w.state.chatScreen()->isBusy());
        QTRY_VERIFY(w.find("summaryCard")->isVisible() && !w.find("approvalBarArea")->isVisible());
        QTRY_VERIFY(!layoutPending(w.find("transcriptList")) && !w.state.chatScreen()->follow()->settling());
        for (int back : {0, 1})
            QTRY_VERIFY2(w.lastRowHidden(back).isEmpty(), qPrintable(w.lastRowHidden(back)));
        QVERIFY2(w.captionsHidden().isEmpty(), qPrintable(w.captionsHidden()));

        // Scrolled up, the jump button comes beside a card that waits in its band, not under it.
        QQuickItem *rows = w.find("transcriptList");
        if (rows->property("contentHeight").toReal() <= rows->height())
            return;
        rows->setProperty("contentY", rows->property("contentY").toReal() - 60);
        QTRY_VERIFY(w.find("tailIndicators")->isVisible() && w.find("tailIndicators")->opacity() == 1);
        (void)w.window->grabWindow();
        QQuickItem *jump = w.find("jumpToBottomButton");
        const QRectF button = jump->mapRectToScene(QRectF(0, 0, jump->width(), jump->height()));
        QQuickItem *card = w.find("summaryCard");
        QVERIFY2(!card->isVisible() || !w.sceneRect(card).intersects(button),
                 qPrintable(QStringLiteral("button %1..%2 across, card %3..%4")
                                .arg(button.left()).arg(button.right())
                                .arg(w.sceneRect(card).left()).arg(w.sceneRect(card).right())));
    }

    // The error banner over an open chat lies below its header, across the chat alone: clear of
    // the header's buttons and of the panels beside the chat.
    void theBannerLeavesTheHeaderFree_data()
    {
        QTest::addColumn<bool>("left");
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest window, Files left") << true << QSize(900, 560);
        QTest::newRow("smallest window, no panels") << false << QSize(900, 560);
        QTest::newRow("wide") << true << QSize(1440, 900);
    }
    void theBannerLeavesTheHeaderFree()
    {
        QFETCH(bool, left);
        QFETCH(QSize, size);
        NarrowChat w;
        PanelLayout layout;
        if (left)
            layout.left = {PanelInstance{QUuid::createUuid(), PanelKind::fileExplorer}};
        layout.leftWidth = 240;
        QVERIFY(w.load(size, layout));
        w.chat = w.fixture.startChat(QStringLiteral("Deploy the preview"));
        w.fixture.open(w.chat);
        QTRY_VERIFY(w.find("gitMenuButton") && w.find("gitMenuButton")->isVisible());
        w.fixture.store->setLastError(QStringLiteral("Push failed: the remote refused the branch kelvane/deploy-the-preview "
                                                     "because it is protected"));
        QQuickItem *banner = w.find("errorBanner");
        QTRY_VERIFY(banner->isVisible() && banner->opacity() == 1 && !layoutPending(banner));
        (void)w.window->grabWindow();
        const QRectF at = w.sceneRect(banner);
        const QRectF header = w.sceneRect(w.find("chatHeader"));
        const QRectF chat = w.sceneRect(w.find("chatView"));
        QVERIFY2(at.top() >= header.bottom(), qPrintable(QStringLiteral("banner from %1, header to %2").arg(at.top()).arg(header.bottom())));
        QVERIFY2(at.left() >= chat.left() && at.right() <= chat.right(),
                 qPrintable(QStringLiteral("banner %1..%2, chat %3..%4").arg(at.left()).arg(at.right()).arg(chat.left()).arg(chat.right())));
        for (const char *name : {"gitMenuButton", "exportButton", "renameButton"})
            QVERIFY2(!at.intersects(w.sceneRect(w.find(name))), name);
        QVERIFY(w.find("errorBannerText")->property("lineCount").toInt() >= 1);
    }

    // A card of the usual length shows down to its "Next:" line, in the smallest window too; a
    // longer one scrolls inside the card, which ends at a line's edge, not across a line.
    void theSummaryCardShowsItsLastLine_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("findings");
        QTest::newRow("smallest window") << QSize(900, 560) << 1;
        QTest::newRow("laptop") << QSize(1440, 900) << 1;
        QTest::newRow("a long card, smallest window") << QSize(900, 560) << 8;
        QTest::newRow("a long card, a little taller") << QSize(900, 587) << 8;
    }
    void theSummaryCardShowsItsLastLine()
    {
        QFETCH(QSize, size);
        QFETCH(int, findings);
        NarrowChat w;
        const auto intelligence = std::make_shared<GatedIntelligence>();
        w.fixture.store->setIntelligence(intelligence);
        QVERIFY(w.load(size));
        w.runACommand(false);
        w.fixture.finishTurn(w.chat);
        QTRY_VERIFY(!w.state.chatScreen()->isBusy());
        QTRY_VERIFY(w.find("summaryCard")->isVisible());
        QStringList summary{QStringLiteral("**Just now:**")};
        for (int i = 0; i < findings; ++i)
            summary << QStringLiteral("- Finding %1: the follower waits on a log the linker no longer writes").arg(i + 1);
        summary << QStringLiteral("**Next:**") << QStringLiteral("- Send your next instruction");
        const auto summarized = [&] {
            while (intelligence->waitingSummaries() > 0)
                intelligence->answerSummary(summary.join(QLatin1Char('\n')));
            return w.state.chatScreen()->summaryCard().bodyMarkdown.contains(QLatin1String("Finding"));
        };
        QTRY_VERIFY(summarized());
        w.state.chatScreen()->setSummaryExpanded(true);
        QQuickItem *scroll = w.find("summaryBodyScroll");
        QQuickItem *card = w.find("summaryCard");
        QTRY_VERIFY(scroll->isVisible());
        QTRY_VERIFY(!layoutPending(w.find("transcriptList")));
        (void)w.window->grabWindow();
        QVERIFY(w.sceneRect(scroll).bottom() <= w.sceneRect(card).bottom());
        if (findings < 8) {
            QTRY_VERIFY2(scroll->property("contentHeight").toReal() <= scroll->height() + 0.5,
                         qPrintable(QStringLiteral("the card's text is %1 high, %2 shown")
                                        .arg(scroll->property("contentHeight").toReal())
                                        .arg(scroll->height())));
            return;
        }
        QVERIFY(scroll->property("interactive").toBool());
        // No line crosses the bottom edge: the one just above it ends there, or the edge lies
        // between two lines.
        QQuickItem *text = itemNamed(scroll, QStringLiteral("markdownText"));
        QVERIFY(text);
        const qreal edge = scroll->height() - text->y();
        int position = 0;
        QMetaObject::invokeMethod(text, "positionAt", Q_RETURN_ARG(int, position), Q_ARG(qreal, 1), Q_ARG(qreal, edge - 1));
        QRectF line;
        QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, line), Q_ARG(int, position));
        QVERIFY2(line.top() >= edge - 1.5 || line.bottom() <= edge + 1.5,
                 qPrintable(QStringLiteral("a line from %1 to %2, the edge at %3").arg(line.top()).arg(line.bottom()).arg(edge)));
    }

    // The last row stays wholly in sight at the transcript's end, above the summary card that
    // comes when the turn ends and clear of the jump button, in the narrowest chat the columns
    // leave and in a wide one.
    void theLastRowStaysInSight_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("notes");
        QTest::addColumn<bool>("userMessage");
        QTest::addColumn<int>("summaryLines");
        QTest::addColumn<bool>("scrollUp"); // the rows overflow the view: scrolled up, the jump button shows
        QTest::newRow("narrow, a long tool row last") << QSize(1200, 800) << 0 << false << 2 << false;
        QTest::newRow("narrow, notes after the tool row") << QSize(1200, 800) << 3 << false << 2 << true;
        QTest::newRow("narrow, many notes, a long summary") << QSize(1200, 800) << 12 << false << 14 << true;
        QTest::newRow("narrow, the user's message last") << QSize(1200, 800) << 12 << true << 14 << true;
        QTest::newRow("smallest window, a long summary") << QSize(900, 560) << 6 << false << 14 << true;
        QTest::newRow("wide, a long summary") << QSize(1440, 900) << 6 << false << 14 << true;
    }
    void theLastRowStaysInSight()
    {
        QFETCH(QSize, size);
        QFETCH(int, notes);
        QFETCH(bool, userMessage);
        QFETCH(int, summaryLines);
        QFETCH(bool, scrollUp);
        NarrowChat w;
        const auto intelligence = std::make_shared<GatedIntelligence>();
        w.fixture.store->setIntelligence(intelligence);
        QVERIFY(w.load(size));
        w.runACommand(false);
        w.writeNotes(notes);
        if (userMessage) {
            TextChunk message;
            message.messageID = QStringLiteral("U2");
            message.text = QStringLiteral("Then stop following the log once the linker has written its map file, "
                                          "and say which step took longest");
            w.fixture.backend(w.chat)->release(AgentEvent::Kind::userText(message));
        }
        QTRY_VERIFY(w.find("transcriptPane")->isVisible());
        QTRY_VERIFY2(w.lastRowHidden().isEmpty(), qPrintable(w.lastRowHidden()));
        w.fixture.finishTurn(w.chat);
        QTRY_VERIFY(!w.state.chatScreen()->isBusy());
        QTRY_VERIFY(w.find("summaryCard")->isVisible());
        // The summary the model writes at the turn's end, a line per finding.
        QStringList summary;
        for (int i = 0; i < summaryLines; ++i)
            summary << QStringLiteral("- Finding %1: the follower waits on a log the linker no longer writes").arg(i + 1);
        // Every summary asked for is answered so, also one asked for after the first answer.
        const auto summarized = [&] {
            while (intelligence->waitingSummaries() > 0)
                intelligence->answerSummary(summary.join(QLatin1Char('\n')));
            return w.state.chatScreen()->summaryCard().bodyMarkdown.contains(QLatin1String("Finding"));
        };
        QTRY_VERIFY(summarized());
        QTRY_VERIFY2(w.lastRowHidden().isEmpty(), qPrintable(w.lastRowHidden()));

        if (!scrollUp)
            return;
        // Scrolled up a little, as to read the last row again: the jump button comes, and not
        // over the row.
        QQuickItem *list = w.find("transcriptList");
        QTRY_VERIFY(!w.state.chatScreen()->follow()->settling());
        list->setProperty("contentY", list->property("contentY").toReal() - 60);
        QQuickItem *jump = w.find("jumpToBottomButton");
        QTRY_VERIFY(w.find("tailIndicators")->isVisible() && w.find("tailIndicators")->opacity() == 1);
        QTRY_VERIFY(!layoutPending(list));
        (void)w.window->grabWindow();
        const QRectF row = w.sceneRect(w.lastRow()).intersected(w.sceneRect(list));
        const QRectF button = jump->mapRectToScene(QRectF(0, 0, jump->width(), jump->height()));
        QVERIFY2(!row.intersects(button), qPrintable(QStringLiteral("row %1..%2, button %3..%4")
                                                         .arg(row.top()).arg(row.bottom()).arg(button.top()).arg(button.bottom())));
    }
};

QTEST_MAIN(TestNarrowChat)
#include "tst_narrowchat.moc"

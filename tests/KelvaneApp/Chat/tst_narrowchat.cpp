// The chat squeezed between two columns of panels: it keeps its minimum width, and a tool row's
// title is cut before it runs under the badge beside it.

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
        (void)fixture.settings.setBool(QString(SettingsKeys::kSummarizeToolCalls), false);
        PanelLayout layout;
        layout.left = {PanelInstance{QUuid::createUuid(), PanelKind::fileExplorer}};
        layout.right = {PanelInstance{QUuid::createUuid(), PanelKind::editor}};
        layout.leftWidth = 280;
        layout.rightWidth = 280;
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
};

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
    }
};

QTEST_MAIN(TestNarrowChat)
#include "tst_narrowchat.moc"

// The transcript's warm-up in the real window: once the chat is shown and idle, a row of each
// common kind is made off-screen and dropped, without a warning.

#include "Chat/ChatScreenModel.h"
#include "Chat/TranscriptWarmup.h"
#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "OpenChatFixture.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

class TestTranscriptWarmup : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void makesARowOfEachKind()
    {
        // Declaration order matters: locals are destroyed in reverse, so the engine and its QML go
        // first, while the state, theme and store they use still exist.
        OpenChatFixture fixture;
        Theme theme(fixture.settings);
        MainWindowState state(*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme);
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadMainWindow(engine, state, QSize(1200, 800));
        QVERIFY(window);
        const SessionID chat = fixture.startChat(QStringLiteral("Tidy the parser"));
        fixture.open(chat);
        auto *warmup = window->findChild<TranscriptWarmup *>(QStringLiteral("transcriptWarmup"));
        QVERIFY(warmup);
        // Polls while running the event loop, because a blocking wait would give the window no
        // idle time to warm up in.
        QTRY_VERIFY_WITH_TIMEOUT(warmup->done(), 10000);
        const QStringList made = warmup->madeKinds();
        // Further kinds may be made too; only a missing one fails, and the message then lists
        // those that were made.
        for (const char *kind : {"userBubble", "thinking", "markdown", "toolGroup", "toolCall", "eventLine"})
            QVERIFY2(made.contains(QString::fromLatin1(kind)), qPrintable(made.join(QLatin1Char(' '))));
    }
};

QTEST_MAIN(TestTranscriptWarmup)
#include "tst_transcriptwarmup.moc"

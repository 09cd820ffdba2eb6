// Before the window lays out a frame it runs the follow-ups already posted: an agent event on
// its way to the transcript when the frame starts is in that frame, not the next.
#include "MainWindow/FrameStartCalls.h"

#include "Async/MainThreadCalls.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// Posts `chain` follow-ups, each the next's, when the window is asked for a frame: as if an
// event came in just before it. Installed after FrameStartCalls, it sees the request first.
class PostAtFrameRequest final : public QObject
{
public:
    PostAtFrameRequest(int chain, bool &done) : m_chain(chain), m_done(done) {}
    [[nodiscard]] bool posted() const { return m_posted; }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::UpdateRequest && !m_posted) {
            m_posted = true;
            postStep(m_chain);
        }
        return false;
    }

private:
    void postStep(int left)
    {
        MainThreadCalls::post([this, left] {
            if (left > 1)
                postStep(left - 1);
            else
                m_done = true;
        });
    }

    int m_chain;
    bool &m_done;
    bool m_posted = false;
};

} // namespace

class TestFrameStartCalls final : public QObject
{
    Q_OBJECT

private slots:
    void aFrameRunsWhatWasPostedBeforeIt_data();
    void aFrameRunsWhatWasPostedBeforeIt();
};

void TestFrameStartCalls::aFrameRunsWhatWasPostedBeforeIt_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<int>("chain");
    QTest::addColumn<bool>("doneAtSync");
    QTest::newRow("without: the next frame") << false << 1 << false;
    QTest::newRow("one follow-up") << true << 1 << true;
    QTest::newRow("a chain of four hops") << true << 4 << true;
}

void TestFrameStartCalls::aFrameRunsWhatWasPostedBeforeIt()
{
    QFETCH(bool, installed);
    QFETCH(int, chain);
    QFETCH(bool, doneAtSync);
    QQuickWindow window;
    window.resize(200, 120);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nRectangle { width: 50; height: 50; color: \"red\" }", QUrl());
    std::unique_ptr<QObject> made(component.create());
    auto *square = qobject_cast<QQuickItem *>(made.get());
    QVERIFY2(square, qPrintable(component.errorString()));
    square->setParentItem(window.contentItem());
    FrameStartCalls calls;
    if (installed)
        calls.setWindow(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    bool done = false;
    PostAtFrameRequest poster(chain, done);
    window.installEventFilter(&poster);
    // The sync of the frame whose request the poster saw (a sync for an earlier request does not
    // count); in the threaded loop it runs on the render thread while the main thread waits.
    std::optional<bool> atSync;
    connect(&window, &QQuickWindow::beforeSynchronizing, &window, [&] {
        if (poster.posted() && !atSync)
            atSync = done;
    }, Qt::DirectConnection);
    square->setProperty("color", QColor(Qt::blue)); // a change to draw

    QTRY_VERIFY(atSync.has_value());
    QCOMPARE(*atSync, doneAtSync);
    QTRY_VERIFY(done);
}

QTEST_MAIN(TestFrameStartCalls)
#include "tst_framestartcalls.moc"

// The view models of the provider-status, failover, quota and build read-outs, without a
// window, over a monitor fed by fakes.
#include "AppStore/AppStore.h"
#include "Catalog/ModelCatalog.h"
#include "ProviderStatus/ProviderStatusMonitor.h"
#include "StatusViews/BuildStamp.h"
#include "StatusViews/FailoverBannerModel.h"
#include "StatusViews/QuotaModel.h"
#include "StatusViews/StatusIndicatorModel.h"

#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"
#include "Workspace/PanelLayoutStore.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>

#include <QtTest/QtTest>

#include <cmath>
#include <limits>

using namespace kelvane;
using namespace kelvane::test;

// These types travel through the data tables, where QTest::addColumn() and QFETCH() identify
// values by meta type. The macro has to stand outside any namespace and ahead of the first use of
// the type's id, hence its place above the helpers.
Q_DECLARE_METATYPE(std::optional<SubscriptionUsage>)
Q_DECLARE_METATYPE(std::optional<RateLimit>)
Q_DECLARE_METATYPE(std::optional<QuotaContext>)
Q_DECLARE_METATYPE(QList<QuotaMetric>)
Q_DECLARE_METATYPE(QList<StatusFeed>)
Q_DECLARE_METATYPE(StatusIndicatorVisibility)
Q_DECLARE_METATYPE(BuildChannel)

namespace {

// Builds an incident with just what the models need. An empty title becomes "Incident " plus the
// id, so incident("a", false) is titled "Incident a" and belongs to the component API. Link, state
// and update time stay at their defaults; tests that need them set them afterwards.
StatusIncident incident(const QString &id, bool resolved, QStringList components = {QStringLiteral("API")},
                        const QString &title = QString())
{
    StatusIncident i;
    i.id = id;
    i.title = title.isEmpty() ? QStringLiteral("Incident ") + id : title;
    i.isResolved = resolved;
    i.components = std::move(components);
    return i;
}

// A feed without incidents stands for a provider that was read and is fine. That differs from a
// provider with no feed at all, which was not read; several data rows below depend on the
// difference.
StatusFeed feed(StatusProvider provider, QList<StatusIncident> incidents = {})
{
    return StatusFeed{provider, std::move(incidents)};
}

// A monitor whose reads answer with whatever `feeds` holds at the time.
struct Monitored
{
    // Both values sit behind shared pointers because the fetch functions keep their own copies of
    // the pointers. Writing through them changes what the next read answers, and the data stays
    // alive as long as the monitor holds those functions.
    std::shared_ptr<QList<StatusFeed>> feeds = std::make_shared<QList<StatusFeed>>();
    std::shared_ptr<SubscriptionUsage> usage = std::make_shared<SubscriptionUsage>();
    std::shared_ptr<ProviderStatusMonitor> monitor;

    Monitored()
    {
        ProviderStatusMonitor::Sources sources;
        // Neither fake contains a co_await, so a read has its answer as soon as its body runs. The
        // pointer is captured by value and dereferenced on each call, which lets one monitor see
        // different feeds over time.
        sources.fetchFeed = [f = feeds](StatusProvider provider) -> QCoro::Task<StatusFeed> {
            for (const StatusFeed &each : *f) {
                if (each.provider == provider)
                    co_return each;
            }
            // A provider missing from the list fails like a server error instead of answering with
            // an empty feed. Showing only Claude and OpenAI therefore makes a read of xAI fail,
            // and that provider is not taken for a healthy one.
            throw StatusFeedError(StatusFeedError::Kind::http, 503);
        };
        sources.fetchUsage = [u = usage]() -> QCoro::Task<SubscriptionUsage> { co_return *u; };
        monitor = std::make_shared<ProviderStatusMonitor>(std::move(sources));
    }
    // Replaces the whole set of answers, so a provider left out this time fails on this refresh
    // even if it answered before.
    void show(QList<StatusFeed> now)
    {
        *feeds = std::move(now);
        // Waiting here means the monitor has finished its refresh when show() returns, so tests
        // can read the models at once without polling.
        QCoro::waitFor(monitor->refreshStatusFeeds());
    }
    void showUsage(SubscriptionUsage now)
    {
        *usage = std::move(now);
        QCoro::waitFor(monitor->refreshSubscriptionUsage(0));
    }
};

// A fixed origin plus an offset in seconds. Tests use at(0) as the present, which makes at(7500) a
// reset 7500 seconds ahead and at(-1) one that has just passed, independent of the real clock.
Timestamp at(double seconds)
{
    return Timestamp(700'000'000 + seconds);
}

// The arguments follow the field order of the aggregate: five-hour, weekly, Opus, Sonnet. An empty
// optional means that the window is not reported, which is not the same as a window at 0 percent.
SubscriptionUsage usage(std::optional<UsageWindow> five, std::optional<UsageWindow> week,
                        std::optional<UsageWindow> opus = {}, std::optional<UsageWindow> sonnet = {})
{
    return SubscriptionUsage{five, week, opus, sonnet};
}

RateLimit limit(std::optional<QString> status, std::optional<Timestamp> resetsAt = {})
{
    RateLimit r;
    r.status = std::move(status);
    r.resetsAt = resetsAt;
    return r;
}


// The real window with an incident on show, a project and a chat; the status chip on the home
// page or in the open chat's composer.
struct ChipWindow
{
    // The order of the members is their order of construction: the fixture takes the monitor, the
    // theme takes the fixture's settings, and the state takes the store and the theme. Going down
    // in reverse, the engine is destroyed while all of these still exist.
    Monitored m;
    ShellStoreFixture f{m.monitor};
    Theme theme{f.settings};
    MainWindowState state{*f.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    // One arrangement of the window. With chat false the home page is shown, and with it the chip
    // in the home page's slot; with chat true it is the chip in the composer.
    struct Look
    {
        bool chat = false;
        bool sidebar = true;
        bool panels = false;
    };

    bool load(QSize size)
    {
        // Model, feeds, project and chat are all in place before the window is created, so its
        // first layout already has an incident to show. The default model and the incident both
        // belong to Claude.
        f.store->setDefaultModel(QStringLiteral("claude-opus-4-8"));
        m.show({feed(StatusProvider::claude, {incident("i1", false)}), feed(StatusProvider::openai)});
        const Project web = f.addProject(QStringLiteral("web"), QStringLiteral("web"), f.environment.path(QStringLiteral("repos/web")));
        f.addSession(QStringLiteral("c1"), web.id());
        window = loadMainWindow(engine, state, size);
        return window != nullptr;
    }
    // The sidebar as the look has it, at the window's present size: a window too narrow for it
    // beside the panels folds it away by itself.
    void applySidebar(Look look)
    {
        // Toggles only on a difference, so repeated calls are harmless. Call it again after a
        // resize, because the window may have folded the sidebar in the meantime.
        if (state.sidebarVisible() != look.sidebar)
            state.toggleSidebar();
    }
    void show(Look look)
    {
        PanelLayoutStore &panels = *state.panelLayouts();
        // Starts from no panels; otherwise those of earlier steps would add up when one window
        // goes through several looks.
        panels.clearWorking();
        if (look.panels) {
            panels.add(PanelKind::fileExplorer, PanelSlot::left);
            panels.add(PanelKind::editor, PanelSlot::right);
        }
        if (look.chat)
            f.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        else
            f.store->setOpenSessionID(std::nullopt);
        // Comes last because the panels and the open screen decide whether there is room for the
        // sidebar.
        applySidebar(look);
    }
    // The chip's place in the window, once drawn; null when it is not shown.
    QRectF chip(bool chat) const
    {
        (void)window->grabWindow();
        // The grab above renders a frame, and with it any pending layout is carried out. Without
        // it the geometry read below could belong to the arrangement before the last change.
        QQuickItem *slot = itemNamed(window->contentItem(), chat ? QStringLiteral("composerStatusSlot")
                                                                 : QStringLiteral("statusIndicatorSlot"));
        // The button is looked up inside its slot, since the home page and the composer each have
        // one of the same name.
        QQuickItem *button = slot ? itemNamed(slot, QStringLiteral("statusIndicatorButton")) : nullptr;
        if (!button || !button->isVisible())
            return {};
        return button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    }
    // Drawn inside the row that holds its slot (the row clips what lies past its end).
    bool chipInItsRow(bool chat) const
    {
        QQuickItem *slot = itemNamed(window->contentItem(), chat ? QStringLiteral("composerStatusSlot")
                                                                 : QStringLiteral("statusIndicatorSlot"));
        // A slot's visual parent is the row that lays it out. No slot, or a slot without a parent,
        // counts as a failure.
        QQuickItem *row = slot ? slot->parentItem() : nullptr;
        if (!row)
            return false;
        const QRectF inRow = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
        // Half a pixel on each side allows for fractional positions. A chip that is not shown
        // yields a null rectangle, and QRectF::contains() is false for that, so a hidden chip
        // cannot pass as lying in its row.
        return inRow.adjusted(-0.5, -0.5, 0.5, 0.5).contains(chip(chat));
    }
    // The places of the chip and, in a chat, of the header's status dot and word.
    QString places(bool chat) const
    {
        // Turns the geometry into text so that one comparison covers all the pieces and a failure
        // prints the positions of both windows. The header items read "hidden" when absent; a
        // missing chip reads as a rectangle of zeros, so callers have to test for that separately.
        QStringList out;
        const auto place = [](const QRectF &r) {
            return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        };
        out << QStringLiteral("chip ") + place(chip(chat));
        if (chat) {
            for (const QString &name : {QStringLiteral("statusDot"), QStringLiteral("statusWord")}) {
                QQuickItem *item = itemNamed(window->contentItem(), name);
                out << name + QLatin1Char(' ')
                        + (item && item->isVisible() ? place(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())))
                                                     : QStringLiteral("hidden"));
            }
        }
        return out.join(QStringLiteral("; "));
    }
};

} // namespace

// Three tests load the real window: homeWindow, statusChipAfterResizes and
// composerRowKeepsItsPiecesApart. The others call the models or their static functions directly.
// Times are passed in or come from a fake clock where a text depends on them, which keeps the
// expected strings exact.
class TestStatusViews final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // Offline, neither check stays at "Checking…": each says it could not check and offers to
    // try again; a later read that works shows the result.
    void failedChecksSayTheyCouldNotCheck()
    {
        // Both fakes read this flag on each call, so clearing it later makes the same monitor
        // succeed without being rebuilt.
        auto offline = std::make_shared<bool>(true);
        ProviderStatusMonitor::Sources sources;
        sources.fetchFeed = [offline](StatusProvider provider) -> QCoro::Task<StatusFeed> {
            if (*offline)
                throw StatusFeedError(StatusFeedError::Kind::network);
            co_return feed(provider);
        };
        sources.fetchUsage = [offline]() -> QCoro::Task<SubscriptionUsage> {
            if (*offline)
                throw SubscriptionUsageError(SubscriptionUsageError::Kind::network);
            co_return usage(UsageWindow{40, std::nullopt}, std::nullopt);
        };
        auto monitor = std::make_shared<ProviderStatusMonitor>(std::move(sources));
        ShellStoreFixture f(monitor);
        // The models are created before the first refresh on purpose: the checks right below cover
        // the state in which nothing has been read and nothing has failed yet.
        StatusIndicatorModel indicator(monitor.get());
        QuotaModel quota(*f.store, monitor.get(), [] { return at(0); });
        QCOMPARE(indicator.note(), QStringLiteral("Checking service status…"));
        QVERIFY(!indicator.canRetry());
        QCOMPARE(quota.cardBody(), QStringLiteral("waiting"));

        QSignalSpy indicatorChanged(&indicator, &StatusIndicatorModel::changed);
        QSignalSpy quotaChanged(&quota, &QuotaModel::changed);
        // The fakes throw, yet waiting does not end the test: the monitor keeps the failure as
        // state, and the models read it from there. The spies prove that the models announced it.
        QCoro::waitFor(monitor->refreshStatusFeeds());
        QCoro::waitFor(monitor->refreshSubscriptionUsage(0));
        QVERIFY(!indicatorChanged.isEmpty());
        QVERIFY(!quotaChanged.isEmpty());
        QCOMPARE(indicator.note(), QStringLiteral("Could not check service status."));
        QVERIFY(indicator.canRetry());
        QCOMPARE(quota.cardBody(), QStringLiteral("failed"));
        QCOMPARE(quota.failureText(), QStringLiteral("Could not check subscription usage."));
        QCOMPARE(quota.helpTextValue(), QStringLiteral("Could not check Claude subscription usage."));

        // Still offline: a retry keeps saying so.
        indicator.retry();
        quota.retry();
        // retry() starts a check without waiting for it, so the result has to be polled. The retry
        // offer may go away while the check runs and must come back once it has failed again.
        QTRY_VERIFY(indicator.canRetry());
        QCOMPARE(quota.cardBody(), QStringLiteral("failed"));

        *offline = false;
        indicator.retry();
        quota.retry();
        // The card moves to "windows" because the successful read now reports a five-hour window
        // at 40 percent.
        QTRY_COMPARE(quota.cardBody(), QStringLiteral("windows"));
        QTRY_VERIFY(!indicator.canRetry());
        QVERIFY(indicator.note() != QStringLiteral("Could not check service status."));
        QVERIFY(!monitor->usageCheckFailed());
        QVERIFY(!monitor->statusCheckFailed());
    }

    // The read-outs in the real window: the home page's indicator, banner and card, the strip,
    // the popover on a click, and the banner's switch reaching the store.
    void homeWindow()
    {
        // The monitor is declared before the store fixture and the state, and the engine after
        // them, so the window goes first when the test ends.
        Monitored m;
        ShellStoreFixture f(m.monitor);
        f.store->setDefaultModel(QStringLiteral("claude-opus-4-8"));
        Theme theme(f.settings);
        MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
        // The markup in the title shows later whether the popover prints it literally or formats
        // it.
        StatusIncident down = incident("i1", false, {"API"}, "Elevated errors on <b>Opus</b>");
        down.url = QUrl(QStringLiteral("https://status.example/incidents/i1"));
        m.show({feed(StatusProvider::claude, {down}), feed(StatusProvider::openai)});
        // The five-hour window has a reset time 7500 seconds ahead of the real clock, since this
        // window uses no fake one. The checks below look at percentages alone, which do not shift
        // while the test runs.
        m.showUsage(usage(UsageWindow{38, Timestamp::now().addingSeconds(7500)}, UsageWindow{81, std::nullopt}));
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadMainWindow(engine, state, QSize(1200, 900));
        QVERIFY(window);
        QQuickItem *root = window->contentItem();

        QQuickItem *title = itemNamed(root, QStringLiteral("statusIndicatorTitle"));
        QVERIFY(title);
        QCOMPARE(title->property("text").toString(), QStringLiteral("1 incident (Claude)"));
        QQuickItem *message = itemNamed(root, QStringLiteral("failoverMessage"));
        // The banner makes an offer because the default model's provider has an open incident
        // while OpenAI, the alternative's provider, was read and is fine.
        QVERIFY(message && message->isVisible());
        QVERIFY(message->property("text").toString().startsWith(QStringLiteral("Claude is reporting an incident (API: ")));
        QCOMPARE(itemNamed(root, QStringLiteral("quotaPercent_fiveHour"))->property("text").toString(), QStringLiteral("38%"));
        QCOMPARE(itemNamed(root, QStringLiteral("quotaPercent_weekly"))->property("text").toString(), QStringLiteral("81%"));
        QQuickItem *strip = itemNamed(root, QStringLiteral("buildStrip"));
        QVERIFY(strip);
        // Visibility depends on the channel this test was built for, so the expectation is taken
        // from the stamp and not fixed.
        QCOMPARE(strip->isVisible(), BuildStamp::current().channel != BuildChannel::release);

        clickCentre(window, itemNamed(root, QStringLiteral("statusIndicatorButton")));
        // The model's flag changes during the click, while the popover's rows are created later;
        // that is why the next line polls.
        QVERIFY(state.status()->homeIndicator()->popoverOpen());
        QTRY_VERIFY(itemNamed(root, QStringLiteral("incidentTitle")));
        QQuickItem *row = itemNamed(root, QStringLiteral("incidentTitle"));
        QCOMPARE(row->property("text").toString(), QStringLiteral("Elevated errors on <b>Opus</b>"));
        QCOMPARE(row->property("textFormat").toInt(), int(Qt::PlainText));
        QCOMPARE(itemNamed(root, QStringLiteral("statusPopoverHeader"))->property("text").toString(),
                 QStringLiteral("Active incidents"));
        // The popover is shut first so that the next click lands on the banner's button and not on
        // the popover.
        state.status()->homeIndicator()->setPopoverOpen(false);

        clickCentre(window, itemNamed(root, QStringLiteral("failoverAction")));
        // Accepting the offer changes the default in the store itself. The message item found
        // earlier stays the same and now shows the engaged text.
        QCOMPARE(f.store->defaultModel(), std::optional<QString>("gpt-5.5"));
        QVERIFY(message->property("text").toString().startsWith(QStringLiteral("Defaulting to GPT-5.5")));

        // No provider monitored: the indicator takes no space.
        m.monitor->setEnabledProviders({});
        QVERIFY(!itemNamed(root, QStringLiteral("statusIndicatorButton"))->isVisible());
    }

    // The status chip lies in its row where a window opened at the size draws it, whatever
    // sizes, panels and screens the window went through before; the header's status line too.
    // A chip that came to show while its screen was hidden once kept no size: its row left it
    // past its end, out of sight, until a resize laid the row out again.
    void statusChipAfterResizes()
    {
        using Look = ChipWindow::Look;
        // The steps alternate between wide and narrow and pass through the home page and the chat,
        // with and without sidebar and panels. The last step repeats the first, so the window has
        // to return to its initial geometry after the whole journey.
        const QList<std::pair<QSize, Look>> steps{
            {QSize(1440, 900), Look{false, true, false}}, {QSize(900, 560), Look{false, true, false}},
            {QSize(1440, 900), Look{false, false, false}}, {QSize(900, 560), Look{false, false, false}},
            {QSize(1440, 900), Look{true, true, false}},  {QSize(900, 560), Look{true, true, false}},
            {QSize(1440, 900), Look{true, true, true}},   {QSize(900, 560), Look{true, true, true}},
            {QSize(1100, 700), Look{true, false, true}},  {QSize(1440, 900), Look{true, false, false}},
            {QSize(900, 560), Look{false, true, true}},   {QSize(1440, 900), Look{false, true, false}},
        };
        // This one window lives through all the steps. A new window is built in each step as the
        // reference, which means no pixel positions have to be written into the test.
        ChipWindow resized;
        QVERIFY(resized.load(steps.first().first));
        for (const auto &[size, look] : steps) {
            resized.show(look);
            resized.window->resize(size);
            // The state learns of the new width through window events. The sidebar must not be set
            // before that, or the window could still fold it for the new size afterwards.
            QTRY_COMPARE(resized.state.windowWidth(), qreal(size.width()));
            resized.applySidebar(look);
            // The text stands in front of both compared strings. It cannot cause a difference
            // itself, but a failure then names the step it happened in.
            const QString step = QStringLiteral("%1x%2 chat %3 sidebar %4 panels %5")
                                     .arg(size.width()).arg(size.height()).arg(look.chat).arg(look.sidebar).arg(look.panels);
            ChipWindow fresh;
            QVERIFY(fresh.load(size));
            fresh.show(look);
            // First makes sure that the reference window really shows the chip, the dot and the
            // word. Two windows that both hide them would otherwise agree and pass.
            QTRY_VERIFY2(!fresh.chip(look.chat).isNull() && !fresh.places(look.chat).contains(QStringLiteral("hidden")),
                         qPrintable(step));
            // Both windows are read again on every try: either may still be fitting its row.
            QTRY_COMPARE_WITH_TIMEOUT(step + QStringLiteral(": ") + resized.places(look.chat),
                                      step + QStringLiteral(": ") + fresh.places(look.chat), 5000);
            QVERIFY2(fresh.chipInItsRow(look.chat), qPrintable(step + QStringLiteral(" (new window)")));
            QVERIFY2(resized.chipInItsRow(look.chat), qPrintable(step));
        }
    }

    // However narrow the chat, the composer's settings, its usage read-out and its status chip
    // lie side by side within their row, none drawn over another; with room all are whole.
    void composerRowKeepsItsPiecesApart_data()
    {
        // The column whole is true just for the widest case, 1440 without panels. In the other
        // rows the pieces may shrink or drop out, but they may not overlap.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("panels");
        QTest::addColumn<bool>("whole");
        QTest::newRow("smallest, sidebar and panels") << QSize(900, 560) << true << false;
        QTest::newRow("smallest, sidebar") << QSize(900, 560) << false << false;
        QTest::newRow("1440, sidebar and panels") << QSize(1440, 900) << true << false;
        QTest::newRow("1440, sidebar") << QSize(1440, 900) << false << true;
    }
    void composerRowKeepsItsPiecesApart()
    {
        QFETCH(QSize, size);
        QFETCH(bool, panels);
        QFETCH(bool, whole);
        ChipWindow w;
        w.m.showUsage(usage(UsageWindow{38, Timestamp::now().addingSeconds(7500)}, UsageWindow{81, std::nullopt}));
        QVERIFY(w.load(size));
        w.show(ChipWindow::Look{true, true, panels});
        QQuickItem *composer = nullptr;
        // The assignment is part of the polled condition, so the composer is looked up again on
        // each try until it exists and is visible.
        QTRY_VERIFY((composer = itemNamed(w.window->contentItem(), QStringLiteral("composer"))) && composer->isVisible());
        QObject *fit = composer->findChild<QObject *>(QStringLiteral("composerRowFit"));
        QVERIFY(fit);
        // A piece that is missing, hidden or has no width gives a null rectangle, which overlaps()
        // skips. Whether a piece has to be present is therefore checked separately at the end.
        const auto rectOf = [&](const QString &name) -> QRectF {
            QQuickItem *item = itemNamed(composer, name);
            if (!item || !item->isVisible() || item->width() <= 0)
                return {};
            return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        };
        // Returns an empty string when all is well, otherwise a description of the first
        // collision. It walks the pieces from left to right and keeps in end the right edge of the
        // previous one. If the model button ends at 250 and the effort button starts at 240, the
        // result is "effortMenuButton over modelMenuButton (240 < 250)".
        const auto overlaps = [&]() -> QString {
            (void)w.window->grabWindow();
            const QRectF row = rectOf(QStringLiteral("composerControlsRow"));
            QString last;
            QRectF lastPiece;
            qreal end = row.left();
            for (const QString &name : {QStringLiteral("autoToggle"), QStringLiteral("modelMenuButton"),
                                        QStringLiteral("effortMenuButton"), QStringLiteral("composerQuotaSlot"),
                                        QStringLiteral("composerStatusSlot")}) {
                const QRectF piece = rectOf(name);
                if (piece.isNull())
                    continue;
                // The model and effort may go to a line of their own under Auto.
                if (!lastPiece.isNull() && piece.top() >= lastPiece.bottom() - 0.5)
                    end = row.left();
                lastPiece = piece;
                // Half a pixel of overlap is tolerated for fractional layout. For the first piece,
                // and after a line break, end is the row's left edge, so this also catches a piece
                // that sticks out on the left.
                if (piece.left() < end - 0.5)
                    return QStringLiteral("%1 over %2 (%3 < %4)").arg(name, last).arg(piece.left()).arg(end);
                end = piece.right();
                last = name;
            }
            // After the loop end is the right edge of the last visible piece. With a row that ends
            // at 500, an edge of 500.4 passes and 501 is reported.
            if (end > row.right() + 0.5)
                return QStringLiteral("%1 past the row's end (%2 > %3)").arg(last).arg(end).arg(row.right());
            return {};
        };
        // Waits for the row to settle on its full form first, since the fit may take a few passes
        // to get there.
        if (whole) {
            QTRY_COMPARE(fit->property("quotaFace").toString(), QStringLiteral("full"));
            QTRY_COMPARE(fit->property("statusIconOnly").toBool(), false);
        }
        // Each try renders the window anew through overlaps(), so a row that is still being fitted
        // gets time to settle.
        QTRY_COMPARE(overlaps(), QString());
        // Model and effort must remain reachable at any width. Since overlaps() ignores absent
        // pieces, a row that had dropped them would pass without these checks.
        QVERIFY(!rectOf(QStringLiteral("modelMenuButton")).isNull());
        QVERIFY(!rectOf(QStringLiteral("effortMenuButton")).isNull());
        if (whole) {
            QVERIFY(!rectOf(QStringLiteral("composerStatusSlot")).isNull());
            QVERIFY(!rectOf(QStringLiteral("quotaMetric_weekly")).isNull());
        }
    }

    // The title counts unresolved incidents and names their providers. The role columns hold theme
    // role names and not colours; the header has its own title and role because it follows
    // different rules in monochrome.
    void indicatorLabel_data()
    {
        QTest::addColumn<QList<StatusFeed>>("feeds");
        QTest::addColumn<bool>("monochrome");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("headerRole");
        const QString warn = QStringLiteral("exclamationmark.triangle.fill");
        const QString ok = QStringLiteral("checkmark.circle.fill");
        QTest::newRow("no data") << QList<StatusFeed>{} << false << "Status" << "dot.radiowaves.up.forward"
                                 << "secondary" << "Service status" << "secondary";
        QTest::newRow("one incident at openai")
            << QList{feed(StatusProvider::claude), feed(StatusProvider::openai, {incident("a", false)})} << false
            << "1 incident (OpenAI)" << warn << "attention" << "Active incidents" << "attention";
        // Claude has two open incidents and one resolved, OpenAI one resolved, xAI one open: that
        // makes 3, with Claude and xAI named. Monochrome is on here, yet the role stays attention.
        QTest::newRow("counts incidents not providers")
            << QList{feed(StatusProvider::claude, {incident("a", false), incident("b", false), incident("c", true)}),
                     feed(StatusProvider::openai, {incident("d", true)}),
                     feed(StatusProvider::xai, {incident("e", false)})}
            << true << "3 incidents (Claude, xAI)" << warn << "attention" << "Active incidents" << "attention";
        QTest::newRow("all resolved is operational")
            << QList{feed(StatusProvider::claude, {incident("a", true)}), feed(StatusProvider::xai)} << false
            << "Operational" << ok << "success" << "All systems operational" << "success";
        // Monochrome takes the success colour from the label only; the popover's header keeps it.
        QTest::newRow("operational in monochrome is secondary")
            << QList{feed(StatusProvider::claude)} << true << "Operational" << ok << "secondary"
            << "All systems operational" << "success";
    }
    void indicatorLabel()
    {
        QFETCH(QList<StatusFeed>, feeds);
        QFETCH(bool, monochrome);
        QFETCH(QString, title);
        QFETCH(QString, icon);
        QFETCH(QString, role);
        QFETCH(QString, header);
        QFETCH(QString, headerRole);
        QCOMPARE(StatusIndicatorModel::label(feeds, monochrome), (StatusIndicatorModel::Label{title, icon, role}));
        QCOMPARE(StatusIndicatorModel::header(feeds).title, header);
        QCOMPARE(StatusIndicatorModel::header(feeds).role, headerRole);
    }

    void indicatorPopover()
    {
        Monitored m;
        StatusIndicatorModel model(m.monitor.get());
        // The relative time is replaced with a fixed text so that the expected line does not
        // depend on when the test runs.
        model.setRelativeTime([](Timestamp) { return QStringLiteral("5 min. ago"); });
        QVERIFY(model.shown());
        QCOMPARE(model.note(), QStringLiteral("Checking service status…"));

        // All three providers were read and are fine, so the note lists their names and there is
        // nothing to group.
        m.show({feed(StatusProvider::claude), feed(StatusProvider::openai), feed(StatusProvider::xai)});
        QCOMPARE(model.note(), QStringLiteral("Claude · OpenAI · xAI"));
        QVERIFY(model.groups().isEmpty());

        StatusIncident linked = incident("new", false, {"Claude Code", "API"}, "Errors <b>now</b>");
        linked.url = QUrl(QStringLiteral("https://status.example/i/1"));
        linked.state = QStringLiteral("Investigating");
        linked.updatedAt = at(0);
        StatusIncident script = incident("script", false);
        // Links with schemes other than web ones keep their incident in the list but lose the
        // link, as the empty strings below show.
        script.url = QUrl(QStringLiteral("javascript:alert(1)"));
        StatusIncident local = incident("file", false);
        local.url = QUrl(QStringLiteral("file:///etc/passwd"));
        // Four incidents go in for Claude and three rows come out, because the resolved one is
        // dropped. OpenAI has nothing open and gets no group, which leaves two groups in feed
        // order.
        m.show({feed(StatusProvider::claude, {linked, incident("old", true), script, local}), feed(StatusProvider::openai),
                feed(StatusProvider::xai, {incident("x", false)})});
        QCOMPARE(model.note(), QString());
        const QVariantList groups = model.groups();
        QCOMPARE(groups.size(), 2);
        QCOMPARE(groups[0].toMap()["name"].toString(), QStringLiteral("Claude"));
        QCOMPARE(groups[1].toMap()["name"].toString(), QStringLiteral("xAI"));
        const QVariantList rows = groups[0].toMap()["incidents"].toList();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0].toMap()["title"].toString(), QStringLiteral("Errors <b>now</b>"));
        QCOMPARE(rows[0].toMap()["link"].toString(), QStringLiteral("https://status.example/i/1"));
        // The components are joined by commas, then state and time follow after a middle dot.
        // Parts that are not set leave no separator behind: the next incident has just its
        // component and reads "API".
        QCOMPARE(rows[0].toMap()["meta"].toString(), QStringLiteral("Claude Code, API · Investigating · 5 min. ago"));
        QCOMPARE(rows[1].toMap()["link"].toString(), QString());
        QCOMPARE(rows[2].toMap()["link"].toString(), QString());
        QCOMPARE(rows[1].toMap()["meta"].toString(), QStringLiteral("API"));
        // openLink() refuses these by itself, so the rule does not depend on the row having left
        // the link empty.
        QVERIFY(!model.openLink(QStringLiteral("javascript:alert(1)")));
        QVERIFY(!model.openLink(QStringLiteral("file:///etc/passwd")));

        // No provider monitored: nothing at all.
        m.monitor->setEnabledProviders({});
        QVERIFY(!model.shown());
        QVERIFY(!model.shownInChat());
    }

    void hoverOpens()
    {
        Monitored m;
        StatusIndicatorModel model(m.monitor.get());
        // Takes the place of real timers: each request is stored with its delay, and the test runs
        // the callbacks by hand in the order it wants.
        QList<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
        model.setScheduler([&](std::chrono::milliseconds delay, std::function<void()> run) {
            scheduled.append({delay, std::move(run)});
        });
        // Leaving before the delay passed: the stale timer opens nothing.
        model.setHovering(true);
        model.setHovering(false);
        // One entry after entering and leaving shows that leaving schedules nothing. The indexes
        // below count entries alone: 0 for the first, 1 and 2 for the two that follow.
        QCOMPARE(scheduled.size(), 1);
        QCOMPARE(scheduled[0].first, std::chrono::milliseconds(450));
        scheduled[0].second();
        QVERIFY(!model.popoverOpen());
        // Re-entering restarts it; only the newest timer counts.
        model.setHovering(true);
        model.setHovering(false);
        model.setHovering(true);
        // The pointer is over the button again at this moment, so checking the hover state alone
        // would open the popover too early. The callback of an earlier entry has to recognise that
        // it is out of date.
        scheduled[1].second();
        QVERIFY(!model.popoverOpen());
        scheduled[2].second();
        QVERIFY(model.popoverOpen());
        // Leaving never closes it; a click does.
        model.setHovering(false);
        QVERIFY(model.popoverOpen());
        model.toggle();
        QVERIFY(!model.popoverOpen());
    }

    // With the setting at everywhere the model does not matter. With home only, the chip appears
    // in a chat when the override is on and the provider of the chat's model has an open incident.
    void chatPlacement_data()
    {
        QTest::addColumn<StatusIndicatorVisibility>("visibility");
        QTest::addColumn<bool>("override");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("shown");
        const auto home = StatusIndicatorVisibility::homeOnly;
        QTest::newRow("everywhere") << StatusIndicatorVisibility::everywhere << false << "llama" << true;
        QTest::newRow("home only, incident at the chat's provider") << home << true << "claude-sonnet-4-6" << true;
        QTest::newRow("home only, override off") << home << false << "claude-sonnet-4-6" << false;
        QTest::newRow("home only, provider fine") << home << true << "gpt-5.5" << false;
        // There is no xAI feed in this test. A provider that was not read is not treated as having
        // an incident, so the chip stays away.
        QTest::newRow("home only, provider never read") << home << true << "grok-build" << false;
        QTest::newRow("home only, unknown model") << home << true << "llama" << false;
    }
    void chatPlacement()
    {
        QFETCH(StatusIndicatorVisibility, visibility);
        QFETCH(bool, override);
        QFETCH(QString, model);
        QFETCH(bool, shown);
        const QList<StatusFeed> feeds{feed(StatusProvider::claude, {incident("a", false)}), feed(StatusProvider::openai)};
        QCOMPARE(StatusIndicatorModel::showsInChat(visibility, override, feeds, model), shown);
    }

    void failoverPlan_data()
    {
        QTest::addColumn<QList<StatusFeed>>("feeds");
        QTest::addColumn<std::optional<QString>>("defaultModel");
        QTest::addColumn<QString>("alternative"); // "": no plan
        QTest::addColumn<QString>("key");
        // Two open incidents, given in the order b2, a1, and a resolved one. The expected key
        // "claude|a1,b2" is sorted and leaves out z, so it stays the same when a feed merely lists
        // its incidents in another order.
        const auto claudeDown = feed(StatusProvider::claude, {incident("b2", false), incident("a1", false), incident("z", true)});
        // Without a default model the plan works from a fallback, which failoverPlan() checks as
        // the plan's original.
        QTest::newRow("no default takes the fallback") << QList{claudeDown} << std::optional<QString>()
                                                       << QStringLiteral("gpt-5.5") << QStringLiteral("claude|a1,b2");
        // The alternative depends on the model: Sonnet leads to gpt-5.4, Opus to gpt-5.5. OpenAI
        // has no feed here, and that does not rule it out; only a known open incident does, as the
        // next row shows.
        QTest::newRow("alternative's provider not monitored") << QList{claudeDown}
                                                              << std::optional<QString>("claude-sonnet-4-6")
                                                              << QStringLiteral("gpt-5.4") << QStringLiteral("claude|a1,b2");
        QTest::newRow("both down") << QList{claudeDown, feed(StatusProvider::openai, {incident("o", false)})}
                                   << std::optional<QString>("claude-opus-4-8") << QString() << QString();
        // The one OpenAI incident is resolved, so the provider counts as fine and the offer
        // stands.
        QTest::newRow("alternative's provider fine") << QList{claudeDown, feed(StatusProvider::openai, {incident("o", true)})}
                                                     << std::optional<QString>("claude-opus-4-8")
                                                     << QStringLiteral("gpt-5.5") << QStringLiteral("claude|a1,b2");
        QTest::newRow("grok has no alternative") << QList{feed(StatusProvider::xai, {incident("x", false)})}
                                                 << std::optional<QString>("grok-build") << QString() << QString();
        QTest::newRow("default's provider fine") << QList{feed(StatusProvider::claude, {incident("a", true)})}
                                                 << std::optional<QString>("claude-opus-4-8") << QString() << QString();
        QTest::newRow("no feeds") << QList<StatusFeed>{} << std::optional<QString>("claude-opus-4-8") << QString()
                                  << QString();
        QTest::newRow("unknown model") << QList{claudeDown} << std::optional<QString>("llama") << QString() << QString();
    }
    void failoverPlan()
    {
        QFETCH(QList<StatusFeed>, feeds);
        QFETCH(std::optional<QString>, defaultModel);
        QFETCH(QString, alternative);
        QFETCH(QString, key);
        const auto plan = FailoverBannerModel::plan(feeds, std::nullopt, defaultModel);
        // An empty alternative in the table means that no plan may exist, so the two must agree
        // before the plan's fields are looked at.
        QCOMPARE(plan.has_value(), !alternative.isEmpty());
        if (plan) {
            QCOMPARE(plan->alternative, alternative);
            QCOMPARE(plan->key, key);
            // With no default set, the original must be the fallback model, so that switching back
            // has a definite target.
            QCOMPARE(plan->original, defaultModel.value_or(QStringLiteral("claude-opus-4-8[1m]")));
        }
        // An engaged switch never offers another.
        QVERIFY(!FailoverBannerModel::plan(feeds, ModelFailover{"a", "b"}, defaultModel));
    }

    // Offer, dismissal per incident set, switch and switch back, through the real store.
    void failoverBanner()
    {
        Monitored m;
        ShellStoreFixture f(m.monitor);
        f.store->setDefaultModel(QStringLiteral("claude-opus-4-8"));
        FailoverBannerModel banner(*f.store, m.monitor.get());
        QCOMPARE(banner.mode(), QStringLiteral("none"));

        const StatusIncident first = incident("i1", false, {"Claude Code", "API"}, "Elevated errors");
        // Two open incidents. The message below quotes the first in the feed and, of its two
        // components, the first: "Claude Code: Elevated errors".
        m.show({feed(StatusProvider::claude, {first, incident("i0", false, {"Models"}, "Older")})});
        QCOMPARE(banner.mode(), QStringLiteral("offer"));
        QCOMPARE(banner.role(), QStringLiteral("attention"));
        QCOMPARE(banner.message(), QStringLiteral("Claude is reporting an incident (Claude Code: Elevated errors). Switch "
                                                  "the default model to GPT-5.5 on OpenAI until it recovers?"));
        QCOMPARE(banner.actionTitle(), QStringLiteral("Switch to GPT-5.5"));

        banner.dismiss();
        QCOMPARE(banner.mode(), QStringLiteral("none"));
        // The same incidents are read again. The dismissal belongs to the set and outlasts the
        // refresh.
        m.show({feed(StatusProvider::claude, {first, incident("i0", false, {"Models"}, "Older")})});
        QCOMPARE(banner.mode(), QStringLiteral("none"));
        // A further incident is a new situation.
        m.show({feed(StatusProvider::claude, {incident("i2", false, {}, "Logins fail"), first})});
        QCOMPARE(banner.mode(), QStringLiteral("offer"));
        // This incident has no components, so the provider's name takes their place before the
        // colon.
        QVERIFY(banner.message().contains(QStringLiteral("(Claude: Logins fail)")));

        banner.accept();
        // The switch goes through the store's default model, and the banner derives its engaged
        // mode from there.
        QCOMPARE(f.store->defaultModel(), std::optional<QString>("gpt-5.5"));
        QCOMPARE(banner.mode(), QStringLiteral("engaged"));
        QCOMPARE(banner.role(), QStringLiteral("accent"));
        QCOMPARE(banner.message(), QStringLiteral("Defaulting to GPT-5.5 while Claude recovers — new chats will switch "
                                                  "back to Opus 4.8 automatically once the incident is resolved."));
        QCOMPARE(banner.actionTitle(), QStringLiteral("Switch back now"));
        banner.switchBack();
        QCOMPARE(f.store->defaultModel(), std::optional<QString>("claude-opus-4-8"));
        // The incidents are still open, so the offer comes back as soon as the switch is undone.
        // Switching back does not count as a dismissal.
        QCOMPARE(banner.mode(), QStringLiteral("offer"));

        // The store's merge ends it by itself once the incidents are resolved.
        banner.accept();
        // Nobody calls switchBack() this time: once a refresh brings both incidents as resolved,
        // the store restores the earlier default.
        m.show({feed(StatusProvider::claude, {incident("i2", true), incident("i1", true)})});
        QCOMPARE(f.store->defaultModel(), std::optional<QString>("claude-opus-4-8"));
        QCOMPARE(banner.mode(), QStringLiteral("none"));

        // The notice names "the provider" for a model of none.
        QCOMPARE(FailoverBannerModel::engagedMessage({QStringLiteral("llama"), QStringLiteral("gpt-5.5")}),
                 QStringLiteral("Defaulting to GPT-5.5 while the provider recovers — new chats will switch back to "
                                "%1 automatically once the incident is resolved.")
                     .arg(ModelCatalog::displayName(QStringLiteral("llama"))));
    }

    // Durations are cut off, not rounded, and show at most two units. 3599 seconds give "59m";
    // 90061 seconds are one day, one hour and 61 seconds and give "1d 1h" with the rest dropped.
    void quotaFormat_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("59 s") << 59.9 << "<1m";
        QTest::newRow("60 s") << 60.0 << "1m";
        QTest::newRow("59 min") << 3599.0 << "59m";
        QTest::newRow("1 h") << 3600.0 << "1h 0m";
        // 7500 = 2 * 3600 + 300, hence 2 hours and 5 minutes. The same span is used for resets
        // elsewhere in these tests.
        QTest::newRow("2h 5m") << 7500.0 << "2h 5m";
        QTest::newRow("1d 1h") << 90061.0 << "1d 1h";
        QTest::newRow("3d 4h") << 273600.0 << "3d 4h";
        // Too large for a 64-bit count of seconds. Converting such a double to an integer is
        // undefined in C++, so the range has to be checked first; the same goes for NaN.
        QTest::newRow("beyond 64 bits") << 1e300 << "unknown";
        QTest::newRow("not a number") << std::nan("") << "unknown";
    }

    // A figure no 64-bit whole number holds shows as unknown, never as a wrapped number.
    void quotaPercentRange_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        // Doubles of this size are 1024 apart, so this is 2^63 - 1024, the last one that fits. The
        // next double is 2^63 itself, one more than the largest signed 64-bit value.
        QTest::newRow("largest whole double below 2^63") << 9223372036854774784.0 << "9223372036854774784%";
        QTest::newRow("2^63") << 9223372036854775808.0 << "unknown";
        QTest::newRow("far beyond") << 1e30 << "unknown";
        // The range is not symmetric: -2^63 is a valid 64-bit value and must still be printed.
        QTest::newRow("-2^63") << -9223372036854775808.0 << "-9223372036854775808%";
        QTest::newRow("below -2^63") << -1e19 << "unknown";
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "unknown";
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "unknown";
    }
    void quotaPercentRange()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(QuotaFormat::percent(value), text);
    }
    void quotaFormat()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(QuotaFormat::duration(seconds), text);
    }

    void quotaWords()
    {
        // Halves are rounded away from zero: 42.5 gives 43, where rounding to even would give 42,
        // and -0.5 gives -1. Values above 100 are not capped in the text.
        QCOMPARE(QuotaFormat::percent(42.5), QStringLiteral("43%"));
        QCOMPARE(QuotaFormat::percent(74.6), QStringLiteral("75%"));
        QCOMPARE(QuotaFormat::percent(104.2), QStringLiteral("104%"));
        QCOMPARE(QuotaFormat::percent(-0.5), QStringLiteral("-1%"));
        // Columns: status, word, gauge symbol, role. The match is case-sensitive: "Rejected" is
        // not recognised, so it is shown as it came, with the neutral gauge and role. A missing
        // status reads "unknown".
        const QList<std::tuple<std::optional<QString>, QString, QString, QString>> statuses{
            {std::nullopt, "unknown", "gauge.with.dots.needle.33percent", "secondary"},
            {QStringLiteral("rejected"), "limit reached", "gauge.with.dots.needle.100percent", "danger"},
            {QStringLiteral("allowed_warning"), "running low", "gauge.with.dots.needle.67percent", "attention"},
            {QStringLiteral("allowed"), "OK", "gauge.with.dots.needle.33percent", "secondary"},
            {QStringLiteral("Rejected"), "Rejected", "gauge.with.dots.needle.33percent", "secondary"},
        };
        for (const auto &[status, word, gauge, role] : statuses) {
            QCOMPARE(QuotaFormat::statusLabel(status), word);
            QCOMPARE(QuotaFormat::gauge(status), gauge);
            QCOMPARE(QuotaFormat::statusRole(status), role);
        }
        // The limits belong to the higher level: 75 is already attention and 90 already danger,
        // while 74.99 and 89.99 stay below.
        QCOMPARE(QuotaFormat::levelRole(74.99), QStringLiteral("accent"));
        QCOMPARE(QuotaFormat::levelRole(75), QStringLiteral("attention"));
        QCOMPARE(QuotaFormat::levelRole(89.99), QStringLiteral("attention"));
        QCOMPARE(QuotaFormat::levelRole(90), QStringLiteral("danger"));
        // A bar differs from the text only at the calm level, where it has a role of its own
        // instead of accent.
        QCOMPARE(QuotaFormat::barRole(0), QStringLiteral("usageBar"));
        QCOMPARE(QuotaFormat::barRole(120), QStringLiteral("danger"));
    }

    // The present is at(0) in all rows. The metrics come in a fixed order: context, five-hour,
    // weekly. The rate limit status takes part only when the usage holds no windows.
    void quotaMetrics_data()
    {
        QTest::addColumn<std::optional<SubscriptionUsage>>("usage");
        QTest::addColumn<std::optional<RateLimit>>("rateLimit");
        QTest::addColumn<std::optional<QuotaContext>>("context");
        QTest::addColumn<bool>("monochrome");
        QTest::addColumn<QList<QuotaMetric>>("metrics");
        QTest::addColumn<QString>("help");
        using M = QuotaMetric;
        const auto none = std::optional<SubscriptionUsage>();
        const auto noLimit = std::optional<RateLimit>();
        const auto noContext = std::optional<QuotaContext>();
        QTest::newRow("nothing known") << none << noLimit << noContext << false << QList<M>{} << QString();
        // A window of 0 tokens must not lead to a division by zero; it reads as 0 percent, while
        // the help text keeps the real numbers.
        QTest::newRow("context window 0") << none << noLimit << std::optional(QuotaContext{500, 0}) << false
                                          << QList{M{"context", "doc.text", "0%", "accent"}}
                                          << "Context window: 0% (500 / 0 tokens)";
        // 250,000 of 200,000 would be 125 percent. The figure is capped at 100, and the token
        // counts in the help text are not.
        QTest::newRow("context over the window") << none << noLimit << std::optional(QuotaContext{250000, 200000}) << false
                                                 << QList{M{"context", "doc.text", "100%", "danger"}}
                                                 << "Context window: 100% (250,000 / 200,000 tokens)";
        // 746 of 1,000 is 74.6 percent. The text rounds to 75, but the role is chosen from 74.6
        // and stays accent, one step below attention.
        QTest::newRow("colour follows the unrounded value")
            << none << noLimit << std::optional(QuotaContext{746, 1000}) << false
            << QList{M{"context", "doc.text", "75%", "accent"}} << "Context window: 75% (746 / 1,000 tokens)";
        // The five-hour window was at 80 percent, but its reset passed a second ago, so it counts
        // as 0. Weekly rounds 91.2 to 91 and is danger. Opus appears in the help text alone, and
        // the rejected rate limit is ignored because usage windows exist.
        QTest::newRow("windows, reset passed and coming")
            << std::optional(usage(UsageWindow{80, at(-1)}, UsageWindow{91.2, at(7500)}, UsageWindow{5, std::nullopt}))
            << std::optional(limit(QStringLiteral("rejected"))) << std::optional(QuotaContext{84000, 200000}) << false
            << QList{M{"context", "doc.text", "42%", "accent"}, M{"fiveHour", "clock", "0%", "accent"},
                     M{"weekly", "calendar", "91%", "danger"}}
            << "Context window: 42% (84,000 / 200,000 tokens)\nClaude subscription usage\n  5-hour: 0% used · "
               "resetting…\n  Weekly: 91% used · resets in 2h 5m\n  Weekly · Opus: 5% used";
        // The reset moment itself already counts as passed.
        QTest::newRow("reset exactly now reads 0") << std::optional(usage(UsageWindow{50, at(0)}, std::nullopt)) << noLimit
                                                   << noContext << false << QList{M{"fiveHour", "clock", "0%", "accent"}}
                                                   << "Claude subscription usage\n  5-hour: 0% used · resetting…";
        // Opus and Sonnet windows give no metric of their own, yet they do count as usage: the
        // rejected rate limit is not shown in their place.
        QTest::newRow("only opus and sonnet") << std::optional(usage(std::nullopt, std::nullopt, UsageWindow{30, std::nullopt},
                                                                     UsageWindow{40, std::nullopt}))
                                              << std::optional(limit(QStringLiteral("rejected"))) << noContext << false
                                              << QList<M>{} << QString();
        QTest::newRow("only opus and sonnet with a context")
            << std::optional(usage(std::nullopt, std::nullopt, UsageWindow{30, std::nullopt}, UsageWindow{40, std::nullopt}))
            << noLimit << std::optional(QuotaContext{1, 4}) << false << QList{M{"context", "doc.text", "25%", "accent"}}
            << "Context window: 25% (1 / 4 tokens)\nClaude subscription usage\n  Weekly · Opus: 30% used\n  Weekly · "
               "Sonnet: 40% used";
        // This usage was read but holds no windows, so the rate limit status steps in. Its reset
        // is 3600 seconds ahead.
        QTest::newRow("usage without windows falls back to the rate limit")
            << std::optional(SubscriptionUsage{}) << std::optional(limit(QStringLiteral("allowed_warning"), at(3600)))
            << noContext << false
            << QList{M{"status", "gauge.with.dots.needle.67percent", "running low", "attention"}}
            << "Usage quota: running low · resets in 1h 0m";
        // A rate limit whose reset has passed loses the time from the help text but keeps its
        // status word.
        QTest::newRow("rate limit reset passed") << none << std::optional(limit(std::nullopt, at(-5))) << noContext << false
                                                 << QList{M{"status", "gauge.with.dots.needle.33percent", "unknown", "secondary"}}
                                                 << "Usage quota: unknown";
        // At 95 percent the role would be danger; in monochrome it is secondary, and just the role
        // changes.
        QTest::newRow("monochrome keeps text and order")
            << std::optional(usage(UsageWindow{95, std::nullopt}, UsageWindow{80, std::nullopt})) << noLimit
            << std::optional(QuotaContext{0, 10}) << true
            << QList{M{"context", "doc.text", "0%", "secondary"}, M{"fiveHour", "clock", "95%", "secondary"},
                     M{"weekly", "calendar", "80%", "secondary"}}
            << "Context window: 0% (0 / 10 tokens)\nClaude subscription usage\n  5-hour: 95% used\n  Weekly: 80% used";
    }
    void quotaMetrics()
    {
        QFETCH(std::optional<SubscriptionUsage>, usage);
        QFETCH(std::optional<RateLimit>, rateLimit);
        QFETCH(std::optional<QuotaContext>, context);
        QFETCH(bool, monochrome);
        QFETCH(QList<QuotaMetric>, metrics);
        QFETCH(QString, help);
        QCOMPARE(QuotaModel::metrics(usage, rateLimit, context, at(0), monochrome), metrics);
        // Rows without metrics leave their help column unchecked. The locale is fixed so that the
        // thousands separators do not depend on the machine.
        if (!metrics.isEmpty())
            QCOMPARE(QuotaModel::helpText(usage, rateLimit, context, at(0), QLocale(QLocale::English, QLocale::UnitedStates)),
                     help);
    }

    void quotaCardRows()
    {
        // The weekly row keeps "120%" as its text while the fill of the bar stops at 1.0. The Opus
        // window gets no row, and a window without a reset time has an empty reset text.
        const SubscriptionUsage u = usage(UsageWindow{0, at(59)}, UsageWindow{120, std::nullopt},
                                          UsageWindow{99, std::nullopt});
        const QList<QuotaCardRow> rows = QuotaModel::cardRows(u, at(0));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0], (QuotaCardRow{"fiveHour", "5-hour limit", "clock", "0%", 0.0, "usageBar", "resets in <1m"}));
        QCOMPARE(rows[1], (QuotaCardRow{"weekly", "Weekly limit", "calendar", "120%", 1.0, "danger", QString()}));
        // The same usage seen 59 seconds later: the reset time has now been reached.
        QCOMPARE(QuotaModel::cardRows(u, at(59))[0].resetText, QStringLiteral("resetting…"));
        QVERIFY(QuotaModel::cardRows(usage(std::nullopt, std::nullopt, UsageWindow{5, std::nullopt}), at(0)).isEmpty());
    }

    // The model over the store: the usage of the monitor, the store's rate limit, and the tick.
    void quotaModelTicks()
    {
        auto usageNow = std::make_shared<SubscriptionUsage>(usage(UsageWindow{60, at(30)}, std::nullopt));
        ProviderStatusMonitor::Sources sources;
        sources.fetchFeed = [](StatusProvider) -> QCoro::Task<StatusFeed> { co_return StatusFeed{}; };
        sources.fetchUsage = [usageNow]() -> QCoro::Task<SubscriptionUsage> { co_return *usageNow; };
        auto monitor = std::make_shared<ProviderStatusMonitor>(std::move(sources));
        ShellStoreFixture f(monitor);
        // The model asks this shared clock for the time, so the test moves time forward by writing
        // to it.
        auto clock = std::make_shared<Timestamp>(at(0));
        QuotaModel model(*f.store, monitor.get(), [clock] { return *clock; });
        QCOMPARE(model.cardBody(), QStringLiteral("waiting"));
        QCOMPARE(model.helpTextValue(), QStringLiteral("Checking Claude subscription usage…"));
        QCoro::waitFor(monitor->refreshSubscriptionUsage(0));
        QCOMPARE(model.cardBody(), QStringLiteral("windows"));
        QCOMPARE(model.metricsValue().value(0).toMap()["text"].toString(), QStringLiteral("60%"));
        QSignalSpy changed(&model, &QuotaModel::changed);
        *clock = at(30);
        // Time has moved to the reset, but the figures are kept from the last update. Without a
        // tick or a new reading they stay at 60 percent.
        QCOMPARE(model.metricsValue().value(0).toMap()["text"].toString(), QStringLiteral("60%"));
        // The tick works the figures out again. The reset at(30) is now due, so 60 becomes 0, and
        // that is announced exactly once.
        model.tick();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(model.metricsValue().value(0).toMap()["text"].toString(), QStringLiteral("0%"));
        QCOMPARE(model.cardRowsValue().value(0).toMap()["resetText"].toString(), QStringLiteral("resetting…"));
        model.setContextUsage(QVariantMap{{"usedTokens", 10}, {"windowTokens", 40}});
        // 10 of 40 tokens. The context figure comes first in the list, which pushes the five-hour
        // figure from index 0.
        QCOMPARE(model.metricsValue().value(0).toMap()["text"].toString(), QStringLiteral("25%"));
    }

    // The read-out's figures are announced only when what they show changed: a context usage
    // whose rounded percent stays the same rebuilds the help text, not the figures.
    void quotaMetricsAnnouncedWhenShownChanges_data()
    {
        QTest::addColumn<QVariant>("next");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<QString>("text");
        const auto usage = [](qint64 used, qint64 window) {
            return QVariant(QVariantMap{{"usedTokens", used}, {"windowTokens", window}});
        };
        // The starting point is 10,000 of 40,000 tokens, 25 percent. The next row gives 25.025
        // percent, which still shows as 25 and must not be announced. 10,000 of 100,000 is 10
        // percent, a change although the used tokens are the same.
        QTest::newRow("same figures") << usage(10000, 40000) << false << "25%";
        QTest::newRow("more tokens, same percent") << usage(10010, 40000) << false << "25%";
        QTest::newRow("percent moves") << usage(20000, 40000) << true << "50%";
        QTest::newRow("window grows") << usage(10000, 100000) << true << "10%";
        QTest::newRow("context gone") << QVariant() << true << QString();
    }
    void quotaMetricsAnnouncedWhenShownChanges()
    {
        QFETCH(QVariant, next);
        QFETCH(bool, announced);
        QFETCH(QString, text);
        ShellStoreFixture f(nullptr);
        // The monitor may be null; the model then works from the store and the context usage
        // alone.
        QuotaModel model(*f.store, nullptr, [] { return at(0); });
        model.setContextUsage(QVariantMap{{"usedTokens", 10000}, {"windowTokens", 40000}});
        QCOMPARE(model.metricsValue().value(0).toMap()["text"].toString(), QStringLiteral("25%"));
        // The spy is set up after the first usage, so it counts just the change under test.
        QSignalSpy metricsChanged(&model, &QuotaModel::metricsChanged);
        model.setContextUsage(next);
        QCOMPARE(metricsChanged.size(), announced ? 1 : 0);
        // Once the context is gone the list is empty, and value(0) then gives an invalid QVariant
        // whose text is empty, which matches the table.
        QCOMPARE(model.metricsValue().value(0).toMap()["text"].toString(), text);
        // A tick at an unchanged time must not announce the figures again.
        model.tick();
        QCOMPARE(metricsChanged.size(), announced ? 1 : 0);
    }

    void buildInfo_data()
    {
        QTest::addColumn<QString>("commit");
        QTest::addColumn<std::optional<QString>>("buildNumber");
        QTest::addColumn<QString>("label");
        // "unknown" stands for a missing commit. The label takes the commit first, then the build
        // number, then "local"; an empty build number counts as none.
        QTest::newRow("commit wins over the build number") << "a1b2c3d" << std::optional<QString>("412") << "a1b2c3d";
        QTest::newRow("unknown falls back to the build number") << "unknown" << std::optional<QString>("412") << "412";
        QTest::newRow("unknown, empty build number") << "unknown" << std::optional<QString>("") << "local";
        QTest::newRow("unknown, no build number") << "unknown" << std::optional<QString>() << "local";
    }
    void buildInfo()
    {
        QFETCH(QString, commit);
        QFETCH(std::optional<QString>, buildNumber);
        QFETCH(QString, label);
        QCOMPARE(BuildStamp::make(BuildChannel::beta, commit, buildNumber, std::nullopt).buildLabel, label);
    }

    void buildBanner_data()
    {
        // The tooltip leaves out a version that is missing or empty without a gap: "Engineering
        // Beta — commit abc" against "Local Development Build — 0.1 commit abc".
        QTest::addColumn<BuildChannel>("channel");
        QTest::addColumn<std::optional<QString>>("version");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("local with version") << BuildChannel::local << std::optional<QString>("0.1") << true
                                            << "Local Development Build"
                                            << "Local Development Build — 0.1 commit abc. Not a release build.";
        QTest::newRow("beta without version") << BuildChannel::beta << std::optional<QString>() << true
                                              << "Engineering Beta"
                                              << "Engineering Beta — commit abc. Not a release build.";
        QTest::newRow("rc") << BuildChannel::releaseCandidate << std::optional<QString>("") << true << "Release Candidate"
                            << "Release Candidate — commit abc. Not a release build.";
        QTest::newRow("release takes no space") << BuildChannel::release << std::optional<QString>("1.0") << false
                                                << QString() << QString();
    }
    void buildBanner()
    {
        QFETCH(BuildChannel, channel);
        QFETCH(std::optional<QString>, version);
        QFETCH(bool, shown);
        QFETCH(QString, title);
        QFETCH(QString, tooltip);
        BuildBannerModel banner(BuildStamp::make(channel, QStringLiteral("abc"), std::nullopt, version));
        QCOMPARE(banner.shown(), shown);
        QCOMPARE(banner.title(), title);
        // A release shows no banner, so its tooltip is left unchecked; the title must still be
        // empty.
        if (shown)
            QCOMPARE(banner.tooltip(), tooltip);
        QCOMPARE(BuildStamp::channelNamed(QStringLiteral("rc")), BuildChannel::releaseCandidate);
        // A channel name that is not recognised becomes local, so such a build still shows the
        // strip and does not pass as a release.
        QCOMPARE(BuildStamp::channelNamed(QStringLiteral("nightly")), BuildChannel::local);
    }
};

QTEST_MAIN(TestStatusViews)
#include "tst_statusviews.moc"

// The update driver against a fake update framework: construction, every callback of an update
// cycle from both surfaces, and what the shipped, unconfigured application does.
#include "Updates/AppUpdater.h"

#include <QtCore/QCoreApplication>
#include <QtTest/QtTest>

using namespace kelvane;

using Sidebar = AppUpdater::SidebarState;
using Manual = AppUpdater::ManualState;
using SK = Sidebar::Kind;
using MK = Manual::Kind;

// Lets the two states travel through QVariant as test data columns. The macro has to stand at
// global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(AppUpdater::SidebarState)
Q_DECLARE_METATYPE(AppUpdater::ManualState)

namespace {

// An updater whose start result and availability are set by the test, and which counts the checks
// asked of it.
struct FakeUpdater final : Updater
{
    bool startFails = false;
    bool canCheck = true;
    int checks = 0;
    std::function<void(bool)> observer;

    bool start(QString *error) override
    {
        // The message is written only on failure and only if the caller passed somewhere to put
        // it.
        if (startFails && error)
            *error = QStringLiteral("no feed signature");
        return !startFails;
    }
    void observeCanCheckForUpdates(std::function<void(bool)> onValue) override
    {
        // Keeps the callback and calls it at once with the current value; a test can later call
        // observer itself to play a change.
        observer = std::move(onValue);
        observer(canCheck);
    }
    void checkForUpdates() override { ++checks; }
};

// Hands out one FakeUpdater and remembers it. The test must set feed and startFails before it
// constructs the AppUpdater, since both are used while the updater is being made.
struct FakeFramework final : UpdateFramework
{
    std::optional<QString> feed = QStringLiteral("https://updates.example/appcast.xml");
    bool startFails = false;
    FakeUpdater *made = nullptr;
    UpdateUserDriver *driver = nullptr;

    std::optional<QString> feedAddress() const override { return feed; }
    std::unique_ptr<Updater> makeUpdater(UpdateUserDriver *userDriver) override
    {
        driver = userDriver;
        auto updater = std::make_unique<FakeUpdater>();
        updater->startFails = startFails;
        // Taken before ownership moves to the caller. The pointer is good only as long as the
        // caller keeps the updater, so after a failed start the tests compare it with null and do
        // not follow it.
        made = updater.get();
        return updater;
    }
};

// Every answer the driver gave, in order.
struct Answers
{
    // The functions handed out by reply() and ack() capture this object's address, so they may be
    // called only while it is alive.
    QList<UpdateChoice> choices;
    int acks = 0;
    UpdateUserDriver::ChoiceReply reply()
    {
        return [this](UpdateChoice choice) { choices << choice; };
    }
    UpdateUserDriver::Ack ack()
    {
        return [this] { ++acks; };
    }
};

// Runs what is waiting in the event loop. Acknowledgements and changes of availability arrive that
// way, so a test can check the state both before and after delivery.
void settle()
{
    QCoreApplication::processEvents();
}

} // namespace

class TestAppUpdater final : public QObject
{
    Q_OBJECT

private slots:
    void construction_data()
    {
        QTest::addColumn<bool>("framework");
        QTest::addColumn<bool>("feed");
        QTest::addColumn<bool>("startFails");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<bool>("hasUpdater");
        QTest::addColumn<bool>("canCheck");
        QTest::newRow("shipped: no framework") << false << false << false << false << false << false;
        // Without a feed address no updater is requested, and the result equals having no
        // framework.
        QTest::newRow("framework without a feed") << true << false << false << false << false << false;
        // A failed start still counts as configured, because framework and feed are there; only
        // the updater is missing.
        QTest::newRow("start fails") << true << true << true << true << false << false;
        QTest::newRow("started") << true << true << false << true << true << true;
    }
    void construction()
    {
        QFETCH(bool, framework);
        QFETCH(bool, feed);
        QFETCH(bool, startFails);
        QFETCH(bool, configured);
        QFETCH(bool, hasUpdater);
        QFETCH(bool, canCheck);
        FakeFramework fake;
        if (!feed)
            fake.feed.reset();
        fake.startFails = startFails;
        // A null framework is a valid argument and stands for the application without update
        // support.
        AppUpdater updater(framework ? &fake : nullptr);
        // Needed before reading canCheckForUpdates, whose first value is delivered through the
        // event loop.
        settle();
        QCOMPARE(updater.isConfigured(), configured);
        QCOMPARE(updater.hasUpdater(), hasUpdater);
        QCOMPARE(updater.canCheckForUpdates(), canCheck);
        // The framework is asked for an updater exactly when it has a feed, even if the start then
        // fails.
        QCOMPARE(fake.made != nullptr, configured);
        QCOMPARE(updater.sidebar(), Sidebar{});
        QCOMPARE(updater.manual(), Manual{});
        QCOMPARE(updater.bannerForm(), QStringLiteral("none"));
        // A check without an updater is dropped.
        updater.checkForUpdates();
        // made is followed only in the started case; in the other rows it is null or may point to
        // an updater that was dropped.
        if (hasUpdater)
            QCOMPARE(fake.made->checks, 1);
    }

    void canCheckFollowsTheUpdater()
    {
        FakeFramework fake;
        AppUpdater updater(&fake);
        settle();
        // The spy is set up after settle(), so the initial change to true is not in its count.
        QSignalSpy changed(&updater, &AppUpdater::canCheckForUpdatesChanged);
        fake.made->observer(false);
        QVERIFY(updater.canCheckForUpdates()); // delivered through the event loop
        settle();
        QVERIFY(!updater.canCheckForUpdates());
        QCOMPARE(changed.size(), 1);
    }

    // Covers the callbacks that arrive while no installation is running: some are answered within
    // the call, others change nothing, and one acknowledgement waits for the event loop.
    void answersAtOnce()
    {
        FakeFramework fake;
        AppUpdater updater(&fake);
        std::optional<std::pair<bool, bool>> permission;
        updater.showUpdatePermissionRequest([&](bool automatic, bool profile) { permission = {automatic, profile}; });
        // Answered before the call returns, with automatic checks on and the profile off.
        QCOMPARE(permission, (std::optional<std::pair<bool, bool>>{{true, false}}));

        Answers answers;
        // Ready to install is answered install even with no installation started, and
        // touches the sidebar only when it is the active surface.
        updater.showReadyToInstallAndRelaunch(answers.reply());
        QCOMPARE(answers.choices, QList{UpdateChoice::install});
        QCOMPARE(updater.sidebar(), Sidebar{});
        updater.showUpdateReleaseNotes(QStringLiteral("<h1>notes</h1>"));
        updater.showUpdateReleaseNotesFailedToDownload(QStringLiteral("offline"));
        updater.showInstallingUpdate(false, [] {});
        QCOMPARE(updater.sidebar(), Sidebar{});
        QCOMPARE(updater.manual(), Manual{});
        updater.showUpdateInstalledAndRelaunched(true, answers.ack());
        // Unlike the replies above, the acknowledgement is not given inside the call; it comes
        // once, after events are processed.
        QCOMPARE(answers.acks, 0);
        settle();
        QCOMPARE(answers.acks, 1);
    }

    void found_data()
    {
        QTest::addColumn<bool>("userInitiated");
        QTest::addColumn<bool>("informationOnly");
        QTest::addColumn<Sidebar>("sidebar");
        QTest::addColumn<Manual>("manual");
        QTest::addColumn<QList<UpdateChoice>>("answered");
        // The test opens with a user's check, so the settings state is already checking. A
        // background find goes to the sidebar and leaves that state as it is.
        QTest::newRow("background find") << false << false << Sidebar{SK::available, "2.0", 0}
                                         << Manual{MK::checking, {}, 0, {}} << QList<UpdateChoice>{};
        // A find for the user goes to the settings window, and no reply is given until someone
        // installs.
        QTest::newRow("user find") << true << false << Sidebar{} << Manual{MK::found, "2.0", 0, {}}
                                   << QList<UpdateChoice>{};
        // An update that only carries information cannot be installed, so it is dismissed at once
        // and never offered.
        QTest::newRow("information only in the background") << false << true << Sidebar{}
                                                            << Manual{MK::checking, {}, 0, {}}
                                                            << QList{UpdateChoice::dismiss};
        // The user's own check ends with this find, so the settings state goes back to idle
        // instead of staying at checking.
        QTest::newRow("information only for the user") << true << true << Sidebar{} << Manual{}
                                                       << QList{UpdateChoice::dismiss};
    }
    void found()
    {
        QFETCH(bool, userInitiated);
        QFETCH(bool, informationOnly);
        QFETCH(Sidebar, sidebar);
        QFETCH(Manual, manual);
        QFETCH(QList<UpdateChoice>, answered);
        FakeFramework fake;
        AppUpdater updater(&fake);
        // Puts the settings state at checking, which makes it visible whether a find touches it.
        updater.showUserInitiatedUpdateCheck([] {});
        QCOMPARE(updater.manual(), (Manual{MK::checking, {}, 0, {}}));
        Answers answers;
        updater.showUpdateFound({QStringLiteral("2.0"), informationOnly}, userInitiated, answers.reply());
        QCOMPARE(updater.sidebar(), sidebar);
        QCOMPARE(updater.manual(), manual);
        QCOMPARE(answers.choices, answered);
    }

    // A background find installed from the banner: the whole cycle.
    void sidebarCycle()
    {
        FakeFramework fake;
        AppUpdater updater(&fake);
        // Two recorders, so that the test can tell which of the two finds was answered.
        Answers first, second;
        updater.showUpdateFound({QStringLiteral("1.9"), false}, false, first.reply());
        // A second find replaces the stored reply; the first is never answered.
        updater.showUpdateFound({QStringLiteral("2.0"), false}, false, second.reply());
        QCOMPARE(updater.bannerForm(), QStringLiteral("available"));
        QCOMPARE(updater.bannerTitle(), QStringLiteral("Update available"));
        QCOMPARE(updater.bannerDetail(), QStringLiteral("Version 2.0 — click to update"));
        // No user-found update: the settings window's install does nothing.
        updater.installManualUpdate();
        QVERIFY(second.choices.isEmpty());

        // Uses up the stored reply and makes the sidebar the active surface; the progress that
        // follows is shown there.
        updater.installSidebarUpdate();
        QVERIFY(first.choices.isEmpty());
        QCOMPARE(second.choices, QList{UpdateChoice::install});
        QCOMPARE(updater.sidebar(), (Sidebar{SK::downloading, {}, 0}));
        QCOMPARE(updater.bannerTitle(), QStringLiteral("Updating…"));
        // Installing again has nothing to answer.
        updater.installSidebarUpdate();
        QCOMPARE(second.choices.size(), 1);

        updater.showDownloadInitiated([] {});
        updater.showDownloadDidReceiveExpectedContentLength(1000);
        updater.showDownloadDidReceiveData(250);
        // 250 of 1000 bytes.
        QCOMPARE(updater.sidebar().fraction, 0.25);
        updater.showDownloadDidReceiveData(500);
        // Sizes are pieces that add up, not totals: 250 + 500 = 750 of 1000.
        QCOMPARE(updater.sidebar().fraction, 0.75);
        QCOMPARE(updater.bannerTitle(), QStringLiteral("Updating… 75%"));
        updater.showDownloadDidReceiveData(400);
        // 1150 bytes have now come for an expected 1000; the fraction stops at 1.
        QCOMPARE(updater.sidebar().fraction, 1.0);
        updater.showDownloadDidStartExtractingUpdate();
        // Extraction is a new phase and starts again from 0, so the bar drops back from full.
        QCOMPARE(updater.sidebar(), (Sidebar{SK::downloading, {}, 0}));
        updater.showExtractionReceivedProgress(0.426);
        // Extraction reports a finished fraction, not pieces: 0.426 is 42.6 percent, rounded to
        // 43.
        QCOMPARE(updater.bannerTitle(), QStringLiteral("Updating… 43%"));
        // The settings window stays idle through a cycle run from the banner.
        QCOMPARE(updater.manual(), Manual{});

        Answers ready;
        updater.showReadyToInstallAndRelaunch(ready.reply());
        QCOMPARE(ready.choices, QList{UpdateChoice::install});
        // The sidebar moves on to relaunching because it is the active surface; compare
        // oneReplyForBothSurfaces, where it is not.
        QCOMPARE(updater.sidebar(), (Sidebar{SK::relaunching, {}, 0}));
        QCOMPARE(updater.bannerTitle(), QStringLiteral("Restarting…"));
        updater.showInstallingUpdate(false, [] {});
        QCOMPARE(updater.sidebar(), (Sidebar{SK::relaunching, {}, 0}));
    }

    // A fraction needs a known, positive length. Until there is one, received data leaves the
    // state at downloading with fraction 0, which the label shows without a percentage.
    void unknownLengthPublishesNothing()
    {
        FakeFramework fake;
        AppUpdater updater(&fake);
        Answers answers;
        updater.showUpdateFound({QStringLiteral("2.0"), false}, true, answers.reply());
        updater.installManualUpdate();
        QCOMPARE(updater.manual(), (Manual{MK::downloading, {}, 0, {}}));
        updater.showDownloadInitiated([] {});
        updater.showDownloadDidReceiveData(500);
        QCOMPARE(updater.manual(), (Manual{MK::downloading, {}, 0, {}}));
        // An announced length of 0 is treated like an unknown one, as nothing can be divided by
        // it.
        updater.showDownloadDidReceiveExpectedContentLength(0);
        updater.showDownloadDidReceiveData(500);
        QCOMPARE(updater.manual(), (Manual{MK::downloading, {}, 0, {}}));
        QCOMPARE(updater.sidebar(), Sidebar{});
    }

    // The update is offered but nobody has installed it, so no surface is active. Half the
    // download and half the extraction are reported, yet the offer stays as it was.
    void progressWithoutAnInstallChangesNothing()
    {
        FakeFramework fake;
        AppUpdater updater(&fake);
        Answers answers;
        updater.showUpdateFound({QStringLiteral("2.0"), false}, false, answers.reply());
        updater.showDownloadInitiated([] {});
        updater.showDownloadDidReceiveExpectedContentLength(10);
        updater.showDownloadDidReceiveData(5);
        updater.showDownloadDidStartExtractingUpdate();
        updater.showExtractionReceivedProgress(0.5);
        QCOMPARE(updater.sidebar(), (Sidebar{SK::available, "2.0", 0}));
        QCOMPARE(updater.manual(), Manual{});
    }

    // An offer in both places shares the one reply: whoever installs first uses it.
    void oneReplyForBothSurfaces()
    {
        FakeFramework fake;
        AppUpdater updater(&fake);
        Answers background, user;
        updater.showUpdateFound({QStringLiteral("2.0"), false}, false, background.reply());
        // The later find replaces the stored reply, while the sidebar keeps showing its offer.
        updater.showUpdateFound({QStringLiteral("2.0"), false}, true, user.reply());
        updater.installManualUpdate();
        QCOMPARE(user.choices, QList{UpdateChoice::install});
        // The reply was used by the settings window, so this call has nothing to answer and leaves
        // the sidebar at available.
        updater.installSidebarUpdate();
        QCOMPARE(updater.sidebar(), (Sidebar{SK::available, "2.0", 0}));
        // The first find's reply was replaced before anyone installed, so it stays unanswered.
        QVERIFY(background.choices.isEmpty());
        // Ready to install from the settings window leaves the sidebar alone.
        Answers ready;
        updater.showReadyToInstallAndRelaunch(ready.reply());
        QCOMPARE(updater.sidebar(), (Sidebar{SK::available, "2.0", 0}));
        QCOMPARE(updater.manual(), (Manual{MK::downloading, {}, 0, {}}));
    }

    void errors_data()
    {
        QTest::addColumn<int>("surface"); // 0 none, 1 sidebar, 2 settings
        QTest::addColumn<Sidebar>("sidebar");
        QTest::addColumn<Manual>("manual");
        // The message given to showUpdaterError appears after a fixed opening.
        const Manual failed{MK::error, {}, 0, QStringLiteral("Update failed: The feed could not be read.")};
        // With no installation running, the error goes to the settings window, replacing the found
        // state there, and the sidebar keeps its offer.
        QTest::newRow("failed check") << 0 << Sidebar{SK::available, "2.0", 0} << failed;
        // A failure of the banner's install withdraws the banner without an error text, and the
        // settings window keeps what it had found.
        QTest::newRow("during the banner's install") << 1 << Sidebar{} << Manual{MK::found, "2.0", 0, {}};
        QTest::newRow("during the settings install") << 2 << Sidebar{SK::available, "2.0", 0} << failed;
    }
    void errors()
    {
        QFETCH(int, surface);
        QFETCH(Sidebar, sidebar);
        QFETCH(Manual, manual);
        FakeFramework fake;
        AppUpdater updater(&fake);
        Answers answers, again;
        updater.showUpdateFound({QStringLiteral("2.0"), false}, false, answers.reply());
        // Installs before the second find, so the first reply is used. That find then sets the
        // settings state without taking the running install away from the banner.
        if (surface == 1)
            updater.installSidebarUpdate();
        updater.showUpdateFound({QStringLiteral("2.0"), false}, true, again.reply());
        // Comes after the second find, because installing from the settings window needs an update
        // found for the user.
        if (surface == 2)
            updater.installManualUpdate();
        // Gives a known length, so that the 50 bytes sent at the end would show as 0.5 if progress
        // still reached a surface.
        updater.showDownloadDidReceiveExpectedContentLength(100);
        updater.showUpdaterError(QStringLiteral("The feed could not be read."), answers.ack());
        QCOMPARE(answers.acks, 0);
        settle();
        QCOMPARE(answers.acks, 1);
        QCOMPARE(updater.sidebar(), sidebar);
        QCOMPARE(updater.manual(), manual);
        // The cycle is cleared: no reply is left to install with, progress reaches no surface.
        const int answered = answers.choices.size() + again.choices.size();
        // Zero when no surface installed and one otherwise; both install calls after it must leave
        // the sum unchanged.
        updater.installSidebarUpdate();
        updater.installManualUpdate();
        QCOMPARE(answers.choices.size() + again.choices.size(), answered);
        updater.showDownloadDidReceiveData(50);
        QCOMPARE(updater.sidebar(), sidebar);
        QCOMPARE(updater.manual(), manual);
    }

    void notFound()
    {
        FakeFramework fake;
        AppUpdater updater(&fake);
        Answers answers;
        updater.showUpdateNotFound(QStringLiteral("none"), answers.ack());
        settle();
        // The text passed with the callback is not kept; the state carries no message.
        QCOMPARE(updater.manual(), (Manual{MK::upToDate, {}, 0, {}}));
        QCOMPARE(answers.acks, 1);
    }

    void dismissal_data()
    {
        QTest::addColumn<int>("surface"); // 0 none, 1 sidebar, 2 settings
        QTest::addColumn<Manual>("manualBefore");
        QTest::addColumn<Sidebar>("sidebar");
        QTest::addColumn<Manual>("manual");
        const Sidebar offered{SK::available, "2.0", 0};
        // Dismissal during the banner's install removes the banner altogether.
        QTest::newRow("banner install withdrawn") << 1 << Manual{} << Sidebar{} << Manual{};
        // Dismissal during the settings install resets that window only; the background offer
        // remains for later.
        QTest::newRow("settings download back to idle") << 2 << Manual{} << offered << Manual{};
        // With nothing being installed, dismissal does not wipe a result the user may still be
        // reading.
        QTest::newRow("found stays") << 0 << Manual{MK::found, "2.0", 0, {}} << offered << Manual{MK::found, "2.0", 0, {}};
        QTest::newRow("up to date stays") << 0 << Manual{MK::upToDate, {}, 0, {}} << offered
                                          << Manual{MK::upToDate, {}, 0, {}};
    }
    void dismissal()
    {
        QFETCH(int, surface);
        // Besides being data, this picks the calls that bring the settings window into its
        // starting state. Idle needs no extra call.
        QFETCH(Manual, manualBefore);
        QFETCH(Sidebar, sidebar);
        QFETCH(Manual, manual);
        FakeFramework fake;
        AppUpdater updater(&fake);
        Answers answers;
        updater.showUpdateFound({QStringLiteral("2.0"), false}, false, answers.reply());
        if (surface == 1)
            updater.installSidebarUpdate();
        if (surface == 2) {
            // Both finds can share one recorder, as this test compares states and not answers.
            updater.showUpdateFound({QStringLiteral("2.0"), false}, true, answers.reply());
            updater.installManualUpdate();
        }
        if (manualBefore.kind == MK::found)
            updater.showUpdateFound({QStringLiteral("2.0"), false}, true, answers.reply());
        if (manualBefore.kind == MK::upToDate) {
            updater.showUpdateNotFound({}, [] {});
            // The up-to-date state is let through the event loop before the dismissal, so the
            // order of the two is fixed.
            settle();
        }
        updater.dismissUpdateInstallation();
        QCOMPARE(updater.sidebar(), sidebar);
        QCOMPARE(updater.manual(), manual);
    }

    void progressLabels()
    {
        QCOMPARE(AppUpdater::progressLabel(0), QStringLiteral("Updating…"));
        // The percentage is left out for a fraction of exactly 0, not for a rounded 0: 0.004 is
        // 0.4 percent and shows as 0%.
        QCOMPARE(AppUpdater::progressLabel(0.004), QStringLiteral("Updating… 0%"));
        // Halves round up: 0.5 percent becomes 1%.
        QCOMPARE(AppUpdater::progressLabel(0.005), QStringLiteral("Updating… 1%"));
        QCOMPARE(AppUpdater::progressLabel(1), QStringLiteral("Updating… 100%"));
    }
};

// The states and banner texts are plain values, so a core application with its event loop is
// enough.
QTEST_GUILESS_MAIN(TestAppUpdater)
#include "tst_appupdater.moc"

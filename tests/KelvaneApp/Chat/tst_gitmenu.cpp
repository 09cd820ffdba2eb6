// The chat toolbar's "Git" menu: its enablement table and result notes, and over a real store
// that a note reaches the chat its action started on and that its release by hand frees the
// open chat's locks alone.

#include "AppStoreFixture.h"
#include "Await.h"
#include "Chat/GitMenuModel.h"
#include "LockTraceLines.h"
#include "LockedStore.h"
#include "Records/ControlFolder.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

// Makes the two optional types known to Qt's meta-type system, through which QtTest stores and
// fetches table values. The macro belongs outside any namespace and ahead of the first use of the
// type as a column.
Q_DECLARE_METATYPE(std::optional<SessionStatus>)
Q_DECLARE_METATYPE(std::optional<IntegrationResult>)

namespace {

// A conflicted result with n made-up paths named f0, f1 and so on. With n = 0 the result is still
// a conflict but names no file, a case integrateNotes_data covers.
IntegrationResult conflicts(int n)
{
    QList<ConflictedPath> paths;
    for (int i = 0; i < n; ++i)
        paths.append(ConflictedPath{QStringLiteral("f%1").arg(i)});
    return IntegrationResult::conflicted(paths);
}

} // namespace

// Two kinds of test share this class. Those on GitMenuRules pass plain values and compare the
// answer, with no store involved; the others drive a GitMenuModel over a launched store, where
// actions are awaited and notes are read back from the chats.
class TestGitMenu final : public QObject
{
    Q_OBJECT

private slots:
    void enablement_data()
    {
        // The first five columns are the inputs of the rules and the last three the expected
        // states. The status is optional because without an open chat there is none to give.
        QTest::addColumn<bool>("chatOpen");
        QTest::addColumn<std::optional<SessionStatus>>("status");
        QTest::addColumn<bool>("projectRunning");
        QTest::addColumn<bool>("integrating");
        QTest::addColumn<bool>("promoting");
        QTest::addColumn<bool>("menu");
        QTest::addColumn<bool>("chatItem");
        QTest::addColumn<bool>("trunkItem");
        using S = SessionStatus;
        QTest::newRow("idle chat") << true << std::optional(S::awaitingInput) << false << false << false << true << true << true;
        // This chat's own turn also counts as the project running, so both items are off. The menu
        // itself still opens.
        QTest::newRow("chat running") << true << std::optional(S::running) << true << false << false << true << false << false;
        QTest::newRow("awaiting approval") << true << std::optional(S::awaitingApproval) << true << false << false << true << false << false;
        QTest::newRow("provisioning") << true << std::optional(S::provisioning) << true << false << false << true << false << false;
        // The open chat is idle while the project is busy: merging this chat stays possible, but
        // the trunk item is off.
        QTest::newRow("another chat runs") << true << std::optional(S::awaitingInput) << true << false << false << true << true << false;
        // A promotion under way turns off both items and leaves the menu usable.
        QTest::newRow("promoting") << true << std::optional(S::awaitingInput) << false << false << true << true << false << false;
        // The reverse of promoting: the whole menu is off, while the two item states are worked
        // out independently of it and stay on.
        QTest::newRow("integrating") << true << std::optional(S::awaitingInput) << false << true << false << false << true << true;
        // The trunk item needs no chat. Here it is on although the project is running, unlike in
        // the row where another chat runs beside an open one.
        QTest::newRow("no chat") << false << std::optional<S>() << true << false << false << true << false << true;
    }
    void enablement()
    {
        QFETCH(bool, chatOpen);
        QFETCH(std::optional<SessionStatus>, status);
        QFETCH(bool, projectRunning);
        QFETCH(bool, integrating);
        QFETCH(bool, promoting);
        // Fields not set below keep their defaults, so the branch names play no part in this
        // table.
        GitMenuRules::Inputs in;
        in.chatOpen = chatOpen;
        in.status = status;
        in.projectRunning = projectRunning;
        in.integrating = integrating;
        in.promoting = promoting;
        const GitMenuRules::State s = GitMenuRules::state(in);
        // QTEST compares with the current row's value in the column named, so these strings must
        // match the column names above.
        QTEST(s.menuEnabled, "menu");
        QTEST(s.integrateChatEnabled, "chatItem");
        QTEST(s.integrateTrunkEnabled, "trunkItem");
    }

    void titles()
    {
        // Untouched inputs must already give usable titles, with "main" as the target and the
        // trunk part hidden.
        GitMenuRules::Inputs in;
        GitMenuRules::State s = GitMenuRules::state(in);
        QCOMPARE(s.mergeHeader, QStringLiteral("Merge into main"));
        QCOMPARE(s.integrateChatTitle, QStringLiteral("Integrate this chat → main"));
        QVERIFY(!s.tovrixShown);
        in.tovrixActive = true;
        // Two different names show which title uses which: targetBranch goes into the merge header
        // and promoteTarget into the trunk item.
        in.targetBranch = QStringLiteral("release");
        in.promoteTarget = QStringLiteral("trunkbase");
        s = GitMenuRules::state(in);
        QVERIFY(s.tovrixShown);
        QCOMPARE(s.mergeHeader, QStringLiteral("Merge into release"));
        QCOMPARE(s.integrateTrunkTitle, QStringLiteral("Integrate trunk → trunkbase"));
    }

    // A chat in the trunk worktree is offered no merge into the branch it already sits on.
    void mergeSectionLeavesTrunkChatsOut_data()
    {
        QTest::addColumn<bool>("tovrix");
        QTest::addColumn<bool>("onTrunk");
        QTest::addColumn<bool>("shown");
        QTest::newRow("chat on its own branch") << false << false << true;
        QTest::newRow("branch chat of a trunk project") << true << false << true;
        QTest::newRow("trunk chat") << true << true << false;
    }
    void mergeSectionLeavesTrunkChatsOut()
    {
        QFETCH(bool, tovrix);
        QFETCH(bool, onTrunk);
        AppStoreFixture f;
        Project project = f.makeProject(QStringLiteral("Repo"));
        // The trunk is shared through the Control container: only a project there has one.
        project.rootPath = ControlFolder::path() + QStringLiteral("/repo");
        QVERIFY(QDir().mkpath(project.rootPath));
        // The setting exists in every row and only its enabled flag differs, so the first row
        // tests a project with tovrix switched off, not one without the setting.
        project.tovrix = ProjectTovrix{};
        project.tovrix->enabled = tovrix;
        // The project was changed after makeProject() returned it, so it is saved again before the
        // chat is added and the store launched.
        await(f.sqlite->saveProject(project));
        // Path and branch change together: a trunk chat has both the trunk's folder and its
        // branch. The parent ref below is the trunk branch in either case, so it cannot be what
        // tells the two apart.
        const QString worktree = onTrunk ? project.resolvedTrunkPath() : project.rootPath + QStringLiteral("/wt");
        const QString branch = onTrunk ? ProjectTovrix::defaultTrunkBranch() : QStringLiteral("kelvane/c1");
        f.makeChat(project, QStringLiteral("c1"), SessionStatus::awaitingInput, {}, [&](Session &session) {
            session.worktreePath = worktree;
            session.branch = branch;
            session.parentRef = ProjectTovrix::defaultTrunkBranch();
        });
        f.launch();
        GitMenuModel menu;
        menu.setStore(f.store.get());
        f.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        await(f.store->waitForOpenLoad());
        // Waits for the project's setting to reach the menu. Only then is mergeShown() worth
        // checking, since it is read once, without a retry.
        QTRY_COMPARE(menu.tovrixShown(), tovrix);
        QTEST(menu.mergeShown(), "shown");
    }

    void integrateNotes_data()
    {
        // The strategy travels as an int, so the enum needs no registration as a column type;
        // integrateNotes() casts it back.
        QTest::addColumn<int>("strategy");
        QTest::addColumn<std::optional<IntegrationResult>>("result");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("icon");
        // The commit is cut to seven characters: "abcdef123" becomes "abcdef1". The branch comes
        // from the result, "main", and not from the "target" that integrateNotes() passes in.
        QTest::newRow("clean") << int(IntegrationStrategy::squash)
                               << std::optional(IntegrationResult::clean(GitRef("main"), "abcdef123")) << ""
                               << "Squash & merge → main · abcdef1" << "checkmark.seal";
        // A commit shorter than seven characters is shown whole.
        QTest::newRow("short commit") << int(IntegrationStrategy::merge)
                                      << std::optional(IntegrationResult::clean(GitRef("dev"), "ab1")) << ""
                                      << "Merge commit → dev · ab1" << "checkmark.seal";
        // Shared ending of the conflict notes. It contains the word "target" because that is the
        // branch name integrateNotes() hands over; a conflicted result is built from paths alone
        // and names no branch.
        const QString next = QStringLiteral(". Nothing was merged: ask the agent to merge target into this chat and "
                                            "resolve them (or merge it in the terminal and open them in the editor), "
                                            "then merge again.");
        QTest::newRow("one conflict") << int(IntegrationStrategy::rebase) << std::optional(conflicts(1)) << ""
                                      << "Rebase & fast-forward → target: conflicts in f0" + next
                                      << "exclamationmark.triangle";
        // With an empty list the note falls back to "its files", so the sentence stays complete.
        QTest::newRow("none named") << int(IntegrationStrategy::squash) << std::optional(conflicts(0)) << ""
                                    << "Squash & merge → target: conflicts in its files" + next
                                    << "exclamationmark.triangle";
        QTest::newRow("two") << int(IntegrationStrategy::squash) << std::optional(conflicts(2)) << ""
                             << "Squash & merge → target: conflicts in f0 and f1" + next << "exclamationmark.triangle";
        // Three files are still all named, with a comma and then "and".
        QTest::newRow("three") << int(IntegrationStrategy::squash) << std::optional(conflicts(3)) << ""
                               << "Squash & merge → target: conflicts in f0, f1 and f2" + next
                               << "exclamationmark.triangle";
        // Beyond that, the first two are named and the rest counted: 5 files give f0, f1 and 5 - 2
        // = 3 more.
        QTest::newRow("five") << int(IntegrationStrategy::merge) << std::optional(conflicts(5)) << ""
                              << "Merge commit → target: conflicts in f0, f1 and 3 more files" + next
                              << "exclamationmark.triangle";
        // Nothing failed and nothing was merged, so the note leaves out the strategy and carries
        // the info icon instead of the warning.
        QTest::newRow("nothing to merge") << int(IntegrationStrategy::merge)
                                          << std::optional(IntegrationResult::nothingToMerge(GitRef("main"))) << ""
                                          << "Nothing to merge: main already has this chat's changes" << "info.circle";
        // No result means the merge failed. With an empty reason the text ends in ": failed"; with
        // a reason, as in the last row, it reads "failed: " followed by that reason.
        QTest::newRow("failed") << int(IntegrationStrategy::merge) << std::optional<IntegrationResult>() << ""
                                << "Merge commit → target: failed" << "exclamationmark.triangle";
        const QString identity = GitError::noCommitIdentityText();
        QTest::newRow("failed, with the reason") << int(IntegrationStrategy::squash) << std::optional<IntegrationResult>()
                                                 << identity << "Squash & merge → target failed: " + identity
                                                 << "exclamationmark.triangle";
    }
    void integrateNotes()
    {
        QFETCH(int, strategy);
        QFETCH(std::optional<IntegrationResult>, result);
        QFETCH(QString, failure);
        const auto [text, icon] = GitMenuRules::integrateNote(IntegrationStrategy(strategy), result, "target", failure);
        QTEST(text, "text");
        QTEST(icon, "icon");
    }

    void promoteNotes_data()
    {
        QTest::addColumn<bool>("wholeTrunk");
        QTest::addColumn<bool>("promoted");
        QTest::addColumn<std::optional<QString>>("banner");
        QTest::addColumn<QString>("text");
        QTest::newRow("trunk done") << true << true << std::optional<QString>() << "Integrated trunk → main";
        // The old banner text must be ignored after a success, or the note would report an earlier
        // error.
        QTest::newRow("chat done") << false << true << std::optional<QString>("stale") << "Integrated this chat → main";
        // After a failure the banner's text becomes the whole note, with nothing put in front of
        // it.
        QTest::newRow("banner repeated") << true << false << std::optional<QString>("Nothing on the tovrix trunk to promote to main.")
                                         << "Nothing on the tovrix trunk to promote to main.";
        // Without a banner the note is a general failure text, whose wording depends on whether
        // the whole trunk or one chat was promoted.
        QTest::newRow("trunk fallback") << true << false << std::optional<QString>() << "Integrate → main: failed";
        QTest::newRow("chat fallback") << false << false << std::optional<QString>() << "Integrate this chat → main: failed";
    }
    void promoteNotes()
    {
        QFETCH(bool, wholeTrunk);
        QFETCH(bool, promoted);
        QFETCH(std::optional<QString>, banner);
        // The function returns a pair; only its text is checked here.
        QTEST(GitMenuRules::promoteNote(wholeTrunk, promoted, banner, "main").first, "text");
    }

    // A promotion the store refuses: the chat it started on gets the banner's text as its note.
    void refusedPromotionNotesTheBanner()
    {
        AppStoreFixture f;
        const Project project = f.makeProject(QStringLiteral("alpha"));
        f.makeChat(project, QStringLiteral("c1"), SessionStatus::awaitingInput);
        // A second chat in the same project, there to show that the note goes to no chat but the
        // one the action started on.
        f.makeChat(project, QStringLiteral("c2"), SessionStatus::awaitingInput);
        f.launch();
        GitMenuModel menu;
        menu.setStore(f.store.get());
        f.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        await(f.store->waitForOpenLoad());
        QVERIFY(!menu.tovrixShown());
        // The item is enabled even though tovrix is not shown, so the refusal below comes from the
        // store and not from the menu's own rules.
        QVERIFY(menu.integrateChatEnabled());
        await(menu.runPromote(false));
        // The flag must be cleared after a refusal too, or both items would stay off.
        QVERIFY(!menu.promoting());
        QCOMPARE(f.store->lastError(), QStringLiteral("tovrix is not active for this chat."));
        // Reads through each chat's own controller instead of the open transcript, so c2 can be
        // checked without opening it.
        const auto notesOf = [&](const char *id) {
            QStringList out;
            for (const AgentEvent &event : f.store->controller(SessionID(QString::fromLatin1(id)))->transcriptSoFar()) {
                if (const auto *note = event.kind().as<NoteEvent>())
                    out << note->text;
            }
            return out;
        };
        QCOMPARE(notesOf("c1"), QStringList{"tovrix is not active for this chat."});
        QVERIFY(notesOf("c2").isEmpty());
    }

    // A change tells only the properties it changed: the menu's other bindings are left alone
    // (a turn starting or ending flips one or two of them, many times in a busy stream).
    void aChangeNotifiesWhatItChanged()
    {
        AppStoreFixture f;
        const Project project = f.makeProject(QStringLiteral("alpha"));
        f.makeChat(project, QStringLiteral("c1"), SessionStatus::awaitingInput);
        f.launch();
        GitMenuModel menu;
        menu.setStore(f.store.get());
        f.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        await(f.store->waitForOpenLoad());
        QVERIFY(menu.integrateChatEnabled());
        const QMetaObject *meta = menu.metaObject();
        QHash<QString, std::shared_ptr<QSignalSpy>> spies;
        // Starting at propertyOffset() leaves out what the base classes declare, such as QObject's
        // objectName.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            // Each spy listens to the notify signal of its own property. Constant properties and
            // those without such a signal have nothing to watch.
            if (property.hasNotifySignal() && !property.isConstant())
                spies.insert(QString::fromLatin1(property.name()),
                             std::make_shared<QSignalSpy>(&menu, property.notifySignal()));
        }
        // Guards the loop above: if it found few or no properties, the comparison at the end would
        // say little about the untouched ones.
        QVERIFY(spies.size() >= 10);
        await(menu.runPromote(false)); // refused: promoting on and off again
        QStringList told;
        for (auto it = spies.cbegin(); it != spies.cend(); ++it) {
            if (!it.value()->isEmpty())
                told << it.key() + u' ' + QString::number(it.value()->count());
        }
        // QHash has no fixed order, so the lines are sorted before they are compared.
        told.sort();
        // Each count is 2 because promoting goes on and then off, taking both item states with it,
        // as in the "promoting" row of the enablement table. Any further name here would be a
        // binding refreshed for no reason.
        QCOMPARE(told, (QStringList{"integrateChatEnabled 2", "integrateTrunkEnabled 2", "promoting 2"}));
    }

    // Only the open chat's locks go, logged as a release by hand; its note follows whether or
    // not it held any, and no chat open does nothing.
    void releaseLocksByHand()
    {
        LockedStore s;
        LockTraceLines trace;
        GitMenuModel menu;
        menu.setStore(s.f.store.get());
        // Chat A asks for a file and a folder; the answer arrives later, so the test waits for it
        // before relying on the locks being held.
        const auto a = s.arbitrate("A", {"src/a.txt", "lib"});
        QTRY_VERIFY(a->has_value());
        const auto notesOf = [&](const char *id) {
            QStringList out;
            for (const AgentEvent &event : s.f.store->controller(SessionID(QString::fromLatin1(id)))->transcriptSoFar()) {
                if (const auto *note = event.kind().as<NoteEvent>())
                    out << note->icon.value_or(QString()) + u' ' + note->text;
            }
            return out;
        };
        const QStringList released{QStringLiteral("lock.open Released file locks \u2014 agents waiting on these files can proceed.")};

        await(menu.runReleaseLocks());
        // No chat is open yet, so A must keep both locks. The expected list is in sorted order,
        // not in the order of the request.
        QCOMPARE(s.held("A"), (QStringList{"lib", "src/a.txt"}));
        // Filtered by a word of the release note, so other notes in A's transcript do not disturb
        // the check.
        QVERIFY(notesOf("A").filter(QStringLiteral("Released")).isEmpty());
        QVERIFY(trace.lines.filter(QStringLiteral("manual")).isEmpty());

        // B holds nothing. Releasing still gives B its note, and A's locks must survive because A
        // is not the open chat.
        s.f.store->setOpenSessionID(SessionID("B"));
        await(menu.runReleaseLocks());
        QCOMPARE(s.held("A"), (QStringList{"lib", "src/a.txt"}));
        QCOMPARE(notesOf("B"), released);

        s.f.store->setOpenSessionID(SessionID("A"));
        await(menu.runReleaseLocks());
        // Now that A is open, the same call frees both of its locks.
        QVERIFY(s.held("A").isEmpty());
        QCOMPARE(notesOf("A").filter(QStringLiteral("Released")), released);
        QVERIFY(trace.lines.contains(QStringLiteral("LOCKTRACE manual releaseAll session=A")));
        // The release in B is traced as well, although there was nothing to free. Only the
        // presence of the two lines is checked, not their order.
        QVERIFY(trace.lines.contains(QStringLiteral("LOCKTRACE manual releaseAll session=B")));
    }
};

QTEST_MAIN(TestGitMenu)
#include "tst_gitmenu.moc"

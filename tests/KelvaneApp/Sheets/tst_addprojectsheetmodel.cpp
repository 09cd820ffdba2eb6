// The add-project sheet's rules without a window: the mode, what enables the primary button,
// the destination preview, the folder chooser's answer, what is sent to the store, and how a
// presentation ends.

#include "Projects/ProjectCloner.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Sheets/AddProjectSheetModel.h"

#include "Await.h"
#include "TestEnvironment.h"

#include <QtCore/QUrl>
#include <QCoro/QCoroSignal>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Carries the one signal that the pending operations wait on. Emitting it ends whatever is waiting
// at that moment; an operation started later waits for the next emission, and an emission with
// nothing waiting has no effect.
class Release final : public QObject
{
    Q_OBJECT
signals:
    void released();
};

// Records each call; the operation ends when the test releases it.
class RecordingActions final : public AddProjectActions
{
public:
    // The call is recorded before the first suspension, so a test can compare calls as soon as
    // submit() returns. The arguments come by value because a coroutine may outlive the
    // expressions it was called with.
    QCoro::Task<AddProjectOutcome> addProject(QString name, QString rootPath, GitRef defaultBranch) override
    {
        calls << QStringList{QStringLiteral("addProject"), name, rootPath, defaultBranch.value()};
        co_await qCoro(this->release, &Release::released);
        // The outcome is read only after the release, so a test can set it at any time before it
        // emits the signal.
        co_return outcome;
    }
    QCoro::Task<AddProjectOutcome> addClonedProject(QString name, QString gitURL, bool kelvaneControl,
                                       std::optional<QString> destination) override
    {
        // The flag and the optional folder are written out as words so that one list of strings
        // can be compared with a table row. "no folder" means the optional was empty, which
        // differs from an empty path: that would give "into " with nothing after it.
        calls << QStringList{QStringLiteral("addClonedProject"), name, gitURL,
                             kelvaneControl ? QStringLiteral("control") : QStringLiteral("no control"),
                             destination ? QStringLiteral("into ") + *destination : QStringLiteral("no folder")};
        co_await qCoro(this->release, &Release::released);
        co_return outcome;
    }
    // Only notes the request. The waiting operation is not ended by it, so a test decides
    // separately when that happens.
    void cancelClone() override { calls << QStringList{QStringLiteral("cancelClone")}; }

    // Releases every operation waiting.
    std::unique_ptr<Release> owned = std::make_unique<Release>();
    // Borrowed from owned, and taken from it during construction, so owned has to stay declared
    // above it.
    Release *release = owned.get();
    QList<QStringList> calls;
    // What every operation ends with.
    AddProjectOutcome outcome;
};

// A model with its own environment, settings and recorder. The environment is declared first, so
// it is in place before the settings are built and goes after them; the model comes last and is
// destroyed before everything it was given.
struct Sheet
{
    TestEnvironment env;
    SettingsStore settings;
    std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
    std::unique_ptr<AddProjectSheetModel> model;

    explicit Sheet(bool service = false, bool controlDefault = false)
    {
        // Both keys are written before the model is made, because a new model takes its first
        // values from them. A test of a later change writes to settings itself.
        std::ignore = settings.setBool(SettingsKeys::kServiceEnabled, service);
        std::ignore = settings.setBool(SettingsKeys::kControlByDefault, controlDefault);
        model = std::make_unique<AddProjectSheetModel>(settings, actions);
    }
};

} // namespace

// A slot ending in _data fills a table, and Qt Test runs the slot of the same name once for each
// row. Every test makes a fresh Sheet, sets the fields as the dialog would and reads back what the
// model derives from them. Those that submit then check the recorded call and emit the release
// signal to end it, since no operation ends by itself.
class TestAddProjectSheetModel final : public QObject
{
    Q_OBJECT

private slots:
    void initialValues_data();
    void initialValues();
    void modeAndSubmission_data();
    void modeAndSubmission();
    void destinationPreview_data();
    void destinationPreview();
    void chosenFolder_data();
    void chosenFolder();
    void cloneFolderFollowsTheURLUntilTyped_data();
    void cloneFolderFollowsTheURLUntilTyped();
    void serviceSwitchIsFollowedLiveAndControlIsPresetOnce();
    void onePresentationSubmitsOnceAndClosesAtItsEnd();
    void cloningBlocksSubmissionAndCancelEndsTheClone();
    void disabledSubmitSaysWhy_data();
    void disabledSubmitSaysWhy();
    void outcomeClosesOrShowsTheReason_data();
    void outcomeClosesOrShowsTheReason();
};

// The preset needs both settings: with the service off, a Control default of true still gives a
// switch that is off. Only the last row, with both on, gives true.
void TestAddProjectSheetModel::initialValues_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("controlDefault");
    QTest::addColumn<bool>("control"); // the switch's preset

    QTest::newRow("service off") << false << true << false;
    QTest::newRow("Control not the default") << true << false << false;
    QTest::newRow("Control by default") << true << true << true;
}

// Checks a new model first, then changes several fields and resets it. The same values must come
// back, so a sheet presented again is like a new one.
void TestAddProjectSheetModel::initialValues()
{
    QFETCH(bool, service);
    QFETCH(bool, controlDefault);
    QFETCH(bool, control);

    Sheet s(service, controlDefault);
    AddProjectSheetModel &m = *s.model;
    QCOMPARE(m.name(), QString());
    QCOMPARE(m.path(), QString());
    QCOMPARE(m.gitURL(), QString());
    QCOMPARE(m.defaultBranch(), QStringLiteral("main"));
    QCOMPARE(m.kelvaneControl(), control);
    QCOMPARE(m.containerServiceEnabled(), service);
    QVERIFY(!m.cloneMode());
    // A branch is filled in from the start, so it is the missing folder that keeps the button
    // disabled.
    QVERIFY(!m.canSubmit());
    QCOMPARE(m.primaryText(), QStringLiteral("Add"));
    QCOMPARE(m.pathLabel(), QStringLiteral("Repository folder"));
    QVERIFY(m.showsDefaultBranch());
    // Off even in the rows where the service is on, because Control applies to clones and no URL
    // has been typed.
    QVERIFY(!m.controlToggleEnabled());
    QVERIFY(!m.showsServiceNotice());
    QVERIFY(!m.showsDestination());
    QVERIFY(m.cancelEnabled());

    // Edits do not survive the next presentation.
    m.setName(QStringLiteral("x"));
    // Any non-blank URL switches to clone mode, so the reset has to bring the mode back as well as
    // the text. The branch is emptied to show that "main" returns, and Control is flipped away
    // from its preset for the same reason.
    m.setGitURL(QStringLiteral("u"));
    m.setDefaultBranch(QString());
    m.setKelvaneControl(!control);
    m.reset();
    QCOMPARE(m.name(), QString());
    QCOMPARE(m.gitURL(), QString());
    QCOMPARE(m.defaultBranch(), QStringLiteral("main"));
    QCOMPARE(m.kelvaneControl(), control);
}

// Each row gives the settings and the typed fields, then what must follow: the button, the rows on
// show and the exact call. The rows with an empty call also prove that submit() does nothing while
// the button is disabled.
void TestAddProjectSheetModel::modeAndSubmission_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("control");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QString>("primary");   // "" when the button is disabled, else its label
    QTest::addColumn<QString>("shown");     // the rows that differ by mode
    QTest::addColumn<QStringList>("sent");  // the call submit() makes, if any

    const QString local = QStringLiteral("branch field, path field");
    const QString cloneOff = QStringLiteral("service notice, path field");
    const QString cloneOn = QStringLiteral("destination");

    QTest::newRow("local, all filled") << false << false << "" << "/r/app" << "App" << "main" << "Add" << local
                                       << QStringList{"addProject", "App", "/r/app", "main"};
    // Without a name the folder's name is the project's, as the chooser would have filled in.
    QTest::newRow("local without a name") << false << false << "" << "/r/app" << "" << "main" << "Add" << local
                                          << QStringList{"addProject", "app", "/r/app", "main"};
    // Both trailing slashes are skipped when the name is derived, giving "my app", while the path
    // is still sent with them.
    QTest::newRow("local without a name, trailing slash")
        << false << false << "" << "/r/my app//" << "" << "main" << "Add" << local
        << QStringList{"addProject", "my app", "/r/my app//", "main"};
    // The store expands "~" as it does for a clone's folder.
    QTest::newRow("local in the home, without a name")
        << false << false << "" << "~/code/tiny-web" << "" << "main" << "Add" << local
        << QStringList{"addProject", "tiny-web", "~/code/tiny-web", "main"};
    // No name can be derived from "/" and none is typed, so the button is disabled although path
    // and branch are both filled.
    QTest::newRow("local, the root folder has no name") << false << false << "" << "/" << "" << "main" << "" << local
                                                        << QStringList{};
    QTest::newRow("local without a path") << false << false << "" << "" << "App" << "main" << "" << local
                                          << QStringList{};
    QTest::newRow("local, branch cleared") << false << false << "" << "/r/app" << "App" << "" << "" << local
                                           << QStringList{};
    // Emptiness is tested as typed, and everything is sent as typed.
    QTest::newRow("local, branch of spaces") << false << false << "" << "/r/app" << "App" << "  " << "Add" << local
                                             << QStringList{"addProject", "App", "/r/app", "  "};
    // A single space counts as a typed name, so it is sent as it is and "app" is not derived from
    // the path. The spaces around the path are kept too.
    QTest::newRow("local, name of spaces") << false << false << "" << " /r/app " << " " << "main" << "Add" << local
                                           << QStringList{"addProject", " ", " /r/app ", "main"};
    // The mode is decided on the trimmed URL.
    QTest::newRow("URL of blanks is local") << true << true << " \n\t " << "/r/app" << "App" << "main" << "Add"
                                            << local << QStringList{"addProject", "App", "/r/app", "main"};
    // In clone mode without Control a folder is required, and the empty path here leaves none. The
    // cleared branch in the next row does no harm, since a clone doesn't ask for one.
    QTest::newRow("clone, service off, no folder") << false << true << "https://h/a.git" << "" << "" << "main" << ""
                                                   << cloneOff << QStringList{};
    // Control is never preset while the service is off.
    QTest::newRow("clone, service off, folder typed")
        << false << true << " https://h/a.git" << "/src/a" << "" << "" << "Clone" << cloneOff
        << QStringList{"addClonedProject", "", " https://h/a.git", "no control", "into /src/a"};
    QTest::newRow("clone, service on, Control off")
        << true << false << "https://h/a.git" << "/src/a" << "Mine" << "main" << "Clone" << QStringLiteral("path field")
        << QStringList{"addClonedProject", "Mine", "https://h/a.git", "no control", "into /src/a"};

    QTest::newRow("clone, service on, Control off, no folder")
        << true << false << "https://h/a.git" << "" << "Mine" << "main" << "" << QStringLiteral("path field")
        << QStringList{};
    // The hidden path is not sent, and an empty name is allowed.
    QTest::newRow("clone into Control") << true << true << "https://h/a.git" << "/hidden" << "" << "" << "Clone"
                                        << cloneOn
                                        << QStringList{"addClonedProject", "", "https://h/a.git", "control", "no folder"};
}

void TestAddProjectSheetModel::modeAndSubmission()
{
    QFETCH(bool, service);
    QFETCH(bool, control);
    QFETCH(QString, url);
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(QString, branch);
    QFETCH(QString, primary);
    QFETCH(QString, shown);
    QFETCH(QStringList, sent);

    // The row's control value goes in as the default setting, not through the switch. The switch
    // is therefore on only in rows where the service is on as well.
    Sheet s(service, control);
    AddProjectSheetModel &m = *s.model;
    // The URL goes in before the path, because a URL proposes a folder of its own. Setting the
    // path afterwards replaces that proposal, and the rows with an empty path need it cleared to
    // find the button disabled.
    m.setGitURL(url);
    m.setPath(path);
    m.setName(name);
    m.setDefaultBranch(branch);

    // Worked out from the row's URL alone, so the model's mode is compared with an independent
    // answer.
    const bool cloneMode = !url.trimmed().isEmpty();
    QCOMPARE(m.cloneMode(), cloneMode);
    QCOMPARE(m.canSubmit(), !primary.isEmpty());
    // The label depends on the mode only, so it is checked in the disabled rows too, where the
    // table gives "" for the button.
    QCOMPARE(m.primaryText(), cloneMode ? QStringLiteral("Clone") : QStringLiteral("Add"));
    QCOMPARE(m.pathLabel(), cloneMode ? QStringLiteral("Clone into folder") : QStringLiteral("Repository folder"));
    QCOMPARE(m.controlToggleEnabled(), cloneMode && service);
    // Gathers the visible rows in a fixed order so that one string compare covers them all. A
    // local project gives "branch field, path field"; a clone with the service off gives "service
    // notice, path field". Destination and path field exclude each other.
    QStringList rows;
    if (m.showsDefaultBranch())
        rows << QStringLiteral("branch field");
    if (m.showsServiceNotice())
        rows << QStringLiteral("service notice");
    rows << (m.showsDestination() ? QStringLiteral("destination") : QStringLiteral("path field"));
    QCOMPARE(rows.join(QStringLiteral(", ")), shown);

    // The spy must exist before submit(), or a close sent too early would go unnoticed.
    QSignalSpy closing(&m, &AddProjectSheetModel::closeRequested);
    m.submit();
    if (sent.isEmpty()) {
        QVERIFY(s.actions->calls.isEmpty());
    } else {
        QCOMPARE(s.actions->calls, QList<QStringList>{sent});
    }
    // Nothing has closed yet: the sheet waits for its operation to end and not just for the call
    // to be made.
    QCOMPARE(closing.count(), 0);
    // In rows that sent nothing no operation is waiting, so this has no effect and the close count
    // must stay at 0.
    emit s.actions->release->released();
    QTRY_COMPARE(closing.count(), sent.isEmpty() ? 0 : 1);
}

// The folder comes from the last part of the URL. "Widget_Tools.git/" loses the slash and then
// ".git", is put in lower case, and its underscore becomes a hyphen: "widget-tools". In the scp
// form the part after the colon counts.
void TestAddProjectSheetModel::destinationPreview_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("folder");

    QTest::newRow("https with .git") << "https://github.com/team/Widget_Tools.git" << "widget-tools";
    QTest::newRow(".git and a trailing slash") << "https://github.com/team/Widget_Tools.git/" << "widget-tools";
    QTest::newRow("scp form") << "git@server:Widget.git" << "widget";
    // Nothing follows the colon, so the text before it names the folder instead of leaving the
    // name empty.
    QTest::newRow("ends in a colon") << "server:" << "server";
}

void TestAddProjectSheetModel::destinationPreview()
{
    QFETCH(QString, url);
    QFETCH(QString, folder);

    // Both settings are on so that Control is preset; the destination is shown only then, since
    // without Control the path field takes its place.
    Sheet s(true, true);
    s.model->setGitURL(url);
    QVERIFY(s.model->showsDestination());
    // Built from the test environment's home, so the expected path doesn't depend on who runs the
    // test.
    const QString expected = s.env.home() + QStringLiteral("/.kelvane/control/") + folder;
    QCOMPARE(s.model->destinationPreview(), expected);
    QCOMPARE(s.model->destinationText(), QStringLiteral("Destination: ") + expected);
}

// A choice fills the name only while it is empty. In the row chosen twice, "/r/app" gives the name
// "app"; the second choice moves the path to "/r/other" but finds a name already there and leaves
// it.
void TestAddProjectSheetModel::chosenFolder_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("typedName");
    QTest::addColumn<QStringList>("chosen"); // in turn; "" is a cancelled chooser
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");

    QTest::newRow("local, empty name") << "" << "" << QStringList{"/r/app"} << "/r/app" << "app";
    QTest::newRow("local, chosen twice") << "" << "" << QStringList{"/r/app", "/r/other"} << "/r/other" << "app";
    QTest::newRow("local, name typed") << "" << "Mine" << QStringList{"/r/app"} << "/r/app" << "Mine";
    // The folder chosen is where the clone goes, under the repository's name.
    QTest::newRow("clone mode fills the path only") << "https://h/a.git" << "" << QStringList{"/src"} << "/src/a" << "";
    QTest::newRow("cancelled") << "" << "" << QStringList{"/r/app", ""} << "/r/app" << "app";
}

void TestAddProjectSheetModel::chosenFolder()
{
    QFETCH(QString, url);
    QFETCH(QString, typedName);
    QFETCH(QStringList, chosen);
    QFETCH(QString, path);
    QFETCH(QString, name);

    Sheet s;
    s.model->setGitURL(url);
    s.model->setName(typedName);
    // The choices are made in turn on the same model, so each starts from what the last one left.
    // The empty URL of a cancelled chooser must leave the earlier path and name alone.
    for (const QString &folder : chosen)
        s.model->folderChosen(folder.isEmpty() ? QUrl() : QUrl::fromLocalFile(folder));
    QCOMPARE(s.model->path(), path);
    QCOMPARE(s.model->name(), name);
}

// A "-bare" ending is dropped as well as ".git", and after it: "web-bare.git" becomes "web-bare"
// and then "web". The other rows follow the same naming as the Control destination.
void TestAddProjectSheetModel::cloneFolderFollowsTheURLUntilTyped_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("folder"); // in ~/Projects

    QTest::newRow("https with .git") << "https://github.com/team/Widget_Tools.git" << "widget-tools";
    QTest::newRow("a bare repository's folder") << "/srv/clones/web-bare" << "web";
    QTest::newRow("-bare.git") << "git@server:web-bare.git" << "web";
    QTest::newRow("ends in a colon") << "server:" << "server";
}

void TestAddProjectSheetModel::cloneFolderFollowsTheURLUntilTyped()
{
    QFETCH(QString, url);
    QFETCH(QString, folder);

    Sheet s;
    AddProjectSheetModel &m = *s.model;
    const QString projects = s.env.home() + QStringLiteral("/Projects");
    QCOMPARE(AddProjectSheetModel::projectsFolder(), projects);
    // Typed a character at a time: the folder follows the whole URL, and Clone works at once.
    for (qsizetype n = 1; n <= url.size(); ++n)
        m.setGitURL(url.left(n));
    QCOMPARE(m.path(), projects + u'/' + folder);
    QCOMPARE(m.namePlaceholder(), folder);
    // Neither a name nor a folder has been typed: the proposed folder is enough to clone into, and
    // its last part stands in for the name.
    QVERIFY(m.canSubmit());
    m.submit();
    // The last entry of the last call is the destination, so this checks that the proposal shown
    // is also what gets sent.
    QCOMPARE(s.actions->calls.last().last(), QStringLiteral("into ") + projects + u'/' + folder);
    // A submission blocks the next one until it ends. The wait lets the resumed operation finish
    // before the fields are changed again.
    emit s.actions->release->released();
    QTRY_VERIFY(m.canSubmit());

    // Back to local mode the path is empty again, as it was never typed.
    m.setGitURL(QString());
    QCOMPARE(m.path(), QString());
    // The proposal returns with the URL, so emptying the URL in between did not count as typing a
    // path.
    m.setGitURL(url);
    QCOMPARE(m.path(), projects + u'/' + folder);

    // A folder typed stays whatever the URL becomes.
    m.setPath(QStringLiteral("/clones/mine"));
    m.setGitURL(QStringLiteral("https://h/other.git"));
    QCOMPARE(m.path(), QStringLiteral("/clones/mine"));
    QCOMPARE(m.namePlaceholder(), QStringLiteral("mine"));
    // A reset also forgets that a folder was typed, so the next URL leads again.
    m.reset();
    m.setGitURL(url);
    QCOMPARE(m.path(), projects + u'/' + folder);
}

// Changes the settings under a live model. The service switch must be followed at once, while the
// Control default counts only when a presentation starts.
void TestAddProjectSheetModel::serviceSwitchIsFollowedLiveAndControlIsPresetOnce()
{
    Sheet s(false, true);
    AddProjectSheetModel &m = *s.model;
    m.setGitURL(QStringLiteral("https://h/a.git"));
    QVERIFY(!m.controlToggleEnabled());
    QVERIFY(m.showsServiceNotice());
    // Clears the folder proposed from the URL. Otherwise the clone could be submitted, and the
    // checks on canSubmit() below would not show what Control changes.
    m.setPath(QString());
    QVERIFY(!m.canSubmit());

    // The dialog's bindings learn of derived values through this signal, so a value that changed
    // without it would stay stale on screen.
    QSignalSpy derived(&m, &AddProjectSheetModel::derivedChanged);
    std::ignore = s.settings.setBool(SettingsKeys::kServiceEnabled, true);
    QTRY_VERIFY(m.containerServiceEnabled());
    QVERIFY(derived.count() > 0);
    QVERIFY(m.controlToggleEnabled());
    QVERIFY(!m.showsServiceNotice());
    // Not preset while the service was off; switched on now, it replaces the path row.
    QVERIFY(!m.kelvaneControl());
    // The service alone isn't enough: Control is still off and the folder is empty. Turning
    // Control on removes the need for a folder, which is why the button then works.
    QVERIFY(!m.canSubmit());
    m.setKelvaneControl(true);
    QVERIFY(m.showsDestination());
    QVERIFY(m.canSubmit());

    // The Control default changing meanwhile does not move the switch.
    std::ignore = s.settings.setBool(SettingsKeys::kControlByDefault, false);
    // Gives a queued notification the chance to arrive. Without it, the check below could pass
    // merely because the change had not been delivered yet.
    QCoreApplication::processEvents();
    QVERIFY(m.kelvaneControl());
}

// An operation belongs to the presentation that started it. Within one presentation a second
// submit is ignored, and an end that arrives after a reset must not touch the new one.
void TestAddProjectSheetModel::onePresentationSubmitsOnceAndClosesAtItsEnd()
{
    Sheet s;
    AddProjectSheetModel &m = *s.model;
    QSignalSpy closing(&m, &AddProjectSheetModel::closeRequested);
    m.setPath(QStringLiteral("/r/app"));
    m.setName(QStringLiteral("App"));
    m.submit();
    // The fields are still complete, so it is the waiting operation that blocks the button. The
    // second submit() below must therefore add no call.
    QVERIFY(!m.canSubmit());
    m.submit();
    QCOMPARE(s.actions->calls.size(), 1);

    // Closed and presented again before the first operation ended: that end closes nothing.
    m.cancel();
    QCOMPARE(closing.count(), 1);
    // Makes the model ready for new input although the first operation still waits; canSubmit() is
    // true again before that one ends.
    m.reset();
    m.setPath(QStringLiteral("/r/other"));
    m.setName(QStringLiteral("Other"));
    QVERIFY(m.canSubmit());
    // Only the first operation is waiting, since the second presentation has submitted nothing.
    // Its late end must leave the close count at 1 and the new path as typed.
    emit s.actions->release->released();
    // Events are flushed by hand because a check that nothing happened has no condition to wait
    // for. A late close would have to show up by now.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(closing.count(), 1);
    QVERIFY(m.canSubmit());
    QCOMPARE(m.path(), QStringLiteral("/r/other"));
}

// The sheet is told from outside that a clone runs, by setCloning(). No operation of its own is
// pending here, so what is blocked is due to that flag alone.
void TestAddProjectSheetModel::cloningBlocksSubmissionAndCancelEndsTheClone()
{
    Sheet s(true, true);
    AddProjectSheetModel &m = *s.model;
    m.setGitURL(QStringLiteral("https://h/a.git"));
    QVERIFY(m.canSubmit());
    QSignalSpy closing(&m, &AddProjectSheetModel::closeRequested);

    m.setCloning(true);
    QVERIFY(m.cloning());
    QVERIFY(!m.canSubmit());
    // Cancel ends the clone; the sheet stays until its operation ends.
    QVERIFY(m.cancelEnabled());
    // Submit and cancel are called one after the other, and the recorded calls are compared as a
    // whole. A single cancelClone proves both that submit() sent nothing and that cancel was
    // passed on.
    m.submit();
    m.cancel();
    QCOMPARE(s.actions->calls, QList<QStringList>{QStringList{QStringLiteral("cancelClone")}});
    QCOMPARE(closing.count(), 0);

    // Once the clone is over the button works again with the same URL, without a reset.
    m.setCloning(false);
    QVERIFY(m.canSubmit());
    QVERIFY(m.cancelEnabled());
}

// One reason is given at a time, the folder first. With nothing typed a name is missing too, yet
// only the folder is asked for. "/" fills the folder but gives no name, so the name is asked for
// next. The branch is asked for only in local mode.
void TestAddProjectSheetModel::disabledSubmitSaysWhy_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QString>("namePlaceholder");
    QTest::addColumn<QString>("hint"); // "" while the button works

    QTest::newRow("nothing typed") << "" << "" << "main" << "Name" << "Type or choose the repository\u2019s folder.";
    QTest::newRow("path typed") << "" << "/r/kelvane-web" << "main" << "kelvane-web" << "";
    QTest::newRow("no branch") << "" << "/r/app" << "" << "app" << "Type the default branch.";
    QTest::newRow("root folder") << "" << "/" << "main" << "Name" << "Type a name for the project.";
    QTest::newRow("clone without a folder") << "https://h/a.git" << "" << "" << "Name"
                                            << "Choose a folder to clone into.";
    // The clone's folder names the project unless a name is typed.
    QTest::newRow("clone with a folder") << "https://h/a.git" << "/src/web/" << "" << "web" << "";
}

void TestAddProjectSheetModel::disabledSubmitSaysWhy()
{
    QFETCH(QString, url);
    QFETCH(QString, path);
    QFETCH(QString, branch);
    QFETCH(QString, namePlaceholder);
    QFETCH(QString, hint);
    Sheet s;
    s.model->setGitURL(url);
    // Set after the URL, so that an empty path in a clone row clears the proposed folder and the
    // hint asks for one.
    s.model->setPath(path);
    s.model->setDefaultBranch(branch);
    QCOMPARE(s.model->namePlaceholder(), namePlaceholder);
    QCOMPARE(s.model->submitHint(), hint);
    // The hint and the button must agree: a disabled button has a reason, and a working one has
    // none.
    QCOMPARE(s.model->canSubmit(), hint.isEmpty());
}

// The field matters only in the refused rows, where it also serves as an index into the list of
// errors; the other rows leave it at 0. Closing follows from the end alone: a refusal is the one
// that keeps the sheet open.
void TestAddProjectSheetModel::outcomeClosesOrShowsTheReason_data()
{
    using Field = AddProjectRefusal::Field;
    QTest::addColumn<bool>("clone");
    QTest::addColumn<int>("end"); // 0 added, 1 refused, 2 canceled, 3 nothing (the store went)
    QTest::addColumn<int>("field");
    QTest::addColumn<bool>("closes");

    QTest::newRow("added") << false << 0 << 0 << true;
    QTest::newRow("clone canceled") << true << 2 << 0 << true;
    QTest::newRow("store gone") << false << 3 << 0 << true;
    QTest::newRow("path refused") << false << 1 << int(Field::path) << false;
    QTest::newRow("clone failed") << true << 1 << int(Field::gitURL) << false;
    QTest::newRow("name refused") << false << 1 << int(Field::name) << false;
    QTest::newRow("save failed") << false << 1 << int(Field::none) << false;
}

// Submits once, lets the operation end with the outcome from the row, and checks what the sheet
// does. Refused rows go on to show when the reason disappears.
void TestAddProjectSheetModel::outcomeClosesOrShowsTheReason()
{
    using Field = AddProjectRefusal::Field;
    QFETCH(bool, clone);
    QFETCH(int, end);
    QFETCH(int, field);
    QFETCH(bool, closes);

    Sheet s;
    AddProjectSheetModel &m = *s.model;
    // At most one part of the outcome is filled. With an end of 3 nothing is, and that empty
    // outcome must still close the sheet.
    if (end == 0)
        s.actions->outcome.project =
            Project(ProjectID(QStringLiteral("p")), QStringLiteral("App"), QStringLiteral("/r/app"), GitRef("main"),
                    std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                    std::nullopt, Timestamp(5), std::nullopt);
    // The two texts differ so that the checks can tell them apart: the field's error has to be
    // "why", and "banner" must not appear in any of the four errors.
    if (end == 1)
        s.actions->outcome.refusal = AddProjectRefusal{Field(field), QStringLiteral("why"), QStringLiteral("banner")};
    s.actions->outcome.canceled = end == 2;
    if (clone)
        m.setGitURL(QStringLiteral("https://h/a.git"));
    // Set after the URL so that it replaces the proposed folder; the clone rows later expect this
    // same path to have been kept.
    m.setPath(QStringLiteral("/r/app"));
    m.setName(QStringLiteral("App"));
    QSignalSpy closing(&m, &AddProjectSheetModel::closeRequested);
    QSignalSpy errors(&m, &AddProjectSheetModel::errorsChanged);
    m.submit();
    emit s.actions->release->released();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    QCOMPARE(closing.count(), closes ? 1 : 0);
    // The order has to match the values of Field, because the expected list is filled by using the
    // field as an index. Field::none has the last place, the form's own error.
    const QStringList shown{m.gitURLError(), m.pathError(), m.nameError(), m.formError()};
    QStringList expected(4);
    if (end == 1)
        expected[field] = QStringLiteral("why");
    // The whole list is compared, so the reason must appear in its own place and in no other.
    QCOMPARE(shown, expected);
    // Everything typed stays, and the button works again.
    QCOMPARE(m.gitURL(), clone ? QStringLiteral("https://h/a.git") : QString());
    QCOMPARE(m.path(), QStringLiteral("/r/app"));
    QCOMPARE(m.name(), QStringLiteral("App"));
    QVERIFY(m.canSubmit());
    if (end != 1)
        return;
    // One change in all: the submit had no earlier error to clear, so only the refusal itself is
    // announced.
    QCOMPARE(errors.count(), 1);

    // An edit of another field keeps the reason; one of its own field takes it away, as does
    // the next try.
    const Field other = Field(field) == Field::name ? Field::path : Field::name;
    (other == Field::name ? m.setName(QStringLiteral("App 2")) : m.setPath(QStringLiteral("/r/app2")));
    QCOMPARE(errors.count(), 1);
    // Field::none has no field to edit, so its reason is cleared by submitting again. That second
    // operation is never released, and the clearing must not wait for its end.
    switch (Field(field)) {
    case Field::gitURL: m.setGitURL(QStringLiteral("https://h/b.git")); break;
    case Field::path: m.setPath(QStringLiteral("/r/b")); break;
    case Field::name: m.setName(QStringLiteral("B")); break;
    case Field::none: m.submit(); break;
    }
    QCOMPARE(errors.count(), 2);
    // Four empty strings: the reason is gone and nothing else has taken its place.
    QCOMPARE(QStringList({m.gitURLError(), m.pathError(), m.nameError(), m.formError()}), QStringList(4));
}

// The model needs an event loop for its signals and coroutines but no window, so a core
// application without a GUI is enough.
QTEST_GUILESS_MAIN(TestAddProjectSheetModel)
#include "tst_addprojectsheetmodel.moc"

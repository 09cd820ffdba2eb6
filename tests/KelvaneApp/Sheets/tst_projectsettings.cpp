/*
 * Checks how a stored project becomes an editable settings form, how the form is turned back into
 * a record, and how the sheet drives both. The table tests call the form directly: a record goes
 * through from(), may be edited, and comes back from save() for comparison with the expected
 * values. The sheet tests run on a real store and settings from a fixture, where switching the
 * container service on changes what an open sheet offers. There a save has to be awaited before
 * the stored project is read back.
 */
#include "Sheets/ProjectSettingsForm.h"
#include "Sheets/ProjectSettingsModel.h"

#include "Records/ControlFolder.h"
#include "Settings/SettingsKeys.h"
#include "ShellStoreFixture.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Builds a project whose fields are fixed apart from the sandbox and the tovrix record. The tables
// rely on these values: "main" and "release" are what an untouched form must show and save, and a
// missing sandbox is the case in which the form falls back to its own defaults.
Project stored(std::optional<ProjectSandbox> sandbox = std::nullopt, std::optional<ProjectTovrix> tovrix = std::nullopt)
{
    return Project(ProjectID(QStringLiteral("p")), QStringLiteral("web"), QStringLiteral("/repos/web"), GitRef("main"),
                   GitRef("release"), BackendID::codex, QStringLiteral("/wt"), QStringLiteral("./setup.sh"),
                   SetupPolicy::warn, std::move(sandbox), std::move(tovrix), Timestamp(5), std::nullopt);
}

// Serves both as the stored input and as the expected result in the tables, so a row can be read
// as "this record in, that record out". The idle time is in seconds here, while the form works in
// minutes.
ProjectSandbox sandbox(bool enabled, std::optional<QString> image, qint64 idle, bool hostExec, bool perSession)
{
    ProjectSandbox s;
    s.enabled = enabled;
    s.image = std::move(image);
    s.idleTimeoutSeconds = idle;
    s.allowHostExec = hostExec;
    s.perSessionContainers = perSession;
    return s;
}

// The trunk branch and the 9 warm seconds are fixed because the save test compares them literally.
// They show that saving carries over the parts of this record that the test never edits.
ProjectTovrix tovrix(bool enabled, std::optional<QString> hook)
{
    ProjectTovrix t;
    t.enabled = enabled;
    t.trunkBranch = QStringLiteral("team/trunk");
    t.prelandHook = std::move(hook);
    t.keepWarmIdleSeconds = 9;
    return t;
}

// The stored records of the tables, by row.
QList<Project> &records()
{
    // Created on the first call and kept until the program ends, so the list outlives the data
    // functions that fill it. Entries are appended and not removed, which keeps an index handed
    // out earlier pointing at the same project.
    static QList<Project> list;
    return list;
}

// Lets a table hold a plain int in place of a whole project. The index is taken after appending,
// so the first project gets 0; in a full run the seven rows of the first table take 0 to 6 and the
// second table starts at 7.
int record(Project project)
{
    records() << std::move(project);
    return int(records().size() - 1);
}

} // namespace

class TestProjectSettings final : public QObject
{
    Q_OBJECT

private slots:
    // Fixes the conversion from stored seconds to shown minutes: whole minutes, rounded down, and
    // at least 1.
    void opensWithTheStoredValues_data()
    {
        QTest::addColumn<int>("project");
        QTest::addColumn<bool>("controlled");
        QTest::addColumn<bool>("sandboxEnabled");
        QTest::addColumn<QString>("image");
        QTest::addColumn<qint64>("idleMinutes");
        QTest::addColumn<bool>("hostExec");
        // Without a stored sandbox the form opens with the sandbox off, 15 minutes and host
        // execution allowed.
        QTest::newRow("no sandbox") << record(stored()) << false << false << "" << qint64(15) << true;
        QTest::newRow("stored sandbox") << record(stored(sandbox(true, "img:1", 1800, false, true))) << false << true << "img:1"
                                        << qint64(30) << false;
        // 90 seconds hold one whole minute, and the remaining 30 are dropped. The two rows below
        // would give 0 by the same division and are raised to 1.
        QTest::newRow("90 seconds") << record(stored(sandbox(false, {}, 90, true, false))) << false << false << "" << qint64(1)
                                    << true;
        QTest::newRow("30 seconds") << record(stored(sandbox(false, {}, 30, true, false))) << false << false << "" << qint64(1)
                                    << true;
        QTest::newRow("0 seconds") << record(stored(sandbox(false, {}, 0, true, false))) << false << false << "" << qint64(1)
                                   << true;
        // 18000 / 60 = 300 minutes. That is above the 240 the sheet reports as its maximum, yet
        // loading does not cut it down.
        QTest::newRow("18000 seconds") << record(stored(sandbox(false, {}, 18000, true, false))) << false << false << ""
                                       << qint64(300) << true;
        // The stored record says the sandbox is off, and the form still opens with it on because
        // the project is controlled. The image and the idle time come from the record as usual.
        QTest::newRow("control is always sandboxed") << record(stored(sandbox(false, {}, 900, true, false))) << true << true
                                                     << "" << qint64(15) << true;
    }
    void opensWithTheStoredValues()
    {
        QFETCH(int, project);
        // Qt Test runs the data function before the first row, so the index is already valid here.
        // A copy is taken, which leaves the shared list untouched by the test.
        const Project given = records()[project];
        QFETCH(bool, controlled);
        QFETCH(bool, sandboxEnabled);
        QFETCH(QString, image);
        QFETCH(qint64, idleMinutes);
        QFETCH(bool, hostExec);
        const ProjectSettingsForm form = ProjectSettingsForm::from(given, controlled);
        QCOMPARE(form.defaultBranch, QStringLiteral("main"));
        QCOMPARE(form.autoShipBranch, QStringLiteral("release"));
        QCOMPARE(form.sandboxEnabled, sandboxEnabled);
        QCOMPARE(form.image, image);
        QCOMPARE(form.idleMinutes, idleMinutes);
        QCOMPARE(form.allowHostExec, hostExec);
    }

    // Each row gives a stored project, the edits made to its form and the record that must come
    // out. In the edits "=" means that the field is left as loaded, which keeps blank text usable
    // as an edit of its own.
    void savesAPureFunctionOfFormAndRecord_data()
    {
        QTest::addColumn<int>("project");
        QTest::addColumn<bool>("controlled");
        QTest::addColumn<QStringList>("edits"); // defaultBranch, autoShipBranch, image ("=" keeps)
        QTest::addColumn<QString>("defaultBranch");
        QTest::addColumn<QString>("autoShip"); // "" for absent
        QTest::addColumn<ProjectSandbox>("sandbox");
        QTest::addColumn<int>("toggle");      // the tovrix switch: -1 as loaded, 0 off, 1 on
        QTest::addColumn<QString>("tovrix");  // the saved record: "none", "on" or "off"

        // Saving writes a sandbox even where none was stored, filled with the values the form
        // opened with: 15 minutes become 15 * 60 = 900 seconds.
        QTest::newRow("unchanged without sandbox")
            << record(stored()) << false << QStringList{"=", "=", "="} << "main" << "release"
            << sandbox(false, {}, 900, true, false) << -1 << "none";
        // The long idle time survives an unedited save: 18000 seconds load as 300 minutes, and 300
        // * 60 gives 18000 again.
        QTest::newRow("18000 seconds round-trip")
            << record(stored(sandbox(true, "img", 18000, false, true))) << false << QStringList{"=", "=", "="} << "main"
            << "release" << sandbox(true, "img", 18000, false, true) << -1 << "none";
        // The odd half minute is lost even when nothing is edited: 90 seconds load as 1 minute and
        // are saved as 60 seconds.
        QTest::newRow("90 seconds become 60") << record(stored(sandbox(true, {}, 90, true, false))) << false
                                              << QStringList{"=", "=", "="} << "main" << "release"
                                              << sandbox(true, {}, 60, true, false) << -1 << "none";
        // Both branches are compared after trimming. "  develop \n" becomes "develop", which
        // equals the auto-ship branch, so the latter is saved as absent.
        QTest::newRow("autoship equal to the new default is dropped")
            << record(stored()) << false << QStringList{"  develop \n", "develop", "="} << "develop" << ""
            << sandbox(false, {}, 900, true, false) << -1 << "none";
        QTest::newRow("blank autoship is dropped") << record(stored()) << false << QStringList{"=", " \t", "="} << "main" << ""
                                                   << sandbox(false, {}, 900, true, false) << -1 << "none";
        // A default branch of spaces cannot replace the stored "main", whereas " hotfix " is
        // trimmed and, being different from "main", is kept.
        QTest::newRow("blank default keeps the stored one")
            << record(stored()) << false << QStringList{"   ", " hotfix ", "="} << "main" << "hotfix"
            << sandbox(false, {}, 900, true, false) << -1 << "none";
        QTest::newRow("image trimmed, blank image absent")
            << record(stored(sandbox(true, "old", 900, true, false))) << false << QStringList{"=", "=", "  "} << "main"
            << "release" << sandbox(true, {}, 900, true, false) << -1 << "none";
        // For a controlled project the typed image is discarded together with the stored one, and
        // the sandbox is switched on. The row also feeds the hook " lint ", which must come back
        // trimmed, since the test expects "lint".
        QTest::newRow("control: enabled, no image, per-session kept")
            << record(stored(sandbox(false, "img", 900, false, true), tovrix(true, QStringLiteral(" lint ")))) << true
            << QStringList{"=", "=", "custom"} << "main" << "release" << sandbox(true, {}, 900, false, true) << -1 << "on";
        // The record is enabled in the store and still disappears, because the project is not
        // controlled.
        QTest::newRow("not control: tovrix dropped")
            << record(stored(std::nullopt, tovrix(true, {}))) << false << QStringList{"=", "=", "="} << "main" << "release"
            << sandbox(false, {}, 900, true, false) << -1 << "none";
        // Switched off, the trunk's record stays: what it still holds can be promoted.
        QTest::newRow("control: switched off keeps the record")
            << record(stored(sandbox(false, {}, 900, false, false), tovrix(true, QStringLiteral("lint")))) << true
            << QStringList{"=", "=", "="} << "main" << "release" << sandbox(true, {}, 900, false, false) << 0 << "off";
        // With no stored record and the switch left alone, saving must not create one.
        QTest::newRow("control: never switched on has none")
            << record(stored(sandbox(false, {}, 900, false, false))) << true << QStringList{"=", "=", "="} << "main"
            << "release" << sandbox(true, {}, 900, false, false) << -1 << "none";
        QTest::newRow("control: switched on")
            << record(stored(sandbox(false, {}, 900, false, false), tovrix(false, QStringLiteral("lint")))) << true
            << QStringList{"=", "=", "="} << "main" << "release" << sandbox(true, {}, 900, false, false) << 1 << "on";
    }
    void savesAPureFunctionOfFormAndRecord()
    {
        QFETCH(int, project);
        const Project given = records()[project];
        QFETCH(bool, controlled);
        QFETCH(QStringList, edits);
        QFETCH(QString, defaultBranch);
        QFETCH(QString, autoShip);
        QFETCH(ProjectSandbox, sandbox);
        QFETCH(int, toggle);
        QFETCH(QString, tovrix);
        ProjectSettingsForm form = ProjectSettingsForm::from(given, controlled);
        // The value -1 leaves the switch as from() set it, so those rows also test how it is
        // loaded.
        if (toggle >= 0)
            form.tovrixEnabled = toggle == 1;
        if (edits[0] != QLatin1String("="))
            form.defaultBranch = edits[0];
        if (edits[1] != QLatin1String("="))
            form.autoShipBranch = edits[1];
        if (edits[2] != QLatin1String("="))
            form.image = edits[2];
        // The stored record is passed in again, since the form holds just the editable part.
        // Fields such as the root path and the setup script can come from nowhere else.
        const Project saved = form.save(given, controlled);
        QCOMPARE(saved.defaultBranch.value(), defaultBranch);
        // An absent auto-ship branch is turned into an empty string, matching the "" in the table.
        // The rows with blank input therefore expect absence and not a stored blank.
        QCOMPARE(saved.autoShipBranch ? saved.autoShipBranch->value() : QString(), autoShip);
        QVERIFY(saved.sandbox);
        QCOMPARE(*saved.sandbox, sandbox);
        if (tovrix != QLatin1String("none")) {
            QVERIFY(saved.tovrix);
            QCOMPARE(saved.tovrix->enabled, tovrix == QLatin1String("on"));
            QCOMPARE(saved.tovrix->trunkBranch, QStringLiteral("team/trunk"));
            QCOMPARE(saved.tovrix->prelandHook, std::optional<QString>(QStringLiteral("lint")));
            QCOMPARE(saved.tovrix->keepWarmIdleSeconds, 9);
        } else {
            QVERIFY(!saved.tovrix);
        }
        // Fields the sheet does not show are kept as stored.
        QCOMPARE(saved.id(), given.id());
        QCOMPARE(saved.name, given.name);
        QCOMPARE(saved.rootPath, given.rootPath);
        QCOMPARE(saved.defaultBackend, given.defaultBackend);
        QCOMPARE(saved.worktreeBase, given.worktreeBase);
        QCOMPARE(saved.setupScript, given.setupScript);
        QCOMPARE(saved.setupPolicy, given.setupPolicy);
        QCOMPARE(saved.createdAt, given.createdAt);
        QCOMPARE(saved.archivedAt, given.archivedAt);
        // Pure: the same inputs give the same record.
        QCOMPARE(form.save(given, controlled), saved);
    }

    // The placeholder uses the branch being typed, trimmed, before it is saved. When the text is
    // blank it falls back to the stored branch, the same one that save() would keep.
    void placeholderFollowsTheDefaultBranch()
    {
        ProjectSettingsForm form = ProjectSettingsForm::from(stored(), false);
        form.defaultBranch = QStringLiteral(" develop ");
        QCOMPARE(form.defaultBranchPlaceholder(stored()), QStringLiteral("develop"));
        form.defaultBranch = QStringLiteral("  ");
        QCOMPARE(form.defaultBranchPlaceholder(stored()), QStringLiteral("main"));
    }

    // Follows one uncontrolled project through the sheet: first with the service off, then on,
    // then a cancelled edit and a saved one. The order matters, since the sandbox rows need both
    // the service and the project's own switch.
    void sheetShowsWhatAppliesAndSavesThroughTheStore()
    {
        ShellStoreFixture f;
        const Project web = f.addProject(QStringLiteral("web"), QStringLiteral("web"), f.environment.path("repos/web"));
        ProjectSettingsModel sheet(*f.store, f.settings);
        sheet.open(web);
        QVERIFY(sheet.shown());
        QCOMPARE(sheet.title(), QStringLiteral("web Settings"));
        QVERIFY(!sheet.controlled());
        // Service off: the toggle is disabled, the hint shows, no sandbox rows, convert disabled.
        QVERIFY(!sheet.serviceEnabled());
        QVERIFY(!sheet.sandboxToggleEnabled());
        QVERIFY(sheet.showsServiceOffHint());
        QVERIFY(!sheet.showsSandboxDetails());
        QVERIFY(sheet.showsRelocation());
        QVERIFY(!sheet.convertEnabled());
        QVERIFY(sheet.showsConvertNeedsService());
        // Nothing of another platform's cloud drive.
        QVERIFY2(!sheet.repositoryCaption().contains(QLatin1String("iCloud")), qPrintable(sheet.repositoryCaption()));
        QCOMPARE(sheet.convertHint(), QStringLiteral("Converting to Kelvane Control needs the container service "
                                                     "\u2014 turn it on in Settings \u2192 Sandbox."));

        QSignalSpy layout(&sheet, &ProjectSettingsModel::layoutChanged);
        // The checks that follow do not wait, so the open sheet has to take up the changed setting
        // during this call.
        QVERIFY(f.settings.setBool(SettingsKeys::kServiceEnabled, true));
        QVERIFY(sheet.serviceEnabled());
        QVERIFY(!layout.isEmpty());
        QVERIFY(sheet.sandboxToggleEnabled());
        QVERIFY(!sheet.showsServiceOffHint());
        QVERIFY(sheet.convertEnabled());
        QCOMPARE(sheet.convertHint(), QString());
        // The service alone does not bring up the sandbox rows; the project's own sandbox must be
        // on as well.
        sheet.setSandboxEnabled(true);
        QVERIFY(sheet.showsSandboxDetails());
        QVERIFY(sheet.showsImage());
        sheet.setIdleMinutes(20);
        QCOMPARE(sheet.idleLabel(), QStringLiteral("Stop container after 20 min idle"));
        QCOMPARE(sheet.idleMaximum(), 240);
        sheet.setAutoShipBranch(QStringLiteral("main"));

        // Cancel writes nothing.
        const Project before = *f.store->project(web.id());
        sheet.cancel();
        QVERIFY(!sheet.shown());
        QCOMPARE(*f.store->project(web.id()), before);

        sheet.open(web);
        QCOMPARE(sheet.idleMinutes(), 15); // the working values start again from the record
        sheet.setSandboxEnabled(true);
        sheet.setDefaultBranch(QStringLiteral(" trunk "));
        // Saving is asynchronous. Without the wait, the checks below could read the store before
        // the write has finished.
        await(sheet.saveNow());
        QVERIFY(!sheet.shown());
        const Project saved = *f.store->project(web.id());
        QCOMPARE(saved.defaultBranch.value(), QStringLiteral("trunk"));
        QVERIFY(saved.sandbox && saved.sandbox->enabled);
        QCOMPARE(saved.sandbox->idleTimeoutSeconds, 900);
    }

    // A controlled project is recognised here by its root, which lies below the Control folder.
    // Its sandbox cannot be switched off, and it can be neither moved nor converted.
    void controlProjectSheet()
    {
        ShellStoreFixture f;
        const Project orchard = f.addProject(QStringLiteral("ctl"), QStringLiteral("orchard"),
                                             ControlFolder::path() + QStringLiteral("/orchard"));
        ProjectSettingsModel sheet(*f.store, f.settings);
        QSignalSpy convert(&sheet, &ProjectSettingsModel::convertRequested);
        sheet.open(orchard);
        QVERIFY(sheet.controlled());
        QVERIFY(sheet.sandboxEnabled());
        QVERIFY(!sheet.sandboxToggleEnabled());
        // Service off: the Control caption and per-session toggle, but neither hint nor rows.
        QVERIFY(!sheet.showsServiceOffHint());
        QVERIFY(!sheet.showsSandboxDetails());
        QVERIFY(!sheet.showsRelocation());
        QVERIFY(!sheet.showsConvertNeedsService());
        QVERIFY(sheet.repositoryCaption().contains(QLatin1String("can't be moved")));
        QVERIFY2(!sheet.repositoryCaption().contains(QLatin1String("iCloud")), qPrintable(sheet.repositoryCaption()));
        // The setter is called although the toggle is disabled, to show that the model itself
        // refuses and does not depend on the view.
        sheet.setSandboxEnabled(false);
        QVERIFY(sheet.sandboxEnabled());
        // Both requests are dropped: no signal is sent and the move sheet stays closed.
        sheet.requestConvert();
        sheet.requestMove();
        QCOMPARE(convert.size(), 0);
        QVERIFY(!sheet.showingMove());

        QVERIFY(f.settings.setBool(SettingsKeys::kServiceEnabled, true));
        QVERIFY(sheet.showsSandboxDetails());
        QVERIFY(!sheet.showsImage());
        // The image row is hidden for this project, and a value set anyway is left out when
        // saving. The last check finds no image in the stored sandbox.
        sheet.setImage(QStringLiteral("custom:1"));
        await(sheet.saveNow());
        const Project saved = *f.store->project(orchard.id());
        QVERIFY(saved.sandbox && saved.sandbox->enabled);
        QVERIFY(!saved.sandbox->image);
    }

    // Converting depends on the container service: the same request is ignored while it is off and
    // sent once when it is on. Moving opens a second sheet, and closing that one leaves the
    // settings sheet open.
    void relocationRequests()
    {
        ShellStoreFixture f;
        const Project web = f.addProject(QStringLiteral("web"), QStringLiteral("web"), f.environment.path("repos/web"));
        ProjectSettingsModel sheet(*f.store, f.settings);
        QSignalSpy convert(&sheet, &ProjectSettingsModel::convertRequested);
        sheet.open(web);
        sheet.requestConvert(); // the service is off
        QCOMPARE(convert.size(), 0);
        QVERIFY(f.settings.setBool(SettingsKeys::kServiceEnabled, true));
        sheet.requestConvert();
        QCOMPARE(convert.size(), 1);
        QCOMPARE(convert.first().first().toString(), QStringLiteral("web"));
        sheet.requestMove();
        QVERIFY(sheet.showingMove());
        sheet.closeMove();
        QVERIFY(!sheet.showingMove());
        QVERIFY(sheet.shown());
    }
};

// Runs the tests with a core application and no GUI. The moc include after it is needed because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestProjectSettings)
#include "tst_projectsettings.moc"

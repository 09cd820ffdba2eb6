// The to-do views' rules and view models without a window: level colours and badge texts, the
// triage toggle, the row's Dispatch forms and "Move to" entries, the sections over a real store
// (their list models checked by the model tester), drops, and the capture and edit sheets.

#include "TodoViews/IdeaSheetModel.h"
#include "TodoViews/TodoPresentation.h"
#include "TodoViews/TodoSectionModel.h"

#include "Intelligence/SummaryTexts.h"
#include "Settings/SettingsKeys.h"
#include "ShellStoreFixture.h"

#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using Form = TodoPresentation::DispatchForm;

namespace {

// The id and path come from the name, so project("app") has the id P-app and the path /r/app. The
// data tables rely on this when they spell out ids such as P-app and P-web.
Project project(const QString &name)
{
    return Project(ProjectID(QStringLiteral("P-") + name), name, QStringLiteral("/r/") + name, GitRef("main"),
                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                   std::nullopt, Timestamp(1), std::nullopt);
}

// Gives an idea whose text is "idea " plus its id, with no summary and no triage level. Tests that
// depend on age order pass a larger `created`; the default of 10 makes an idea older than the ones
// given 20 or 30.
Todo idea(const QString &id, std::optional<QString> project = std::nullopt, double created = 10)
{
    Todo t;
    t.id = TodoID(id);
    t.text = QStringLiteral("idea ") + id;
    if (project)
        t.projectID = ProjectID(*project);
    t.createdAt = Timestamp(created);
    t.updatedAt = Timestamp(created);
    return t;
}

// Flattens menu entries into one list that can be compared at a glance. Entries that carry
// projects keep their label under "name", so those callers pass that key instead of the default
// "title".
QStringList titles(const QVariantList &entries, const char *key = "title")
{
    QStringList result;
    for (const QVariant &entry : entries) {
        const QVariantMap map = entry.toMap();
        // A divider is marked by its own flag and becomes "---". An entry without that key yields
        // an invalid variant, which reads as false, so ordinary entries need not carry the flag.
        result << (map.value(QStringLiteral("divider")).toBool() ? QStringLiteral("---")
                                                                  : map.value(QLatin1String(key)).toString());
    }
    return result;
}

// Dividers get no special case here. They have no icon, so they show up as an empty string in the
// expected lists.
QStringList icons(const QVariantList &entries)
{
    QStringList result;
    for (const QVariant &entry : entries)
        result << entry.toMap().value(QStringLiteral("icon")).toString();
    return result;
}

// Values of each role are compared as strings. A bool role therefore reads "true" or "false",
// which is why the tests on LastRole and BadgedRole expect words.
QStringList column(const QAbstractItemModel *model, int role)
{
    QStringList result;
    for (int i = 0; i < model->rowCount(); ++i)
        result << model->data(model->index(i, 0), role).toString();
    return result;
}

// A store with projects alpha and beta and the model tester on every list model.
struct Sections
{
    // Runs after all members exist, so both section models and their testers are already attached
    // when the two projects enter the store. The returned projects replace the placeholders, and
    // tests must take ids from `alpha` and `beta`.
    Sections()
    {
        alpha = fixture.addProject(QStringLiteral("P-alpha"), QStringLiteral("alpha"),
                                   fixture.environment.path(QStringLiteral("repos/alpha")));
        beta = fixture.addProject(QStringLiteral("P-beta"), QStringLiteral("beta"),
                                  fixture.environment.path(QStringLiteral("repos/beta")));
    }
    // Writes the ideas straight to the database and then has the store read them in one go. Each
    // save is awaited, so the reload cannot start before the last idea is written. Ids of projects
    // the store does not know can be planted this way.
    void load(const QList<Todo> &todos)
    {
        for (const Todo &t : todos)
            await(fixture.database->saveTodo(t));
        await(fixture.store->loadTodos());
    }

    // Must stay the first member. The section models below bind to its store in their
    // initializers, and members are destroyed in reverse order, so testers and models go before
    // the store they refer to.
    ShellStoreFixture fixture;
    // A placeholder until the constructor body assigns the project that the fixture returns.
    Project alpha = project(QStringLiteral("x"));
    Project beta = project(QStringLiteral("y"));
    TodoSectionModel home{*fixture.store};
    TodoSectionModel page{*fixture.store};
    // In QtTest mode a broken model signal or index fails the running test. Only the home groups
    // and the page rows are covered here; the rows inside a group need a tester of their own, as
    // homeSectionFollowsTheStore() adds for beta.
    QAbstractItemModelTester groupsTester{home.groups(), QAbstractItemModelTester::FailureReportingMode::QtTest};
    QAbstractItemModelTester rowsTester{page.rows(), QAbstractItemModelTester::FailureReportingMode::QtTest};
};

} // namespace

class TestTodoViewModels final : public QObject
{
    Q_OBJECT

private slots:
    void levelColours_data();
    void levelColours();
    void badgeTooltip_data();
    void badgeTooltip();
    void triageButtonStates();
    void dispatchForms_data();
    void dispatchForms();
    void moveEntries_data();
    void moveEntries();
    void theBadgeShowsOnlyUnderTheSort();
    void aProjectBeingMovedTakesNoDispatch();
    void aSummaryThatRepeatsTheTextIsNotShown_data();
    void aSummaryThatRepeatsTheTextIsNotShown();
    void sheetRules_data();
    void sheetRules();

    void homeSectionFollowsTheStore();
    void projectSectionShowsItsGroupOnly();
    void dropsMoveByID();
    void encouragingWordsFollowTheSetting();
    void rowActionsReachTheStore();

    void captureSheet();
    void runNowNeedsAKnownProject();
    void editSheet();
};

// QColor compares 16-bit channels exactly, so the expected colours have to be built from the same
// kind of numbers as the real ones. For example, 0.95 is stored as 62258, while the nearest 8-bit
// value, 242, is stored as 62194 and would not match.
void TestTodoViewModels::levelColours_data()
{
    QTest::addColumn<TriageLevel>("level");
    QTest::addColumn<QColor>("plain");
    QTest::addColumn<QColor>("encouraging");
    QTest::newRow("critical") << TriageLevel::critical << QColor(0xff, 0x3b, 0x30) << QColor::fromRgbF(0.95f, 0.33f, 0.78f);
    QTest::newRow("high") << TriageLevel::high << QColor(0xff, 0x95, 0x00) << QColor::fromRgbF(0.26f, 0.54f, 1.0f);
    QTest::newRow("medium") << TriageLevel::medium << QColor(0xff, 0xcc, 0x00) << QColor::fromRgbF(0.18f, 0.78f, 0.45f);
    QTest::newRow("low") << TriageLevel::low << QColor(0x8e, 0x8e, 0x93) << QColor::fromRgbF(0.56f, 0.60f, 0.67f);
}

void TestTodoViewModels::levelColours()
{
    QFETCH(TriageLevel, level);
    QFETCH(QColor, plain);
    QFETCH(QColor, encouraging);
    QCOMPARE(TodoPresentation::tint(level, false), plain);
    QCOMPARE(TodoPresentation::tint(level, true), encouraging);
    // The kind words never come in red.
    const QColor kind = TodoPresentation::tint(level, true);
    // All three conditions together mean red. The plain critical colour would match, with about
    // 1.0, 0.23 and 0.19. The kind one has 0.95 red but stays out through its 0.33 green and 0.78
    // blue.
    QVERIFY(!(kind.redF() > 0.9 && kind.greenF() < 0.3 && kind.blueF() < 0.3));
}

// Without a reason the tooltip is "Impact: " and the label; with one, the label leads and the
// reason follows. The label itself changes with the wording, from "High" to "High Impact".
void TestTodoViewModels::badgeTooltip_data()
{
    QTest::addColumn<std::optional<QString>>("reason");
    QTest::addColumn<bool>("encouraging");
    QTest::addColumn<QString>("help");
    QTest::newRow("no reason") << std::optional<QString>() << false << "Impact: High";
    QTest::newRow("no reason, kind words") << std::optional<QString>() << true << "Impact: High Impact";
    QTest::newRow("a reason") << std::optional(QStringLiteral("users hit it daily")) << true
                              << "High Impact: users hit it daily";
}

void TestTodoViewModels::badgeTooltip()
{
    QFETCH(std::optional<QString>, reason);
    QFETCH(bool, encouraging);
    QFETCH(QString, help);
    QCOMPARE(TodoPresentation::badgeHelp(TriageItem{TodoID(QStringLiteral("T")), TriageLevel::high, 0, reason},
                                         encouraging),
             help);
    // Both wordings must offer the same four levels, with the most severe first.
    QCOMPARE(TodoPresentation::levelLabels(encouraging).size(), 4);
    QCOMPARE(TodoPresentation::levelLabels(true).constFirst(), QStringLiteral("Max Impact"));
}

// Whole values are compared, so icon, label, tooltip and flag have to change together. The extra
// parentheses keep the commas inside the braces from splitting the macro's arguments.
void TestTodoViewModels::triageButtonStates()
{
    const auto off = TodoPresentation::triageButton(false);
    const auto on = TodoPresentation::triageButton(true);
    QCOMPARE(off, (TodoPresentation::TriageButton{"wand.and.stars", "Triage",
                                                  "Sort ideas by impact (AI-ranked as you add them)", false}));
    QCOMPARE(on, (TodoPresentation::TriageButton{"checkmark.circle.fill", "Triaged",
                                                 "Ideas are in impact order — click to go back to oldest-first", true}));
}

// The to-do's own project decides first, and the listed projects matter only when that one is
// absent or unknown. An archived project is modelled as known but not listed, which is why the
// second row has `known` true and `projects` false.
void TestTodoViewModels::dispatchForms_data()
{
    QTest::addColumn<std::optional<QString>>("own");   // the to-do's project id
    QTest::addColumn<bool>("known");                   // the store knows that project
    QTest::addColumn<bool>("projects");                // the store has unarchived projects
    QTest::addColumn<Form>("form");
    QTest::addColumn<QString>("help");
    QTest::newRow("its own known project") << std::optional(QStringLiteral("P-app")) << true << true << Form::direct
                                           << "Start an agent on this in app";
    QTest::newRow("an archived own project still dispatches directly")
        << std::optional(QStringLiteral("P-app")) << true << false << Form::direct << "Start an agent on this in app";
    QTest::newRow("unassigned") << std::optional<QString>() << false << true << Form::chooseProject
                                << "Pick a project to start an agent on this idea";
    QTest::newRow("an unknown project counts as none") << std::optional(QStringLiteral("P-gone")) << false << true
                                                       << Form::chooseProject
                                                       << "Pick a project to start an agent on this idea";
    QTest::newRow("no projects at all") << std::optional<QString>() << false << false << Form::unavailable
                                        << "Add a project first";
}

void TestTodoViewModels::dispatchForms()
{
    QFETCH(std::optional<QString>, own);
    QFETCH(bool, known);
    QFETCH(bool, projects);
    QFETCH(Form, form);
    QFETCH(QString, help);
    const Project app = project(QStringLiteral("app"));
    const QList<Project> listed = projects ? QList<Project>{app, project(QStringLiteral("web"))} : QList<Project>{};
    // The row rules never look anything up: the caller hands in the resolved own project and the
    // listed ones. For "P-gone" the to-do keeps its id but the resolved project is empty, which
    // leads to the chooser with app and web.
    const auto view = TodoPresentation::row(idea(QStringLiteral("T"), own), false, std::nullopt,
                                            known ? std::optional(app) : std::nullopt, listed, true);
    QCOMPARE(view.dispatch, form);
    QCOMPARE(view.dispatchHelp, help);
    QCOMPARE(titles(view.dispatchProjects, "name"),
             (form == Form::chooseProject ? QStringList{"app", "web"} : QStringList()));
    // Only the direct form carries a project id. In the other forms it has to be empty, since no
    // project has been settled yet.
    QCOMPARE(view.dispatchProjectID, form == Form::direct ? QStringLiteral("P-app") : QString());
}

// The checkmark takes the place of the current entry's usual icon, which is "tray" for Unassigned
// and "folder" for a project. With no projects the divider goes too, so the menu never ends in
// one.
void TestTodoViewModels::moveEntries_data()
{
    QTest::addColumn<std::optional<QString>>("own");
    QTest::addColumn<bool>("projects");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("icons");
    QTest::newRow("unassigned") << std::optional<QString>() << true << QStringList{"Unassigned", "---", "app", "web"}
                                << QStringList{"checkmark", "", "folder", "folder"};
    QTest::newRow("in web") << std::optional(QStringLiteral("P-web")) << true
                            << QStringList{"Unassigned", "---", "app", "web"}
                            << QStringList{"tray", "", "folder", "checkmark"};
    // Unlike in the Dispatch rules, an unknown project does not count as none here. The to-do
    // still holds an id, so Unassigned keeps its tray icon, and no listed project matches P-gone.
    QTest::newRow("unknown project: nothing checked") << std::optional(QStringLiteral("P-gone")) << true
                                                      << QStringList{"Unassigned", "---", "app", "web"}
                                                      << QStringList{"tray", "", "folder", "folder"};
    QTest::newRow("no projects: no divider") << std::optional<QString>() << false << QStringList{"Unassigned"}
                                             << QStringList{"checkmark"};
}

void TestTodoViewModels::moveEntries()
{
    QFETCH(std::optional<QString>, own);
    QFETCH(bool, projects);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, icons);
    const QList<Project> listed =
        projects ? QList<Project>{project(QStringLiteral("app")), project(QStringLiteral("web"))} : QList<Project>{};
    // The resolved own project is left empty even for the idea in web, so the checkmark has to
    // come from comparing the to-do's own project id with the listed ones.
    const auto view = TodoPresentation::row(idea(QStringLiteral("T"), own), false, std::nullopt, std::nullopt, listed, true);
    // The fetched variables `titles` and `icons` hide the helper functions of the same names, so
    // the global qualifier is needed to reach the helpers.
    QCOMPARE(::titles(view.moveEntries), titles);
    QCOMPARE(::icons(view.moveEntries), icons);
}

// A badge needs two things at once: the sort switched on and a triage item for the idea. The first
// two calls each lack one of them, and only the third has both.
void TestTodoViewModels::theBadgeShowsOnlyUnderTheSort()
{
    Todo t = idea(QStringLiteral("T"));
    t.summary = QString(); // its own summary: drawn like none
    const TriageItem item{t.id, TriageLevel::critical, 0, std::nullopt};
    const auto off = TodoPresentation::row(t, false, item, std::nullopt, {}, false);
    QVERIFY(!off.badged);
    QCOMPARE(off.summary, QString());
    const auto untriaged = TodoPresentation::row(t, true, std::nullopt, std::nullopt, {}, false);
    QVERIFY(!untriaged.badged);
    const auto on = TodoPresentation::row(t, true, item, std::nullopt, {}, false);
    QVERIFY(on.badged);
    QCOMPARE(on.badgeLabel, QStringLiteral("Critical"));
    QCOMPARE(on.badgeColor, QColor(0xff, 0x3b, 0x30));
    QCOMPARE(on.badgeHelp, QStringLiteral("Impact: Critical"));
}

// A project whose repository is being moved starts no chat: its own ideas cannot be dispatched
// and say why, and the menu of an unassigned idea leaves it out.
void TestTodoViewModels::aProjectBeingMovedTakesNoDispatch()
{
    const Project app = project(QStringLiteral("app"));
    const Project web = project(QStringLiteral("web"));
    const QString why = QStringLiteral("\u201Capp\u201D is being moved; try again once the move has finished.");
    // Maps a locked project to the sentence that explains the lock. The row passes that sentence
    // on unchanged as its tooltip.
    const QHash<ProjectID, QString> locked{{app.id(), why}};
    const auto own = TodoPresentation::row(idea(QStringLiteral("T"), QStringLiteral("P-app")), false, std::nullopt, app,
                                           {app, web}, true, locked);
    // The lock wins over the direct form, although app is both known and listed. The project id is
    // emptied as well, so nothing is left to dispatch to.
    QCOMPARE(own.dispatch, Form::unavailable);
    QCOMPARE(own.dispatchHelp, why);
    QCOMPARE(own.dispatchProjectID, QString());
    const auto unassigned = TodoPresentation::row(idea(QStringLiteral("T")), false, std::nullopt, std::nullopt,
                                                  {app, web}, true, locked);
    QCOMPARE(unassigned.dispatch, Form::chooseProject);
    QCOMPARE(titles(unassigned.dispatchProjects, "name"), QStringList{QStringLiteral("web")});
    const auto onlyLocked = TodoPresentation::row(idea(QStringLiteral("T")), false, std::nullopt, std::nullopt, {app},
                                                  true, locked);
    // With its only project locked the menu would be empty, so the form falls back to unavailable.
    // The tooltip gives the lock's reason and not "Add a project first", because a project does
    // exist.
    QCOMPARE(onlyLocked.dispatch, Form::unavailable);
    QCOMPARE(onlyLocked.dispatchHelp, why);
}

// Case, outer blanks and runs of blanks do not count as a difference. "  Fix   the login " reduces
// to "fix the login", the same as "fix the LOGIN" in lower case, so that summary is dropped.
void TestTodoViewModels::aSummaryThatRepeatsTheTextIsNotShown_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("shown");
    QTest::newRow("the same") << "fix the login" << "fix the login" << "";
    QTest::newRow("the text with a line end") << "fix the login\n" << "fix the login" << "";
    QTest::newRow("other case and spaces") << "  Fix   the login " << "fix the LOGIN" << "";
    QTest::newRow("a real summary") << "the login page loses the session after a redirect" << "Fix login redirect"
                                    << "Fix login redirect";
}

// The row shows an idea's text once: under its summary only when the summary says less.
void TestTodoViewModels::aSummaryThatRepeatsTheTextIsNotShown()
{
    QFETCH(QString, text);
    QFETCH(QString, summary);
    QFETCH(QString, shown);
    Todo t = idea(QStringLiteral("T"));
    t.text = text;
    t.summary = summary;
    const auto view = TodoPresentation::row(t, false, std::nullopt, std::nullopt, {}, false);
    QCOMPARE(view.summary, shown);
    // The loose comparison is only for deciding about the summary. The idea's text itself reaches
    // the row untouched, with its line end and extra spaces.
    QCOMPARE(view.text, text);
}

// Running needs both text that is not blank and a tagged project; each of the later rows lacks at
// least one of them. Spaces, tabs and line breaks alone count as blank.
void TestTodoViewModels::sheetRules_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("tagged");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<bool>("canRun");
    QTest::newRow("text and project") << "ship it" << true << false << true;
    QTest::newRow("text, no project") << "ship it" << false << false << false;
    QTest::newRow("only blanks and line breaks") << " \n\t " << true << true << false;
    QTest::newRow("empty") << "" << true << true << false;
}

void TestTodoViewModels::sheetRules()
{
    QFETCH(QString, text);
    QFETCH(bool, tagged);
    QFETCH(bool, blank);
    QFETCH(bool, canRun);
    const std::optional<ProjectID> id = tagged ? std::optional(ProjectID(QStringLiteral("P-app"))) : std::nullopt;
    QCOMPARE(TodoPresentation::isBlank(text), blank);
    QCOMPARE(TodoPresentation::canRun(text, id), canRun);
    // The name "app" is passed in both cases, but without an id it must not appear in the help.
    QCOMPARE(TodoPresentation::runHelp(id, QStringLiteral("app")),
             tagged ? QStringLiteral("Add and start an agent on this in app")
                    : QStringLiteral("Tag a project to run this idea now"));
    QCOMPARE(TodoPresentation::selectedProjectName(std::nullopt), QStringLiteral("No project"));
    // As in the "Move to" menu, the divider appears only when at least one project follows it.
    QCOMPARE(titles(TodoPresentation::projectEntries({}), "name"), QStringList{"No project"});
    QCOMPARE(titles(TodoPresentation::projectEntries({project(QStringLiteral("app"))}), "name"),
             (QStringList{"No project", "---", "app"}));
}

void TestTodoViewModels::homeSectionFollowsTheStore()
{
    Sections s;
    // The fixture has already added alpha and beta, so an empty section means there are no ideas,
    // not that there are no projects.
    QVERIFY(s.home.empty());
    QVERIFY(!s.home.showsTriage());
    QCOMPARE(s.home.emptyText(), QStringLiteral("No ideas yet — press Ctrl+T to jot one down."));
    s.load({idea(QStringLiteral("U")), idea(QStringLiteral("B1"), QStringLiteral("P-beta"), 20),
            idea(QStringLiteral("A1"), QStringLiteral("P-alpha"), 30)});
    QVERIFY(!s.home.empty());
    QVERIFY(s.home.showsTriage());
    QCOMPARE(s.home.count(), 3);
    const TodoGroupsModel *groups = s.home.groups();
    // The ideas were created in the order U, B1, A1, yet the groups read alpha, beta, Unassigned:
    // group order does not follow the age of the ideas, and Unassigned comes last.
    QCOMPARE(column(groups, TodoGroupsModel::NameRole), (QStringList{"alpha", "beta", "Unassigned"}));
    QCOMPARE(column(groups, TodoGroupsModel::IconRole), (QStringList{"folder", "folder", "tray"}));
    QCOMPARE(column(groups, TodoGroupsModel::DigestRole).constLast(), SummaryTexts::todoGist({"idea U"}));

    // A new idea in beta changes that group's rows in place; the last row draws no divider.
    await(s.fixture.store->addTodo(QStringLiteral("second beta"), s.beta.id()));
    TodoRowsModel *beta = s.home.groups()->rows(QStringLiteral("P-beta"));
    QVERIFY(beta);
    // Attached to the group's own rows, so the badge changes made by the two toggles below are
    // checked as well.
    QAbstractItemModelTester betaTester(beta, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(column(beta, TodoRowsModel::TextRole), (QStringList{"idea B1", "second beta"}));
    QCOMPARE(column(beta, TodoRowsModel::LastRole), (QStringList{"false", "true"}));

    // The toggle flips the store's sort; triaging shows while a pass runs.
    QCOMPARE(s.home.triageText(), QStringLiteral("Triage"));
    QVERIFY(column(beta, TodoRowsModel::BadgedRole).indexOf(QStringLiteral("true")) < 0);
    s.home.toggleTriage();
    QVERIFY(s.fixture.store->triageSortEnabled());
    QCOMPARE(s.home.triageText(), QStringLiteral("Triaged"));
    QVERIFY(s.home.triageTinted());
    // This test gave neither idea a level, yet both rows carry a badge once the sort is on.
    QCOMPARE(column(beta, TodoRowsModel::BadgedRole), (QStringList{"true", "true"}));
    s.home.toggleTriage();
    QCOMPARE(s.home.triageIcon(), QStringLiteral("wand.and.stars"));

    // Closing every idea of alpha takes its group away.
    await(s.fixture.store->setTodoStatus(TodoID(QStringLiteral("A1")), TodoStatus::done));
    // Read through the pointer fetched before the new idea, the toggles and the closing, so the
    // section has to keep one groups model and update it.
    QCOMPARE(column(groups, TodoGroupsModel::NameRole), (QStringList{"beta", "Unassigned"}));
}

void TestTodoViewModels::projectSectionShowsItsGroupOnly()
{
    Sections s;
    // Setting a project turns the same model class that serves the home page into a section for
    // one project, with its own empty text and add tooltip.
    s.page.setProjectID(s.alpha.id());
    QVERIFY(s.page.empty());
    QCOMPARE(s.page.emptyText(), QStringLiteral("No ideas for this project yet — press Ctrl+T to jot one down."));
    QCOMPARE(s.page.addHelp(), QStringLiteral("Capture an idea for this project (Ctrl+T)"));
    s.load({idea(QStringLiteral("U")), idea(QStringLiteral("A1"), QStringLiteral("P-alpha"), 20),
            idea(QStringLiteral("A2"), QStringLiteral("P-alpha"), 30), idea(QStringLiteral("B1"), QStringLiteral("P-beta"))});
    QVERIFY(!s.page.empty());
    QCOMPARE(s.page.count(), 2);
    // Oldest first: A1 was created at 20 and A2 at 30. U and B1 are in the store too but belong to
    // other groups.
    QCOMPARE(column(s.page.rows(), TodoRowsModel::TodoIDRole), (QStringList{"A1", "A2"}));
    QVERIFY(!s.page.digest().isEmpty());
    QCOMPARE(column(s.page.rows(), TodoRowsModel::DispatchFormRole), (QStringList{"direct", "direct"}));
    // Moving to a project without ideas has to clear the two rows already shown, not leave those
    // of alpha behind.
    s.page.setProjectID(ProjectID(QStringLiteral("P-none")));
    QVERIFY(s.page.empty());
    QCOMPARE(s.page.rows()->rowCount(), 0);
}

void TestTodoViewModels::dropsMoveByID()
{
    Sections s;
    s.load({idea(QStringLiteral("U")), idea(QStringLiteral("A1"), QStringLiteral("P-alpha"), 20),
            idea(QStringLiteral("X"), QStringLiteral("P-gone"), 30)});
    // A drop with no ids is refused. That is the one case here that returns false.
    QVERIFY(!s.home.drop(QStringLiteral("P-beta"), {}));
    QVERIFY(s.home.drop(QStringLiteral("P-beta"), {QStringLiteral("U"), QStringLiteral("A1")}));
    // The drop returns before the store has finished moving, hence the retry. U comes before A1 in
    // the list, so the plain check that follows counts on U having moved by the time A1 has.
    QTRY_COMPARE(s.fixture.store->todo(TodoID(QStringLiteral("A1")))->projectID, std::optional(s.beta.id()));
    QCOMPARE(s.fixture.store->todo(TodoID(QStringLiteral("U")))->projectID, std::optional(s.beta.id()));
    // Text that names no to-do is taken and changes nothing.
    const QList<Todo> before = s.fixture.store->todos();
    // The result says that the drop was accepted, not that anything moved.
    QVERIFY(s.home.drop(QStringLiteral("P-alpha"), {QStringLiteral("not an id")}));
    // Lets the event loop run for a moment, so that a change started by mistake would have time to
    // show up in the store.
    QTest::qWait(20);
    QCOMPARE(s.fixture.store->todos(), before);
    // Dropped on the unassigned group, an idea of an unknown project loses that project.
    QVERIFY(s.home.drop(QString(), {QStringLiteral("X")}));
    // The idea's stored id has to be cleared. P-gone is unknown to the store, so being shown
    // without a project would not prove that.
    QTRY_COMPARE(s.fixture.store->todo(TodoID(QStringLiteral("X")))->projectID, std::nullopt);
}

void TestTodoViewModels::encouragingWordsFollowTheSetting()
{
    Sections s;
    Todo t = idea(QStringLiteral("T"));
    // Level and rank are stored with the idea, so its badge does not depend on a triage pass
    // having run.
    t.triageLevel = TriageLevel::critical;
    t.triageRank = 0;
    s.load({t});
    s.fixture.store->enableTriageSort();
    // The empty id names the unassigned group, as it does for drop() and moveTo().
    TodoRowsModel *rows = s.home.groups()->rows(QString());
    QVERIFY(rows);
    QCOMPARE(column(rows, TodoRowsModel::BadgeLabelRole), QStringList{"Max Impact"});
    QCOMPARE(s.home.levelLabels().constFirst(), QStringLiteral("Max Impact"));
    // The spy starts only after loading and sorting, so the single signal expected below belongs
    // to the settings change alone.
    QSignalSpy changed(&s.home, &TodoSectionModel::changed);
    (void)s.fixture.settings.setBool(SettingsKeys::kEncouragingTriageLabels, false);
    // Read without waiting: the new wording has to be in the existing rows model by the time the
    // setter returns. The colour goes back to the plain red along with it.
    QCOMPARE(column(rows, TodoRowsModel::BadgeLabelRole), QStringList{"Critical"});
    QCOMPARE(s.home.levelLabels(), (QStringList{"Critical", "High", "Medium", "Low"}));
    QCOMPARE(rows->data(rows->index(0), TodoRowsModel::BadgeColorRole).value<QColor>(), QColor(0xff, 0x3b, 0x30));
    QCOMPARE(changed.size(), 1);
}

// Opening the editor takes effect at once and is checked directly. Moving, closing and removing
// finish later in the store, so those checks retry.
void TestTodoViewModels::rowActionsReachTheStore()
{
    Sections s;
    s.load({idea(QStringLiteral("A"), QStringLiteral("P-alpha")), idea(QStringLiteral("B"), std::nullopt, 20)});
    s.home.edit(QStringLiteral("B"));
    QCOMPARE(s.fixture.store->editingTodoID(), std::optional(TodoID(QStringLiteral("B"))));
    s.home.moveTo(QStringLiteral("A"), QString());
    QTRY_COMPARE(s.fixture.store->todo(TodoID(QStringLiteral("A")))->projectID, std::nullopt);
    s.home.markDone(QStringLiteral("A"));
    QTRY_COMPARE(s.fixture.store->todo(TodoID(QStringLiteral("A")))->status, TodoStatus::done);
    s.home.remove(QStringLiteral("B"));
    QTRY_VERIFY(!s.fixture.store->todo(TodoID(QStringLiteral("B"))));

    // "Add idea": the home page's takes the context (none here), the project page's its project.
    s.home.addIdea();
    QVERIFY(s.fixture.store->quickTodoPresented());
    QCOMPARE(s.fixture.store->quickTodoProjectID(), std::nullopt);
    // Ends the first presentation, so that the project checked below comes from the page's own
    // addIdea().
    s.fixture.store->setQuickTodoPresented(false);
    s.page.setProjectID(s.beta.id());
    s.page.addIdea();
    QCOMPARE(s.fixture.store->quickTodoProjectID(), std::optional(s.beta.id()));
}

void TestTodoViewModels::captureSheet()
{
    Sections s;
    IdeaSheetModel sheet(*s.fixture.store, IdeaSheetModel::Kind::capture);
    QVERIFY(!sheet.shown());
    QCOMPARE(sheet.title(), QStringLiteral("New idea"));
    // The sheet has no open call of its own; it follows the store's presentation state and takes
    // the preselected project from there.
    s.fixture.store->presentQuickTodo(s.alpha.id());
    QVERIFY(sheet.shown());
    QCOMPARE(sheet.selectedProjectName(), QStringLiteral("alpha"));
    QVERIFY(sheet.placeholderShown());
    QVERIFY(!sheet.canSave());
    sheet.setText(QStringLiteral(" \n "));
    // The placeholder depends on whether the text is empty, and saving on whether it is blank. "
    // \n " is blank but not empty, so the placeholder goes while Add stays disabled.
    QVERIFY(!sheet.placeholderShown());
    QVERIFY(!sheet.canSave());
    QVERIFY(!sheet.canRun());
    sheet.save(); // blank: nothing, and the sheet stays
    QVERIFY(sheet.shown());
    sheet.setText(QStringLiteral("  line one\n  line two \n"));
    QVERIFY(sheet.canRun());
    QCOMPARE(sheet.runHelp(), QStringLiteral("Add and start an agent on this in alpha"));
    // An empty id is the "No project" choice. The text stays, so only the missing project stops
    // the run.
    sheet.chooseProject(QString());
    QVERIFY(!sheet.canRun());
    QCOMPARE(sheet.runHelp(), QStringLiteral("Tag a project to run this idea now"));
    sheet.chooseProject(s.beta.id().rawValue());
    sheet.save();
    // The sheet closes as soon as it is saved, before the new idea has reached the store, so the
    // list below needs a retry.
    QVERIFY(!sheet.shown());
    QVERIFY(!s.fixture.store->quickTodoPresented());
    QTRY_COMPARE(s.fixture.store->todos().size(), 1);
    // Only the outer blanks are trimmed. The line break and the two spaces before "line two"
    // belong to the text and stay.
    QCOMPARE(s.fixture.store->todos().constFirst().text, QStringLiteral("line one\n  line two"));
    QCOMPARE(s.fixture.store->todos().constFirst().projectID, std::optional(s.beta.id()));

    // The next presentation starts empty.
    s.fixture.store->presentQuickTodo(std::nullopt);
    QCOMPARE(sheet.text(), QString());
    // The beta chosen for the last idea is not carried over.
    QCOMPARE(sheet.selectedProjectName(), QStringLiteral("No project"));
    sheet.cancel();
    QVERIFY(!s.fixture.store->quickTodoPresented());
    QCOMPARE(s.fixture.store->todos().size(), 1);
}

void TestTodoViewModels::runNowNeedsAKnownProject()
{
    Sections s;
    IdeaSheetModel sheet(*s.fixture.store, IdeaSheetModel::Kind::capture);
    s.fixture.store->presentQuickTodo(ProjectID(QStringLiteral("P-unknown")));
    sheet.setText(QStringLiteral("go"));
    QCOMPARE(sheet.selectedProjectName(), QStringLiteral("No project"));
    // canRun() asks only whether an id is set, so an unknown one passes. runNow() needs the
    // project itself, finds none, and leaves the sheet open with the text still in it.
    QVERIFY(sheet.canRun()); // enabled, yet it does nothing
    sheet.runNow();
    QVERIFY(sheet.shown());
    QTest::qWait(20);
    QVERIFY(s.fixture.store->todos().isEmpty());
    // Add still keeps the unknown project.
    sheet.save();
    QTRY_COMPARE(s.fixture.store->todos().size(), 1);
    QCOMPARE(s.fixture.store->todos().constFirst().projectID, std::optional(ProjectID(QStringLiteral("P-unknown"))));
}

void TestTodoViewModels::editSheet()
{
    Sections s;
    Todo archived = idea(QStringLiteral("A"), QStringLiteral("P-old"));
    s.fixture.addProject(QStringLiteral("P-old"), QStringLiteral("old"), s.fixture.environment.path(QStringLiteral("repos/old")));
    // Awaited, so the project is already archived when the idea is loaded and the sheet opens on
    // it.
    await(s.fixture.store->setProjectArchived(ProjectID(QStringLiteral("P-old")), true));
    s.load({archived, idea(QStringLiteral("B"), QStringLiteral("P-alpha"), 20)});
    IdeaSheetModel sheet(*s.fixture.store, IdeaSheetModel::Kind::edit);
    QCOMPARE(sheet.title(), QStringLiteral("Edit idea"));
    QVERIFY(!sheet.canRun());

    // An archived project is named, though the menu lists only the others; saving keeps it.
    s.fixture.store->setEditingTodoID(TodoID(QStringLiteral("A")));
    QVERIFY(sheet.shown());
    QCOMPARE(sheet.text(), QStringLiteral("idea A"));
    QCOMPARE(sheet.selectedProjectName(), QStringLiteral("old"));
    QVERIFY(!titles(sheet.projectEntries(), "name").contains(QStringLiteral("old")));
    sheet.setText(QStringLiteral("idea A, sharper  "));
    sheet.save();
    QVERIFY(!s.fixture.store->editingTodoID());
    QTRY_COMPARE(s.fixture.store->todo(TodoID(QStringLiteral("A")))->text, QStringLiteral("idea A, sharper"));
    // The project was never touched in the sheet, so it survives a save even though the menu does
    // not offer it.
    QCOMPARE(s.fixture.store->todo(TodoID(QStringLiteral("A")))->projectID, std::optional(ProjectID(QStringLiteral("P-old"))));

    // "No project" removes the project.
    s.fixture.store->setEditingTodoID(TodoID(QStringLiteral("B")));
    // An explicit empty choice differs from leaving the project alone as above: here the save
    // writes the absence of a project.
    sheet.chooseProject(QString());
    sheet.save();
    QTRY_COMPARE(s.fixture.store->todo(TodoID(QStringLiteral("B")))->projectID, std::nullopt);

    // A deleted one: an empty editor; saving after typing changes nothing.
    await(s.fixture.store->deleteTodo(TodoID(QStringLiteral("B"))));
    // The id can still be set after the idea is gone, so the sheet has to cope with one that finds
    // nothing.
    s.fixture.store->setEditingTodoID(TodoID(QStringLiteral("B")));
    QCOMPARE(sheet.text(), QString());
    QCOMPARE(sheet.selectedProjectName(), QStringLiteral("No project"));
    QVERIFY(!sheet.canSave());
    sheet.setText(QStringLiteral("typed"));
    sheet.save();
    QTest::qWait(20);
    // Saving must not bring the deleted idea back, and the short wait before this check gives a
    // stray write time to land.
    QVERIFY(!s.fixture.store->todo(TodoID(QStringLiteral("B"))));
}

// Creates the application object whose event loop the waits and retries above depend on. The moc
// include after it is needed because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(TestTodoViewModels)
#include "tst_todoviewmodels.moc"

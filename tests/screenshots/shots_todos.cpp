// Renders the to-do views offscreen, light and dark: the home page's groups in creation order
// and in impact order (kind and plain words), the project page's section, the capture sheet and
// the edit sheet. One PNG each.
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsKeys.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Builds one to-do, with creation and update time taken from the same value. An absent project is
// passed as std::nullopt, as t5 does. For the summary, QString() is not the same as std::nullopt:
// it gives an optional that holds a null string, which is what t1, t3, t4 and t5 carry.
Todo idea(const QString &id, const QString &text, std::optional<ProjectID> project, double created,
          std::optional<QString> summary, TriageLevel level, qint64 rank, std::optional<QString> reason = std::nullopt)
{
    Todo t;
    t.id = TodoID(id);
    t.text = text;
    t.projectID = std::move(project);
    t.createdAt = Timestamp(created);
    t.updatedAt = Timestamp(created);
    t.summary = std::move(summary);
    t.triageLevel = level;
    t.triageRank = rank;
    t.triageReason = std::move(reason);
    return t;
}

} // namespace

// Fills the database, loads it into the store, then drives a single window through a fixed series
// of states with a shot after each. Store, settings and window are shared by both appearances, so
// whatever a step changes stays changed until a later step undoes it.
int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    ShellStoreFixture f;
    const Project web = f.addProject(QStringLiteral("web"), QStringLiteral("kelvane-web"),
                                     f.environment.path(QStringLiteral("repos/kelvane-web")));
    const Project api = f.addProject(QStringLiteral("api"), QStringLiteral("billing-api"),
                                     f.environment.path(QStringLiteral("repos/billing-api")));
    // Within each project the creation order and the ranks disagree on purpose of the two home
    // page shots: web is t1, t2, t3 by creation time (10, 20, 30), but t2, t3, t1 by rank (0, 1,
    // 2). Ranks start again at 0 for api and for the to-do without a project.
    const QList<Todo> todos{
        idea(QStringLiteral("t1"), QStringLiteral("Update the README with the new set-up steps"), web.id(), 10,
             QString(), TriageLevel::low, 2),
        idea(QStringLiteral("t2"),
             QStringLiteral("Users report the app crashes on launch when the cache folder is missing; reproduce it "
                            "with a clean profile, add a guard and a regression test"),
             web.id(), 20, QStringLiteral("Fix crash on launch without a cache folder"), TriageLevel::critical, 0,
             QStringLiteral("crashes for new users")),
        idea(QStringLiteral("t3"), QStringLiteral("Redesign the onboarding flow"), web.id(), 30, QString(),
             TriageLevel::high, 1, QStringLiteral("first impression")),
        idea(QStringLiteral("t4"), QStringLiteral("Retry failed payment webhooks with backoff"), api.id(), 40,
             QString(), TriageLevel::high, 0),
        idea(QStringLiteral("t5"), QStringLiteral("Try a darker accent colour"), std::nullopt, 50, QString(),
             TriageLevel::medium, 0)};
    // Each save is awaited, so all five rows are written before the store reads them back with
    // loadTodos.
    for (const Todo &t : todos)
        await(f.database->saveTodo(t));
    await(f.store->loadTodos());

    Theme theme(f.settings);
    // Declared before the engine, so it is destroyed after it: the QML never outlives the state
    // and theme it is bound to.
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state, QSize(1100, 1300));
    if (!window)
        return 1;

    // The pass starts by putting back what the previous one left: the light pass ends with the
    // encouraging labels off, and the dark pass must turn them on again for its first two shots.
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        const QString look = appearanceName(appearance);
        test::setAppearance(f.settings, appearance);
        f.store->goHome();
        f.store->clearTriageSort();
        (void)f.settings.setBool(SettingsKeys::kEncouragingTriageLabels, true);
        QTest::qWait(300);
        test::shoot(window, folder + QStringLiteral("/todos-%1.png").arg(look), 400);
        // The sort stays on for the next two shots. Between them only the label setting changes,
        // so any difference in the pictures comes from the wording.
        f.store->enableTriageSort();
        test::shoot(window, folder + QStringLiteral("/todos-triaged-%1.png").arg(look), 600);
        (void)f.settings.setBool(SettingsKeys::kEncouragingTriageLabels, false);
        test::shoot(window, folder + QStringLiteral("/todos-triaged-plain-%1.png").arg(look), 300);
        f.store->clearTriageSort();

        f.store->setOpenProjectID(web.id());
        test::shoot(window, folder + QStringLiteral("/project-todos-%1.png").arg(look), 600);
        f.store->presentQuickTodo(web.id());
        // The text goes to the sheet's model after the store has presented the sheet. The blank
        // line separates a first line from further detail.
        state.quickTodoSheet()->setText(QStringLiteral("Add keyboard shortcuts to the sidebar\n\nCtrl+1…9 to jump"));
        test::shoot(window, folder + QStringLiteral("/quick-sheet-%1.png").arg(look), 400);
        // Each sheet is cancelled before the next is presented. None is submitted, so the dark
        // pass works on the same five to-dos.
        state.quickTodoSheet()->cancel();
        f.store->presentQuickTodo(std::nullopt);
        test::shoot(window, folder + QStringLiteral("/quick-sheet-empty-%1.png").arg(look), 400);
        state.quickTodoSheet()->cancel();
        // The sheet finds its to-do by id alone: t4 belongs to billing-api, while the project
        // opened above is kelvane-web.
        f.store->setEditingTodoID(TodoID(QStringLiteral("t4")));
        test::shoot(window, folder + QStringLiteral("/edit-sheet-%1.png").arg(look), 400);
        state.editTodoSheet()->cancel();
        f.store->goHome();
    }
    return 0;
}

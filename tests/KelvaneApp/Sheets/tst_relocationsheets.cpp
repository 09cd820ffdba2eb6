// The move repository sheet and the convert-to-Control sheet: what they show for their input,
// what they hand to the store, and that they close at once.

#include "Sheets/RelocationSheets.h"

#include "Projects/ProjectCloner.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtTest/QSignalSpy>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The name "Web App" and the folder "web-app" differ on purpose of the checks: texts must quote
// the name, while previewed paths must end in the folder.
Project web()
{
    return Project(ProjectID(QStringLiteral("p")), QStringLiteral("Web App"), QStringLiteral("/repos/web-app"),
                   GitRef("main"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block,
                   std::nullopt, std::nullopt, Timestamp(5), std::nullopt);
}

} // namespace

// Both models are given a callback in place of a real move or conversion. The tests can so check
// what would be started, and that nothing is started when a request is refused.
class TestRelocationSheets final : public QObject
{
    Q_OBJECT

private slots:
    void movePreviewsTheNewRoot_data()
    {
        // An empty "handedOver" means that no move may start. Together with a non-empty "typed" it
        // marks the refused relative path.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("preview");
        QTest::addColumn<QString>("handedOver");
        QTest::newRow("nothing typed") << "" << "" << "";
        QTest::newRow("a relative path: refused") << "b" << "b/web-app" << "";
        QTest::newRow("a plain folder") << "/srv/code" << "/srv/code/web-app" << "/srv/code";
        // The preview joins the parts without a doubled slash, but the callback receives the
        // folder as it was typed, slash included.
        QTest::newRow("a trailing slash") << "/srv/code/" << "/srv/code/web-app" << "/srv/code/";
        // "@home" stands for the home folder and is replaced in the test body, so the row holds on
        // whatever account runs it. A leading "~" must be expanded both in the preview and in what
        // is handed over.
        QTest::newRow("the home folder") << "~/Projects" << "@home/Projects/web-app" << "@home/Projects";
        QTest::newRow("a tilde elsewhere stays") << "/srv/~x" << "/srv/~x/web-app" << "/srv/~x";
    }
    void movePreviewsTheNewRoot()
    {
        QFETCH(QString, typed);
        QFETCH(QString, preview);
        QFETCH(QString, handedOver);
        TestEnvironment env;
        preview.replace(QStringLiteral("@home"), QDir::homePath());
        handedOver.replace(QStringLiteral("@home"), QDir::homePath());
        QList<std::pair<ProjectID, QString>> started;
        // The callback writes to the list by reference, so the list is declared first and outlives
        // the model.
        MoveProjectSheetModel sheet([&](const ProjectID &id, const QString &parent) { started.append({id, parent}); });
        sheet.open(web());
        QVERIFY(sheet.explanation().startsWith(QStringLiteral("Copies \u201CWeb App\u201D into the chosen folder")));
        QVERIFY(sheet.explanation().endsWith(QStringLiteral("\u201CWeb App\u201D is locked until it finishes.")));
        sheet.setDestParent(typed);
        QCOMPARE(sheet.resolvedPath(), preview);
        QCOMPARE(sheet.showsResolvedPath(), !typed.isEmpty());
        // True for the row "b" alone: something is typed, but nothing is to be handed over. The
        // sheet then still reports a resolved path, while its location text asks for a full path.
        const bool relative = !typed.isEmpty() && handedOver.isEmpty();
        QCOMPARE(sheet.newLocationText(), typed.isEmpty() ? QString()
                                          : relative   ? QStringLiteral("Type a full path, starting with / or ~.")
                                                       : QStringLiteral("New location: ") + preview);
        QCOMPARE(sheet.moveEnabled(), !typed.isEmpty() && !relative);
        sheet.move();
        // A refused move leaves the sheet open for correction. An accepted one calls back once and
        // closes the sheet.
        if (typed.isEmpty() || relative) {
            QVERIFY(started.isEmpty());
            QVERIFY(sheet.shown());
        } else {
            QCOMPARE(started.size(), 1);
            QCOMPARE(started.first().first, ProjectID(QStringLiteral("p")));
            QCOMPARE(started.first().second, handedOver);
            QVERIFY(!sheet.shown());
        }
    }

    // A root reached through a link: the move names the copy after the folder the link leads
    // to, and so do both previews; a clone's is numbered when the name is taken.
    void previewsNameTheFolderTheMoveUses()
    {
        TestEnvironment env;
        const QString real = env.path(QStringLiteral("code/real-name"));
        // The target must exist before the link to it is made, so that the link leads to a real
        // folder and can be resolved to "real-name".
        QVERIFY(QDir().mkpath(real));
        const QString link = env.path(QStringLiteral("link-name"));
        QVERIFY(QFile::link(real, link));
        const Project linked(ProjectID(QStringLiteral("p")), QStringLiteral("Web App"), link, GitRef("main"),
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                             std::nullopt, Timestamp(5), std::nullopt);
        MoveProjectSheetModel move([](const ProjectID &, const QString &) {});
        move.open(linked);
        move.setDestParent(QStringLiteral("/srv"));
        QCOMPARE(move.resolvedPath(), QStringLiteral("/srv/real-name"));

        SettingsStore settings;
        QVERIFY(settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
        // Takes the name in the Control folder in advance. The clone preview therefore has to go
        // on to "real-name-2".
        QVERIFY(QDir().mkpath(ProjectCloner::controlBase() + QStringLiteral("/real-name")));
        ConvertToControlSheetModel convert(settings, [](const ProjectID &, ConvertToControlSheetModel::Mode) {});
        convert.open(linked);
        QCOMPARE(convert.newLocationText(), QStringLiteral("New location: ") + ProjectCloner::controlBase() + QStringLiteral("/real-name-2"));
        QSignalSpy location(&convert, &ConvertToControlSheetModel::keepOriginalChanged);
        // Leaving the clone mode changes the location text too: the number goes away and the plain
        // folder name is shown, although a folder of that name exists. The single signal covers
        // this change as well.
        convert.setKeepOriginal(false);
        QCOMPARE(location.size(), 1);
        QCOMPARE(convert.newLocationText(), QStringLiteral("New location: ") + ProjectCloner::controlBase() + QStringLiteral("/real-name"));
    }

    void moveSheetChoosingAndCancelling()
    {
        int started = 0;
        MoveProjectSheetModel sheet([&](const ProjectID &, const QString &) { ++started; });
        sheet.open(web());
        sheet.setDestParent(QStringLiteral("typed"));
        // An empty URL brings no folder, so the typed text stays. A local file URL replaces it
        // with its plain path.
        sheet.folderChosen(QUrl());
        QCOMPARE(sheet.destParent(), QStringLiteral("typed"));
        sheet.folderChosen(QUrl::fromLocalFile(QStringLiteral("/picked/here")));
        QCOMPARE(sheet.destParent(), QStringLiteral("/picked/here"));
        sheet.cancel();
        QVERIFY(!sheet.shown());
        QCOMPARE(started, 0);
        // Each presentation starts empty.
        sheet.open(web());
        QCOMPARE(sheet.destParent(), QString());
        QVERIFY(!sheet.moveEnabled());
    }

    // The folder chooser opens at the folder typed, when it is one, else at home: never in the
    // application's working folder.
    void theChooserOpensAtHomeOrTheTypedFolder()
    {
        // A real folder on disk, because the chooser accepts the typed text only if it names an
        // existing folder. It is removed again when the test ends.
        const QTemporaryDir typed;
        MoveProjectSheetModel sheet([](const ProjectID &, const QString &) {});
        sheet.open(web());
        const QUrl home = QUrl::fromLocalFile(QDir::homePath());
        QCOMPARE(sheet.chooserFolder(), home);
        QSignalSpy changed(&sheet, &MoveProjectSheetModel::destParentChanged);
        sheet.setDestParent(typed.path());
        QCOMPARE(sheet.chooserFolder(), QUrl::fromLocalFile(typed.path()));
        QVERIFY(!changed.isEmpty());
        // One path is relative and the other is absolute but missing. Both must lead back to the
        // home folder.
        for (const QString &notAFolder : {QStringLiteral("relative/place"), typed.path() + QStringLiteral("/missing")}) {
            sheet.setDestParent(notAFolder);
            QCOMPARE(sheet.chooserFolder(), home);
        }
    }

    // The mode travels as an int, which the table can hold without further registration, and is
    // cast back to int for the comparison.
    void convertOffersTwoModes_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("descriptionStart");
        QTest::newRow("keep my copy") << true << int(ConvertToControlSheetModel::Mode::keepMyCopy)
                                      << "Clones the repo into Kelvane Control and leaves your original folder";
        QTest::newRow("move it in") << false << int(ConvertToControlSheetModel::Mode::moveItIn)
                                    << "Relocates the whole repository \u2014 including any uncommitted work";
    }
    void convertOffersTwoModes()
    {
        QFETCH(bool, keep);
        QFETCH(int, mode);
        QFETCH(QString, descriptionStart);
        TestEnvironment env;
        SettingsStore settings;
        QVERIFY(settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
        QList<std::pair<ProjectID, ConvertToControlSheetModel::Mode>> started;
        ConvertToControlSheetModel sheet(settings, [&](const ProjectID &id, ConvertToControlSheetModel::Mode m) {
            started.append({id, m});
        });
        sheet.open(web());
        QVERIFY(sheet.keepOriginal());
        QVERIFY(sheet.explanation().startsWith(QStringLiteral("Bring \u201CWeb App\u201D under Kelvane Control")));
        QVERIFY2(!sheet.explanation().contains(QLatin1String("iCloud")), qPrintable(sheet.explanation()));
        const QString location = sheet.newLocationText();
        QCOMPARE(location, QStringLiteral("New location: ") + ProjectCloner::controlBase() + QStringLiteral("/web-app"));
        // The spy is set up after opening, so it counts just the setter. Keeping the copy is the
        // initial state: setting it again sends nothing, and switching to the move sends one
        // signal.
        QSignalSpy description(&sheet, &ConvertToControlSheetModel::keepOriginalChanged);
        sheet.setKeepOriginal(keep);
        QCOMPARE(description.size(), keep ? 0 : 1);
        QVERIFY(sheet.modeDescription().startsWith(descriptionStart));
        // Nothing is in the Control folder: both modes go to the same place.
        QCOMPARE(sheet.newLocationText(), location);
        sheet.convert();
        QCOMPARE(started.size(), 1);
        QCOMPARE(int(started.first().second), mode);
        QVERIFY(!sheet.shown());
        // The next presentation starts in "Keep my copy" again.
        sheet.open(web());
        QVERIFY(sheet.keepOriginal());
    }

    // The service setting is left untouched at first, which reads as off. A conversion asked for
    // then is ignored and the sheet stays open; turning the service on while it is open must
    // enable the button without reopening.
    void convertWaitsForTheContainerService()
    {
        TestEnvironment env;
        SettingsStore settings;
        int started = 0;
        ConvertToControlSheetModel sheet(settings, [&](const ProjectID &, ConvertToControlSheetModel::Mode) { ++started; });
        sheet.open(web());
        QVERIFY(!sheet.serviceEnabled());
        QVERIFY(!sheet.convertEnabled());
        sheet.convert();
        QCOMPARE(started, 0);
        QVERIFY(sheet.shown());
        QSignalSpy changed(&sheet, &ConvertToControlSheetModel::serviceEnabledChanged);
        QVERIFY(settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
        QCOMPARE(changed.size(), 1);
        QVERIFY(sheet.convertEnabled());
        sheet.cancel();
        QCOMPARE(started, 0);
        QVERIFY(!sheet.shown());
    }
};

QTEST_GUILESS_MAIN(TestRelocationSheets)
#include "tst_relocationsheets.moc"

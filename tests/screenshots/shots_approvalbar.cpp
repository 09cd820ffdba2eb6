// Renders the approval and question bars and the user's transcript cards offscreen, dark and
// light, and writes PNGs.
#include "ApprovalBars/ApprovalBarModel.h"
#include "ApprovalBars/ApprovalSlotModel.h"
#include "ApprovalBars/QuestionBarModel.h"
#include "Settings/SettingsStore.h"
#include "Theme/Theme.h"
#include "TranscriptView/AnswerCard.h"
#include "TranscriptView/HostExecToolCard.h"
#include "TranscriptView/UserBubble.h"

#include "ApprovalBarFakes.h"
#include "QuickWindow.h"
#include "Screenshot.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace kelvane;

namespace {

void shoot(QQuickWindow *window, const QString &path)
{
    test::shoot(window, path, 500);
}

const char *const kScene = R"(
import QtQuick
import QtQuick.Controls
import Kelvane
Window {
    id: win
    width: 1440; height: 1500; visible: true
    color: Theme.background
    required property var hostBar
    required property var conflictBar
    required property var detailBar
    required property var stepsBar
    required property var questionBar
    required property var bubble
    required property var longBubble
    required property var answers
    required property var hostCard
    required property string keyHint
    Row {
        x: 20; y: 20; spacing: 30
        Column {
            width: 680; spacing: 16
            ApprovalBar { width: parent.width; bar: win.hostBar; keyHint: win.keyHint }
            ApprovalBar { width: parent.width; bar: win.conflictBar; keyHint: win.keyHint }
            ApprovalBar { width: parent.width; bar: win.stepsBar; keyHint: win.keyHint }
            ApprovalBar { width: parent.width; bar: win.detailBar; keyHint: win.keyHint }
        }
        Column {
            width: 680; spacing: 16
            QuestionBar { width: parent.width; bar: win.questionBar; keyHint: win.keyHint }
            UserBubble { width: parent.width; row: win.bubble }
            UserBubble { width: parent.width; row: win.longBubble }
            AnswerCard { width: parent.width; row: win.answers }
            HostExecToolCard { width: parent.width; row: win.hostCard; localExpanded: true }
        }
    }
}
)";

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);

    test::TestEnvironment env;
    SettingsStore settings;
    Theme theme(settings);

    const QString root = env.path(QStringLiteral("wt"));
    QDir().mkpath(root + QStringLiteral("/.kelvane/attachments"));
    QImage image(800, 450, QImage::Format_RGB32);
    image.fill(QColor(40, 90, 160));
    {
        QPainter p(&image);
        p.setPen(Qt::white);
        p.setFont(QFont(QStringLiteral("Sans"), 48));
        p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("screenshot"));
    }
    image.save(root + QStringLiteral("/.kelvane/attachments/0a1b2c3d-screenshot.png"));

    ApprovalBarModel hostBar(test::barRequest(QStringLiteral("mcp__kelvane__host_exec"),
                                              R"({"command":"cd ~/src/app && sudo rm -rf build && cmake -B build -G Ninja && ninja -C build"})",
                                              QStringLiteral("Run on host: cd ~/src/app && sudo rm -rf build"), Risk::hostExec),
                             nullptr);
    ApprovalBarModel conflictBar(
        test::barRequest(QStringLiteral("mcp__kelvane__host_exec"),
                         R"({"command":"xcodebuild -scheme App build","host_command_conflict":{"with":[{"session":"Fix the login redirect","command":"xcodebuild -scheme App test","reason":"both build the same scheme"},{"session":"Upgrade <b>deps</b>"}]}})",
                         QStringLiteral("Possible conflict with Fix the login redirect: a similar host command is already running"),
                         Risk::hostExec),
        nullptr);
    ApprovalBarModel stepsBar(test::barRequest(QStringLiteral("Bash"), R"({"command":"rm -rf node_modules && git checkout -- package-lock.json"})",
                                               QStringLiteral("Run rm"), Risk::destructive),
                              nullptr);
    ApprovalBarModel detailBar(test::barRequest(QStringLiteral("WebFetch"), R"({"url":"https://example.com/docs/api?page=2"})",
                                                QStringLiteral("Fetch a web page"), Risk::network),
                               nullptr);
    ApprovalRequest questions = test::barRequest(
        QStringLiteral("AskUserQuestion"),
        R"({"questions":[{"header":"storage","question":"Which database should the service use?","options":[{"label":"Postgres","description":"Relational, runs in a container"},{"label":"SQLite","description":"A single file"}]},{"question":"Anything else?","multiSelect":true,"options":[{"label":"Migrations"},{"label":"Seed data"}]}]})",
        QStringLiteral("Questions"), Risk::unknown);
    QuestionBarModel questionBar(questions, AskUserQuestion::questions(questions.input), nullptr);
    questionBar.toggle(QStringLiteral("Postgres"));

    QVariantMap bubble = UserBubble::of(QStringLiteral("Here is the failing screen. The <b>login</b> button does nothing."),
                                        {QStringLiteral(".kelvane/attachments/0a1b2c3d-screenshot.png"),
                                         QStringLiteral(".kelvane/attachments/deadbeef-trace.log"),
                                         QStringLiteral(".kelvane/attachments/../../../.ssh/id_rsa")},
                                        root)
                             .toVariant();
    bubble.insert(QStringLiteral("worktreeRoot"), root);
    bubble.insert(QStringLiteral("canRevert"), true);
    QStringList lines;
    for (int i = 1; i <= 20; ++i)
        lines << QStringLiteral("Step %1: check the handler and its tests").arg(i);
    QVariantMap longBubble = UserBubble::of(lines.join(u'\n'), {}, root).toVariant();
    const auto qs = AskUserQuestion::questions(questions.input);
    const QVariantMap answers =
        AnswerCard::of(qs, AskUserQuestion::answers(QStringLiteral(R"("Which database should the service use?"="Postgres", "Anything else?"="Migrations, Seed data".)"), qs))
            .toVariant();
    const QVariantMap hostCard = HostExecToolCard::of(QStringLiteral("cd ~/src/app && make -j8 && sudo make install"),
                                                      QStringLiteral("make: Nothing to be done for 'all'."), true, false)
                                     .toVariant();

    QQmlEngine engine;
    // The scene imports both folders.
    QByteArray scene(kScene);
    scene.replace("import Kelvane\n", "import Kelvane\nimport \"../TranscriptView\"\n");
    const QUrl url(QStringLiteral("qrc:/qt/qml/Kelvane/qml/ApprovalBars/Shots.qml"));
    const std::unique_ptr<QQuickWindow> window = test::createWindow(engine, scene, url, {
        {QStringLiteral("hostBar"), QVariant::fromValue(&hostBar)},
        {QStringLiteral("conflictBar"), QVariant::fromValue(&conflictBar)},
        {QStringLiteral("detailBar"), QVariant::fromValue(&detailBar)},
        {QStringLiteral("stepsBar"), QVariant::fromValue(&stepsBar)},
        {QStringLiteral("questionBar"), QVariant::fromValue(&questionBar)},
        {QStringLiteral("bubble"), bubble},
        {QStringLiteral("longBubble"), longBubble},
        {QStringLiteral("answers"), answers},
        {QStringLiteral("hostCard"), hostCard},
        {QStringLiteral("keyHint"), ApprovalSlotModel::keyHint()},
    });
    if (!window)
        return 1;
    shoot(window.get(), folder + QStringLiteral("/approvalbar-dark.png"));
    test::setAppearance(settings, test::Appearance::light);
    shoot(window.get(), folder + QStringLiteral("/approvalbar-light.png"));
    return 0;
}

// The user bubble, the answered-question card and the host-exec card drawn offscreen from
// their facts: no QML warning, the long text's toggle, thumbnails decoded off the main thread,
// and the host card's expansion.
#include "TranscriptView/AnswerCard.h"
#include "TranscriptView/HostExecToolCard.h"
#include "TranscriptView/UserBubble.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Hosts one card in a window of its own. A test calls load() first and then reads or clicks items
// by object name.
struct CardWindow
{
    // Declared before the window so that it is destroyed after it; items must not outlive the
    // engine that made them.
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;

    // Builds a small QML source around the given type name and hands the row in as an initial
    // property. The property is required, so creation fails if it is not supplied. The card is
    // always named "card", which lets tests measure it whatever its type.
    bool load(const char *type, const QVariantMap &row)
    {
        const QByteArray source = QByteArrayLiteral("import QtQuick\nWindow {\n id: win\n width: 640; height: 800; visible: true\n"
                                                    " required property var row\n ")
            + type + QByteArrayLiteral(" { objectName: \"card\"; width: parent.width; row: win.row }\n}\n");
        // The address serves as the base for the inline source: QML looks for types in the
        // directory of the document, here the one that holds the cards.
        window = createWindow(engine, source, QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/TranscriptView/Probe.qml")),
                              {{QStringLiteral("row"), row}});
        return window != nullptr;
    }

    // Needs a successful load(), since window is null before it.
    [[nodiscard]] QQuickItem *find(const QString &name) const { return itemNamed(window->contentItem(), name); }
    // Insists on a visible item, so that a click on something hidden fails with its name instead
    // of quietly doing nothing. The failure returns from this helper only, not from the test.
    void click(const QString &name) const
    {
        QQuickItem *item = find(name);
        QVERIFY2(item && item->isVisible(), qPrintable(name));
        clickCentre(window.get(), item);
    }
};

// Starts from the facts that UserBubble::of computes and adds the keys that belong to the row as a
// whole. An empty root means no worktree: of() gets nullopt, while the worktreeRoot key keeps the
// empty string.
QVariantMap bubbleRow(const QString &text, const QStringList &paths = {}, const QString &root = {})
{
    QVariantMap row = UserBubble::of(text, paths, root.isEmpty() ? std::nullopt : std::optional(root)).toVariant();
    row.insert(QStringLiteral("itemId"), QStringLiteral("seq-1"));
    row.insert(QStringLiteral("worktreeRoot"), root);
    row.insert(QStringLiteral("seq"), 1);
    row.insert(QStringLiteral("canRevert"), true);
    // Starts collapsed, which the toggle test relies on.
    row.insert(QStringLiteral("expanded"), false);
    return row;
}

} // namespace

class TestUserCardsView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void shortBubbleHasNoToggle();
    void longBubbleCollapsesAndExpands();
    void attachmentsShowThumbnailOrCard();
    void answerCard();
    void hostExecCardExpands();
};

void TestUserCardsView::shortBubbleHasNoToggle()
{
    CardWindow w;
    // The markup has to come through as typed, with the tags still in the text property.
    QVERIFY(w.load("UserBubble", bubbleRow(QStringLiteral("Fix the <b>parser</b> please"))));
    QCOMPARE(w.find(QStringLiteral("bubbleText"))->property("text").toString(), QStringLiteral("Fix the <b>parser</b> please"));
    QVERIFY(!w.find(QStringLiteral("bubbleToggle"))->isVisible());
    QVERIFY(w.find(QStringLiteral("bubbleRevert"))->isVisible());
}

void TestUserCardsView::longBubbleCollapsesAndExpands()
{
    QStringList lines;
    // Thirty lines joined by 29 breaks, well over the 11 that still count as short, so the toggle
    // has to appear.
    for (int i = 1; i <= 30; ++i)
        lines << QStringLiteral("line %1").arg(i);
    CardWindow w;
    QVERIFY(w.load("UserBubble", bubbleRow(lines.join(u'\n'))));
    QQuickItem *text = w.find(QStringLiteral("bubbleText"));
    QQuickItem *toggle = w.find(QStringLiteral("bubbleToggle"));
    QTRY_VERIFY(toggle->isVisible());
    QCOMPARE(toggle->property("text").toString(), QStringLiteral("Show more"));
    // Taken before the click, as the reference for the expanded height.
    const qreal collapsed = text->height();
    w.click(QStringLiteral("bubbleToggle"));
    QTRY_COMPARE(toggle->property("text").toString(), QStringLiteral("Show less"));
    // Asking for more than double separates a real expansion from a small shift in layout; the
    // message prints both heights.
    QVERIFY2(text->height() > collapsed * 2, qPrintable(QStringLiteral("%1 %2").arg(collapsed).arg(text->height())));
    // The toggle must stay after expanding, or the text could not be collapsed again.
    QVERIFY(toggle->isVisible());
}

void TestUserCardsView::attachmentsShowThumbnailOrCard()
{
    TestEnvironment env;
    const QString root = env.path(QStringLiteral("wt"));
    QDir().mkpath(root + QStringLiteral("/.kelvane/attachments"));
    // Scaled into the 260 x 200 box by 260/2600 = 0.1, this gives the 260 x 100 checked below.
    QImage image(2600, 1000, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QVERIFY(image.save(root + QStringLiteral("/.kelvane/attachments/0a1b2c3d-wide.png")));
    CardWindow w;
    QVERIFY(w.load("UserBubble",
                   bubbleRow(QString(),
                             {QStringLiteral(".kelvane/attachments/0a1b2c3d-wide.png"),
                              QStringLiteral(".kelvane/attachments/../../../home/.ssh/id_rsa")},
                             root)));
    QQuickItem *thumbnail = w.find(QStringLiteral("attachmentThumbnail"));
    // Polls while events are processed, because the picture arrives from another thread; the size
    // is read only after that.
    QTRY_VERIFY(thumbnail->isVisible());
    QCOMPARE(QSizeF(thumbnail->width(), thumbnail->height()), QSizeF(260, 100));
    // The path that leaves the folder is a file card of a missing file; no bubble for no text.
    int cards = 0;
    // Walks the whole item tree, since a lookup by name yields one item and could not show that
    // there is no second card. It is a std::function so that the lambda can call itself by name.
    // Hidden cards are left out, so one belonging to the image's entry would not count.
    std::function<void(QQuickItem *)> count = [&](QQuickItem *item) {
        cards += item->objectName() == QLatin1String("attachmentCard") && item->isVisible();
        for (QQuickItem *child : item->childItems())
            count(child);
    };
    count(w.window->contentItem());
    QCOMPARE(cards, 1);
    QVERIFY(!w.find(QStringLiteral("bubbleBody"))->isVisible());
    QVERIFY(!w.find(QStringLiteral("bubbleToggle"))->isVisible());
}

void TestUserCardsView::answerCard()
{
    // The second question has no header, no options and no answer in the reply below, so the card
    // is also drawn with the sparsest input.
    const auto questions = AskUserQuestion::questions(JSONValue::parse(
        R"({"questions":[{"header":"db","question":"Which database?","options":[{"label":"Postgres","description":"Relational"}]},{"question":"Else?"}]})"));
    // The reply text pairs a quoted question with its quoted answer; the questions are passed
    // along for matching.
    const QVariantMap row = AnswerCard::of(questions, AskUserQuestion::answers(QStringLiteral(R"("Which database?"="Postgres".)"), questions)).toVariant();
    CardWindow w;
    QVERIFY(w.load("AnswerCard", row));
    // A lower bound only: it shows that the content was laid out, without fixing an exact height.
    QVERIFY(w.find(QStringLiteral("card"))->height() > 40);
}

void TestUserCardsView::hostExecCardExpands()
{
    // Three commands joined by && together with an output give the card both a breakdown and an
    // output to reveal.
    QVariantMap row = HostExecToolCard::of(QStringLiteral("cd /w && make -j4 && sudo rm -rf out"), QStringLiteral("built"), true, false)
                          .toVariant();
    row.insert(QStringLiteral("itemId"), QStringLiteral("tool-1"));
    CardWindow w;
    QVERIFY(w.load("HostExecToolCard", row));
    QQuickItem *output = w.find(QStringLiteral("hostExecOutput"));
    QVERIFY(!output->isVisible());
    // Measured while collapsed, before the click changes it.
    const qreal collapsed = w.find(QStringLiteral("card"))->height();
    w.click(QStringLiteral("hostExecHeader"));
    QTRY_VERIFY(output->isVisible());
    QVERIFY(w.find(QStringLiteral("hostCommandBreakdown"))->isVisible());
    QVERIFY(!w.find(QStringLiteral("purposePanel"))->isVisible());
    // Polled as well, because the card's height may settle later than the visibility of its parts.
    QTRY_VERIFY(w.find(QStringLiteral("card"))->height() > collapsed);

    // Nothing to expand: a click does nothing.
    CardWindow bare;
    // A single command with no output yet, so neither the breakdown nor the output has anything to
    // show.
    QVariantMap running = HostExecToolCard::of(QStringLiteral("uptime"), std::nullopt, false, false).toVariant();
    running.insert(QStringLiteral("itemId"), QStringLiteral("tool-2"));
    QVERIFY(bare.load("HostExecToolCard", running));
    bare.click(QStringLiteral("hostExecHeader"));
    QVERIFY(!bare.find(QStringLiteral("hostExecOutput"))->isVisible());
    QVERIFY(!bare.find(QStringLiteral("hostCommandBreakdown"))->isVisible());
}

// Windows need a QGuiApplication, so the guiless main would not do here.
QTEST_MAIN(TestUserCardsView)
#include "tst_usercardsview.moc"

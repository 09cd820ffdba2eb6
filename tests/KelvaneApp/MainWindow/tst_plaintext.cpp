// Outside text (titles, project and branch names, paths, messages) reaches the screen as plain
// text: a text item that would read it as markup would draw "<b>" as bold and fetch an <img>.
// The window is filled with names that are markup, every screen and popup that shows them is
// opened, and every text item in view that holds such a name must be plain.

#include "Await.h"
#include "QmlWarnings.h"
#include "ShellWindow.h"
#include "SidebarStoreData.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// What a text item holds when it holds one of the names below.
const QString kMark = QStringLiteral("<b>mark</b>");

// A long chat title: the header cuts it and shows it whole in a tooltip on hover.
QString longTitle()
{
    return kMark + QStringLiteral(" chat ") + QString(160, QLatin1Char('x'));
}

struct MarkupWindow : ShellWindow
{
    void populate()
    {
        const Project p = fixture.addProject(QStringLiteral("web"), kMark + QStringLiteral(" project"),
                                             fixture.environment.path(QStringLiteral("repos/") + kMark));
        fixture.addProject(QStringLiteral("twin"), kMark + QStringLiteral(" project"),
                           fixture.environment.path(QStringLiteral("other/") + kMark));
        addSidebarChat(fixture, QStringLiteral("chat"), p.id(), [](Session &s) {
            s.title = longTitle();
            s.branch = kMark + QStringLiteral("-branch");
            s.worktreePath = QStringLiteral("/tmp/") + kMark;
            s.summary = kMark + QStringLiteral(" summary");
            s.queuedMessage = kMark + QStringLiteral(" queued");
        });
    }

    void openChat()
    {
        fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat")));
        await(fixture.store->waitForOpenLoad());
    }

    QQuickItem *find(const QString &name) const { return itemNamed(window->contentItem(), name); }
};

void collectMarkup(QQuickItem *item, QStringList &found)
{
    if (!item->isVisible())
        return;
    const bool text = item->inherits("QQuickText") || item->inherits("QQuickTextEdit");
    if (text && item->property("text").toString().contains(kMark)
        && item->property("textFormat").toInt() != int(Qt::PlainText)) {
        QStringList path;
        for (QQuickItem *up = item; up; up = up->parentItem()) {
            if (!up->objectName().isEmpty()) {
                path << up->objectName();
                break;
            }
            path << QString::fromLatin1(up->metaObject()->className());
        }
        found << path.join(QLatin1String(" < ")) + QLatin1String(": ") + item->property("text").toString().left(40);
    }
    for (QQuickItem *child : item->childItems())
        collectMarkup(child, found);
}

// The text items in view that would read outside text as markup.
[[nodiscard]] QStringList markupShown(QQuickWindow *window)
{
    QStringList found;
    collectMarkup(window->contentItem(), found);
    return found;
}

// Opens each popup declared under the window's items that holds outside text, checks, closes it.
void checkEveryPopup(QQuickWindow *window, const QString &screen)
{
    for (QObject *popup : popupsUnder(window->contentItem())) {
        if (!popup->inherits("QQuickPopup"))
            continue; // file choosers draw the platform's own text
        const QString name = screen + QLatin1Char(' ') + popup->objectName() + QLatin1Char(' ')
                             + QString::fromLatin1(popup->metaObject()->className());
        QVERIFY2(QMetaObject::invokeMethod(popup, "open"), qPrintable(name));
        QTRY_VERIFY2(popup->property("opened").toBool(), qPrintable(name));
        const QStringList shown = markupShown(window);
        QVERIFY2(shown.isEmpty(), qPrintable(name + QLatin1String(": ") + shown.join(QLatin1String("; "))));
        QVERIFY2(QMetaObject::invokeMethod(popup, "close"), qPrintable(name));
        QTRY_VERIFY2(!popup->property("visible").toBool(), qPrintable(name));
    }
}

} // namespace

class TestPlainText final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void screensShowNamesAsText_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::newRow("home") << QStringLiteral("home");
        QTest::newRow("project page") << QStringLiteral("project");
        QTest::newRow("chat") << QStringLiteral("chat");
    }

    void screensShowNamesAsText()
    {
        QFETCH(QString, screen);
        MarkupWindow w;
        w.populate();
        QVERIFY(w.load());
        if (screen == QLatin1String("project"))
            w.fixture.store->openProject(ProjectID(QStringLiteral("web")));
        else if (screen == QLatin1String("chat"))
            w.openChat();
        QTRY_VERIFY(w.find(QStringLiteral("chatRow-chat")));
        if (screen == QLatin1String("chat"))
            QTRY_VERIFY(w.find(QStringLiteral("chatHeader"))->isVisible());
        const QStringList shown = markupShown(w.window);
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1String("; "))));
        checkEveryPopup(w.window, screen);
    }

    // The chat's Git menu names the desktop's editor, a name read from its desktop file.
    void theEditorEntryNamesTheEditorAsText()
    {
        MarkupWindow w;
        const QString home = w.fixture.environment.home();
        QVERIFY(QDir().mkpath(home + QStringLiteral("/.config")));
        QVERIFY(QDir().mkpath(home + QStringLiteral("/.local/share/applications")));
        const auto write = [](const QString &path, const QByteArray &text) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
        };
        QVERIFY(write(home + QStringLiteral("/.config/mimeapps.list"),
                      "[Default Applications]\ntext/plain=mark.desktop\n"));
        QVERIFY(write(home + QStringLiteral("/.local/share/applications/mark.desktop"),
                      "[Desktop Entry]\nName=" + kMark.toUtf8() + " Editor\nExec=mark-editor %F\n"));
        w.populate();
        QVERIFY(w.load());
        w.openChat();
        // The menu is made when its button first opens it.
        QQuickItem *button = nullptr;
        QTRY_VERIFY((button = w.window->findChild<QQuickItem *>(QStringLiteral("gitMenuButton"))) && button->isEnabled());
        clickCentre(w.window, button);
        QObject *menu = nullptr;
        QTRY_VERIFY((menu = w.window->findChild<QObject *>(QStringLiteral("gitMenu"))) && menu->property("opened").toBool());
        QQuickItem *entry = nullptr;
        QTRY_VERIFY((entry = w.window->findChild<QQuickItem *>(QStringLiteral("openInEditorItem"))) && entry->isVisible());
        QCOMPARE(entry->property("text").toString(), QStringLiteral("Open in ") + kMark + QStringLiteral(" Editor"));
        const QStringList shown = markupShown(w.window);
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1String("; "))));
    }

    // The alert that asks before a project is deleted names it in its title.
    void theDeleteAlertNamesTheProjectAsText()
    {
        MarkupWindow w;
        w.populate();
        QVERIFY(w.load());
        w.state->requestDelete(QStringLiteral("web"));
        QObject *alert = nullptr;
        QTRY_VERIFY((alert = w.window->findChild<QObject *>(QStringLiteral("deleteAlert")))
                    && alert->property("opened").toBool());
        const QStringList shown = markupShown(w.window);
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1String("; "))));
    }

    // The window's tooltips are one shared popup, made by the style with a text that reads
    // markup: the cut chat title shown whole on hover stays text.
    void tooltipsShowNamesAsText()
    {
        MarkupWindow w;
        w.populate();
        QVERIFY(w.load());
        w.openChat();
        QQuickItem *title = nullptr;
        QTRY_VERIFY((title = w.find(QStringLiteral("chatTitle"))) && title->isVisible());
        QTRY_VERIFY(title->property("truncated").toBool());
        QTest::mouseMove(w.window, centreOf(title));
        QStringList tips;
        QTRY_VERIFY([&] {
            tips.clear();
            QList<QQuickItem *> items;
            collectItems(w.window->contentItem(), QString(), items);
            for (QQuickItem *item : items) {
                if (item->isVisible() && item->inherits("QQuickText")
                    && item->property("text").toString() == longTitle() && item != title)
                    tips << QString::number(item->property("textFormat").toInt());
            }
            return !tips.isEmpty();
        }());
        QCOMPARE(tips, QStringList{QString::number(int(Qt::PlainText))});
    }
};

QTEST_MAIN(TestPlainText)
#include "tst_plaintext.moc"

/*
 * Feeds ComposerModel with facts, drafts and attachments and checks which store operations come
 * out and what stays in the composer. Most tests use Fixture, where RecordingStore writes each
 * operation as one line of text and the shared draft map shows what is kept for a chat that is not
 * open. Sending and attaching go on after the call returns, so tests call settle() before they
 * compare the final state. Two tests run over a real store instead, where a ChatScreenModel
 * supplies the composer's facts.
 */
#include "Async/AsyncLatch.h"
#include "Chat/ChatScreenModel.h"
#include "Composer/ComposerModel.h"
#include "Records/ControlFolder.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include "AppStoreFixture.h"
#include "Await.h"
#include "ShellStoreFixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

const SessionID kChat{QStringLiteral("chat-1")};
const SessionID kOther{QStringLiteral("chat-2")};

// Records every store operation; a send can be held until released, and answers as told.
class RecordingStore final : public ComposerActions
{
public:
    // One line per operation in the order of the calls, so a single comparison checks order,
    // arguments and that nothing else was called.
    QStringList calls;
    QStringList errors;
    bool sendSucceeds = true;
    bool holdSends = false;
    // Stands in the order the sends reached the store: held[0] answers the first one.
    std::vector<AsyncLatch<bool>> held; // one per held send, released with its answer
    // Empty stands for a message that had already left the queue when the cancel came.
    std::optional<QueuedMessage> cancelAnswer;

    // Logs before it waits, so a held send already shows in calls. The line reads "send chat-1
    // [first] a.txt=A"; without files it ends in a space after the bracket, which the expected
    // strings must contain too.
    QCoro::Task<bool> send(SessionID chat, QString text, QList<PendingAttachment> attachments) override
    {
        QStringList files;
        // The data is written out as well as the name, which shows that the model had read the
        // file before it called the store.
        for (const PendingAttachment &a : attachments)
            files << a.filename + QLatin1Char('=') + QString::fromUtf8(a.data);
        calls << QStringLiteral("send %1 [%2] %3").arg(chat.rawValue(), text, files.join(QLatin1Char(',')));
        if (!holdSends)
            co_return sendSucceeds;
        held.emplace_back();
        auto answer = held.back().wait();
        // Stops here until the test calls set() on this latch; the value given there becomes the
        // store's answer.
        const bool sent = co_await answer;
        co_return sent;
    }
    QCoro::Task<std::optional<QueuedMessage>> cancelQueued(SessionID chat, QUuid id) override
    {
        calls << QStringLiteral("cancel %1 %2").arg(chat.rawValue(), id.toString(QUuid::WithoutBraces));
        co_return cancelAnswer;
    }
    QCoro::Task<void> interrupt(SessionID chat) override
    {
        calls << QStringLiteral("interrupt ") + chat.rawValue();
        co_return;
    }
    QCoro::Task<void> setArchived(SessionID chat, bool archived) override
    {
        // A bool prints as 0 or 1, so "archived chat-1 0" is an unarchive.
        calls << QStringLiteral("archived %1 %2").arg(chat.rawValue()).arg(archived);
        co_return;
    }
    QCoro::Task<void> setAuto(SessionID chat, bool on) override
    {
        calls << QStringLiteral("auto %1 %2").arg(chat.rawValue()).arg(on);
        co_return;
    }
    void showError(QString text) override { errors << text; }
};

struct Fixture
{
    // The store and the drafts are shared with the model so that tests can steer and inspect them.
    // They and settings come before the model, which is built from them.
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    std::shared_ptr<ComposerDraftMap> drafts = std::make_shared<ComposerDraftMap>();
    SettingsStore settings;
    ComposerModel model{store, drafts, &settings};
    QTemporaryDir dir;

    Fixture() { open(kChat); }

    // Starts from the model's present facts, so the others survive a change of chat. Busy does
    // not: it goes back to false unless it is passed.
    void open(const SessionID &chat, bool busy = false)
    {
        ComposerFacts facts = model.facts();
        facts.chat = chat;
        facts.busy = busy;
        model.setFacts(facts);
    }
    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    // Goes through the same function that takes in local files, so tests get a normal attachment.
    // It refers to the file on disk, whose bytes are read when the message is sent.
    ComposerAttachment attachment(const QString &name, const QByteArray &bytes)
    {
        return ComposerAttachments::fromLocalFiles({file(name, bytes)}).attachments.value(0);
    }
    // Runs the event loop until the model has no sends or attaches under way; comparing earlier
    // could miss a late store call or error.
    void settle()
    {
        QTRY_VERIFY(model.idle());
    }
};

QStringList filenames(const QList<ComposerAttachment> &attachments)
{
    QStringList out;
    for (const ComposerAttachment &a : attachments)
        out << a.filename;
    return out;
}

// Each call makes new ids, so two messages with equal text are still different ones. The stored
// path is relative to the worktree and differs from the display name: a.png lies at
// .kelvane/attachments/1234abcd-a.png.
QueuedMessage queued(const QString &text, QStringList files)
{
    QueuedMessage message{QUuid::createUuid(), text, {}};
    for (const QString &f : files)
        message.attachments << QueuedAttachment{QUuid::createUuid(), f, QStringLiteral(".kelvane/attachments/1234abcd-") + f};
    return message;
}

} // namespace

class TestComposerModel final : public QObject
{
    Q_OBJECT

private slots:
    void send_data()
    {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<bool>("polite");
        QTest::addColumn<QString>("call"); // empty: nothing is sent and the draft stays

        // Blanks and line breaks go at the two ends only; the empty line and the indent before
        // "twice" stay as typed.
        QTest::newRow("trimmed at both ends") << "  \n fix it\n\n  twice \n" << false << false
                                              << "send chat-1 [fix it\n\n  twice] ";
        QTest::newRow("blank") << " \n\t " << false << false << "";
        QTest::newRow("blank with a file") << "   " << true << false << "send chat-1 [] a.txt=A";
        // The suffix is a space and the word, added after trimming. On an empty text it leaves "
        // please" with its space, since nothing trims it again.
        QTest::newRow("blank with a file, polite") << "   " << true << true << "send chat-1 [ please] a.txt=A";
        QTest::newRow("polite suffix after trimming") << " go \n" << false << true << "send chat-1 [go please] ";
        // The word is already there, even with a mark behind it, so it is not added twice.
        QTest::newRow("already polite") << "go, please!" << false << true << "send chat-1 [go, please!] ";
    }
    void send()
    {
        QFETCH(QString, draft);
        QFETCH(bool, withFile);
        QFETCH(bool, polite);
        QFETCH(QString, call);
        Fixture f;
        f.settings.setBool(QString(SettingsKeys::kSingularityPreparation), polite);
        f.model.setText(draft);
        if (withFile)
            f.model.setAttachments({f.attachment(QStringLiteral("a.txt"), "A")});
        QSignalSpy scrolled(&f.model, &ComposerModel::scrollToBottomRequested);

        // Returns before the store has answered; the checks up to settle() look at what the user
        // sees at once.
        f.model.send();
        if (call.isEmpty()) {
            // A refused draft stays exactly as typed, blanks included, and the view does not
            // scroll.
            QCOMPARE(f.model.text(), draft);
            QCOMPARE(scrolled.size(), 0);
        } else {
            // Emptied at once, before anything was read.
            QCOMPARE(f.model.text(), QString());
            QCOMPARE(f.model.attachments().size(), 0);
            QCOMPARE(scrolled.size(), 1);
        }
        f.settle();
        QCOMPARE(f.store->calls, call.isEmpty() ? QStringList() : QStringList{call});
        QCOMPARE(f.store->errors, QStringList());
    }

    // A second message cannot overtake the first, even when the first has files to read and is
    // still with the store.
    void sendsKeepTheirOrder()
    {
        Fixture f;
        f.store->holdSends = true;
        f.model.setText(QStringLiteral("first"));
        f.model.setAttachments({f.attachment(QStringLiteral("a.txt"), "A")});
        f.model.send();
        // This message has no file to read, so it would be ready before the first if sends did not
        // wait for each other.
        f.model.setText(QStringLiteral("second"));
        f.model.send();
        f.model.setText(QStringLiteral("third"));
        f.model.send();
        QTRY_COMPARE(f.store->calls.size(), 1);
        // Gives a send that overtakes the first one time to show up; there is no signal to wait
        // for when nothing should happen.
        QTest::qWait(50);
        QCOMPARE(f.store->calls, QStringList{"send chat-1 [first] a.txt=A"});
        // Each answer lets the next message reach the store, so the latches can only be released
        // one by one as they appear.
        f.store->held[0].set(true);
        QTRY_COMPARE(f.store->calls.size(), 2);
        f.store->held[1].set(true);
        QTRY_COMPARE(f.store->calls.size(), 3);
        f.store->held[2].set(true);
        f.settle();
        QCOMPARE(f.store->calls,
                 (QStringList{"send chat-1 [first] a.txt=A", "send chat-1 [second] ", "send chat-1 [third] "}));
    }

    // A message the store did not take comes back, as typed and with its files, unless the user
    // has started a new one.
    void failedSendGivesTheMessageBack_data()
    {
        QTest::addColumn<QString>("typedMeanwhile");
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<QStringList>("expectedFiles");

        QTest::newRow("composer empty") << "" << " fix it \n" << QStringList{"a.txt"};
        // Blank text does not count as a new message, so the returned one replaces it.
        QTest::newRow("only spaces typed") << "  " << " fix it \n" << QStringList{"a.txt"};
        // The returned message is not mixed into the new one: neither its text nor its file
        // appears.
        QTest::newRow("new text typed") << "other" << "other" << QStringList();
    }
    void failedSendGivesTheMessageBack()
    {
        QFETCH(QString, typedMeanwhile);
        QFETCH(QString, expectedText);
        QFETCH(QStringList, expectedFiles);
        Fixture f;
        f.store->holdSends = true;
        f.model.setText(QStringLiteral(" fix it \n"));
        f.model.setAttachments({f.attachment(QStringLiteral("a.txt"), "A")});
        f.model.send();
        // Waits until the message is with the store. Its file has been read by then, so the
        // failure below is the store's answer and not a reading error.
        QTRY_COMPARE(f.store->held.size(), size_t(1));
        f.model.setText(typedMeanwhile);
        f.store->held[0].set(false);
        f.settle();
        QCOMPARE(f.model.text(), expectedText);
        QCOMPARE(filenames(f.model.attachments()), expectedFiles);
        // The lost send leaves no lock behind: the returned message, or the new text, can be sent
        // right away.
        QCOMPARE(f.model.canSend(), true);
    }

    // Given back to the chat it was typed in, not to the one open now.
    void failedSendReturnsToItsOwnChat()
    {
        Fixture f;
        f.store->holdSends = true;
        f.model.setText(QStringLiteral("for chat one"));
        f.model.send();
        QTRY_COMPARE(f.store->held.size(), size_t(1));
        // Switches chat while the send is still held, so the answer arrives when another chat is
        // open.
        f.open(kOther);
        f.model.setText(QStringLiteral("typing in two"));
        f.store->held[0].set(false);
        f.settle();
        QCOMPARE(f.model.text(), QStringLiteral("typing in two"));
        // The message waits as the draft of its own chat and is there when that chat is opened
        // again.
        QCOMPARE(f.drafts->draft(kChat), QStringLiteral("for chat one"));
    }

    // A file that cannot be read stops the whole message, says which, and gives it back.
    void unreadableAttachmentRefusesTheSend()
    {
        Fixture f;
        const ComposerAttachment a = f.attachment(QStringLiteral("a.txt"), "A");
        const ComposerAttachment b = f.attachment(QStringLiteral("b.txt"), "B");
        f.model.setText(QStringLiteral("see files"));
        f.model.setAttachments({a, b});
        // Removed after it was attached, so the fault is met only when the send reads the files.
        QVERIFY(QFile::remove(b.filePath()));
        f.model.send();
        f.settle();
        QCOMPARE(f.store->calls, QStringList());
        QCOMPARE(f.store->errors, QStringList{"Send failed: b.txt does not exist"});
        QCOMPARE(f.model.text(), QStringLiteral("see files"));
        // The readable a.txt comes back as well, in its old place before b.txt, so the user can
        // correct the message and send it again.
        QCOMPARE(filenames(f.model.attachments()), (QStringList{"a.txt", "b.txt"}));
    }

    void cancelQueued_data()
    {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<bool>("worktree");
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<QStringList>("expectedFiles");

        QTest::newRow("empty composer") << "" << false << true << true << "  again \n" << QStringList{"a.png", "b.txt"};
        QTest::newRow("spaces count as empty") << "   " << false << true << true << "  again \n" << QStringList{"a.png", "b.txt"};
        QTest::newRow("composer has text") << "mine" << false << true << true << "mine" << QStringList();
        // A file alone makes the composer non-empty, so not even the text of the cancelled message
        // is put in.
        QTest::newRow("composer has a file") << "" << true << true << true << "" << QStringList{"c.txt"};
        QTest::newRow("already left the queue") << "" << false << false << true << "" << QStringList();
        // Without a worktree path the stored relative paths lead nowhere, so the text comes back
        // without its files.
        QTest::newRow("no worktree") << "" << false << true << false << "  again \n" << QStringList();
    }
    void cancelQueued()
    {
        QFETCH(QString, draft);
        QFETCH(bool, withFile);
        QFETCH(bool, removed);
        QFETCH(bool, worktree);
        QFETCH(QString, expectedText);
        QFETCH(QStringList, expectedFiles);
        Fixture f;
        const QueuedMessage message = queued(QStringLiteral("  again \n"), {QStringLiteral("a.png"), QStringLiteral("b.txt")});
        ComposerFacts facts = f.model.facts();
        facts.busy = true;
        facts.queued = {message};
        // The fixture's folder serves as the worktree. The queued files do not exist in it; the
        // test only compares the names and paths that come back.
        if (worktree)
            facts.worktreePath = f.dir.path();
        f.model.setFacts(facts);
        f.model.setText(draft);
        if (withFile)
            f.model.setAttachments({f.attachment(QStringLiteral("c.txt"), "C")});
        // Otherwise cancelAnswer stays empty, as if the agent had taken the message before the
        // cancel arrived.
        if (removed)
            f.store->cancelAnswer = message;

        await(f.model.cancelQueuedMessage(message.id));
        // The store is asked in every row, also when the composer is occupied and will not take
        // the message back.
        QCOMPARE(f.store->calls, QStringList{"cancel chat-1 " + message.id.toString(QUuid::WithoutBraces)});
        QCOMPARE(f.model.text(), expectedText);
        QCOMPARE(filenames(f.model.attachments()), expectedFiles);
        // Holds for the rows where files come back. The relative path is joined to the worktree:
        // the folder plus .kelvane/attachments/1234abcd-a.png.
        if (removed && !withFile && worktree && draft.trimmed().isEmpty())
            QCOMPARE(f.model.attachments()[0].filePath(), f.dir.filePath(QStringLiteral(".kelvane/attachments/1234abcd-a.png")));
    }

    // A message without text is shown by its file names, "a.txt, b.txt". One with text keeps it
    // and lists its files apart, and a single space without files stays a space.
    void queuedBar()
    {
        Fixture f;
        ComposerFacts facts = f.model.facts();
        facts.worktreePath = QStringLiteral("/w");
        facts.queued = {queued(QStringLiteral("text first"), {QStringLiteral("x.png")}),
                        queued(QString(), {QStringLiteral("a.txt"), QStringLiteral("b.txt")}),
                        queued(QStringLiteral(" "), {})};
        f.model.setFacts(facts);
        const QVariantList items = f.model.queuedItems();
        QCOMPARE(items.size(), 3);
        QCOMPARE(items[0].toMap().value("text").toString(), QStringLiteral("text first"));
        QCOMPARE(items[0].toMap().value("attachments").toList().size(), 1);
        QCOMPARE(items[1].toMap().value("text").toString(), QStringLiteral("a.txt, b.txt"));
        QCOMPARE(items[2].toMap().value("text").toString(), QStringLiteral(" "));
    }

    // The queued list is announced only when it changed: the other facts change at every turn
    // start and end, and the view makes the list anew in script at each announcement.
    void queuedAnnouncedOnlyWhenItChanged_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::addColumn<int>("queuedAfter"); // messages, the first ones of the same list
        QTest::addColumn<bool>("announced");
        QTest::newRow("a turn starts") << true << 1 << false;
        QTest::newRow("a message queued") << false << 2 << true;
        QTest::newRow("the last taken") << true << 0 << true;
    }
    void queuedAnnouncedOnlyWhenItChanged()
    {
        QFETCH(bool, busy);
        QFETCH(int, queuedAfter);
        QFETCH(bool, announced);
        Fixture f;
        // Built once and cut to length with mid(), so the ids stay the same. Messages made anew
        // would have new ids and look like a changed list.
        const QList<QueuedMessage> messages{queued(QStringLiteral("one"), {}), queued(QStringLiteral("two"), {})};
        ComposerFacts facts = f.model.facts();
        facts.queued = messages.mid(0, 1);
        f.model.setFacts(facts);
        QVERIFY(f.model.hasQueued());
        // The spies start after the first setFacts(), so the announcement of the initial list is
        // not counted.
        QSignalSpy changed(&f.model, &ComposerModel::queuedChanged);
        QSignalSpy others(&f.model, &ComposerModel::factsChanged);
        facts.busy = busy;
        facts.queued = messages.mid(0, queuedAfter);
        f.model.setFacts(facts);
        // The general signal comes once in each row, whatever happens to the queue.
        QCOMPARE(others.size(), 1);
        QCOMPARE(changed.size(), announced ? 1 : 0);
        QCOMPARE(f.model.hasQueued(), queuedAfter > 0);
        QCOMPARE(f.model.queuedItems().size(), queuedAfter);
    }

    // The rows fix an order of precedence: archived wins over all else, then a busy chat with a
    // blank draft shows interrupt, and the rest show send. The field is enabled with a chat that
    // is not archived. The glow follows orchestraEffort, except in an archived chat.
    void faces_data()
    {
        QTest::addColumn<bool>("hasChat");
        QTest::addColumn<bool>("archived");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("orchestra");
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("face");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("glow");

        QTest::newRow("idle, empty") << true << false << false << false << "" << "send" << true << false;
        QTest::newRow("idle, text") << true << false << false << true << "hi" << "send" << true << true;
        QTest::newRow("busy, empty") << true << false << true << false << "" << "interrupt" << true << false;
        QTest::newRow("busy, blank") << true << false << true << false << "  \n" << "interrupt" << true << false;
        QTest::newRow("busy, text") << true << false << true << false << "more" << "send" << true << false;
        QTest::newRow("archived") << true << true << false << true << "kept" << "archived" << false << false;
        QTest::newRow("archived and busy") << true << true << true << false << "" << "archived" << false << false;
        QTest::newRow("no chat") << false << false << false << true << "" << "send" << false << true;
    }
    void faces()
    {
        QFETCH(bool, hasChat);
        QFETCH(bool, archived);
        QFETCH(bool, busy);
        QFETCH(bool, orchestra);
        QFETCH(QString, draft);
        QFETCH(QString, face);
        QFETCH(bool, enabled);
        QFETCH(bool, glow);
        Fixture f;
        // Typed while chat-1 is open, so the text belongs to that chat.
        f.model.setText(draft);
        ComposerFacts facts = f.model.facts();
        // Without a chat there is no draft to show, and the text reads empty at the end.
        if (!hasChat)
            facts.chat.reset();
        facts.archived = archived;
        facts.busy = busy;
        facts.orchestraEffort = orchestra;
        f.model.setFacts(facts);
        QCOMPARE(f.model.faceName(), face);
        QCOMPARE(f.model.fieldEnabled(), enabled);
        QCOMPARE(f.model.glowActive(), glow);
        QCOMPARE(f.model.placeholder(), archived ? QStringLiteral("Unarchive to send messages…") : QStringLiteral("Message the agent…"));
        // The draft is kept through an archive.
        QCOMPARE(f.model.text(), hasChat ? draft : QString());
    }

    // In a busy chat the button goes from interrupt to send on the first letter, and back when
    // sending empties the text. That makes two signals, one per switch.
    void faceFollowsTyping()
    {
        Fixture f;
        f.open(kChat, true);
        QSignalSpy faces(&f.model, &ComposerModel::faceChanged);
        QCOMPARE(f.model.faceName(), QStringLiteral("interrupt"));
        f.model.setText(QStringLiteral("x"));
        QCOMPARE(f.model.faceName(), QStringLiteral("send"));
        QCOMPARE(f.model.sendHint(), QStringLiteral("Queue this message — it sends when the agent finishes its turn"));
        f.model.send();
        QCOMPARE(f.model.faceName(), QStringLiteral("interrupt"));
        QCOMPARE(faces.size(), 2);
        // Lets the send reach the store before interrupt() is called, so the order in calls is
        // fixed.
        f.settle();
        f.model.interrupt();
        f.settle();
        QCOMPARE(f.store->calls, (QStringList{"send chat-1 [x] ", "interrupt chat-1"}));
    }

    // The first unarchive() meets a chat that is not archived and does nothing. Once it is
    // archived, send() and interrupt() do nothing and the text stays, so the log holds the last
    // call alone.
    void unarchiveOnlyWhenArchived()
    {
        Fixture f;
        f.model.unarchive();
        ComposerFacts facts = f.model.facts();
        facts.archived = true;
        f.model.setFacts(facts);
        f.model.setText(QStringLiteral("not now"));
        f.model.send();
        f.model.interrupt();
        f.model.unarchive();
        f.settle();
        QCOMPARE(f.store->calls, QStringList{"archived chat-1 0"});
        QCOMPARE(f.model.text(), QStringLiteral("not now"));
    }

    // Visible when the project is a control one or auto is on, but not while tovrixActive is set,
    // which overrides both.
    void autoshipVisibility_data()
    {
        QTest::addColumn<bool>("control");
        QTest::addColumn<bool>("autoMode");
        QTest::addColumn<bool>("tovrix");
        QTest::addColumn<bool>("visible");
        QTest::newRow("plain project, auto off") << false << false << false << false;
        QTest::newRow("plain project, auto on") << false << true << false << true;
        QTest::newRow("control project") << true << false << false << true;
        QTest::newRow("control project on trunk") << true << true << true << false;
        QTest::newRow("auto on trunk") << false << true << true << false;
    }
    void autoshipVisibility()
    {
        QFETCH(bool, control);
        QFETCH(bool, autoMode);
        QFETCH(bool, tovrix);
        QFETCH(bool, visible);
        ComposerFacts facts;
        facts.controlProject = control;
        facts.autoMode = autoMode;
        facts.tovrixActive = tovrix;
        QCOMPARE(ComposerRules::autoshipVisible(facts), visible);
    }

    // Control chats run with auto-approval: turned on once when such a chat is opened with it off.
    void controlChatTurnsAutoOn()
    {
        Fixture f;
        ComposerFacts facts;
        facts.chat = kOther;
        facts.loaded = true;
        facts.controlProject = true;
        facts.autoForced = true;
        f.model.setFacts(facts);
        // The same chat with other facts, and auto still reported off: the request must not be
        // repeated.
        facts.busy = true;
        f.model.setFacts(facts);
        // A third chat that is forced too but already has auto on, so it needs no call.
        facts.chat = SessionID(QStringLiteral("chat-3"));
        facts.autoMode = true;
        f.model.setFacts(facts);
        QCOMPARE(f.store->calls, QStringList{"auto chat-2 1"});
    }

    // Over the real store: opening a chat turns its Auto on only when it is a Control chat the
    // sandbox contains, judged from that chat alone, also right after leaving another chat.
    void openingAChatKeepsItsOwnAuto_data()
    {
        QTest::addColumn<bool>("sandbox");
        QTest::addColumn<bool>("secondInControl");
        // True only where the second chat is in Control and the sandbox is on; either one alone is
        // not enough.
        QTest::addColumn<bool>("secondAuto");
        QTest::newRow("ordinary chat after a Control one") << true << false << false;
        QTest::newRow("ordinary chat after a Control one, no sandbox") << false << false << false;
        QTest::newRow("Control chat in the sandbox") << true << true << true;
        QTest::newRow("Control chat on this machine") << false << true << false;
    }
    void openingAChatKeepsItsOwnAuto()
    {
        QFETCH(bool, sandbox);
        QFETCH(bool, secondInControl);
        QFETCH(bool, secondAuto);
        AppStoreFixture f;
        // Set before launch(), so the store starts with the sandbox already chosen.
        QVERIFY(f.settings.setBool(SettingsKeys::kServiceEnabled, sandbox));
        // The project's place under the control folder is what makes it a Control project.
        const QString controlRoot = ControlFolder::path() + QStringLiteral("/orchard");
        QDir().mkpath(controlRoot);
        const Project control(ProjectID(QStringLiteral("P-control")), QStringLiteral("orchard"), controlRoot,
                              GitRef("main"), std::nullopt, BackendID::claudeCode, std::nullopt, std::nullopt,
                              SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(100), std::nullopt);
        await(f.sqlite->saveProject(control));
        const Project plain = f.makeProject(QStringLiteral("plain"));
        // Starts with auto on in a Control project, so facts carried over from it would turn auto
        // on in the second chat.
        f.makeChat(control, QStringLiteral("first"), SessionStatus::awaitingInput, {},
                   [](Session &s) { s.autoMode = true; });
        f.makeChat(secondInControl ? control : plain, QStringLiteral("second"), SessionStatus::awaitingInput);
        f.launch();
        ChatScreenModel screen(*f.store);
        ComposerModel composer;
        composer.setScreen(&screen);

        f.store->setOpenSessionID(SessionID(QStringLiteral("first")));
        // The first chat has to be loaded fully, so that the composer holds its facts when the
        // second one is opened.
        await(f.store->waitForOpenLoad());
        f.store->setOpenSessionID(SessionID(QStringLiteral("second")));
        await(f.store->waitForOpenLoad());
        QVERIFY(composer.facts().loaded);
        QCOMPARE(composer.facts().controlProject, secondInControl);
        // The switch is saved some time after the chat opens, so a row that expects it waits for
        // the stored value.
        if (secondAuto)
            QVERIFY(f.waitFor([&] { return f.storedChat(QStringLiteral("second"))->autoMode; }));
        // In the other rows there is nothing to wait for; this lets events already queued run, so
        // that an unwanted switch can show.
        QCoreApplication::processEvents();
        // The running chat and the stored one must agree, or the value would change at the next
        // start.
        QCOMPARE(f.store->controller(SessionID(QStringLiteral("second")))->session().autoMode, secondAuto);
        QCOMPARE(f.storedChat(QStringLiteral("second"))->autoMode, secondAuto);
        QCOMPARE(f.storedChat(QStringLiteral("first"))->autoMode, true);
    }

    // While its project is being moved, the open chat's composer sends nothing, keeps the typed
    // text and says why; the store refuses a message already on its way. Once the move has
    // ended the same text goes out.
    void aMovingProjectsChatTakesNoMessage()
    {
        ShellStoreFixture f;
        const Project web = f.addProject(QStringLiteral("web"), QStringLiteral("web"), f.environment.path(QStringLiteral("repos/web")));
        f.addSession(QStringLiteral("c1"), web.id());
        ChatScreenModel screen(*f.store);
        ComposerModel composer;
        composer.setScreen(&screen);
        f.store->setOpenSessionID(SessionID(QStringLiteral("c1")));
        await(f.store->waitForOpenLoad());
        composer.setText(QStringLiteral("fix it"));
        QVERIFY(composer.canSend());
        // Kept to show later that the end of the move brings back the very same hint.
        const QString keyHint = composer.sendHint();
        QCOMPARE(composer.lockedHint(), QString());

        // Created after the text was typed, so what they record comes from the move.
        QSignalSpy canSend(&composer, &ComposerModel::canSendChanged);
        QSignalSpy hint(&composer, &ComposerModel::sendHintChanged);
        QVERIFY(f.holdMove(web.id()));
        // The store words the refusal; the composer's two hints and the store's last error must
        // repeat it exactly.
        const QString refusal = f.store->moveRefusal(web.id()).value_or(QString());
        QVERIFY2(refusal.contains(QStringLiteral("is being moved")), qPrintable(refusal));
        QVERIFY(!canSend.isEmpty());
        QVERIFY(!hint.isEmpty());
        QVERIFY(!composer.canSend());
        QCOMPARE(composer.lockedHint(), refusal);
        QCOMPARE(composer.sendHint(), refusal);
        // The move changes neither the button's face nor the field, only whether a send goes
        // through.
        QCOMPARE(composer.face(), ComposerFace::send);
        QVERIFY(composer.fieldEnabled()); // the user may go on writing
        composer.send();
        QCOMPARE(composer.text(), QStringLiteral("fix it"));
        // The message is not put aside to be sent after the move either: the user has to send it
        // again.
        QCOMPARE(composer.outgoingCount(), 0);
        // Goes past the composer straight to the store, like a message that left just before the
        // move began.
        QVERIFY(!await(f.store->sendToOpenSession(QStringLiteral("late"), {})));
        QCOMPARE(f.store->lastError(), std::optional<QString>(refusal));

        QVERIFY(f.endHeldMove(web.id()));
        // The chat's controller may be back only after the event loop has run, and the checks
        // below need it.
        QTRY_VERIFY(f.store->controller(SessionID(QStringLiteral("c1"))));
        QCOMPARE(composer.lockedHint(), QString());
        QCOMPARE(composer.sendHint(), keyHint);
        QVERIFY(composer.canSend());
        // Clears the refusal left by the late message, so that the last check speaks for the new
        // send alone.
        f.store->setLastErrorText(QString());
        composer.send();
        QCOMPARE(composer.text(), QString());
        QTRY_VERIFY(composer.idle());
        QCOMPARE(composer.text(), QString()); // not given back: the store took it
        QCOMPARE(f.store->lastError(), std::nullopt);
    }

    // Pastes and drops land in order, in the chat they were made in; refused files are named.
    void attaching()
    {
        Fixture f;
        // big.txt has nine bytes, one more than the limit; one.txt has a single byte and passes.
        f.model.setMaxFileBytes(8);
        ComposerAttachments::MimeContent first;
        first.files = {f.file(QStringLiteral("one.txt"), "1"), f.file(QStringLiteral("big.txt"), "123456789")};
        ComposerAttachments::MimeContent second;
        // A pasted image has no file name of its own and is given pasted-image.png.
        second.images = {QImage(2, 2, QImage::Format_RGB32)};
        second.images[0].fill(Qt::blue);
        f.model.attachContent(first);
        f.model.attachContent(second);
        // Leaves the chat while both pastes may still be under way; they must end in chat-1's
        // drafts and not in the chat now open.
        f.open(kOther);
        f.settle();
        QCOMPARE(filenames(f.drafts->attachments(kChat)), (QStringList{"one.txt", "pasted-image.png"}));
        QCOMPARE(f.model.attachments().size(), 0);
        // One refused file does not hold back the others of the same paste: one.txt was attached.
        QCOMPARE(f.store->errors, QStringList{"Attach failed: big.txt is larger than 8 bytes"});

        f.open(kChat);
        const QVariantList chips = f.model.attachmentItems();
        QCOMPARE(chips.size(), 2);
        // Removal goes by the item's id and not by its position, so the view can pass on what it
        // got from the list.
        f.model.removeAttachment(chips[0].toMap().value("id").toString());
        QCOMPARE(filenames(f.model.attachments()), QStringList{"pasted-image.png"});
    }

    // With nothing stored, Return adds a line. A change in the settings reaches a model that is
    // already running, and a value it does not know falls back to the same default.
    void submitModeFollowsTheSetting()
    {
        Fixture f;
        QCOMPARE(f.model.returnSends(), false);
        QSignalSpy changed(&f.model, &ComposerModel::submitModeChanged);
        f.settings.setString(QString(SettingsKeys::kComposerSubmitKey), QStringLiteral("returnSends"));
        // The change may be announced after setString() has returned, so the test waits for it.
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(f.model.returnSends(), true);
        f.settings.setString(QString(SettingsKeys::kComposerSubmitKey), QStringLiteral("nonsense"));
        QTRY_COMPARE(f.model.returnSends(), false);
    }
};

// There is no window or clipboard here, and QImage works without a GUI application, so the plain
// core application is enough.
QTEST_GUILESS_MAIN(TestComposerModel)
#include "tst_composermodel.moc"

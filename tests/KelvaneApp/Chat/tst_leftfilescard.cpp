/*
 * Tests the card's model against scripted removals, without a window or real files. A fake set of
 * actions records each removal asked for and holds it at a latch, so a test can look at the card
 * while a removal is under way and then let the answer through. The tests feed the card stops
 * built from the same three files, told apart by stop ID and chat, and read rows back through the
 * model's roles. Signal spies check how the rows changed: by row removals and data changes, never
 * by a reset, which would rebuild the whole list.
 */
#include "Async/AsyncLatch.h"
#include "Chat/LeftFilesCard.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

const SessionID kLeftChat(QStringLiteral("CCCC0003-0000-0000-0000-000000000000"));
const SessionID kOtherLeftChat(QStringLiteral("DDDD0004-0000-0000-0000-000000000000"));
// Unsigned 64-bit on purpose: 2048 * kLeftMiB is 2^31, one more than a 32-bit int holds.
constexpr quint64 kLeftMiB = quint64(1) << 20;

// Removals answered as the test says, each held until it lets them go.
class ScriptedLeftFileActions final : public ChatActions
{
public:
    // The card's tests use only removals, so the other actions finish at once with nothing.
    QCoro::Task<void> renameOpenSession(QString) override { co_return; }
    QCoro::Task<std::optional<QString>> revertOpenSession(quint64) override { co_return std::nullopt; }
    QCoro::Task<void> interruptOpenSession() override { co_return; }
    QCoro::Task<void> noteToOpenSession(QString, std::optional<QString>) override { co_return; }
    QCoro::Task<std::optional<ContainerDownloadProgress>> refreshContainerDownload() override { co_return std::nullopt; }

    // The request is recorded before the first wait, so a test can check what was asked while the
    // answer is still held.
    QCoro::Task<LeftFileRemoval> removeLeftFile(SessionID chat, quint64 stopID, qsizetype index) override
    {
        asked << std::tuple(chat, stopID, index);
        // The copy shares its state with the member: setting release later wakes the calls that
        // wait on their copies.
        const AsyncLatch<bool> held = release;
        co_await held.wait();
        // A file without a scripted answer is refused, so a forgotten answer shows up as a note
        // and cannot pass for a removal.
        co_return answers.value(index, LeftFileRemoval::refusal(QStringLiteral("no answer")));
    }

    QList<std::tuple<SessionID, quint64, qsizetype>> asked;
    QHash<qsizetype, LeftFileRemoval> answers;
    // Once set it stays open: later removals are answered without setting it again.
    AsyncLatch<bool> release;
};

// A file's position in this list is the index that a removal is asked with. The sizes add up to
// 2048 + 512 + 800 = 3360 MiB, and only the last file lies on the sandbox's own disk.
SpaceStop leftStop(quint64 id)
{
    SpaceStop stop;
    stop.id = id;
    stop.files = {
        LeftFile{LeftFile::Place::hostFolder, "/work/tree/big.bin", "/work/tree", "big.bin", 2048 * kLeftMiB, 1, 11},
        LeftFile{LeftFile::Place::hostFolder, "/work/tree/log.txt", "/work/tree", "log.txt", 512 * kLeftMiB, 1, 12},
        LeftFile{LeftFile::Place::ownDisk, "/tmp/scratch.bin", {}, "tmp/scratch.bin", 800 * kLeftMiB, 7, 13},
    };
    return stop;
}

// Reads the names in row order through data(), as a view would.
QStringList leftNames(const LeftFilesCard &card)
{
    QStringList names;
    for (int i = 0; i < card.rowCount(); ++i)
        names << card.data(card.index(i), LeftFilesCard::NameRole).toString();
    return names;
}

} // namespace

// The card of the files a sandbox stopped for a full disk left: its rows, its words, and each
// removal changing its own row only.
class tst_LeftFilesCard : public QObject
{
    Q_OBJECT

private slots:
    void showsTheStopsFiles()
    {
        LeftFilesCard card(nullptr);
        QVERIFY(!card.shown());
        SpaceStop stop = leftStop(1);
        stop.files[1].removed = true; // removed from another window before
        card.show(kLeftChat, stop);
        QVERIFY(card.shown());
        QCOMPARE(leftNames(card), (QStringList{"/work/tree/big.bin", "/tmp/scratch.bin"}));
        QCOMPARE(card.data(card.index(0), LeftFilesCard::SizeRole).toString(), "2.0 GiB");
        QCOMPARE(card.data(card.index(0), LeftFilesCard::WhereRole).toString(), QString());
        // The file ID is the position in the stop's list, not the row: with file 1 left out, row 1
        // holds file 2.
        QCOMPARE(card.data(card.index(1), LeftFilesCard::FileIDRole).toInt(), 2);
        QCOMPARE(card.data(card.index(1), LeftFilesCard::WhereRole).toString(), "on the sandbox's own disk");
        // 2048 + 800 = 2848 MiB, or 2.78 GiB, rounded to 2.8. The file already removed is not
        // counted; with it the sum would read 3.3.
        QCOMPARE(card.removeAllText(), "Remove all (2.8 GiB)");
        QVERIFY(card.removeAllShown());
        // No actions to remove with: nothing can be pressed.
        QVERIFY(!card.removeAllEnabled());
        QVERIFY(!card.data(card.index(0), LeftFilesCard::RemovableRole).toBool());
        QCOMPARE(card.summary(), QString());

        // The same stop again changes nothing; another chat without one empties the card.
        QSignalSpy removed(&card, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&card, &QAbstractItemModel::modelReset);
        // This copy of stop 1 does not mark file 1 as removed, yet the row stays away: a stop
        // already shown is not read in again.
        card.show(kLeftChat, leftStop(1));
        QCOMPARE(removed.size(), 0);
        QCOMPARE(card.rowCount(), 2);
        card.show(kOtherLeftChat, std::nullopt);
        QVERIFY(!card.shown());
        // Both rows go in one signal, as a single range.
        QCOMPARE(removed.size(), 1);
        QCOMPARE(reset.size(), 0);
    }

    void removalChangesItsRowOnly()
    {
        const auto actions = std::make_shared<ScriptedLeftFileActions>();
        actions->answers.insert(0, {LeftFileRemoval::Kind::removed, 2048 * kLeftMiB, {}});
        actions->answers.insert(1, LeftFileRemoval::refusal("another file has taken its place since the stop"));
        actions->answers.insert(2, {LeftFileRemoval::Kind::sandboxRunning, 0, {}});
        LeftFilesCard card(nullptr);
        card.setActions(actions);
        card.show(kLeftChat, leftStop(4));
        QVERIFY(card.removeAllEnabled());
        QSignalSpy removed(&card, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&card, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&card, &QAbstractItemModel::modelReset);

        card.remove(0);
        // No event loop has run yet: the request goes out within remove() itself.
        QCOMPARE(actions->asked.size(), 1);
        QCOMPARE(actions->asked.first(), std::tuple(kLeftChat, quint64(4), qsizetype(0)));
        QVERIFY(card.data(card.index(0), LeftFilesCard::BusyRole).toBool());
        QVERIFY(!card.data(card.index(0), LeftFilesCard::RemovableRole).toBool());
        QVERIFY(!card.removeAllEnabled());
        card.remove(0); // a second press while it is under way asks nothing
        QCOMPARE(actions->asked.size(), 1);
        actions->release.set(true);
        QTRY_COMPARE(card.removing(), 0);
        QCOMPARE(removed.size(), 1);
        // Argument 1 of rowsRemoved is the first row taken out.
        QCOMPARE(removed.first().at(1).toInt(), 0);
        QCOMPARE(leftNames(card), (QStringList{"/work/tree/log.txt", "/tmp/scratch.bin"}));
        QCOMPARE(card.summary(), "Removed 1 file, freed 2.0 GiB.");

        // The others together: a refusal and a file on a disk whose sandbox runs stay, and say why.
        changed.clear();
        card.removeAll();
        QTRY_COMPARE(card.removing(), 0);
        // One request from before and one for each of the two remaining files; the file already
        // removed is not asked for again.
        QCOMPARE(actions->asked.size(), 3);
        QCOMPARE(card.rowCount(), 2);
        // The card puts its own opening and full stop around the refusal's bare words.
        QCOMPARE(card.data(card.index(0), LeftFilesCard::NoteRole).toString(),
                 "Not removed: another file has taken its place since the stop.");
        QCOMPARE(card.data(card.index(1), LeftFilesCard::NoteRole).toString(),
                 "Not removed: the sandbox runs again, and /tmp/scratch.bin is on its own disk. It can be removed "
                 "from within the chat's sandbox itself.");
        QVERIFY(!card.data(card.index(1), LeftFilesCard::RemovableRole).toBool());
        QVERIFY(!card.removeAllEnabled());
        QCOMPARE(card.summary(), "Removed 1 file, freed 2.0 GiB.");
        QCOMPARE(reset.size(), 0);
        QCOMPARE(removed.size(), 1);
        // The arguments are the top left and bottom right index; equal, they show that each change
        // covers a single row.
        for (const QList<QVariant> &change : std::as_const(changed))
            QCOMPARE(change.at(0).value<QModelIndex>(), change.at(1).value<QModelIndex>());

        // Dismissed, the stop's card stays away; the next stop brings one back.
        card.dismiss();
        QVERIFY(!card.shown());
        // Going to another chat and back must not undo the dismissal, which holds for stop 4 and
        // not for stop 5.
        card.show(kOtherLeftChat, std::nullopt);
        card.show(kLeftChat, leftStop(4));
        QVERIFY(!card.shown());
        card.show(kLeftChat, leftStop(5));
        QCOMPARE(card.rowCount(), 3);
    }

    // An answer that comes after the card moved on to another stop touches none of its rows.
    void lateAnswerIsDropped()
    {
        const auto actions = std::make_shared<ScriptedLeftFileActions>();
        actions->answers.insert(0, {LeftFileRemoval::Kind::removed, 2048 * kLeftMiB, {}});
        LeftFilesCard card(nullptr);
        card.setActions(actions);
        card.show(kLeftChat, leftStop(1));
        card.remove(0);
        // Both stops have a file 0, so the index alone cannot tell that the held answer belongs to
        // stop 1.
        card.show(kLeftChat, leftStop(2));
        actions->release.set(true);
        QTRY_COMPARE(card.removing(), 0);
        // Taken for stop 2, the answer would leave two rows and a summary of 2.0 GiB freed.
        QCOMPARE(card.rowCount(), 3);
        QCOMPARE(card.summary(), QString());
    }
};

// A core application is enough: the model needs an event loop for the awaited answers, but no
// display.
QTEST_GUILESS_MAIN(tst_LeftFilesCard)
#include "tst_leftfilescard.moc"

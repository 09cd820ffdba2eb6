// The Remote tab and its pairing sheet over a stand-in for the store's remote access: what shows
// in each state, what each control asks of the store, and the code the sheet draws, read back
// with a real QR decoder.
#include "Desktop/QRCode.h"
#include "SettingsWindow/RemoteAccessControl.h"
#include "SettingsWindow/RemoteTabModel.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "RunProcess.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtGui/QPainter>
#include <QtQml/QQmlEngine>
#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Remote access as the store would hold it; every operation is logged and changes nothing by
// itself, so a test decides what the store then reports.
class FakeRemoteAccess final : public RemoteAccessControl
{
    Q_OBJECT

public:
    // Calls are kept in the order they came. Tests compare the whole list, so an unexpected extra
    // call fails just as a missing one does.
    QStringList log;
    // The fields are public so that a test can set the state before a model or window reads it.
    // Writing one directly emits no signal; the set functions below do both.
    bool on = false;
    QList<PairedDevice> devices;
    // No value stands for a store without a pairing string, which the sheet shows as its spinner.
    // This is also the state after beginPairing(), since that call supplies no string.
    std::optional<QString> qr;
    // There is no set function for this one: a test that changes it after the model exists must
    // emit identityTemporaryChanged() itself.
    bool temporary = false;

    [[nodiscard]] bool running() const override { return on; }
    [[nodiscard]] bool identityTemporary() const override { return temporary; }
    [[nodiscard]] QList<PairedDevice> pairedDevices() const override { return devices; }
    [[nodiscard]] std::optional<QString> pairingQR() const override { return qr; }
    // Leaves `on` as it was. A switch that showed its own click instead of the store's state would
    // therefore be caught.
    void start() override { log << QStringLiteral("start"); }
    void stop() override { log << QStringLiteral("stop"); }
    void beginPairing() override { log << QStringLiteral("beginPairing"); }
    void endPairing() override { log << QStringLiteral("endPairing"); }
    // The ID goes into the log line, so "revoke B" proves which row's button was pressed. The list
    // itself keeps the device until a test calls setDevices().
    void revoke(const QString &deviceID) override { log << QStringLiteral("revoke ") + deviceID; }

    // The value is stored before the signal goes out, because a slot that calls running() from the
    // signal must read the new state. The signal is sent even when the value is the same.
    void setRunning(bool value)
    {
        on = value;
        emit runningChanged();
    }
    void setDevices(QList<PairedDevice> value)
    {
        devices = std::move(value);
        emit pairedDevicesChanged();
    }
    // Passing std::nullopt plays the store withdrawing its string, which must take the sheet back
    // from code to spinner.
    void setQR(std::optional<QString> value)
    {
        qr = std::move(value);
        emit pairingQRChanged();
    }
};

// The tests pass 1 and 2 as pairing times, which makes A the earlier device and B the later one.
PairedDevice phone(const QString &id, const QString &label, double pairedAt)
{
    PairedDevice device;
    device.deviceID = id;
    device.label = label;
    device.pairedAt = Timestamp(pairedAt);
    return device;
}

// Used both for the encoder's picture and for the sheet's; in each case the decoded text must
// equal it character for character.
const QString kPairing = QStringLiteral("kelvane://pair?d=omhob3N0TmFtZWVNYWNib29rcHJvdG9jb2xWZXJzaW9uAQ");

// zbarimg's reading of a picture; absent when the tool is not installed.
std::optional<QString> decodeQR(const QImage &image, const QString &folder)
{
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    // No value is reserved for the missing tool, so that callers can skip. Other failures return a
    // text, which then fails the caller's comparison instead of hiding as a skip.
    if (zbar.isEmpty())
        return std::nullopt;
    // The name is fixed, so a second call with the same folder overwrites the first picture.
    const QString path = folder + QStringLiteral("/code.png");
    if (!image.save(path))
        return QStringLiteral("<could not write the picture>");
    // With --raw the tool prints the bare content without the "QR-Code:" prefix, and -q leaves out
    // its statistics, so the output can be compared with the encoded text directly.
    const ProcessRun run = runProcess(ProcessSpec(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), path}, folder, {},
                                                  StdinMode::closed),
                                      20000);
    // Trimming drops the line end that follows the content. A test text that itself began or ended
    // with white space could not compare equal here. A picture that holds no readable code gives
    // an empty text.
    return QString::fromUtf8(run.stdoutLines.join('\n')).trimmed();
}

// The image with a white margin of `pixels` around it, as a quiet zone.
QImage withMargin(const QImage &code, int pixels)
{
    // The margin is added on both sides: a code 290 pixels wide with a margin of 40 becomes 370.
    QImage framed(code.width() + 2 * pixels, code.height() + 2 * pixels, QImage::Format_Grayscale8);
    // A new QImage has undefined pixels, so the margin has to be painted; 255 is white in an 8-bit
    // grey picture.
    framed.fill(255);
    QPainter painter(&framed);
    painter.drawImage(pixels, pixels, code);
    return framed;
}

// The tab in a window of its own, as the settings window holds it.
struct TabWindow
{
    // The order of these members matters. Each is built from ones above it: settings needs the
    // environment's path, theme needs settings and model needs control. Destruction runs the other
    // way, so the window goes first, while the engine and the model it is bound to still exist.
    FakeRemoteAccess control;
    TestEnvironment environment;
    SettingsStore settings{environment.path(QStringLiteral("settings.json"))};
    Theme theme{settings};
    RemoteTabModel model{&control};
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;

    // Call once per test, after setting the state the first display should show. A false result
    // means that the QML could not be created.
    bool load()
    {
        // `tab` is a required property, so the window cannot be created unless the model is handed
        // over as an initial property, as the call below does.
        const QByteArray source = "import QtQuick\nimport QtQuick.Controls\nimport Kelvane\n"
                                  "ApplicationWindow {\n id: win\n width: 520; height: 640; visible: true\n"
                                  " color: Theme.background\n required property RemoteTabModel tab\n"
                                  " RemoteTab { anchors.fill: parent; tab: win.tab }\n}\n";
        // QML resolves relative references in the source against this address, which places the
        // probe beside the tab's own QML.
        window = createWindow(engine, source, QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/SettingsWindow/Probe.qml")),
                              {{QStringLiteral("tab"), QVariant::fromValue(&model)}});
        return window != nullptr;
    }
    // Starts at the window's content item, so it needs a successful load() and must not be called
    // once the window has been reset. It finds hidden items too.
    [[nodiscard]] QQuickItem *find(const QString &name) const { return itemNamed(window->contentItem(), name); }
    // False both for an item that does not exist and for one that is hidden. isVisible() takes the
    // parents into account, so an item inside a hidden section counts as hidden.
    [[nodiscard]] bool shows(const QString &name) const
    {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }
    [[nodiscard]] QStringList shownRows() const
    {
        QStringList labels;
        // Hidden labels are left out, which is how the row with remote access off can hold two
        // devices and still expect an empty list.
        for (QQuickItem *label : itemsNamed(window->contentItem(), QStringLiteral("deviceLabel"))) {
            if (label->isVisible())
                labels << label->property("text").toString();
        }
        return labels;
    }
    // The checks return from this helper alone. After a failed one the calling test has its
    // failure recorded but runs on.
    void click(const QString &name)
    {
        QQuickItem *item = find(name);
        QVERIFY2(item && item->isVisible(), qPrintable(name));
        // An item can be visible before layout has given it a size; clicking its centre then would
        // miss it.
        QTRY_VERIFY2(item->width() > 0 && item->height() > 0, qPrintable(name));
        clickCentre(window.get(), item);
    }
};

} // namespace

// The tests before whatTheTabShows() work on pictures or on a RemoteTabModel directly, with no
// QML. From there on each loads a TabWindow and acts through visible items. A slot ending in _data
// supplies the rows for the slot of the same name.
class TestRemoteTab final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void codesAreSharpModulesOfTenPixels_data();
    void codesAreSharpModulesOfTenPixels();
    void theSwitchShowsOnlyWhatTheStoreReports();
    void devicesFollowTheStoreByID();
    void theSheetOpensAtOnceAndEndsPairingOnce();
    void whatTheTabShows_data();
    void whatTheTabShows();
    void theSheetDrawsTheStoresPairingString();
    void returnClosesTheSheetAndEndsPairing();
    void closingTheWindowEndsPairing();
    void anIdentityTheKeyringDidNotKeepIsShown();
    void revokeAsksForThatDevice();
};

void TestRemoteTab::codesAreSharpModulesOfTenPixels_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("a pairing string") << kPairing;
    // The three characters after the equals sign take 2, 3 and 3 bytes in UTF-8, so an encoder
    // that counted characters or used Latin-1 would be caught by the decoder.
    QTest::newRow("non-Latin text as UTF-8") << QStringLiteral("kelvane://pair?d=\u00E9\u4E2D\u2011");
    // 2000 one-byte characters still fit into a code. The 4000 used in
    // theSheetOpensAtOnceAndEndsPairingOnce() do not.
    QTest::newRow("near the largest code") << QString(2000, QLatin1Char('k'));
}

// Builds the module matrix and the picture separately, compares them pixel by pixel, and then has
// the picture read back as text.
void TestRemoteTab::codesAreSharpModulesOfTenPixels()
{
    QFETCH(QString, text);
    // encode() takes bytes while image() takes text. The comparison below holds only if image()
    // turns its text into the same UTF-8 bytes.
    const std::optional<QRCode::Matrix> matrix = QRCode::encode(text.toUtf8());
    QVERIFY(matrix);
    const std::optional<QImage> image = QRCode::image(text);
    QVERIFY(image);
    // A matrix 29 modules wide must give a picture 290 pixels wide. The loops below use the number
    // 10 directly, so changing kPixelsPerModule means changing them as well.
    QCOMPARE(image->width(), matrix->width * QRCode::kPixelsPerModule);
    QCOMPARE(image->height(), image->width());
    // Each module is one flat square: only black or white, the same over its ten by ten pixels.
    for (int my = 0; my < matrix->width; ++my) {
        for (int mx = 0; mx < matrix->width; ++mx) {
            const int want = matrix->dark(mx, my) ? 0 : 255;
            // Module 3, for example, owns pixel rows 30 to 39, and the same range of columns.
            for (int y = my * 10; y < my * 10 + 10; ++y) {
                // Indexing the line by x relies on one byte per pixel, as in an 8-bit grey
                // picture.
                const uchar *line = image->constScanLine(y);
                for (int x = mx * 10; x < mx * 10 + 10; ++x) {
                    if (line[x] != want)
                        QFAIL(qPrintable(QStringLiteral("module %1,%2 is not flat").arg(mx).arg(my)));
                }
            }
        }
    }
    TestEnvironment environment;
    // 40 pixels are four modules, the quiet zone that the QR standard asks for around a code.
    const std::optional<QString> read = decodeQR(withMargin(*image, 40), environment.root());
    // The skip comes after the pixel checks, so those still count on a machine without the tool.
    if (!read)
        QSKIP("zbarimg is not installed (Debian zbar-tools)");
    QCOMPARE(*read, text);
}

void TestRemoteTab::theSwitchShowsOnlyWhatTheStoreReports()
{
    FakeRemoteAccess control;
    RemoteTabModel model(&control);
    // Watches the model's signal, not the fake's, to prove that the model passes the store's
    // change on.
    QSignalSpy running(&model, &RemoteTabModel::runningChanged);
    model.setEnabled(true);
    QCOMPARE(control.log, QStringList{QStringLiteral("start")});
    QVERIFY(!model.running()); // on only once the store runs it
    control.setRunning(true);
    QVERIFY(model.running());
    // Asking for the start must not signal by itself. The one signal belongs to setRunning(true).
    QCOMPARE(running.size(), 1);
    model.setEnabled(false);
    QCOMPARE(control.log.last(), QStringLiteral("stop"));
    // The fake has logged the stop but still reports running, so the model must too.
    QVERIFY(model.running());
    control.setRunning(false);
    QVERIFY(!model.running());
}

void TestRemoteTab::devicesFollowTheStoreByID()
{
    FakeRemoteAccess control;
    RemoteTabModel model(&control);
    // Checks the model's row signals against its contents at every change and reports a mismatch
    // as a test failure.
    QAbstractItemModelTester tester(model.devices(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // A reset would drop persistent indexes and make a view rebuild all its rows. The count is
    // checked at the end, after rows have been added and removed.
    QSignalSpy resets(model.devices(), &QAbstractItemModel::modelReset);
    QVERIFY(!model.hasDevices());
    control.setDevices({phone("A", "Ann's phone", 1), phone("B", "Bob's phone", 2)});
    QVERIFY(model.hasDevices());
    QCOMPARE(model.devices()->rowCount(), 2);
    // Taken at row 1 while Ann's phone is at row 0. When hers is removed, a model that removes
    // rows properly moves this index to row 0 and keeps it valid.
    const QPersistentModelIndex bob = model.devices()->index(1);
    // A revoked one leaves; the other keeps its row.
    control.setDevices({phone("B", "Bob's phone", 2)});
    QCOMPARE(model.devices()->rowCount(), 1);
    QVERIFY(bob.isValid());
    QCOMPARE(bob.row(), 0);
    QCOMPARE(bob.data(PairedDeviceListModel::LabelRole).toString(), QStringLiteral("Bob's phone"));
    QCOMPARE(bob.data(PairedDeviceListModel::DeviceIDRole).toString(), QStringLiteral("B"));
    control.setDevices({});
    QVERIFY(!model.hasDevices());
    QCOMPARE(resets.size(), 0);
}

void TestRemoteTab::theSheetOpensAtOnceAndEndsPairingOnce()
{
    FakeRemoteAccess control;
    // Set before the model exists, so no signal is needed.
    control.on = true;
    RemoteTabModel model(&control);
    model.addDevice();
    // True straight after the call, with no event loop run and no answer from the store.
    QVERIFY(model.showPairing());
    QCOMPARE(control.log, QStringList{QStringLiteral("beginPairing")});
    QVERIFY(!model.pairingCodeReady()); // the spinner until the store has a code
    control.setQR(kPairing);
    QVERIFY(model.pairingCodeReady());
    // The width must be a whole number of modules. Zero would pass this as well, which is why
    // readiness is checked first.
    QCOMPARE(model.pairingCode().width() % QRCode::kPixelsPerModule, 0);
    // The store clears the string (remote access stopped): back to the spinner.
    control.setQR(std::nullopt);
    QVERIFY(!model.pairingCodeReady());
    model.dismissPairing();
    QVERIFY(!model.showPairing());
    // The sheet is already closed, so this second dismissal must not reach the store: the log
    // below still holds a single endPairing.
    model.dismissPairing();
    QCOMPARE(control.log, (QStringList{QStringLiteral("beginPairing"), QStringLiteral("endPairing")}));
    // A string too long for any code: the spinner stays, nothing is said.
    control.setQR(QString(4000, QLatin1Char('x')));
    // Readiness depends on whether a picture could be made, not on whether the store has a string.
    QVERIFY(!model.pairingCodeReady());
}

void TestRemoteTab::whatTheTabShows_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("devices");
    QTest::addColumn<QStringList>("shown");  // object names visible
    QTest::addColumn<QStringList>("hidden"); // object names not visible (or absent)
    QTest::addColumn<QStringList>("rows");

    // Two devices are paired here although remote access is off, to show that the list is hidden
    // and not merely empty.
    QTest::newRow("off: the switch and the note") << false << 2 << QStringList{"remoteSwitch", "remoteNote"}
                                                  << QStringList{"addDevice", "noDevices"} << QStringList{};
    QTest::newRow("on, none paired") << true << 0 << QStringList{"remoteSwitch", "addDevice", "noDevices", "remoteNote"}
                                     << QStringList{} << QStringList{};
    QTest::newRow("on, two paired: the earlier first")
        << true << 2 << QStringList{"remoteSwitch", "addDevice", "remoteNote", "revokeDevice"}
        << QStringList{"noDevices"} << QStringList{"Ann's phone", "Bob's phone"};
}

// Loads the tab in a given state, compares what is visible, then flips the switch once.
void TestRemoteTab::whatTheTabShows()
{
    QFETCH(bool, running);
    QFETCH(int, devices);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, hidden);
    QFETCH(QStringList, rows);
    TabWindow t;
    t.control.on = running;
    if (devices == 2)
        t.control.devices = {phone("A", "Ann's phone", 1), phone("B", "Bob's phone", 2)};
    // The model was built together with the TabWindow, before the devices were assigned, and
    // assigning the field sends nothing. Without this signal it would not learn of them.
    emit t.control.pairedDevicesChanged();
    QVERIFY(t.load());
    for (const QString &name : shown)
        QTRY_VERIFY2(t.shows(name), qPrintable(name));
    // Checked after the shown items have appeared, so a window that is still being built cannot
    // pass as one that hides things.
    for (const QString &name : hidden)
        QVERIFY2(!t.shows(name), qPrintable(name));
    QCOMPARE(t.shownRows(), rows);
    QCOMPARE(t.find(QStringLiteral("remoteSwitch"))->property("checked").toBool(), running);
    QCOMPARE(t.find(QStringLiteral("remoteNote"))->property("text").toString(),
             QStringLiteral("Code and transcripts are end-to-end encrypted (Noise). Pair over the same Wi\u2011Fi."));
    // Any phone that speaks the protocol pairs: the tab names no one maker's.
    QCOMPARE(t.find(QStringLiteral("remoteSection"))->property("title").toString(), QStringLiteral("Phone remote access"));
    // Read with remote access off as well, so the button has to exist while hidden; find() does
    // not ask for visibility.
    QCOMPARE(t.find(QStringLiteral("addDevice"))->property("text").toString(), QStringLiteral("Add phone\u2026"));

    // Flipping the switch asks the store; the switch keeps showing what the store reports.
    t.click(QStringLiteral("remoteSwitch"));
    QCOMPARE(t.control.log, QStringList{running ? QStringLiteral("stop") : QStringLiteral("start")});
    // The click may move the switch for a moment. As the fake keeps its state, the switch must
    // come back to the earlier position.
    QTRY_COMPARE(t.find(QStringLiteral("remoteSwitch"))->property("checked").toBool(), running);
}

void TestRemoteTab::theSheetDrawsTheStoresPairingString()
{
    TabWindow t;
    t.control.on = true;
    QVERIFY(t.load());
    t.window->resize(520, 700);
    t.click(QStringLiteral("addDevice"));
    QCOMPARE(t.control.log, QStringList{QStringLiteral("beginPairing")});
    // Either the sheet itself or its title counts as open, whichever can be found as an item.
    QTRY_VERIFY(t.shows(QStringLiteral("pairingSheet")) || t.shows(QStringLiteral("pairingTitle")));
    QTRY_VERIFY(t.shows(QStringLiteral("pairingSpinner")));
    QVERIFY(!t.shows(QStringLiteral("pairingCode")));
    QVERIFY(t.shows(QStringLiteral("pairingInstruction")));
    QVERIFY(t.shows(QStringLiteral("pairingDone")));
    // The spinner has the width of the code that replaces it, 240, so the sheet does not change
    // size when the code arrives.
    QCOMPARE(t.find(QStringLiteral("pairingSpinner"))->width(), 240.0);

    t.control.setQR(kPairing);
    QTRY_VERIFY(t.shows(QStringLiteral("pairingCode")));
    QVERIFY(!t.shows(QStringLiteral("pairingSpinner")));
    QQuickItem *code = t.find(QStringLiteral("pairingCode"));
    QCOMPARE(code->width(), 240.0);
    QCOMPARE(code->height(), 240.0);

    // What the window shows of the plate, code and white margin, read by a real decoder once the
    // sheet has opened and placed them.
    auto *sheet = t.window->findChild<QObject *>(QStringLiteral("pairingSheet"));
    // A popup's `opened` turns true once its opening transition has ended. Grabbing earlier could
    // catch the code scaled, faded or not yet in place.
    QTRY_VERIFY(sheet && sheet->property("opened").toBool() && !layoutPending(code));
    // The grab is in device pixels while item positions are in logical ones, hence the ratio
    // below. At a ratio of 2, a plate at (140, 200) starts at (280, 400) in the picture.
    const QImage screen = t.window->grabWindow();
    QQuickItem *plate = t.find(QStringLiteral("pairingCodePlate"));
    const QPointF topLeft = plate->mapToScene(QPointF(0, 0));
    const qreal ratio = screen.devicePixelRatio();
    const QImage shown = screen.copy(QRectF(topLeft * ratio, plate->size() * ratio).toRect());
    const std::optional<QString> read = decodeQR(shown, t.environment.root());
    if (!read)
        QSKIP("zbarimg is not installed (Debian zbar-tools)");
    if (*read != kPairing) {
        // The picture outlives the test's own folder only when it could not be read.
        QTemporaryDir kept(QDir::tempPath() + QStringLiteral("/tst_remotetab-XXXXXX"));
        // QTemporaryDir deletes its folder when it goes out of scope unless told not to, and the
        // picture is wanted after the failure.
        kept.setAutoRemove(false);
        const QString path = kept.filePath(QStringLiteral("code.png"));
        if (shown.save(path))
            qInfo("the picture read: %s", qPrintable(path));
    }
    // The failure is raised here, after the picture has been saved, because a failed QCOMPARE
    // leaves the test at once.
    QCOMPARE(*read, kPairing);
}

void TestRemoteTab::returnClosesTheSheetAndEndsPairing()
{
    TabWindow t;
    t.control.on = true;
    QVERIFY(t.load());
    t.click(QStringLiteral("addDevice"));
    // The key must wait for the sheet. Sent earlier, it would go to the tab behind it.
    QTRY_VERIFY(t.shows(QStringLiteral("pairingDone")));
    QTest::keyClick(t.window.get(), Qt::Key_Return);
    // The model is checked first and the view after it, since the sheet may take a moment to
    // disappear once the model says closed.
    QTRY_VERIFY(!t.model.showPairing());
    QTRY_VERIFY(!t.shows(QStringLiteral("pairingDone")));
    QCOMPARE(t.control.log, (QStringList{QStringLiteral("beginPairing"), QStringLiteral("endPairing")}));

    // Escape is a dismissal too; "Done" as well.
    t.click(QStringLiteral("addDevice"));
    QTRY_VERIFY(t.shows(QStringLiteral("pairingDone")));
    QTest::keyClick(t.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!t.model.showPairing());
    t.click(QStringLiteral("addDevice"));
    QTRY_VERIFY(t.shows(QStringLiteral("pairingDone")));
    t.click(QStringLiteral("pairingDone"));
    QTRY_VERIFY(!t.model.showPairing());
    // One for each way out: Return, Escape and the button. More than three would mean that one
    // dismissal was reported twice.
    QCOMPARE(t.control.log.count(QStringLiteral("endPairing")), 3);
}

void TestRemoteTab::closingTheWindowEndsPairing()
{
    // The window's close button hides it with the sheet still open: the code must not stay valid.
    TabWindow t;
    t.control.on = true;
    QVERIFY(t.load());
    t.model.addDevice();
    QTRY_VERIFY(t.shows(QStringLiteral("pairingDone")));
    // close() hides the window and leaves the object alive, which is why show() can bring it back
    // below.
    t.window->close();
    QTRY_VERIFY(!t.model.showPairing());
    QCOMPARE(t.control.log, (QStringList{QStringLiteral("beginPairing"), QStringLiteral("endPairing")}));

    // Shown again and the window torn down with the sheet open: the same.
    t.window->show();
    t.model.addDevice();
    QTRY_VERIFY(t.shows(QStringLiteral("pairingDone")));
    // The model and the fake belong to `t` and outlive the window, so the ending can still reach
    // the log. Destruction is immediate, so the count needs no waiting. The helpers that search
    // the window cannot be used after this.
    t.window.reset();
    QCOMPARE(t.control.log.count(QStringLiteral("endPairing")), 2);
}

void TestRemoteTab::anIdentityTheKeyringDidNotKeepIsShown()
{
    // Only the log said so: the tab tells the user that phones paired now will not know this
    // computer after the next start, and only while remote access runs on such an identity.
    TabWindow t;
    t.control.on = true;
    QVERIFY(t.load());
    QVERIFY(!t.shows(QStringLiteral("identityWarning")));
    QVERIFY(t.model.identityWarning().isEmpty());
    QSignalSpy changed(&t.model, &RemoteTabModel::identityWarningChanged);
    // Field first, then signal, as the set functions do it: the model reads the state back when it
    // is told.
    t.control.temporary = true;
    emit t.control.identityTemporaryChanged();
    QCOMPARE(changed.size(), 1);
    QTRY_VERIFY(t.shows(QStringLiteral("identityWarning")));
    QCOMPARE(t.find(QStringLiteral("identityWarning"))->property("text").toString(),
             QStringLiteral("The keyring could not keep this computer's identity: phones paired now will not "
                            "recognise this computer after remote access next starts."));
    // The identity is still temporary here, so the warning's disappearance is due to remote access
    // stopping and nothing else.
    t.control.setRunning(false);
    QTRY_VERIFY(!t.shows(QStringLiteral("identityWarning")));
}

void TestRemoteTab::revokeAsksForThatDevice()
{
    TabWindow t;
    t.control.on = true;
    t.control.devices = {phone("A", "Ann's phone", 1), phone("B", "Bob's phone", 2)};
    emit t.control.pairedDevicesChanged();
    QVERIFY(t.load());
    // The buttons are expected in row order, so index 1 belongs to Bob's phone, which the log line
    // then confirms.
    const QList<QQuickItem *> buttons = itemsNamed(t.window->contentItem(), QStringLiteral("revokeDevice"));
    QCOMPARE(buttons.size(), 2);
    QTRY_VERIFY(buttons.at(1)->width() > 0);
    clickCentre(t.window.get(), buttons.at(1));
    // A single click is enough: the request reaches the store with no further step in between.
    QCOMPARE(t.control.log, QStringList{QStringLiteral("revoke B")});
    // The row stays until the store's list changes.
    QCOMPARE(t.shownRows().size(), 2);
    t.control.setDevices({phone("A", "Ann's phone", 1)});
    QTRY_COMPARE(t.shownRows(), QStringList{QStringLiteral("Ann's phone")});
}

// This test opens windows, so it needs the main function with a GUI application. The .moc file
// must be included because classes with Q_OBJECT are defined in this source file.
QTEST_MAIN(TestRemoteTab)
#include "tst_remotetab.moc"

#pragma once

#include "AppStore/KeyedListModel.h"
#include "SyncHost/PairedDeviceStore.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kelvane {

class RemoteAccessControl;

// The paired phones as the tab lists them, one row per device id, in the store's order.
class PairedDeviceListModel : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the Remote tab")

public:
    enum Role { DeviceIDRole = Qt::UserRole + 1, LabelRole };

    using KeyedListModel::KeyedListModel;

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    struct Row
    {
        QString deviceID;
        QString label;
        friend bool operator==(const Row &, const Row &) = default;
    };
    void setRows(const QList<Row> &rows);
    [[nodiscard]] const QList<Row> &rows() const { return m_rows; }

private:
    QList<Row> m_rows;
};

// The Remote tab and its pairing sheet. The switch shows whether the store runs remote access
// and keeps no value of its own; the button, the device rows or the empty-list line show only
// while it runs. The sheet opens at once on "Add phone…" and shows a spinner until the store
// publishes a pairing string that makes a code; however it goes away, pairing is ended.
class RemoteTabModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")

    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(kelvane::PairedDeviceListModel *devices READ devices CONSTANT)
    Q_PROPERTY(bool hasDevices READ hasDevices NOTIFY devicesChanged)
    Q_PROPERTY(bool showPairing READ showPairing NOTIFY showPairingChanged)
    // The code of the pairing string, 10 pixels per module; null while there is none.
    Q_PROPERTY(QImage pairingCode READ pairingCode NOTIFY pairingCodeChanged)
    Q_PROPERTY(bool pairingCodeReady READ pairingCodeReady NOTIFY pairingCodeChanged)

    Q_PROPERTY(QString sectionTitle READ sectionTitle CONSTANT)
    Q_PROPERTY(QString toggleTitle READ toggleTitle CONSTANT)
    Q_PROPERTY(QString addTitle READ addTitle CONSTANT)
    Q_PROPERTY(QString revokeTitle READ revokeTitle CONSTANT)
    Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
    Q_PROPERTY(QString note READ note CONSTANT)
    Q_PROPERTY(QString sheetTitle READ sheetTitle CONSTANT)
    Q_PROPERTY(QString sheetInstruction READ sheetInstruction CONSTANT)
    Q_PROPERTY(QString doneTitle READ doneTitle CONSTANT)
    // Empty unless remote access runs on an identity the keyring did not keep.
    Q_PROPERTY(QString identityWarning READ identityWarning NOTIFY identityWarningChanged)

public:
    explicit RemoteTabModel(RemoteAccessControl *control, QObject *parent = nullptr);

    [[nodiscard]] bool running() const;
    [[nodiscard]] PairedDeviceListModel *devices() const { return m_devices; }
    [[nodiscard]] bool hasDevices() const { return !m_devices->rows().isEmpty(); }
    [[nodiscard]] bool showPairing() const { return m_showPairing; }
    [[nodiscard]] const QImage &pairingCode() const { return m_pairingCode; }
    [[nodiscard]] bool pairingCodeReady() const { return !m_pairingCode.isNull(); }

    [[nodiscard]] static QString sectionTitle() { return QStringLiteral("Phone remote access"); }
    [[nodiscard]] static QString toggleTitle() { return QStringLiteral("Allow a phone to monitor and approve"); }
    [[nodiscard]] static QString addTitle() { return QStringLiteral("Add phone\u2026"); }
    [[nodiscard]] static QString revokeTitle() { return QStringLiteral("Revoke"); }
    [[nodiscard]] static QString emptyText() { return QStringLiteral("No paired devices yet."); }
    // The hyphen of "Wi‑Fi" does not break (U+2011).
    [[nodiscard]] static QString note()
    {
        return QStringLiteral("Code and transcripts are end-to-end encrypted (Noise). Pair over the same Wi\u2011Fi.");
    }
    [[nodiscard]] static QString sheetTitle() { return QStringLiteral("Scan with your phone"); }
    [[nodiscard]] static QString sheetInstruction()
    {
        return QStringLiteral("Open Kelvane Remote on your phone \u25B8 Pair, and point it here.");
    }
    [[nodiscard]] static QString doneTitle() { return QStringLiteral("Done"); }
    [[nodiscard]] QString identityWarning() const;

    // The switch: starts or stops remote access.
    Q_INVOKABLE void setEnabled(bool on);
    // Opens the sheet, then asks for a pairing code.
    Q_INVOKABLE void addDevice();
    // The sheet went away, by "Done" or otherwise: pairing ends. Nothing when it was not shown.
    Q_INVOKABLE void dismissPairing();
    Q_INVOKABLE void revoke(const QString &deviceID);

signals:
    void runningChanged();
    void devicesChanged();
    void showPairingChanged();
    void pairingCodeChanged();
    void identityWarningChanged();

private:
    void refreshDevices();
    void refreshPairingCode();

    QPointer<RemoteAccessControl> m_control;
    PairedDeviceListModel *m_devices;
    bool m_showPairing = false;
    std::optional<QString> m_pairingText; // what m_pairingCode was made from
    QImage m_pairingCode;
};

} // namespace kelvane

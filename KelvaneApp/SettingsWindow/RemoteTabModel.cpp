/*
 * Turns the remote access control's state into what the tab shows: a list of paired devices, a
 * pairing code image and an identity warning. User actions go to the control and return without a
 * result; its signals then lead back to the refresh methods, which read the state anew and signal
 * only real differences. Whether the pairing view is shown is the one state decided here. Without
 * a control the tab stays empty and actions change nothing.
 */
#include "RemoteTabModel.h"

#include "Desktop/QRCode.h"
#include "SettingsWindow/RemoteAccessControl.h"

#include <algorithm>

namespace kelvane {

int PairedDeviceListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant PairedDeviceListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case DeviceIDRole: return row.deviceID;
    case LabelRole:
    case Qt::DisplayRole: return row.label;
    default: return {};
    }
}

QHash<int, QByteArray> PairedDeviceListModel::roleNames() const
{
    return {{DeviceIDRole, "deviceID"}, {LabelRole, "label"}};
}

void PairedDeviceListModel::setRows(const QList<Row> &rows)
{
    // Rows are matched by device id, so ids must be unique within the list; refreshDevices() sees
    // to that.
    applyRows(m_rows, rows, [](const Row &row) { return row.deviceID; });
}

RemoteTabModel::RemoteTabModel(RemoteAccessControl *control, QObject *parent)
    : QObject(parent), m_control(control), m_devices(new PairedDeviceListModel(this))
{
    if (control) {
        connect(control, &RemoteAccessControl::runningChanged, this, &RemoteTabModel::runningChanged);
        connect(control, &RemoteAccessControl::pairedDevicesChanged, this, &RemoteTabModel::refreshDevices);
        connect(control, &RemoteAccessControl::pairingQRChanged, this, &RemoteTabModel::refreshPairingCode);
        connect(control, &RemoteAccessControl::identityTemporaryChanged, this, &RemoteTabModel::identityWarningChanged);
        // The warning also depends on running(), so a start or stop must make it be read again
        // even when the identity flag itself did not change.
        connect(control, &RemoteAccessControl::runningChanged, this, &RemoteTabModel::identityWarningChanged);
    }
    // Signals report only later changes, so the state the control already holds is read once here.
    refreshDevices();
    refreshPairingCode();
}

QString RemoteTabModel::identityWarning() const
{
    if (!m_control || !m_control->running() || !m_control->identityTemporary())
        return {};
    return QStringLiteral("The keyring could not keep this computer's identity: phones paired now will not "
                          "recognise this computer after remote access next starts.");
}

bool RemoteTabModel::running() const
{
    return m_control && m_control->running();
}

void RemoteTabModel::setEnabled(bool on)
{
    if (!m_control)
        return;
    if (on)
        m_control->start();
    else
        m_control->stop();
}

void RemoteTabModel::addDevice()
{
    if (!m_control)
        return;
    if (!m_showPairing) {
        m_showPairing = true;
        emit showPairingChanged();
    }
    // Called even when the pairing view is already shown, so adding a device again asks for
    // pairing again without a second showPairingChanged.
    m_control->beginPairing();
}

void RemoteTabModel::dismissPairing()
{
    // A repeated dismissal stops here, so endPairing() goes out once per showing.
    if (!m_showPairing)
        return;
    m_showPairing = false;
    emit showPairingChanged();
    if (m_control)
        m_control->endPairing();
}

void RemoteTabModel::revoke(const QString &deviceID)
{
    if (m_control)
        m_control->revoke(deviceID);
}

void RemoteTabModel::refreshDevices()
{
    QList<PairedDeviceListModel::Row> rows;
    if (m_control) {
        for (const PairedDevice &device : m_control->pairedDevices()) {
            // The list is keyed by id: a repeated id would be two rows of one device.
            if (std::none_of(rows.cbegin(), rows.cend(), [&](const auto &row) { return row.deviceID == device.deviceID; }))
                rows.append({device.deviceID, device.label});
        }
    }
    const bool had = hasDevices();
    // Taken before setRows() replaces the rows. Comparing whole rows catches a renamed device,
    // where the count and hasDevices() stay the same.
    const QList<PairedDeviceListModel::Row> before = m_devices->rows();
    m_devices->setRows(rows);
    if (had != hasDevices() || before != rows)
        emit devicesChanged();
}

void RemoteTabModel::refreshPairingCode()
{
    const std::optional<QString> text = m_control ? m_control->pairingQR() : std::nullopt;
    if (text == m_pairingText)
        return;
    m_pairingText = text;
    // No text or a failed encoding both give a null image. The text is remembered either way, so a
    // failed one is not encoded again until it changes.
    m_pairingCode = text ? QRCode::image(*text).value_or(QImage()) : QImage();
    emit pairingCodeChanged();
}

} // namespace kelvane

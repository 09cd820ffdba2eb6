#include "DeviceFacts.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <algorithm>

namespace kelvane {

namespace {

// Attribute files are one short line; anything longer is not an attribute.
std::optional<QString> attribute(const QString &folder, const char *name)
{
    QFile file(folder + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.read(256)).trimmed();
}

std::optional<bool> flag(const QString &folder, const char *name)
{
    const std::optional<QString> text = attribute(folder, name);
    if (!text)
        return std::nullopt;
    if (*text == QLatin1String("1"))
        return true;
    if (*text == QLatin1String("0"))
        return false;
    return std::nullopt;
}

bool isPeripheral(const DeviceFacts::PowerSupply &supply)
{
    return supply.scope.compare(QLatin1String("Device"), Qt::CaseInsensitive) == 0;
}

} // namespace

DeviceFacts::DeviceFacts(Roots roots)
    : m_roots(std::move(roots))
{
}

QList<DeviceFacts::PowerSupply> DeviceFacts::powerSupplies() const
{
    QList<PowerSupply> out;
    const QDir root(m_roots.powerSupply);
    // The kernel's entries are symbolic links to the devices.
    QStringList names = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    std::sort(names.begin(), names.end());
    for (const QString &name : names) {
        const QString folder = root.filePath(name);
        PowerSupply supply;
        supply.name = name;
        supply.type = attribute(folder, "type").value_or(QString());
        supply.scope = attribute(folder, "scope").value_or(QString());
        supply.present = flag(folder, "present");
        supply.online = flag(folder, "online");
        supply.status = attribute(folder, "status").value_or(QString());
        out << supply;
    }
    return out;
}

std::optional<DeviceFacts::PowerSupply> DeviceFacts::internalBattery() const
{
    for (const PowerSupply &supply : powerSupplies()) {
        if (supply.type == QLatin1String("Battery") && !isPeripheral(supply) && supply.present.value_or(true))
            return supply;
    }
    return std::nullopt;
}

bool DeviceFacts::onACPower() const
{
    const QList<PowerSupply> supplies = powerSupplies();
    const auto battery = std::find_if(supplies.cbegin(), supplies.cend(), [](const PowerSupply &s) {
        return s.type == QLatin1String("Battery") && !isPeripheral(s) && s.present.value_or(true);
    });
    if (battery == supplies.cend())
        return true;
    bool anyMains = false;
    for (const PowerSupply &supply : supplies) {
        if (supply.type == QLatin1String("Battery") || supply.type == QLatin1String("UPS") || isPeripheral(supply))
            continue;
        if (!supply.online)
            continue;
        anyMains = true;
        if (*supply.online)
            return true;
    }
    if (anyMains)
        return false;
    static const QStringList kOnMains{QStringLiteral("Charging"), QStringLiteral("Full"),
                                      QStringLiteral("Not charging")};
    return kOnMains.contains(battery->status);
}

QString DeviceFacts::processorName() const
{
    QFile file(m_roots.cpuInfo);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // x86 names the model on every processor's "model name" line; ARM kernels may say only
    // "Hardware" or "Processor".
    QString hardware;
    QString processor;
    const QList<QByteArray> lines = file.read(1 << 20).split('\n');
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QString key = QString::fromUtf8(line.left(colon)).trimmed();
        const QString value = QString::fromUtf8(line.mid(colon + 1)).trimmed();
        if (value.isEmpty())
            continue;
        if (key == QLatin1String("model name"))
            return value;
        if (key == QLatin1String("Hardware") && hardware.isEmpty())
            hardware = value;
        else if (key == QLatin1String("Processor") && processor.isEmpty())
            processor = value;
    }
    return hardware.isEmpty() ? processor : hardware;
}

} // namespace kelvane

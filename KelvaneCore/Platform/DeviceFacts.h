#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// Facts about this machine that the model choice and the settings window read: its power
// supplies (from /sys/class/power_supply) and its processor's name (from /proc/cpuinfo). Every
// query reads the files afresh; nothing is cached. The roots are injectable so that tests read
// fixture trees.
class DeviceFacts final
{
public:
    struct Roots
    {
        QString powerSupply = QStringLiteral("/sys/class/power_supply");
        QString cpuInfo = QStringLiteral("/proc/cpuinfo");
    };

    // One entry of the power-supply folder, as the kernel describes it.
    struct PowerSupply
    {
        QString name;                // the entry's folder name, "BAT0", "AC", …
        QString type;                // "Battery", "Mains", "USB", "UPS", … ("" when unreadable)
        QString scope;               // "System", "Device" or "" when the kernel does not say
        std::optional<bool> present; // batteries
        std::optional<bool> online;  // mains and USB supplies
        QString status;              // batteries: "Charging", "Discharging", "Full", …

        friend bool operator==(const PowerSupply &, const PowerSupply &) = default;
    };

    DeviceFacts() = default;
    explicit DeviceFacts(Roots roots);

    // Every entry of the power-supply folder, sorted by name; empty when it cannot be read.
    [[nodiscard]] QList<PowerSupply> powerSupplies() const;
    // The machine's own battery: a present battery not marked as a peripheral's (a mouse or a
    // headset reports scope "Device"). Nothing on a desktop.
    [[nodiscard]] std::optional<PowerSupply> internalBattery() const;
    [[nodiscard]] bool hasInternalBattery() const { return internalBattery().has_value(); }
    // True on mains power, and on a machine without an internal battery. With a battery: a
    // system mains or USB supply that is online says so; without any such supply the battery's
    // status decides ("Discharging" or unknown is on battery).
    [[nodiscard]] bool onACPower() const;
    // The processor's model name, trimmed, or "" when it cannot be read.
    [[nodiscard]] QString processorName() const;

private:
    Roots m_roots;
};

} // namespace kelvane

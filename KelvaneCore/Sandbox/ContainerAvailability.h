#pragma once

// Whether sandbox containers can run on this computer now. A run meant for a container never
// falls back to the host: while they cannot, such runs fail with the reason, and what holds only
// inside a container (a Control chat approving on its own) does not hold.

#include <QtCore/QString>

#include <optional>

namespace kelvane {

class ContainerAvailability
{
public:
    virtual ~ContainerAvailability() = default;

    // Absent while containers can run; else why not, as a clause that completes "Container
    // runtime unavailable: ".
    [[nodiscard]] virtual std::optional<QString> unavailableReason() const = 0;
    [[nodiscard]] bool available() const { return !unavailableReason(); }

protected:
    ContainerAvailability() = default;
    ContainerAvailability(const ContainerAvailability &) = delete;
    ContainerAvailability &operator=(const ContainerAvailability &) = delete;
};

} // namespace kelvane

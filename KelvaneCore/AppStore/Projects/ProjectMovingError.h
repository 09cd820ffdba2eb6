#pragma once

#include "Base/Error.h"

#include <QtCore/QString>

namespace kelvane {

// A change refused because its project's repository is being moved.
class ProjectMovingError final : public Error
{
public:
    explicit ProjectMovingError(QString description)
        : m_description(std::move(description))
    {
        settleWhat();
    }
    [[nodiscard]] QString description() const override { return m_description; }

private:
    QString m_description;
};

} // namespace kelvane

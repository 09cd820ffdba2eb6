#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

// The one map from the design's symbol names to the SVG files bundled in the QML module
// (Theme/icons, from the Tabler icon set; its licence lies beside them).
namespace Icons {

// The resource path of a name's SVG, or empty for a name the table does not know.
[[nodiscard]] QString resourcePath(const QString &name);
[[nodiscard]] bool knows(const QString &name);
[[nodiscard]] QStringList names();

} // namespace Icons

} // namespace kelvane

#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtQml/QQmlEngine>

namespace kelvane {

// The named symbols of the project page, its settings sheet and the build and run console,
// drawn as text glyphs that the bundled fonts carry.
class WorkspaceGlyphs final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit WorkspaceGlyphs(QObject *parent) : QObject(parent) {}
    static WorkspaceGlyphs *create(QQmlEngine *, QJSEngine *) { return new WorkspaceGlyphs(nullptr); }

    // Empty for a name the table does not know.
    [[nodiscard]] Q_INVOKABLE static QString glyph(const QString &name);
    [[nodiscard]] static QStringList names();
};

} // namespace kelvane

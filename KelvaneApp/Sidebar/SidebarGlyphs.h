#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtQml/QQmlEngine>

namespace kelvane {

// The sidebar's named symbols drawn as text glyphs that the bundled fonts carry.
class SidebarGlyphs final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit SidebarGlyphs(QObject *parent) : QObject(parent) {}
    static SidebarGlyphs *create(QQmlEngine *, QJSEngine *) { return new SidebarGlyphs(nullptr); }

    // Empty for a name the table does not know.
    [[nodiscard]] Q_INVOKABLE static QString glyph(const QString &name);
    [[nodiscard]] static QStringList names();
};

} // namespace kelvane

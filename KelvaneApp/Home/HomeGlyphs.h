#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtQml/QQmlEngine>

namespace kelvane {

// The home page's named symbols, drawn as text glyphs that the bundled fonts carry.
class HomeGlyphs final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit HomeGlyphs(QObject *parent) : QObject(parent) {}
    static HomeGlyphs *create(QQmlEngine *, QJSEngine *) { return new HomeGlyphs(nullptr); }

    // Empty for a name the table does not know, and for no name.
    [[nodiscard]] Q_INVOKABLE static QString glyph(const QString &name);
    [[nodiscard]] static QStringList names();
};

} // namespace kelvane

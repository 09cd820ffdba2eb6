#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtQml/QQmlEngine>

namespace kelvane {

// The named symbols of the chat header and the composer's controls, drawn as text glyphs that
// the bundled fonts carry.
class ChatHeaderGlyphs final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ChatHeaderGlyphs(QObject *parent) : QObject(parent) {}
    static ChatHeaderGlyphs *create(QQmlEngine *, QJSEngine *) { return new ChatHeaderGlyphs(nullptr); }

    // Empty for a name the table does not know, and for no name.
    [[nodiscard]] Q_INVOKABLE static QString glyph(const QString &name);
    [[nodiscard]] static QStringList names();
};

} // namespace kelvane

#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtQml/QQmlEngine>

namespace kelvane {

// The transcript's named symbols drawn as text glyphs that the bundled fonts carry.
class TranscriptGlyphs final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit TranscriptGlyphs(QObject *parent) : QObject(parent) {}
    static TranscriptGlyphs *create(QQmlEngine *, QJSEngine *) { return new TranscriptGlyphs(nullptr); }

    // A neutral dot for a name the table does not know (a note may name any symbol).
    [[nodiscard]] Q_INVOKABLE static QString glyph(const QString &name);
    [[nodiscard]] static bool knows(const QString &name);
    [[nodiscard]] static QStringList names();
};

} // namespace kelvane

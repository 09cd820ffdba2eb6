#pragma once

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

namespace kelvane {

// Draws one named symbol of the icon table in a single colour: the SVG's shape, filled with
// `color` (the bundled icons are monochrome line art, so the shape is all that is kept).
// A name the table does not know draws nothing, or a small dot where `dotWhenUnknown` asks for
// one (a note may name any symbol).
// Not final: QML derives its element wrapper from a creatable type.
class SymbolIcon : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged FINAL)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged FINAL)
    Q_PROPERTY(bool dotWhenUnknown READ dotWhenUnknown WRITE setDotWhenUnknown NOTIFY dotWhenUnknownChanged FINAL)
    // Whether the name resolves to a bundled file.
    Q_PROPERTY(bool known READ known NOTIFY nameChanged FINAL)
    // The text size (points) of the line the symbol sits in; when set, it sizes the symbol:
    // 1.5 times as wide and as tall, its baseline at 0.85 of its height. Done here rather than
    // in bindings: glyphs are made by the thousand while a transcript streams.
    Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged FINAL)

public:
    explicit SymbolIcon(QQuickItem *parent = nullptr);

    [[nodiscard]] QString name() const { return m_name; }
    void setName(const QString &name);
    [[nodiscard]] QColor color() const { return m_color; }
    void setColor(const QColor &color);
    [[nodiscard]] bool dotWhenUnknown() const { return m_dotWhenUnknown; }
    void setDotWhenUnknown(bool dot);
    [[nodiscard]] bool known() const;
    [[nodiscard]] qreal size() const { return m_size; }
    void setSize(qreal size);

    void paint(QPainter *painter) override;

    // The symbol rendered square at `pixels` in `color`; a null image for an unknown name.
    [[nodiscard]] static QImage render(const QString &name, int pixels, const QColor &color);

signals:
    void nameChanged();
    void colorChanged();
    void dotWhenUnknownChanged();
    void sizeChanged();

private:
    QString m_name;
    QColor m_color = Qt::black;
    bool m_dotWhenUnknown = false;
    qreal m_size = -1; // not sizing the symbol
};

} // namespace kelvane

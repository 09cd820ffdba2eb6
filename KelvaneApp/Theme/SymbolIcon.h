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

    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool dotWhenUnknown READ dotWhenUnknown WRITE setDotWhenUnknown NOTIFY dotWhenUnknownChanged)
    // Whether the name resolves to a bundled file.
    Q_PROPERTY(bool known READ known NOTIFY nameChanged)

public:
    explicit SymbolIcon(QQuickItem *parent = nullptr);

    [[nodiscard]] QString name() const { return m_name; }
    void setName(const QString &name);
    [[nodiscard]] QColor color() const { return m_color; }
    void setColor(const QColor &color);
    [[nodiscard]] bool dotWhenUnknown() const { return m_dotWhenUnknown; }
    void setDotWhenUnknown(bool dot);
    [[nodiscard]] bool known() const;

    void paint(QPainter *painter) override;

    // The symbol rendered square at `pixels` in `color`; a null image for an unknown name.
    [[nodiscard]] static QImage render(const QString &name, int pixels, const QColor &color);

signals:
    void nameChanged();
    void colorChanged();
    void dotWhenUnknownChanged();

private:
    QString m_name;
    QColor m_color = Qt::black;
    bool m_dotWhenUnknown = false;
};

} // namespace kelvane

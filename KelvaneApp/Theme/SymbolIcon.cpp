#include "SymbolIcon.h"

#include "Theme/Icons.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtGui/QPainter>
#include <QtQuick/QQuickWindow>
#include <QtSvg/QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kelvane {

namespace {

// Parsed once per file: a transcript draws the same few symbols hundreds of times.
QSvgRenderer *rendererFor(const QString &name)
{
    static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
    const auto it = cache.constFind(name);
    if (it != cache.cend())
        return it->get();
    const QString path = Icons::resourcePath(name);
    auto renderer = path.isEmpty() ? nullptr : std::make_shared<QSvgRenderer>(path);
    if (renderer && !renderer->isValid())
        renderer.reset();
    cache.insert(name, renderer);
    return renderer.get();
}

// Rendered once per symbol, size and colour: every row that scrolls into view paints its icons
// anew, and drawing an SVG costs far more than copying its image. Painted items may paint on a
// render thread, one per window.
struct RenderedSymbols
{
    static constexpr qsizetype kLimit = 512; // a few dozen symbols in a few sizes and tones

    QMutex mutex;
    QHash<QString, QImage> images;
};

RenderedSymbols &renderedSymbols()
{
    static RenderedSymbols symbols;
    return symbols;
}

} // namespace

SymbolIcon::SymbolIcon(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void SymbolIcon::setName(const QString &name)
{
    if (m_name == name)
        return;
    m_name = name;
    emit nameChanged();
    update();
}

void SymbolIcon::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    emit colorChanged();
    update();
}

void SymbolIcon::setDotWhenUnknown(bool dot)
{
    if (m_dotWhenUnknown == dot)
        return;
    m_dotWhenUnknown = dot;
    emit dotWhenUnknownChanged();
    update();
}

void SymbolIcon::setSize(qreal size)
{
    if (m_size == size)
        return;
    m_size = size;
    const qreal side = std::round(size * 1.5);
    setImplicitSize(side, side);
    setBaselineOffset(std::round(side * 0.85));
    emit sizeChanged();
}

bool SymbolIcon::known() const
{
    return Icons::knows(m_name);
}

QImage SymbolIcon::render(const QString &name, int pixels, const QColor &color)
{
    if (pixels <= 0)
        return {};
    RenderedSymbols &rendered = renderedSymbols();
    const QString key = name + QLatin1Char('@') + QString::number(pixels) + QLatin1Char('#') +
                        QString::number(color.rgba64().toArgb32(), 16);
    QMutexLocker lock(&rendered.mutex);
    if (const auto it = rendered.images.constFind(key); it != rendered.images.cend())
        return *it;
    QSvgRenderer *renderer = rendererFor(name);
    if (!renderer)
        return {};
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer->render(&painter, QRectF(0, 0, pixels, pixels));
    // Keep the drawn shape's coverage and give all of it the one colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    painter.end();
    if (rendered.images.size() >= RenderedSymbols::kLimit)
        rendered.images.clear();
    rendered.images.insert(key, image);
    return image;
}

void SymbolIcon::paint(QPainter *painter)
{
    const qreal side = std::min(width(), height());
    if (side <= 0)
        return;
    const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
    if (!known()) {
        if (!m_dotWhenUnknown)
            return;
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(m_color);
        const qreal dot = side * 0.3;
        painter->drawEllipse(box.center(), dot / 2, dot / 2);
        return;
    }
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    QImage image = render(m_name, int(std::ceil(side * dpr)), m_color);
    image.setDevicePixelRatio(dpr);
    painter->drawImage(box, image);
}

} // namespace kelvane

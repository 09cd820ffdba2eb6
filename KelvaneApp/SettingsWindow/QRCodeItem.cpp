/*
 * Holds one image and paints it over the whole item; setting a different image announces the
 * change and schedules the repaint.
 */
#include "QRCodeItem.h"

#include <QtGui/QPainter>

namespace kelvane {

QRCodeItem::QRCodeItem(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    setSmooth(false);
    setMipmap(false);
    setOpaquePainting(false);
}

void QRCodeItem::setImage(const QImage &image)
{
    // QImage compares contents, so an equal copy causes neither a signal nor a repaint.
    if (image == m_image)
        return;
    m_image = image;
    emit imageChanged();
    update();
}

void QRCodeItem::paint(QPainter *painter)
{
    if (m_image.isNull())
        return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->drawImage(QRectF(0, 0, width(), height()), m_image);
}

} // namespace kelvane

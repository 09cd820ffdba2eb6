/*
 * Takes the presented row, the streamed text and the ids from the list and turns them into
 * fine-grained change signals for the QML delegate. Each setter returns early on an equal value.
 * setRow does most of the work: it updates the facts object, then the row kind, then the padding.
 * The reply blocks depend on both the text and the row kind, so either setter refreshes them, and
 * both end by recomputing the accessible text. Parent and width changes lead to centre, which sets
 * x.
 */
#include "TranscriptView/TranscriptRowItem.h"

#include "Theme/Theme.h"
#include "TranscriptView/RowAccessibility.h"

namespace kelvane {

TranscriptRowItem::TranscriptRowItem(QQuickItem *parent)
    : QQuickItem(parent)
    , m_facts(new QQmlPropertyMap(this))
{
}

QString TranscriptRowItem::kindOf(const QVariantMap &row)
{
    const QString kind = row.value(QStringLiteral("kind")).toString();
    return kind.isEmpty() ? QStringLiteral("nothing") : kind;
}

// The test for "nothing" comes first because the presenter marks such rows as padded too, for
// instance blank thinking, and they must take no room. A user bubble gets 12 whatever its "padded"
// value is.
qreal TranscriptRowItem::padOf(const QVariantMap &row)
{
    const QString kind = kindOf(row);
    if (kind == QLatin1String("nothing"))
        return 0;
    if (kind == QLatin1String("userBubble"))
        return 12;
    return row.value(QStringLiteral("padded")).toBool() ? 8 : 0;
}

void TranscriptRowItem::setItemId(const QString &itemId)
{
    if (itemId == m_itemId)
        return;
    m_itemId = itemId;
    setObjectName(QStringLiteral("transcriptRow-") + itemId);
    emit itemIdChanged();
}

void TranscriptRowItem::setKind(const QString &kind)
{
    if (kind == m_kind)
        return;
    m_kind = kind;
    emit kindChanged();
}

void TranscriptRowItem::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // Runs before the signal so that a handler of textChanged finds the blocks already matching
    // the new text.
    updateReplyBlocks();
    emit textChanged();
    updateAccessibility();
}

void TranscriptRowItem::setRow(const QVariantMap &row)
{
    if (row == m_row)
        return;
    // QVariantMap keeps its keys sorted, so equal key sets compare equal pair by pair. The facts
    // pointer is tested as well because it is a QPointer and turns null if the object is
    // destroyed.
    const bool sameKeys = m_facts && row.size() == m_row.size()
                          && std::equal(row.keyBegin(), row.keyEnd(), m_row.keyBegin(), m_row.keyEnd());
    m_row = row;
    if (sameKeys) {
        for (auto it = row.cbegin(); it != row.cend(); ++it) {
            if (m_facts->value(it.key()) != it.value())
                m_facts->insert(it.key(), it.value());
        }
    } else {
        // Scripts may still hold the old object: it goes once they are done with this event.
        if (m_facts)
            m_facts->deleteLater();
        m_facts = new QQmlPropertyMap(this);
        for (auto it = row.cbegin(); it != row.cend(); ++it)
            m_facts->insert(it.key(), it.value());
        // A frozen property map takes no further keys but still accepts new values for those it
        // has, which is all the branch above writes.
        m_facts->freeze();
        emit factsChanged();
    }
    emit rowChanged();
    const QString kind = kindOf(row);
    if (kind != m_rowKind) {
        // Stored before the refresh, since updateReplyBlocks reads m_rowKind to decide whether the
        // row is a reply.
        m_rowKind = kind;
        updateReplyBlocks();
        emit rowKindChanged();
    }
    const qreal pad = padOf(row);
    if (pad != m_pad) {
        m_pad = pad;
        emit padChanged();
    }
    updateAccessibility();
}

void TranscriptRowItem::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change != ItemParentHasChanged)
        return;
    // Without this, a row moved to another parent would still be recentred by the old parent's
    // width.
    disconnect(m_parentWidth);
    if (value.item)
        m_parentWidth = connect(value.item, &QQuickItem::widthChanged, this, &TranscriptRowItem::centre);
    centre();
}

void TranscriptRowItem::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.width() != oldGeometry.width())
        centre();
}

void TranscriptRowItem::centre()
{
    // In a parent 900 wide, a row of 700 gets x = 100; a row wider than its parent gets a negative
    // x and sticks out equally on both sides.
    if (QQuickItem *parent = parentItem())
        setX((parent->width() - width()) / 2);
}

void TranscriptRowItem::updateReplyBlocks()
{
    const bool reply = m_rowKind == QLatin1String("markdown");
    if (!m_replyBlocks) {
        if (!reply)
            return;
        m_replyBlocks = new MarkdownBlockModel(this);
        styleReplyBlocks();
        if (Theme *theme = Theme::instance())
            connect(theme, &Theme::changed, this, &TranscriptRowItem::styleReplyBlocks);
        // Filled before the signal, so that views bound to replyBlocks first see the model with
        // its content.
        m_replyBlocks->setMarkdown(m_text);
        emit replyBlocksChanged();
        return;
    }
    m_replyBlocks->setMarkdown(reply ? m_text : QString());
}

void TranscriptRowItem::styleReplyBlocks()
{
    if (Theme *theme = Theme::instance()) {
        m_replyBlocks->setBodySize(theme->bodyPointSize());
        m_replyBlocks->setBulletColor(theme->secondaryText());
    }
}

void TranscriptRowItem::updateAccessibility()
{
    QString text = RowAccessibility::text(m_row, m_text);
    QString kind = RowAccessibility::kindName(m_rowKind);
    if (text == m_accessibleText && kind == m_accessibleKind)
        return;
    m_accessibleText = std::move(text);
    m_accessibleKind = std::move(kind);
    emit accessibilityChanged();
}

} // namespace kelvane

#pragma once

#include "TranscriptView/MarkdownBlockModel.h"

#include <QtCore/QPointer>
#include <QtCore/QVariantMap>
#include <QtQml/QQmlPropertyMap>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

namespace kelvane {

// The base of a transcript row's delegate. The list hands it the presented row as a map in C++;
// its views read it through `facts`, an object with one property per key that stays the same
// while the row keeps its keys: a change touches only the values that changed and the bindings
// that read them. Handed to a script property instead, the whole map would become new script
// objects and strings at every change of the row, garbage the engine collects with a pause.
// The row's id, kind and streamed text are held in C++ as well: a string declared in QML is a
// script string, made anew at every write, and a reply's text is written at every delta. For
// the same reason the row names itself after its id and keeps a reply's blocks here: each
// binding a row makes leaves script garbage behind, and rows are made all through a stream.
// A row stands in the middle of its parent (the chat's column is narrower than its list).
// Not final: QML derives from the types it makes.
class TranscriptRowItem : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString itemId READ itemId WRITE setItemId NOTIFY itemIdChanged FINAL)
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY kindChanged FINAL)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged FINAL)
    Q_PROPERTY(QVariantMap row READ row WRITE setRow NOTIFY rowChanged FINAL)
    Q_PROPERTY(QObject *facts READ facts NOTIFY factsChanged FINAL)
    Q_PROPERTY(QString rowKind READ rowKind NOTIFY rowKindChanged FINAL)
    Q_PROPERTY(qreal pad READ pad NOTIFY padChanged FINAL)
    Q_PROPERTY(kelvane::MarkdownBlockModel *replyBlocks READ replyBlocks NOTIFY replyBlocksChanged FINAL)
    // What a screen reader hears: the row's text, and its kind in words.
    Q_PROPERTY(QString accessibleText READ accessibleText NOTIFY accessibilityChanged FINAL)
    Q_PROPERTY(QString accessibleKind READ accessibleKind NOTIFY accessibilityChanged FINAL)

public:
    explicit TranscriptRowItem(QQuickItem *parent = nullptr);

    // Sets the object name too: "transcriptRow-" and the id.
    [[nodiscard]] const QString &itemId() const { return m_itemId; }
    void setItemId(const QString &itemId);
    // The transcript item's kind (the list's "kind" role), which is not always the view's.
    [[nodiscard]] const QString &kind() const { return m_kind; }
    void setKind(const QString &kind);
    [[nodiscard]] const QString &text() const { return m_text; }
    void setText(const QString &text);
    [[nodiscard]] const QVariantMap &row() const { return m_row; }
    void setRow(const QVariantMap &row);
    // The row's keys and values; replaced by a new object when the set of keys changes, so that
    // bindings to a key that came or went are evaluated again.
    [[nodiscard]] QObject *facts() const { return m_facts; }
    // The view the row loads: its "kind", "nothing" without one.
    [[nodiscard]] const QString &rowKind() const { return m_rowKind; }
    // The room above and below the row's view.
    [[nodiscard]] qreal pad() const { return m_pad; }
    // The blocks of the reply the row streams, in the theme's body size and bullet colour; made
    // once the row is first a reply (null before), empty while it is of another kind.
    [[nodiscard]] MarkdownBlockModel *replyBlocks() const { return m_replyBlocks; }

    [[nodiscard]] const QString &accessibleText() const { return m_accessibleText; }
    [[nodiscard]] const QString &accessibleKind() const { return m_accessibleKind; }
    [[nodiscard]] static QString kindOf(const QVariantMap &row);
    [[nodiscard]] static qreal padOf(const QVariantMap &row);

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

signals:
    void itemIdChanged();
    void kindChanged();
    void textChanged();
    void rowChanged();
    void factsChanged();
    void rowKindChanged();
    void padChanged();
    void replyBlocksChanged();
    void accessibilityChanged();

private:
    void centre();
    void updateReplyBlocks();
    void styleReplyBlocks();
    void updateAccessibility();

    QString m_itemId, m_kind, m_text;
    QString m_accessibleText, m_accessibleKind;
    QVariantMap m_row;
    QPointer<QQmlPropertyMap> m_facts;
    QString m_rowKind = QStringLiteral("nothing");
    qreal m_pad = 0;
    MarkdownBlockModel *m_replyBlocks = nullptr;
    QMetaObject::Connection m_parentWidth;
};

} // namespace kelvane

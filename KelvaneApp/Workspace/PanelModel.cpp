/*
 * Turns panel values into JSON and back, and answers small questions about them: a kind's title
 * and symbol, the list behind a place, the place of an instance. The PanelJSON functions start the
 * coding, and the encode and decode members of each type handle its own keys, a layout passing its
 * three lists on to PanelInstance. Each encode and decode pair shares its key strings, so a key
 * changed on one side alone leaves stored layouts unreadable.
 */
#include "PanelModel.h"

#include "Coding/JSONCoding.h"
#include "Coding/UUIDCoding.h"

#include <QtCore/QSet>

namespace kelvane {

// QUuid::fromString() gives a null id for text it cannot parse, and accepts the braced form of 38
// characters, which the size check turns away. The all-zero id is refused too, as it equals the
// null id.
std::optional<QUuid> panelIDFrom(const QString &text)
{
    const QUuid id = QUuid::fromString(text);
    if (text.size() != 36 || id.isNull())
        return std::nullopt;
    return id;
}

QString panelKindTitle(PanelKind kind)
{
    switch (kind) {
    case PanelKind::fileExplorer:
        return QStringLiteral("Files");
    case PanelKind::editor:
        return QStringLiteral("Editor");
    case PanelKind::terminal:
        return QStringLiteral("Terminal");
    }
    return {};
}

QString panelKindSymbol(PanelKind kind)
{
    switch (kind) {
    case PanelKind::fileExplorer:
        return QStringLiteral("folder");
    case PanelKind::editor:
        return QStringLiteral("square.and.pencil");
    case PanelKind::terminal:
        return QStringLiteral("terminal");
    }
    return {};
}

CodingValue PanelInstance::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("id"), id);
    k.encode(QStringLiteral("kind"), kind);
    return k.finish();
}

PanelInstance PanelInstance::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return PanelInstance{k.decode<QUuid>(QStringLiteral("id")), k.decode<PanelKind>(QStringLiteral("kind"))};
}

// The static is built on the first call, so its random id is new in each run but the same within
// it; two cleared layouts therefore compare equal.
const PanelLayout &PanelLayout::empty()
{
    static const PanelLayout layout{QUuid::createUuid(), QStringLiteral("Just chat"), {}, {}, {},
                                    kDefaultColumnWidth, kDefaultColumnWidth, kDefaultBottomHeight};
    return layout;
}

QList<PanelInstance> &PanelLayout::panels(PanelSlot slot)
{
    switch (slot) {
    case PanelSlot::left:
        return left;
    case PanelSlot::right:
        return right;
    case PanelSlot::bottom:
        break;
    }
    return bottom;
}

const QList<PanelInstance> &PanelLayout::panels(PanelSlot slot) const
{
    // The other overload only picks a member and changes nothing, so the object is not written to
    // through the cast.
    return const_cast<PanelLayout *>(this)->panels(slot);
}

std::optional<PanelSlot> PanelLayout::slotOf(const QUuid &instanceID) const
{
    for (PanelSlot slot : kAllPanelSlots) {
        for (const PanelInstance &instance : panels(slot)) {
            if (instance.id == instanceID)
                return slot;
        }
    }
    return std::nullopt;
}

CodingValue PanelLayout::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("id"), id);
    k.encode(QStringLiteral("name"), name);
    k.encode(QStringLiteral("left"), left);
    k.encode(QStringLiteral("right"), right);
    k.encode(QStringLiteral("bottom"), bottom);
    k.encode(QStringLiteral("leftWidth"), leftWidth);
    k.encode(QStringLiteral("rightWidth"), rightWidth);
    k.encode(QStringLiteral("bottomHeight"), bottomHeight);
    return k.finish();
}

PanelLayout PanelLayout::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    PanelLayout layout;
    layout.id = k.decode<QUuid>(QStringLiteral("id"));
    layout.name = k.decode<QString>(QStringLiteral("name"));
    layout.left = k.decode<QList<PanelInstance>>(QStringLiteral("left"));
    layout.right = k.decode<QList<PanelInstance>>(QStringLiteral("right"));
    layout.bottom = k.decode<QList<PanelInstance>>(QStringLiteral("bottom"));
    layout.leftWidth = k.decode<double>(QStringLiteral("leftWidth"));
    layout.rightWidth = k.decode<double>(QStringLiteral("rightWidth"));
    layout.bottomHeight = k.decode<double>(QStringLiteral("bottomHeight"));
    // Rows and panel content are keyed by the instance id: one id twice is a bad value.
    QSet<QUuid> seen;
    // One set spans the three places, so an id in both left and bottom is caught as well as one
    // repeated within left. It starts empty for each layout: two saved layouts may hold the same
    // instance id, as they do when both were copied from one working layout.
    for (PanelSlot slot : kAllPanelSlots) {
        for (const PanelInstance &instance : layout.panels(slot)) {
            if (seen.contains(instance.id))
                decoder.dataCorrupted(QStringLiteral("Panel instance %1 is placed twice")
                                          .arg(instance.id.toString(QUuid::WithoutBraces).toUpper()));
            seen.insert(instance.id);
        }
    }
    return layout;
}

CodingValue PanelDrag::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    // The key is left out when there is no id, which decode() reads back as none.
    k.encodeIfPresent(QStringLiteral("instanceID"), instanceID);
    k.encode(QStringLiteral("kind"), kind);
    return k.finish();
}

PanelDrag PanelDrag::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    return PanelDrag{k.decodeIfPresent<QUuid>(QStringLiteral("instanceID")), k.decode<PanelKind>(QStringLiteral("kind"))};
}

namespace PanelJSON {

QByteArray encodeLayout(const PanelLayout &layout)
{
    return JSON::encode(layout);
}

QByteArray encodeLayouts(const QList<PanelLayout> &layouts)
{
    return JSON::encode(layouts);
}

QByteArray encodeDrag(const PanelDrag &drag)
{
    return JSON::encode(drag);
}

PanelLayout decodeLayout(QByteArrayView json)
{
    return JSON::decode<PanelLayout>(json);
}

QList<PanelLayout> decodeLayouts(QByteArrayView json)
{
    return JSON::decode<QList<PanelLayout>>(json);
}

// JSON with a kind but no instanceID is valid here; PanelLayoutStore::drop() makes a new panel
// from it.
PanelDrag decodeDrag(QByteArrayView json)
{
    return JSON::decode<PanelDrag>(json);
}

} // namespace PanelJSON

} // namespace kelvane

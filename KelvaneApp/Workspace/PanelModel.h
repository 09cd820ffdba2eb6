#pragma once

// The values of a panel arrangement around the open chat: the kinds of panel, the three places,
// one placed panel, a whole arrangement with its sizes, and the payload of a panel drag. Plain
// values with equality, coded as strict JSON: every member is required (a drag's "instanceID"
// may be absent or null), unknown members are ignored, and an arrangement that holds one
// instance id twice is refused, since rows and panel content are keyed by that id.

#include "Coding/Coding.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <array>
#include <optional>
#include <utility>

namespace kelvane {

enum class PanelKind { fileExplorer, editor, terminal };

template<>
struct EnumTraits<PanelKind>
{
    static constexpr std::pair<PanelKind, const char *> values[] = {
        {PanelKind::fileExplorer, "fileExplorer"},
        {PanelKind::editor, "editor"},
        {PanelKind::terminal, "terminal"},
    };
};

inline constexpr std::array kAllPanelKinds{PanelKind::fileExplorer, PanelKind::editor, PanelKind::terminal};

// The text of a panel's header, drag preview and menu entries, and its symbol.
[[nodiscard]] QString panelKindTitle(PanelKind kind);
[[nodiscard]] QString panelKindSymbol(PanelKind kind);

enum class PanelSlot { left, right, bottom };

template<>
struct EnumTraits<PanelSlot>
{
    static constexpr std::pair<PanelSlot, const char *> values[] = {
        {PanelSlot::left, "left"},
        {PanelSlot::right, "right"},
        {PanelSlot::bottom, "bottom"},
    };
};

// Every operation that visits all places visits them in this order.
inline constexpr std::array kAllPanelSlots{PanelSlot::left, PanelSlot::right, PanelSlot::bottom};

struct PanelInstance
{
    QUuid id;
    PanelKind kind = PanelKind::fileExplorer;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static PanelInstance decode(const Decoder &decoder);
    friend bool operator==(const PanelInstance &, const PanelInstance &) = default;
};

struct PanelLayout
{
    static constexpr double kDefaultColumnWidth = 280;
    static constexpr double kDefaultBottomHeight = 240;

    QUuid id;
    QString name;
    QList<PanelInstance> left;
    QList<PanelInstance> right;
    QList<PanelInstance> bottom;
    double leftWidth = kDefaultColumnWidth;
    double rightWidth = kDefaultColumnWidth;
    double bottomHeight = kDefaultBottomHeight;

    // "Just chat": no panels, the default sizes, and one id for the whole run.
    [[nodiscard]] static const PanelLayout &empty();

    [[nodiscard]] QList<PanelInstance> &panels(PanelSlot slot);
    [[nodiscard]] const QList<PanelInstance> &panels(PanelSlot slot) const;
    [[nodiscard]] bool hasPanels() const { return !left.isEmpty() || !right.isEmpty() || !bottom.isEmpty(); }
    // The place holding the instance, searched left, right, bottom.
    [[nodiscard]] std::optional<PanelSlot> slotOf(const QUuid &instanceID) const;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static PanelLayout decode(const Decoder &decoder);
    friend bool operator==(const PanelLayout &, const PanelLayout &) = default;
};

struct PanelDrag
{
    // The drag's MIME key inside the window; drop areas take no other.
    static constexpr const char *kMimeType = "application/x-kelvane-panel";

    std::optional<QUuid> instanceID; // none: a new panel of the kind
    PanelKind kind = PanelKind::fileExplorer;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static PanelDrag decode(const Decoder &decoder);
    friend bool operator==(const PanelDrag &, const PanelDrag &) = default;
};

// A layout or panel id as QML hands it over: the 36-character form only.
[[nodiscard]] std::optional<QUuid> panelIDFrom(const QString &text);

namespace PanelJSON {

// Each decode throws DecodingError; each encode throws EncodingError for a size that is not a
// finite number.
[[nodiscard]] QByteArray encodeLayout(const PanelLayout &layout);
[[nodiscard]] QByteArray encodeLayouts(const QList<PanelLayout> &layouts);
[[nodiscard]] QByteArray encodeDrag(const PanelDrag &drag);
[[nodiscard]] PanelLayout decodeLayout(QByteArrayView json);
[[nodiscard]] QList<PanelLayout> decodeLayouts(QByteArrayView json);
[[nodiscard]] PanelDrag decodeDrag(QByteArrayView json);

} // namespace PanelJSON

} // namespace kelvane

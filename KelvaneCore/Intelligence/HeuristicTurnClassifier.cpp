#include "HeuristicTurnClassifier.h"

#include "Base/TextRules.h"

namespace kelvane::HeuristicTurnClassifier {

namespace {

// Only the end of a reply decides: an early question may already be answered.
constexpr qsizetype kTailLength = 400;

const char16_t *const kAskingPhrases[] = {
    u"let me know", u"would you like", u"do you want", u"want me to", u"should i", u"shall i",
    u"could you", u"can you", u"please confirm", u"please let me", u"which would you", u"which one",
    u"how would you", u"what would you", u"your call", u"up to you", u"or should", u"go ahead and let",
};

} // namespace

TurnDisposition classify(const QString &lastReply)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(lastReply);
    if (trimmed.isEmpty())
        return TurnDisposition::completed;
    const QString tail = TextRules::graphemeSuffix(trimmed, kTailLength).toLower();
    if (tail.contains(u'?'))
        return TurnDisposition::awaitingInput;
    for (const char16_t *phrase : kAskingPhrases) {
        if (tail.contains(QStringView(phrase)))
            return TurnDisposition::awaitingInput;
    }
    return TurnDisposition::completed;
}

std::optional<TurnDisposition> withoutReply(const QList<AgentEvent> &events, bool runCompleted)
{
    using Case = AgentEvent::Kind::Case;
    qsizetype start = 0;
    for (qsizetype i = events.size() - 1; i >= 0; --i) {
        if (events[i].kind().is(Case::userText)) {
            start = i;
            break;
        }
    }
    // The reply is the turn's last complete text, as the classification reads it.
    QString reply;
    bool acted = false;
    for (qsizetype i = start; i < events.size(); ++i) {
        const AgentEvent::Kind &kind = events[i].kind();
        if (kind.is(Case::assistantText) && !kind.as<TextChunk>()->isPartial)
            reply = kind.as<TextChunk>()->text;
        acted = acted || kind.is(Case::toolCallCompleted);
    }
    if (!TextRules::isBlank(reply) || !acted || !runCompleted)
        return std::nullopt;
    return TurnDisposition::completed;
}

} // namespace kelvane::HeuristicTurnClassifier

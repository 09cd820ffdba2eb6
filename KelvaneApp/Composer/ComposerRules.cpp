/*
 * Derives what the composer shows from a ComposerFacts value and the draft, keeping no state of
 * its own. The caller works out canSend first and passes the result to face, so the button depends
 * on both the chat and the draft.
 */
#include "ComposerRules.h"

#include "Base/TextRules.h"

namespace kelvane::ComposerRules {

bool canSend(const QString &draft, qsizetype attachmentCount)
{
    return attachmentCount > 0 || !TextRules::trimmedWhiteSpaceAndNewlines(draft).isEmpty();
}

ComposerFace face(const ComposerFacts &facts, bool canSend)
{
    // The archived flag counts only with a chat open; without one the face is chosen as for any
    // other chat.
    if (facts.chat && facts.archived)
        return ComposerFace::archived;
    // A busy chat with something to send still shows send, so the stop button appears only once
    // the draft is empty.
    if (!facts.busy || canSend)
        return ComposerFace::send;
    return ComposerFace::interrupt;
}

bool fieldEnabled(const ComposerFacts &facts)
{
    return facts.chat && !facts.archived;
}

QString placeholder(const ComposerFacts &facts)
{
    return facts.chat && facts.archived ? QStringLiteral("Unarchive to send messages…")
                                        : QStringLiteral("Message the agent…");
}

bool glowActive(const ComposerFacts &facts)
{
    return facts.orchestraEffort && !(facts.chat && facts.archived);
}

bool autoshipVisible(const ComposerFacts &facts)
{
    return (facts.controlProject || facts.autoMode) && !facts.tovrixActive;
}

QString queuedDisplayText(const QueuedMessage &message)
{
    if (!message.text.isEmpty())
        return message.text;
    QStringList names;
    for (const QueuedAttachment &attachment : message.attachments)
        names << attachment.filename;
    return names.join(QStringLiteral(", "));
}

QString faceName(ComposerFace face)
{
    switch (face) {
    case ComposerFace::archived:
        return QStringLiteral("archived");
    case ComposerFace::send:
        return QStringLiteral("send");
    case ComposerFace::interrupt:
        return QStringLiteral("interrupt");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

} // namespace kelvane::ComposerRules

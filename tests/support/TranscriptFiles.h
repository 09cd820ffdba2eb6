#pragma once

#include "Await.h"
#include "Transcript/Transcript.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <tuple>

namespace kelvane::test {

// Writes a whole transcript file: the header line, then these events numbered from 1 in one
// append. Returns the seq of the last event (0 when there are none).
inline quint64 writeTranscript(const QString &path, const SessionHeader &header, const QList<AgentEvent> &events = {})
{
    std::unique_ptr<TranscriptWriter> writer = TranscriptWriter::create(path, header);
    if (!events.isEmpty())
        std::ignore = await(writer->appendAll(events));
    const quint64 lastSeq = writer->lastSeq();
    await(writer->close());
    return lastSeq;
}

} // namespace kelvane::test

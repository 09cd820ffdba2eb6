// libFuzzer target for the terminal panel's screen: a program's output, with resizes between
// writes, must leave libvterm 0.1.4 neither writing out of bounds nor stuck (run with -timeout),
// and the cursor drawn on the screen.
// Input: the screen's rows and columns, then writes; "\xff\xfe" and two bytes resize the screen
// (to the size it has: a cut between two reads).
// A campaign: build/fuzz-build/tests/fuzz/fuzz_terminalscreen tests/fuzz/corpus/terminalscreen
#include "Terminal/TerminalScreen.h"

#include <cstdlib>
#include <cstring>

namespace {

void checkCursor(const kelvane::TerminalFrame &frame)
{
    if (frame.cursor.x() < 0 || frame.cursor.x() >= frame.columns || frame.cursor.y() < 0
        || frame.cursor.y() >= frame.rows)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const auto dimension = [](uint8_t byte, int most) { return 1 + byte % most; };
    kelvane::TerminalScreen screen(dimension(data[0], 40), dimension(data[1], 100));
    screen.setOutput([](const char *, size_t) {});
    kelvane::TerminalFrame frame;
    const auto *bytes = reinterpret_cast<const char *>(data) + 2;
    size_t length = size - 2;
    while (length > 0) {
        const void *marker = memmem(bytes, length, "\xff\xfe", 2);
        const size_t piece = marker ? size_t(static_cast<const char *>(marker) - bytes) : length;
        screen.write(bytes, piece);
        screen.publish(frame);
        checkCursor(frame);
        bytes += piece;
        length -= piece;
        if (length >= 4) {
            screen.resize(dimension(uint8_t(bytes[2]), 40), dimension(uint8_t(bytes[3]), 100));
            screen.publish(frame);
            checkCursor(frame);
            bytes += 4;
            length -= 4;
        } else {
            break;
        }
    }
    screen.flush();
    screen.publish(frame);
    checkCursor(frame);
    screen.clearScrolledOff();
    return 0;
}

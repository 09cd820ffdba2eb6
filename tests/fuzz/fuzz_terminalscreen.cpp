// libFuzzer target for the terminal panel's screen: a program's output, with resizes between
// writes, must leave libvterm 0.1.4 neither writing out of bounds nor stuck (run with -timeout).
// Input: the screen's rows and columns, then writes; "\xff\xfe" and two bytes resize the screen.
// A campaign: build/fuzz-build/tests/fuzz/fuzz_terminalscreen tests/fuzz/corpus/terminalscreen
#include "Terminal/TerminalScreen.h"

#include <cstring>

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
        bytes += piece;
        length -= piece;
        if (length >= 4) {
            screen.resize(dimension(uint8_t(bytes[2]), 40), dimension(uint8_t(bytes[3]), 100));
            screen.publish(frame);
            bytes += 4;
            length -= 4;
        } else {
            break;
        }
    }
    screen.clearScrolledOff();
    return 0;
}

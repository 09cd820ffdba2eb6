// libFuzzer target for the CBOR parser; the suite's fuzz_replay test builds it with clang and
// replays its corpus. A campaign: build/fuzz-build/tests/fuzz/fuzz_cbor tests/fuzz/corpus/cbor
#include "CBORInputCheck.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString broken = kelvane::CBORInputCheck::check(input);
    if (!broken.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(broken));
        std::abort();
    }
    return 0;
}

// libFuzzer target for the CBOR parser: build with -DKELVANE_FUZZ=ON (clang), then run
//   build/tests/fuzz_cbor tests/fuzz/corpus/cbor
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

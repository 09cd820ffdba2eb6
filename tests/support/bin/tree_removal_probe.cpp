// Removes one path with the project's no-follow removal, as whoever starts it (the tests: nobody,
// through setpriv), and prints "removed" or "error TEXT".
#include "Util/TreeRemoval.h"

#include <QtCore/QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: tree_removal_probe PATH\n", stderr);
        return 2;
    }
    const kelvane::Result<> removed = kelvane::TreeRemoval::remove(QFile::decodeName(argv[1]));
    if (removed)
        std::puts("removed");
    else
        std::printf("error %s\n", qPrintable(removed.error()));
    return removed ? 0 : 1;
}

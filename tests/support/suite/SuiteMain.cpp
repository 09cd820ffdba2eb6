// The main() of every test program: its classes registered themselves (SuiteRegistry.h).
#include "SuiteRegistry.h"

int main(int argc, char **argv)
{
    return kelvane::test::suite::run(argc, argv);
}

#pragma once

// Force-included into every test source: the tests of one folder share a program, so each
// file's QTEST_MAIN (or QTEST_GUILESS_MAIN, QTEST_APPLESS_MAIN) adds its class to the program's
// list instead of defining main(). The program runs one class per process, chosen by its first
// argument (the file's name, as "tst_sidebarmodel"); see suite/SuiteMain.cpp.

#include <QtTest/qtest.h>

namespace kelvane::test::suite {

using Main = int (*)(int argc, char **argv);

// Called at static initialisation; file is the source's __FILE__.
bool add(const char *file, const char *className, Main main);
// The program's main: runs the class named by argv[1], or with no argument every class, each in
// a process of its own.
int run(int argc, char **argv);

} // namespace kelvane::test::suite

// qtest.h's macros all end in this one; the body is the same as Qt's, only not called main. The
// names carry a counter, so that several test sources compiled as one unit each keep their own.
#define KELVANE_SUITE_CAT2(a, b) a##b
#define KELVANE_SUITE_CAT(a, b) KELVANE_SUITE_CAT2(a, b)
#define KELVANE_SUITE_ENTRY(n, TestObject, ...)                                                       \
    namespace {                                                                                       \
    int KELVANE_SUITE_CAT(kelvaneSuiteMain, n)(int argc, char *argv[])                                \
    {                                                                                                 \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                            \
        __VA_ARGS__                                                                                   \
        TestObject tc;                                                                                \
        QTEST_SET_MAIN_SOURCE_PATH                                                                    \
        return QTest::qExec(&tc, argc, argv);                                                         \
    }                                                                                                 \
    [[maybe_unused]] const bool KELVANE_SUITE_CAT(kelvaneSuiteAdded, n) =                             \
        ::kelvane::test::suite::add(__FILE__, #TestObject, &KELVANE_SUITE_CAT(kelvaneSuiteMain, n));  \
    }
#undef QTEST_MAIN_WRAPPER
#define QTEST_MAIN_WRAPPER(TestObject, ...) KELVANE_SUITE_ENTRY(__COUNTER__, TestObject, __VA_ARGS__)

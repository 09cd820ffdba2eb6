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

// qtest.h's macros all end in this one; the body is the same as Qt's, only not called main.
#undef QTEST_MAIN_WRAPPER
#define QTEST_MAIN_WRAPPER(TestObject, ...)                                                           \
    namespace {                                                                                       \
    int kelvaneSuiteMain(int argc, char *argv[])                                                      \
    {                                                                                                 \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                            \
        __VA_ARGS__                                                                                   \
        TestObject tc;                                                                                \
        QTEST_SET_MAIN_SOURCE_PATH                                                                    \
        return QTest::qExec(&tc, argc, argv);                                                         \
    }                                                                                                 \
    [[maybe_unused]] const bool kelvaneSuiteAdded =                                                   \
        ::kelvane::test::suite::add(__FILE__, #TestObject, &kelvaneSuiteMain);                        \
    }

#pragma once

// A stand-in for git on a test's GitRunner: a shell script that runs the real git, and around
// the commands whose words match, waits or stops. Never a repository hook: the application's
// git runs none.

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>

namespace kelvane::test {

// Writes the script to path and returns it. Each rule is a shell case pattern over the command's
// words joined by single spaces (" merge --squash *"), then what to do: "sleep 0.3" before the
// command, or any shell text. A command that matches no pattern runs git at once.
//
// With stopWords, a command whose words contain them (as in a case pattern: *" stash push "*)
// stops for good, before git runs (stopBefore) or after it, once the file stopMark is made: as an
// application killed there would leave it.
inline QString writeSlowGit(const QString &path, const QByteArray &rules)
{
    const QByteArray git = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("git")));
    QByteArray script = "#!/bin/sh\n"
                        "words=\" $* \"\n"
                        "stop=0\n"
                        "if [ -n \"$KELVANE_TEST_STOP_WORDS\" ]; then\n"
                        "  case \"$words\" in *\" $KELVANE_TEST_STOP_WORDS \"*) stop=1 ;; esac\n"
                        "fi\n"
                        "if [ $stop = 1 ] && [ \"$KELVANE_TEST_STOP_WHEN\" = before ]; then\n"
                        "  : > \"$KELVANE_TEST_STOP_MARK\"; exec sleep 600\n"
                        "fi\n"
                        "case \"$words\" in\n"
                        + rules
                        + "\n*) ;;\nesac\n"
                          "\""
                        + git
                        + "\" \"$@\"\n"
                          "status=$?\n"
                          "if [ $stop = 1 ]; then : > \"$KELVANE_TEST_STOP_MARK\"; exec sleep 600; fi\n"
                          "exit $status\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size())
        return QString();
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

} // namespace kelvane::test

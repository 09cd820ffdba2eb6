#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QThreadPool>
#include <QtTest/QTest>

#include <unistd.h>

namespace kelvane::test {

namespace {

// The C library reads the environment without a lock (strerror reads LANGUAGE): work an
// earlier test left on the pool, a transcript still being read, crashed while this one set
// HOME. Bounded: a job that never ends only slows the test down.
void letPooledWorkEnd()
{
    QThreadPool::globalInstance()->waitForDone(10000);
}

} // namespace

TestEnvironment::TestEnvironment()
{
    QDir root(m_dir.path());
    for (const char *sub : {"home", "home/.config", "home/.local/share", "home/.cache", "runtime"})
        root.mkpath(QString::fromLatin1(sub));
    QFile::setPermissions(path(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setVariable("HOME", home().toLocal8Bit());
    setVariable("XDG_CONFIG_HOME", (home() + QStringLiteral("/.config")).toLocal8Bit());
    setVariable("XDG_DATA_HOME", (home() + QStringLiteral("/.local/share")).toLocal8Bit());
    setVariable("XDG_CACHE_HOME", (home() + QStringLiteral("/.cache")).toLocal8Bit());
    setVariable("XDG_RUNTIME_DIR", path(QStringLiteral("runtime")).toLocal8Bit());
    setVariable("GIT_CONFIG_NOSYSTEM", QByteArray("1"));
    // The agent tool's login lives under HOME unless this points elsewhere.
    setVariable("CLAUDE_CONFIG_DIR", std::nullopt);
}

TestEnvironment::~TestEnvironment()
{
    letPooledWorkEnd();
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
        if (it.value())
            qputenv(it.key().constData(), *it.value());
        else
            qunsetenv(it.key().constData());
    }
}

void TestEnvironment::setVariable(const char *name, const std::optional<QByteArray> &value)
{
    letPooledWorkEnd();
    const QByteArray key(name);
    if (!m_saved.contains(key))
        m_saved.insert(key, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

FakeExecutables::FakeExecutables() : m_previousPath(qgetenv("PATH"))
{
    letPooledWorkEnd();
    qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_previousPath);
}

FakeExecutables::~FakeExecutables()
{
    letPooledWorkEnd();
    qputenv("PATH", m_previousPath);
}

QString FakeExecutables::addScript(const QString &name, const QString &body)
{
    const QString file = m_dir.path() + QLatin1Char('/') + name;
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTest::qFail(qPrintable(QStringLiteral("cannot write fake executable %1").arg(file)), __FILE__, __LINE__);
        return file;
    }
    if (!body.startsWith(QLatin1String("#!")))
        f.write("#!/bin/sh\n");
    f.write(body.toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                     | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    return file;
}

QString FakeExecutables::addLink(const QString &name, const QString &target)
{
    const QString file = m_dir.path() + QLatin1Char('/') + name;
    QFile::remove(file);
    QFile::link(target, file);
    return file;
}

QString helperPath(const QString &name)
{
    return QStringLiteral(KELVANE_TEST_BIN_DIR) + QLatin1Char('/') + name;
}

QString fixturePath(const QString &name)
{
    return QStringLiteral(KELVANE_FIXTURES_DIR) + QLatin1Char('/') + name;
}

QByteArray readFixture(const QString &name)
{
    QFile f(fixturePath(name));
    if (!f.open(QIODevice::ReadOnly)) {
        QTest::qFail(qPrintable(QStringLiteral("missing fixture %1").arg(name)), __FILE__, __LINE__);
        return {};
    }
    return f.readAll();
}

} // namespace kelvane::test

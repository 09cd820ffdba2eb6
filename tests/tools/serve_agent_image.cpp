// For checks by hand of the sandbox: a loopback registry serving the tests' agent image (busybox,
// node, git, the control relay and the fake agent as `claude`), up until this program is
// stopped. Prints the image reference to give the application as KELVANE_SANDBOX_IMAGE.
//
//   build/tests/serve_agent_image <registry folder> <scenario pointer file>
//
// The fake agent plays the scenario whose path the pointer file names (put it in the Control
// folder, ~/.kelvane/control, which every Control container mounts).
#include "AgentTestImage.h"
#include "OciTestImages.h"
#include "RuncTestRig.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>

#include <csignal>

using namespace kelvane::test;

namespace {
volatile std::sig_atomic_t g_stop = 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream err(stderr);
    if (args.size() != 3) {
        err << "usage: serve_agent_image <registry folder> <scenario pointer file>" << Qt::endl;
        return 2;
    }
    for (const QString &reason : {runcSkipReason(), agentImageSkipReason()}) {
        if (!reason.isEmpty()) {
            err << reason << Qt::endl;
            return 1;
        }
    }
    QDir().mkpath(args.at(1));
    LoopbackRegistry registry;
    if (const QString problem = registry.start(args.at(1)); !problem.isEmpty()) {
        err << problem << Qt::endl;
        return 1;
    }
    const TestImage image = fakeClaudeImage(QDir(args.at(2)).absolutePath());
    if (const QString problem = RegistryPusher(registry.host()).pushImage(QStringLiteral("kelvane/sandbox"),
                                                                           QStringLiteral("v1"), image);
        !problem.isEmpty()) {
        err << problem << Qt::endl;
        return 1;
    }
    QTextStream(stdout) << registry.host() << "/kelvane/sandbox:v1" << Qt::endl;
    // SIGTERM or SIGINT ends the event loop, so the registry is stopped by its PID on the way out.
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [] {
        if (g_stop)
            QCoreApplication::quit();
    });
    poll.start(200);
    return app.exec();
}

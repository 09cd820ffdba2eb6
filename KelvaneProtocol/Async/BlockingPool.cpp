#include "Async/BlockingPool.h"

#include <QtCore/QThread>

#include <algorithm>

namespace kelvane {

QThreadPool *blockingPool()
{
    // Kept for the process's life, as Qt's own pool is: a job still running at exit ends with it.
    static QThreadPool *const pool = [] {
        auto *made = new QThreadPool;
        made->setObjectName(QStringLiteral("kelvane-blocking"));
        made->setMaxThreadCount(std::max(4, 2 * QThread::idealThreadCount()));
        return made;
    }();
    return pool;
}

} // namespace kelvane

#pragma once

// Collects the "LOCKTRACE" lines written to the locks category while it lives; other messages
// go on to the handler that was installed before.

#include <QtCore/QLoggingCategory>
#include <QtCore/QStringList>

#include <cstring>

namespace kelvane::test {

class LockTraceLines final
{
public:
    LockTraceLines()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LockTraceLines::handle);
    }
    ~LockTraceLines()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    LockTraceLines(const LockTraceLines &) = delete;
    LockTraceLines &operator=(const LockTraceLines &) = delete;

    QStringList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (s_current && context.category && std::strcmp(context.category, "com.kelvane.locks") == 0
            && message.startsWith(QLatin1String("LOCKTRACE"))) {
            s_current->lines.push_back(message);
            return;
        }
        if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, message);
    }

    static inline LockTraceLines *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
};

} // namespace kelvane::test

#include "ErrorText.h"

#include <cstring>

namespace kelvane::ErrorText {

QString quoted(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'"': out += QStringLiteral("\\\""); break;
        case u'\\': out += QStringLiteral("\\\\"); break;
        case u'\n': out += QStringLiteral("\\n"); break;
        case u'\r': out += QStringLiteral("\\r"); break;
        case u'\t': out += QStringLiteral("\\t"); break;
        case u'\0': out += QStringLiteral("\\0"); break;
        default:
            if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
                out += QStringLiteral("\\u{%1}").arg(uint(u), 0, 16);
            else
                out += c;
        }
    }
    out += u'"';
    return out;
}

QString ofErrno(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString endingWithStop(QString sentence)
{
    if (!sentence.endsWith(QLatin1Char('.')))
        sentence += QLatin1Char('.');
    return sentence;
}

} // namespace kelvane::ErrorText

#include "Error.h"

namespace kelvane {

QString describe(const std::exception_ptr &error)
{
    if (!error)
        return QStringLiteral("no error");
    try {
        std::rethrow_exception(error);
    } catch (const Error &e) {
        return e.userText();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString describeInDetail(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const Error &e) {
        return e.description();
    } catch (...) {
    }
    return describe(error);
}

} // namespace kelvane

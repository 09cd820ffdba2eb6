#pragma once

#include "AppStore/AppStore.h"
#include "Base/Error.h"

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace kelvane {

// What a step gives back through bannerOnFailure: whether it succeeded, or its value.
template<typename T>
using StepOutcome = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// Awaits one step of a store action. A failure becomes the banner "<heading>: <description>",
// shown only while the store still exists. The caller checks the store itself afterwards: some
// actions go on after a failure, and some answer differently once the store is gone.
template<typename T>
QCoro::Task<StepOutcome<T>> bannerOnFailure(QPointer<AppStore> store, QString heading, QCoro::Task<T> step)
{
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await step;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            co_return true;
    } else {
        std::optional<T> value;
        try {
            value = co_await step;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            co_return value;
    }
    if (store)
        store->setLastError(heading + QStringLiteral(": ") + describe(failure));
    co_return StepOutcome<T>{};
}

} // namespace kelvane

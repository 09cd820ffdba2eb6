#pragma once

#include "Git/GitLocation.h"

#include <QtCore/QByteArray>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The submodule paths (gitlinks, mode 160000) of a checkout: the paths git enters on a plain
// "git status" or "git diff" there, and no others.
namespace Gitlinks {

// The gitlink paths of "git ls-tree -r -z" or "git ls-files -s -z" output.
[[nodiscard]] QSet<QString> inListing(const QByteArray &listing);
// Those the checkout's HEAD commit records and those its index holds, read by git on the
// calling thread (blocking); nullopt when git cannot read the index.
[[nodiscard]] std::optional<QSet<QString>> ofCheckout(const GitLocation &checkout);

} // namespace Gitlinks
} // namespace kelvane

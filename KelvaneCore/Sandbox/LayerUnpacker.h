#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace kelvane {

// Writes image layers (tar, plain, gzip or zstd) in order into a root folder, applying each
// layer's whiteouts to what the layers below it left. Entries are outside input: every path is
// resolved inside the root, and an entry that would reach outside it (a ".." component, an
// absolute path, a link followed out of the root, a hard link to outside), or a device node
// when not running as root, fails the whole unpack.
class LayerUnpacker final
{
public:
    struct Options
    {
        bool asRoot = false; // keep owners and write device nodes
    };

    // Blocking; run it on a worker thread. Throws ContainerError::rootfsBuildFailed naming the
    // entry or the layer.
    static void unpack(const QString &root, const QList<QString> &layerFiles, Options options);
    // The same for layers handed over one by one: nextLayer blocks until the next layer's file
    // is there, and gives nullopt after the last.
    static void unpack(const QString &root, const std::function<std::optional<QString>()> &nextLayer, Options options);
};

} // namespace kelvane

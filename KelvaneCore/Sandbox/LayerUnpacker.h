#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace kelvane {

// One layer's bytes as they come.
class LayerSource
{
public:
    virtual ~LayerSource() = default;
    // Blocks until bytes are there: how many were put into `into`; 0 at the end of a layer that
    // is whole and checked; -1, with the reason in error, when it is not.
    [[nodiscard]] virtual qint64 read(char *into, qint64 capacity, QString *error) = 0;
};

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
    // The same for layers handed over one by one: nextLayer blocks until the next layer is
    // there, and gives null after the last. A layer whose source fails fails the unpack, also
    // when its entries were all written: what it wrote must not be used.
    static void unpack(const QString &root, const std::function<std::unique_ptr<LayerSource>()> &nextLayer,
                       Options options);
};

} // namespace kelvane

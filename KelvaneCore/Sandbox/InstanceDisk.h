#pragma once

// A container's own disk: a sparse ext4 image of a fixed size, attached to a loop device and
// mounted where the container's writable root lies (the overlay's upper and work folders, or
// the copy). What the guest writes there is bounded by the image's size, which the kernel
// enforces: a write past it fails in the guest with ENOSPC, and this computer's disk gives no
// more than the image has taken. Freed blocks go back to it (mounted with discard). The image
// being sparse, its size is only what it may still take: the engine sizes each new disk to a share
// of what the storage can give above its floor (unclaimedBytes() of the other live disks
// deducted), and what the live disks may still take counts as taken for the floor's watch.
//
// Every call blocks (mkfs, copies, mounts): run them on the blocking pool. Root only.

#include "Sandbox/ProcessIdentity.h"

#include <QtCore/QLatin1StringView>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <variant>

namespace kelvane {

class InstanceDisk final
{
public:
    // A new disk's size when the storage has room for it.
    static constexpr quint64 kDefaultBytes = quint64(8) << 30;
    // Below this a new disk is of no use to an agent: the start is refused instead.
    static constexpr quint64 kSmallestBytes = quint64(256) << 20;
    // A smaller disk's size is a multiple of this, so that few templates are ever made.
    static constexpr quint64 kSizeStep = quint64(64) << 20;

    // What a disk of the image may still take of the storage's file system: its size less the
    // blocks its image has taken (0 when the image cannot be read).
    [[nodiscard]] static quint64 unclaimedBytes(const QString &image);
    // The size of a new disk given what the storage can still give without going below its
    // floor: wantedBytes, or its share of the room in steps of kSizeStep; 0 when that is under
    // kSmallestBytes (or under wantedBytes, when that is smaller). The share is half: the next
    // disk, the folders the guests write beside it and a stopped disk's next start find room.
    [[nodiscard]] static quint64 sizeFor(quint64 wantedBytes, quint64 roomBytes);
    // The size a stopped disk is shrunk to when what it may still take no longer fits: what it
    // takes now plus its share of the room, in steps of kSizeStep, never over its size.
    [[nodiscard]] static quint64 shrunkSizeFor(quint64 sizeBytes, quint64 takenBytes, quint64 roomBytes);
    // Shrinks the file system of an image that nothing mounts to bytes (e2fsck, then resize2fs,
    // package e2fsprogs) and the image with it; a file system that holds more than fits in bytes
    // is shrunk as far as it goes. Its new size, or why it was not shrunk (then it is as it was).
    [[nodiscard]] static std::variant<quint64, QString> shrink(const QString &image, quint64 bytes);

    // Made once per size beside the instances, by mkfs.ext4 (e2fsprogs), through a build file
    // renamed into place; an existing one is kept. Empty, or why it cannot be made.
    [[nodiscard]] static QString ensureTemplate(const QString &path, quint64 bytes);
    // A copy of the template that takes only the blocks the template has written (holes stay
    // holes). Empty, or why not.
    [[nodiscard]] static QString clone(const QString &templatePath, const QString &to);
    // Attaches the image to a free loop device (detached again with the last unmount) and mounts
    // it at target, nosuid and nodev, with ext4's options besides its own. Empty, or why not.
    [[nodiscard]] static QString mount(const QString &image, const QString &target, const QString &options = {});
    // A new container's disk in one go: a clone of the template at image, attached to a free loop
    // device (a fresh file, which no device can hold yet) and mounted at target as mount() does,
    // with folders made on it. Empty, or why not; nothing stays mounted then, the image may stay.
    [[nodiscard]] static QString create(const QString &templatePath, const QString &image, const QString &target,
                                        const QStringList &folders);
    // Unmounts what is mounted at target (detached); the loop device goes with it.
    static void unmount(const QString &target);
    // The free blocks of the disk mounted at target punched out of its image now (FITRIM): the
    // mount's own discards come later, and not all of them. Empty, or why not.
    [[nodiscard]] static QString trim(const QString &target);
    // Whether this kernel gives containers disks of their own: a template of the size is made,
    // mounted and unmounted in a probe folder below parent. Empty, or the reason it does not.
    [[nodiscard]] static QString probe(const QString &parent, const QString &templatePath, quint64 bytes);
};

// The file name of a disk made ahead: .spare-<pid>-<start>-<engine>.ext4, the process and the
// engine in it that made it. The launch clean-up deletes one whose maker is gone.
struct SpareDiskName final
{
    static constexpr QLatin1StringView kPrefix{".spare-"};

    ProcessIdentity maker;
    QString engine; // the engine's token, which has dashes of its own

    [[nodiscard]] QString fileName() const;
    // nullopt for a name that is not one of these.
    [[nodiscard]] static std::optional<SpareDiskName> parse(const QString &fileName);
    // Whether the disk of that name belongs to no engine alive: its process is gone, or it is
    // this process and its engine is not among liveEngines. A file of the prefix whose name does
    // not parse counts as one too.
    [[nodiscard]] static bool isLeftover(const QString &fileName, const QSet<QString> &liveEngines);
};

// A new container's disk made ahead of the start that takes it: a clone of the template on its
// loop device, its file system mounted nowhere yet (a detached mount, which only this object's
// descriptor holds, so no mount namespace made meanwhile gets a copy), the folders a container
// needs made on it. Taking it renames the file and attaches the mount: the start neither copies
// nor attaches nor mounts. Should the process end first, the close of the descriptor unmounts it
// and the loop device goes with it; only the file stays, for the launch clean-up.
class SpareDisk final
{
public:
    // Blocks (clone, attach, mount): on the blocking pool. Null, and why in problem, when it
    // cannot be made; nothing stays then.
    [[nodiscard]] static std::shared_ptr<SpareDisk> make(const QString &templatePath, const QString &image,
                                                         const QStringList &folders, QString *problem);
    SpareDisk(const SpareDisk &) = delete;
    SpareDisk &operator=(const SpareDisk &) = delete;
    // Not taken: unmounted, and its file deleted.
    ~SpareDisk();

    // Its file renamed to image (on the same file system) and its file system mounted at target.
    // Empty, or why not; then it is spoilt: a file renamed already is deleted at once, so that
    // the start can make its own disk at image, and the mount goes with its destruction.
    [[nodiscard]] QString take(const QString &image, const QString &target);
    [[nodiscard]] const QString &image() const { return m_image; }
    [[nodiscard]] const QStringList &folders() const { return m_folders; }

private:
    SpareDisk(QString image, QStringList folders, int mount);

    QString m_image;
    QStringList m_folders;
    int m_mount = -1; // the detached mount
    bool m_taken = false;
};

} // namespace kelvane

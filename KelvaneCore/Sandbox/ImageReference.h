#pragma once

#include <QtCore/QString>

#include <optional>

namespace kelvane {

// An image reference split into registry host, repository path and tag (or "sha256:" digest).
struct ImageReference final
{
    QString host;
    QString repo;
    QString tag;

    // Throws ContainerError::imagePullFailed "malformed image reference: <reference>" when the
    // reference has no "/". An empty or missing tag is "latest"; "@sha256:…" names a digest.
    [[nodiscard]] static ImageReference parse(const QString &reference);

    [[nodiscard]] bool isDigest() const { return tag.startsWith(QLatin1String("sha256:")); }

    friend bool operator==(const ImageReference &, const ImageReference &) = default;
};

namespace ImageCacheKey {

// A folder name for an image reference, one per reference: letters, digits, "." and "-" stay,
// every other byte of its UTF-8 becomes "_" and two upper-case hex digits. A leading "." is
// escaped too, so no key is hidden or clashes with the build folders.
[[nodiscard]] QString encode(const QString &reference);
// The reference back, or nothing for a name that no reference encodes to.
[[nodiscard]] std::optional<QString> decode(const QString &key);

} // namespace ImageCacheKey

// The reference without its tag: the text before the last ":" unless a "/" follows that colon
// (then it is a registry port and the reference has no tag).
[[nodiscard]] QString untaggedReference(const QString &reference);

} // namespace kelvane

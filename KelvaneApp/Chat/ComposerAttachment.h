#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include <optional>
#include <variant>

namespace kelvane {

// A file or image attached in a composer before the message is sent. A file is not read until
// the send; pasted and dropped images carry their bytes. Every attachment made gets a fresh id,
// so the same file attached twice gives two attachments that are not equal.
struct ComposerAttachment final
{
    struct FileURL
    {
        QUrl url;
        friend bool operator==(const FileURL &, const FileURL &) = default;
    };
    struct Data
    {
        QByteArray bytes;
        friend bool operator==(const Data &, const Data &) = default;
    };
    using Payload = std::variant<FileURL, Data>;

    QUuid id;
    QString filename;
    Payload payload;
    std::optional<QString> mimeType; // chooses the thumbnail only; absent when none is known

    [[nodiscard]] static ComposerAttachment file(const QUrl &url, const QString &filename,
                                                 std::optional<QString> mimeType = std::nullopt)
    {
        return {QUuid::createUuid(), filename, FileURL{url}, std::move(mimeType)};
    }
    [[nodiscard]] static ComposerAttachment data(const QByteArray &bytes, const QString &filename,
                                                 std::optional<QString> mimeType = std::nullopt)
    {
        return {QUuid::createUuid(), filename, Data{bytes}, std::move(mimeType)};
    }

    friend bool operator==(const ComposerAttachment &, const ComposerAttachment &) = default;
};

} // namespace kelvane

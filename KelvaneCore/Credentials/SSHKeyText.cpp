#include "SSHKeyText.h"

#include "Base/TextRules.h"

#include <QtCore/QByteArray>
#include <QtCore/QtEndian>

namespace kelvane::SSHKeyText {

namespace {

constexpr QLatin1StringView kOpenSSHBegin{"-----BEGIN OPENSSH PRIVATE KEY-----"};
constexpr QLatin1StringView kOpenSSHEnd{"-----END OPENSSH PRIVATE KEY-----"};
constexpr QLatin1StringView kOpenSSHMagic{"openssh-key-v1"};

// The cipher name an OpenSSH private key is encrypted with ("none" when it is not), or empty
// when the text holds no readable OpenSSH key.
QByteArray openSSHCipher(const QString &key)
{
    const qsizetype begin = key.indexOf(kOpenSSHBegin);
    if (begin < 0)
        return {};
    const qsizetype bodyStart = begin + kOpenSSHBegin.size();
    const qsizetype end = key.indexOf(kOpenSSHEnd, bodyStart);
    if (end < 0)
        return {};
    QByteArray body;
    for (const QChar c : QStringView(key).mid(bodyStart, end - bodyStart)) {
        if (!c.isSpace())
            body.append(c.toLatin1());
    }
    // Only the magic, the cipher name's length and the name are needed: the first few hundred
    // characters cover them, and a broken tail does not hide them.
    body.truncate(body.size() - body.size() % 4);
    const auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    const QByteArray &data = *decoded;
    const qsizetype magicSize = kOpenSSHMagic.size() + 1; // with its terminating NUL
    if (data.size() < magicSize + 4 || !data.startsWith(QByteArray(kOpenSSHMagic.data(), kOpenSSHMagic.size()))
        || data.at(kOpenSSHMagic.size()) != '\0')
        return {};
    const quint32 length = qFromBigEndian<quint32>(data.constData() + magicSize);
    if (length == 0 || length > 64 || data.size() < magicSize + 4 + qsizetype(length))
        return {};
    return data.mid(magicSize + 4, length);
}

} // namespace

QString storedForm(const QString &text)
{
    QString key = text;
    key.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    key.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return TextRules::trimmedWhiteSpaceAndNewlines(key);
}

bool isEncrypted(const QString &key)
{
    if (key.contains(QLatin1String("ENCRYPTED")))
        return true;
    const QByteArray cipher = openSSHCipher(key);
    return !cipher.isEmpty() && cipher != "none";
}

Check check(const QString &key, const QString &passphrase)
{
    if (!key.contains(QLatin1String("PRIVATE KEY")))
        return Check::notAPrivateKey;
    if (passphrase.isEmpty() && isEncrypted(key))
        return Check::needsPassphrase;
    return Check::ok;
}

} // namespace kelvane::SSHKeyText

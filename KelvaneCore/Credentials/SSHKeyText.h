#pragma once

#include <QtCore/QString>

namespace kelvane {

// The checks a pasted or loaded SSH private key passes before it is stored, and the form it is
// stored in.
namespace SSHKeyText {

enum class Check {
    ok,
    notAPrivateKey,  // no "PRIVATE KEY" in the text (a public key, a certificate, anything else)
    needsPassphrase, // encrypted, and no passphrase given
};

// Trimmed of white space and newlines at both ends, with CRLF and lone CR line ends made LF:
// OpenSSH refuses to load a key whose lines end in CR.
[[nodiscard]] QString storedForm(const QString &text);

// Whether the key cannot be used without its passphrase: a PEM key that says ENCRYPTED (its
// Proc-Type header, or a PKCS#8 "ENCRYPTED PRIVATE KEY" block), or an OpenSSH key whose cipher
// is not "none". OpenSSH's own format never carries the word, so its header is decoded.
[[nodiscard]] bool isEncrypted(const QString &key);

// The key as storedForm gives it; the passphrase exactly as typed (empty: none).
[[nodiscard]] Check check(const QString &key, const QString &passphrase);

} // namespace SSHKeyText
} // namespace kelvane

#pragma once

#include "Base/TextRules.h"
#include "Coding/Coding.h"

#include <QtCore/QString>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kelvane {

// An immutable JSON tree: null, bool, number (always a double), string, array, object.
// Arrays and objects are shared copy-free between copies; no sharing is observable.
// Object keys iterate in code-point order, which is also the canonical order.
class JSONValue final
{
public:
    enum class Type { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    struct KeyLess
    {
        using is_transparent = void;
        bool operator()(const QString &a, const QString &b) const { return TextRules::codePointLess(a, b); }
        // Against ASCII, UTF-16 units order as code points do: every unit beyond ASCII, a
        // surrogate too, is above every ASCII character.
        bool operator()(const QString &a, QLatin1StringView ascii) const { return a.compare(ascii) < 0; }
        bool operator()(QLatin1StringView ascii, const QString &b) const { return b.compare(ascii) > 0; }
    };
    using Array = std::vector<JSONValue>;
    using Object = std::map<QString, JSONValue, KeyLess>;

    JSONValue() = default; // null
    JSONValue(std::nullptr_t) {}
    JSONValue(bool b) : m_storage(b) {}
    template<std::integral I>
        requires(!std::is_same_v<I, bool>)
    JSONValue(I i) : m_storage(static_cast<double>(i)) {}
    JSONValue(double d) : m_storage(d) {}
    JSONValue(const QString &s) : m_storage(s) {}
    JSONValue(const char *utf8) : m_storage(QString::fromUtf8(utf8)) {}
    JSONValue(Array array);
    JSONValue(Object object);

    // From key/value pairs fixed in code; a repeated key is a programming error (asserts).
    [[nodiscard]] static JSONValue object(std::initializer_list<std::pair<QString, JSONValue>> members);
    [[nodiscard]] static JSONValue array(std::initializer_list<JSONValue> elements);

    // Parse one JSON text. Throws DecodingError on invalid JSON.
    [[nodiscard]] static JSONValue parse(QByteArrayView utf8);
    [[nodiscard]] static JSONValue parse(const QByteArray &utf8) { return parse(QByteArrayView(utf8)); }
    [[nodiscard]] static JSONValue parse(const QString &text) { return parse(QByteArrayView(text.toUtf8())); }
    [[nodiscard]] static JSONValue parse(const char *utf8) { return parse(QByteArrayView(utf8)); }
    // The same, absent instead of throwing.
    [[nodiscard]] static std::optional<JSONValue> tryParse(QByteArrayView utf8);
    [[nodiscard]] static std::optional<JSONValue> tryParse(const QByteArray &utf8) { return tryParse(QByteArrayView(utf8)); }

    [[nodiscard]] Type type() const { return static_cast<Type>(m_storage.index()); }
    [[nodiscard]] bool isNull() const { return type() == Type::Null; }

    [[nodiscard]] std::optional<QString> stringValue() const;
    [[nodiscard]] std::optional<bool> boolValue() const;
    [[nodiscard]] std::optional<double> numberValue() const;
    // Whole numbers from −2^63 inclusive to 2^63 exclusive.
    [[nodiscard]] std::optional<qint64> intValue() const;
    [[nodiscard]] const Array *arrayValue() const;   // null unless an array
    [[nodiscard]] const Object *objectValue() const; // null unless an object

    [[nodiscard]] std::optional<JSONValue> operator[](const QString &key) const;
    // The decoders' literal member names: an ASCII one is looked up without making a QString.
    [[nodiscard]] std::optional<JSONValue> operator[](const char *key) const;
    [[nodiscard]] std::optional<JSONValue> at(qint64 index) const;

    // Compact, sorted keys, "/" unescaped; "null" when the tree holds a non-finite number.
    [[nodiscard]] QString canonicalString() const;
    // The UTF-8 of canonicalString(); throws EncodingError instead of falling back to "null".
    [[nodiscard]] QByteArray encodedData() const;
    // Indented, for showing to a person; "null" on failure.
    [[nodiscard]] QString prettyString() const;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static JSONValue decode(const Decoder &decoder);

    friend bool operator==(const JSONValue &a, const JSONValue &b);

private:
    using ArrayPtr = std::shared_ptr<const Array>;
    using ObjectPtr = std::shared_ptr<const Object>;
    std::variant<std::monostate, bool, double, QString, ArrayPtr, ObjectPtr> m_storage;
};

size_t qHash(const JSONValue &value, size_t seed = 0);

} // namespace kelvane

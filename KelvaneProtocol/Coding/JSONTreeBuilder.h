#pragma once

// The one walk over simdjson's parse behind JSON::parse, for readers that build a tree of
// their own straight from the text instead of converting a CodingValue afterwards. Include it
// from sources only: it brings in simdjson.
//
// A Builder provides:
//   using Value = ...;
//   static Value null(); static Value boolean(bool); static Value string(std::string_view utf8);
//   static Value number(const CodingValue &number); // an Integer or a Double, as parse() reads it
//   using Members = ...; static void add(Members &, QString key, Value value); // in text order
//   using Elements = ...; static void add(Elements &, Value value);
//   static Value object(Members &&); static Value array(Elements &&);

#include "Coding/Coding.h"
#include "Coding/JSONCoding.h"

#include <QtCore/QByteArrayView>

#include <simdjson.h>

#include <optional>
#include <string_view>

namespace kelvane::JSON {

[[noreturn]] void invalidJSON();
// Throws the nesting error beyond kMaxNestingDepth.
void checkDepth(int depth);
// A number token as parse() reads it; throws DecodingError when it is no JSON number.
[[nodiscard]] CodingValue parseNumber(std::string_view token);
// The text bracketed as "[" text "]" in a padded buffer of this thread, valid until the next call.
[[nodiscard]] std::string_view bracketed(QByteArrayView utf8, size_t *capacity);

// A string's unescaped UTF-8 as a QString, a leading U+FEFF kept.
[[nodiscard]] QString decodedText(std::string_view utf8);

// A member name as a QString. The same few names recur on every line of a stream, so short
// ones are kept per thread and handed out as shared copies instead of being converted and
// allocated again each time.
[[nodiscard]] QString memberName(std::string_view utf8);

template<class Builder>
struct TreeWalk
{
    using Value = typename Builder::Value;

    template<class V>
    static Value build(V &&value, int depth)
    {
        using simdjson::ondemand::json_type;
        switch (value.type()) {
        case json_type::array: {
            checkDepth(depth);
            typename Builder::Elements elements;
            for (auto element : value.get_array())
                Builder::add(elements, build(element.value(), depth + 1));
            return Builder::array(std::move(elements));
        }
        case json_type::object: {
            checkDepth(depth);
            typename Builder::Members members;
            for (auto field : value.get_object()) {
                Builder::add(members, memberName(field.unescaped_key()), build(field.value(), depth + 1));
            }
            return Builder::object(std::move(members));
        }
        case json_type::number:
            return Builder::number(parseNumber(value.raw_json_token()));
        case json_type::string:
            return Builder::string(value.get_string());
        case json_type::boolean:
            return Builder::boolean(bool(value.get_bool()));
        case json_type::null:
            if (!value.is_null())
                invalidJSON();
            return Builder::null();
        }
        invalidJSON();
    }
};

// Parses one JSON text (any value) into the builder's tree, with parse()'s rules and errors.
template<class Builder>
typename Builder::Value parseWith(QByteArrayView utf8)
{
    thread_local simdjson::ondemand::parser parser;
    size_t capacity = 0;
    const std::string_view text = bracketed(utf8, &capacity);
    try {
        simdjson::ondemand::document doc = parser.iterate(text.data(), text.size(), capacity);
        std::optional<typename Builder::Value> result;
        for (auto element : doc.get_array()) {
            if (result)
                invalidJSON();
            result = TreeWalk<Builder>::build(element.value(), 1);
        }
        if (!result || doc.current_location().error() == simdjson::SUCCESS)
            invalidJSON();
        return std::move(*result);
    } catch (const simdjson::simdjson_error &e) {
        if (e.error() == simdjson::DEPTH_ERROR)
            checkDepth(kMaxNestingDepth + 1);
        invalidJSON();
    }
}

} // namespace kelvane::JSON

#pragma once

// Typed records to and from JSON. Reading has the error texts of serde-derive +
// serde_json, so messages stay byte-identical to what peers and pages expect;
// writing walks the same declaration, so a record's keys are spelt once.
//
// A record is declared once, next to the struct, by an ADL-visible function:
//
//   struct InitializeParams {
//       std::uint32_t protocol_version = 0;
//       std::string client_name;          // default when absent: ""
//       std::string client_version;
//   };
//   inline auto record_schema(std::type_identity<InitializeParams>) {
//       using R = InitializeParams;
//       return common::record_schema<R>("InitializeParams",
//                                       common::field("protocolVersion", &R::protocol_version),
//                                       common::field_or_default("clientName", &R::client_name),
//                                       common::field_or_default("clientVersion",
//                                       &R::client_version));
//   }
//
// Reading: read_record<InitializeParams>(json) (object or array form), or
// read_record_text<InitializeParams>(text). Defaults are the member values of a
// value-initialised struct. std::optional members accept null and are nullopt
// when absent from an object; in the array form only field_or_default members
// may be left out at the end.
//
// Writing: write_record(record) gives a Json object with one member per field
// (Json keeps its keys in byte order); write_record<nlohmann::ordered_json>(record)
// keeps the schema's order instead, for documents whose member order is part of
// their format. write_value(value) writes any field type the same way (a
// std::optional as null when empty). Per field:
//   - std::optional: nullopt is written as null, or the member is left out with
//     .skip_if_none() (serde's skip_serializing_if = "Option::is_none");
//   - containers: .skip_if_empty() leaves out an empty vector or map (declare
//     such a field with field_or_default, so it reads back);
//   - double and float: a value that is not finite is written as null;
//   - enums: the name from the same record_enum() table the reader uses (null
//     for a value the table does not list);
//   - Json members are copied; other records are written as nested objects;
//   - strings are stored as given: dump with a replacing error handler
//     (dump_compact, dump_pretty) where they may hold invalid UTF-8.
// Writing never fails and touches nothing shared: any thread may call it. For example
//
//   common::field("displayTitle", &R::display_title).skip_if_none()
//   common::field_or_default("warnings", &R::warnings).skip_if_empty()
//
// Field types: std::string, bool, the fixed-width integers, double, float,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, Json (anything),
// other records, enums declared with record_enum(), and any T with a
// ValueReader<T> (reading) or ValueWriter<T> (writing) specialisation.

#include <quenfold/common/json.hpp>
#include <quenfold/common/result.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quenfold::common {

// A JSON value as the reader sees it: object members in source order with
// duplicates kept, and byte offsets for error positions when read from text.
struct RecordNode {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0; // negative integers only
    double float_value = 0;
    std::string string;
    std::vector<RecordNode> elements;
    std::vector<std::pair<std::string, RecordNode>> members;
    // Text reads only: offset of the first byte, one past the last byte, and per
    // member the offset just past its key (and the blanks before ':').
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::size_t> key_ends;

    // Defined where the type is complete: `members` holds pairs of this type,
    // which some compilers would otherwise need complete inside the class.
    RecordNode();
    RecordNode(const RecordNode&);
    RecordNode(RecordNode&&) noexcept;
    RecordNode& operator=(const RecordNode&);
    RecordNode& operator=(RecordNode&&) noexcept;
    ~RecordNode();

    static RecordNode from_json(const Json& value);
    Json to_json() const;
};

struct RecordError {
    std::string message;
    std::optional<std::size_t> offset; // where reading stopped (text reads)
};

// How the document reached the reader; decides the texts that differ between
// serde_json::from_value and serde_json::from_str.
struct RecordContext {
    bool from_text = false;
};

// A text the way Rust's `{:?}` writes it: double quotes, with quotes, backslashes and
// control characters escaped.
std::string debug_quote(std::string_view text);

// What a reader found, in serde's words: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

namespace record_detail {
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string unexpected_text(const RecordNode& node);
RecordError invalid_type(const RecordNode& node, std::string_view expected);
RecordError invalid_value(const RecordNode& node, std::string_view expected);
RecordError invalid_length(std::size_t len, std::string_view expected, std::size_t offset);
RecordError missing_field(std::string_view key, std::size_t offset);
RecordError duplicate_field(std::string_view key, std::size_t offset);
RecordError unknown_variant(std::string_view variant, const std::vector<std::string_view>& names,
                            const RecordNode& node);
// "trailing characters" (text) or "invalid length N, expected fewer elements in array".
RecordError too_many_elements(const RecordNode& array, std::size_t used, const RecordContext& ctx);
// Type errors point past a scalar but at the opening bracket of a container.
std::size_t type_error_offset(const RecordNode& node);
// serde_json's " at line L column C" suffix for an offset in text.
std::string position_suffix(std::string_view text, std::size_t offset);
// Parses text the way serde_json does, with its syntax error texts (without the
// position suffix; the offset is set).
[[nodiscard]] Result<RecordNode, RecordError> parse_text(std::string_view text);
} // namespace record_detail

// Specialise for custom field types: static constexpr/const std::string_view
// expected (serde's "expected ..." text) and
// static Result<T, RecordError> read(const RecordNode&, const RecordContext&).
template <class T, class Enable = void> struct ValueReader;

// Specialise for custom field types written to JSON:
//   template <class J> static J write(const T&)
// where J is the document's type (Json, or nlohmann::ordered_json); nested values
// are best written with write_value<J>(member) so they follow the same rules.
template <class T, class Enable = void> struct ValueWriter;

// ---- declarations -------------------------------------------------------

namespace record_detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class = void> struct has_empty : std::false_type {};
template <class T>
struct has_empty<T, std::void_t<decltype(std::declval<const T&>().empty())>> : std::true_type {};
} // namespace record_detail

// When a written object leaves a field out; reading is the same either way.
enum class WriteSkip : std::uint8_t { never, if_none, if_empty };

template <class R, class M> struct RecordField {
    std::string_view key;
    M R::*member;
    bool has_default;
    WriteSkip skip = WriteSkip::never;

    // Leaves the member out of a written object while it is nullopt (else null).
    constexpr RecordField skip_if_none() const {
        static_assert(record_detail::is_optional<M>::value,
                      "skip_if_none() is for std::optional members");
        return {key, member, has_default, WriteSkip::if_none};
    }
    // Leaves the member out of a written object while it is empty.
    constexpr RecordField skip_if_empty() const {
        static_assert(record_detail::has_empty<M>::value,
                      "skip_if_empty() is for members with empty()");
        return {key, member, has_default, WriteSkip::if_empty};
    }
};

// A field that must be present (std::optional members may still be absent from
// an object).
template <class R, class M> constexpr RecordField<R, M> field(std::string_view key, M R::*member) {
    return {key, member, false};
}

// A field that takes the struct's default when absent.
template <class R, class M>
constexpr RecordField<R, M> field_or_default(std::string_view key, M R::*member) {
    return {key, member, true};
}

template <class R, class... Fields> struct RecordSchema {
    std::string_view name;
    std::tuple<Fields...> fields;
};

template <class R, class... Fields>
constexpr RecordSchema<R, Fields...> record_schema(std::string_view name, Fields... fields) {
    return {name, std::tuple<Fields...>(fields...)};
}

// Unit-variant enums read from strings: declare
//   inline auto record_enum(std::type_identity<Mode>) {
//       return common::enum_variants<Mode>("Mode", {{"fast", Mode::Fast}, {"slow", Mode::Slow}});
//   }
template <class E> struct EnumVariants {
    std::string_view name;
    std::vector<std::pair<std::string_view, E>> variants;
};

template <class E>
EnumVariants<E> enum_variants(std::string_view name,
                              std::vector<std::pair<std::string_view, E>> variants) {
    return {name, std::move(variants)};
}

namespace record_detail {

template <class T, class = void> struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(record_schema(std::type_identity<T>{}))>>
    : std::true_type {};

template <class T, class = void> struct is_enum_record : std::false_type {};
template <class T>
struct is_enum_record<T, std::void_t<decltype(record_enum(std::type_identity<T>{}))>>
    : std::true_type {};

inline std::string struct_expected(std::string_view name) {
    return "struct " + std::string(name);
}

} // namespace record_detail

// ---- value readers ------------------------------------------------------

template <> struct ValueReader<std::string> {
    static constexpr std::string_view expected = "a string";
    [[nodiscard]] static Result<std::string, RecordError> read(const RecordNode& node,
                                                               const RecordContext&) {
        if (node.kind != RecordNode::Kind::String) {
            return unexpected(record_detail::invalid_type(node, expected));
        }
        return node.string;
    }
};

template <> struct ValueReader<bool> {
    static constexpr std::string_view expected = "a boolean";
    [[nodiscard]] static Result<bool, RecordError> read(const RecordNode& node,
                                                        const RecordContext&) {
        if (node.kind != RecordNode::Kind::Bool) {
            return unexpected(record_detail::invalid_type(node, expected));
        }
        return node.boolean;
    }
};

namespace record_detail {
template <class T> constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1:
        return s ? "i8" : "u8";
    case 2:
        return s ? "i16" : "u16";
    case 4:
        return s ? "i32" : "u32";
    default:
        return s ? "i64" : "u64";
    }
}
} // namespace record_detail

template <class T>
struct ValueReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view expected = record_detail::integer_name<T>();
    [[nodiscard]] static Result<T, RecordError> read(const RecordNode& node, const RecordContext&) {
        using K = RecordNode::Kind;
        if (node.kind == K::Unsigned) {
            if (node.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return unexpected(record_detail::invalid_value(node, expected));
            }
            return static_cast<T>(node.unsigned_value);
        }
        if (node.kind == K::Signed) {
            if constexpr (std::is_signed_v<T>) {
                if (node.signed_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                    return static_cast<T>(node.signed_value);
                }
            }
            return unexpected(record_detail::invalid_value(node, expected));
        }
        return unexpected(record_detail::invalid_type(node, expected));
    }
};

template <class T> struct ValueReader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static constexpr std::string_view expected = sizeof(T) == 4 ? "f32" : "f64";
    [[nodiscard]] static Result<T, RecordError> read(const RecordNode& node, const RecordContext&) {
        using K = RecordNode::Kind;
        switch (node.kind) {
        case K::Unsigned:
            return static_cast<T>(node.unsigned_value);
        case K::Signed:
            return static_cast<T>(node.signed_value);
        case K::Float:
            return static_cast<T>(node.float_value);
        default:
            return unexpected(record_detail::invalid_type(node, expected));
        }
    }
};

template <> struct ValueReader<Json> {
    static constexpr std::string_view expected = "any valid JSON value";
    [[nodiscard]] static Result<Json, RecordError> read(const RecordNode& node,
                                                        const RecordContext&) {
        return node.to_json();
    }
};

template <class T> struct ValueReader<std::optional<T>> {
    static constexpr std::string_view expected = "option";
    [[nodiscard]] static Result<std::optional<T>, RecordError> read(const RecordNode& node,
                                                                    const RecordContext& ctx) {
        if (node.kind == RecordNode::Kind::Null) {
            return std::optional<T>{};
        }
        QF_TRY_ASSIGN(auto value, ValueReader<T>::read(node, ctx));
        return std::optional<T>(std::move(value));
    }
};

template <class T> struct ValueReader<std::vector<T>> {
    static constexpr std::string_view expected = "a sequence";
    [[nodiscard]] static Result<std::vector<T>, RecordError> read(const RecordNode& node,
                                                                  const RecordContext& ctx) {
        if (node.kind != RecordNode::Kind::Array) {
            return unexpected(record_detail::invalid_type(node, expected));
        }
        std::vector<T> out;
        out.reserve(node.elements.size());
        for (const auto& element : node.elements) {
            QF_TRY_ASSIGN(auto value, ValueReader<T>::read(element, ctx));
            out.push_back(std::move(value));
        }
        return out;
    }
};

// Later duplicates replace earlier ones, as when collecting into a map.
template <class T> struct ValueReader<std::map<std::string, T>> {
    static constexpr std::string_view expected = "a map";
    [[nodiscard]] static Result<std::map<std::string, T>, RecordError>
    read(const RecordNode& node, const RecordContext& ctx) {
        if (node.kind != RecordNode::Kind::Object) {
            return unexpected(record_detail::invalid_type(node, expected));
        }
        std::map<std::string, T> out;
        for (const auto& [key, member] : node.members) {
            QF_TRY_ASSIGN(auto value, ValueReader<T>::read(member, ctx));
            out.insert_or_assign(key, std::move(value));
        }
        return out;
    }
};

template <class E>
struct ValueReader<E, std::enable_if_t<record_detail::is_enum_record<E>::value>> {
    [[nodiscard]] static Result<E, RecordError> read(const RecordNode& node, const RecordContext&) {
        const auto decl = record_enum(std::type_identity<E>{});
        if (node.kind != RecordNode::Kind::String) {
            return unexpected(record_detail::invalid_type(node, "string or map"));
        }
        std::vector<std::string_view> names;
        for (const auto& [name, value] : decl.variants) {
            if (name == node.string) {
                return value;
            }
            names.push_back(name);
        }
        return unexpected(record_detail::unknown_variant(node.string, names, node));
    }
};

template <class R> struct ValueReader<R, std::enable_if_t<record_detail::is_record<R>::value>> {
    [[nodiscard]] static Result<R, RecordError> read(const RecordNode& node,
                                                     const RecordContext& ctx) {
        const auto schema = record_schema(std::type_identity<R>{});
        using K = RecordNode::Kind;
        if (node.kind == K::Object) {
            return read_object(schema, node, ctx);
        }
        if (node.kind == K::Array) {
            return read_array(schema, node, ctx);
        }
        return unexpected(
            record_detail::invalid_type(node, record_detail::struct_expected(schema.name)));
    }

  private:
    template <class Schema>
    [[nodiscard]] static Result<R, RecordError>
    read_object(const Schema& schema, const RecordNode& node, const RecordContext& ctx) {
        R out{};
        constexpr std::size_t count = std::tuple_size_v<decltype(schema.fields)>;
        bool seen[count > 0 ? count : 1] = {};
        std::optional<RecordError> error;
        for (std::size_t m = 0; m < node.members.size() && !error; ++m) {
            // Plain references: a lambda may not capture structured bindings everywhere.
            const std::string& key = node.members[m].first;
            const RecordNode& value = node.members[m].second;
            std::size_t index = 0;
            std::apply(
                [&](const auto&... f) {
                    (void)((f.key == key
                                ? (read_member(out, f, index, value, seen, m, node, ctx, error),
                                   true)
                                : (++index, false)) ||
                           ...);
                },
                schema.fields);
        }
        if (error) {
            return unexpected(std::move(*error));
        }
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                (void)((fill_missing(out, f, seen[index++], node, error), !error.has_value()) &&
                       ...);
            },
            schema.fields);
        if (error) {
            return unexpected(std::move(*error));
        }
        return out;
    }

    template <class F, class Seen>
    static void read_member(R& out, const F& f, std::size_t index, const RecordNode& value,
                            Seen& seen, std::size_t member_index, const RecordNode& object,
                            const RecordContext& ctx, std::optional<RecordError>& error) {
        if (seen[index]) {
            std::size_t at =
                member_index < object.key_ends.size() ? object.key_ends[member_index] : 0;
            error = record_detail::duplicate_field(f.key, at);
            return;
        }
        seen[index] = true;
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        auto read = ValueReader<M>::read(value, ctx);
        if (!read) {
            error = std::move(read.error());
            return;
        }
        out.*(f.member) = std::move(*read);
    }

    template <class F>
    static void fill_missing(R& out, const F& f, bool seen, const RecordNode& object,
                             std::optional<RecordError>& error) {
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        if (seen || f.has_default) {
            return;
        }
        if constexpr (record_detail::is_optional<M>::value) {
            out.*(f.member) = std::nullopt;
        } else {
            error = record_detail::missing_field(f.key, object.end);
        }
    }

    template <class Schema>
    [[nodiscard]] static Result<R, RecordError>
    read_array(const Schema& schema, const RecordNode& node, const RecordContext& ctx) {
        R out{};
        constexpr std::size_t count = std::tuple_size_v<decltype(schema.fields)>;
        const std::string expected = record_detail::struct_expected(schema.name) + " with " +
                                     std::to_string(count) +
                                     (count == 1 ? " element" : " elements");
        std::optional<RecordError> error;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                (void)((read_element(out, f, index++, node, expected, ctx, error),
                        !error.has_value()) &&
                       ...);
            },
            schema.fields);
        if (error) {
            return unexpected(std::move(*error));
        }
        if (node.elements.size() > count) {
            return unexpected(record_detail::too_many_elements(node, count, ctx));
        }
        return out;
    }

    template <class F>
    static void read_element(R& out, const F& f, std::size_t index, const RecordNode& array,
                             const std::string& expected, const RecordContext& ctx,
                             std::optional<RecordError>& error) {
        if (index >= array.elements.size()) {
            if (!f.has_default) {
                error = record_detail::invalid_length(index, expected, array.end);
            }
            return;
        }
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        auto read = ValueReader<M>::read(array.elements[index], ctx);
        if (!read) {
            error = std::move(read.error());
            return;
        }
        out.*(f.member) = std::move(*read);
    }
};

// ---- value writers ------------------------------------------------------

template <> struct ValueWriter<std::string> {
    template <class J> static J write(const std::string& value) { return J(value); }
};

template <> struct ValueWriter<bool> {
    template <class J> static J write(bool value) { return J(value); }
};

template <class T>
struct ValueWriter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    template <class J> static J write(T value) { return J(value); }
};

// JSON has no form for NaN or the infinities.
template <class T> struct ValueWriter<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    template <class J> static J write(T value) {
        return std::isfinite(value) ? J(value) : J(nullptr);
    }
};

template <> struct ValueWriter<Json> {
    template <class J> static J write(const Json& value) {
        if constexpr (std::is_same_v<J, Json>) {
            return value;
        } else {
            return J(value);
        }
    }
};

template <class T> struct ValueWriter<std::optional<T>> {
    template <class J> static J write(const std::optional<T>& value) {
        return value ? ValueWriter<T>::template write<J>(*value) : J(nullptr);
    }
};

template <class T> struct ValueWriter<std::vector<T>> {
    template <class J> static J write(const std::vector<T>& values) {
        J out = J::array();
        for (const auto& value : values) {
            out.push_back(ValueWriter<T>::template write<J>(value));
        }
        return out;
    }
};

template <class T> struct ValueWriter<std::map<std::string, T>> {
    template <class J> static J write(const std::map<std::string, T>& values) {
        J out = J::object();
        for (const auto& [key, value] : values) {
            out[key] = ValueWriter<T>::template write<J>(value);
        }
        return out;
    }
};

template <class E>
struct ValueWriter<E, std::enable_if_t<record_detail::is_enum_record<E>::value>> {
    template <class J> static J write(E value) {
        const auto decl = record_enum(std::type_identity<E>{});
        for (const auto& [name, listed] : decl.variants) {
            if (listed == value) {
                return J(std::string(name));
            }
        }
        return J(nullptr);
    }
};

template <class R> struct ValueWriter<R, std::enable_if_t<record_detail::is_record<R>::value>> {
    template <class J> static J write(const R& record) {
        J out = J::object();
        std::apply([&](const auto&... f) { (write_member(out, record, f), ...); },
                   record_schema(std::type_identity<R>{}).fields);
        return out;
    }

  private:
    template <class J, class F> static void write_member(J& out, const R& record, const F& f) {
        using M = std::remove_cvref_t<decltype(record.*(f.member))>;
        const M& value = record.*(f.member);
        if constexpr (record_detail::is_optional<M>::value) {
            if (f.skip == WriteSkip::if_none && !value) {
                return;
            }
        }
        if constexpr (record_detail::has_empty<M>::value) {
            if (f.skip == WriteSkip::if_empty && value.empty()) {
                return;
            }
        }
        out[std::string(f.key)] = ValueWriter<M>::template write<J>(value);
    }
};

// ---- entry points -------------------------------------------------------

// Reads T from an in-memory value, with serde_json::from_value texts (no position).
template <class T> [[nodiscard]] Result<T, std::string> read_value(const Json& value) {
    const RecordNode node = RecordNode::from_json(value);
    auto out = ValueReader<T>::read(node, RecordContext{false});
    if (!out) {
        return unexpected(std::move(out.error().message));
    }
    return std::move(*out);
}

template <class T> [[nodiscard]] Result<T, std::string> read_record(const Json& value) {
    return read_value<T>(value);
}

// Reads T from one JSON document in text, with serde_json::from_str texts: members
// in source order, duplicate known keys refused, syntax errors, and every message
// ending with " at line L column C".
template <class T> [[nodiscard]] Result<T, std::string> read_record_text(std::string_view text) {
    auto node = record_detail::parse_text(text);
    if (!node) {
        return unexpected(node.error().message +
                          record_detail::position_suffix(text, node.error().offset.value_or(0)));
    }
    auto out = ValueReader<T>::read(*node, RecordContext{true});
    if (!out) {
        return unexpected(out.error().message +
                          record_detail::position_suffix(text, out.error().offset.value_or(0)));
    }
    return std::move(*out);
}

// Writes any field type as JSON (std::optional: null when empty). Never fails.
template <class J = Json, class T> J write_value(const T& value) {
    return ValueWriter<T>::template write<J>(value);
}

// Writes a record as a JSON object: Json (keys in byte order) by default, or
// nlohmann::ordered_json for the schema's order. Never fails.
template <class J = Json, class R> J write_record(const R& record) {
    static_assert(record_detail::is_record<R>::value, "write_record needs a record_schema()");
    return write_value<J>(record);
}

} // namespace quenfold::common

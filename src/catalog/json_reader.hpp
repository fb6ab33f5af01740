// Strict JSON records: one reader and one writer for every record this application exchanges as
// JSON (the catalogue, the settings, the web service's answers).
//
// A record is a plain struct plus a declaration of its keys, in the order in which they are
// written:
//
//   struct CatalogPrice {
//     double amount = 0;
//     std::string currency;
//   };
//   template <>
//   struct json_reader::Record<CatalogPrice> {
//     static constexpr std::string_view name = "CatalogPrice";   // named in faults
//     static constexpr auto fields = std::make_tuple(
//         json_reader::field("amount", &CatalogPrice::amount),
//         json_reader::field("currency", &CatalogPrice::currency));
//   };
//
//   auto price = json_reader::read<CatalogPrice>(text);            // std::expected<CatalogPrice, std::string>
//   auto bytes = json_reader::write(*price);                       // compact JSON, keys in declared order
//
// Field types: std::string, bool, unsigned integers (range-checked: a std::uint8_t takes 0 to 255),
// std::int64_t, double (any JSON number), std::optional<T> (null or a missing key gives nothing),
// std::vector<T> (array), std::map<std::string, T> (object; a repeated key keeps its later value)
// and declared records.
//
// Reading rules: the text holds exactly one JSON value with nothing but space, tab, line feed and
// carriage return around it; types match exactly (null is not a string, 1.0 is not an integer);
// within a record a repeated key is a fault and undeclared keys are ignored whatever their value.
// By default every declared key is required; with Options::keys_optional a missing key keeps the
// value the default-constructed record has. Any fault makes the whole record unreadable. A fault
// is described with its line and column and names the record that was being read.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace json_reader {

struct Options {
  // Missing keys keep the default-constructed record's values instead of being faults.
  bool keys_optional = false;
};

// Specialise for each record type: `name` and `fields` (a tuple of json_reader::field).
template <class T>
struct Record;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

// ---- The parsed text: every value in one flat table (no recursion, whatever the nesting). ----

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

struct Value {
  Kind kind = Kind::null;
  std::size_t offset = 0;      // bytes read when the value (a container: its end) was complete
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating = 0;
  std::string text;
  std::vector<std::pair<std::string, std::size_t>> members;  // object: every key as given, in order
  std::vector<std::size_t> items;                            // array
};

class Document {
 public:
  // Parses one JSON value; the error is the syntax fault with its line and column.
  static std::expected<Document, std::string> parse(std::string_view text);

  const Value& at(std::size_t index) const { return values_[index]; }
  // " at line L, column C" for a byte offset into the text.
  std::string where(std::size_t offset) const;

 private:
  std::string_view text_;
  std::deque<Value> values_;  // a deque: growing it never moves the values already read
};

namespace detail {

template <class T>
concept record = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

template <class T>
concept unsigned_number = std::unsigned_integral<T> && !std::same_as<T, bool>;

std::string found(const Value& value);
template <class T>
std::string expected_name() {
  if constexpr (std::same_as<T, std::string>) return "a string";
  else if constexpr (std::same_as<T, bool>) return "a boolean";
  else if constexpr (unsigned_number<T>)
    return "an unsigned " + std::to_string(std::numeric_limits<T>::digits) + "-bit integer";
  else if constexpr (std::same_as<T, std::int64_t>) return "a 64-bit integer";
  else if constexpr (std::same_as<T, double>) return "a number";
  else if constexpr (is_vector<T>::value) return "an array";
  else if constexpr (is_map<T>::value) return "an object";
  else if constexpr (record<T>) return "a " + std::string(Record<T>::name) + " object";
  else static_assert(sizeof(T) == 0, "unsupported field type");
}

class Decoder {
 public:
  Decoder(const Document& doc, Options options) : doc_(doc), options_(options) {}

  // Fills `out` from the value at `index`; the fault text otherwise. `context` names where the
  // value sits ("key \"id\" of CatalogProduct").
  template <class T>
  std::optional<std::string> decode(std::size_t index, T& out, const std::string& context) const {
    const Value& v = doc_.at(index);
    if constexpr (is_optional<T>::value) {
      if (v.kind == Kind::null) {
        out.reset();
        return std::nullopt;
      }
      typename T::value_type inner{};
      if (auto fault = decode(index, inner, context)) return fault;
      out = std::move(inner);
      return std::nullopt;
    } else if constexpr (std::same_as<T, std::string>) {
      if (v.kind != Kind::string) return mismatch<T>(v, context);
      out = v.text;
    } else if constexpr (std::same_as<T, bool>) {
      if (v.kind != Kind::boolean) return mismatch<T>(v, context);
      out = v.boolean;
    } else if constexpr (unsigned_number<T>) {
      if (v.kind != Kind::unsigned_integer || v.unsigned_integer > std::numeric_limits<T>::max())
        return mismatch<T>(v, context);
      out = static_cast<T>(v.unsigned_integer);
    } else if constexpr (std::same_as<T, std::int64_t>) {
      if (v.kind == Kind::signed_integer) out = v.signed_integer;
      else if (v.kind == Kind::unsigned_integer &&
               v.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        out = static_cast<std::int64_t>(v.unsigned_integer);
      else return mismatch<T>(v, context);
    } else if constexpr (std::same_as<T, double>) {
      if (v.kind == Kind::floating) out = v.floating;
      else if (v.kind == Kind::unsigned_integer) out = static_cast<double>(v.unsigned_integer);
      else if (v.kind == Kind::signed_integer) out = static_cast<double>(v.signed_integer);
      else return mismatch<T>(v, context);
    } else if constexpr (is_vector<T>::value) {
      if (v.kind != Kind::array) return mismatch<T>(v, context);
      out.clear();
      out.reserve(v.items.size());
      for (std::size_t item : v.items) {
        typename T::value_type element{};
        if (auto fault = decode(item, element, "an element of " + context)) return fault;
        out.push_back(std::move(element));
      }
    } else if constexpr (is_map<T>::value) {
      if (v.kind != Kind::object) return mismatch<T>(v, context);
      out.clear();
      for (const auto& [key, item] : v.members) {
        typename T::mapped_type element{};
        if (auto fault = decode(item, element, "key \"" + key + "\" of " + context)) return fault;
        out.insert_or_assign(key, std::move(element));
      }
    } else if constexpr (record<T>) {
      return decode_record(v, out, context);
    } else {
      static_assert(sizeof(T) == 0, "unsupported field type");
    }
    return std::nullopt;
  }

 private:
  template <class T>
  std::optional<std::string> mismatch(const Value& v, const std::string& context) const {
    return "invalid type for " + context + ": expected " + expected_name<T>() + ", found " + found(v) +
           doc_.where(v.offset);
  }

  template <class T>
  std::optional<std::string> decode_record(const Value& v, T& out, const std::string& context) const {
    const std::string name(Record<T>::name);
    if (v.kind != Kind::object)
      return "invalid type for " + context + ": expected a " + name + " object, found " + found(v) +
             doc_.where(v.offset);
    std::set<std::string_view> seen;
    for (const auto& member : v.members) {
      if (!seen.insert(member.first).second)
        return "duplicate key \"" + member.first + "\" in " + name + doc_.where(doc_.at(member.second).offset);
    }
    std::optional<std::string> fault;
    std::apply(
        [&](const auto&... fields) {
          ((fault = fault ? fault : decode_field(v, out, name, fields)), ...);
        },
        Record<T>::fields);
    return fault;
  }

  template <class T, class M>
  std::optional<std::string> decode_field(const Value& v, T& out, const std::string& name,
                                          const Field<T, M>& f) const {
    for (const auto& [key, item] : v.members) {
      if (key == f.key) return decode(item, out.*f.member, "key \"" + key + "\" of " + name);
    }
    if (options_.keys_optional || is_optional<M>::value) return std::nullopt;
    return "missing key \"" + std::string(f.key) + "\" in " + name + doc_.where(v.offset);
  }

  const Document& doc_;
  Options options_;
};

template <class T>
nlohmann::ordered_json to_json(const T& value) {
  if constexpr (is_optional<T>::value) {
    if (!value) return nullptr;
    return to_json(*value);
  } else if constexpr (is_vector<T>::value) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& element : value) array.push_back(to_json(element));
    return array;
  } else if constexpr (is_map<T>::value) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, element] : value) object[key] = to_json(element);
    return object;
  } else if constexpr (record<T>) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    std::apply([&](const auto&... fields) { ((object[std::string(fields.key)] = to_json(value.*fields.member)), ...); },
               Record<T>::fields);
    return object;
  } else {
    return nlohmann::ordered_json(value);
  }
}

std::string writer_error(const std::exception& e);

}  // namespace detail

// Reads one record (or any supported type) from JSON text by the rules above.
template <class T>
std::expected<T, std::string> read(std::string_view text, Options options = {}) {
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(doc.error());
  T out{};
  if (auto fault = detail::Decoder(*doc, options).decode(0, out, "the top-level value"))
    return std::unexpected(*fault);
  return out;
}

// The value as a JSON tree (records keep their declared key order).
template <class T>
nlohmann::ordered_json to_json(const T& value) {
  return detail::to_json(value);
}

// Compact JSON text (no white space, no trailing newline); the writer's error text when a string
// is not valid UTF-8.
template <class T>
std::expected<std::string, std::string> write(const T& value) {
  try {
    return detail::to_json(value).dump();
  } catch (const std::exception& e) {
    return std::unexpected(detail::writer_error(e));
  }
}

}  // namespace json_reader

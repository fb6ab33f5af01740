/*
 * Builds the flat value table behind Document by driving nlohmann's SAX parser with a handler. The
 * handler appends each value to a deque and links it to its parent by index, using a stack of open
 * containers. A counting iterator feeds the lexer and tracks how many bytes it has taken, which
 * gives each value an offset that where later turns into a line and column. The remaining helpers
 * describe found values and turn library exceptions into fault text, with the library's bracketed
 * identifier removed.
 */
#include "catalog/json_reader.hpp"

#include <algorithm>
#include <iterator>

namespace json_reader {

namespace {

// Walks the text for nlohmann's lexer and counts the bytes it has taken, so that every value can
// be given the place where it ended.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}

  reference operator*() const { return *at_; }
  // Every step forward increases the shared counter, so the copies the lexer makes all add to the
  // same total.
  CountingIterator& operator++() {
    ++at_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator copy = *this;
    ++*this;
    return copy;
  }
  // Equality compares positions only, so the end iterator matches whatever counter it carries.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

std::string strip_exception_id(std::string_view what) {
  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

class Builder {
 public:
  Builder(std::deque<Value>& values, const std::size_t& consumed, std::string_view text)
      : values_(values), consumed_(consumed), text_(text) {}

  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(std::int64_t i) {
    Value v;
    v.kind = Kind::signed_integer;
    v.signed_integer = i;
    return add(std::move(v));
  }
  bool number_unsigned(std::uint64_t u) {
    Value v;
    v.kind = Kind::unsigned_integer;
    v.unsigned_integer = u;
    return add(std::move(v));
  }
  // The literal text of the number is ignored; only its double value is kept.
  bool number_float(double f, const std::string&) {
    Value v;
    v.kind = Kind::floating;
    v.floating = f;
    return add(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Kind::string;
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not produced by JSON text
  bool start_object(std::size_t) {
    Value v;
    v.kind = Kind::object;
    return open(std::move(v));
  }
  // The key is held until the next value is attached, because the parser reports each member's key
  // just before that member's value.
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Value v;
    v.kind = Kind::array;
    return open(std::move(v));
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = strip_exception_id(e.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  std::size_t attach(Value v) {
    v.offset = consumed_;
    // The lexer reads one byte past a number to find its end.
    const bool number = v.kind == Kind::unsigned_integer || v.kind == Kind::signed_integer || v.kind == Kind::floating;
    // Trace of "[12]": when 12 is reported the lexer has taken "[12]" up to the ']' (4 bytes).
    // text_[3] is ']', which is not a number character, so the offset moves back to 3, the end of
    // "12". At the very end of the text the last byte is a digit, and nothing changes.
    if (number && v.offset > 0 && v.offset <= text_.size() &&
        std::string_view("0123456789.eE+-").find(text_[v.offset - 1]) == std::string_view::npos)
      --v.offset;
    // The index is taken before the push, so it is the new value's position. The first value
    // attached, the top-level one, is index 0, which read decodes from.
    const std::size_t index = values_.size();
    values_.push_back(std::move(v));
    if (!stack_.empty()) {
      Value& parent = values_[stack_.back()];
      if (parent.kind == Kind::object) parent.members.emplace_back(std::move(key_), index);
      else parent.items.push_back(index);
    }
    return index;
  }
  bool add(Value v) {
    attach(std::move(v));
    return true;
  }
  bool open(Value v) {
    stack_.push_back(attach(std::move(v)));
    return true;
  }
  bool close() {
    // A container's offset moves to just past its closing bracket, so faults about an object, such
    // as a missing key, point there.
    values_[stack_.back()].offset = consumed_;
    stack_.pop_back();
    return true;
  }

  std::deque<Value>& values_;
  const std::size_t& consumed_;
  std::string_view text_;
  std::vector<std::size_t> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

std::expected<Document, std::string> Document::parse(std::string_view text) {
  // The lexer would skip a byte-order mark; the format allows only white space around the value.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected("syntax error at line 1, column 1: a byte-order mark is not allowed");
  Document doc;
  doc.text_ = text;
  std::size_t consumed = 0;
  Builder builder(doc.values_, consumed, text);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  bool ok = false;
  try {
    // strict makes any content after the value a fault, and the last argument leaves comments
    // unskipped, so they are syntax errors.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(strip_exception_id(e.what()));
  }
  if (!ok || doc.values_.empty()) {
    // When parsing fails or yields no value, the message recorded by the handler is used, or a
    // generic one when none was recorded.
    return std::unexpected(builder.error().empty() ? std::string("syntax error: no JSON value") : builder.error());
  }
  return doc;
}

std::string Document::where(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  const std::string_view before = text_.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_newline = before.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return " at line " + std::to_string(line) + ", column " + std::to_string(std::max<std::size_t>(column, 1));
}

namespace detail {

std::string found(const Value& value) {
  switch (value.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return value.boolean ? "the boolean true" : "the boolean false";
    case Kind::unsigned_integer: return "the integer " + std::to_string(value.unsigned_integer);
    case Kind::signed_integer: return "the integer " + std::to_string(value.signed_integer);
    // The number itself is not printed; only its form is described.
    case Kind::floating: return "a number with a fraction or exponent";
    case Kind::string: return "a string";
    case Kind::array: return "an array";
    case Kind::object: return "an object";
  }
  return "a value";
}

std::string writer_error(const std::exception& e) { return strip_exception_id(e.what()); }

}  // namespace detail

}  // namespace json_reader

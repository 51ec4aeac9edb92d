#pragma once
// JSON writer for the node's own documents: compact (no white space between
// tokens), strings escaped so that a document is safe to embed in HTML and
// JavaScript, and invalid UTF-8 never passed on.
//
// String form: '"' and '\' escaped with a backslash, the control characters
// as \b \f \n \r \t or \u00xx, the characters < > & as \u003c \u003e \u0026,
// U+2028 and U+2029 as \u2028 and \u2029, and each byte that does not begin
// a well-formed UTF-8 sequence as the escape \ufffd. Everything else,
// non-ASCII text included, is written as it is.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::json {

// Appends `text` as a JSON string, quotes included.
void appendQuoted(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Writes one value token by token, placing the commas and colons itself.
// Members of an object come out in the order they are written; use
// SortedObject for documents whose members go in ascending name order.
// Misuse (a value where a name is due, unbalanced ends) is a programming
// error caught by assertions in debug builds.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // The name of the next member of the current object.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& boolean(bool v);
  Writer& null();
  Writer& integer(int64_t v);
  Writer& unsignedInteger(uint64_t v);
  // An already-encoded value, copied unchanged.
  Writer& raw(std::string_view json);
  // An array of strings; an empty list gives [], never null.
  Writer& stringArray(std::span<const std::string> items);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char c);
  void close(char c);

  std::string out_;
  // Per open container: whether it already holds an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

// An object whose members are collected first and written in ascending byte
// order of their names, whatever order they were added in (members with the
// same name keep the order they were added in).
class SortedObject {
 public:
  SortedObject& string(std::string_view name, std::string_view text);
  SortedObject& boolean(std::string_view name, bool v);
  SortedObject& integer(std::string_view name, int64_t v);
  SortedObject& unsignedInteger(std::string_view name, uint64_t v);
  SortedObject& stringArray(std::string_view name, std::span<const std::string> items);
  // An already-encoded value (a nested document, say), copied unchanged.
  SortedObject& raw(std::string_view name, std::string_view json);

  // The object as one compact JSON value.
  std::string text() const;
  void writeTo(Writer& w) const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // name, encoded value
};

}  // namespace qiv::json

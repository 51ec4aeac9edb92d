/*
 * Builds compact JSON by appending to a single string. Writer keeps a stack with one flag per open
 * container, and beforeValue() uses it to decide on a comma before a name, a value or an opening
 * bracket. SortedObject encodes each value as it is added, sorts only when it is written out, and
 * then passes the members to a Writer through key() and raw().
 */
#include "json/writer.h"

#include <algorithm>
#include <cassert>

#include "json/utf8.h"

namespace qiv::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(hexDigits[c >> 4]);
  out.push_back(hexDigits[c & 15]);
}

// ASCII bytes written unchanged: printable text but the quote, the
// backslash and the three characters that matter to HTML.
bool isPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  // Exact when nothing needs escaping; escapes make the string grow further.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (isPlainAscii(c)) {
      // Plain text is copied a run at a time instead of byte by byte.
      size_t run = i + 1;
      while (run < s.size() && isPlainAscii(static_cast<unsigned char>(s[run]))) ++run;
      out.append(s, i, run - i);
      i = run;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendU00(out, c); break;  // other controls and < > &
      }
      ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in JavaScript source.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

// In {"a":1,"b":2} the name a sets the object's flag, the value 1 only clears afterKey_, and the
// name b finds the flag set and writes the comma.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasElement_.empty()) {
    assert(out_.empty() && "one top-level value only");
    return;
  }
  if (hasElement_.back()) out_.push_back(',');
  hasElement_.back() = true;
}

void Writer::open(char c) {
  // This must come before the push: the comma and the flag belong to the enclosing container, not
  // to the one being opened.
  beforeValue();
  out_.push_back(c);
  hasElement_.push_back(false);
}

void Writer::close(char c) {
  // Refuses an end without a matching begin, and an end right after a name that still lacks its
  // value.
  assert(!hasElement_.empty() && !afterKey_);
  hasElement_.pop_back();
  out_.push_back(c);
}

Writer& Writer::beginObject() { open('{'); return *this; }
Writer& Writer::endObject() { close('}'); return *this; }
Writer& Writer::beginArray() { open('['); return *this; }
Writer& Writer::endArray() { close(']'); return *this; }

Writer& Writer::key(std::string_view name) {
  assert(!hasElement_.empty() && !afterKey_);
  // The name takes the member's comma, so afterKey_ may be set only after this call; the value
  // that follows then adds none.
  beforeValue();
  appendQuoted(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  appendQuoted(out_, text);
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::unsignedInteger(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

// The text is not checked, so it must be exactly one complete JSON value or the whole document
// becomes malformed.
Writer& Writer::raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

Writer& Writer::stringArray(std::span<const std::string> items) {
  beginArray();
  for (const auto& s : items) string(s);
  return endArray();
}

namespace {
// Runs fill on a fresh Writer, so the result is a top-level value with no comma or name around it.
template <class Fill>
std::string encoded(Fill fill) {
  Writer w;
  fill(w);
  return w.take();
}
}  // namespace

SortedObject& SortedObject::string(std::string_view name, std::string_view text) {
  // The value is encoded here, but the name is stored unescaped: sorting compares the raw bytes,
  // and key() escapes them on output.
  members_.emplace_back(name, quote(text));
  return *this;
}

SortedObject& SortedObject::boolean(std::string_view name, bool v) {
  members_.emplace_back(name, v ? "true" : "false");
  return *this;
}

SortedObject& SortedObject::integer(std::string_view name, int64_t v) {
  members_.emplace_back(name, std::to_string(v));
  return *this;
}

SortedObject& SortedObject::unsignedInteger(std::string_view name, uint64_t v) {
  members_.emplace_back(name, std::to_string(v));
  return *this;
}

SortedObject& SortedObject::stringArray(std::string_view name, std::span<const std::string> items) {
  members_.emplace_back(name, encoded([&](Writer& w) { w.stringArray(items); }));
  return *this;
}

SortedObject& SortedObject::raw(std::string_view name, std::string_view json) {
  members_.emplace_back(name, json);
  return *this;
}

void SortedObject::writeTo(Writer& w) const {
  // Pointers are sorted instead of the members, which keeps this method const and copies no
  // strings. They stay valid because members_ does not change meanwhile.
  std::vector<const std::pair<std::string, std::string>*> order;
  order.reserve(members_.size());
  for (const auto& m : members_) order.push_back(&m);
  // std::string compares as unsigned bytes, which is the order wanted.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.beginObject();
  // Repeated names are all written: adding b, a, b gives a, b, b, with the two b members in the
  // order they were added.
  for (const auto* m : order) w.key(m->first).raw(m->second);
  w.endObject();
}

std::string SortedObject::text() const {
  Writer w;
  writeTo(w);
  return w.take();
}

}  // namespace qiv::json

/*
 * Parses one JSON object and decodes its members only when asked for. parse() stores the text
 * behind a shared pointer and keeps the members as views into it; the typed lookups get a member's
 * raw text from raw(), check its kind and decode it. Copies share both text and object, so the
 * views stay valid as long as any copy lives.
 */
#include "json_line.h"

#include <cstdlib>

namespace qiv::interop {

p2p::Result<JsonLine> JsonLine::parse(std::string text) {
  JsonLine line;
  // The text must reach its final place before decoding, because the decoded object points into
  // it.
  line.text_ = std::make_shared<const std::string>(std::move(text));
  auto object = json::decodeObject(std::string_view(*line.text_));
  if (!object) return object.error().wrap("js peer printed " + *line.text_);
  line.object_ = std::make_shared<const json::RawObject>(std::move(*object));
  return line;
}

std::optional<std::string_view> JsonLine::raw(std::string_view name) const {
  // A default-constructed line has the text "{}" but no object, so every lookup finds nothing.
  if (!object_) return std::nullopt;
  return object_->find(name);
}

bool JsonLine::has(std::string_view name) const { return raw(name).has_value(); }

std::optional<std::string> JsonLine::str(std::string_view name) const {
  auto r = raw(name);
  if (!r || json::kindOf(*r) != json::Kind::string) return std::nullopt;
  auto s = json::decodeString(*r);
  if (!s) return std::nullopt;
  return *s;
}

namespace {
std::optional<double> toNumber(std::string_view raw) {
  if (json::kindOf(raw) != json::Kind::number) return std::nullopt;
  // strtod needs a terminating zero, which a view into the larger text does not have at its end.
  std::string copy(raw);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<double> JsonLine::number(std::string_view name) const {
  auto r = raw(name);
  if (!r) return std::nullopt;
  return toNumber(*r);
}

std::optional<bool> JsonLine::boolean(std::string_view name) const {
  auto r = raw(name);
  // Raw text keeps its quotes, so the string "true" is not taken for a boolean. A missing member
  // equals neither literal and falls through.
  if (r == "true") return true;
  if (r == "false") return false;
  return std::nullopt;
}

// False for a missing member as well as for one with a value.
bool JsonLine::isNull(std::string_view name) const { return raw(name) == "null"; }

std::optional<std::vector<std::string>> JsonLine::strings(std::string_view name) const {
  auto r = raw(name);
  if (!r || json::kindOf(*r) != json::Kind::array) return std::nullopt;
  auto items = json::decodeArray(*r);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (auto item : *items) {
    // One item of another kind rejects the whole list, so a caller never gets a shortened one.
    if (json::kindOf(item) != json::Kind::string) return std::nullopt;
    auto s = json::decodeString(item);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::vector<double>> JsonLine::numbers(std::string_view name) const {
  auto r = raw(name);
  if (!r || json::kindOf(*r) != json::Kind::array) return std::nullopt;
  auto items = json::decodeArray(*r);
  if (!items) return std::nullopt;
  std::vector<double> out;
  for (auto item : *items) {
    auto v = toNumber(item);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::optional<JsonLine> JsonLine::object(std::string_view name) const {
  auto r = raw(name);
  if (!r || json::kindOf(*r) != json::Kind::object) return std::nullopt;
  // Parsing a copy gives the nested object its own text, so it can outlive this line.
  auto line = parse(std::string(*r));
  if (!line) return std::nullopt;
  return *line;
}

}  // namespace qiv::interop

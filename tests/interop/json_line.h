#pragma once
// One JSON object printed by the js peer, with typed lookups of its members.
// Owns its text, so it can be copied and kept.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"

namespace qiv::interop {

class JsonLine {
 public:
  static p2p::Result<JsonLine> parse(std::string text);
  JsonLine() = default;

  const std::string& text() const { return *text_; }
  bool has(std::string_view name) const;
  // Each lookup gives nothing when the member is missing or of another kind.
  std::optional<std::string> str(std::string_view name) const;
  std::optional<double> number(std::string_view name) const;
  std::optional<bool> boolean(std::string_view name) const;
  bool isNull(std::string_view name) const;
  std::optional<std::vector<std::string>> strings(std::string_view name) const;
  std::optional<std::vector<double>> numbers(std::string_view name) const;
  std::optional<JsonLine> object(std::string_view name) const;

 private:
  std::optional<std::string_view> raw(std::string_view name) const;
  std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>("{}");
  std::shared_ptr<const json::RawObject> object_;  // views into *text_
};

}  // namespace qiv::interop

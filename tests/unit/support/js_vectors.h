#pragma once
// Byte vectors that js-libp2p encoded, kept as JSON under tests/vectors:
// one string (hex, or plain text) per name within a section. The files are
// made by the generators beside them (see tests/vectors/README).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "json/reader.h"
#include "p2p/base/bytes.h"

namespace jsvectors {

class File {
 public:
  explicit File(std::string name) : name_(std::move(name)) {
    std::ifstream in(std::string(QIV_SOURCE_DIR) + "/tests/vectors/" + name_);
    std::stringstream all;
    all << in.rdbuf();
    doc_ = all.str();
  }

  // The text of section.name, or "" (and a test failure) when absent.
  std::string text(std::string_view section, std::string_view name) const {
    auto top = qiv::json::decodeObject(doc_);
    EXPECT_TRUE(top) << name_ << " unreadable";
    if (!top) return {};
    auto sec = qiv::json::decodeObject(top->find(section).value_or("null"));
    EXPECT_TRUE(sec) << name_ << ": " << section;
    if (!sec) return {};
    auto s = qiv::json::decodeString(sec->find(name).value_or("null"));
    EXPECT_TRUE(s && !s->empty()) << name_ << ": missing " << section << "." << name;
    return s ? *s : std::string();
  }

  p2p::Bytes bytes(std::string_view section, std::string_view name) const {
    p2p::Bytes b;
    EXPECT_TRUE(p2p::fromHex(text(section, name), b)) << name_ << ": " << section << "." << name;
    return b;
  }

 private:
  std::string name_;
  std::string doc_;
};

}  // namespace jsvectors

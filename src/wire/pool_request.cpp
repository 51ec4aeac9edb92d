#include "wire/pool_request.h"

#include "json/reader.h"

namespace qiv::wire {

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The decoded string value of a member; a missing member or one that is not
// a string (or null, which reads as the empty text) gives nothing.
std::optional<std::string> stringMember(const json::RawObject& obj, std::string_view name) {
  const auto raw = obj.find(name);
  if (!raw) return std::nullopt;
  auto text = json::decodeString(*raw);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool validJob(const json::RawObject& obj) {
  if (obj.size() != 2) return false;
  const auto address = stringMember(obj, "address");
  return address && poolAddress.matches(*address);
}

bool validShare(const json::RawObject& obj) {
  if (obj.size() != 3) return false;
  // The nonce is read as a bare number: a quoted one, a sign, a fraction or
  // an exponent all fail here.
  const auto nonceRaw = obj.find("nonce");
  if (!nonceRaw) return false;
  const auto nonce = json::decodeUnsigned(*nonceRaw, (uint64_t(1) << 53) - 1);
  if (!nonce || *nonce >= poolNonceLimit) return false;
  const auto token = stringMember(obj, "job");
  return token && poolToken.matches(*token);
}

}  // namespace

bool isPoolAddress(std::string_view s) {
  if (s.size() != 73 || s[0] != 'c') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!isLowerHex(s[i])) return false;
  }
  return true;
}

bool isPoolToken(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool PoolRequest(p2p::BytesView b) {
  if (b.empty() || b.size() > maxPoolRequestBytes) return false;
  const auto obj = json::decodeObject(b);
  if (!obj) return false;
  const auto op = stringMember(*obj, "op");
  if (!op) return false;
  if (*op == "info") return obj->size() == 1;
  if (*op == "job") return validJob(*obj);
  if (*op == "share") return validShare(*obj);
  return false;
}

}  // namespace qiv::wire

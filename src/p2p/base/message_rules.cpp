/*
 * Builds the refusal for message bodies past the limit; a body of exactly maxSize still passes, so
 * a limit of zero admits just empty ones.
 */
#include "p2p/base/message_rules.h"

namespace p2p {

Error MessageRules::tooLarge(size_t size) const {
  return Error(tooLargeId, std::string(name) + ": message of " + std::to_string(size) +
                               " bytes exceeds the limit of " + std::to_string(maxSize));
}

Status MessageRules::checkSize(size_t size) const {
  if (size > maxSize) return fail(tooLarge(size));
  return {};
}

}  // namespace p2p

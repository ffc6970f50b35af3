// Member look-up for request parameters: absent and present-but-null stay distinct.
#pragma once

#include <nlohmann/json.hpp>

namespace eventkit {

// The member `key` of `object`, or nullptr when `object` is not an object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace eventkit

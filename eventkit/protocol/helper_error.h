// The calendar helper's one reportable failure: its code reaches the parent.
#pragma once

#include <stdexcept>
#include <string>

namespace eventkit {

struct HelperError : std::runtime_error {
  explicit HelperError(std::string c) : std::runtime_error(c), code(std::move(c)) {}
  std::string code;
};

}  // namespace eventkit

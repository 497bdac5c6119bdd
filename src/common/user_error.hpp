// The one error type that carries a user's text: a helper at any depth throws it (or a kind of
// it, such as OsError) with the exact sentence the user sees, and the command boundary answers
// with that text. Anything else that escapes a handler is a fault of ours, reported as such.
#pragma once

#include <stdexcept>
#include <string>

namespace vellumly::common {

class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vellumly::common

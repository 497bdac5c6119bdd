// The one failure of every import command: a code for the front end to branch on and a sentence
// for the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace vellumly::convert {

struct ConvertError {
  std::string code;
  std::string message;

  // Always the catch-all code: the sentences the import commands raise themselves.
  static ConvertError failed(std::string message) { return {"ConversionFailed", std::move(message)}; }

  core::Json to_json() const;
  bool operator==(const ConvertError&) const = default;
};

// The record for a code; a code outside the seven known ones (case matters) becomes
// "ConversionFailed", worded with the detail when there is one.
ConvertError convert_error(std::string_view code, const std::optional<std::string>& detail = std::nullopt);

// Rejects the call with the error's JSON object.
[[noreturn]] void reject(const ConvertError& error);

}  // namespace vellumly::convert

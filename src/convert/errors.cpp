/*
 * Turns a short code into the pair of code and user sentence that an import command fails with,
 * and throws that pair as JSON, so a command ends at the point where it calls reject.
 */
#include "convert/errors.hpp"

#include <array>
#include <utility>

#include "convert/constants.hpp"

namespace vellumly::convert {

core::Json ConvertError::to_json() const {
  core::Json out = core::Json::object();
  out["code"] = code;
  out["message"] = message;
  return out;
}

ConvertError convert_error(std::string_view code, const std::optional<std::string>& detail) {
  // Built once, on the first call. The sentences are owned strings because one is put together at
  // run time: 314'572'800 / 1'048'576 gives "limit 300 MB".
  static const std::array<std::pair<std::string_view, std::string>, 7> known = {{
      {"Busy", "Another document is being converted. Cancel it first, then try again."},
      {"Timeout", "Conversion timed out. The document may be very large or complex."},
      {"Encrypted", "This document is password protected. Remove the protection and try again."},
      {"Cancelled", "Conversion cancelled."},
      {"EmptyResult",
       "No readable text found. This looks like a scanned document or image. Use an OCR tool to extract its text "
       "first, then import that."},
      {"InputTooLarge", "This document is too large to import (limit " + std::to_string(kMaxInputMegabytes) +
                            " MB). Try splitting it into smaller files."},
      {"UnsupportedFormat", "Vellumly cannot convert this file type yet."},
  }};
  for (const auto& [name, message] : known) {
    if (name == code) return {std::string(name), message};
  }
  // An empty detail counts as none, so the sentence never ends in a bare trailing space.
  if (detail && !detail->empty()) return ConvertError::failed("Could not convert this document. " + *detail);
  return ConvertError::failed("Something went wrong while converting this document.");
}

void reject(const ConvertError& error) { throw core::CommandError(error.to_json()); }

}  // namespace vellumly::convert

// Fuzz target for the strict JSON reader, which reads the first frame of a socket before any
// token is checked: any bytes end in a value or an Error, never a crash, a hang or unbounded
// recursion; and whatever it accepts, it accepts again as written back out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "fuzz/seeds.hpp"

namespace vellumly::fuzz {
std::vector<std::string> seeds() {
  return {R"({"kind":"hello","token":"0123456789abcdef","page":"p1"})",
          R"({"kind":"call","id":7,"cmd":"plugin:app|version","args":{"a":[1,-2.5e3,true,null,"\u00e9\ud83d\ude00"]}})",
          R"([[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]])",
          R"("\"\\\/\b\f\n\r\t")",
          "18446744073709551615",
          "-9223372036854775808",
          "1e400",
          " \t\r\n{} "};
}
}  // namespace vellumly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vellumly::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::Error&) {
    return 0;
  }
  try {
    (void)json::parse(value.to_json().dump());
  } catch (const json::Error&) {
    std::abort();  // accepted once, refused as written back
  }
  return 0;
}

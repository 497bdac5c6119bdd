/*
 * Turns the dispatcher's callback into a plain return value: the callback fulfils a promise and
 * the calling thread blocks on its future. call_command serialises its arguments and goes through
 * call_command_text, and expect_ok and expect_error add the check on the outcome's kind.
 * call_command_on_page takes the same steps itself because it also hands over a page.
 */
#include "support/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/commands.hpp"

namespace vellumly::testing {

core::Outcome call_command_text(core::App& app, std::string_view name, std::string_view args) {
  std::promise<core::Outcome> answer;
  auto future = answer.get_future();
  // The callback holds `answer` by reference, so this frame has to stay until the answer is in. A
  // second answer would make set_value throw, and a missing one would block get for good.
  const bool found = app::commands().dispatch(app, std::string(name), json::parse(args), nullptr,
                                              [&](core::Outcome o) { answer.set_value(std::move(o)); });
  // Returns before the wait, so an unknown name can't hang the test.
  if (!found) return core::Outcome::error(core::not_found_text(name));
  return future.get();
}

core::Outcome call_command_on_page(core::App& app, std::string_view name, const core::Json& args,
                                   std::shared_ptr<core::PageLink> page) {
  std::promise<core::Outcome> answer;
  auto future = answer.get_future();
  const bool found = app::commands().dispatch(app, std::string(name), json::parse(args.dump()), std::move(page),
                                              [&](core::Outcome o) { answer.set_value(std::move(o)); });
  if (!found) return core::Outcome::error(core::not_found_text(name));
  return future.get();
}

core::Outcome call_command(core::App& app, std::string_view name, const core::Json& args) {
  return call_command_text(app, name, args.dump());
}

core::Json expect_ok(core::App& app, std::string_view name, const core::Json& args) {
  core::Outcome o = call_command(app, name, args);
  // EXPECT and not ASSERT, as a function that returns a value can't use the fatal form. The test
  // goes on with the error's value.
  EXPECT_NE(o.kind, core::Outcome::Kind::Error) << name << " " << args.dump() << " -> " << o.value.dump();
  return o.value;
}

std::string expect_error(core::App& app, std::string_view name, const core::Json& args) {
  core::Outcome o = call_command(app, name, args);
  EXPECT_EQ(o.kind, core::Outcome::Kind::Error) << name << " " << args.dump() << " answered " << o.value.dump();
  return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
}

}  // namespace vellumly::testing

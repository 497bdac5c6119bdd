// Calling a command the way the page does: through the real command table and dispatcher, on
// the thread the command runs on, waiting for its one answer.
#pragma once

#include <string>
#include <string_view>

#include "core/app.hpp"

namespace vellumly::testing {

// A name that is not in the table answers the shell's not-found text.
core::Outcome call_command(core::App& app, std::string_view name, const core::Json& args = core::Json::object());
// `args` as JSON text, exactly as the page sends it.
core::Outcome call_command_text(core::App& app, std::string_view name, std::string_view args);

// As the page calls it: channel messages go to `page`.
core::Outcome call_command_on_page(core::App& app, std::string_view name, const core::Json& args,
                                   std::shared_ptr<core::PageLink> page);

// The answer of a command that must succeed (a test failure otherwise).
core::Json expect_ok(core::App& app, std::string_view name, const core::Json& args = core::Json::object());
// The failure text of a command that must fail (a test failure otherwise); an object failure
// value comes back as its JSON text.
std::string expect_error(core::App& app, std::string_view name, const core::Json& args = core::Json::object());

}  // namespace vellumly::testing

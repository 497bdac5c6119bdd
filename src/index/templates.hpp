// The user's prompt overrides per generation type and the user's own templates.
#pragma once

#include <optional>
#include <string>

#include "core/command.hpp"
#include "common/json.hpp"

namespace vellumly::index {

struct CustomTemplateInput {
  std::string id, name, description, icon, color, output, prompt;
  bool web = false;
};

// The first rule a template breaks, as the sentence the user sees; none when it may be saved.
std::optional<std::string> template_refusal(const CustomTemplateInput& tpl);

core::Reply list_template_overrides(core::Call& call);
core::Reply set_template_override(core::Call& call);
core::Reply delete_template_override(core::Call& call);
core::Reply list_custom_templates(core::Call& call);
core::Reply save_custom_template(core::Call& call);
core::Reply delete_custom_template(core::Call& call);

}  // namespace vellumly::index

template <>
struct vellumly::json::Record<vellumly::index::CustomTemplateInput> {
  using T = vellumly::index::CustomTemplateInput;
  static constexpr std::string_view name = "CustomTemplateInput";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("description", &T::description),
                      field("icon", &T::icon), field("color", &T::color), field("output", &T::output),
                      field("prompt", &T::prompt), field("web", &T::web));
};

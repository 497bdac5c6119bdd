/*
 * Hands a path to GIO's trash call and turns a failure into text, with unique_ptr deleters
 * releasing the GLib objects on each return.
 */
#include "platform/trash.hpp"

#include <gio/gio.h>

#include <memory>

namespace vellumly::platform {

namespace {
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
}  // namespace

std::optional<std::string> move_to_trash(const std::string& path) {
  std::unique_ptr<GFile, ObjectUnref> file(g_file_new_for_path(path.c_str()));
  GError* raw_error = nullptr;
  if (g_file_trash(file.get(), nullptr, &raw_error)) return std::nullopt;
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  // An empty error still has to give a text, because nullopt tells the caller of success.
  if (!error) return std::string("the Trash refused the item");
  return std::string(error->message);
}

}  // namespace vellumly::platform

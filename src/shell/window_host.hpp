// What only a native window can do for the page: file dialogs, zoom, coming to the front. The
// native door implements it; the browser door has none. Calls come from worker threads and
// block until the window's thread has done the work.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vellumly::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  bool save = false;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool directory = false;
  bool multiple = false;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The chosen path (a string, or an array of strings for `multiple`), null when cancelled.
  virtual json::Json run_dialog(const DialogRequest& request) = 0;
  virtual void set_zoom(double factor) = 0;
  // Brings the window forward unless it is minimised.
  virtual void focus() = 0;
};

// Reads the options of "plugin:dialog|open" / "plugin:dialog|save" ({options: {...}}).
DialogRequest dialog_request(const json::Value& args, bool save);

}  // namespace vellumly::shell

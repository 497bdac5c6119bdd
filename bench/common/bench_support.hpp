// Small pieces the C++ benchmarks share: medians, calling a command through the real
// dispatcher, and quoting for the peer's shell command.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/settings.hpp"
#include "core/app.hpp"

namespace vellumly::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Runs one command through the real dispatcher on its arguments as JSON text, read by the same
// parser as the door's, and returns its JSON answer; exits on a failure.
inline json::Json call_text(core::App& app, const std::string& name, const std::string& args) {
  std::promise<core::Outcome> p;
  auto f = p.get_future();
  app::commands().dispatch(app, name, json::parse(args), nullptr, [&](core::Outcome o) { p.set_value(std::move(o)); });
  core::Outcome o = f.get();
  if (o.kind == core::Outcome::Kind::Error) {
    std::cerr << name << " failed: " << o.value.dump() << "\n";
    std::exit(1);
  }
  return std::move(o.value);
}

inline json::Json call(core::App& app, const std::string& name, const json::Json& args) {
  return call_text(app, name, args.dump());
}

// Single quotes keep the shell from reading anything in the text.
inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace vellumly::bench

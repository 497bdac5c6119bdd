// What happens when the program ends: a running conversion is ended with the tools it started,
// engine servers are taken out of their slots, every engine process tree the program started is
// killed, then the servers are dropped.
#pragma once

namespace vellumly::core {
class App;
}  // namespace vellumly::core

namespace vellumly::app {

// Safe to run more than once (exit request, then exit): the second run finds nothing to do.
void on_exit(core::App& app);

}  // namespace vellumly::app

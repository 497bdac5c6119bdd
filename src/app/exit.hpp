// What happens when the program ends: engine servers are taken out of their slots, every engine
// process tree the program started is killed, then the servers are dropped.
#pragma once

namespace vellumly::app {

class App;

// Safe to run more than once (exit request, then exit): the second run finds nothing to do.
void on_exit(App& app);

}  // namespace vellumly::app

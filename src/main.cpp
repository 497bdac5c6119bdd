/*
 * Passes the arguments to app_run and exits with its result.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return vellumly::app::app_run(argc, argv); }

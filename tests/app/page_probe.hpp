#pragma once
// Test equipment for the program's process tests: the main window's page, watched from
// inside the test program. Once the page has loaded it listens to the program's events and
// prints, each on a line of standard output:
//   probe ready <the current deep links, JSON>
//   probe event <{"event":...,"payload":...}>
//   probe answer ok <JSON> | probe answer err <text>
// A line on standard input, ["command", {args}], is invoked from the page.
#include "app/setup.hpp"

namespace velmor::testing {

app::WindowMaker probed_window_maker();

}  // namespace velmor::testing

#pragma once
// Test equipment for the program's process tests: the main window's page, watched from
// inside the test program. Once the page has loaded it listens to the program's events and
// prints, each on a line of standard output:
//   probe ready <the current deep links, JSON>
//   probe event <{"event":...,"payload":...}>
//   probe answer ok <JSON> | probe answer err <text>
//   probe ran
//   probe ended                (the page's web process ended; printed after the window's
//                               own handling of it)
// A line on standard input, ["command", {args}], is invoked from the page; a line that is
// a JSON string is run in the page as the body of an async function ("probe ran" once it
// has returned). VELMOR_TEST_PROBE_AT_LOAD, when set, is a script run in every page loaded.
#include "app/setup.hpp"

namespace velmor::testing {

app::WindowMaker probed_window_maker();

}  // namespace velmor::testing

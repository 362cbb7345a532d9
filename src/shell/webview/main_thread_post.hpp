#pragma once
// Runs work on the GTK main thread: at once when called there, otherwise posted to the
// default main context. Never waits on the main thread.
#include <functional>

namespace velmor::shell::detail {

void run_on_main(std::function<void()> work);
bool on_main_thread();

}  // namespace velmor::shell::detail

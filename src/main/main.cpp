// The program's entry. It brings up what exists so far: the logger and the state store.
#include <cstdlib>
#include <string>

#include "log/log.hpp"
#include "log_forwarder/log_forwarder.hpp"
#include "store/state_store.hpp"

int main(int argc, char** argv) {
  (void)velmor::log_forwarder::init_logging();

  auto store = velmor::store::open_state_store();
  if (!store) {
    velmor::log::error("velmor", "[sync] failed to open state store: " + store.error());
    store = velmor::store::open_memory_store();
    if (!store) {
      velmor::log::error("velmor", "in-memory SQLite must always succeed");
      std::abort();
    }
  }
  auto links = (*store)->list_links();
  velmor::log::info("velmor", "state store ready: " +
                                  (links ? std::to_string(links->size()) + " linked game(s)" : links.error()));
  velmor::log::info("velmor", "no window yet: exiting");
  return 0;
}

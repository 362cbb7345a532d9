// Starts the crash client against the DSN and CA file it is given, logs a record with a
// credential-bearing URL, then lets an exception escape: from main itself, or from a
// thread of its own ("thread").
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash/crash.hpp"
#include "log/log.hpp"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::ifstream ca_file(argv[2]);
  std::string ca((std::istreambuf_iterator<char>(ca_file)), std::istreambuf_iterator<char>());
  auto guard = velmor::crash::init({.dsn = argv[1], .extra_ca_pem = ca});
  if (!guard) return 3;
  velmor::log::info("velmor::sync", "connecting to wss://probe:pw@sync.example/ws?token=probe-secret");
  const std::string where = argv[3];
  if (where == "thread") {
    std::thread t([] { throw std::runtime_error("probe failed on a thread"); });
    t.join();
  }
  throw std::runtime_error("probe failed in main");
}

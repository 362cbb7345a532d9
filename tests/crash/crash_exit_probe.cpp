// Starts the crash client against the DSN and CA file it is given, logs a record with a
// credential-bearing URL, then lets an exception escape: from main itself, or from a
// thread of its own ("thread"), or from main after a first report once its standard input
// ends ("after-a-report": the test ends it when that report has reached the service). A
// fifth argument sets the shutdown time-out in ms.
#include <chrono>
#include <cstdio>
#include <exception>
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
  velmor::crash::Options options{.dsn = argv[1], .extra_ca_pem = ca};
  if (argc > 4) options.shutdown_timeout = std::chrono::milliseconds(std::stoi(argv[4]));
  auto guard = velmor::crash::init(std::move(options));
  if (!guard) return 3;
  velmor::log::info("velmor::sync", "connecting to wss://probe:pw@sync.example/ws?token=probe-secret");
  const std::string where = argv[3];
  if (where == "thread") {
    std::thread t([] { throw std::runtime_error("probe failed on a thread"); });
    t.join();
  }
  if (where == "after-a-report") {
    velmor::crash::report_exception(std::make_exception_ptr(std::runtime_error("probe report before the exit")));
    while (std::getchar() != EOF) {
    }
  }
  throw std::runtime_error("probe failed in main");
}

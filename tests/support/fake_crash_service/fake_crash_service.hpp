#pragma once
// A stand-in for the crash-report service on 127.0.0.1 over TLS (a CA made at start-up):
// it takes envelopes at "/api/<project>/envelope/", keeps each one split into its items,
// and answers 200, or never answers at all when told to be silent.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::testing::fake {

struct Envelope {
  std::string raw;
  std::string path;
  std::optional<std::string> auth;          // the X-Sentry-Auth header
  std::optional<std::string> content_type;
  nlohmann::json header;                    // null when the first line is no JSON
  struct Item {
    nlohmann::json header;
    std::string payload;
  };
  std::vector<Item> items;
  bool well_formed = false;  // every line parsed and every item as long as it says

  // The payload of the first item of type "event", parsed; null when there is none.
  nlohmann::json event() const;
};

// Splits an envelope body; never throws.
Envelope parse_envelope(std::string body);

class FakeCrashService {
 public:
  struct Options {
    bool silent = false;  // read each request, never send an answer
    std::string project_id = "42";
    std::string public_key = "0123456789abcdef0123456789abcdef";
  };

  FakeCrashService();
  explicit FakeCrashService(Options options);
  ~FakeCrashService();
  FakeCrashService(const FakeCrashService&) = delete;
  FakeCrashService& operator=(const FakeCrashService&) = delete;

  // "https://<key>@127.0.0.1:<port>/<project>"
  std::string dsn() const;
  const std::string& ca_pem() const;

  std::vector<Envelope> envelopes() const;
  // True once at least `n` envelopes have arrived, waiting at most `timeout`.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmor::testing::fake

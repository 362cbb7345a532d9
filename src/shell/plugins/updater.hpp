#pragma once
// Self-update: ask the update endpoints whether a newer version exists, stream it into a
// temporary file beside the program file, and replace the program file only after the
// minisign signature held over the complete download. Any refusal (a URL that is not
// https, a file over the size cap, a short or failed download, a missing, malformed or
// wrong signature, a key id that does not match) leaves the program file byte-identical.
// The check sends nothing but the endpoint's own URL: no header beyond Host, no cookie.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/plugins/update_rules.hpp"

namespace velmor::shell::plugins {

struct UpdaterSettings {
  // Templates with "{{target}}", "{{arch}}" and "{{current_version}}", tried in order.
  std::vector<std::string> endpoints;
  // The minisign public key file as one line of standard base64.
  std::string pubkey;
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // The file an install replaces.
  std::filesystem::path program;
  // Plain http to 127.0.0.1: test builds only.
  bool allow_loopback_http = false;
  std::uint64_t max_bytes = std::uint64_t(512) << 20;
  net::HttpSettings http;
};

// What an endpoint offered.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};

// A download's progress: Started (with the length, when the server sent one), one
// Progress per piece, Finished.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<std::uint64_t> content_length;
  std::uint64_t chunk_length = 0;
};
using ProgressFn = std::function<void(const DownloadEvent&)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);
  ~Updater();

  const UpdaterSettings& settings() const { return settings_; }

  // The newer version an endpoint offers, or none (204, or a version not newer). The next
  // endpoint is tried on a network error or a non-2xx answer; the last one's error is the
  // answer when none answered.
  rt::Task<Result<std::optional<UpdateInfo>>> check(rt::Executor ex);

  // Streams `update.url` into a temporary file beside the program file and keeps it for
  // install(), in place of any download kept before; a failed download keeps nothing.
  // One download runs at a time: a second call meanwhile is refused and leaves the
  // running one alone. Refused when the program file is unknown.
  rt::Task<Status> download(rt::Executor ex, UpdateInfo update, ProgressFn progress);

  // Checks the kept download against `update.signature` and, only if it holds, moves it
  // over the program file (fsync, rename, fsync of the folder). Blocking file work.
  Status install(const UpdateInfo& update);

  // For the end of the program, where a running download may never finish: removes the
  // kept and the running download's files at once and refuses every download after.
  void shut_down();

 private:
  struct Download {
    std::string url;
    std::filesystem::path file;
  };
  struct Transfer;
  void discard_download();
  // An absolute path: the file an update replaces, and the folder its download goes to.
  bool program_known() const { return settings_.program.is_absolute(); }

  UpdaterSettings settings_;
  std::mutex mu_;
  std::optional<Download> downloaded_;
  bool downloading_ = false;
  bool shut_down_ = false;
  // The running download's file, removed with the updater if it never finishes.
  std::filesystem::path partial_;
};

// The JSON the page gets for an offered update.
nlohmann::json update_json(const UpdateInfo& update);

}  // namespace velmor::shell::plugins

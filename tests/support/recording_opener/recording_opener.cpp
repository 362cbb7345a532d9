/*
 * Installs a desktop entry for the recording program, plus a mimeapps.list naming it the default
 * for the given MIME types, and removes both on destruction. The log is read back as one argument
 * list per line. launches() reparses the whole log on each call, and wait_for_launches() polls it
 * every 10 ms.
 */
#include "recording_opener/recording_opener.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmor::testing {
namespace fs = std::filesystem;

namespace {

// Creates the parent folders first; the temporary file sits beside the target, so the rename stays
// within one folder.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Written aside and renamed: the desktop's file monitors must never read half a file.
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

// A desktop-entry Exec argument: quoted, with the characters the format reserves escaped.
std::string exec_arg(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // For example, a$b becomes "a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

RecordingOpener::RecordingOpener(fs::path data_home, fs::path config_home, fs::path log,
                                 std::vector<std::string> mime_types)
    : entry_(data_home / "applications" / kDesktopId), mimeapps_(config_home / "mimeapps.list"), log_(std::move(log)) {
  // Each type adds "type;" to the MimeType list and a "type=<desktop id>" line under Default
  // Applications; {"inode/directory"} gives MimeType=inode/directory;.
  std::string types, defaults;
  for (const std::string& t : mime_types) {
    types += t + ";";
    defaults += t + "=" + kDesktopId + "\n";
  }
  // %U passes the opened URLs after the log path; the program path and the log path are quoted so
  // that spaces in them survive.
  write_text(entry_, "[Desktop Entry]\nType=Application\nName=Recording opener\nNoDisplay=true\n"
                     "Exec=" + exec_arg(VELMOR_RECORDING_OPENER_PATH) + " " + exec_arg(log_.string()) + " %U\n"
                     "MimeType=" + types + "\n");
  write_text(mimeapps_, "[Default Applications]\n" + defaults);
}

RecordingOpener::~RecordingOpener() {
  // Errors are ignored so that a file already gone does not throw from the destructor.
  std::error_code ec;
  fs::remove(entry_, ec);
  fs::remove(mimeapps_, ec);
}

std::vector<std::vector<std::string>> RecordingOpener::launches() const {
  std::vector<std::vector<std::string>> out;
  // A log not yet written opens as a failed stream and yields no starts; each line is one start,
  // with its arguments separated by tabs.
  std::ifstream in(log_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::istringstream fields(line);
    std::string arg;
    while (std::getline(fields, arg, '\t')) args.push_back(arg);
    out.push_back(std::move(args));
  }
  return out;
}

bool RecordingOpener::wait_for_launches(size_t n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (launches().size() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velmor::testing

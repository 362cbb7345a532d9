// Start-up to the first paint of the fixture client: the program beside a bare WebKitGTK
// window loading the same page, alternating, on a display of the bench's own (Xvfb). The
// first paint is the first moment the page's light text shows on the screen. Then the
// resident memory of the idle program, its own process and with WebKit's processes.
//
//   startup_bench VELMOR BARE_WEBKIT PAGE_FILE [ROUNDS]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd = -1) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// True when some pixel of the screen is light in every channel: text of the page.
bool page_text_shows(Display* d) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* img = XGetImage(d, root, 0, 0, a.width, std::min(a.height, 200), AllPlanes, ZPixmap);
  if (!img) return false;
  bool found = false;
  for (int y = 0; y < img->height && !found; ++y)
    for (int x = 0; x < img->width && !found; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      found = std::min({r, g, b}) > 150;
    }
  XDestroyImage(img);
  return found;
}

std::optional<double> time_to_paint(Display* d, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, pid_t* keep = nullptr) {
  auto t0 = Clock::now();
  pid_t pid = spawn(args, env);
  if (pid < 0) return std::nullopt;
  std::optional<double> t;
  while (Clock::now() - t0 < std::chrono::seconds(60)) {
    if (page_text_shows(d)) {
      t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (keep && t) {
    *keep = pid;
    return t;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // The screen is dark again before the next round starts.
  while (page_text_shows(d)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return t;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(proc);
  }
  std::vector<pid_t> out;
  for (auto [pid, pp] : parent)
    for (pid_t up = pp; up > 1; up = parent.count(up) ? parent[up] : 0)
      if (up == root) {
        out.push_back(pid);
        break;
      }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: startup_bench VELMOR BARE_WEBKIT PAGE_FILE [ROUNDS]\n");
    return 2;
  }
  const std::string velmor = argv[1], bare = argv[2], page = argv[3];
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 10;

  int fds[2];
  if (pipe(fds) != 0) return 1;
  std::vector<std::string> base_env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("DISPLAY=", 0) != 0 && kv.rfind("HOME=", 0) != 0 && kv.rfind("XDG_", 0) != 0) base_env.push_back(kv);
  }
  pid_t xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                     base_env, fds[1]);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  if (xvfb < 0 || number.empty()) {
    std::fprintf(stderr, "startup_bench: Xvfb did not start\n");
    return 1;
  }
  const std::string display = ":" + number;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 1;

  char home_template[] = "/tmp/velmor-startup-XXXXXX";
  const std::string home = mkdtemp(home_template);
  std::vector<std::string> env = base_env;
  for (std::string kv : {"DISPLAY=" + display, "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                         "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
                         std::string("NO_AT_BRIDGE=1")})
    env.push_back(kv);

  std::vector<double> ours, baseline;
  for (int i = 0; i < rounds + 1; ++i) {
    auto a = time_to_paint(d, {velmor}, env);
    auto b = time_to_paint(d, {bare, "file://" + page}, env);
    if (!a || !b) {
      std::fprintf(stderr, "startup_bench: a window never showed the page\n");
      return 1;
    }
    if (i == 0) continue;  // the first round warms the caches of both
    ours.push_back(*a);
    baseline.push_back(*b);
  }
  const double m_ours = median(ours), m_base = median(baseline);
  std::printf("start-up to first paint (median of %d): velmor %.0f ms, bare WebKitGTK %.0f ms, ratio %.2f (goal <= 1.30)\n",
              rounds, m_ours, m_base, m_ours / m_base);

  pid_t idle = -1;
  if (time_to_paint(d, {velmor}, env, &idle)) {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // settled, not a timing
    long own = rss_kib(idle), all = own;
    for (pid_t p : descendants(idle)) all += rss_kib(p);
    std::printf("idle resident memory: velmor %.1f MiB, with WebKit's processes %.1f MiB\n", own / 1024.0,
                all / 1024.0);
    kill(idle, SIGTERM);
    waitpid(idle, nullptr, 0);
  }
  XCloseDisplay(d);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::system(("rm -rf '" + home + "'").c_str());
  return 0;
}

// Stands in for a file manager started by the desktop: appends its arguments, one line per
// start, tab-separated, to the log named by its first argument.
#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string line;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) line += '\t';
    line += argv[i];
  }
  line += '\n';
  int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  // One write per start, so that starts that overlap never mix their lines.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? 0 : 1;
}

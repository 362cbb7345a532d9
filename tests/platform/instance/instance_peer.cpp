// Test equipment: a later launch reduced to its socket. Connects to <socket>, sends one
// frame of <code> with <bytes>, and prints what came back:
//   "connect failed: <reason>" | "answers <n> <a1> ..."
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::cout << "connect failed: " << std::strerror(errno) << std::endl;
    return 0;
  }
  auto answers = velmor::platform::send_frames(
      fd, {{static_cast<std::uint32_t>(std::stoul(argv[2])), argv[3]}}, std::chrono::seconds(10));
  std::cout << "answers " << answers.size();
  for (auto a : answers) std::cout << ' ' << a;
  std::cout << std::endl;
  return 0;
}

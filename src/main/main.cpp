// The program's entry. For now it brings up what exists: the logger and the state store.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "velmor: nothing to run yet\n");
  return 0;
}

// Stands in for a package tool in tests: prints the name it was started under as one
// "name version" line, so a test can see argv[0] through the package list.
#include <cstdio>

int main(int argc, char** argv) {
  if (argc > 0) std::printf("argv0 %s\n", argv[0]);
  return 0;
}

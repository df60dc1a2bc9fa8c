// Writes the page's binding module to the path given, or to stdout.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/bindings/typescript_bindings.hpp"

int main(int argc, char** argv) {
  auto text = tools::bindings::typescript_bindings();
  if (argc < 2) {
    std::cout << text;
    return std::cout ? 0 : 1;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

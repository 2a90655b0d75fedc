#include <cstdio>

int main() {
  std::fputs("Zandrik Dazo: the window is not built yet.\n", stderr);
  return 101;
}

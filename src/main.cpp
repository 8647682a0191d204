#include <cstdio>

int main() {
  std::fputs("0.3.0\n", stdout);
  return 0;
}

#include <cstdio>
int main() {
  std::puts("ZelvraCheck - Zelvra Linevane");
  return 0;
}

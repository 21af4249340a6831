// A program that only waits, to be copied under the host's name.
#include <windows.h>

int main() {
  Sleep(120000);
  return 0;
}

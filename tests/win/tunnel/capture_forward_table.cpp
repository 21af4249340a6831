// Prints the raw bytes of GetIpForwardTable2(AF_INET) as hex, 16 bytes a line: the
// source of tests/fixtures/tunnel/forward_table_ipv4.hex (run it under Wine).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdio>

int main() {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR) return 1;
  const size_t size = 8 + table->NumEntries * sizeof(MIB_IPFORWARD_ROW2);
  const auto* bytes = reinterpret_cast<const unsigned char*>(table);
  for (size_t i = 0; i < size; ++i) std::printf("%02x%s", bytes[i], (i % 16 == 15 || i + 1 == size) ? "\n" : " ");
  FreeMibTable(table);
  return 0;
}

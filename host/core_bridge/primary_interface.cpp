/*
 * Picks the adapter that carries the outside route by elimination. PickPrimaryInterface skips
 * loopback adapters, adapters whose friendly name holds a virtual marker, and tunnel adapters. It
 * returns the index of the first remaining adapter that owns the local address.
 */
#include "host/core_bridge/primary_interface.h"

#include <array>

#include "common/text.h"
#include "common/tun_adapter_names.h"

namespace vexa::core_bridge {

bool IsVirtualAdapterName(std::wstring_view name) {
  // Matching is by substring after ASCII lowercasing, so "Hyper-V Virtual Ethernet" matches
  // through "hyper-v" and "virtual" wherever they appear in the name.
  const std::wstring lower = text::LowerAscii(name);
  static constexpr std::array<std::wstring_view, 9> kMarks{L"wsl",    L"docker", L"hyper-v", L"virtual", L"vmware",
                                                           L"switch", L"pseudo", L"tun",     L"tap"};
  for (auto mark : kMarks) {
    if (lower.find(mark) != std::wstring::npos) return true;
  }
  return false;
}

#ifndef VEXA_TUN_DEVICE_NAME
#define VEXA_TUN_DEVICE_NAME "Vexa"
#endif
const char* const kProductTunDeviceName = VEXA_TUN_DEVICE_NAME;

namespace {

// The name as bytes when it is all ASCII (the product's adapter names are).
std::optional<std::string> AsciiName(std::wstring_view name) {
  std::string ascii;
  for (wchar_t c : name) {
    // One non-ASCII character rules out the product-name check for the whole name; only the Wintun
    // description test is then left.
    if (static_cast<uint32_t>(c) > 0x7F) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  return ascii;
}

}  // namespace

bool IsTunnelAdapter(const std::optional<std::wstring>& friendly_name, const std::optional<std::wstring>& description) {
  if (friendly_name) {
    const std::optional<std::string> name = AsciiName(*friendly_name);
    if (name && IsTunDeviceName(*name, kProductTunDeviceName)) return true;
  }
  return description && text::LowerAscii(*description).find(L"wintun") != std::wstring::npos;
}

bool IsRoutableLocalAddress(uint32_t address) {
  if (address == 0 || address == 0x7F000001) return false;
  return (address & 0xFFFF0000) != 0xA9FE0000;
}

std::optional<uint32_t> PickPrimaryInterface(uint32_t local_address, const std::vector<AdapterSummary>& adapters) {
  if (!IsRoutableLocalAddress(local_address)) return std::nullopt;
  for (const auto& adapter : adapters) {
    // The skips come before address matching, so a local address owned only by a skipped adapter
    // yields nullopt rather than that adapter's index.
    if (adapter.interface_type == kSoftwareLoopbackType) continue;
    if (adapter.friendly_name && IsVirtualAdapterName(*adapter.friendly_name)) continue;
    if (IsTunnelAdapter(adapter.friendly_name, adapter.description)) continue;
    for (uint32_t a : adapter.ipv4_addresses) {
      if (a == local_address) return adapter.interface_index;
    }
  }
  return std::nullopt;
}

}  // namespace vexa::core_bridge

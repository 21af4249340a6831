// What the switch-off does with a profile's kept values, and how the values read.
#include "helper/supervision/kept_proxy.h"

#include <gtest/gtest.h>

namespace vexa::helper::supervision {
namespace {

// Server text and bare port text for the product's proxy at port 7897.
const ProxyIdentity kKeptAt7897{"127.0.0.1:7897", "7897"};

// Leaving an argument empty leaves that registry value absent. The enable flag is stored as a
// DWORD, and the other three as text values.
ProfileProxyValues Values(std::optional<uint32_t> enable, std::optional<std::string> server,
                          std::optional<std::string> proxy_override = std::nullopt,
                          std::optional<std::string> script = std::nullopt) {
  ProfileProxyValues v;
  if (enable) v.proxy_enable = DwordValue(*enable);
  if (server) v.proxy_server = TextValue(*server);
  if (proxy_override) v.proxy_override = TextValue(*proxy_override);
  if (script) v.auto_config_url = TextValue(*script);
  return v;
}

TEST(DecideKept, PutsBackWhileTheProductsProxyIsInForceOrTheOwnersIsBack) {
  // Holds the owner's values from before the switch-on (server, bypass list and script) beside the
  // server text the product wrote over them.
  const KeptProxyValues kept{Values(1, "proxy.corp:3128", "<local>", "http://wpad/p.pac"), "127.0.0.1:7897"};
  struct Case {
    const char* what;
    ProfileProxyValues now;
    std::vector<ProxyIdentity> ours;
    // Putting back happens when the current server is still the product's, whether it matches the
    // text written or an identity given, including inside a per-protocol list, or when the owner's
    // server and script are back. Turning the flag off, another server, the owner's server without
    // its script, or port 78970, which merely begins with 7897, all count as a change by the user.
    KeptOutcome outcome;
  } cases[] = {
      {"the product's proxy", Values(1, "127.0.0.1:7897", "localhost;127.*"), {kKeptAt7897}, KeptOutcome::kPutBack},
      {"the product's proxy at the port written, after a port change",
       Values(1, "127.0.0.1:7897"),
       {ProxyIdentity{"127.0.0.1:7899", "7899"}},
       KeptOutcome::kPutBack},
      {"the product's proxy in the per-protocol form",
       Values(1, "http=127.0.0.1:7897;https=[::1]:7897"),
       {kKeptAt7897},
       KeptOutcome::kPutBack},
      {"the owner's values again, bypass list still the product's",
       Values(1, "proxy.corp:3128", "localhost;127.*", "http://wpad/p.pac"),
       {kKeptAt7897},
       KeptOutcome::kPutBack},
      {"the product's server, switched off by the owner",
       Values(0, "127.0.0.1:7897"),
       {kKeptAt7897},
       KeptOutcome::kChangedByUser},
      {"another server", Values(1, "10.9.9.9:8080"), {kKeptAt7897}, KeptOutcome::kChangedByUser},
      {"the owner's server without the script",
       Values(1, "proxy.corp:3128"),
       {kKeptAt7897},
       KeptOutcome::kChangedByUser},
      {"a port that only starts like ours", Values(1, "127.0.0.1:78970"), {kKeptAt7897}, KeptOutcome::kChangedByUser},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideKept(kept, c.now, c.ours), c.outcome) << c.what;
}

TEST(ProfileProxyValues, ReadLikeWinInet) {
  ProfileProxyValues v = Values(1, "proxy:3128");
  EXPECT_EQ(ProxyEnableOf(v), 1u);
  EXPECT_EQ(ProxyServerOf(v), "proxy:3128");
  // These bytes hold the 64-bit value 0x100000002, which reads as 1. A REG_BINARY holding 1 reads
  // as 0, so only integer value types count.
  v.proxy_enable = RawValue{kRegQword, {2, 0, 0, 0, 1, 0, 0, 0}};  // above 32 bits
  EXPECT_EQ(ProxyEnableOf(v), 1u);
  v.proxy_enable = RawValue{3 /* REG_BINARY */, {1, 0, 0, 0}};
  EXPECT_EQ(ProxyEnableOf(v), 0u);
  // Text is read as UTF-16LE and stops at the first NUL, so the trailing 'x' is dropped. A
  // REG_MULTI_SZ value reads as empty text.
  v.proxy_server = RawValue{kRegExpandSz, {'a', 0, ':', 0, '1', 0, 0, 0, 'x', 0}};
  EXPECT_EQ(ProxyServerOf(v), "a:1");  // up to the first NUL
  v.proxy_server = RawValue{7 /* REG_MULTI_SZ */, {'a', 0, 0, 0}};
  EXPECT_EQ(ProxyServerOf(v), "");
  // Text is written as UTF-16LE with a closing NUL: é becomes E9 00, then 00 00.
  EXPECT_EQ(TextValue("é").bytes, (std::vector<uint8_t>{0xE9, 0, 0, 0}));
}

}  // namespace
}  // namespace vexa::helper::supervision

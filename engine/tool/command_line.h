#pragma once
// vexatun's option texts turned into the engine's typed settings (EngineConfig): the one
// place where those settings are read from text.
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "engine/socks5/proxy_target.h"

namespace vexa::engine {

// Parses "4096", "64k", "1m", "2M", "1g" into bytes; errors name the text.
vexa::Result<uint64_t> ParseByteSize(std::string_view text);

// The proxy of a "socks5://[user[:password]@]host:port" URL (ParseProxyUrl) with its host
// resolved to an address (the first the system gives for a name). A user name brings
// credentials, with an empty password when the URL gives none.
vexa::Result<ProxyTarget> ResolveProxyUrl(std::string_view url);

}  // namespace vexa::engine

#pragma once
// A plug-in's method channel over the C messenger: each call is decoded with the
// standard method codec and answered by the method of that name, or not implemented.
// Lives until its registrar (that is, the engine) is destroyed. UI thread only.
#include <functional>
#include <map>
#include <string>

#include <flutter/encodable_value.h>
#include <flutter_plugin_registrar.h>

namespace vexa::plugins {

using PluginMethod = std::function<flutter::EncodableValue(const flutter::EncodableValue& arguments)>;

void RegisterPluginChannel(FlutterDesktopPluginRegistrarRef registrar, const std::string& channel,
                           std::map<std::string, PluginMethod> methods);

}  // namespace vexa::plugins

#pragma once
// Registers the UI's four plug-ins with the engine, in a fixed order.
#include <flutter/flutter_engine.h>

namespace vexa::host {

void RegisterPlugins(flutter::FlutterEngine* engine);

}  // namespace vexa::host

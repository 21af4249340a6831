#pragma once
// What "uninstall" does for the profiles' proxies once the service is stopped: the same
// switch-off as the service's stop (kept values put back byte for byte, the product's
// proxy switched off where none were kept), for the case that the service was not
// running to do it, or a profile was not loaded when it did.
namespace vexa::helper::supervision {

void PutBackProxiesAtUninstall();

}  // namespace vexa::helper::supervision

// The proxy's listeners and its outward connections.
#pragma once

namespace velmor::proxy {

// Registers the HTTP proxy (and the services of its outward connections).
void proxy_register();

}  // namespace velmor::proxy

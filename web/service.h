// The web server's place in the suite: its listeners, HTTP and HTTPS.
#pragma once

namespace velmor::web {

// Registers the web server (web.sock.*) and its TLS twin (webs.sock.*).
void web_register();

}  // namespace velmor::web

// The "proxy" application of the page language: the proxy pages show the
// proxy's connections, its counters, the cache (searched, locked, removed)
// and the cache request queue, and add to it. Every value goes out through
// the renderer's escaping; nothing changes unless the user's group has
// proxy.dynamic.access and the request may change things (a POST with the
// user's form token from a page of this site).
#pragma once

#include <memory>
#include <string_view>

#include "web/lang/app.h"
#include "web/lang/page.h"

namespace velmor::web {

std::unique_ptr<Application> open_proxy_application(const PageRequest& request, std::string_view path);
// Registers "proxy" with the page language.
void proxy_pages_register();

}  // namespace velmor::web

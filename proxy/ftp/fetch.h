// ftp:// through the HTTP proxy: the suite plays the FTP client. A control
// connection logs in (the URL's user and password, else anonymous), walks
// to the directory one CWD at a time, and asks for the file in binary
// (RETR) or for the listing (LIST) over a passive data connection, which
// always goes to the control connection's server, whatever address the
// 227 reply names. A name that RETR refuses with 550 is tried as a
// directory. The data connection is linked to the browser's, so the file
// streams through with bounded memory; a listing becomes an HTML page line
// by line as it arrives. An anonymous file whose size the server told goes
// into the cache as it passes.
#pragma once

#include "core/connection.h"

namespace velmor::proxy {

struct ProxyRequest;

// Starts the fetch of `request` (an ftp URL) for the browser on `client`,
// which waits meanwhile; `cacheable`: the file may be kept in the cache.
// false when no connection could be started.
bool start_ftp_fetch(Connection& client, const ProxyRequest& request, bool cacheable);

}  // namespace velmor::proxy

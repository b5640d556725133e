// The operator's page as the API server serves it at /.
#pragma once

#include "host/http/Server.h"

namespace web {

// The lookup of the page's built-in files, for http::ServerOptions::page.
http::PageFn PageLookup();

}  // namespace web

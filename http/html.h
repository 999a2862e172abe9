// Text made safe to stand in an HTML page: the escape lives in core/, where
// the page renderer shares it.
#pragma once

#include "core/util.h"

namespace velmor::http {

using velmor::html_escape;

}  // namespace velmor::http

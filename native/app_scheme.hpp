// The page scheme zemlox://app/: the embedded pages, and the user's own
// files under /__file/<percent-encoded path> (the page interface's
// convertFileSrc), inside the file scope and with byte ranges for media.
// Every answer carries the pages' content security policy.
#pragma once

#include <webkit2/webkit2.h>

namespace zx::native {

// Registers the scheme on `context` as secure and CORS-enabled.
void register_app_scheme(WebKitWebContext* context);

}  // namespace zx::native

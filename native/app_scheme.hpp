// The page scheme zemlox://app/: the embedded pages, and the user's own
// files under /__file/<percent-encoded path> (the page interface's
// convertFileSrc), inside the file scope or chosen by the operator in the
// application's dialogs (by exact path), with byte ranges for media.
// Every answer carries the pages' content security policy.
#pragma once

#include <webkit2/webkit2.h>

namespace zx {
class App;
}

namespace zx::native {

// Registers the scheme on `context` as secure and CORS-enabled. `app` (its
// media allow-list) outlives the context. Requests are served on the main
// thread.
void register_app_scheme(WebKitWebContext* context, App& app);

}  // namespace zx::native

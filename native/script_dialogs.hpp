// Page alert(), confirm() and prompt() as the application's own dialogs:
// titled with the product name (not WebKit's "JavaScript - <page address>"),
// owned by the page's window, and registered on the dialog board like every
// other dialog, so end-to-end tests can see and answer them.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace zx {
class App;
}

namespace zx::native {

// Connects the view's "script-dialog" signal. `label` names the view's
// window (the dialog's parent). Main thread.
void attach_script_dialogs(WebKitWebView* view, App& app, const std::string& label);

}  // namespace zx::native

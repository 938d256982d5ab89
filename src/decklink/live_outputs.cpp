/*
 * Adds the output that live_output builds to the application's outputs.
 */
#include "decklink/live_outputs.hpp"

#include "core/app.hpp"
#include "decklink/fill_key.hpp"

namespace zx::decklink {

void register_outputs(App& app) { app.outputs().add(live_output(app)); }

}  // namespace zx::decklink

// The media pickers: native dialogs that choose an image, a media file, a
// video or a folder; the chosen place joins the media allow-list so that the
// pages may load from it through the local server.
#pragma once

#include "core/command.hpp"

namespace zx::cmd {

// Each answers the chosen path, or null when the operator cancels.
CommandResult select_image_file(App& app, const Args& args);
CommandResult select_media_file(App& app, const Args& args);
CommandResult select_video_file(App& app, const Args& args);
// A folder (the recording folder): the folder itself is allowed.
CommandResult select_save_path(App& app, const Args& args);

}  // namespace zx::cmd

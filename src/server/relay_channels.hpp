// The channels a /ws client may send on: the relay's one list of them
// (messages of the application itself are not limited to them). The pages'
// channel table (frontend-dist/shared/channels.js) marks the same names as
// writable by clients, and a test holds the two lists to each other: keep one
// quoted name per line.
#pragma once

#include <array>
#include <string_view>

namespace zx {

inline constexpr std::array<std::string_view, 13> kRelayClientChannels = {
    "media_channel",
    "video_channel_1",
    "sponsor_channel",
    "score_channel_34",
    "overlay_channel_8",
    "window_mgr_channel",
    "intro_data_channel",
    "baseball_pro_channel",
    "inning_score_channel",
    "zemlox_global_control",
    "baseball_basic_channel",
    "baseball_score_channel",
    "table_telop_channel",
};

}  // namespace zx

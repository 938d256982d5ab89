// Relay of page-channel messages: the message text, the cache of the last
// message per channel and kind, and the filter for messages from clients.
#pragma once

#include "common/broadcast.hpp"
#include "server/relay_channels.hpp"
#include "server/states.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

// Payload types relayed live but never kept for replay: a replayed copy
// would make a newly connected receiver reset or reload (and so reconnect
// and be replayed the same message again), or play a one-shot animation
// long after it happened.
inline constexpr std::array<std::string_view, 8> kUncachedRelayTypes = {
    "reset_all",        // football: the receiver reloads its page
    "goal_event",       // football: goal animation
    "trigger_sub",      // football: substitution panel
    "trigger_card",     // football: yellow / red card panel
    "trigger_intro",    // football: lineup intro
    "trigger_oneshot",  // football: one-shot player card in or out
    "oneShotProfileSwap",  // next profile line of the one-shot card
    "anim",             // baseball: strikeout / home-run animation
};

// Payload types that address one of several slots of a channel: each slot
// keeps its own latest message, so that a burst over many slots (all images
// cleared, both sponsor groups shown) reaches a late client whole. The
// members' values follow the type in the key (channel:type[:side]:slot…).
struct RelaySlotMembers {
  std::string_view type;
  std::array<const char*, 2> members;
};
inline constexpr std::array<RelaySlotMembers, 3> kRelaySlotMembers = {{
    {"updateSingle", {"index", nullptr}},       // media controller: one image slot
    {"updateMediaLayout", {"kind", "index"}},   // media controller: one image's or video's placement
    {"sponsor", {"grpId", nullptr}},            // sponsor display: group a or b
}};

// The payload type only the application may send (browsers stop for good).
inline constexpr std::string_view kShutdownType = "shutdown";

// {"channel":<channel as JSON string>,"payload":<payload verbatim>}
std::string relay_message_text(std::string_view channel, std::string_view payload);

// "hide", "hideAll", or ending in "Hide" or "-hide" (case-sensitive).
bool is_relay_hide_type(std::string_view type);
bool is_uncached_relay_type(std::string_view type);

// What a message does to the cache.
struct RelayCacheAction {
  enum Kind { Store, ClearChannel, Skip } kind = Store;
  std::string key;  // with Store
};
RelayCacheAction relay_cache_action(std::string_view channel, std::string_view payload);

// The cache key alone (channel[:type[:side][:slot…]][:o2]), as for a stored message.
std::string relay_cache_key(std::string_view channel, std::string_view payload);

// The text parses as a JSON object whose `channel` is one of the client
// channels and which has a `payload` member (null included). (A member
// given twice counts with its last value.)
bool is_valid_ws_relay_message(std::string_view text);

// is_valid_ws_relay_message, and the payload's type is not "shutdown".
// Reads the text once, building nothing of it (a client's message may be
// megabytes of picture data).
bool accept_client_relay_message(std::string_view text);

// The identity a post carries (`_from`, "<sender>:<sequence>"): the
// receivers apply each post once and never an older state of a sender over
// a newer one. The application's pages give their own posts theirs; a /ws
// client's posts get the identity of its connection from the relay, so that
// no client speaks for another sender or orders itself among another's posts.
inline constexpr std::string_view kRelayIdentityMember = "_from";

// The identities of one /ws connection: a sender name of its own (no other
// connection of this run or of an earlier one has it, and no page's window
// id looks like it) and one sequence over its posts.
class RelayClientIdentity {
 public:
  RelayClientIdentity();
  const std::string& sender() const { return sender_; }
  std::string next();  // sender + ":" + the next sequence

 private:
  std::string sender_;
  std::uint64_t seq_ = 0;
};

// A /ws client's message as the relay passes it on: in each payload that is
// an object, every member that names the identity (however its name is
// written) is dropped and "_from":<identity> put first; everything else
// stays byte for byte, a payload that is no object included. nullopt when
// the text is not the object that accept_client_relay_message admits.
std::optional<std::string> vouched_client_relay_message(std::string_view text, std::string_view identity);

// Updates the cache for the message and sends it to every /ws client
// (the body of ws_broadcast).
void relay_publish(WsStateCache& cache, BroadcastHub<RelayText>& hub, std::string_view channel,
                   std::string_view payload);

// Every cached message text, in the cache's order.
std::vector<RelayText> cached_relay_messages(const WsStateCache& cache);

}  // namespace zx

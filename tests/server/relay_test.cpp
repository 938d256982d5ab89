// The relay's message text, cache keys, hide rule, client filter, and the
// relay over real WebSocket connections.
#include "server/relay.hpp"
#include "server/clients.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <chrono>

#include <map>
#include <set>
#include <thread>

using namespace zx;
using namespace zx::test;

// The payload is pasted into the envelope as text and is neither parsed nor reformatted, so its
// spacing, 1.50 and 2e3 come out as they went in. Only the channel name is escaped.
TEST(Relay, MessageTextIsByteExactWithThePayloadVerbatim) {
  EXPECT_EQ(relay_message_text("score_channel_34", R"({ "b":1.50, "a" : [2e3] })"),
            R"({"channel":"score_channel_34","payload":{ "b":1.50, "a" : [2e3] }})");
  // A quote, a backslash, a newline and a control character in the channel name must be escaped,
  // or the name would break the JSON around it.
  EXPECT_EQ(relay_message_text("c\"h\\a\n\x01", "null"), "{\"channel\":\"c\\\"h\\\\a\\n\\u0001\",\"payload\":null}");
  EXPECT_EQ(relay_message_text("日本", "{not json"), "{\"channel\":\"日本\",\"payload\":{not json}");
  EXPECT_EQ(relay_message_text("", ""), R"({"channel":"","payload":})");
}

TEST(Relay, CacheKeys) {
  // A key is the channel, then the type, then what tells apart messages of that type, then o2 for
  // the second output. {"type":"t","side":"s","output":2} on C gives C:t:s:o2. The output counts
  // only when written as the integer 2, so 2.0, 2e0, "2" and 3 add nothing. A side that is no
  // string falls back to payload.side, while a top-level string wins over it. Text that is no JSON
  // object falls back to the bare channel.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"overlay_channel_8", R"({"type":"text-overlay","output":2})", "overlay_channel_8:text-overlay:o2"},
      {"score_channel_34", R"({"inning":3,"balls":1})", "score_channel_34"},
      {"score_channel_34", R"({"type":"sponsor","side":"home"})", "score_channel_34:sponsor:home"},
      {"C", R"({"type":"x","payload":{"side":"away"}})", "C:x:away"},
      {"C", R"({"type":"x","side":3})", "C:x"},
      {"C", R"({"type":"x","side":3,"payload":{"side":"in"}})", "C:x:in"},
      {"C", R"({"type":"x","side":"top","payload":{"side":"in"}})", "C:x:top"},
      {"C", R"({"type":"x","payload":"side"})", "C:x"},
      {"C", R"({"output":2.0,"type":"t"})", "C:t"},
      {"C", R"({"output":"2","type":"t"})", "C:t"},
      {"C", R"({"output":2e0,"type":"t"})", "C:t"},
      {"C", R"({"output":2})", "C:o2"},
      {"C", R"({"output":3,"type":"t"})", "C:t"},
      {"C", R"({"type":5})", "C"},
      {"C", R"({"type":"t","side":"s","output":2})", "C:t:s:o2"},
      {"C", R"(["type","x"])", "C"},
      {"C", R"("just text")", "C"},
      {"C", R"({"type":"x")", "C"},  // not valid JSON
      {"C", "", "C"},
      // one entry per image slot, per placed image or video, per sponsor group
      {"overlay_channel_8", R"({"type":"updateSingle","index":7,"active":false})", "overlay_channel_8:updateSingle:7"},
      {"overlay_channel_8", R"({"type":"updateSingle","index":7.5})", "overlay_channel_8:updateSingle"},
      {"overlay_channel_8", R"({"type":"updateSingle"})", "overlay_channel_8:updateSingle"},
      {"overlay_channel_8", R"({"type":"updateMediaLayout","kind":"video","index":3,"output":2})",
       "overlay_channel_8:updateMediaLayout:video:3:o2"},
      {"score_channel_34", R"({"type":"sponsor","action":"hide","grpId":"b"})", "score_channel_34:sponsor:b"},
      {"C", R"({"type":"other","index":7,"grpId":"a"})", "C:other"},
      // a page's post carries its identity (and a relayed copy the mark): the
      // key is the message's own, so every copy replaces the same entry
      {"score_channel_34", R"({"inning":3,"_from":"k3x9ab:17"})", "score_channel_34"},
      {"score_channel_34", R"({"type":"sponsor","grpId":"a","_from":"k3x9ab:18","_relayed":true})",
       "score_channel_34:sponsor:a"},
  };
  // The payload is printed on failure because several rows expect the same key.
  for (const auto& [ch, payload, key] : cases) EXPECT_EQ(relay_cache_key(ch, payload), key) << payload;
}

// Checks that messages for different slots or groups do not overwrite each other in the cache. If
// the index were left out of the key, the three clears would fold into one entry and a late client
// would keep showing two of the images.
TEST(Relay, ABurstOverImageSlotsReachesALateClientWhole) {
  WsStateCache cache;
  auto hub = BroadcastHub<RelayText>::create(16);
  // Each of these is stored under a key such as overlay_channel_8:updateSingle:14, which the clear
  // for the same slot must hit again to replace it.
  for (int i : {1, 14, 30})
    relay_publish(cache, *hub, "overlay_channel_8",
                  R"({"type":"updateSingle","index":)" + std::to_string(i) + R"(,"active":true})");
  // "Clear All Images": one message per active slot
  for (int i : {1, 14, 30})
    relay_publish(cache, *hub, "overlay_channel_8",
                  R"({"type":"updateSingle","index":)" + std::to_string(i) + R"(,"active":false})");
  // Both messages have the same channel and type, so only grpId keeps the second from replacing
  // the first.
  relay_publish(cache, *hub, "score_channel_34", R"({"type":"sponsor","action":"show","grpId":"a"})");
  relay_publish(cache, *hub, "score_channel_34", R"({"type":"sponsor","action":"show","grpId":"b"})");
  const auto replay = cached_relay_messages(cache);
  // A set is enough here, as the test asks which texts are replayed and not in what order.
  std::set<std::string> texts;
  for (const auto& m : replay) texts.insert(std::string(*m));
  for (int i : {1, 14, 30})
    EXPECT_TRUE(texts.count(R"({"channel":"overlay_channel_8","payload":{"type":"updateSingle","index":)" +
                            std::to_string(i) + R"(,"active":false}})"))
        << i;
  // Eight messages were published. The three clears replaced the three earlier slot messages,
  // which leaves three slots and two sponsor groups.
  EXPECT_EQ(replay.size(), 5u) << "no slot is replayed on air";
  EXPECT_TRUE(texts.count(R"({"channel":"score_channel_34","payload":{"type":"sponsor","action":"show","grpId":"a"}})"));
}

// The match is case-sensitive and looks at the end of the type. A final "Hide" or "-hide" counts,
// but a lower-case "hide" joined straight to other letters, as in "xhide", does not. "hideAll"
// counts, while "hideall" and "hide-all" do not.
TEST(Relay, HideTypes) {
  for (const char* t : {"hide", "hideAll", "Hide", "clearAndHide", "intro-hide", "-hide"})
    EXPECT_TRUE(is_relay_hide_type(t)) << t;
  for (const char* t : {"hidden", "hideall", "HIDE", "hide-all", "Hide ", "show", "", "xhide"})
    EXPECT_FALSE(is_relay_hide_type(t)) << t;
}

// A hide must drop the bare channel key and the keys that continue it with a colon. A plain prefix
// match would also wipe overlay_channel_80 and overlay_channel_8x, which belong to other channels.
TEST(Relay, HideClearsTheChannelAndOnlyTheChannel) {
  WsStateCache cache;
  auto hub = BroadcastHub<RelayText>::create(16);
  relay_publish(cache, *hub, "overlay_channel_8", R"({"type":"text-overlay","output":2})");
  relay_publish(cache, *hub, "overlay_channel_8", R"({"a":1})");
  relay_publish(cache, *hub, "overlay_channel_8", R"({"type":"logo","side":"home"})");
  relay_publish(cache, *hub, "overlay_channel_80", R"({"type":"text-overlay"})");
  relay_publish(cache, *hub, "overlay_channel_8x", R"({"type":"t"})");
  // Makes sure the five messages got five separate keys; otherwise the check after the hide could
  // pass without anything having been cleared.
  ASSERT_EQ(cache.entries.size(), 5u);

  // Subscribing only now means the first item received is the hide and not one of the five
  // messages before it.
  auto rx = hub->subscribe();
  relay_publish(cache, *hub, "overlay_channel_8", R"({"type":"hide"})");
  std::set<std::string> left;
  for (const auto& [k, v] : cache.entries) left.insert(k);
  EXPECT_EQ(left, (std::set<std::string>{"overlay_channel_80:text-overlay", "overlay_channel_8x:t"}));
  // The hide itself is relayed, not stored.
  auto r = rx->try_recv();
  // Must be an ASSERT, because the next line dereferences the item, which is there only for this
  // status.
  ASSERT_EQ(r.status, RecvStatus::Item);
  EXPECT_EQ(**r.item, R"({"channel":"overlay_channel_8","payload":{"type":"hide"}})");
}

// Neither payload has a type, so both use the bare channel as key and the second text takes the
// place of the first.
TEST(Relay, NewerMessageOfAKeyReplacesTheOlder) {
  WsStateCache cache;
  auto hub = BroadcastHub<RelayText>::create(16);
  relay_publish(cache, *hub, "score_channel_34", R"({"inning":1})");
  relay_publish(cache, *hub, "score_channel_34", R"({"inning":2})");
  // Stops here if the entry is missing, since at() below throws for an unknown key.
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(*cache.entries.at("score_channel_34"), R"({"channel":"score_channel_34","payload":{"inning":2}})");
}

TEST(Relay, ResetAndOneShotTypesAreRelayedButNeverReplayed) {
  // A replayed reset would reload a newly connected receiver, which then
  // reconnects and is replayed the reset again, for ever.
  for (std::string_view t : kUncachedRelayTypes) {
    // A fresh cache and hub for each type keep one type's result from hiding or causing a failure
    // in the next.
    WsStateCache cache;
    auto hub = BroadcastHub<RelayText>::create(16);
    // The subscription has to exist before the publish, as try_recv is then used to show that the
    // message was still sent live.
    auto rx = hub->subscribe();
    // The side is there to show that the type alone decides: with another type this payload would
    // be stored under a key ending in the type and ":home".
    const std::string payload = "{\"type\":\"" + std::string(t) + "\",\"side\":\"home\"}";
    relay_publish(cache, *hub, "zemlox_global_control", payload);
    EXPECT_TRUE(cache.entries.empty()) << t;
    EXPECT_EQ(rx->try_recv().status, RecvStatus::Item) << t;
  }
  // Ordinary state types must stay out of the uncached list, or a late client would miss the
  // current state.
  for (const char* t : {"update_score", "sync_timer", "update_team", "changeScene", "sponsor"})
    EXPECT_FALSE(is_uncached_relay_type(t)) << t;
}

// A client message must be one complete JSON object with an allowed channel, matched exactly, and
// a payload member. The payload may be null but not absent, and extra members do no harm.
TEST(Relay, ClientMessageFilter) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"channel":"media_channel","payload":null})", true},
      {R"({"channel":"table_telop_channel","payload":{"type":"x"},"extra":1})", true},
      {R"({ "payload" : 1 , "channel" : "zemlox_global_control" })", true},
      {R"({"channel":"webrtc_signal","payload":{}})", false},
      {R"({"channel":"baseball_layout_channel","payload":{}})", false},
      {R"({"channel":"media_channel"})", false},
      {R"({"channel":"MEDIA_CHANNEL","payload":1})", false},
      {R"({"channel":5,"payload":1})", false},
      {R"([{"channel":"media_channel","payload":1}])", false},
      {R"({"channel":"media_channel","payload":1)", false},
      {R"({"channel":"media_channel","payload":1} x)", false},
      {"", false},
      // A member given twice counts with its last value.
      {R"({"channel":"media_channel","channel":5,"payload":1})", false},
      {R"({"channel":5,"channel":"media_channel","payload":1})", true},
  };
  // For these texts both checks must agree; they part only over the shutdown messages further
  // down.
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(is_valid_ws_relay_message(text), ok) << text;
    EXPECT_EQ(accept_client_relay_message(text), ok) << text;
  }
  // Only the application may announce its shut-down.
  const char* shutdown = R"({"channel":"score_channel_34","payload":{"type":"shutdown"}})";
  // The shutdown message is well formed and on an allowed channel, so the general check passes it.
  // The stricter client check is what turns it away.
  EXPECT_TRUE(is_valid_ws_relay_message(shutdown));
  EXPECT_FALSE(accept_client_relay_message(shutdown));
  // The type must equal "shutdown" exactly; a longer word that starts with it is an ordinary
  // message.
  EXPECT_TRUE(accept_client_relay_message(R"({"channel":"score_channel_34","payload":{"type":"shutdowns"}})"));
  // Only the type directly in the payload counts, not one in a nested object.
  EXPECT_TRUE(accept_client_relay_message(R"({"channel":"score_channel_34","payload":{"x":{"type":"shutdown"}}})"));
  // With a repeated payload the last one decides, as for a JSON reader that keeps the last value.
  // Here the shutdown comes first and is overridden; in the next check it comes last and the
  // message is refused.
  EXPECT_TRUE(accept_client_relay_message(
      R"({"channel":"score_channel_34","payload":{"type":"shutdown"},"payload":{"type":"x"}})"));
  EXPECT_FALSE(accept_client_relay_message(
      R"({"channel":"score_channel_34","payload":[1],"payload":{"a":[],"type":"shutdown"}})"));
  // Runs over the real channel table, so a channel added there is covered without touching this
  // test.
  for (auto ch : kRelayClientChannels)
    EXPECT_TRUE(is_valid_ws_relay_message("{\"channel\":\"" + std::string(ch) + "\",\"payload\":0}")) << ch;
}

// A client's post carries the identity the relay gives it, whatever it
// wrote there; the rest of the text stays as the client wrote it.
TEST(Relay, AClientsPostCarriesTheIdentityTheRelayGivesIt) {
  // An identity is the connection's sender name, a colon and a running number: here the sender is
  // ws-5-1 and this is its first post.
  const std::string id = "ws-5-1:1";
  // The identity goes in as the first member of the payload and any _from already directly in it
  // is dropped. Deeper _from members and one beside the payload stay. Spacing within a member is
  // kept, but spacing between the payload's members is not: { "b" : 1.50, "a" : [2e3] } becomes
  // {"_from":"ws-5-1:1","b" : 1.50,"a" : [2e3]}.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"channel":"score_channel_34","payload":{"visScore":99,"_from":"k3x9ab:999999999999999"}})",
       R"({"channel":"score_channel_34","payload":{"_from":"ws-5-1:1","visScore":99}})"},
      // no identity: one is given; spacing and the order of the rest kept
      {R"({ "channel" : "media_channel", "payload" : { "b" : 1.50, "a" : [2e3, {"_from":"x:1"}] } , "x":1 })",
       R"({ "channel" : "media_channel", "payload" : {"_from":"ws-5-1:1","b" : 1.50,"a" : [2e3, {"_from":"x:1"}]} , "x":1 })"},
      {R"({"channel":"media_channel","payload":{}})", R"({"channel":"media_channel","payload":{"_from":"ws-5-1:1"}})"},
      {R"({"channel":"media_channel","payload":{ }})", R"({"channel":"media_channel","payload":{"_from":"ws-5-1:1"}})"},
      // the name however written, and given twice
      {R"({"channel":"media_channel","payload":{"\u005ffrom":"k:9","a":1,"_from":"k:10"}})",
       R"({"channel":"media_channel","payload":{"_from":"ws-5-1:1","a":1}})"},
      // a payload given twice: each one vouched for (the last one counts)
      {R"({"channel":"media_channel","payload":{"_from":"k:1"},"p\u0061yload":{"_from":"k:2"}})",
       R"({"channel":"media_channel","payload":{"_from":"ws-5-1:1"},"p\u0061yload":{"_from":"ws-5-1:1"}})"},
      // quotes, braces and backslashes inside strings
      {R"({"channel":"media_channel","payload":{"t":"}\"{\\","_from":"a:1","u":["]"]},"_from":"}"})",
       R"({"channel":"media_channel","payload":{"_from":"ws-5-1:1","t":"}\"{\\","u":["]"]},"_from":"}"})"},
      // a payload that is no object carries no identity and stays as it is
      {R"({"channel":"media_channel","payload":null,"_from":"k:1"})", R"({"channel":"media_channel","payload":null,"_from":"k:1"})"},
      {R"({"channel":"media_channel","payload":[{"_from":"k:1"}]})", R"({"channel":"media_channel","payload":[{"_from":"k:1"}]})"},
      {R"({"channel":"media_channel","payload":"{\"_from\":\"k:1\"}"})",
       R"({"channel":"media_channel","payload":"{\"_from\":\"k:1\"}"})"},
      {"\xEF\xBB\xBF {\"channel\":\"media_channel\",\"payload\":{\"_from\":\"k:1\"}}",
       "\xEF\xBB\xBF {\"channel\":\"media_channel\",\"payload\":{\"_from\":\"ws-5-1:1\"}}"},
  };
  for (const auto& [text, want] : cases) {
    // The rewriting is tested on accepted messages only, so each case must first pass the client
    // filter.
    ASSERT_TRUE(accept_client_relay_message(text)) << text;
    const auto got = vouched_client_relay_message(text, id);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want);
    // Read as the browsers read it: the payload is the client's, with the relay's identity.
    auto in = nlohmann::json::parse(text);
    // The byte comparison ties the output to the table; this second one, on parsed values, shows
    // that the table itself is right. Parsing keeps the last of repeated members and ignores
    // member order, so moving _from to the front makes no difference.
    const auto out = nlohmann::json::parse(*got);
    // Assigning here replaces the client's _from or adds a missing one. Payloads that are no
    // objects are left alone, as the relay must do too.
    if (in["payload"].is_object()) in["payload"]["_from"] = id;
    EXPECT_EQ(out, in) << text;
  }

  // Each identity object gets a sender name of its own. Its numbers start at 1 and go up with each
  // next(), while sender() stays the same.
  RelayClientIdentity a, b;
  EXPECT_NE(a.sender(), b.sender());
  EXPECT_EQ(a.next(), a.sender() + ":1");
  EXPECT_EQ(a.next(), a.sender() + ":2");
  EXPECT_TRUE(a.sender().starts_with("ws-")) << a.sender();
}

// ---------------------------------------------------------------- over /ws

TEST(RelaySocket, NewClientGetsTheCacheThenLiveMessagesInOrder) {
  ServerFixture f;
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"score_channel_34", R"({"inning":1})"},
      {"score_channel_34", R"({"inning":2})"},  // replaces the first
      {"score_channel_34", R"({"type":"sponsor","side":"home"})"},
      {"overlay_channel_8", R"({"type":"text-overlay","output":2})"},
      {"zemlox_global_control", R"({"type":"reset_all"})"},  // never replayed
  };
  // Sent before the client connects, so the client can learn of these messages only through the
  // cache.
  for (const auto& [ch, p] : sent) ASSERT_TRUE(f.t().call("ws_broadcast", {{"channel", ch}, {"payload", p}}).ok);

  WsClient c;
  ASSERT_EQ(c.open(f.port(), "/ws"), 101);
  std::multiset<std::string> replay;
  // Three replies are due from five messages: the second inning replaced the first, and the reset
  // is not stored.
  for (int i = 0; i < 3; ++i) {
    auto m = c.read();
    ASSERT_TRUE(m);
    replay.insert(*m);
  }
  // The order of the replay is not part of the check, hence the multisets.
  EXPECT_EQ(replay, (std::multiset<std::string>{
                        R"({"channel":"score_channel_34","payload":{"inning":2}})",
                        R"({"channel":"score_channel_34","payload":{"type":"sponsor","side":"home"}})",
                        R"({"channel":"overlay_channel_8","payload":{"type":"text-overlay","output":2}})"}));
  // These share one cache key, but a connected client must still get all five. The cache folds
  // messages for later clients only.
  for (int i = 0; i < 5; ++i) {
    const std::string p = "{\"n\":" + std::to_string(i) + "}";
    ASSERT_TRUE(f.t().call("ws_broadcast", {{"channel", "layout_channel"}, {"payload", p}}).ok);
  }
  // Reading n = 0 first also proves that no fourth cached message, such as the reset, was waiting.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(c.read(), "{\"channel\":\"layout_channel\",\"payload\":{\"n\":" + std::to_string(i) + "}}");
  }
}

TEST(RelaySocket, ClientMessagesAreFilteredAndRelayedUnchangedToEveryClientButNotCached) {
  ServerFixture f;
  WsClient a, b;
  ASSERT_EQ(a.open(f.port(), "/ws"), 101);
  ASSERT_EQ(b.open(f.port(), "/ws"), 101);
  // The next five messages must all be dropped without closing the connection: a channel clients
  // may not use, a missing payload, text that is no JSON, a shutdown, and a binary frame.
  ASSERT_TRUE(a.send_text(R"({"channel":"webrtc_signal","payload":{}})"));
  ASSERT_TRUE(a.send_text(R"({"channel":"media_channel"})"));
  ASSERT_TRUE(a.send_text("not json"));
  ASSERT_TRUE(a.send_text(R"({"channel":"score_channel_34","payload":{"type":"shutdown"}})"));
  ASSERT_TRUE(a.send_binary({'{', '}'}));
  // The null payload matters: it has no place for an identity, so the relay has nothing to insert
  // and the odd spacing can be compared byte for byte.
  const std::string valid = R"({ "channel" : "media_channel", "payload" : null, "x": [1, 2] })";
  ASSERT_TRUE(a.send_text(valid));
  // The first message either client sees is the valid one, byte for byte.
  EXPECT_EQ(a.read(), valid);
  // The message reaches the other client as well as its sender.
  EXPECT_EQ(b.read(), valid);

  WsClient late;
  ASSERT_EQ(late.open(f.port(), "/ws"), 101);
  // This message serves as a marker. Had the client's post been cached, the late client would have
  // read it first.
  ASSERT_TRUE(f.t().call("ws_broadcast", {{"channel", "c"}, {"payload", "1"}}).ok);
  EXPECT_EQ(late.read(), R"({"channel":"c","payload":1})");  // nothing replayed before it
}

TEST(RelaySocket, AClientsPostsCarryItsConnectionsIdentityAndTheApplicationsKeepTheirs) {
  ServerFixture f;
  // Published by the application before either client connects, so both get it from the cache with
  // its own identity untouched.
  ASSERT_TRUE(f.t().call("ws_broadcast", {{"channel", "score_channel_34"}, {"payload", R"({"visScore":1,"_from":"k3x9ab:12"})"}}).ok);
  WsClient a, b;
  ASSERT_EQ(a.open(f.port(), "/ws"), 101);
  ASSERT_EQ(b.open(f.port(), "/ws"), 101);
  const std::string replay = R"({"channel":"score_channel_34","payload":{"visScore":1,"_from":"k3x9ab:12"}})";
  // The replay must be read off first, or it would be taken for one of the posts counted below.
  EXPECT_EQ(a.read(), replay);
  EXPECT_EQ(b.read(), replay);

  // Gives "(none)" both when the read returned nothing and when the payload has no _from, so a
  // failed check shows a readable value.
  auto identity_of = [](const std::optional<std::string>& m) {
    if (!m) return std::string("(none)");
    return nlohmann::json::parse(*m)["payload"].value("_from", std::string("(none)"));
  };
  const std::string forged = R"({"channel":"score_channel_34","payload":{"visScore":99,"_from":"k3x9ab:999999999999999"}})";
  // Identical texts from two connections: after relaying, only the identity can tell them apart.
  ASSERT_TRUE(a.send_text(forged));
  ASSERT_TRUE(a.send_text(forged));
  ASSERT_TRUE(b.send_text(forged));
  // a's two posts in order, b's anywhere among them
  std::vector<std::string> seen_by_b;
  std::map<std::string, std::vector<std::string>> by_sender;
  for (int i = 0; i < 3; ++i) {
    seen_by_b.push_back(identity_of(b.read()));
    const std::string& id = seen_by_b.back();
    // The running number follows the last colon, so ws-5-1:2 splits into ws-5-1 and 2.
    const auto colon = id.rfind(':');
    // Without this check a missing colon would make colon + 1 wrap round to 0 and the whole text
    // would be taken as the number.
    ASSERT_NE(colon, std::string::npos) << id;
    EXPECT_TRUE(id.starts_with("ws-")) << id;
    by_sender[id.substr(0, colon)].push_back(id.substr(colon + 1));
  }
  ASSERT_EQ(by_sender.size(), 2u) << "each connection is a sender of its own";
  // The test does not know which sender name belongs to which client, so it compares the number
  // sequences alone: one connection posted once and the other twice, each counting from 1.
  std::multiset<std::vector<std::string>> sequences;
  for (const auto& [sender, seqs] : by_sender) sequences.insert(seqs);
  EXPECT_EQ(sequences, (std::multiset<std::vector<std::string>>{{"1"}, {"1", "2"}}));
  // Both clients must see the three posts in the same order, whichever order that was.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(identity_of(a.read()), seen_by_b[i]);

  // The application's own posts keep their identity end to end.
  ASSERT_TRUE(f.t().call("ws_broadcast", {{"channel", "score_channel_34"}, {"payload", R"({"visScore":2,"_from":"k3x9ab:13"})"}}).ok);
  EXPECT_EQ(a.read(), R"({"channel":"score_channel_34","payload":{"visScore":2,"_from":"k3x9ab:13"}})");
}

TEST(RelaySocket, ShutdownReachesConnectedClientsButIsNeverReplayed) {
  ServerFixture f;
  WsClient a;
  ASSERT_EQ(a.open(f.port(), "/ws"), 101);
  const std::string bye = R"({"channel":"score_channel_34","payload":{"type":"shutdown"}})";
  // Goes straight to the hub and not through relay_publish, so the cache is not touched.
  f.h().relay->send(make_relay_text(bye));  // as the shut-down step sends it
  EXPECT_EQ(a.read(), bye);
  WsClient late;
  ASSERT_EQ(late.open(f.port(), "/ws"), 101);
  // A marker again: a replayed shutdown would arrive before it.
  ASSERT_TRUE(f.t().call("ws_broadcast", {{"channel", "c"}, {"payload", "2"}}).ok);
  EXPECT_EQ(late.read(), R"({"channel":"c","payload":2})");
}

TEST(RelaySocket, ManyClientsEachGetEveryMessageInOrder) {
  ServerFixture f;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_EQ(clients.back()->open(f.port(), "/ws"), 101);
  }
  // All 200 messages go out before any client reads, so the server has to keep a backlog for each.
  // They share the key c, so a client that fell back on the cache would find only the newest.
  for (int i = 0; i < 200; ++i)
    relay_publish(*f.h().cache, *f.h().relay, "c", std::to_string(i));
  for (auto& c : clients)
    for (int i = 0; i < 200; ++i) ASSERT_EQ(c->read(), "{\"channel\":\"c\",\"payload\":" + std::to_string(i) + "}");
}

// Messages leave in the sending thread's own writes: two threads and a
// client sending at once, to clients that read meanwhile, must still give
// every client every message whole, each sender's in its order.
TEST(RelaySocket, SendersOnSeveralThreadsAtOnceKeepEachSendersOrderForEveryClient) {
  ServerFixture f;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_EQ(clients.back()->open(f.port(), "/ws"), 101);
  }
  WsClient sender;
  ASSERT_EQ(sender.open(f.port(), "/ws"), 101);
  constexpr int kEach = 300;
  // Every seventh message, from 0 on, carries the padding: 43 of the 300 from each thread. Long
  // and short messages are thus mixed in one stream.
  const std::string pad(3000, 'p');  // a few fill the socket's first write
  // The text is the tag, the number, then any padding, as in "a12" or "a14ppp...". The readers
  // rely on this layout.
  auto thread_sends = [&](const std::string& tag) {
    for (int i = 0; i < kEach; ++i)
      relay_publish(*f.h().cache, *f.h().relay, "c", "\"" + tag + std::to_string(i) + (i % 7 ? "" : pad) + "\"");
  };
  std::thread a(thread_sends, "a"), b(thread_sends, "b");
  for (int i = 0; i < kEach; ++i)
    ASSERT_TRUE(sender.send_text(R"({"channel":"media_channel","payload":")" + ("s" + std::to_string(i)) + "\"}"));
  std::vector<std::thread> readers;
  // One slot per reader, sized before the threads start. Each thread writes its own slot only, and
  // the main thread looks at them after the joins, so no lock is needed.
  std::vector<std::string> faults(clients.size());
  for (std::size_t k = 0; k < clients.size(); ++k) {
    // k is captured by value because the loop goes on changing it while the thread runs.
    readers.emplace_back([&, k] {
      // The number expected next for each tag; a tag not seen before starts at 0.
      std::map<char, int> next;
      // Two threads and one client send 300 messages each, so each reader expects 900.
      for (int n = 0; n < 3 * kEach; ++n) {
        const auto m = clients[k]->read();
        if (!m) {
          faults[k] = "ended after " + std::to_string(n);
          return;
        }
        const auto at = m->find(R"("payload":")");
        if (at == std::string::npos) {
          faults[k] = "unexpected " + m->substr(0, 80);
          return;
        }
        // The searched text is 11 characters long, so the tag sits at at + 11 and the digits begin
        // at at + 12. atoi stops at the closing quote or at the first p of the padding.
        const char tag = (*m)[at + 11];
        const int seq = std::atoi(m->c_str() + at + 12);
        // A lost, repeated or swapped message of one sender shows up here. How the senders'
        // messages interleave is left open.
        if (seq != next[tag]++) {
          faults[k] = std::string(1, tag) + std::to_string(seq) + " out of order";
          return;
        }
      }
    });
  }
  a.join();
  b.join();
  for (auto& r : readers) r.join();
  for (std::size_t k = 0; k < clients.size(); ++k) EXPECT_EQ(faults[k], "") << "client " << k;
}

TEST(RelaySocket, ABacklogOfEveryFrameLengthArrivesWholeAndInOrderWithAPingAnsweredInIt) {
  ServerFixture f;
  WsClient c;
  ASSERT_EQ(c.open(f.port(), "/ws"), 101);
  bool pong = false;
  // Beast calls this from inside a read on the stream, so pong changes on the test's own thread
  // and only while the client is reading.
  c.stream().control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pong = true;
  });
  // Message lengths on each side of the frame header's length forms, some
  // beyond what one write carries, between runs of small ones; all waiting
  // before the client reads.
  const std::string overhead = R"({"channel":"c","payload":""})";
  std::vector<std::string> want;
  // length is the size of the whole message, envelope included. The envelope takes 28 characters,
  // so 125 gives 97 fill characters. A length below 28 would make the unsigned subtraction wrap.
  auto publish = [&](std::size_t length, char fill) {
    const std::string payload = "\"" + std::string(length - overhead.size(), fill) + "\"";
    relay_publish(*f.h().cache, *f.h().relay, "c", payload);
    want.push_back("{\"channel\":\"c\",\"payload\":" + payload + "}");
  };
  char fill = 'a';
  // A WebSocket header holds lengths up to 125 directly, up to 65535 in two more bytes, and larger
  // ones in eight, hence the values around those limits.
  for (std::size_t length : {125u, 126u, 127u, 65535u, 65536u, 65537u, 70000u, 300000u, 40000u, 40000u}) {
    // Twenty small messages of 28 to 47 bytes go before each long one, making 210 messages in all.
    for (int i = 0; i < 20; ++i) publish(overhead.size() + i, fill);
    publish(length, fill);
    // A new letter for each round makes a message from the wrong round easy to spot.
    fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
  }
  // The ping is sent once the whole backlog has been published and before the client has read any
  // of it.
  ASSERT_TRUE([&] {
    beast::error_code ec;
    c.stream().ping("p", ec);
    return !ec;
  }());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(c.read(), want[i]) << "message " << i;
  // One more message after the backlog shows that the stream is still in step and nothing is left
  // over.
  relay_publish(*f.h().cache, *f.h().relay, "c", "1");
  EXPECT_EQ(c.read(), R"({"channel":"c","payload":1})");
  // The server reads the ping beside its writes, so on a busy machine the
  // pong may come after the backlog; it must come, between whole messages.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The pong is noticed only during a read, so each round publishes a message for the read to
  // return. The numbers start at 2 because 1 has just been used.
  for (int n = 2; !pong && std::chrono::steady_clock::now() < deadline; ++n) {
    relay_publish(*f.h().cache, *f.h().relay, "c", std::to_string(n));
    ASSERT_EQ(c.read(), R"({"channel":"c","payload":)" + std::to_string(n) + "}");
  }
  EXPECT_TRUE(pong);
}

TEST(RelayCommand, WsBroadcastChecksItsArguments) {
  TestApp t;
  // Both arguments are required, and the channel must be a string.
  EXPECT_FALSE(t.call("ws_broadcast", {{"channel", "c"}}).ok);
  EXPECT_FALSE(t.call("ws_broadcast", {{"channel", 1}, {"payload", "{}"}}).ok);
  auto r = t.call("ws_broadcast", {{"channel", "c"}, {"payload", "{}"}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  // The payload {} has no type, so the entry is stored under the channel name alone.
  EXPECT_EQ(t.handles().cache->entries.count("c"), 1u);
}

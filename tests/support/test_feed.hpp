// A receiver picture source (media/alpha_feed.hpp) the test feeds by hand.
#pragma once

#include "media/alpha_feed.hpp"

#include <functional>
#include <map>
#include <mutex>

namespace zx::test {

struct TestFeed : AlphaFeedSource {
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<AlphaChannel>> subs;
  std::uint64_t next = 1;
  int subscribes = 0;  // asked, whether it failed or not
  int unsubscribes = 0;
  bool fail = false;
  // Runs at the start of every subscribe, outside the lock (a test holds a
  // start there).
  std::function<void()> on_subscribe;

  Expected<AlphaFeed> subscribe() override {
    if (on_subscribe) on_subscribe();
    std::lock_guard<std::mutex> lock(mu);
    ++subscribes;
    if (fail) return Expected<AlphaFeed>::failure("receiver window not found");
    auto ch = make_channel<AlphaFramePtr>(kAlphaFeedCapacity);
    subs[next] = ch;
    return AlphaFeed{next++, ch};
  }
  void unsubscribe(std::uint64_t id) override {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = subs.find(id); it != subs.end()) {
      it->second->close();
      subs.erase(it);
      ++unsubscribes;
    }
  }
  void push(AlphaFramePtr f) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [id, ch] : subs) ch->send(f);
  }
  // As the receiver's capture hands pictures out: never waits, a subscriber
  // whose queue is full misses it.
  void offer(AlphaFramePtr f) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [id, ch] : subs) delivered += ch->try_send(f) == SendResult::Ok;
  }
  int delivered = 0;  // pictures offer() handed to a subscriber
  void end() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [id, ch] : subs) ch->close();
  }
  int live() {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(subs.size());
  }
};

}  // namespace zx::test

namespace zx::test {
// An opaque grey picture.
inline AlphaFramePtr picture_of(int w, int h) {
  auto f = std::make_shared<AlphaFrame>();
  f->pixels = std::make_shared<const PixelBuffer>(static_cast<std::size_t>(w) * h * 4, 0x80);
  f->width = static_cast<std::uint32_t>(w);
  f->height = static_cast<std::uint32_t>(h);
  return f;
}
}  // namespace zx::test

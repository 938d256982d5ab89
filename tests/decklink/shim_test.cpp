// The DeckLink shim's own logic against a fake driver.
#include "driver.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace zx::decklink_shim {
namespace {

// Counts every object the shim holds: all released again after each call.
int g_live = 0;
// The copy constructor counts as well, and with no move constructor declared a move goes through
// it too, so each destructor has a matching increment.
struct Counted {
  Counted() { ++g_live; }
  Counted(const Counted&) { ++g_live; }
  ~Counted() { --g_live; }
};

// The defaults describe a card that opens and accepts pushes; a test changes just the field whose
// failure it wants to see.
struct DevScript {
  std::optional<std::string> name = std::string("Card");
  bool attributes = true;
  std::optional<bool> external = true;  // nullopt: the flag cannot be read
  bool internal = false;
  bool output = true, keyer = true;
  bool enable_fails = false, keyer_fails = false;
  int row_bytes = -1;  // -1: width * 4
  bool frame_fails = false, write_fails = false, display_fails = false;
};

// What the hardware would remember. It belongs to the driver rather than to the device objects, so
// a test can still read it after the handle was closed.
struct Card {
  bool video_enabled = false, keyer_enabled = false;
  int level = 0, displayed = 0;
  std::vector<std::uint8_t> last;
};

struct FakeFrame : Frame, Counted {
  std::vector<std::uint8_t> bytes;
  bool fail;
  // Filled with 0xEE, so bytes the shim never wrote can be told from copied pixels.
  FakeFrame(std::size_t n, bool f) : bytes(n, 0xEE), fail(f) {}
  std::uint8_t* begin_write() override { return fail ? nullptr : bytes.data(); }
  void end_write() override {}
};

struct FakeOutput : Output, Counted {
  DevScript s;
  Card* card;
  FakeOutput(DevScript sc, Card* c) : s(std::move(sc)), card(c) {}
  bool enable_video_output(std::uint32_t, std::uint32_t) override {
    if (s.enable_fails) return false;
    card->video_enabled = true;
    return true;
  }
  void disable_video_output() override { card->video_enabled = false; }
  // Writes the scripted row length when there is one, which lets a test make rows longer than
  // width * 4.
  bool row_bytes(std::uint32_t, int width, int* out) override {
    *out = s.row_bytes < 0 ? width * 4 : s.row_bytes;
    return true;
  }
  std::unique_ptr<Frame> create_frame(int, int height, int rb, std::uint32_t) override {
    if (s.frame_fails) return nullptr;
    return std::make_unique<FakeFrame>(static_cast<std::size_t>(rb) * height, s.write_fails);
  }
  bool display_sync(Frame& f) override {
    // The cast holds because create_frame makes nothing but FakeFrame objects. The picture is
    // stored before the result is decided, so a failing display still leaves its bytes here.
    card->last = static_cast<FakeFrame&>(f).bytes;
    ++card->displayed;
    return !s.display_fails;
  }
};

struct FakeKeyer : Keyer, Counted {
  DevScript s;
  Card* card;
  FakeKeyer(DevScript sc, Card* c) : s(std::move(sc)), card(c) {}
  bool enable_external() override {
    if (s.keyer_fails) return false;
    card->keyer_enabled = true;
    return true;
  }
  void set_level(std::uint8_t l) override { card->level = l; }
  void disable() override { card->keyer_enabled = false; }
};

struct FakeAttrs : Attributes, Counted {
  DevScript s;
  explicit FakeAttrs(DevScript sc) : s(std::move(sc)) {}
  bool display_name(std::string* out) override {
    if (!s.name) return false;
    *out = *s.name;
    return true;
  }
  // Only the external flag can be unreadable. Any other id is answered with the internal flag.
  bool flag(std::uint32_t id, bool* out) override {
    if (id == kAttrExternalKeying) {
      if (!s.external) return false;
      *out = *s.external;
      return true;
    }
    *out = s.internal;
    return true;
  }
};

struct FakeDevice : Device, Counted {
  DevScript s;
  Card* card;
  FakeDevice(DevScript sc, Card* c) : s(std::move(sc)), card(c) {}
  std::unique_ptr<Attributes> attributes() override {
    return s.attributes ? std::make_unique<FakeAttrs>(s) : nullptr;
  }
  std::unique_ptr<Output> output() override { return s.output ? std::make_unique<FakeOutput>(s, card) : nullptr; }
  std::unique_ptr<Keyer> keyer() override { return s.keyer ? std::make_unique<FakeKeyer>(s, card) : nullptr; }
};

struct FakeDriver : Driver {
  std::vector<DevScript> devices;
  // Devices keep raw pointers into this vector, so it must not be replaced or resized while a
  // handle is open. Its size also limits a script to eight devices.
  std::vector<Card> cards = std::vector<Card>(8);
  bool missing = false;
  struct It : Iterator, Counted {
    FakeDriver* d;
    std::size_t i = 0;
    explicit It(FakeDriver* drv) : d(drv) {}
    std::unique_ptr<Device> next() override {
      if (i >= d->devices.size()) return nullptr;
      auto dev = std::make_unique<FakeDevice>(d->devices[i], &d->cards[i]);
      ++i;
      return dev;
    }
  };
  std::unique_ptr<Iterator> create_iterator() override { return missing ? nullptr : std::make_unique<It>(this); }
};

// Copies the text before handing the buffer back, because the shim's own free function has to
// release it.
std::string list() {
  char* s = decklink_list_devices_json();
  std::string out = s;
  decklink_free_string(s);
  return out;
}

struct ShimTest : ::testing::Test {
  std::shared_ptr<FakeDriver> drv = std::make_shared<FakeDriver>();
  void SetUp() override {
    // Starts from zero, so objects left over by a failed test do not spoil the counts of the next
    // one.
    g_live = 0;
    set_driver(drv);
  }
  void TearDown() override { set_driver(nullptr); }
};

TEST_F(ShimTest, DeviceListEscapesNamesAndReadsFlags) {
  DevScript a;
  a.name = std::string("Duo \"A\"\n\x01\\\t\r\xC3\xA9");
  a.internal = true;
  DevScript b;
  b.attributes = false;
  DevScript c;
  c.external = std::nullopt;  // unreadable flag: false
  drv->devices = {a, b, c};
  EXPECT_EQ(list(),
            "[{\"name\":\"Duo \\\"A\\\"\\n\\u0001\\\\\\t\\r\xC3\xA9\",\"supportsExternalKeying\":true,"
            "\"supportsInternalKeying\":true},"
            "{\"name\":\"(unknown)\",\"supportsExternalKeying\":false,\"supportsInternalKeying\":false},"
            "{\"name\":\"Card\",\"supportsExternalKeying\":false,\"supportsInternalKeying\":false}]");
  // Parsing the text gives back the original name, which shows the escapes are valid JSON and not
  // merely as expected.
  EXPECT_EQ(nlohmann::json::parse(list())[0]["name"], "Duo \"A\"\n\x01\\\t\r\xC3\xA9");
  EXPECT_EQ(g_live, 0);
  drv->missing = true;
  // Without an iterator the list is empty rather than null.
  EXPECT_EQ(list(), "[]");
  decklink_free_string(nullptr);
}

// Each row breaks one step of the open. Whatever was acquired before that step has to be released,
// which g_live shows for the objects and the card for its video output.
TEST_F(ShimTest, OpenFailsAtEachStepAndReleasesEverything) {
  struct Row {
    const char* what;
    std::function<void(DevScript&)> script;
  } rows[] = {
      {"no attributes", [](DevScript& s) { s.attributes = false; }},
      {"flag unreadable", [](DevScript& s) { s.external = std::nullopt; }},
      {"no external keying", [](DevScript& s) { s.external = false; }},
      {"no output", [](DevScript& s) { s.output = false; }},
      {"no keyer", [](DevScript& s) { s.keyer = false; }},
      {"mode refused", [](DevScript& s) { s.enable_fails = true; }},
      {"keyer refused", [](DevScript& s) { s.keyer_fails = true; }},
  };
  for (const auto& r : rows) {
    DevScript s;
    r.script(s);
    drv->devices = {s};
    // Fresh cards, so an output left enabled by one row cannot show up in the next. No handle is
    // open here that could point into the old ones.
    drv->cards = std::vector<Card>(8);
    EXPECT_EQ(decklink_open_fill_key_output(0, 0x48703235), nullptr) << r.what;
    EXPECT_EQ(g_live, 0) << r.what;
    // Matters most for the refused keyer: an open that enabled video before that step has to
    // disable it again.
    EXPECT_FALSE(drv->cards[0].video_enabled) << r.what;  // the card's output is left disabled
  }
  drv->devices = {DevScript{}};
  EXPECT_EQ(decklink_open_fill_key_output(1, 0), nullptr);   // index == count
  EXPECT_EQ(decklink_open_fill_key_output(-1, 0), nullptr);  // negative
  EXPECT_EQ(g_live, 0);
  drv->missing = true;
  EXPECT_EQ(decklink_open_fill_key_output(0, 0), nullptr);
  decklink_close_output(nullptr);
}

TEST_F(ShimTest, OpenPushAndClose) {
  DevScript s;
  // Two pixels take 8 bytes and 8 more are padding, so a row is 16 bytes long and the 2 by 2 frame
  // 32.
  s.row_bytes = 4 * 2 + 8;  // padded rows
  drv->devices = {DevScript{}, s};
  void* h = decklink_open_fill_key_output(1, 0x48703235);
  ASSERT_NE(h, nullptr);
  Card& card = drv->cards[1];
  EXPECT_TRUE(card.video_enabled);
  EXPECT_TRUE(card.keyer_enabled);
  EXPECT_EQ(card.level, 255);
  const std::uint8_t px[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(decklink_push_frame(h, px, 2, 2));
  ASSERT_EQ(card.last.size(), 32u);
  EXPECT_EQ(0, std::memcmp(card.last.data(), px, 8));
  // The second source row starts at byte 8 but lands at byte 16, so rows must be copied one by one
  // with the card's row length.
  EXPECT_EQ(0, std::memcmp(card.last.data() + 16, px + 8, 8));
  EXPECT_EQ(card.last[8], 0xEE);  // padding untouched
  EXPECT_FALSE(decklink_push_frame(h, nullptr, 2, 2));
  EXPECT_FALSE(decklink_push_frame(nullptr, px, 2, 2));
  decklink_close_output(h);
  // The card outlives the handle, so its switches can be read after the close.
  EXPECT_FALSE(card.video_enabled);
  EXPECT_FALSE(card.keyer_enabled);
  EXPECT_EQ(g_live, 0);
}

TEST_F(ShimTest, FailedPushesLeaveTheOutputRunning) {
  // One pass for each step of a push that can fail: creating the frame, getting its memory and
  // displaying it.
  for (int step = 0; step < 3; ++step) {
    DevScript s;
    s.frame_fails = step == 0;
    s.write_fails = step == 1;
    s.display_fails = step == 2;
    drv->devices = {s};
    void* h = decklink_open_fill_key_output(0, 0);
    ASSERT_NE(h, nullptr);
    const std::uint8_t px[4] = {1, 2, 3, 4};
    EXPECT_FALSE(decklink_push_frame(h, px, 1, 1)) << step;
    // A failed push is reported but does not shut the output, and the handle still closes normally
    // with nothing left alive.
    EXPECT_TRUE(drv->cards[0].video_enabled) << step;
    decklink_close_output(h);
    EXPECT_EQ(g_live, 0) << step;
  }
}

}  // namespace
}  // namespace zx::decklink_shim

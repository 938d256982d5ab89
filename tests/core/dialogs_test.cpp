#include "core/dialogs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zx {
namespace {

// How the oldest open dialog is answered: by a label among its buttons, by
// index, or not at all when the label is none of its buttons.
TEST(DialogBoard, AnswersByLabelOrIndexAndRefusesALabelThatIsNoButton) {
  struct Case {
    std::optional<std::string> label;
    int index;
    bool answered;
    int button;
  };
  const std::vector<Case> cases = {
      {"Quit", -1, true, 0},
      {"Cancel", -1, true, 1},
      {std::nullopt, 1, true, 1},
      {std::nullopt, -1, true, -1},
      {"Confirm Quit", 0, false, -2},  // no such button: the dialog stays open
  };
  for (const auto& c : cases) {
    DialogBoard board;
    int got = -2;
    DialogRequest req{"Confirm Quit", "Are you sure?", "warning", {"Quit", "Cancel"}};
    board.open(req, [&got](int b, std::optional<std::string>) { got = b; });
    EXPECT_EQ(board.answer(c.label, c.index, std::nullopt), c.answered) << c.label.value_or("(index)");
    EXPECT_EQ(got, c.button) << c.label.value_or("(index)");
    if (!c.answered) {
      // Still open: a right answer reaches it.
      EXPECT_TRUE(board.answer(std::string("Cancel"), -1, std::nullopt));
      EXPECT_EQ(got, 1);
    }
    EXPECT_FALSE(board.answer(std::nullopt, 0, std::nullopt)) << "nothing left open";
  }
}

}  // namespace
}  // namespace zx

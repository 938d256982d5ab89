// The doors' context: what the modules give takes effect in the
// application's orders, not in the order the doors happened to run, and a
// contribution without its place is caught at start-up.
#include "core/module.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <typeindex>

using namespace zx;

namespace {
struct First {};
struct Second {
  int made_with = 0;
};
struct Third {};

CommandResult nothing(App&, const Args&) { return CommandResult::Ok(); }
}  // namespace

TEST(ModuleContext, StatesAreMadeAtRegistrationInTheGivenOrder) {
  int made = 0;
  ModuleContext ctx;
  // Two "doors" giving their states in an order of their own.
  ctx.add_state<Third>();
  ctx.add_state<Second>([&made] {
    ++made;
    auto s = std::make_shared<Second>();
    s->made_with = 7;
    return s;
  });
  ctx.add_state<First>();
  EXPECT_EQ(made, 0);  // a door only records

  StateRegistry r;
  ctx.register_states(r, {typeid(First), typeid(Second), typeid(Third)});
  EXPECT_EQ(made, 1);
  EXPECT_EQ(r.order(), (std::vector<std::type_index>{typeid(First), typeid(Second), typeid(Third)}));
  EXPECT_EQ(r.get<Second>()->made_with, 7);
}

TEST(ModuleContext, RowsKeepTheDoorOrder) {
  ModuleContext ctx;
  ctx.add_rows({rows::on_main("b_first", {}, nothing), rows::on_main("b_second", {}, nothing)});
  ctx.add_rows({rows::on_task("a_third", {}, nothing)});
  auto rows = ctx.take_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "b_first");
  EXPECT_EQ(rows[1].name, "b_second");
  EXPECT_EQ(rows[2].name, "a_third");
  EXPECT_TRUE(ctx.take_rows().empty());
}

TEST(ModuleContextDeathTest, AStateOutOfPlaceIsFatal) {
  EXPECT_DEATH(
      {
        ModuleContext ctx;
        ctx.add_state<First>();
        ctx.add_state<Third>();
        StateRegistry r;
        ctx.register_states(r, {typeid(First)});
      },
      "state has no place in the start-up order");
  EXPECT_DEATH(
      {
        ModuleContext ctx;
        ctx.add_state<First>();
        StateRegistry r;
        ctx.register_states(r, {typeid(First), typeid(Second)});
      },
      "state given by no module");
  EXPECT_DEATH(
      {
        ModuleContext ctx;
        ctx.add_state<First>();
        ctx.add_state<First>();
        StateRegistry r;
        ctx.register_states(r, {typeid(First)});
      },
      "state given twice");
}

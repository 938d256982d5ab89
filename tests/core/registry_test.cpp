/*
 * Checks that a StateRegistry ends the process on a second add of one type or a get of an absent
 * one, while find answers null for it.
 */
#include "core/registry.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace zx;

namespace {
struct SomeState {};
}  // namespace

struct Unregistered {};

TEST(StateRegistryDeathTest, DuplicateRegistrationIsFatal) {
  EXPECT_DEATH(
      {
        StateRegistry r;
        r.add(std::make_shared<SomeState>());
        r.add(std::make_shared<SomeState>());
      },
      "registered twice");
}

TEST(StateRegistryDeathTest, LookupOfAnUnregisteredTypeIsFatal) {
  StateRegistry r;
  EXPECT_EQ(r.find<Unregistered>(), nullptr);
  EXPECT_DEATH(r.get<Unregistered>(), "never registered");
}

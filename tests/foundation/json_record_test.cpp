#include <gtest/gtest.h>

#include "support/json_record.hpp"

TEST(JsonRecord, Placeholder) {
  SUCCEED();
}

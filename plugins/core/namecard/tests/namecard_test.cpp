/*
 * Loads the staged namecard library, finds its init by name and calls it twice on the same
 * pointer.
 */
#include <Poco/SharedLibrary.h>
#include <gtest/gtest.h>

#include "vorn/namecard.h"

namespace {

TEST(Namecard, InitFillsThePlaceAndReleasesWhatItHeld) {
  Poco::SharedLibrary lib(std::string(VORN_STAGE_DIR) + "/namecard.so");
  auto init = reinterpret_cast<namecard_init_fn>(lib.getSymbol("init"));
  std::wstring path = L"/vorn/namecard.so";
  CNamecardPtr place;
  init(&path, &place);
  ASSERT_TRUE(place);
  std::weak_ptr<CNamecard> first = place;
  EXPECT_TRUE(place->init());
  EXPECT_FALSE(place->get_product_name().empty());

  init(&path, &place);
  // The second call replaced the pointer's object and no other owner was left, so the weak pointer
  // has expired.
  EXPECT_TRUE(first.expired());
  ASSERT_TRUE(place);
  EXPECT_EQ(place->get_product_name(), "VORN Web Tamper Protection");
}

}  // namespace

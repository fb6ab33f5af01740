#include "shell/url/url.hpp"

#include <gtest/gtest.h>

TEST(Url, Placeholder) { EXPECT_TRUE(url::parse("https://a.b/").has_value()); }

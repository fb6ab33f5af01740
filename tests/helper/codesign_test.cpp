// Code signatures and the peer requirement the helper installs.
#include "support.hpp"

namespace {

using namespace helper_test;
using host::codesign::Requirement;

class Signatures : public HostRoot {};

TEST_F(Signatures, RequirementAdmitsOnlyTheApplicationOfTheTeam) {
  const fs::path source = KELVO_CLIENT_EXE;
  struct Case {
    const char* name;
    std::optional<std::string> identifier;
    std::string signer;
    bool admitted;
  } cases[] = {
      {"app", "com.kelvoaudio.tesk", "application", true},
      {"unsigned", std::nullopt, "application", false},
      {"other-team", "com.kelvoaudio.tesk", "other-application", false},
      {"other-id", "com.kelvoaudio.tesk.other", "application", false},
  };
  auto requirement = Requirement::parse("identifier \"com.kelvoaudio.tesk\" and anchor apple generic and "
                                        "certificate leaf[subject.OU] = \"" + TEAM + "\"");
  ASSERT_TRUE(requirement.has_value()) << requirement.error();
  for (const auto& c : cases) {
    const fs::path exe = root_ / c.name / "client";
    place_program(source, exe, c.identifier, c.signer);
    auto info = host::codesign::signing_information(exe);
    EXPECT_EQ(info && requirement->satisfied_by(*info), c.admitted) << c.name;
  }
  // A program changed after signing no longer matches its signature.
  const fs::path app = root_ / "app/client";
  std::ofstream(app, std::ios::app) << "x";
  EXPECT_FALSE(host::codesign::signing_information(app).has_value());
  // Without the trusted anchor nothing satisfies "anchor apple generic".
  place_program(source, app, "com.kelvoaudio.tesk");
  fs::remove(root_ / "System/Library/Keychains/anchors.pem");
  auto untrusted = host::codesign::signing_information(app);
  ASSERT_TRUE(untrusted.has_value());
  EXPECT_EQ(untrusted->team_identifier, TEAM);
  EXPECT_FALSE(requirement->satisfied_by(*untrusted));
}

TEST(Requirement, RefusesTextOutsideTheLanguage) {
  for (const char* text : {"", "identifier \"x\" or anchor apple", "identifier x", "identifier \"x\" and",
                           "certificate leaf[subject.CN] = \"T\"", "identifier \"unterminated"})
    EXPECT_FALSE(Requirement::parse(text).has_value()) << text;
  EXPECT_TRUE(Requirement::parse("anchor apple generic").has_value());
}

}  // namespace

#include "run/options.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "gtest/gtest.h"
#include "run/run_state.h"
#include "run/scan.h"
#include "run/switches.h"
#include "support/harness.h"

namespace pako::run {
namespace {

struct env_case {
  const char* name;  // of the test case
  const char* value;
  bool prompt, move, wipe, harder;
  int32_t seconds;
  const char* output;  // warnings, in order
};

// What PAKOCMD values switch on, and what they warn about.
const env_case kEnvCases[] = {
    {"empty", "", false, false, false, false, 15, ""},
    {"only_white_space", " \t\n\v\f\r", false, false, false, false, 15, ""},
    {"PMW_run_together", "PMW", true, true, true, false, 15, ""},
    {"slashes_run_together", "/P/M/W", true, true, true, false, 15, ""},
    {"PMW_apart", "P M W", true, true, true, false, 15, ""},
    {"lower_case_warned", "pmw", false, false, false, false, 15,
     "p character in the environment ignored.\n"
     "m character in the environment ignored.\n"
     "w character in the environment ignored.\n"},
    {"P_and_H_30", "/P /H 30", true, false, false, true, 30, ""},
    {"H30", "H30", false, false, false, true, 30, ""},
    {"H_blank_30", "H 30", false, false, false, true, 30, ""},
    {"slash_H30", "/H30", false, false, false, true, 30, ""},
    {"H_two_blanks_30", "H  30", false, false, false, true, 30,
     "3 character in the environment ignored.\n"
     "0 character in the environment ignored.\n"},
    {"HP_run_together", "HP", false, false, false, true, 15, ""},
    {"H_blank_P", "H P", false, false, false, true, 15, ""},
    {"H30P_blank_M", "H30P M", false, true, false, true, 30, ""},
    {"H_minus_5", "H-5", false, false, false, true, -5, ""},
    {"H_alone", "H", false, false, false, true, 15, ""},
    {"other_bytes_warned", "x\xe9", false, false, false, false, 15,
     "x character in the environment ignored.\n"
     "\xe9 character in the environment ignored.\n"},
    // A control byte is never echoed raw: C0, DEL and C1 show as '?'.
    {"control_bytes_shown_escaped", "\x1b\x7f\x9b", false, false, false, false, 15,
     "? character in the environment ignored.\n"
     "? character in the environment ignored.\n"
     "? character in the environment ignored.\n"},
    {"H_too_large_then_P", "H99999999999 P", true, false, false, true, 15, ""},
    {"H_largest", "H2147483647", false, false, false, true, 2147483647, ""},
    {"H_below_smallest", "H-2147483649", false, false, false, true, 15, ""},
};

class EnvOptions : public testing::TestWithParam<env_case> {};

TEST_P(EnvOptions, SwitchesAndWarnings) {
  const env_case& c = GetParam();
  run_state run;
  const base::settings& settings = run.settings;
  setenv("PAKOCMD", c.value, 1);
  testing::internal::CaptureStdout();
  parse_env_options(run);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PAKOCMD");
  EXPECT_EQ(out, c.output);
  EXPECT_EQ(settings.opt_prompt, c.prompt);
  EXPECT_EQ(settings.opt_move, c.move);
  EXPECT_EQ(settings.opt_wipe, c.wipe);
  EXPECT_EQ(settings.opt_harder, c.harder);
  EXPECT_EQ(settings.harder_seconds, c.seconds);
  EXPECT_EQ(base::log_handle(), -1);
}

INSTANTIATE_TEST_SUITE_P(Values, EnvOptions, testing::ValuesIn(kEnvCases),
                         [](const testing::TestParamInfo<env_case>& i) {
                           return std::string(i.param.name);
                         });

TEST(EnvOptions, UnsetChangesNothing) {
  run_state run;
  unsetenv("PAKOCMD");
  parse_env_options(run);
  EXPECT_FALSE(run.settings.opt_prompt || run.settings.opt_harder);
}

// V switches verification on wherever the other letters stand.
TEST(EnvOptions, VerifyLetter) {
  for (auto [value, on] : {std::pair{"V", true}, {"/P/V", true}, {"H V", false}, {"v", false}}) {
    run_state run;
    setenv("PAKOCMD", value, 1);
    testing::internal::CaptureStdout();
    parse_env_options(run);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.settings.opt_verify, on) << value;
  }
  unsetenv("PAKOCMD");
}

TEST(EnvOptions, LogNameIsOneWordAndOpensAtOnce) {
  test::temp_dir dir;
  std::string log = dir.at("run.log");
  test::write_file(log, "old contents");
  run_state run;
  setenv("PAKOCMD", ("L " + log + " P").c_str(), 1);
  parse_env_options(run);
  unsetenv("PAKOCMD");
  ASSERT_GE(base::log_handle(), 0);
  EXPECT_STREQ(run.settings.log_name, log.c_str());
  EXPECT_STREQ(base::log_name(), log.c_str());
  EXPECT_TRUE(run.settings.opt_prompt);
  EXPECT_EQ(test::read_file(log), "");  // emptied at once
  base::log_close();
}

TEST(EnvOptionsDeath, UnopenableLogEndsTheRun) {
  for (const char* value : {"L", "P L", "L/nonexistent/dir/x.log"}) {
    run_state run;
    setenv("PAKOCMD", value, 1);
    EXPECT_EXIT(parse_env_options(run), testing::ExitedWithCode(2), "") << value;
  }
  unsetenv("PAKOCMD");
}

// Every switch of the table is one switch: PAKOCMD takes its letter, the
// command line "/" and the letter in either case, and both set the same.
TEST(Switches, BothSourcesReadEachSwitchAlike) {
  struct {
    char letter;
    bool base::settings::*flag;
  } flags[] = {{'P', &base::settings::opt_prompt}, {'M', &base::settings::opt_move},
               {'W', &base::settings::opt_wipe},   {'N', &base::settings::opt_list},
               {'V', &base::settings::opt_verify}, {'H', &base::settings::opt_harder}};
  for (const auto& f : flags) {
    SCOPED_TRACE(f.letter);
    ASSERT_NE(find_switch(f.letter), nullptr);
    EXPECT_EQ(find_switch(static_cast<char>(f.letter - 'A' + 'a')), nullptr);
    run_state from_env;
    std::string value = std::string(1, f.letter) + " 30";
    setenv("PAKOCMD", value.c_str(), 1);
    testing::internal::CaptureStdout();
    parse_env_options(from_env);
    std::string env_out = testing::internal::GetCapturedStdout();
    unsetenv("PAKOCMD");

    run_state from_args;
    std::string sw = std::string("/") + static_cast<char>(f.letter - 'A' + 'a');
    std::vector<std::string> args = {"pako", sw, "30", "A:"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    load_file_info(from_args, static_cast<int>(argv.size()), argv.data());
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(from_env.settings.*f.flag);
    EXPECT_TRUE(from_args.settings.*f.flag);
    const bool seconds = find_switch(f.letter)->value == switch_info::SECONDS;
    EXPECT_EQ(from_env.settings.harder_seconds, seconds ? 30 : 15);
    EXPECT_EQ(from_args.settings.harder_seconds, seconds ? 30 : 15);
    // In PAKOCMD a switch's value is its own; other words are letters.
    EXPECT_EQ(env_out, seconds ? "" : "3 character in the environment ignored.\n"
                                      "0 character in the environment ignored.\n");
  }
}

TEST(Scan, IntLikeFormattedInput) {
  struct {
    const char* text;
    scan_result result;
    int32_t value;
  } cases[] = {
      {"30", SCAN_OK, 30},         {"  \t-7x", SCAN_OK, -7},
      {"+12", SCAN_OK, 12},        {"2147483647", SCAN_OK, INT32_MAX},
      {"-2147483648", SCAN_OK, INT32_MIN},
      {"2147483648", SCAN_RANGE, 0}, {"-99999999999999999999", SCAN_RANGE, 0},
      {"", SCAN_NONE, 0},          {"-", SCAN_NONE, 0},
      {"a1", SCAN_NONE, 0},        {" ", SCAN_NONE, 0},
  };
  for (auto& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(scan_int(c.text, &v), c.result) << c.text;
    if (c.result == SCAN_OK) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace pako::run

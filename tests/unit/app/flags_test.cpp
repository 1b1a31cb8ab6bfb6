#include "app/flags.h"

#include <gtest/gtest.h>

namespace quorvane::app {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string error;
  std::string nick;
  std::int64_t port;
  bool interactive;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  FlagSet f("quorvane");
  auto* nick = f.String("nick", "anon", "nickname");
  auto* port = f.Int("listenport", 54545, "P2P listen port (0 = random)");
  auto* i = f.Bool("i", false, "interactive mode");
  auto r = f.parse(args);
  return {r.outcome, r.error, *nick, *port, *i, f.rest()};
}

TEST(Flags, AcceptsTheUsualSyntax) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    std::string nick;
    std::int64_t port;
    bool i;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "anon", 54545, false, {}},
      {{"-nick", "bob", "-listenport=0", "-i"}, "bob", 0, true, {}},
      {{"--nick=al=ice", "--listenport", "0x10"}, "al=ice", 16, false, {}},
      {{"-i=false", "-listenport", "-5"}, "anon", -5, false, {}},
      {{"-i=1", "extra", "-nick", "x"}, "anon", 54545, true, {"extra", "-nick", "x"}},
      {{"-nick", "x", "--", "-i"}, "x", 54545, false, {"-i"}},
      {{"-", "-i"}, "anon", 54545, false, {"-", "-i"}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_EQ(p.outcome, O::Parsed) << p.error;
    EXPECT_EQ(p.nick, c.nick);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.interactive, c.i);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(Flags, ReportsHelpAndErrors) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string error;
  };
  const Case cases[] = {
      {{"-h"}, O::Help, ""},
      {{"--help"}, O::Help, ""},
      {{"-nope"}, O::Error, "flag provided but not defined: -nope"},
      {{"-listenport", "abc"}, O::Error, "invalid value \"abc\" for flag -listenport: parse error"},
      {{"-listenport=99999999999999999999"}, O::Error,
       "invalid value \"99999999999999999999\" for flag -listenport: value out of range"},
      {{"-i=maybe"}, O::Error, "invalid boolean value \"maybe\" for -i: parse error"},
      {{"-nick"}, O::Error, "flag needs an argument: -nick"},
      {{"---i"}, O::Error, "bad flag syntax: ---i"},
      {{"-=x"}, O::Error, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(Flags, UsageListsFlagsByNameWithDefaults) {
  FlagSet f("quorvane");
  f.String("nick", "anon", "nickname");
  f.Int("listenport", 54545, "P2P listen port (0 = random)");
  f.String("datadir", "", "base data directory (default: executable directory)");
  f.Bool("i", false, "interactive mode");
  f.Bool("bnode", false, "run as bootnode (handles blockchain domain registration)");
  f.Int("proxy", 0, "zero default");
  EXPECT_EQ(f.usage(),
            "Usage of quorvane:\n"
            "  -bnode\n    \trun as bootnode (handles blockchain domain registration)\n"
            "  -datadir string\n    \tbase data directory (default: executable directory)\n"
            "  -i\tinteractive mode\n"
            "  -listenport int\n    \tP2P listen port (0 = random) (default 54545)\n"
            "  -nick string\n    \tnickname (default \"anon\")\n"
            "  -proxy int\n    \tzero default\n");
}

}  // namespace
}  // namespace quorvane::app

/*
 * Tests of `Filter`. `parse` reads comma-separated directives, each a bare level or target=level,
 * and yields either the directives or the text of the first bad one. `enabled` picks the directive
 * that governs a target and compares levels against it. `max_level` reports the most verbose level
 * any directive enables. `from_setting` turns a setting value into a filter, falling back to info,
 * and writes a coloured warning to the given `FILE` when a directive asks for a level the build's
 * static cap removes.
 */
#include "logger/filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kbase/env.h"

namespace {

using klog::Filter;
using klog::Level;

// Empty items between commas are skipped, level names ignore case, whitespace around items and
// around '=' is dropped, and "off" counts as a level. Parsing stops at the first bad directive, so
// in "info,foo=loud,bar=zzz" only "foo=loud" is reported, and it is reported as written.
TEST(FilterParse, AcceptsTheGrammarAndNamesTheFirstBadDirective) {
  struct Case {
    const char* spec;
    std::optional<std::size_t> directives;  // nullopt: must fail
    const char* bad = "";
  };
  const Case cases[] = {
      {"", 0},
      {",,", 0},
      {"info", 1},
      {"INFO", 1},
      {"wArN", 1},
      {"off", 1},
      {",,warn,,", 1},
      {"foo=debug", 1},
      {"kavo_embedder_lib::namespace=TRACE", 1},
      {" warn , foo = debug ", 2},
      {"warn,foo=debug,bar::baz=off", 3},
      {"verbose", std::nullopt, "verbose"},
      {"warn,bar", std::nullopt, "bar"},
      {"=info", std::nullopt, "=info"},
      {"foo=", std::nullopt, "foo="},
      {"foo=bar=info", std::nullopt, "foo=bar=info"},
      {"info,foo=loud,bar=zzz", std::nullopt, "foo=loud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const auto parsed = Filter::parse(c.spec);
    if (c.directives) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->directives().size(), *c.directives);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.bad);
    }
  }
}

// A directive matches when its target equals the event's target or is a prefix of it followed by
// "::". Among matches the longest target decides. Example: with "foo=warn,foo::bar=trace" and
// target "foo::bar::baz", both match, "foo::bar" is longer, so Trace passes. For "foo::other" only
// "foo" matches, so Info fails against warn. Unmatched targets use the bare-level directive.
TEST(FilterMatch, LongestMatchingTargetWinsThenTheDefault) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {"", Level::Error, "any", false},
      {"warn", Level::Info, "x", false},
      {"warn", Level::Warn, "x", true},
      {"warn", Level::Error, "", true},
      {"off", Level::Error, "x", false},
      {"foo=debug", Level::Debug, "foo", true},
      {"foo=debug", Level::Debug, "foo::bar", true},
      {"foo=debug", Level::Error, "foobar", false},  // a prefix only counts before "::"
      {"foo=debug", Level::Error, "foo:bar", false},
      {"foo=debug", Level::Error, "bar", false},  // no default: unmatched targets pass nothing
      {"info,foo=off", Level::Error, "foo::x", false},
      {"info,foo=off", Level::Info, "other", true},
      {"foo=warn,foo::bar=trace", Level::Trace, "foo::bar::baz", true},
      {"foo::bar=trace,foo=warn", Level::Trace, "foo::bar", true},  // order does not matter
      {"foo=warn,foo::bar=trace", Level::Info, "foo::other", false},
      {"error,info", Level::Info, "x", true},             // the later default holds
      {"foo=info,foo=error", Level::Info, "foo", false},  // so does the later duplicate
      {"log=debug", Level::Debug, "log", true},
      {"log=debug", Level::Debug, "logger", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.spec << " / " << klog::level_name(c.level) << " / " << c.target);
    const auto filter = Filter::parse(c.spec);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes);
  }
}

// Directives set to "off" enable nothing, so an all-off or empty filter gives `nullopt`. With
// warn, debug and error present, Debug is the most verbose.
TEST(FilterMatch, MaxLevelIsTheMostVerboseOfAnyDirective) {
  EXPECT_EQ(Filter::parse("warn,foo=debug,bar=error")->max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("error")->max_level(), Level::Error);
  EXPECT_EQ(Filter::parse("off,foo=off")->max_level(), std::nullopt);
  EXPECT_EQ(Filter::parse("")->max_level(), std::nullopt);
}

// Fixture that captures the warning `from_setting` writes, by handing it a tmpfile in place of a
// real stream.
class FilterFromEnv : public testing::Test {
 protected:
  // The filter of the variable set to `value` (nullptr: unset), and the warning written
  // while it was made.
  std::pair<Filter, std::string> make(const char* value) {
    // After writing, the stream's position is the text's length, so the text is read back from the
    // start into a buffer of that size.
    std::FILE* warnings = std::tmpfile();
    auto filter = Filter::from_setting(kbase::EnvValue::from_raw(value).utf8(), warnings);
    std::string text(static_cast<std::size_t>(std::ftell(warnings)), '\0');
    std::rewind(warnings);
    text.resize(std::fread(text.data(), 1, text.size(), warnings));
    std::fclose(warnings);
    return {std::move(filter), text};
  }
};

// The warning's fixed heading, looked for as a substring because the warning holds more lines.
constexpr const char* kHeading = "some trace filter directives would enable traces that are disabled statically";
// The build's level cap, as the warning names it.
const std::string kStaticMaxNote =
    fmt::format("the static max level is `{}`", klog::level_filter_name(klog::kStaticMaxLevel));

// An unset value, a malformed value and values that fail to parse all give the same info default:
// Info passes and Debug does not for any target. Whether a warning appears depends only on the
// static cap.
TEST_F(FilterFromEnv, FallsBackToInfoWhenUnsetInvalidOrUnparsable) {
  for (const char* value : {static_cast<const char*>(nullptr), "\xff\xfe", "warn,nonsense", "foo=loud"}) {
    SCOPED_TRACE(value == nullptr ? "(unset)" : value);
    const auto [filter, warning] = make(value);
    EXPECT_TRUE(filter.enabled(Level::Info, "any::target"));
    EXPECT_FALSE(filter.enabled(Level::Debug, "any::target"));
    // The warning is there when the build's level cap discards info (the default cap does).
    if (klog::statically_enabled(Level::Info)) {
      EXPECT_EQ(warning, "");
    } else {
      EXPECT_NE(warning.find(kHeading), std::string::npos) << warning;
      EXPECT_NE(warning.find("`info` would enable the INFO level for all targets"), std::string::npos) << warning;
      EXPECT_NE(warning.find(kStaticMaxNote), std::string::npos) << warning;
    }
  }
}

// An empty value parses to zero directives rather than triggering the fallback. It therefore
// passes nothing even at Error and gives no directive to warn about.
TEST_F(FilterFromEnv, EmptyValuePassesNothingAndWarnsNothing) {
  const auto [filter, warning] = make("");
  EXPECT_FALSE(filter.enabled(Level::Error, "any"));
  EXPECT_FALSE(filter.enabled(Level::Error, ""));
  EXPECT_EQ(warning, "");
}

// A warning appears only when the most verbose level the filter enables is removed by the static
// cap. It names the directive in lowercase (from "WARN" too) and its scope, "for all targets" for
// a bare level or "for the `foo` target" for a target directive.
TEST_F(FilterFromEnv, WarnsOnlyForDirectivesBelowTheStaticMaximum) {
  struct Case {
    const char* value;
    std::optional<Level> most;  // the most verbose level the filter enables; nullopt: none
    const char* line;           // the warning's line when that level is below the build's cap
  };
  const Case cases[] = {
      {"warn", Level::Warn, "`warn` would enable the WARN level for all targets"},
      {"error", Level::Error, nullptr},
      {"off", std::nullopt, nullptr},
      {"WARN,foo=error", Level::Warn, "`warn` would enable the WARN level for all targets"},
      {"info,foo=warn", Level::Info, "`info` would enable the INFO level for all targets"},
      {"warn,foo=debug", Level::Debug, "`foo=debug` would enable the DEBUG level for the `foo` target"},
      {"trace", Level::Trace, "`trace` would enable the TRACE level for all targets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto [filter, warning] = make(c.value);
    // With `nullopt` nothing is enabled, so there is nothing the cap could remove.
    if (!c.most || klog::statically_enabled(*c.most)) {
      EXPECT_EQ(warning, "");
    } else {
      EXPECT_NE(warning.find(kHeading), std::string::npos) << warning;
      EXPECT_NE(warning.find(c.line), std::string::npos) << warning;
      EXPECT_NE(warning.find(kStaticMaxNote), std::string::npos) << warning;
      EXPECT_NE(warning.find("\x1b["), std::string::npos) << "the warning is coloured";
    }
  }
}

}  // namespace

// The logging set-up as a whole, in child processes that set it up as the server
// does (tracing_probe), with a scratch HOME.
#include "logging/tracing.h"
#include "process_config.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "logger/event.h"
#include "support.h"

namespace {

using logger_test::ProcessResult;
using logger_test::read_file;
using logger_test::TempDir;
using logger_test::today_file;
namespace fs = std::filesystem;

// Text of the warning the logging set-up writes to standard error when a filter asks for levels
// the build compiles out. Tests search for it to see whether that warning was written.
constexpr const char* kHeading = "some trace filter directives would enable traces that are disabled statically";

// log_dir takes a non-empty HOME, else the account's home directory from the password database,
// else /tmp, and appends kavo/var/logs.
TEST(LogDir, HomeThenTheAccountEntryThenTmp) {
  const passwd* entry = ::getpwuid(::getuid());
  // Works out the same fallback as log_dir would, from the account entry or /tmp.
  const fs::path account = (entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0')
                               ? fs::path(entry->pw_dir)
                               : fs::path("/tmp");
  struct Case {
    const char* home;  // nullptr: unset
    fs::path expected;
  };
  // An empty HOME is treated like an unset one.
  const Case cases[] = {
      {"/srv/someone", "/srv/someone/kavo/var/logs"},
      {"", account / "kavo/var/logs"},
      {nullptr, account / "kavo/var/logs"},
  };
  const char* saved = std::getenv("HOME");
  // The value is copied, because setenv and unsetenv may invalidate the pointer getenv returned.
  const std::string saved_home = saved ? saved : "";
  for (const auto& c : cases) {
    if (c.home == nullptr) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", c.home, 1);
    }
    EXPECT_EQ(kavo::logging::log_dir(kavo::Config::from_environment()), c.expected) << (c.home ? c.home : "(unset)");
  }
  // The last case leaves HOME unset, so HOME is set again only when it had a value at the start.
  if (saved != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
}

class Tracing : public testing::Test {
 protected:
  // Runs the probe with HOME set to the scratch directory and `extra` in its environment.
  ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    // emplace does not replace a HOME already in `extra`, so a caller could still choose its own.
    extra.emplace("HOME", home.path().string());
    return logger_test::run_process(TRACING_PROBE, args, extra, scratch.path());
  }
  // The path where the writer files a source's records today under the scratch HOME.
  fs::path log_file(const std::string& source) const { return logs() / source / today_file(); }
  fs::path logs() const { return home / "kavo" / "var" / "logs"; }

  TempDir home;
  TempDir scratch;
};

TEST_F(Tracing, AWarnEventReachesStandardErrorAndItsLogFile) {
  const auto file = log_file("kavo_embedder_lib::namespace");
  // The await step keeps the probe running until the log file holds a complete line, so the record
  // is filed before the process exits.
  const auto result = run({"warn", "kavo_embedder_lib::namespace", "disk\tis\r\nfull", "await", file.string(), "\n"},
                          {{"NO_COLOR", "1"}});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Standard error gets the message raw, with its tab and CRLF. The file gets the cleaned form,
  // and a warn event has level 30.
  EXPECT_TRUE(std::regex_search(result.err, std::regex("Z  WARN kavo_embedder_lib::namespace: disk\tis\r\nfull\n")))
      << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::regex_match(read_file(file), std::regex("[0-9]+\t0\t30\t-\tdisk is\\[BR\\]full\n")))
      << read_file(file);
}

TEST_F(Tracing, WhatWasLoggedIsInTheFileOnceTheProcessHasReturnedFromMain) {
  // No wait in the probe: the exit itself writes out what is still queued or buffered.
  const auto result = run({"warn", "probe::exit", "last words", "error", "probe::exit", "really last"});
  // Without an await the probe returns at once, so both lines reach the file only through the
  // writing out at exit. An error event has level 254.
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(std::regex_match(read_file(log_file("probe::exit")),
                               std::regex("[0-9]+\t0\t30\t-\tlast words\n[0-9]+\t0\t254\t-\treally last\n")))
      << read_file(log_file("probe::exit"));
}

TEST_F(Tracing, AnErrorEventCarriesCode254) {
  const auto file = log_file("kavo_embedder_lib::proc_client");
  const auto result = run({"error", "kavo_embedder_lib::proc_client", "gone", "await", file.string(), "gone\n"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("ERROR"), std::string::npos);
  EXPECT_TRUE(read_file(file).ends_with("\t0\t254\t-\tgone\n"));
  // A warn event without a message is filed under its first non-string field.
  const auto fields = log_file("probe::fields");
  // The probe waits until the fields event's file holds a line before exiting.
  ASSERT_EQ(run({"fields", "await", fields.string(), "\n"}).exit_status, 0);
  EXPECT_TRUE(read_file(fields).ends_with("\t0\t30\t-\ta=1\n")) << read_file(fields);
}

// The default filter passes info. The build's level cap decides the rest: at the default cap
// (warn) the system's own info events are compiled out and the filter warns about it once; at
// a cap of info or below they are shown, and filed, and nothing warns.
TEST_F(Tracing, TheDefaultFilterPassesInfoAndWarnsWhenTheStaticMaximumDiscardsIt) {
  // true when the build's level cap keeps info events, which decides what each iteration expects.
  const bool own_info = klog::statically_enabled(klog::Level::Info);
  const auto file = log_file("kavo_embedder");
  // No filter, a filter with a nonsense directive and a malformed value all behave like the
  // default, which passes info.
  for (const char* filter : {static_cast<const char*>(nullptr), "warn,foo=nonsense", "\xff"}) {
    SCOPED_TRACE(filter ? filter : "(unset)");
    // Each iteration starts with no log files, because regex_match below expects exactly one line.
    fs::remove_all(logs());
    std::map<std::string, std::string> env;
    if (filter != nullptr) env.emplace("SPDLOG_LEVEL", filter);
    // Bridged spdlog records are filed under "kavo_embedder", so awaiting that file waits for the
    // bridged info line.
    const auto result = run({"info", "kavo_embedder_lib", "own info", "bridged-debug", "bridged debug", "bridged-info",
                             "bridged info", "await", file.string(), "\n"},
                            env);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const auto heading = result.err.find(kHeading);
    if (own_info) {
      EXPECT_EQ(heading, std::string::npos) << result.err;
    } else {
      EXPECT_NE(heading, std::string::npos) << result.err;
      // A second search from just past the first match finds no repeat of the warning.
      EXPECT_EQ(result.err.find(kHeading, heading + 1), std::string::npos) << "written once";
      EXPECT_NE(result.err.find("`info` would enable the INFO level for all targets"), std::string::npos) << result.err;
    }
    // Info lines go to standard output, coloured because NO_COLOR is not set.
    EXPECT_NE(result.out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << result.out;
    // Bridged records are shown with the target "log".
    EXPECT_NE(result.out.find("log:\x1b[0m bridged info\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("kavo_embedder_lib:\x1b[0m own info\n") != std::string::npos, own_info) << result.out;
    EXPECT_EQ(result.out.find("bridged debug"), std::string::npos);
    // Info has level 10 in the file, and the bridged debug record was filtered out.
    EXPECT_TRUE(std::regex_match(read_file(file), std::regex("[0-9]+\t0\t10\t-\tbridged info\n"))) << read_file(file);
    if (own_info) {
      EXPECT_TRUE(
          std::regex_match(read_file(log_file("kavo_embedder_lib")), std::regex("[0-9]+\t0\t10\t-\town info\n")))
          << read_file(log_file("kavo_embedder_lib"));
    } else {
      EXPECT_FALSE(fs::exists(logs() / "kavo_embedder_lib"));
    }
  }
}

// None of these filters asks for a level the build discards, so no warning is written, and bridged
// info is filtered out. "ERROR" is accepted in upper case.
TEST_F(Tracing, FiltersAtWarnOrAboveDoNotWarn) {
  for (const char* filter : {"warn", "error", "ERROR,kavo=warn"}) {
    SCOPED_TRACE(filter);
    const auto result = run({"bridged-info", "not shown"}, {{"SPDLOG_LEVEL", filter}});
    ASSERT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err.find(kHeading), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// The sleep gives the writer time to have filed anything. With an empty filter no log directory is
// created and nothing is written to either stream.
TEST_F(Tracing, AnEmptyFilterLogsNothingAnywhere) {
  const auto result =
      run({"warn", "a", "w", "error", "b", "e", "bridged-info", "i", "sleep", "300"}, {{"SPDLOG_LEVEL", ""}});
  ASSERT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(logs()));
}

// Whether the system's own info events appear at all is the build's level cap's business, not
// the filter's: a filter of trace passes bridged debug records either way.
TEST_F(Tracing, OwnInfoEventsAppearOnlyWhereTheStaticMaximumKeepsThemWhateverTheFilter) {
  const bool own_info = klog::statically_enabled(klog::Level::Info);
  // A trace filter passes the bridged debug record. The probe waits until that record is filed
  // under "kavo_embedder".
  const auto result = run({"info", "kavo_embedder_lib", "KavoEmbedder Server starting...", "bridged-debug", "shown",
                           "await", log_file("kavo_embedder").string(), "shown"},
                          {{"SPDLOG_LEVEL", "trace"}, {"NO_COLOR", "yes"}});
  ASSERT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out.find(" INFO kavo_embedder_lib: KavoEmbedder Server starting...\n") != std::string::npos,
            own_info)
      << result.out;
  EXPECT_NE(result.out.find("DEBUG log: shown\n"), std::string::npos) << result.out;
  EXPECT_EQ(fs::exists(logs() / "kavo_embedder_lib"), own_info);
  // Debug has level 0 in the file.
  EXPECT_TRUE(read_file(log_file("kavo_embedder")).ends_with("\t0\t0\t-\tshown\n"));
}

TEST_F(Tracing, NoColorMustBeNonEmptyToTurnColourOff) {
  // An empty NO_COLOR leaves colour on.
  const auto coloured = run({"warn", "t", "x"}, {{"NO_COLOR", ""}, {"SPDLOG_LEVEL", "warn"}});
  EXPECT_NE(coloured.err.find("\x1b[33m WARN"), std::string::npos) << coloured.err;
  const auto plain = run({"warn", "t", "x"}, {{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "warn"}});
  EXPECT_EQ(plain.err.find("\x1b["), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find(" WARN t: x\n"), std::string::npos) << plain.err;
  // The static-level warning stays coloured regardless; a trace filter has it unless the
  // build keeps every level.
  if constexpr (klog::kStaticMaxLevel != klog::Level::Trace) {
    // With no actions the probe only sets logging up, which is enough to make the trace filter's
    // warning appear.
    const auto warned = run({}, {{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "trace"}});
    EXPECT_NE(warned.err.find(kHeading), std::string::npos) << warned.err;
    EXPECT_NE(warned.err.find("\x1b["), std::string::npos) << warned.err;
  }
}

TEST_F(Tracing, AWriterThreadThatCannotStartStopsTheProcess) {
  if (read_file("/proc/sys/vm/overcommit_memory").starts_with("1")) {
    GTEST_SKIP() << "with unconditional overcommit a huge thread stack is granted";
  }
  // A 1 TiB stack limit makes every new thread's stack allocation fail.
  const auto result =
      logger_test::run_process(TRACING_PROBE, {}, {{"HOME", home.path().string()}}, scratch.path(), rlim_t{1} << 40);
  // Failing to start the writer thread ends the process with status 1 and an error message.
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with("failed to create kavolib_core logger: ")) << result.err;
  // The warning is absent because the process stopped at creating the sink, which comes before the
  // filter is read.
  EXPECT_EQ(result.err.find(kHeading), std::string::npos) << "the sink is made before the filter";
}

TEST_F(Tracing, ASecondSetUpStopsTheProcess) {
  // The probe sets logging up once at start, so "init" is a second set-up, and the process exits
  // with status 1.
  const auto result = run({"init"}, {{"SPDLOG_LEVEL", "warn"}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with("failed to set global default subscriber: ")) << result.err;
}

}  // namespace

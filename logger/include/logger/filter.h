#pragma once
// The level filter: which levels pass for which event targets.
//
// A filter is a comma-separated list of directives; empty items are skipped and
// white space around an item is ignored. A directive is either LEVEL, the default
// for every target, or TARGET=LEVEL. LEVEL is one of trace, debug, info, warn,
// error, off, in any letter case. A TARGET matches an event target equal to it or
// beginning with it followed by "::"; the longest matching target wins, then the
// default. A target that no directive matches, with no default, passes nothing,
// so a filter without directives passes nothing at all. Of two directives for the
// same target (or two defaults), the later one holds.
//
// Immutable once built; safe to share between threads.
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/event.h"

namespace klog {

struct Directive {
  std::optional<std::string> target;  // nullopt: the default for every target
  std::optional<Level> level;         // least severe level that passes; nullopt: off
};

class Filter {
 public:
  Filter() = default;  // no directives: nothing passes

  // Parses a whole filter; the error names the first directive that does not parse.
  static std::expected<Filter, std::string> parse(std::string_view spec);

  // The filter of the filter variable's value: none (the variable is unset or not valid
  // UTF-8) or a directive that does not parse gives "info"; an empty value lets nothing
  // through. The warning of static_level_warning(), if any, is written to `warnings`.
  static Filter from_setting(const std::optional<std::string>& value, std::FILE* warnings = stderr);

  bool enabled(Level level, std::string_view target) const;

  // The least severe level that passes for this exact target; nullopt: nothing.
  std::optional<Level> level_for(std::string_view target) const;

  // The most verbose level that passes for any target; nullopt: nothing passes.
  std::optional<Level> max_level() const;

  // The coloured multi-line warning written when some directive enables a level
  // that the build-time maximum discards; empty when none does.
  std::string static_level_warning() const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // targeted ones longest first, the default last
};

// "trace", ..., "error" for a level; "off" for nullopt.
std::string_view level_filter_name(std::optional<Level> level);

}  // namespace klog

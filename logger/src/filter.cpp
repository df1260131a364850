/*
 * Parses a comma-separated filter spec such as "warn,net=debug" into an ordered list of
 * directives, then answers whether a level passes for a target. A directive with a target covers
 * that target and its "::" children. The longest matching target wins; failing that, the last
 * default applies; with neither, nothing passes. max_level feeds the subscriber's level hint, and
 * static_level_warning names the directives that ask for levels the build leaves out. Level order
 * runs from Trace, the most verbose, up to Error.
 */
#include "logger/filter.h"

#include <algorithm>

#include <fmt/format.h>

namespace klog {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlank);
  // An empty or all-blank view trims to empty.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters fold, so level names match in any case but every other byte must
           // be equal.
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// False when the text names no level; `level` stays nullopt for "off".
bool parse_level(std::string_view text, std::optional<Level>& level) {
  constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  level.reset();
  for (const auto& [name, value] : kLevels) {
    if (equals_ignoring_case(text, name)) {
      level = value;
      return true;
    }
  }
  return equals_ignoring_case(text, "off");
}

std::optional<Directive> parse_directive(std::string_view item) {
  const auto eq = item.find('=');
  Directive directive;
  std::string_view level_text = item;
  // Without '=' the whole item must be a level, so "net" alone fails as an unknown level; "=debug"
  // fails for its empty target and "net=" for its empty level.
  if (eq != std::string_view::npos) {
    const auto target = trim(item.substr(0, eq));
    if (target.empty()) return std::nullopt;
    directive.target = std::string(target);
    level_text = trim(item.substr(eq + 1));
  }
  if (!parse_level(level_text, directive.level)) return std::nullopt;
  return directive;
}

bool target_matches(std::string_view rule, std::string_view target) {
  // Rule "net" matches "net" and "net::http" but not "network", since the rest of the target must
  // begin with "::".
  return target.starts_with(rule) && (target.size() == rule.size() || target.substr(rule.size()).starts_with("::"));
}

bool more_verbose(std::optional<Level> a, std::optional<Level> b) {
  // Off is never more verbose, and any level is more verbose than off; Debug beats Info because
  // Trace sorts lowest.
  if (!a) return false;
  return !b || *a < *b;
}

}  // namespace

std::string_view level_filter_name(std::optional<Level> level) {
  if (!level) return "off";
  switch (*level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "error";
}

std::expected<Filter, std::string> Filter::parse(std::string_view spec) {
  Filter filter;
  while (true) {
    const auto comma = spec.find(',');
    // A blank item, such as the one between ",,", is skipped. An empty spec therefore gives a
    // filter with no directives, which lets nothing pass.
    const auto item = trim(spec.substr(0, comma));
    if (!item.empty()) {
      auto directive = parse_directive(item);
      // The error carries the trimmed item that failed to parse.
      if (!directive) return std::unexpected(std::string(item));
      filter.directives_.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::from_setting(const std::optional<std::string>& value, std::FILE* warnings) {
  Filter filter;
  if (!value) {
    // A missing or unparsable setting falls back to "info", which always parses, so the
    // dereference holds.
    filter = *parse("info");
  } else if (auto parsed = parse(*value)) {
    filter = std::move(*parsed);
  } else {
    filter = *parse("info");
  }
  if (warnings != nullptr) {
    if (const auto warning = filter.static_level_warning(); !warning.empty()) {
      std::fputs(warning.c_str(), warnings);
      std::fflush(warnings);
    }
  }
  return filter;
}

std::optional<Level> Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  // For "net=debug,net::http=warn", target "net::http::client" picks the longer "net::http" rule
  // and gets Warn.
  for (const auto& directive : directives_) {
    if (!directive.target) {
      fallback = &directive;  // the later default holds
    } else if (target_matches(*directive.target, target) &&
               (best == nullptr || directive.target->size() >= best->target->size())) {
      best = &directive;  // equal length means the same target: the later one holds
    }
  }
  if (best != nullptr) return best->level;
  if (fallback != nullptr) return fallback->level;
  return std::nullopt;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const auto threshold = level_for(target);
  // No threshold, whether from an "off" directive or from no directive at all, disables every
  // level.
  return threshold && level >= *threshold;
}

std::optional<Level> Filter::max_level() const {
  std::optional<Level> most;
  for (const auto& directive : directives_) {
    // For "warn,db=trace" this gives Trace. It stays empty only when every directive is off or
    // there are none.
    if (more_verbose(directive.level, most)) most = directive.level;
  }
  return most;
}

std::string Filter::static_level_warning() const {
  constexpr std::string_view kBold = "\x1b[1m";
  constexpr std::string_view kYellow = "\x1b[1;33m";
  constexpr std::string_view kBlue = "\x1b[1;34m";
  constexpr std::string_view kReset = "\x1b[0m";

  std::string lines;
  std::optional<Level> most;
  for (const auto& directive : directives_) {
    // Off directives, and those whose level statically_enabled admits, need no warning.
    if (!directive.level || statically_enabled(*directive.level)) continue;
    // most tracks only the warned directives, so the help line names the most verbose level that
    // was asked for and refused.
    if (more_verbose(directive.level, most)) most = directive.level;
    const auto level = level_filter_name(directive.level);
    if (directive.target) {
      lines += fmt::format(" {}|{}  `{}={}` would enable the {} level for the `{}` target\n", kBlue, kReset,
                           *directive.target, level, level_name(*directive.level), *directive.target);
    } else {
      lines += fmt::format(" {}|{}  `{}` would enable the {} level for all targets\n", kBlue, kReset, level,
                           level_name(*directive.level));
    }
  }
  if (lines.empty()) return {};
  return fmt::format(
      "{}warning{}{}: some trace filter directives would enable traces that are disabled statically{}\n"
      "{}"
      " {}={} {}note{}: the static max level is `{}`\n"
      " {}={} {}help{}: to enable {} logging, configure the build with -DKAVO_LOG_MAX_LEVEL={}\n",
      kYellow, kReset, kBold, kReset, lines, kBlue, kReset, kBold, kReset, level_filter_name(kStaticMaxLevel), kBlue,
      kReset, kBold, kReset, level_name(*most), level_filter_name(most));
}

}  // namespace klog

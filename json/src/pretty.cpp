#include "kjson/pretty.h"

#include "kjson/writer.h"
#include "nested_string.h"

namespace kjson {

namespace {

// `nested` writes the text as the content of a JSON string: the line breaks as \n and strings
// through write_string_nested; numbers, literals and structure need no escaping.
template <bool nested>
void newline(std::string& out, int depth) {
  out += nested ? "\\n" : "\n";
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

template <bool nested>
void write_text(std::string& out, std::string_view text) {
  if constexpr (nested) {
    write_string_nested(out, text);
  } else {
    write_string(out, text);
  }
}

template <bool nested>
void write_indented(std::string& out, const nlohmann::json& v, int depth) {
  if (v.is_array() && !v.empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
      if (!first) out += ',';
      first = false;
      newline<nested>(out, depth + 1);
      write_indented<nested>(out, e, depth + 1);
    }
    newline<nested>(out, depth);
    out += ']';
    return;
  }
  if (v.is_object() && !v.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
      if (!first) out += ',';
      first = false;
      newline<nested>(out, depth + 1);
      write_text<nested>(out, k);
      out += ": ";
      write_indented<nested>(out, e, depth + 1);
    }
    newline<nested>(out, depth);
    out += '}';
    return;
  }
  if (nested && v.is_string()) {
    write_text<nested>(out, v.get_ref<const std::string&>());
    return;
  }
  // Scalars, empty containers and byte strings take their compact form.
  write(out, v);
}

}  // namespace

void write_pretty(std::string& out, const nlohmann::json& value) { write_indented<false>(out, value, 0); }

std::string to_pretty_string(const nlohmann::json& value) {
  std::string out;
  out.reserve(256);
  write_indented<false>(out, value, 0);
  return out;
}

void write_pretty_as_string(std::string& out, const nlohmann::json& value) {
  out += '"';
  write_indented<true>(out, value, 0);
  out += '"';
}

}  // namespace kjson

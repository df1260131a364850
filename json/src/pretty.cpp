#include "kjson/pretty.h"

#include "kjson/writer.h"

namespace kjson {

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_indented(std::string& out, const nlohmann::json& v, int depth) {
  if (v.is_array() && !v.empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      write_indented(out, e, depth + 1);
    }
    newline(out, depth);
    out += ']';
    return;
  }
  if (v.is_object() && !v.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      write_string(out, k);
      out += ": ";
      write_indented(out, e, depth + 1);
    }
    newline(out, depth);
    out += '}';
    return;
  }
  // Scalars, empty containers and byte strings take their compact form.
  write(out, v);
}

}  // namespace

void write_pretty(std::string& out, const nlohmann::json& value) { write_indented(out, value, 0); }

std::string to_pretty_string(const nlohmann::json& value) {
  std::string out;
  out.reserve(256);
  write_indented(out, value, 0);
  return out;
}

}  // namespace kjson

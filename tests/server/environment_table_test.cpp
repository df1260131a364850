// The README's table of environment variables and the variables the server reads match
// both ways, and the environment is read in one place only (Config::from_environment).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = KAVO_SOURCE_DIR;

// The libraries the server is built from (tools/, bench/ and the build-time generator read
// their own variables and keep their own rules).
const char* const kServerDirs[] = {"base", "json", "engine", "logger", "openrpc", "proc_sdk", "src", "server"};

// The one reader of the environment, and the one place that calls it.
const fs::path kReader = "base/src/env.cpp";
const fs::path kConfig = "src/process_config.cpp";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<fs::path> server_sources() {
  std::vector<fs::path> files;
  for (const char* dir : kServerDirs) {
    for (const auto& entry : fs::recursive_directory_iterator(kSource / dir)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(entry.path());
    }
  }
  return files;
}

// The names in the first column of the README's variable table; "(and lower case)" adds
// the lower-case form of each name in the cell.
std::set<std::string> readme_variables() {
  std::istringstream readme(read_file(kSource / "README.md"));
  std::set<std::string> names;
  bool in_table = false;
  const std::regex name(R"(`([A-Za-z_]+)`)");
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("| variable |")) {
      in_table = true;
      continue;
    }
    if (!in_table || line.starts_with("|---")) continue;
    if (!line.starts_with("|")) break;
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    const bool lower_too = cell.find("(and lower case)") != std::string::npos;
    for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it) {
      std::string variable = (*it)[1];
      names.insert(variable);
      if (lower_too) {
        std::transform(variable.begin(), variable.end(), variable.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        names.insert(variable);
      }
    }
  }
  return names;
}

TEST(EnvironmentTable, ReadmeAndSourcesNameTheSameVariables) {
  const std::regex read_call(R"((?:EnvValue::read|getenv)\(\s*"([^"]+)\"\s*\))");
  std::set<std::string> read;
  for (const auto& file : server_sources()) {
    const std::string text = read_file(file);
    for (std::sregex_iterator it(text.begin(), text.end(), read_call), end; it != end; ++it) read.insert((*it)[1]);
  }
  const std::set<std::string> documented = readme_variables();
  ASSERT_FALSE(documented.empty()) << "no variable table in README.md";
  for (const auto& name : read)
    EXPECT_TRUE(documented.contains(name)) << name << " is read but not in the README's table";
  for (const auto& name : documented)
    EXPECT_TRUE(read.contains(name)) << name << " is in the README's table but never read";
}

TEST(EnvironmentTable, OnlyTheConfigurationReadsTheEnvironment) {
  const std::regex any_read(R"(\bgetenv\s*\(|EnvValue::read\s*\()");
  for (const auto& file : server_sources()) {
    const fs::path relative = fs::relative(file, kSource);
    if (relative == kReader || relative == kConfig || relative == "base/include/kbase/env.h") continue;
    const std::string text = read_file(file);
    EXPECT_FALSE(std::regex_search(text, any_read))
        << relative.native() << " reads the environment: take the value from Config instead";
  }
}

}  // namespace
}  // namespace kavo::testing

// standin_embedderd: a stand-in for the embedder daemon kavo_embedderd, for development and
// tests only. It computes toy embeddings (hashed words and trigrams) and word-overlap rerank
// scores, and has switches that make it fail in the ways the real daemon can.
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = standin::parse_options(args);
  if (!options) {
    if (!options.error().empty()) std::fprintf(stderr, "standin_embedderd: %s\n", options.error().c_str());
    std::fputs(standin::kUsage, options.error().empty() ? stdout : stderr);
    return options.error().empty() ? 0 : 2;
  }
  return standin::serve(*options);
}

#include "kavo/builtin_corpus.h"

// The generated figures include the member's CRC-32, so a changed member recompiles this file
// even under a compiler cache that does not see the assembler's .incbin input.
static_assert(kavo::builtin_corpus::kMemberCrc32 != 0 || kavo::builtin_corpus::kMemberBytes == 0);

asm(".section .rodata.kavo_builtin_corpus,\"a\",@progbits\n"
    ".balign 16\n"
    ".hidden kavo_builtin_corpus_begin\n"
    ".globl kavo_builtin_corpus_begin\n"
    "kavo_builtin_corpus_begin:\n"
    ".incbin \"" KAVO_CORPUS_MEMBER_PATH
    "\"\n"
    ".hidden kavo_builtin_corpus_end\n"
    ".globl kavo_builtin_corpus_end\n"
    "kavo_builtin_corpus_end:\n"
    ".previous\n");

extern "C" const std::uint8_t kavo_builtin_corpus_begin[];
extern "C" const std::uint8_t kavo_builtin_corpus_end[];

namespace kavo::builtin_corpus {

std::span<const std::uint8_t> member() {
  return {kavo_builtin_corpus_begin, static_cast<std::size_t>(kavo_builtin_corpus_end - kavo_builtin_corpus_begin)};
}

}  // namespace kavo::builtin_corpus

// Usage: STORE ACCOUNT_ID FIRST_NUMBER. Opens a store's journal the way every run does, then appends numbered alerts as fast as it
// can, writing one byte to standard output after each, until it is killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vault/replay.hpp"

int main(int argc, char** argv) {
  using namespace vellumly::vault;
  if (argc != 4) return 2;
  auto account = parse_uuid(argv[2]);
  if (!account) return 2;
  auto context = replay_journal(build_engine_context(argv[1], {}, {}, *account, {}), new_ledger_client("", ""));
  if (!context) {
    std::fprintf(stderr, "%s\n", format_sync_error(context.error()).c_str());
    return 1;
  }
  // The numbering continues from what the caller found in the journal.
  std::size_t next = std::stoul(argv[3]);
  for (;;) {
    auto r = append_and_apply(*context, rec::Alert{"alert " + std::to_string(next++) + " \"\\\n\xc3\xa9"});
    if (!r) return 1;
    if (::write(STDOUT_FILENO, "+", 1) != 1) return 1;
  }
}

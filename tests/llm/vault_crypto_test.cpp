// The vault file's cryptography: our scrypt against RFC 7914 and OpenSSL, the age layer against
// Debian's age program (through a pseudo-terminal, where it asks for the passphrase), and the
// whole file against damage.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <poll.h>
#include <pty.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "llm/age.hpp"
#include "llm/scrypt.hpp"
#include "llm/vault_file.hpp"
#include "support/temp_home.hpp"

namespace vellumly::llm {
namespace {

// Only a view: the string behind it must live as long as the span is used.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  // Two hex digits and the closing zero that snprintf writes.
  char buf[3];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

TEST(Scrypt, MatchesTheRfcVectors) {
  struct Case {
    std::string password, salt;
    std::uint64_t n;
    std::uint32_t r, p;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628"
       "cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d"
       "8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40"
       "dfcf017b45575887"},
  };
  for (const auto& c : cases) {
    // The size of `out` tells scrypt how many bytes to derive; the expected values are 64 bytes,
    // or 128 hex digits.
    std::vector<std::uint8_t> out(64);
    ASSERT_TRUE(scrypt(bytes(c.password), bytes(c.salt), c.n, c.r, c.p, out));
    EXPECT_EQ(hex(out), c.expected) << c.n;
  }
}

TEST(Scrypt, EqualsOpenSslForEveryCostItAcceptsAndWorksWhereBothLibrariesRefuse) {
  // Shaped like the salt age uses: its fixed label followed by 16 bytes.
  const std::string password = "vault password", salt = "age-encryption.org/v1/scrypt0123456789abcdef";
  // Goes through the ten powers of two from 2 to 1024.
  for (std::uint64_t n = 2; n <= 1024; n *= 2) {
    std::vector<std::uint8_t> ours(32), theirs(32);
    ASSERT_TRUE(scrypt(bytes(password), bytes(salt), n, 8, 1, ours));
    // The 0 before the output leaves OpenSSL at its default memory limit. A result of 1 means
    // success.
    ASSERT_EQ(EVP_PBE_scrypt(password.data(), password.size(), bytes(salt).data(), salt.size(), n, 8, 1, 0,
                             theirs.data(), theirs.size()),
              1);
    EXPECT_EQ(ours, theirs) << n;
  }
  // N = 1 is what the vault uses; neither library will compute it.
  std::vector<std::uint8_t> out(32);
  EXPECT_EQ(EVP_PBE_scrypt(password.data(), password.size(), bytes(salt).data(), salt.size(), 1, 8, 1, 0, out.data(),
                           out.size()),
            0);
  // libsodium has to be initialised before use. It returns 0 the first time, 1 if that was already
  // done and a negative number on failure.
  ASSERT_EQ(sodium_init() >= 0, true);
  EXPECT_NE(crypto_pwhash_scryptsalsa208sha256_ll(bytes(password).data(), password.size(), bytes(salt).data(),
                                                  salt.size(), 1, 8, 1, out.data(), out.size()),
            0);
  EXPECT_TRUE(scrypt(bytes(password), bytes(salt), 1, 8, 1, out));
  // The cost must be a power of two, so 3 is refused while 1 passes.
  EXPECT_FALSE(scrypt(bytes(password), bytes(salt), 3, 8, 1, out));
}

// Runs Debian's age on a pseudo-terminal, typing `passphrase` at each prompt for one.
struct AgeRun {
  // The raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS; it is not the exit
  // code itself.
  int status = -1;
  std::string terminal;
};

constexpr auto kAgeDeadline = std::chrono::seconds(90);

AgeRun run_age(const std::vector<std::string>& args, const std::string& passphrase) {
  int master = -1;
  // In the child, the new terminal becomes standard input, output and error, so age finds a
  // terminal to ask on. The parent reads and types through `master`.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("age"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("age", argv.data());
    // Reached only if age could not be started. _exit leaves out the exit handlers and buffered
    // output inherited from the test program.
    _exit(127);
  }
  AgeRun run;
  std::size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + kAgeDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms at a time, so the deadline is still checked while age works without
    // printing.
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[1024];
      const ssize_t n = read(master, buf, sizeof buf);
      // On Linux, reading the master fails once the child has closed its side, so this is the
      // normal way out of the loop.
      if (n <= 0) break;
      run.terminal.append(buf, static_cast<std::size_t>(n));
      // Counts over all the output so far, since the word may be split between two reads.
      // `answered` keeps an earlier prompt from being answered again: when a second one appears,
      // prompts is 2, answered is 1, and one more line is typed.
      std::size_t prompts = 0;
      for (std::size_t at = run.terminal.find("passphrase"); at != std::string::npos;
           at = run.terminal.find("passphrase", at + 1))
        ++prompts;
      for (; answered < prompts; ++answered) {
        // A carriage return is what the Enter key sends on a terminal.
        const std::string line = passphrase + "\r";
        if (write(master, line.data(), line.size()) < 0) break;
      }
    }
  }
  waitpid(pid, &run.status, 0);
  close(master);
  return run;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(AgeLayer, DebiansAgeReadsOurFilesAndWeReadItsOwn) {
  testing::TempHome home;
  const std::string passphrase = "correct horse battery staple";
  // Two chunks and a bit: the chunk counter and the last-chunk flag both matter.
  std::string plaintext(2 * 65536 + 17, '\0');
  // Runs through all 256 byte values, zero and line breaks included, so any text conversion on the
  // way would show.
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<char>(i * 7);

  const auto ours = home.root() / "ours.age";
  // A work factor of 10 means N = 1024, which is quick to compute.
  spit(ours, age_encrypt_passphrase(bytes(passphrase), plaintext, 10));
  const auto out = home.root() / "ours.txt";
  AgeRun read = run_age({"--decrypt", "-o", out.string(), ours.string()}, passphrase);
  // The exit code has a meaning only if the process ended by itself, hence both checks.
  ASSERT_TRUE(WIFEXITED(read.status) && WEXITSTATUS(read.status) == 0) << read.terminal;
  EXPECT_EQ(slurp(out), plaintext);

  // age refuses the work factor the vault writes.
  const auto zero = home.root() / "zero.age";
  spit(zero, age_encrypt_passphrase(bytes(passphrase), "x", 0));
  AgeRun refused = run_age({"--decrypt", "-o", (home.root() / "zero.txt").string(), zero.string()}, passphrase);
  EXPECT_FALSE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 0) << refused.terminal;

  const auto in = home.root() / "theirs.txt";
  const auto theirs = home.root() / "theirs.age";
  spit(in, plaintext);
  AgeRun wrote = run_age({"--passphrase", "-o", theirs.string(), in.string()}, passphrase);
  ASSERT_TRUE(WIFEXITED(wrote.status) && WEXITSTATUS(wrote.status) == 0) << wrote.terminal;
  auto opened = age_decrypt_passphrase(bytes(passphrase), slurp(theirs));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
  // A wrong passphrase gives no result at all, not garbled text.
  EXPECT_FALSE(age_decrypt_passphrase(bytes("wrong"), slurp(theirs)));
}

TEST(VaultFile, OpensWithItsPasswordAndRefusesEveryDamage) {
  std::array<std::uint8_t, 32> password{};
  password[0] = 1;
  std::array<std::uint8_t, 32> other = password;
  // Differs from `password` in the last byte alone, so a key that left out the end of the password
  // would be caught.
  other[31] = 9;
  // The section without entries has to survive the round trip too.
  const VaultSections sections = {{"vellumly-cloud-keys", {{"cloud-key-openai", "sk-1"}, {"cloud-key-anthropic", "a"}}},
                                  {"empty", {}}};
  // Work factor 0 keeps each opening cheap, which matters because the loop below opens the file
  // once per byte.
  const std::string file = seal_vault_file(sections, password, 0);
  // The length is given because the prefix ends in a zero byte, where a plain literal would stop.
  // The age text follows directly at offset 7.
  ASSERT_EQ(file.substr(0, 7), std::string("PARTI\x03\x00", 7));
  ASSERT_EQ(file.substr(7, 22), "age-encryption.org/v1\n");
  EXPECT_NE(file.find("-> scrypt "), std::string::npos);
  EXPECT_EQ(open_vault_file(file, password), sections);
  EXPECT_FALSE(open_vault_file(file, other));

  // Every single flipped byte is noticed, in the header and in the payload.
  for (std::size_t i = 0; i < file.size(); ++i) {
    std::string bad = file;
    // Flipping the lowest bit changes the byte whatever its value was.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(open_vault_file(bad, password)) << i;
  }
  EXPECT_FALSE(open_vault_file(file.substr(0, file.size() - 1), password));
  EXPECT_FALSE(open_vault_file("", password));
}

TEST(VaultFile, RecordLayoutIsLittleEndianAndSorted) {
  const VaultSections sections = {{"s", {{"b", "2"}, {"a", "1"}}}};
  // The magic, a section count of 1, the name "s" with its length, an entry count of 2, then the
  // entries: 4 + 4 + 5 + 4 + 10 + 10 = 37 bytes. Counts and lengths take four bytes, lowest first.
  // "b" is given first, yet "a" is written first. The digits stand in literals of their own
  // because \0 followed by 1 would be read as one octal escape.
  const std::string expected = std::string("VVS1") + std::string("\x01\0\0\0", 4) + std::string("\x01\0\0\0s", 5) +
                               std::string("\x02\0\0\0", 4) + std::string("\x01\0\0\0a\x01\0\0\0" "1", 10) +
                               std::string("\x01\0\0\0b\x01\0\0\0" "2", 10);
  EXPECT_EQ(serialize_vault_sections(sections), expected);
  EXPECT_EQ(parse_vault_sections(expected), sections);
  // The parser must use up its input exactly: one byte too many is refused, and so is one too few.
  EXPECT_FALSE(parse_vault_sections(expected + "x"));
  EXPECT_FALSE(parse_vault_sections(expected.substr(0, expected.size() - 1)));
}

}  // namespace
}  // namespace vellumly::llm

// The updater against Debian's minisign (the signing oracle) and the update host's stand-in.
#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/child.hpp"
#include "common/minisign.hpp"
#include "common/user_error.hpp"
#include "support/tar_builder.hpp"
#include "support/temp_home.hpp"

namespace vellumly::shell {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::read_file;
using testing::TarEntry;
using testing::write_file;

// Waits for the program to end and returns its exit code; a test that needs the output uses Child
// directly.
int run(const std::vector<std::string>& argv) {
  Child child(argv);
  return child.wait();
}

// Packs three bytes into 24 bits and writes them as four 6-bit table indexes: "Man" is 0x4D616E,
// giving 19, 22, 5, 46 and so "TWFu". One byte left over gives two characters and "==", as "M"
// gives "TQ=="; two left over give three and "=", as "Ma" gives "TWE=".
std::string base64_of(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as an addition because size() is unsigned: size() - 2 would wrap round for an input
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended, which would set the bits of
    // their neighbours.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out += t[v >> s & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += t[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// A key pair made by minisign, and signatures it makes.
struct Signer {
  fs::path pub, sec;
  Signer(const fs::path& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    // The -W flag makes a key without a password, so neither this call nor a later signing stops
    // to ask for one. A constructor cannot use the ASSERT macros, which return from the function.
    EXPECT_EQ(run({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()}), 0);
  }
  // The signature file of `file`; legacy signs the file itself instead of its digest.
  fs::path sign(const fs::path& file, bool legacy = false, const std::string& comment = "release 1.1.0") const {
    fs::path sig = file.string() + ".minisig";
    // The text after -t is the trusted comment, which minisign covers with its global signature; a
    // test below edits it.
    std::vector<std::string> argv{"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x", sig.string(), "-t", comment};
    if (legacy) argv.push_back("-l");
    EXPECT_EQ(run(argv), 0);
    return sig;
  }
  // The configured form of the key: the whole public key file, comment line included, encoded once
  // more as base64.
  std::string setting() const { return base64_of(read_file(pub)); }
};

TEST(UpdateVersions, SemanticVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  // Numbers compare as numbers, so 1.0.10 is above 1.0.9 and beta.2 is below beta.10. A
  // pre-release ranks below its release, a numeric part below a textual one, and a shorter list
  // below a longer one with the same start. A leading v is accepted and build data ignored. A
  // missing part, a leading zero or an empty pre-release gives no order at all.
  const std::vector<Case> cases = {
      {"1.0.10", "1.0.9", 1},       {"1.0.9", "1.0.9", 0},          {"1.0.9", "1.1.0", -1},
      {"2.0.0", "10.0.0", -1},      {"1.1.0-beta.1", "1.1.0", -1},  {"1.1.0-beta.2", "1.1.0-beta.10", -1},
      {"1.1.0-alpha", "1.1.0-1", 1}, {"1.1.0-rc", "1.1.0-rc.1", -1}, {"v1.2.0", "1.1.9", 1},
      {"1.2.0+build.5", "1.2.0", 0}, {"1.2", "1.2.0", std::nullopt}, {"1.02.0", "1.2.0", std::nullopt},
      {"x.y.z", "1.0.0", std::nullopt}, {"1.0.0-", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdateManifest, ReadsTheLinuxPackageAndRefusesWhatIsNotAManifest) {
  const auto m = parse_update_manifest(
      R"({"version":"1.1.0","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"}}})");
  EXPECT_EQ(m.version, "1.1.0");
  EXPECT_EQ(m.notes, "n");
  EXPECT_EQ(m.url, "https://h/p.tar.gz");
  EXPECT_EQ(m.signature, "c2ln");
  // Each text is looked for inside the message, so the wording around it may change. The last case
  // repeats the version key, which must be refused rather than settled by taking one of the two.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"[]", "The update information is not valid"},
      {"{", "The update information is not valid"},
      {R"({"platforms":{}})", "`version` is missing"},
      {R"({"version":"one","platforms":{}})", "`version` is not a version"},
      {R"({"version":"1.1.0"})", "`platforms` is missing"},
      {R"({"version":"1.1.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "no package for this computer"},
      {R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"u"}}})", "`signature` is missing"},
      {R"({"version":"1.1.0","version":"1.2.0","platforms":{}})", "The update information is not valid"},
  };
  for (const auto& [text, part] : bad) {
    try {
      parse_update_manifest(text);
      // Reached only when the parser accepted the text without throwing.
      ADD_FAILURE() << text;
    } catch (const common::UserError& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << text << ": " << e.what();
    }
  }
  // The placeholders are filled in wherever they stand, and the rest of the address stays as it
  // is.
  EXPECT_EQ(manifest_url("https://u/desktop/latest.json?target={{target}}&arch={{arch}}&current={{current_version}}", "1.0.9"),
            "https://u/desktop/latest.json?target=linux&arch=x86_64&current=1.0.9");
}

class MinisignOracle : public ::testing::Test {
 protected:
  testing::TempHome home;
  // This folder, the signer and the package path are each built from the members above them, so
  // their order must be kept.
  fs::path dir = home.root();
  Signer signer{dir, "good"};
  fs::path file = dir / "package.bin";
  // The text is 70,003 bytes long. A later step rewrites it with only the final letter changed,
  // leaving the length the same.
  void SetUp() override { write_file(file, std::string(70000, 'p') + "end"); }

  // Parsing the key, parsing the signature and verifying share one try block, so the failure of
  // any step comes back as its message. C++ does not fix the order in which the two arguments are
  // parsed, so a case should have only one bad input.
  std::string verify(const fs::path& sig_file, const std::string& key_setting) {
    try {
      common::minisign::verify_file(common::minisign::parse_public_key(key_setting),
                                    common::minisign::parse_signature(read_file(sig_file)), file);
      return "ok";
    } catch (const common::UserError& e) {
      return e.what();
    }
  }
};

TEST_F(MinisignOracle, SignaturesMadeByMinisignHoldOnlyForTheirKeyFileAndComment) {
  const fs::path prehashed = signer.sign(file);
  EXPECT_EQ(verify(prehashed, signer.setting()), "ok");
  // The key as its file's text, and as the key line alone, are the same key.
  EXPECT_EQ(verify(prehashed, read_file(signer.pub)), "ok");

  Signer other(dir, "other");
  // Minisign puts a key id in both the key and the signature, so a foreign key is told apart from
  // a changed file.
  EXPECT_EQ(verify(prehashed, other.setting()), common::minisign::kWrongKey);

  // The trusted comment edited: the global signature no longer holds.
  std::string text = read_file(prehashed);
  auto at = text.find("release 1.1.0");
  // Guards the replace below, which throws when given npos as its position.
  ASSERT_NE(at, std::string::npos);
  std::string edited = text;
  // Both texts are 13 characters long, so nothing else in the signature file moves.
  edited.replace(at, 13, "release 9.9.9");
  write_file(dir / "edited.minisig", edited);
  EXPECT_EQ(verify(dir / "edited.minisig", signer.setting()), common::minisign::kCommentFails);

  // The legacy form signs the bytes themselves.
  const fs::path legacy = signer.sign(file, true);
  EXPECT_EQ(verify(legacy, signer.setting()), "ok");

  // One byte of the file changed: neither form holds.
  write_file(file, std::string(70000, 'p') + "enD");
  EXPECT_EQ(verify(prehashed, signer.setting()), common::minisign::kSignatureFails);
  EXPECT_EQ(verify(legacy, signer.setting()), common::minisign::kSignatureFails);

  // The first line has the right form and the second cannot be decoded, so the parser must refuse
  // it before any verification.
  write_file(dir / "junk.minisig", "untrusted comment: x\nnot base64\n");
  EXPECT_EQ(verify(dir / "junk.minisig", signer.setting()), common::minisign::kBadSignatureFile);
  EXPECT_EQ(verify(prehashed, "not a key"), common::minisign::kBadKey);
}

// Everything in a folder, as (relative path -> bytes, or "->target" for a link).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // A sorted map makes two snapshots comparable whatever order the folder is walked in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // The link test must come first, because is_regular_file follows a link and would record the
    // target's bytes instead.
    if (it->is_symlink()) out[rel] = "->" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
    else out[rel] = "<dir>";
  }
  return out;
}

// Looks one level deep only; the tests use it to find anything left beside the install folder.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets up an installed program in a folder of its own, a signing key and a local update host. The
// home is declared first and so destroyed last, after the host that uses files inside it.
class UpdaterAgainstHost : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path work = home.root() / "work";
  fs::path parent = home.root() / "opt";
  fs::path install = parent / "vellumly";
  fs::path log = home.root() / "requests.log";
  std::unique_ptr<Signer> signer;
  std::unique_ptr<Child> host;
  int port = 0;

  void SetUp() override {
    fs::create_directories(work);
    signer = std::make_unique<Signer>(work, "release");
    write_file(install / "vellumly", "old program");
    write_file(install / "vellum-convert", "old converter");
    write_file(install / "resources" / "engine-catalog.json", "{}");
    // Belongs to no package, so it shows whether an update leaves files it does not know alone.
    write_file(install / "user-notes.txt", "kept");
  }

  fs::path package(const std::vector<TarEntry>& entries) {
    fs::path p = work / "vellumly.tar.gz";
    testing::write_tar_gz(p, entries);
    return p;
  }
  std::vector<TarEntry> good_entries() {
    return {{TarEntry::File, "vellumly", "new program", 0755},
            {TarEntry::File, "vellum-convert", "new converter", 0755},
            {TarEntry::Dir, "resources", "", 0755},
            {TarEntry::File, "resources/engine-catalog.json", "{\"new\":true}"}};
  }

  // Signs the package, starts the host and waits for its first line, which carries the port. It
  // has to run before settings(), which builds the endpoint from that port.
  void start_host(const std::string& mode, const fs::path& pkg, const std::string& version = "1.1.0") {
    const fs::path sig = signer->sign(pkg);
    host = std::make_unique<Child>(std::vector<std::string>{VELLUMLY_FAKE_UPDATE_HOST, "--package", pkg.string(), "--signature",
                                                            sig.string(), "--version", version, "--mode", mode, "--log",
                                                            log.string()});
    auto line = host->line();
    ASSERT_TRUE(line && line->rfind("listening ", 0) == 0);
    // Skips the 10 characters of "listening ", so "listening 40123" gives 40123.
    port = std::stoi(line->substr(10));
  }

  UpdaterSettings settings(std::string pubkey) {
    UpdaterSettings s;
    s.endpoint = "http://127.0.0.1:" + std::to_string(port) +
                 "/desktop/latest.json?target={{target}}&arch={{arch}}&current={{current_version}}";
    s.pubkey = std::move(pubkey);
    s.current_version = "1.0.9";
    s.install_dir = install;
    // Short enough that the case where the host stalls times out quickly.
    s.idle_timeout = std::chrono::milliseconds(400);
    return s;
  }

  // Checks and installs; the error text, or "ok".
  std::string update(Updater& updater) {
    try {
      // A null answer means that there is no update. Otherwise rid identifies the one found, and
      // the download takes that number rather than an address.
      auto found = updater.check();
      if (found.is_null()) return "none";
      updater.download_and_install(found["rid"].get<std::uint64_t>(), {});
      return "ok";
    } catch (const common::UserError& e) {
      return e.what();
    }
  }
};

TEST_F(UpdaterAgainstHost, NoKeyMeansNoRequest) {
  start_host("update", package(good_entries()));
  Updater updater(settings(""));
  EXPECT_EQ(update(updater), kNotAvailable);
  // The host is running and would have logged a request, so the missing log shows that none was
  // sent.
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(UpdaterAgainstHost, NoUpdateWhenTheHostHasNoneOrOnlyTheRunningVersion) {
  // Covers a host that answers with no content, one that offers the running version, and one that
  // offers an older version.
  for (const auto& [mode, version] : std::vector<std::pair<std::string, std::string>>{
           {"no-content", "1.1.0"}, {"none", "1.0.9"}, {"none", "1.0.8"}}) {
    start_host(mode, package(good_entries()), version);
    Updater updater(settings(signer->setting()));
    EXPECT_EQ(update(updater), "none") << mode << " " << version;
  }
  // The log shows the query in alphabetical order, although the endpoint puts target first.
  EXPECT_NE(read_file(log).find("GET /desktop/latest.json?arch=x86_64&current=1.0.9&target=linux"), std::string::npos)
      << read_file(log);
}

TEST_F(UpdaterAgainstHost, AVerifiedPackageReplacesTheProgramFilesAndLeavesNoSibling) {
  start_host("update", package(good_entries()));
  Updater updater(settings(signer->setting()));
  auto found = updater.check();
  ASSERT_FALSE(found.is_null());
  EXPECT_EQ(found["version"], "1.1.0");
  EXPECT_EQ(found["currentVersion"], "1.0.9");
  std::uint64_t started = 0, bytes = 0;
  bool finished = false;
  // The first callback gets the announced size, if there is one, and the second the size of each
  // piece. An unknown size counts as 0 and fails the check below; otherwise the pieces must add up
  // to the announced size.
  updater.download_and_install(found["rid"].get<std::uint64_t>(),
                               {.started = [&](std::optional<std::uint64_t> n) { started = n.value_or(0); },
                                .progress = [&](std::uint64_t n) { bytes += n; },
                                .finished = [&] { finished = true; }});
  EXPECT_GT(started, 0u);
  EXPECT_EQ(bytes, started);
  EXPECT_TRUE(finished);
  EXPECT_EQ(read_file(install / "vellumly"), "new program");
  EXPECT_EQ(read_file(install / "vellum-convert"), "new converter");
  EXPECT_EQ(read_file(install / "resources" / "engine-catalog.json"), "{\"new\":true}");
  EXPECT_EQ(read_file(install / "user-notes.txt"), "kept");
  // A staging or backup folder left behind by the installer would appear here as a second name.
  EXPECT_EQ(names_in(parent), std::set<std::string>{"vellumly"});
}

TEST_F(UpdaterAgainstHost, AFailedUpdateLeavesTheInstalledFilesByteIdenticalAndNoSibling) {
  struct Case {
    std::string name;
    std::string mode;
    std::vector<TarEntry> entries;
    std::string error_part;
  };
  // In the first three cases the package is good and the host misbehaves. In the others the
  // signature is valid, so the refusal has to come from looking at what the package holds.
  const std::vector<Case> cases = {
      {"bad signature", "bad-signature", good_entries(), common::minisign::kSignatureFails.data()},
      {"truncated", "truncated", good_entries(), "The update download failed"},
      {"stall", "stall", good_entries(), "timed out"},
      {"dot-dot entry", "update",
       {{TarEntry::File, "vellumly", "new"}, {TarEntry::File, "../escaped", "x"}},
       "an entry lies outside the package"},
      {"link escaping", "update",
       {{TarEntry::File, "vellumly", "new"}, {TarEntry::Symlink, "resources", "../../etc"}},
       "a link leads outside the package"},
      {"fifo", "update", {{TarEntry::File, "vellumly", "new"}, {TarEntry::Fifo, "pipe", ""}}, "not a file, folder or link"},
      {"no program", "update", {{TarEntry::File, "vellum-convert", "new"}}, "holds no vellumly program"},
  };
  // One snapshot serves every case, since none of them may change the installed files.
  const auto before = snapshot(install);
  for (const auto& c : cases) {
    start_host(c.mode, package(c.entries));
    Updater updater(settings(signer->setting()));
    const std::string result = update(updater);
    EXPECT_NE(result.find(c.error_part), std::string::npos) << c.name << ": " << result;
    EXPECT_EQ(snapshot(install), before) << c.name;
    EXPECT_EQ(names_in(parent), std::set<std::string>{"vellumly"}) << c.name;
    // The name check above covers the folder holding the install; this one covers the folder above
    // it.
    EXPECT_FALSE(fs::exists(parent.parent_path() / "escaped")) << c.name;
    // Ends the host before the next case. Otherwise start_host would launch the new one first, and
    // the old one would end only when the pointer is replaced.
    host.reset();
  }
}

TEST_F(UpdaterAgainstHost, APackageSignedWithAnotherKeyIsRefused) {
  start_host("update", package(good_entries()));
  Signer stranger(work, "stranger");
  // The host signs with the release key while the updater is given the stranger's, so a signature
  // that is valid in itself must still be refused.
  Updater updater(settings(stranger.setting()));
  const auto before = snapshot(install);
  EXPECT_EQ(update(updater), common::minisign::kWrongKey);
  EXPECT_EQ(snapshot(install), before);
}

}  // namespace
}  // namespace vellumly::shell

// The user's own models: the registry file, imports, downloads from https addresses, removal.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "common/download.hpp"
#include "common/sha256.hpp"
#include "llm/custom.hpp"
#include "support/commands.hpp"
#include "support/event_recorder.hpp"
#include "support/gguf_builder.hpp"
#include "support/model_host.hpp"
#include "support/temp_home.hpp"

namespace vellumly::llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Imports and downloads are both expected to fail with this exact text, so the two command paths
// must keep sharing one wording.
const std::string kNotGgufText =
    "This file is not a GGUF model. Vellumly only runs GGUF-format models; look for a .gguf download on the model's "
    "Hugging Face page.";

// Gives a test its own temporary home and an app that is built on first use. Tests that call the
// registry functions directly do not start an app at all.
class CustomTest : public ::testing::Test {
 protected:
  // The app may not have been built, hence the null check. The variable is cleared because the
  // environment belongs to the whole process: a certificate file set by one test would otherwise
  // still be in force for the next.
  void TearDown() override {
    if (app_) app_->shutdown();
    unsetenv("VELLUMLY_CA_FILE");
  }
  // Settings are taken from the environment on the first call, so a test has to set its variables
  // and prepare its files before that. Later calls return the same app, with its state kept
  // between commands.
  core::App& app() {
    if (!app_) {
      app_ = std::make_unique<core::App>(std::vector<std::string>{"vellumly"}, app::settings_from_env());
      app::register_shared_states(app_->states());
    }
    return *app_;
  }
  // Folds a command's outcome into one string that can be compared directly. Success gives JSON
  // text, so an empty result reads "null" and a string result keeps its quotes; a failure gives
  // "error: " and the bare message, which relies on the error value being a string.
  std::string call(const std::string& name, const json& args = json::object()) {
    auto o = testing::call_command(app(), name, core::Json::parse(args.dump()));
    if (o.kind == core::Outcome::Kind::Ok) return o.value.dump();
    return "error: " + o.value.get<std::string>();
  }
  fs::path registry() const { return home_.app_data() / "custom-models.json"; }

  // Declared before the app so that it is destroyed after it: members go in reverse order, and the
  // home must outlive the app that works in it.
  testing::TempHome home_;
  std::unique_ptr<core::App> app_;
};

TEST_F(CustomTest, TheRegistryIsWrittenByteForByteAndReadBackInBothForms) {
  // The two entries cover both source kinds, and both a known and an unknown chat template flag.
  CustomModelEntry local{"custom-1700000000000", "Model", "Model.GGUF", CustomSource{}, 42, 0, 0, "chat", true};
  CustomModelEntry url{"custom-0123456789ab", "m", "m.gguf", CustomSource{true, "https://h/m.gguf", std::nullopt}, 7, 0, 0,
                       "chat", std::nullopt};
  // Fixes the layout on disk: two-space indent, this key order and no newline at the end. Unset
  // optionals are written as null, while a local source leaves out the address and digest keys
  // entirely.
  const std::string golden = R"x({
  "models": [
    {
      "id": "custom-1700000000000",
      "label": "Model",
      "filename": "Model.GGUF",
      "source": {
        "kind": "local"
      },
      "approx_size_bytes": 42,
      "min_ram_gb": 0,
      "recommended_ram_gb": 0,
      "kind": "chat",
      "has_chat_template": true
    },
    {
      "id": "custom-0123456789ab",
      "label": "m",
      "filename": "m.gguf",
      "source": {
        "kind": "url",
        "url": "https://h/m.gguf",
        "expected_sha256": null
      },
      "approx_size_bytes": 7,
      "min_ram_gb": 0,
      "recommended_ram_gb": 0,
      "kind": "chat",
      "has_chat_template": null
    }
  ]
})x";
  save_custom_registry(home_.app_data(), {local, url});
  EXPECT_EQ(testing::read_file(registry()), golden);
  for (const auto& e : fs::directory_iterator(home_.app_data())) {
    // rfind with position 0 can match only at the start of the name, so a result of 0 means the
    // name begins with ".tmp".
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << "a temporary file was left: " << e.path();
  }
  struct stat st {};
  ASSERT_EQ(::stat(registry().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Saving an empty list must replace the earlier content, not skip the write.
  save_custom_registry(home_.app_data(), {});
  EXPECT_EQ(testing::read_file(registry()), "{\n  \"models\": []\n}");

  const auto read = parse_registry(golden);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(registry_text(read), golden);
  // The array forms, and an entry without the optional keys.
  const auto arrays = parse_registry(
      R"([[["custom-1","a","a.gguf",{"kind":"local"},1,0,0,"chat",null]]])");
  EXPECT_EQ(arrays.at(0).id, "custom-1");
  const auto sparse = parse_registry(R"({"models":[{"id":"x","label":"l","filename":"f","source":{"kind":"local"},)"
                                     R"("approx_size_bytes":1,"kind":"chat"}]})");
  EXPECT_EQ(sparse.at(0).min_ram_gb, 0u);
  EXPECT_FALSE(sparse.at(0).has_chat_template.has_value());
  // A missing list counts as an empty one, unlike the malformed texts below, which must throw.
  EXPECT_EQ(parse_registry("{}").size(), 0u);

  // In order: a fractional memory size, no model kind, a source kind in the wrong case, a source
  // without a kind, a url source without its address, a repeated key, text after the end, and two
  // blank inputs. Blank text is thus an error and not an empty registry.
  for (const std::string bad : {
           R"({"models":[{"id":"x","label":"l","filename":"f","source":{"kind":"local"},"approx_size_bytes":1,"kind":"chat","min_ram_gb":8.5}]})",
           R"({"models":[{"id":"x","label":"l","filename":"f","source":{"kind":"local"},"approx_size_bytes":1}]})",
           R"({"models":[{"id":"x","label":"l","filename":"f","source":{"kind":"Local"},"approx_size_bytes":1,"kind":"chat"}]})",
           R"({"models":[{"id":"x","label":"l","filename":"f","source":{"url":"u"},"approx_size_bytes":1,"kind":"chat"}]})",
           R"({"models":[{"id":"x","label":"l","filename":"f","source":{"kind":"url"},"approx_size_bytes":1,"kind":"chat"}]})",
           R"({"models":[],"models":[]})", R"({"models":[]} x)", "", "  "}) {
    EXPECT_ANY_THROW(parse_registry(bad)) << bad;
  }
}

TEST_F(CustomTest, AnUnparsableRegistryIsMovedAsideAnUnreadableOneIsNeverWritten) {
  testing::write_file(registry(), "{ not json");
  EXPECT_EQ(call("model_status"),
            "error: Your custom model list could not be read. A backup was saved as custom-models.json.corrupt.");
  EXPECT_EQ(testing::read_file(home_.app_data() / "custom-models.json.corrupt"), "{ not json");
  // The broken file was moved away by the first call, so the second finds no registry and lists
  // the built-in models again.
  EXPECT_THAT(call("model_status"), StartsWith("[{\"tier_id\":\"balanced\""));

  // A folder of that name: reading fails, and no save may replace or move it.
  fs::remove(registry());
  // The inner folder keeps the directory from being empty, so its survival can be checked after
  // the failed commands.
  fs::create_directories(registry() / "inside");
  const std::string os_text = "error: Is a directory (os error 21)";
  EXPECT_EQ(call("model_status"), os_text);
  const auto model = home_.root() / "m.gguf";
  // The model itself is valid, so the import can fail only because of the registry.
  testing::write_file(model, testing::Gguf::model(true));
  EXPECT_EQ(call("import_custom_model", {{"path", model.string()}}), os_text);
  // Removal has to read the registry before it deletes anything. Otherwise the model's files would
  // be gone although the command reported an error.
  testing::write_file(home_.app_data() / "models" / "custom" / "custom-1" / "m.gguf", "kept");
  EXPECT_EQ(call("remove_custom_model", {{"id", "custom-1"}}), os_text);
  EXPECT_TRUE(fs::exists(home_.app_data() / "models" / "custom" / "custom-1" / "m.gguf"));
  // Clears the folder planted by hand, so that anything still found under "custom" would be a
  // leftover of the failed import.
  fs::remove_all(home_.app_data() / "models" / "custom" / "custom-1");
  EXPECT_TRUE(fs::is_directory(registry() / "inside"));
  EXPECT_FALSE(fs::exists(home_.app_data() / "models" / "custom") && !fs::is_empty(home_.app_data() / "models" / "custom"));
  EXPECT_EQ(call("model_path_for_tier", {{"tierId", "custom-1"}}), "null");
}

TEST_F(CustomTest, ImportsCopyCheckAndRegisterEachFileUnderItsOwnId) {
  const auto dir = home_.root() / "picked";
  // Files with a wrong name hold valid model bytes, and files with wrong bytes have a valid name,
  // so each refusal below can be traced to a single cause. A bare ".gguf" is refused too, as it
  // has no name before the extension.
  testing::write_file(dir / "Model.GGUF", testing::Gguf::model(true));
  testing::write_file(dir / "plain.gguf", testing::Gguf::model(false));
  testing::write_file(dir / "model.gguf.bak", testing::Gguf::model(true));
  testing::write_file(dir / ".gguf", testing::Gguf::model(true));
  testing::write_file(dir / "fake.gguf", "not a model at all");
  testing::write_file(dir / "broken.gguf", testing::Gguf().header(1).key("k").u32(13).bytes);
  testing::write_file(dir / "future.gguf", testing::Gguf().header(0, 99).bytes);
  testing::write_file(dir / "hollow.gguf", testing::Gguf().header(0, 3, 0).bytes);

  for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
           {"model.gguf.bak", kNotGgufText}, {".gguf", kNotGgufText}, {"fake.gguf", kNotGgufText},
           {"broken.gguf", "GGUF metadata looks corrupt."},
           {"future.gguf", "This GGUF file is version 99, which Vellumly cannot run (it runs versions 2 to 3)."},
           {"hollow.gguf", "This GGUF file holds no model weights."}, {"absent.gguf", "No such file or directory (os error 2)"}}) {
    EXPECT_EQ(call("import_custom_model", {{"path", (dir / name).string()}}), "error: " + error) << name;
  }
  // Refused imports must not even create an empty registry.
  EXPECT_FALSE(fs::exists(registry()));

  const json first = json::parse(call("import_custom_model", {{"path", (dir / "Model.GGUF").string()}}));
  // Importing the same file again is allowed and yields a second entry; ids of local models do not
  // depend on the content.
  const json second = json::parse(call("import_custom_model", {{"path", (dir / "Model.GGUF").string()}}));
  const json third = json::parse(call("import_custom_model", {{"path", (dir / "plain.gguf").string()}}));
  EXPECT_THAT(first["id"].get<std::string>(), MatchesRegex("custom-[0-9]+(-[0-9]+)?"));
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["label"], "Model");
  EXPECT_EQ(first["has_chat_template"], true);
  EXPECT_EQ(third["has_chat_template"], false);
  EXPECT_EQ(first["approx_size_bytes"], fs::file_size(dir / "Model.GGUF"));
  const auto copy = home_.app_data() / "models" / "custom" / first["id"].get<std::string>() / "Model.GGUF";
  EXPECT_EQ(testing::read_file(copy), testing::read_file(dir / "Model.GGUF"));
  EXPECT_EQ(call("model_path_for_tier", {{"tierId", first["id"]}}), json(copy.string()).dump());

  const json rows = json::parse(call("model_status"));
  // Three built-in rows come first, then the three imports, so index 3 is the first custom model.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[3]["source_label"], "Local file");
  EXPECT_EQ(rows[3]["is_custom"], true);
  EXPECT_EQ(rows[3]["installed"], true);
  // Compared as text because JSON numbers 0 and 0.0 compare equal; the registry holds an integer,
  // but this row must carry a floating-point value.
  EXPECT_EQ(rows[3]["min_ram_gb"].dump(), "0.0");

  // A removed file: the path fails naming the model; removing takes folder and entry.
  fs::remove(copy);
  EXPECT_EQ(call("model_path_for_tier", {{"tierId", first["id"]}}),
            "error: The model Model is missing from disk. Re-add it or pick another model in Settings.");
  EXPECT_EQ(call("remove_custom_model", {{"id", first["id"]}}), "null");
  EXPECT_FALSE(fs::exists(copy.parent_path()));
  EXPECT_EQ(json::parse(call("model_status")).size(), 5u);
  // Ids that are not plain names delete nothing on disk.
  const std::string before = testing::read_file(registry());
  // Joined to the custom models folder, "", "." and "../custom" would lead to that folder itself
  // and ".." to its parent, so deleting by such an id would wipe every model.
  for (const std::string id : {"", "..", ".", "a/b", "../custom"}) EXPECT_EQ(call("remove_custom_model", {{"id", id}}), "null");
  EXPECT_EQ(testing::read_file(registry()), before);
  EXPECT_TRUE(fs::exists(home_.app_data() / "models" / "custom"));
}

TEST_F(CustomTest, DownloadedModelsComeOnlyFromHttpsAddressesThatNameAGgufFile) {
  const auto cert = home_.root() / "cert.pem", key = home_.root() / "key.pem";
  // The certificate needs the address as a subject alternative name, since clients check an IP
  // host against that. The key has no passphrase, so nothing prompts during the test.
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
                           " -addext subjectAltName=IP:127.0.0.1 -keyout " + key.string() + " -out " + cert.string() +
                           " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  testing::ModelHost host(home_.root() / "host", {cert.string(), key.string()});
  const std::string bytes = testing::Gguf::model(true);
  host.put("Model-Q4.GGUF", bytes);
  host.put("a b.gguf", testing::Gguf::model(false));  // the host decodes the address
  host.put("junk.gguf", "not gguf");
  // The certificate is self-signed, so the download code must be told to accept it. This is set
  // before the first command builds the app.
  setenv("VELLUMLY_CA_FILE", cert.c_str(), 1);
  // The scheme is matched case-sensitively, and the extension is looked for in the path, so
  // ".gguf" inside a query does not count. A colon or backslash makes the file name invalid.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"HTTPS://h/m.gguf", "Only https URLs are supported."},
      {"http://127.0.0.1/m.gguf", "Only https URLs are supported."},
      {"https://h/models/", "The URL must point directly to a .gguf file."},
      {"https://h/m.gguf.zip", "The URL must point directly to a .gguf file."},
      {"https://h/m.bin?x=.gguf", "The URL must point directly to a .gguf file."},
      {"https://h/a:b.gguf", "The URL does not name a valid model file."},
      {"https://h/a\\b.gguf", "The URL does not name a valid model file."},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(call("download_custom_model", {{"url", url}}), "error: " + error) << url;

  testing::EventRecorder events;
  app().set_event_sink(&events);

  // The query and fragment are dropped from the file name but remain part of the stored address
  // and of the text the id is hashed from.
  const std::string url = host.base_url("https") + "/Model-Q4.GGUF?download=true#x";
  // The surrounding whitespace must not make the digest comparison fail.
  const std::string digest = " " + common::sha256_hex(bytes) + "\n";
  EXPECT_EQ(call("download_custom_model", {{"url", url}, {"expectedSha256", digest}}), "null");
  // The id is made of the first 12 hex digits of the address's SHA-256, so it can be predicted
  // here and is the same on each download.
  const std::string id = "custom-" + common::sha256_hex(url).substr(0, 12);
  const auto file = home_.app_data() / "models" / "custom" / id / "Model-Q4.GGUF";
  EXPECT_EQ(testing::read_file(file), bytes);
  const auto entries = load_custom_registry(home_.app_data());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "Model-Q4");
  EXPECT_EQ(entries[0].source.url, url);
  EXPECT_EQ(entries[0].source.expected_sha256, digest);  // stored as given
  EXPECT_EQ(entries[0].has_chat_template, true);
  EXPECT_EQ(events.of("model-download-progress").back()["tier_id"], id);
  const json rows = json::parse(call("model_status"));
  // The label is host and port; the text after the last colon of the base address is the port.
  EXPECT_EQ(rows[3]["source_label"], "127.0.0.1:" + host.base_url().substr(host.base_url().rfind(':') + 1));

  // With the log cleared, an empty list afterwards proves that the duplicate was refused before
  // the host was contacted.
  host.forget_requests();
  EXPECT_EQ(call("download_custom_model", {{"url", url}}), "error: This model URL is already added.");
  EXPECT_TRUE(host.requests().empty());

  EXPECT_EQ(call("download_custom_model", {{"url", host.base_url("https") + "/a%20b.gguf"}}), "null");
  // The stored name keeps the escape as written in the address, although the host serves the file
  // under its decoded name.
  EXPECT_EQ(load_custom_registry(home_.app_data()).back().filename, "a%20b.gguf");

  // A file that is not GGUF, or a wrong digest: the folder goes and nothing is registered.
  const std::string junk = host.base_url("https") + "/junk.gguf";
  EXPECT_EQ(call("download_custom_model", {{"url", junk}}), "error: " + kNotGgufText);
  EXPECT_FALSE(fs::exists(home_.app_data() / "models" / "custom" / ("custom-" + common::sha256_hex(junk).substr(0, 12))));
  // This content is wrong in both respects, so getting the digest message shows that the digest is
  // checked before the format.
  EXPECT_EQ(call("download_custom_model", {{"url", junk}, {"expectedSha256", std::string(64, 'c')}}),
            std::string("error: ") + common::download::kDigestMismatch);
  EXPECT_EQ(load_custom_registry(home_.app_data()).size(), 2u);

  // Removing lets the same address be added again, under the same id.
  EXPECT_EQ(call("remove_custom_model", {{"id", id}}), "null");
  EXPECT_EQ(call("download_custom_model", {{"url", url}}), "null");
  // The new entry is appended at the end, behind the model that stayed.
  EXPECT_EQ(load_custom_registry(home_.app_data()).back().id, id);
}

}  // namespace
}  // namespace vellumly::llm

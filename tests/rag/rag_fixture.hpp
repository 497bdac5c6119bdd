// A fresh data folder with the real dispatcher in front of the semantic-search commands, and
// helpers to look at `vectors.db` directly.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "core/app.hpp"
#include "rag/settings.hpp"
#include "rag/store.hpp"
#include "rag/vector_text.hpp"
#include "support/commands.hpp"
#include "support/sql_rows.hpp"
#include "support/temp_home.hpp"

namespace vellumly::rag::testing {

using core::Json;

// Tests wait this long for another connection's lock instead of five seconds.
inline constexpr std::chrono::milliseconds kTestBusyTimeout{200};

inline core::Settings rag_test_settings() {
  core::Settings s = app::settings_from_env();
  s.set(StoreSettings{kTestBusyTimeout});
  return s;
}

// One chunk item as the page sends it.
inline Json item(std::int64_t ord, const std::string& text, const std::vector<float>& v) {
  Json e = Json::array();
  for (float f : v) e.push_back(f);
  return {{"ord", ord}, {"text", text}, {"embedding", e}};
}

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// A score or distance from an answer, as the 32-bit float it was written from.
inline float as_float(const Json& j) { return static_cast<float>(j.get<double>()); }

class RagFixture : public ::testing::Test {
 protected:
  vellumly::testing::TempHome home;
  core::App app{{"vellumly"}, rag_test_settings()};

  RagFixture() { app::register_shared_states(app.states()); }

  Json ok(const std::string& name, const Json& args = Json::object()) {
    return vellumly::testing::expect_ok(app, name, args);
  }
  std::string fails(const std::string& name, const Json& args = Json::object()) {
    return vellumly::testing::expect_error(app, name, args);
  }

  std::filesystem::path db_file() const { return home.app_data() / "vectors.db"; }
  Database db() { return open_vectors_db_at(home.app_data(), kTestBusyTimeout); }

  void identity(const std::string& model, std::int64_t dim) {
    ok("rag_ensure_identity", {{"modelId", model}, {"dim", dim}});
  }
  void upsert(const std::string& path, const Json& items, const std::string& hash = "h") {
    ok("rag_upsert", {{"path", path}, {"items", items}, {"hash", hash}});
  }

  // The rows of a query as one text per row, columns joined by "|" (NULL shown as "∅").
  std::vector<std::string> rows(const std::string& sql) {
    Database d = db();
    return vellumly::testing::sql_rows(d, sql);
  }
  std::int64_t count(const std::string& sql) {
    Database d = db();
    Statement st = d.prepare(sql);
    return st.step() ? st.column_int(0) : -1;
  }
  bool has_vector_table() { return count("SELECT COUNT(*) FROM sqlite_master WHERE name='vec_chunks'") == 1; }
  // The stored vector of one chunk, as sqlite-vec hands it back.
  std::vector<float> stored_vector(std::int64_t id) {
    Database d = db();
    Statement st = d.prepare("SELECT embedding FROM vec_chunks WHERE rowid = ?1");
    st.bind(1, id);
    if (!st.step()) return {};
    auto blob = st.column_blob(0);
    return blob_to_vector(blob.data(), blob.size());
  }
};

// Sum of squares of a difference, element by element, then the square root: the distance of a
// plain 32-bit loop.
inline float plain_l2(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return std::sqrt(s);
}

}  // namespace vellumly::rag::testing

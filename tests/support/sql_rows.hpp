// The rows of a query as one text per row, for comparing a database with a table of expectations.
#pragma once

#include <string>
#include <vector>

#include "common/sqlite.hpp"

namespace vellumly::testing {

// Columns joined by "|"; NULL shown as "∅".
inline std::vector<std::string> sql_rows(common::Database& db, const std::string& query) {
  common::Statement st = db.prepare(query);
  std::vector<std::string> out;
  while (st.step()) {
    std::string row;
    for (int i = 0; i < st.column_count(); ++i) {
      if (i) row += "|";
      row += st.is_null(i) ? "∅" : st.column_text(i);
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace vellumly::testing

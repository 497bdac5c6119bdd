// Looking at a database in a test: the rows of a query as text.
#pragma once

#include <string>
#include <vector>

#include "common/sqlite.hpp"

namespace vellumly::testing {

// One text per row, columns joined by "|" (NULL shown as "∅").
inline std::vector<std::string> sql_rows(common::Database& db, const std::string& sql) {
  common::Statement st = db.prepare(sql);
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

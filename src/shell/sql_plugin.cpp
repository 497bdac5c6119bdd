/*
 * Runs the page's SQL on lanes, each a connection with its own worker. run() picks the lane,
 * queues the task and turns the result, or the json::Error or CommandError thrown, into an
 * outcome. Execute and select share run_statement, which takes the lane's mutex, finds or opens
 * the connection, sets the deadline and steps the statement. Meanwhile on_progress reads the
 * lane's deadline and its interrupt flag, which interrupt_page and shutdown set from other
 * threads. One load must have succeeded, on whichever lane, before a statement can run.
 */
#include "shell/sql_plugin.hpp"

#include <system_error>

#include "platform/private_files.hpp"
#include "shell/plugins.hpp"

namespace vellumly::shell {

using core::CommandError;
using core::Json;

namespace {

// Statements come from the page: they may read and write the chat tables but never open or
// detach another database file.
int authorize(void*, int action, const char*, const char*, const char*, const char*) {
  // SQLite asks while it prepares a statement, so a refused one fails in prepare() and none of it
  // runs.
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  return SQLITE_OK;
}

std::string database_name(const json::Value& args) { return json::decode<std::string>(*require(args, "db")); }

void bind_value(common::Statement& stmt, int index, const json::Value& v) {
  if (v.is_null()) stmt.bind_null(index);
  else if (v.is_bool()) stmt.bind(index, std::int64_t{v.as_bool() ? 1 : 0});
  else if (v.is_uint()) {
    // SQLite integers are signed 64-bit: 9223372036854775807 still binds as an integer, while
    // anything above it becomes a double and can lose its last digits.
    if (v.as_uint() > static_cast<std::uint64_t>(INT64_MAX)) stmt.bind(index, static_cast<double>(v.as_uint()));
    else stmt.bind(index, static_cast<std::int64_t>(v.as_uint()));
  } else if (v.is_neg_int()) stmt.bind(index, v.as_neg_int());
  else if (v.is_float()) stmt.bind(index, v.as_float());
  else if (v.is_string()) stmt.bind(index, std::string_view(v.as_string()));
  else stmt.bind(index, std::string_view(v.to_json().dump()));  // arrays and objects as JSON text
}

// Values are numbered from $1; each is bound to the parameter of that name wherever the
// statement puts it ("select $2, $1" takes the second value first).
void bind_values(common::Statement& stmt, const json::Value& args) {
  const json::Value* values = args.find("values");
  // Parameters left unbound read as NULL in SQLite, so a statement without values still runs.
  if (!values || values->is_null()) return;
  if (!values->is_array()) throw json::Error("invalid type: " + values->unexpected() + ", expected a sequence", std::nullopt);
  const auto& list = values->as_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    int index = stmt.parameter_index("$" + std::to_string(i + 1));
    // A value whose number the statement does not use is skipped: for "select $2" with two values,
    // the first has no index and only the second is bound.
    if (index > 0) bind_value(stmt, index, list[i]);
  }
}

Json column_value(const common::Statement& stmt, int column) {
  switch (stmt.column_type(column)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return stmt.column_int(column);
    case SQLITE_FLOAT: return stmt.column_double(column);
    case SQLITE_BLOB: return stmt.column_blob(column);
    default: return stmt.column_text(column);
  }
}

std::string query_text(const json::Value& args) { return json::decode<std::string>(*require(args, "query")); }

}  // namespace

SqlPlugin::SqlPlugin(std::optional<std::filesystem::path> data_dir, SqlDatabase database,
                     std::chrono::milliseconds time_limit, std::size_t max_select_bytes)
    : data_dir_(std::move(data_dir)),
      database_(std::move(database)),
      time_limit_(time_limit),
      max_select_bytes_(max_select_bytes) {
  // The default lane exists from the start and lanes are never removed, so lane_for can fall back
  // on it and the references it returns stay valid as long as the plugin.
  auto lane = std::make_unique<Lane>();
  lane->owner = this;
  lanes_.emplace("", std::move(lane));
}

// Queued tasks hold raw pointers to this object and its lanes, so the workers end before the
// members go.
SqlPlugin::~SqlPlugin() { shutdown(); }

// SQLite calls this about every kProgressSteps steps on the thread running the statement, and a
// nonzero return aborts it as interrupted. A statement shorter than that may finish without ever
// setting stepping.
int SqlPlugin::on_progress(void* data) {
  auto* lane = static_cast<Lane*>(data);
  lane->stepping = true;
  if (lane->interrupt.load()) return 1;
  return std::chrono::steady_clock::now().time_since_epoch().count() > lane->deadline.load() ? 1 : 0;
}

SqlPlugin::Lane& SqlPlugin::lane_for(const json::Value& args) {
  const json::Value* source = args.find("source");
  std::string name;
  if (source && source->is_string() && source->as_string().size() <= kMaxSqlSourceName) name = source->as_string();
  std::lock_guard lock(lanes_mutex_);
  // Looked up before the limit applies: with 9 lanes (the default and 8 named) a known source
  // keeps its own, and a ninth name shares the default.
  auto it = lanes_.find(name);
  if (it != lanes_.end()) return *it->second;
  // The default lane plus kMaxSqlSources named ones.
  if (lanes_.size() > kMaxSqlSources) return *lanes_.at("");
  auto lane = std::make_unique<Lane>();
  lane->owner = this;
  return *lanes_.emplace(std::move(name), std::move(lane)).first->second;
}

void SqlPlugin::run(Op op, json::Value args, std::string page_id, std::function<void(core::Outcome)> done) {
  if (shutting_down_.load()) return done(core::Outcome::error(std::string(kInterruptedText)));
  Lane& lane = lane_for(args);
  auto task = [this, lane = &lane, op, args = std::move(args), page_id = std::move(page_id), done]() {
    // Asked when the task's turn comes, not when it was queued, because the page may have been
    // replaced while earlier statements ran. An empty page id skips the check.
    if (shutting_down_.load() || (!page_id.empty() && page_live_ && !page_live_(page_id))) {
      return done(core::Outcome::error(std::string(kInterruptedText)));
    }
    {
      // Setting the page and clearing the flag under one lock keeps an interrupt meant for the
      // previous statement from hitting this one, and one meant for this page from being wiped.
      std::lock_guard lock(lane->running_mutex);
      lane->running_page = page_id;
      lane->interrupt = false;
    }
    core::Outcome outcome;
    try {
      outcome = core::Outcome::ok(op == Op::Load      ? load(*lane, args)
                                  : op == Op::Execute ? execute(*lane, args)
                                                      : select(*lane, args));
    } catch (const json::Error& e) {
      outcome = core::Outcome::error(std::string("invalid args for command `plugin:sql|") +
                                    (op == Op::Load ? "load" : op == Op::Execute ? "execute" : "select") +
                                    "`: " + e.message());
    } catch (const CommandError& e) {
      outcome = core::Outcome::error(e.value());
    }
    {
      std::lock_guard lock(lane->running_mutex);
      lane->running_page.clear();
    }
    done(std::move(outcome));
  };
  // The task holds its own copy of done, so it can still be called here when the worker refuses
  // the task.
  if (!lane.worker.post(std::move(task))) done(core::Outcome::error(std::string(kInterruptedText)));
}

void SqlPlugin::interrupt_page(const std::string& page_id) {
  // An idle lane has an empty running_page, so an empty id would match every idle lane.
  if (page_id.empty()) return;
  std::lock_guard lanes(lanes_mutex_);
  for (auto& [name, lane] : lanes_) {
    std::lock_guard lock(lane->running_mutex);
    if (lane->running_page == page_id) lane->interrupt = true;
  }
}

void SqlPlugin::shutdown() {
  // Set before the lanes are flagged; run_statement relies on this order when it looks at
  // shutting_down_ again.
  shutting_down_ = true;
  std::vector<Lane*> all;
  {
    std::lock_guard lock(lanes_mutex_);
    for (auto& [name, lane] : lanes_) {
      lane->interrupt = true;
      all.push_back(lane.get());
    }
  }
  // Each lane has been flagged before the first worker is ended, and lanes_mutex_ is free again by
  // now.
  for (Lane* lane : all) lane->worker.shutdown();
}

Json SqlPlugin::load(const json::Value& args) { return load(lane_for(args), args); }
Json SqlPlugin::execute(const json::Value& args) { return execute(lane_for(args), args); }
Json SqlPlugin::select(const json::Value& args) { return select(lane_for(args), args); }

void SqlPlugin::open_connection(Lane& lane, bool migrate) {
  if (!data_dir_) throw CommandError("the application data folder cannot be found (no home folder)");
  platform::make_private_dir(*data_dir_);
  try {
    auto database = common::Database::open(*data_dir_ / database_.file);
    database.busy_timeout(kSqlBusyTimeoutMs);
    // SQLite keeps this setting per connection, so each lane's connection needs it, not just the
    // one that migrates.
    database.exec("PRAGMA foreign_keys = ON");
    if (migrate) {
      // Kept in the file: every later connection reads beside the others' writes.
      database.exec("PRAGMA journal_mode = WAL");
      if (database_.migrate) database_.migrate(database);
    }
    // Installed after the migration, so the schema steps above run without the authorizer and the
    // time limit.
    sqlite3_set_authorizer(database.handle(), authorize, nullptr);
    sqlite3_progress_handler(database.handle(), kProgressSteps, on_progress, &lane);
    // Assigned last: a failure above leaves the lane without a connection, and the next call tries
    // to open it again.
    lane.db = std::move(database);
  } catch (const std::exception& e) {
    throw CommandError(std::string("error returned from database: ") + e.what());
  }
}

Json SqlPlugin::load(Lane& lane, const json::Value& args) {
  const std::string db = database_name(args);
  if (db != database_.url) {
    throw CommandError("only " + database_.url + " can be opened, not " + db);
  }
  std::lock_guard lock(lane.mutex);
  if (lane.db) return db;
  std::lock_guard loading(load_mutex_);
  // Migrates only while no load has succeeded. A second lane loading at the same moment waits for
  // load_mutex_ and then finds loaded_ true; after a failed load it is still false, so the next
  // one migrates.
  open_connection(lane, !loaded_.load());
  loaded_ = true;
  return db;
}

common::Database& SqlPlugin::connection(Lane& lane, const json::Value& args) {
  const std::string db = database_name(args);
  if (db != database_.url || !loaded_.load()) throw CommandError("database " + db + " not loaded");
  // A lane that had no load of its own opens its connection at its first statement, without
  // migrating.
  if (!lane.db) {
    std::lock_guard loading(load_mutex_);
    open_connection(lane, false);
  }
  return *lane.db;
}

Json SqlPlugin::run_statement(Lane& lane, const json::Value& args,
                              const std::function<Json(common::Database&, common::Statement&)>& fn) {
  const std::string query = query_text(args);
  std::lock_guard lock(lane.mutex);
  auto& db = connection(lane, args);
  // Counted from here, so time spent waiting for the lane or opening the connection does not
  // shorten the statement's limit.
  lane.deadline = (std::chrono::steady_clock::now() + time_limit_).time_since_epoch().count();
  // run() may have cleared the flag just after shutdown() set it; this look at shutting_down_ puts
  // it back.
  if (shutting_down_.load()) lane.interrupt = true;
  // Clears the flag on every way out, including when preparing, binding or fn throws.
  struct Stepping {
    Lane& lane;
    ~Stepping() { lane.stepping = false; }
  } stepping{lane};
  try {
    auto stmt = db.prepare(query);
    bind_values(stmt, args);
    return fn(db, stmt);
  } catch (const common::SqliteError& e) {
    throw CommandError(std::string("error returned from database: ") + e.what());
  }
}

bool SqlPlugin::stepping(const std::string& source) {
  std::lock_guard lock(lanes_mutex_);
  auto it = lanes_.find(source);
  return it != lanes_.end() && it->second->stepping.load();
}

Json SqlPlugin::execute(Lane& lane, const json::Value& args) {
  return run_statement(lane, args, [](common::Database& db, common::Statement& stmt) {
    // A statement may return rows, as an INSERT with RETURNING does; they are stepped past and
    // dropped so that it runs to its end.
    while (stmt.step()) {
    }
    return Json::array({db.changes(), db.last_insert_rowid()});
  });
}

Json SqlPlugin::select(Lane& lane, const json::Value& args) {
  return run_statement(lane, args, [this](common::Database&, common::Statement& stmt) {
    Json rows = Json::array();
    std::size_t held = 0;
    while (stmt.step()) {
      Json row = Json::object();
      held += kSelectValueOverhead;
      for (int c = 0; c < stmt.column_count(); ++c) {
        const int type = stmt.column_type(c);
        const std::size_t size = type == SQLITE_TEXT || type == SQLITE_BLOB ? static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), c)) : 0;
        // A blob becomes an array of numbers, several times its bytes.
        std::string name = stmt.column_name(c);
        // A 100-byte blob in a column named "data" adds 32 + 4 + 800 = 836, on top of the 32 for
        // its row.
        held += kSelectValueOverhead + name.size() + (type == SQLITE_BLOB ? 8 * size : size);
        // Tested before the value is turned into JSON, so a huge one is refused without being
        // built.
        if (held > max_select_bytes_) throw CommandError(std::string(kResultTooLargeText));
        row[std::move(name)] = column_value(stmt, c);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

}  // namespace vellumly::shell

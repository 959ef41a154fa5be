/*
 * Keeps host registrations in one SQLite table behind the HostDirectory interface.
 * open_host_directory works in a fixed order: make the folder, check that a hosts.txt parses, open
 * the database, create the table, import the list, prepare the queries, and only then hand the
 * directory out. After that the methods share one connection and its prepared statements, each
 * reset by a Use object at the end of its scope. Failures travel up as texts, with SQLite's own
 * message where a database call failed.
 */
#include "relay/host_directory.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "protocol/random.hpp"

namespace kestrum::tools::relay {

namespace {

constexpr const char* kDatabaseName = "hosts.db";
constexpr const char* kLegacyName = "hosts.txt";

std::int64_t unix_seconds(HostDirectory::Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// The length is compared first, so the loop can index 2 * i + 1 without leaving the text. The
// first digit of a pair is the high half: "7f" gives 7 << 4 | 15 = 127.
std::optional<protocol::PublicKey> from_hex(std::string_view text) {
    protocol::PublicKey key;
    if (text.size() != key.size() * 2) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

// mkdir -p, the last component with mode 0700.
std::expected<void, std::string> create_data_dir(const std::filesystem::path& dir) {
    std::error_code error;
    if (std::filesystem::is_directory(dir, error)) {
        return {};
    }
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), error);
        if (error) {
            return std::unexpected("cannot create " + dir.parent_path().string() + ": " +
                                   error.message());
        }
    }
    // mkdir sets the mode as it creates, so the folder never exists with wider access. EEXIST is
    // no error because another process may have made the folder since the check above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
    }
    return {};
}

// The registrations of a hosts.txt: "host-id public-key-hex" a line, '#' comments.
std::expected<std::map<std::uint64_t, protocol::PublicKey>, std::string> read_legacy(
    const std::filesystem::path& file) {
    std::map<std::uint64_t, protocol::PublicKey> hosts;
    std::ifstream in(file);
    if (!in) {
        return std::unexpected("cannot read " + file.string() + ": " + std::strerror(errno));
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        std::istringstream fields(line);
        std::uint64_t id = 0;
        std::string key_text;
        std::string rest;
        // A line needs exactly two fields. An ID that is not a number or does not fit 64 bits
        // fails the first read, and a third field makes the second one succeed; both leave key
        // empty. A line of blanks is not empty, so it is refused too.
        auto key =
            (fields >> id >> key_text) && !(fields >> rest) ? from_hex(key_text) : std::nullopt;
        if (!key || !protocol::is_valid_host_id(id) || hosts.contains(id)) {
            return std::unexpected(file.string() + ":" + std::to_string(number) +
                                   ": not a host registration");
        }
        hosts.emplace(id, *key);
    }
    // getline ends the loop at the end of the file and on a read error alike; bad() tells them
    // apart, so a half-read list is not taken for a complete one.
    if (in.bad()) {
        return std::unexpected("cannot read " + file.string());
    }
    return hosts;
}

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// One prepared statement, reset and cleared of its bindings after every use.
class Query {
  public:
    Query() = default;
    Query(sqlite3* db, const char* sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) ==
            SQLITE_OK) {
            statement_.reset(raw);
        }
    }
    explicit operator bool() const { return statement_ != nullptr; }

    // Resets the statement when the caller's scope ends, on error returns too. Without the reset
    // the next bind would be refused and an unfinished read would stay open; clearing the bindings
    // drops the pointer to the caller's key.
    struct Use {
        sqlite3_stmt* statement;
        ~Use() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    };
    Use use() { return Use{statement_.get()}; }

  private:
    Statement statement_;
};

// Not for several threads at once: the connection is opened with NOMUTEX, and all calls share one
// set of bindings per statement.
class SqliteHostDirectory final : public HostDirectory {
  public:
    SqliteHostDirectory(Database db, std::filesystem::path file,
                        std::function<std::uint64_t()> next_id)
        : db_(std::move(db)), file_(std::move(file)), next_id_(std::move(next_id)) {}

    // Call after the table exists and before the other methods: SQLite cannot compile a query on a
    // missing table, and the methods step their statements without testing them.
    std::expected<void, std::string> prepare() {
        key_of_ = Query(db_.get(), "SELECT key FROM hosts WHERE id = ?1");
        // The index on key is not unique, so one key can stand under several IDs; the latest
        // registration answers.
        id_of_ = Query(db_.get(),
                       "SELECT id FROM hosts WHERE key = ?1 ORDER BY registered DESC LIMIT 1");
        // A taken ID makes the insert do nothing rather than fail. ?3 stands twice, so a new host
        // counts as seen when it registers.
        insert_ = Query(db_.get(),
                        "INSERT OR IGNORE INTO hosts (id, key, registered, seen) "
                        "VALUES (?1, ?2, ?3, ?3)");
        seen_ = Query(db_.get(), "UPDATE hosts SET seen = ?2 WHERE id = ?1 AND seen < ?2");
        expire_ = Query(db_.get(), "DELETE FROM hosts WHERE seen < ?1");
        count_ = Query(db_.get(), "SELECT count(*) FROM hosts");
        if (!key_of_ || !id_of_ || !insert_ || !seen_ || !expire_ || !count_) {
            return std::unexpected(failure("cannot prepare the queries of"));
        }
        return {};
    }

    std::expected<std::optional<protocol::PublicKey>, std::string> key_of(
        std::uint64_t host_id) override {
        auto use = key_of_.use();
        sqlite3_bind_int64(use.statement, 1, static_cast<sqlite3_int64>(host_id));
        const int step = sqlite3_step(use.statement);
        if (step == SQLITE_DONE) {
            return std::optional<protocol::PublicKey>{};
        }
        if (step != SQLITE_ROW) {
            return std::unexpected(failure("cannot read"));
        }
        protocol::PublicKey key{};
        // The column sets no length, so the size is checked before the copy into the fixed array.
        if (sqlite3_column_bytes(use.statement, 0) != static_cast<int>(key.size())) {
            return std::unexpected(failure("a malformed key in"));
        }
        std::memcpy(key.data(), sqlite3_column_blob(use.statement, 0), key.size());
        return key;
    }

    std::expected<std::optional<std::uint64_t>, std::string> id_of(
        const protocol::PublicKey& key) override {
        auto use = id_of_.use();
        // SQLITE_STATIC makes SQLite read the caller's key in place; use clears the binding before
        // the method returns.
        sqlite3_bind_blob(use.statement, 1, key.data(), static_cast<int>(key.size()),
                          SQLITE_STATIC);
        const int step = sqlite3_step(use.statement);
        if (step == SQLITE_ROW) {
            return static_cast<std::uint64_t>(sqlite3_column_int64(use.statement, 0));
        }
        if (step != SQLITE_DONE) {
            return std::unexpected(failure("cannot read"));
        }
        return std::optional<std::uint64_t>{};
    }

    // Looks the key up first, so registering again gives the same ID and only updates the seen
    // time. For a new key the insert itself finds out whether the drawn ID is free, which leaves
    // no gap between a check and the write.
    std::expected<Registration, std::string> register_key(const protocol::PublicKey& key,
                                                          Clock::time_point now) override {
        auto known = id_of(key);
        if (!known) {
            return std::unexpected(known.error());
        }
        if (*known) {
            if (auto marked = seen(**known, now); !marked) {
                return std::unexpected(marked.error());
            }
            return Registration{**known, false};
        }
        // Ends only on a valid unused ID or a failed write, so next_id_ must not repeat one taken
        // ID for ever.
        for (;;) {
            std::uint64_t id = next_id_();
            if (!protocol::is_valid_host_id(id)) {
                continue;
            }
            auto use = insert_.use();
            sqlite3_bind_int64(use.statement, 1, static_cast<sqlite3_int64>(id));
            sqlite3_bind_blob(use.statement, 2, key.data(), static_cast<int>(key.size()),
                              SQLITE_STATIC);
            sqlite3_bind_int64(use.statement, 3, unix_seconds(now));
            if (sqlite3_step(use.statement) != SQLITE_DONE) {
                return std::unexpected(failure("cannot write"));
            }
            // Outside a transaction the insert is committed once the step is done. One changed row
            // means the ID was free, zero that the insert was ignored.
            if (sqlite3_changes(db_.get()) == 1) {
                return Registration{id, true};
            }
            // The ID was taken: draw again.
        }
    }

    // With 7200 stored, a call at 10799 rounds down to 7200 and changes no row, while one at 10800
    // writes 10800. The stored time can therefore lag the real one by up to 3599 seconds, which a
    // cutoff for expire has to allow for. An ID without a row changes nothing and still succeeds.
    std::expected<void, std::string> seen(std::uint64_t host_id, Clock::time_point now) override {
        auto use = seen_.use();
        sqlite3_bind_int64(use.statement, 1, static_cast<sqlite3_int64>(host_id));
        // Hour granularity: a host that reconnects often is not rewritten every time.
        sqlite3_bind_int64(use.statement, 2, unix_seconds(now) / 3600 * 3600);
        if (sqlite3_step(use.statement) != SQLITE_DONE) {
            return std::unexpected(failure("cannot write"));
        }
        return {};
    }

    std::expected<std::size_t, std::string> expire(Clock::time_point cutoff) override {
        auto use = expire_.use();
        sqlite3_bind_int64(use.statement, 1, unix_seconds(cutoff));
        if (sqlite3_step(use.statement) != SQLITE_DONE) {
            return std::unexpected(failure("cannot write"));
        }
        return static_cast<std::size_t>(sqlite3_changes(db_.get()));
    }

    std::expected<std::size_t, std::string> size() override {
        auto use = count_.use();
        if (sqlite3_step(use.statement) != SQLITE_ROW) {
            return std::unexpected(failure("cannot read"));
        }
        return static_cast<std::size_t>(sqlite3_column_int64(use.statement, 0));
    }

  private:
    // Call it before anything else uses the connection, because sqlite3_errmsg describes the
    // latest call. The methods build this text before their Use object resets the statement.
    std::string failure(std::string_view what) const {
        return std::string(what) + " " + file_.string() + ": " + sqlite3_errmsg(db_.get());
    }

    Database db_;
    std::filesystem::path file_;
    std::function<std::uint64_t()> next_id_;
    // Declared after db_, so the statements are finalized before the connection closes.
    Query key_of_, id_of_, insert_, seen_, expire_, count_;
};

std::expected<void, std::string> execute(sqlite3* db, const char* sql,
                                         const std::filesystem::path& file) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite allocated the message, so it is copied into text before sqlite3_free gives it
        // back.
        std::string text =
            "cannot set up " + file.string() + ": " + (message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        return std::unexpected(text);
    }
    return {};
}

// One transaction holds the whole list, so a failure part way leaves none of it behind. The file
// is renamed only after the commit: if the program stops in between, the next start imports it
// again, and OR IGNORE leaves the rows already there untouched.
std::expected<void, std::string> import_legacy(sqlite3* db, const std::filesystem::path& legacy,
                                               const std::filesystem::path& file) {
    auto hosts = read_legacy(legacy);
    if (!hosts) {
        return std::unexpected(hosts.error());
    }
    if (auto begun = execute(db, "BEGIN IMMEDIATE", file); !begun) {
        return begun;
    }
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR IGNORE INTO hosts (id, key, registered, seen) "
                       "VALUES (?1, ?2, ?3, ?3)",
                       -1, &raw, nullptr);
    Statement insert(raw);
    const std::int64_t now = unix_seconds(HostDirectory::Clock::now());
    for (const auto& [id, key] : *hosts) {
        if (!insert) {
            break;
        }
        sqlite3_bind_int64(raw, 1, static_cast<sqlite3_int64>(id));
        sqlite3_bind_blob(raw, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_int64(raw, 3, now);
        const int step = sqlite3_step(raw);
        sqlite3_reset(raw);
        if (step != SQLITE_DONE) {
            // An empty insert is the failure mark, the same as after a failed prepare: it ends the
            // loop and leads to the rollback.
            insert.reset();
        }
    }
    if (!insert) {
        // Taken before ROLLBACK, which would replace the connection's error message.
        std::string text = "cannot import " + legacy.string() + ": " + sqlite3_errmsg(db);
        execute(db, "ROLLBACK", file);
        return std::unexpected(text);
    }
    if (auto committed = execute(db, "COMMIT", file); !committed) {
        return committed;
    }
    auto kept = legacy;
    kept += ".imported";
    std::error_code error;
    std::filesystem::rename(legacy, kept, error);
    if (error) {
        return std::unexpected("imported " + legacy.string() +
                               " but cannot rename it: " + error.message());
    }
    return {};
}

}  // namespace

std::uint64_t random_host_id() {
    constexpr std::uint64_t span = protocol::kMaxHostId - protocol::kMinHostId + 1;
    // If the largest value were 10 and the span 4, the limit would be 8: 0 to 7 give each
    // remainder twice, while 8, 9 and 10 are drawn again because they would favour 0, 1 and 2.
    constexpr std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;  // rejection keeps it uniform
    while (true) {
        auto bytes = protocol::random_array<8>();
        std::uint64_t value = 0;
        for (auto byte : bytes) {
            value = value << 8 | byte;
        }
        if (value < limit) {
            return protocol::kMinHostId + value % span;
        }
    }
}

std::expected<std::unique_ptr<HostDirectory>, std::string> open_host_directory(
    const std::filesystem::path& data_dir, std::function<std::uint64_t()> next_id) {
    if (auto created = create_data_dir(data_dir); !created) {
        return std::unexpected(created.error());
    }
    const auto file = data_dir / kDatabaseName;
    const auto legacy = data_dir / kLegacyName;
    // A list that cannot be imported must stop the start before anything is created.
    if (std::filesystem::exists(legacy)) {
        if (auto hosts = read_legacy(legacy); !hosts) {
            return std::unexpected(hosts.error());
        }
    }

    // The mask keeps group and others out of the database files from the moment they are created.
    // It belongs to the whole process, so files that other threads create meanwhile get it too; it
    // is restored on success and on failure.
    const mode_t previous = ::umask(077);
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(file.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before the result is checked: a failed open usually still returns a handle, which
    // carries the error text and has to be closed.
    Database db(raw);
    if (opened != SQLITE_OK) {
        ::umask(previous);
        return std::unexpected("cannot open " + file.string() + ": " +
                               (raw ? sqlite3_errmsg(raw) : "out of memory"));
    }
    // Waits up to 2000 ms for another connection's lock. Set before the first statements, since
    // they already need locks.
    sqlite3_busy_timeout(db.get(), 2000);
    // Write-ahead log: a commit appends to the log and syncs it; readers never wait.
    auto set_up = execute(db.get(),
                          "PRAGMA journal_mode = WAL;"
                          "PRAGMA synchronous = FULL;"
                          "CREATE TABLE IF NOT EXISTS hosts ("
                          " id INTEGER PRIMARY KEY,"
                          " key BLOB NOT NULL,"
                          " registered INTEGER NOT NULL,"
                          " seen INTEGER NOT NULL);"
                          "CREATE INDEX IF NOT EXISTS hosts_key ON hosts (key);"
                          "CREATE INDEX IF NOT EXISTS hosts_seen ON hosts (seen);",
                          file);
    ::umask(previous);
    if (!set_up) {
        return std::unexpected(set_up.error());
    }
    // The list is read a second time here; the first read only proved that it parses.
    if (std::filesystem::exists(legacy)) {
        if (auto imported = import_legacy(db.get(), legacy, file); !imported) {
            return std::unexpected(imported.error());
        }
    }
    auto directory = std::make_unique<SqliteHostDirectory>(std::move(db), file, std::move(next_id));
    if (auto prepared = directory->prepare(); !prepared) {
        return std::unexpected(prepared.error());
    }
    return directory;
}

}  // namespace kestrum::tools::relay

#include "common/SQLite.h"

#include <sqlite3.h>

namespace Zembrix::Kzp {
namespace {

// The code's generic description, followed by the connection's most recent error message, which
// names the specific cause.
std::string ErrorText(int rc, sqlite3* database) {
    return std::string(sqlite3_errstr(rc)) + "(" + sqlite3_errmsg(database) + ")";
}

// An SQL string literal: the text in single quotes, inner quotes doubled.
std::string Literal(const std::string& text) {
    // For example, it's becomes 'it''s'; a doubled quote is the only escape an SQL string literal
    // needs.
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
    return out;
}

}  // namespace

SQLException::SQLException(const char* message, int code) : std::runtime_error(message), code(code) {}

SQLException::SQLException(int code) : std::runtime_error(sqlite3_errstr(code)), code(code) {}

// --- SQLStatement -----------------------------------------------------------

SQLStatement::SQLStatement(sqlite3_stmt* statement, sqlite3* database) : statement(statement), database(database) {}

SQLStatement::~SQLStatement() { sqlite3_finalize(statement); }

void SQLStatement::Check(int rc) const {
    if (rc != SQLITE_OK) {
        throw SQLException(ErrorText(rc, database).c_str(), rc);
    }
}

void SQLStatement::Bind(std::int32_t value, int index) { Check(sqlite3_bind_int(statement, index, value)); }

void SQLStatement::Bind(std::int64_t value, int index) {
    Check(sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value)));
}

void SQLStatement::Bind(double value, int index) { Check(sqlite3_bind_double(statement, index, value)); }

// SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's string may change
// or be destroyed right after the call; the same holds for the blob overload.
void SQLStatement::Bind(const std::string& value, int index) {
    Check(sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

void SQLStatement::Bind(const void* data, std::uint64_t size, int index) {
    Check(sqlite3_bind_blob64(statement, index, data, size, SQLITE_TRANSIENT));
}

void SQLStatement::Bind(const SQLBlob& blob, int index) { Bind(blob.data, blob.size, index); }

bool SQLStatement::Step() {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE || rc == SQLITE_OK) {
        return false;
    }
    throw SQLException(ErrorText(rc, database).c_str(), rc);
}

void SQLStatement::Reset() {
    Check(sqlite3_clear_bindings(statement));
    Check(sqlite3_reset(statement));
}

bool SQLStatement::StepAndReset() {
    bool row = false;
    try {
        row = Step();
    } catch (const std::exception&) {
        // The reset reports the step's error again and throws it.
        Reset();
        throw;
    }
    // One step, then the bindings are cleared and the statement is reset in both outcomes, so it
    // is ready for reuse; any further rows are dropped, and only whether one existed is returned.
    Reset();
    return row;
}

std::int32_t SQLStatement::GetInt(int column) const { return sqlite3_column_int(statement, column); }

std::int64_t SQLStatement::GetInt64(int column) const { return sqlite3_column_int64(statement, column); }

double SQLStatement::GetDouble(int column) const { return sqlite3_column_double(statement, column); }

// A NULL column yields an empty string; the text is read as a C string, so it ends at the first
// NUL byte.
std::string SQLStatement::GetText(int column) const {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::vector<std::uint8_t> SQLStatement::GetBLOB(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    // NULL and zero-length blobs both come back as an empty vector.
    if (data == nullptr || size <= 0) {
        return {};
    }
    return std::vector<std::uint8_t>(data, data + size);
}

// The pointer belongs to SQLite and stays valid only until the next step, reset or finalize of
// this statement.
const void* SQLStatement::GetRawBLOB(int column) const { return sqlite3_column_blob(statement, column); }

std::int32_t SQLStatement::GetRawBLOBSize(int column) const { return sqlite3_column_bytes(statement, column); }

// --- SQLConnection ----------------------------------------------------------

SQLConnection::SQLConnection(const std::string& path, bool readOnly) { Connect(path, readOnly); }

SQLConnection::~SQLConnection() { sqlite3_close(database); }

void SQLConnection::Check(int rc) const {
    if (rc != SQLITE_OK) {
        throw SQLException(ErrorText(rc, database).c_str(), rc);
    }
}

void SQLConnection::Connect(const std::string& path, bool readOnly) {
    // Read-only opening needs an existing file; read-write creates the file when it is missing.
    const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(path.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
        // On failure sqlite3_open_v2 usually still returns a handle holding the message, and that
        // handle must be closed; only an allocation failure leaves it null.
        const std::string message = handle ? sqlite3_errmsg(handle) : "out of memory";
        sqlite3_close(handle);
        throw SQLException(message.c_str(), -1);
    }
    database = handle;
}

void SQLConnection::ExecuteStatement(const std::string& sql) { ExecuteStatement(sql, nullptr, nullptr); }

void SQLConnection::ExecuteStatement(const std::string& sql, int (*callback)(void*, int, char**, char**),
                                     void* context) {
    // sqlite3_exec runs every statement in sql in turn and calls callback once per result row,
    // with context as its first argument.
    Check(sqlite3_exec(database, sql.c_str(), callback, context, nullptr));
}

std::unique_ptr<SQLStatement> SQLConnection::CreateStatement(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(database, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        throw SQLException(ErrorText(rc, database).c_str(), rc);
    }
    return std::make_unique<SQLStatement>(statement, database);
}

void SQLConnection::BeginTransaction() { ExecuteStatement("BEGIN TRANSACTION"); }

void SQLConnection::CommitTransaction() { ExecuteStatement("COMMIT"); }

void SQLConnection::RollbackTransaction() { ExecuteStatement("ROLLBACK"); }

void SQLConnection::ExecuteInTransaction(const std::function<void()>& action) {
    BeginTransaction();
    try {
        // Checked inside the try, so an empty action still rolls the opened transaction back.
        if (!action) {
            throw std::bad_function_call();
        }
        action();
        CommitTransaction();
    } catch (...) {
        RollbackTransaction();
        throw;
    }
}

std::string SQLConnection::TableInfo(const std::string& table) {
    // The table-valued form takes the name as a bound value, so no name can
    // change the statement.
    auto statement = CreateStatement("SELECT * FROM pragma_table_info(?)");
    statement->Bind(table, 1);
    std::string text = "\nTABLE " + table + "\n[\n";
    while (statement->Step()) {
        text += "    " + statement->GetText(1) + "  " + statement->GetText(2) + "\n";
    }
    text += "]";
    return text;
}

// Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
std::int32_t SQLConnection::Changes() const { return sqlite3_changes(database); }

std::int64_t SQLConnection::LastInsertRowID() const { return sqlite3_last_insert_rowid(database); }

// Pragma values cannot be bound; they go in as string literals, which SQLite
// accepts for every pragma value and which no text can break out of.
void SQLConnection::SetForeignKeysSupport(const std::string& value) {
    ExecuteStatement("PRAGMA foreign_keys=" + Literal(value) + ";");
}

void SQLConnection::SetJournalMode(const std::string& mode) {
    ExecuteStatement("PRAGMA journal_mode=" + Literal(mode) + ";");
}

// SQLite reads a negative count as a size in kibibytes rather than pages.
void SQLConnection::SetCacheSize(std::int32_t pages) {
    ExecuteStatement("PRAGMA cache_size = " + std::to_string(pages));
}

}  // namespace Zembrix::Kzp

#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Zembrix::Kzp {

// A failed SQLite call: SQLite's result code (-1 when opening failed) and a
// text "<description of the code>(<database's latest message>)".
class SQLException : public std::runtime_error {
public:
    SQLException(const char* message, int code);
    explicit SQLException(int code);
    int code;
};

struct SQLBlob {
    const void* data;
    std::uint64_t size;
};

// One prepared statement. Parameter indexes start at 1, column indexes at 0.
// Must not outlive its connection.
class SQLStatement {
public:
    SQLStatement(sqlite3_stmt* statement, sqlite3* database);
    ~SQLStatement();
    SQLStatement(const SQLStatement&) = delete;
    SQLStatement& operator=(const SQLStatement&) = delete;

    void Bind(std::int32_t value, int index);
    void Bind(std::int64_t value, int index);
    void Bind(double value, int index);
    void Bind(const std::string& value, int index);
    void Bind(const void* data, std::uint64_t size, int index);
    void Bind(const SQLBlob& blob, int index);

    // Binds a series of values at consecutive parameter indexes.
    class BinderType {
    public:
        BinderType(SQLStatement& statement, int index) : statement_(statement), index_(index) {}
        template <typename T>
        BinderType& operator<<(const T& value) {
            statement_.Bind(value, index_++);
            return *this;
        }

    private:
        SQLStatement& statement_;
        int index_;
    };
    BinderType Binder(int startIndex = 1) { return BinderType(*this, startIndex); }

    // True for a row, false when done.
    bool Step();
    // Clears the bindings and resets the statement.
    void Reset();
    bool StepAndReset();

    std::int32_t GetInt(int column) const;
    std::int64_t GetInt64(int column) const;
    double GetDouble(int column) const;
    std::string GetText(int column) const;
    std::vector<std::uint8_t> GetBLOB(int column) const;
    const void* GetRawBLOB(int column) const;
    std::int32_t GetRawBLOBSize(int column) const;

private:
    void Check(int rc) const;

    sqlite3_stmt* statement;
    sqlite3* database;
};

// One open database.
class SQLConnection {
public:
    SQLConnection(const std::string& path, bool readOnly);
    ~SQLConnection();
    SQLConnection(const SQLConnection&) = delete;
    SQLConnection& operator=(const SQLConnection&) = delete;

    void Connect(const std::string& path, bool readOnly);

    void ExecuteStatement(const std::string& sql);
    void ExecuteStatement(const std::string& sql, int (*callback)(void*, int, char**, char**), void* context);
    // Prepares the first statement of `sql`.
    std::unique_ptr<SQLStatement> CreateStatement(const std::string& sql);

    void BeginTransaction();
    void CommitTransaction();
    void RollbackTransaction();
    // Runs `action` in a transaction; anything it (or the commit) throws rolls
    // the transaction back and is rethrown.
    void ExecuteInTransaction(const std::function<void()>& action);

    // "\nTABLE <name>\n[\n    <column>  <type>\n...]"
    std::string TableInfo(const std::string& table);

    std::int32_t Changes() const;
    std::int64_t LastInsertRowID() const;

    void SetForeignKeysSupport(const std::string& value);
    void SetJournalMode(const std::string& mode);
    void SetCacheSize(std::int32_t pages);

private:
    void Check(int rc) const;

    sqlite3* database = nullptr;
};

}  // namespace Zembrix::Kzp

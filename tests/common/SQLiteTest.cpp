#include "common/SQLite.h"

#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

using namespace Zembrix::Kzp;
namespace fs = boost::filesystem;

namespace {

class SQLiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir);
        // The false second argument opens for writing and creates the file; OpenFailures shows
        // that true refuses to create a missing file.
        db = std::make_unique<SQLConnection>((dir / "update_state.sqlite").string(), false);
        db->ExecuteStatement("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE);");
    }
    void TearDown() override {
        // Dropping the connection first closes the database before its directory is removed.
        db.reset();
        fs::remove_all(dir);
    }
    // Tests use this after rolled-back transactions and injection attempts; a dropped table would
    // make CreateStatement throw instead of returning a count.
    int Count() {
        auto statement = db->CreateStatement("SELECT COUNT(*) FROM t");
        EXPECT_TRUE(statement->Step());
        return statement->GetInt(0);
    }
    // A duplicate name makes Step throw SQLException, which several tests use to force a failure
    // partway through.
    void Insert(const std::string& name) {
        auto statement = db->CreateStatement("INSERT INTO t(name) VALUES(?)");
        statement->Bind(name, 1);
        statement->Step();
    }

    // Each fixture instance draws a new random directory name, so tests do not share a database
    // file.
    fs::path dir = fs::temp_directory_path() / fs::unique_path("ynx-sqlite-%%%%-%%%%");
    std::unique_ptr<SQLConnection> db;
};

// The second insert breaks the UNIQUE constraint; the message joins the general text for code 19
// with SQLite's detailed text in parentheses.
TEST_F(SQLiteTest, UniqueViolationCarriesCodeAndBothTexts) {
    Insert("a");
    try {
        Insert("a");
        FAIL();
    } catch (const SQLException& e) {
        EXPECT_EQ(e.code, 19);
        EXPECT_STREQ(e.what(), "constraint failed(UNIQUE constraint failed: t.name)");
    }
}

TEST_F(SQLiteTest, OpenFailures) {
    try {
        // The parent directory does not exist, so opening fails even in writable mode; code -1
        // comes with the plain open text and no parenthesised detail.
        SQLConnection bad((dir / "missing-dir" / "x.sqlite").string(), false);
        FAIL();
    } catch (const SQLException& e) {
        EXPECT_EQ(e.code, -1);
        EXPECT_STREQ(e.what(), "unable to open database file");
    }
    const auto fresh = (dir / "fresh.sqlite").string();
    // Read-only mode refuses to create a missing file, so the file must still be absent
    // afterwards.
    EXPECT_THROW(SQLConnection(fresh, true), SQLException);
    EXPECT_FALSE(fs::exists(fresh));
    SQLConnection created(fresh, false);
    EXPECT_TRUE(fs::exists(fresh));
    // Read-only mode opens an existing file, but any write through it throws.
    SQLConnection readOnly(fresh, true);
    EXPECT_THROW(readOnly.ExecuteStatement("CREATE TABLE x(a)"), SQLException);
}

TEST_F(SQLiteTest, ExecuteInTransactionRollsBackAndRethrows) {
    Insert("kept");
    try {
        // The body inserts a row and then throws a non-SQL exception; the transaction must roll
        // back the insert and rethrow the same exception, leaving only kept.
        db->ExecuteInTransaction([&] {
            Insert("gone");
            throw std::domain_error("abort");
        });
        FAIL();
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "abort");
    }
    EXPECT_EQ(Count(), 1);

    // A failing statement inside rolls back the earlier ones too.
    EXPECT_THROW(db->ExecuteInTransaction([&] {
        Insert("b");
        // kept already exists, so this insert throws after b has succeeded, and b must be undone
        // too.
        Insert("kept");
    }),
                 SQLException);
    EXPECT_EQ(Count(), 1);

    // Calling the empty function inside throws bad_function_call, which passes through like any
    // other exception.
    EXPECT_THROW(db->ExecuteInTransaction(std::function<void()>()), std::bad_function_call);
    db->ExecuteInTransaction([&] {
        Insert("c");
        Insert("d");
    });
    // kept plus the committed c and d gives 1 + 2 = 3 rows.
    EXPECT_EQ(Count(), 3);
}

TEST_F(SQLiteTest, TableInfoText) {
    // Each column is listed as four spaces, name, two spaces and type between bracket lines; an
    // unknown table yields empty brackets, not an error.
    EXPECT_EQ(db->TableInfo("t"), "\nTABLE t\n[\n    id  INTEGER\n    name  TEXT\n]");
    EXPECT_EQ(db->TableInfo("nope"), "\nTABLE nope\n[\n]");

    // SQL reads the doubled quote inside the quoted name as one quote, so the name passed to
    // TableInfo has a single quote.
    db->ExecuteStatement(R"(CREATE TABLE "odd "" name"(requester TEXT))");
    EXPECT_NE(db->TableInfo("odd \" name").find("    requester  TEXT\n"), std::string::npos);

    // A name is only ever a name.
    EXPECT_EQ(db->TableInfo("t); DROP TABLE t; --"), "\nTABLE t); DROP TABLE t; --\n[\n]");
    // t is still there and empty, so the DROP text never ran.
    EXPECT_EQ(Count(), 0);
}

TEST_F(SQLiteTest, PragmaSettersTakeValuesAsLiterals) {
    db->SetForeignKeysSupport("ON");
    auto fk = db->CreateStatement("PRAGMA foreign_keys");
    ASSERT_TRUE(fk->Step());
    EXPECT_EQ(fk->GetInt(0), 1);

    db->SetJournalMode("WAL");
    auto mode = db->CreateStatement("PRAGMA journal_mode");
    ASSERT_TRUE(mode->Step());
    EXPECT_EQ(mode->GetText(0), "wal");

    db->SetCacheSize(-2000);
    auto cache = db->CreateStatement("PRAGMA cache_size");
    ASSERT_TRUE(cache->Step());
    EXPECT_EQ(cache->GetInt(0), -2000);

    // The whole value, semicolon included, is taken as one literal, so the DROP does not run and
    // Count still finds t.
    EXPECT_NO_THROW(db->SetForeignKeysSupport("ON; DROP TABLE t"));
    EXPECT_EQ(Count(), 0);  // the table is still there

    // A quote cannot end the literal early, alone or doubled. Whether SQLite
    // takes the odd value does not matter here, only that nothing else runs.
    for (const std::string value : {"ON'; DROP TABLE t; --", "wal''; DROP TABLE t; --", "'"}) {
        // Errors are swallowed because only the survival of t is checked.
        try {
            db->SetForeignKeysSupport(value);
        } catch (const std::exception&) {
        }
        try {
            db->SetJournalMode(value);
        } catch (const std::exception&) {
        }
        EXPECT_EQ(Count(), 0) << value;
    }
}

TEST_F(SQLiteTest, StepsBindsAndReads) {
    db->ExecuteStatement("CREATE TABLE v(i INTEGER, b INTEGER, d REAL, s TEXT, x BLOB)");
    auto insert = db->CreateStatement("INSERT INTO v VALUES(?, ?, ?, ?, ?)");
    const unsigned char bytes[] = {0, 1, 2, 255};
    // Binder(1) starts at parameter 1, and each << fills the next one; the string keeps its
    // embedded NUL as length 5, and SQLBlob carries a pointer and a size.
    insert->Binder(1) << std::int32_t{7} << std::int64_t{5'000'000'000} << 2.5 << std::string("te\0xt", 5)
                      << SQLBlob{bytes, sizeof bytes};
    // A statement that yields no row makes StepAndReset return false.
    EXPECT_FALSE(insert->StepAndReset());
    EXPECT_EQ(db->Changes(), 1);
    // v was empty, so the first row gets row id 1.
    EXPECT_EQ(db->LastInsertRowID(), 1);
    EXPECT_FALSE(insert->StepAndReset());  // the reset cleared the bindings: a row of NULLs

    auto select = db->CreateStatement("SELECT i, b, d, s, x FROM v WHERE rowid = ?");
    select->Bind(std::int64_t{1}, 1);
    ASSERT_TRUE(select->Step());
    EXPECT_EQ(select->GetInt(0), 7);
    EXPECT_EQ(select->GetInt64(1), 5'000'000'000);
    EXPECT_EQ(select->GetDouble(2), 2.5);
    // Text is read only up to the embedded NUL, so the five bound bytes come back as "te".
    EXPECT_EQ(select->GetText(3), "te");
    EXPECT_EQ(select->GetBLOB(4), std::vector<std::uint8_t>(bytes, bytes + 4));
    EXPECT_EQ(select->GetRawBLOBSize(4), 4);
    EXPECT_FALSE(select->Step());

    select->Reset();
    select->Bind(std::int64_t{2}, 1);
    ASSERT_TRUE(select->Step());
    // Row 2 is the all-NULL row, which reads back as 0, empty text and an empty blob.
    EXPECT_EQ(select->GetInt(0), 0);
    EXPECT_EQ(select->GetText(3), "");
    EXPECT_TRUE(select->GetBLOB(4).empty());
    EXPECT_EQ(select->GetText(9), "");  // no such column: neutral value

    select->Reset();
    try {
        // The statement has five parameters, so index 9 fails; code 25 carries the range message
        // in both parts.
        select->Bind(std::int32_t{1}, 9);
        FAIL();
    } catch (const SQLException& e) {
        EXPECT_EQ(e.code, 25);
        EXPECT_STREQ(e.what(), "column index out of range(column index out of range)");
    }
    // A syntax error is reported when the statement is prepared, before any step.
    EXPECT_THROW(db->CreateStatement("SELEC 1"), SQLException);
}

// The failed step still resets the statement, so a new binding works: a, then b, gives two rows.
TEST_F(SQLiteTest, FailedStepAndResetLeavesTheStatementReusable) {
    Insert("a");
    auto insert = db->CreateStatement("INSERT INTO t(name) VALUES(?)");
    insert->Bind(std::string("a"), 1);
    try {
        insert->StepAndReset();
        FAIL();
    } catch (const SQLException& e) {
        EXPECT_EQ(e.code, 19);
    }
    insert->Bind(std::string("b"), 1);
    EXPECT_FALSE(insert->StepAndReset());
    EXPECT_EQ(Count(), 2);
}

// Nothing else may hold the table while the setters run: an open statement
// would make an injected DROP fail on its own, with or without the quoting.
TEST_F(SQLiteTest, AQuoteInAPragmaValueCannotEndTheLiteral) {
    // One known row separates a dropped table (error text) from an emptied one ("no row").
    Insert("kept");
    using Setter = void (SQLConnection::*)(const std::string&);
    // Pointers to members let the same values run through both setters.
    const Setter setters[] = {&SQLConnection::SetForeignKeysSupport, &SQLConnection::SetJournalMode};
    const std::string values[] = {"ON'; DROP TABLE t; --", "wal''; DROP TABLE t; --", "ON; DROP TABLE t"};
    for (const auto setter : setters) {
        for (const auto& value : values) {
            SCOPED_TRACE(value);
            try {
                (db.get()->*setter)(value);
            } catch (const SQLException&) {
                // SQLite may refuse the odd value; only what else runs matters.
            }
            std::string row;
            try {
                // The reading statement lives only inside this try, so no open statement holds t
                // when the next setter runs.
                auto rows = db->CreateStatement("SELECT name FROM t");
                row = rows->Step() ? rows->GetText(0) : "no row";
            } catch (const SQLException& e) {
                row = e.what();
            }
            EXPECT_EQ(row, "kept");
        }
    }
}

}  // namespace

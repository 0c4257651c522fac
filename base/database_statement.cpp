/*
 * Wraps one prepared statement whose parameters and columns are addressed by name. The usual path
 * is prepare, the bind calls, exec once per row with the getters after each SQLITE_ROW, then reset
 * to run it again or close to finish. prepare stores the column names that the getters search,
 * while parameter names are looked up in SQLite on each bind. Misuse such as an unknown name is
 * logged as a failed precondition and returns SQLITE_ERROR.
 */
#include "base/database_statement.h"

#include <utility>

#include "base/assert_line.h"
#include "base/internal_log.h"

namespace com::pluginsystem::base::database {

namespace {
constexpr const char* kSourceFile = "base/database_statement";
}  // namespace

SqliteStatement::SqliteStatement(boost::shared_ptr<SqliteConnection> connection)
    : connection_(std::move(connection)), stmt_(nullptr) {}

// Finalizes before the members are destroyed, so connection_ is released only after the statement
// is gone; in the other order the connection could not close.
SqliteStatement::~SqliteStatement() {
    close();
}

// A statement already prepared must be closed first, or its handle would be overwritten and lost.
// Only the first statement of the text is compiled; what follows it is ignored.
int SqliteStatement::prepare(const char* sql) {
    if (sql == nullptr || !connection_ || stmt_ != nullptr || connection_->get_db_handle() == nullptr) {
        assert_fail(kSourceFile, __LINE__);
        return SQLITE_ERROR;
    }
    const int rc = sqlite3_prepare_v2(connection_->get_db_handle(), sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "SqliteStatement::prepare sqlite3_prepare_v2[%s] error[%d]", sql, rc);
        stmt_ = nullptr;
        return rc;
    }
    column_names_.clear();
    // Blank or comment-only SQL compiles to a null handle with SQLITE_OK, so prepare succeeds with
    // no columns and the next exec fails its precondition.
    const int count = stmt_ != nullptr ? sqlite3_column_count(stmt_) : 0;
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(stmt_, i);
        column_names_.emplace_back(column != nullptr ? column : "");
    }
    return rc;
}

// Makes a single step: SQLITE_ROW means a row is ready and more may follow, SQLITE_DONE that the
// run is over. Both count as success, so callers must not test for SQLITE_OK.
int SqliteStatement::exec() {
    if (stmt_ == nullptr) {
        assert_fail(kSourceFile, __LINE__);
        return SQLITE_ERROR;
    }
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        internal_log(PluginSDKLog_Error, "SqliteStatement::exec sqlite3_step error[%d]", rc);
    }
    return rc;
}

int SqliteStatement::reset() {
    if (stmt_ == nullptr) {
        assert_fail(kSourceFile, __LINE__);
        return SQLITE_ERROR;
    }
    // Returns the error of the last step again if that step failed; the method then ends here and
    // the bindings stay in place.
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "SqliteStatement::reset sqlite3_reset error[%d]", rc);
        return rc;
    }
    // sqlite3_reset alone keeps the bound values; after this, a parameter not bound again is NULL.
    rc = sqlite3_clear_bindings(stmt_);
    if (rc != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "SqliteStatement::reset sqlite3_clear_bindings error[%d]", rc);
    }
    return rc;
}

int SqliteStatement::close() {
    int rc = SQLITE_OK;
    if (stmt_ != nullptr) {
        rc = sqlite3_finalize(stmt_);
        if (rc != SQLITE_OK) {
            internal_log(PluginSDKLog_Error, "SqliteStatement::close sqlite3_finalize error[%d]", rc);
        }
    }
    // Cleared even after an error: sqlite3_finalize frees the statement in any case and only
    // repeats the last step's failure.
    stmt_ = nullptr;
    return rc;
}

// SQLite numbers parameters from 1, so 0 is free to mean "not found". The name includes its
// prefix, as in ":tbl_name". The line comes from the caller, so the log points to the bind method
// concerned.
int SqliteStatement::parameter_index(const char* name, int line) const {
    const int index = (name != nullptr && stmt_ != nullptr) ? sqlite3_bind_parameter_index(stmt_, name) : 0;
    if (index == 0) {
        assert_fail(kSourceFile, line);
    }
    return index;
}

// As with the other binds, the statement must be fresh or reset: SQLite answers SQLITE_MISUSE once
// it has been stepped and not reset.
int SqliteStatement::bind_int32(const char* name, int value) {
    const int index = parameter_index(name, __LINE__);
    if (index == 0) return SQLITE_ERROR;
    const int rc = sqlite3_bind_int(stmt_, index, value);
    if (rc != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "SqliteStatement::bind_int32 sqlite3_bind_int error[%d]", rc);
    }
    return rc;
}

int SqliteStatement::bind_int64(const char* name, int64_t value) {
    const int index = parameter_index(name, __LINE__);
    if (index == 0) return SQLITE_ERROR;
    const int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "SqliteStatement::bind_int64 sqlite3_bind_int64 error[%d]", rc);
    }
    return rc;
}

// A null value is refused, not stored as NULL; bind_null is there for that.
int SqliteStatement::bind_string(const char* name, const char* value) {
    if (value == nullptr) {
        assert_fail(kSourceFile, __LINE__);
        return SQLITE_ERROR;
    }
    const int index = parameter_index(name, __LINE__);
    if (index == 0) return SQLITE_ERROR;
    // Length -1 reads up to the first NUL, and SQLITE_TRANSIENT makes SQLite copy the text, so the
    // caller's buffer may go away before exec.
    const int rc = sqlite3_bind_text(stmt_, index, value, -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "SqliteStatement::bind_string sqlite3_bind_text error[%d]", rc);
    }
    return rc;
}

int SqliteStatement::bind_null(const char* name) {
    const int index = parameter_index(name, __LINE__);
    if (index == 0) return SQLITE_ERROR;
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) {
        internal_log(PluginSDKLog_Error, "SqliteStatement::bind_null sqlite3_bind_null error[%d]", rc);
    }
    return rc;
}

// Columns count from 0, unlike parameters, so failure is -1 here.
int SqliteStatement::column_index_checked(const char* name, const void* out, int line) const {
    const int index = (name != nullptr && out != nullptr && stmt_ != nullptr) ? get_column_index(name) : -1;
    if (index < 0) {
        assert_fail(kSourceFile, line);
    }
    return index;
}

// SQLite converts without an error: NULL reads as 0, and a value beyond 32 bits loses its upper
// half, 4294967297 giving 1. get_int64 avoids the latter.
int SqliteStatement::get_int32(const char* name, int* out) {
    const int index = column_index_checked(name, out, __LINE__);
    if (index < 0) return SQLITE_ERROR;
    *out = sqlite3_column_int(stmt_, index);
    return SQLITE_OK;
}

int SqliteStatement::get_int64(const char* name, int64_t* out) {
    const int index = column_index_checked(name, out, __LINE__);
    if (index < 0) return SQLITE_ERROR;
    *out = static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
    return SQLITE_OK;
}

int SqliteStatement::get_string(const char* name, std::string* out) {
    const int index = column_index_checked(name, out, __LINE__);
    if (index < 0) return SQLITE_ERROR;
    // The text first, then its byte length: an embedded NUL must not cut it.
    const unsigned char* text = sqlite3_column_text(stmt_, index);
    // For a NULL column the output keeps its former content and the result is still SQLITE_OK.
    if (text != nullptr) {
        out->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
    }
    return SQLITE_OK;
}

int SqliteStatement::get_column_index(const char* name) const {
    if (name == nullptr) {
        return -1;
    }
    // Exact, case-sensitive match; of two columns with the same name the first wins, so a join
    // needs distinct aliases to reach both.
    for (size_t i = 0; i < column_names_.size(); ++i) {
        if (column_names_[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace com::pluginsystem::base::database

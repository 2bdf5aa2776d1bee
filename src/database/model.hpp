// The database query model: records naming the parts of a connection and of
// a query. There is no driver: nothing here connects or runs a query.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::database {

// DatabaseConfig defaults db_type to Postgres and port to 5432; nothing in the struct ties the
// port to the chosen type.
enum class DatabaseType : uint8_t { Postgres, MySQL, SQLite };
enum class ComparisonOperator : uint8_t {
    Equal, NotEqual, GreaterThan, GreaterThanOrEqual, LessThan, LessThanOrEqual,
    Like, ILike, In, NotIn, IsNull, IsNotNull, Between,
};
enum class JoinType : uint8_t { Inner, Left, Right, Full };

struct DatabaseConfig {
    std::string host, database, username, password;
    DatabaseType db_type = DatabaseType::Postgres;
    uint16_t port = 5432;
    uint32_t max_connections = 10;
    // Connect timeout in milliseconds; the default 30000 is 30 seconds.
    uint64_t connect_timeout_ms = 30000;
};

struct DatabasePool {
    std::string name, host, database, username;
    uint32_t size = 0;
    uint32_t idle = 0;
    // Internal state of a pool that no driver fills.
    std::shared_ptr<void> connections, idle_list, waiters, stats, health, config, metrics, shutdown, limiter;
};

struct DBRow {
    std::vector<std::string> columns;
    // A value can be absent (an empty optional) as well as a JSON null.
    std::vector<std::optional<nlohmann::json>> values;
};

struct DBResult {
    // Each default-built result owns an empty, non-null row vector. Copies of a DBResult share
    // that vector.
    std::shared_ptr<std::vector<DBRow>> rows = std::make_shared<std::vector<DBRow>>();
    uint64_t rows_affected = 0;
    std::optional<int64_t> last_insert_id;
};

struct ColumnDefinition {
    std::string name, data_type;
    std::optional<std::string> default_value;
    bool nullable = true;
    bool primary_key = false;
    bool unique = false;
};

struct IndexDefinition {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

struct ForeignKeyDefinition {
    std::string name, column, referenced_table, referenced_column, on_delete, on_update;
};

struct Criteria {
    std::string column;
    // Being JSON, this can hold a scalar or an array.
    nlohmann::json value;
    ComparisonOperator op = ComparisonOperator::Equal;
};

struct JoinClause {
    std::string table, left_column, right_column;
    JoinType join_type = JoinType::Inner;
};

struct SortOrder {
    std::string column;
    bool ascending = true;
};

struct Pagination {
    uint64_t page = 1;
    // Pages count from 1 by default.
    uint64_t per_page = 20;
};

struct QueryBuilder {
    std::string table;
    // AND-style and OR-style conditions are kept in separate lists.
    std::vector<Criteria> where, or_where;
    std::vector<SortOrder> order_by;
    std::vector<JoinClause> joins;
    // Optional, so an absent list stays distinct from an empty one.
    std::optional<std::vector<std::string>> select, group_by;
    std::optional<uint64_t> limit, offset;
};

}  // namespace zorv::database

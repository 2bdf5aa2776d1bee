// The database query model: three enumerations and ten record classes that
// are only registered.
#include "database/model.hpp"

#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

using namespace zorv::database;

// Builds a class that has only its name and an empty docstring. No constructor, method or str is
// registered, so the type carries only what Class<T>::make gives every class.
template <class T>
PyTypeObject* record(const char* name) {
    // The second argument is the docstring, which is left empty for every record here.
    Class<T> cls(name, "");
    // make() finishes the type object, and the ZORV_PY_CLASS getter returns it.
    return cls.make();
}

}  // namespace

// Each getter below builds one record type under the Python name it passes. From ColumnDefinition
// on, the names drop the ZORV prefix, matching their declarations in classes.hpp.
ZORV_PY_CLASS(type_ZORVDatabaseConfig, { return record<DatabaseConfig>("ZORVDatabaseConfig"); })
ZORV_PY_CLASS(type_ZORVDatabasePool, { return record<DatabasePool>("ZORVDatabasePool"); })
ZORV_PY_CLASS(type_ZORVDBRow, { return record<DBRow>("ZORVDBRow"); })
ZORV_PY_CLASS(type_ZORVDBResult, { return record<DBResult>("ZORVDBResult"); })
ZORV_PY_CLASS(type_ColumnDefinition, { return record<ColumnDefinition>("ColumnDefinition"); })
ZORV_PY_CLASS(type_IndexDefinition, { return record<IndexDefinition>("IndexDefinition"); })
ZORV_PY_CLASS(type_ForeignKeyDefinition, { return record<ForeignKeyDefinition>("ForeignKeyDefinition"); })
ZORV_PY_CLASS(type_SortOrder, { return record<SortOrder>("SortOrder"); })
ZORV_PY_CLASS(type_Pagination, { return record<Pagination>("Pagination"); })
ZORV_PY_CLASS(type_QueryBuilder, { return record<QueryBuilder>("QueryBuilder"); })

ZORV_PY_CLASS(type_DatabaseType, {
    return make_enum<DatabaseType>(
        "DatabaseType", "",
        {{"Postgres", DatabaseType::Postgres}, {"MySQL", DatabaseType::MySQL}, {"SQLite", DatabaseType::SQLite}});
})

ZORV_PY_CLASS(type_ComparisonOperator, {
    using O = ComparisonOperator;
    return make_enum<O>("ComparisonOperator", "",
                        {{"Equal", O::Equal}, {"NotEqual", O::NotEqual}, {"GreaterThan", O::GreaterThan},
                         {"GreaterThanOrEqual", O::GreaterThanOrEqual}, {"LessThan", O::LessThan},
                         {"LessThanOrEqual", O::LessThanOrEqual}, {"Like", O::Like}, {"ILike", O::ILike},
                         {"In", O::In}, {"NotIn", O::NotIn}, {"IsNull", O::IsNull},
                         {"IsNotNull", O::IsNotNull}, {"Between", O::Between}});
})

ZORV_PY_CLASS(type_JoinType, {
    return make_enum<JoinType>(
        "JoinType", "",
        {{"Inner", JoinType::Inner}, {"Left", JoinType::Left}, {"Right", JoinType::Right}, {"Full", JoinType::Full}});
})

}  // namespace zorv::py

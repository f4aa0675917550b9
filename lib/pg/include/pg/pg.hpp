#pragma once
// The PostgreSQL layer in one include.
//
// - pg/settings.hpp   where the server is (conninfo, URI or keyword pairs), password kept out of logs
// - pg/pool.hpp       the shared pool: acquire a Lease, or run one statement
// - pg/connection.hpp one session: query / execute / batch, quoting, SCRAM verifiers, LISTEN,
//                     in_transaction
// - pg/result.hpp     rows and their typed decoding
// - pg/value.hpp      parameters and the supported column types
// - pg/error.hpp      the one error value, with SQLSTATE-derived kinds
//
// Every operation is a coroutine returning std::expected<T, pg::Error>; nothing throws.

#include "pg/connection.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg/result.hpp"
#include "pg/settings.hpp"
#include "pg/value.hpp"

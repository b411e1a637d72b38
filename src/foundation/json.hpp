#pragma once
// The JSON toolkit: generic values and their strict reader, the records declared
// once with `json_fields()` (json_records.hpp), and the writer straight into a
// buffer for records written at collector rates (json_append.hpp).

#include "foundation/json_append.hpp"
#include "foundation/json_records.hpp"

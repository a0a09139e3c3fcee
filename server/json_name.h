// The name `json` for headers that only pass messages by reference: the library's
// forward declarations, without the templates that every includer would compile.
// A file that builds or reads messages includes <nlohmann/json.hpp>.
#pragma once

#include <nlohmann/json_fwd.hpp>

using json = nlohmann::json;

#pragma once
// Heavy: include only from .cpp files that build or inspect free-form values.
#include "json/json.h"

#include <nlohmann/json.hpp>

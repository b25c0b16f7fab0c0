// The main port's public route table: one line per route, each answered by the endpoint of the
// engine that owns it (fulltext/, autocomplete/, docstore/, graph/, quantum/, lua/).
#pragma once
#include <span>

#include "http/pipeline.h"

std::span<const PublicRoute> public_routes();

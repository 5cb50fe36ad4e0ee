// The HTTP and HTTPS rows of device_bench: Connect, the same 10,000-record DataQuery as over UDP
// (median of five, against the same query sent raw),
// and 1,000 small requests on one handle against a raw keep-alive HTTP request loop to the same
// server, all in the same run.
#pragma once

#include <string>

// `records` is the text appended before the query. Returns 0, or 1 when a step failed.
int printWebRows(const std::string &records, int recordCount);

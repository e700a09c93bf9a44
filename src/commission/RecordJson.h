#pragma once
// The commissioning record as JSON (docs/record.md): written one way only, so that a page made
// again from it is the same page, and read back for --verify and for the tests.

#include "com/Outcome.h"
#include "commission/Record.h"

#include <string>
#include <string_view>

namespace commission {

// The record as JSON, one text for one record.
std::string recordJson(const Record& record);
// The record back from that text; the problem, in the technician's words, for anything else.
com::Outcome<Record> parseRecord(std::string_view json);

// `value` with `decimals` digits after a full stop whatever the locale, as every number of the
// record is written.
std::string fixedDecimals(double value, int decimals);
// `value` as the record keeps it: what reading fixedDecimals(value, decimals) back gives, so
// that the page made now and the page made again from the JSON agree.
double keptAs(double value, int decimals);

} // namespace commission

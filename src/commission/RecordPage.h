#pragma once
// The commissioning record's page: a self-contained HTML page made from the record alone,
// carrying the record's JSON and its SHA-256, and the check of a page against its own record.

#include "commission/Record.h"

#include <string>
#include <string_view>

namespace commission {

// The page, which depends on nothing but the record: the same record, the same bytes.
std::string renderPage(const Record& record);

// `text` for HTML text and attribute values: & < > " ' replaced.
std::string htmlEscaped(std::string_view text);

// The checks of a page, in the order they are made; the first that fails is the answer.
enum class PageCheck {
    Ok,
    NoRecord,          // no record in the page, or one the page could not have escaped so
    NoSeal,            // no SHA-256 printed on the page
    SealDiffers,       // the record's SHA-256 is not the one printed
    RecordDoesNotRead, // the record is not one recordJson writes; `problem` says why
    PageDiffers,       // the page is not the one its record makes
};

struct PageVerdict {
    PageCheck check = PageCheck::Ok;
    std::string digest;  // the record's SHA-256, once the record was found
    std::string problem; // for RecordDoesNotRead
};

PageVerdict verifyPage(std::string_view page);

} // namespace commission

/*
 * Gives the platform's message text for a status code by a linear search of a fixed table of
 * pairs; an unlisted status yields an empty string. Each text keeps its own ending, in most cases
 * a carriage return and line feed, so the result matches the platform's wording character by
 * character.
 */
#include "com/Services.h"

#include <utility>

namespace com {

std::u16string systemMessage(HRESULT status) {
    // The platform's wording, line break included, for the statuses this program can meet.
    static constexpr std::pair<HRESULT, const char16_t*> texts[] = {
        {S_OK, u"The operation completed successfully.\r\n"},
        {E_UNEXPECTED, u"Catastrophic failure\r\n"},
        {E_NOTIMPL, u"Not implemented\r\n"},
        {E_NOINTERFACE, u"No such interface supported\r\n"},
        {E_POINTER, u"Invalid pointer\r\n"},
        {E_ABORT, u"Operation aborted\r\n"},
        {E_FAIL, u"Unspecified error\r\n"},
        {E_ACCESSDENIED, u"Access is denied.\r\n"},
        {E_OUTOFMEMORY, u"Not enough storage is available to complete this operation.\r\n"},
        {E_INVALIDARG, u"The parameter is incorrect.\r\n"},
        {RPC_E_CHANGED_MODE, u"Cannot change thread mode after it is set.\r\n"},
        {DISP_E_UNKNOWNINTERFACE, u"Unknown interface.\r\n"},
        {DISP_E_MEMBERNOTFOUND, u"Member not found.\r\n"},
        {DISP_E_PARAMNOTFOUND, u"Parameter not found.\r\n"},
        {DISP_E_TYPEMISMATCH, u"Type mismatch.\r\n"},
        {DISP_E_UNKNOWNNAME, u"Unknown name.\r\n"},
        {DISP_E_BADVARTYPE, u"Bad variable type.\r\n"},
        {DISP_E_EXCEPTION, u"Exception occurred.\r\n"},
        {DISP_E_OVERFLOW, u"Out of present range.\r\n"},
        {DISP_E_BADINDEX, u"Invalid index.\r\n"},
        {DISP_E_ARRAYISLOCKED, u"Memory is locked.\r\n"},
        {DISP_E_BADPARAMCOUNT, u"Invalid number of parameters.\r\n"},
        {CLASS_E_NOAGGREGATION,
         u"Class does not support aggregation (or class object is remote)\r\n"},
        {REGDB_E_CLASSNOTREG, u"Class not registered\r\n"},
        {CO_E_NOTINITIALIZED, u"CoInitialize has not been called.\r\n"},
        {CO_E_CLASSSTRING, u"Invalid class string\r\n"},
    };
    // The first pair with an equal code wins; the table is short, so a scan suffices.
    for (const auto& [code, text] : texts)
        if (code == status)
            return text;
    // Empty also for S_FALSE and any other success but S_OK, since only S_OK is listed among them.
    return {};
}

} // namespace com

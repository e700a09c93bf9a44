/*
 * Converts a driver value to the requested kind with VariantChangeTypeEx, using the user's default
 * locale. It throws Failure when the call fails or returns any other kind.
 */
#include "text/VariantConversion.h"

#include "text/Failure.h"
#include "text/Messages.h"

#include <string>

namespace text {

void convertOtherKind(const VARIANT& value, VARTYPE kind, com::Variant& converted) {
    const HRESULT status =
        VariantChangeTypeEx(converted.put(), &value, LOCALE_USER_DEFAULT, 0, kind);
    if (FAILED(status) || converted.vt != kind)
        throw Failure(std::u16string(kInvalidVariantTypeConversion));
}

} // namespace text

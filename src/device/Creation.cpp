/*
 * Creates the driver's COM object from its ProgID and obtains its IVexlon interface, turning each
 * failure into text::Failure.
 */
#include "device/Creation.h"

#include "com/Services.h"
#include "device/Status.h"
#include "text/Failure.h"

#include <string>

namespace device {

com::ComPtr<IDispatch> createObject(std::u16string_view progId) {
    const std::u16string name(progId);
    CLSID clsid;
    checkSystemStatus(CLSIDFromProgID(name.c_str(), &clsid));
    com::ComPtr<IDispatch> object;
    checkSystemStatus(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                       IID_IDispatch, object.putVoid()));
    return object;
}

void queryVexlon(IDispatch& object, com::ComPtr<IVexlon>& target) {
    // The null check covers a call that reports success without setting the pointer; reset leaves
    // target empty in both failure cases.
    if (FAILED(object.QueryInterface(IID_IVexlon, target.putVoid())) || !target) {
        target.reset();
        throw text::Failure(u"Interface not supported");
    }
}

} // namespace device

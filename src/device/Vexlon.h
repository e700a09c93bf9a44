#pragma once
// The driver component's interface: how the window reaches the module.

#include "com/Interfaces.h"

#include <cstdint>
#include <string_view>

inline constexpr std::u16string_view kVexlonProgId = u"Trovic.Driver.Vexlon.2";
inline constexpr IID IID_IVexlon = com::guid("{0FF16D7A-51D7-45F7-80F2-B97DB91563C0}");
// The driver's class, which its ProgID names.
inline constexpr CLSID CLSID_Vexlon = com::guid("{8E2B5D41-7C3A-4F19-B6D0-2A9E4C71F35B}");

// Every operation returns a status: negative is a failure, and then the component has set error
// information whose description tells the operator what happened. Variant results come back
// through the trailing out parameter, which the caller passes empty.
struct IVexlon : IDispatch {
    // 1. The link to use, as text, e.g. "serialPort:COM3/38400/8/2" or "tcp:host:502".
    virtual HRESULT SetConnection(BSTR connection) = 0;
    // 2. The module's bus address for every later operation.
    virtual HRESULT SetAddress(LONG address) = 0;
    // 3. How long to wait for the module's answer, in milliseconds (1000 until set).
    virtual HRESULT SetTimeout(LONG milliseconds) = 0;
    // 4. The answer timeout in force, in milliseconds.
    virtual HRESULT GetTimeout(LONG* milliseconds) = 0;
    // 5. Reads `length` bytes of `block` from byte `offset`: an array of VT_UI1, kept by the
    //    component for GetValue.
    virtual HRESULT ReadBlock(LONG block, LONG offset, LONG length, VARIANT* result) = 0;
    // 6. The number of kind `kind` (VT_I1 .. VT_R8) at byte `offset` of the block read last,
    //    little-endian; no bus traffic.
    virtual HRESULT GetValue(LONG offset, LONG kind, VARIANT* result) = 0;
    // 7. Writes a one-dimensional array of VT_UI1 or VT_I1, handed over by value and still owned
    //    by the caller, to `block` from byte `offset`.
    virtual HRESULT WriteBlock(LONG block, LONG offset, VARIANT data) = 0;
    // 8. Closes the link; the next operation that needs it opens it again.
    virtual HRESULT Close() = 0;

protected:
    ~IVexlon() = default;
};

// The driver's figures of its link, one set per unit asked since SetConnection: what a health
// check counts. A second interface of the same object, so that IVexlon stays as it is.
struct VexlonUnitCounts {
    LONG exchanges;      // requests sent to the unit
    LONG answers;        // answers taken, Modbus exceptions too
    LONG exceptions;     // of them, Modbus exceptions
    LONG noAnswers;      // nothing within the answer timeout
    LONG checksumErrors; // answers whose CRC did not fit
    LONG badAnswers;     // answers that do not fit the request: incomplete, of another shape,
                         // twice with different frames
    LONG echoes;         // requests that came back before the answer, as sent
    LONG echoMismatches; // requests that came back otherwise than sent
    LONG zeroLedAnswers; // answers with 0x00 bytes before their unit address
    LONG leadingZeros;   // those bytes, all told
    LONG strayBytes;     // bytes before or between frames that no frame accounts for
    // The module's time over the last answer taken (from the request sent to the answer
    // whole, less both frames' time on the line), in microseconds; -1 before the first.
    LONG lastAnswerMicroseconds;
};

inline constexpr IID IID_IVexlonLinkCounts = com::guid("{5C1E9B37-2D84-4A6F-9E03-B7F1C48D2A65}");

struct IVexlonLinkCounts : IUnknown {
    // The unit's figures (all zero and lastAnswerMicroseconds -1 for a unit never asked).
    virtual HRESULT GetUnitCounts(LONG unit, VexlonUnitCounts* counts) = 0;
    // Every unit's figures back to none.
    virtual HRESULT ResetCounts() = 0;

protected:
    ~IVexlonLinkCounts() = default;
};

namespace device {

namespace detail {
// An interface's own failures: severity bit, FACILITY_ITF (4), codes from 0x200 up.
constexpr HRESULT vexlonFailure(std::uint32_t code) {
    return hresultFromBits(0x80000000u | 4u << 16 | (0x200u + code));
}
} // namespace detail

// The status of each failure the driver tells apart, 0x80040201 upwards, for a caller that acts
// on which one it was; the error information words it for the operator.
inline constexpr HRESULT kVexlonBadConnectionText = detail::vexlonFailure(1);
inline constexpr HRESULT kVexlonBadAddress = detail::vexlonFailure(2);
inline constexpr HRESULT kVexlonBadArgument = detail::vexlonFailure(3);
inline constexpr HRESULT kVexlonNotConnected = detail::vexlonFailure(4); // no SetConnection yet
inline constexpr HRESULT kVexlonCannotOpen = detail::vexlonFailure(5);
inline constexpr HRESULT kVexlonLinkBroken = detail::vexlonFailure(6); // failed while in use
inline constexpr HRESULT kVexlonNoAnswer = detail::vexlonFailure(7);   // silent until the timeout
inline constexpr HRESULT kVexlonBadChecksum = detail::vexlonFailure(8);
inline constexpr HRESULT kVexlonException = detail::vexlonFailure(9);  // a Modbus exception answer
inline constexpr HRESULT kVexlonBadAnswer = detail::vexlonFailure(10); // not the request's shape
inline constexpr HRESULT kVexlonIncompleteAnswer = detail::vexlonFailure(11);
inline constexpr HRESULT kVexlonLineBusy = detail::vexlonFailure(12); // nothing was sent
inline constexpr HRESULT kVexlonTwoAnswers =
    detail::vexlonFailure(13); // RTU: which is the module's?
inline constexpr HRESULT kVexlonEchoMismatch =
    detail::vexlonFailure(14); // RTU: the request came back otherwise than it was sent
inline constexpr HRESULT kVexlonOtherFraming =
    detail::vexlonFailure(15); // the peer speaks the other framing: tcp: against rtutcp:
static_assert(kVexlonBadConnectionText == hresultFromBits(0x80040201));

} // namespace device

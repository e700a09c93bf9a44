/*
 * Exposes a Vexlon module as an IVexlon COM object over one ModbusLink, with per-unit exchange
 * figures on IVexlonLinkCounts. SetConnection parses the text and builds and opens a link from the
 * address and timeout stored so far; SetAddress and SetTimeout check, store and pass their values
 * on to any link. ReadBlock reads the registers covering a byte range and keeps those bytes in
 * last_, from which GetValue decodes numbers without asking the bus. WriteBlock first reads the
 * registers it fills only half, then writes the whole span. Every failure passes through fail,
 * which sets the error information with the step's words and place.
 */
#include "driver/VexlonDriver.h"

#include "com/Object.h"
#include "com/Owned.h"
#include "com/Utf.h"
#include "device/Vexlon.h"
#include "driver/Connection.h"
#include "driver/Errors.h"
#include "driver/ModbusLink.h"
#include "driver/Values.h"
#include "modbus/BusAddress.h"
#include "modbus/Frame.h"
#include "modbus/RegisterMap.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace driver {

namespace {

// The timeout used until SetTimeout is called; SetTimeout accepts 1 to
// kLongestTimeoutMilliseconds.
constexpr int kDefaultTimeoutMilliseconds = 1000;
constexpr int kLongestTimeoutMilliseconds = 60000;

// What an operation is doing, as the operator reads it in a failure: put into words only then,
// so that a call that succeeds formats nothing.
class Step {
public:
    // A Step keeps only numbers; words() is called only by fail.
    static Step reading(LONG block, LONG offset, LONG length) {
        return {Kind::Reading, block, offset, length};
    }
    static Step writing(LONG block, LONG offset, LONG length) {
        return {Kind::Writing, block, offset, length};
    }
    static Step gettingValue(LONG offset, LONG valueKind) {
        return {Kind::GettingValue, 0, offset, valueKind};
    }

    std::string words() const {
        if (kind_ == Kind::GettingValue)
            return "GetValue(" + std::to_string(offset_) + ", " + std::to_string(lengthOrKind_) +
                   ")";
        // Reading block 2 from offset 10, length 4, reads "Reading block 2, bytes 10 to 13"; the
        // sum is widened so offset plus length cannot overflow LONG.
        return std::string(kind_ == Kind::Reading ? "Reading" : "Writing") + " block " +
               std::to_string(block_) + ", bytes " + std::to_string(offset_) + " to " +
               std::to_string(static_cast<long long>(offset_) + lengthOrKind_ - 1);
    }

private:
    enum class Kind { Reading, Writing, GettingValue };
    Step(Kind kind, LONG block, LONG offset, LONG lengthOrKind)
        : kind_(kind), block_(block), offset_(offset), lengthOrKind_(lengthOrKind) {}
    Kind kind_;
    LONG block_;
    LONG offset_;
    LONG lengthOrKind_; // the length of a block's bytes, or the kind of a value
};

// The operator's text as typed, with the characters that no message can carry (a NUL would
// end it) shown as their control pictures.
std::string quoted(std::u16string_view text) {
    // Code units 0x00 to 0x1F become U+2400 to U+241F and DEL becomes U+2421, so a tab (0x09)
    // shows as U+2409.
    std::u16string shown(text);
    for (char16_t& c : shown)
        if (c < 0x20)
            c = static_cast<char16_t>(0x2400 + c);
        else if (c == 0x7F)
            c = 0x2421;
    return "\"" + com::utf8FromUtf16(shown) + "\"";
}

LONG clampedCount(long n) {
    // Counts above LONG's range are published as its maximum rather than wrapped.
    return static_cast<LONG>(std::min<long>(n, std::numeric_limits<LONG>::max()));
}

VexlonUnitCounts published(const UnitCounts& counts) {
    // Turns any duration into a whole count of microseconds.
    const auto micro = [](auto d) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    // A unit with no answer yet publishes -1 as its last answer time.
    return {clampedCount(counts.exchanges),
            clampedCount(counts.answers),
            clampedCount(counts.exceptions),
            clampedCount(counts.noAnswers),
            clampedCount(counts.checksumErrors),
            clampedCount(counts.badAnswers),
            clampedCount(counts.echoes),
            clampedCount(counts.echoMismatches),
            clampedCount(counts.zeroLedAnswers),
            clampedCount(counts.leadingZeros),
            clampedCount(counts.strayBytes),
            counts.lastAnswer ? clampedCount(micro(*counts.lastAnswer)) : -1};
}

class VexlonDriver final : public com::Object<com::SlotsOnlyDispatch<IVexlon>>,
                           public IVexlonLinkCounts {
public:
    // One object, one identity: IUnknown is always the IVexlon side's.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        // IUnknown, IDispatch and IVexlon all give the same pointer, so identity comparisons
        // through IUnknown hold.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IVexlon)
            *object = static_cast<IVexlon*>(this);
        else if (riid == IID_IVexlonLinkCounts)
            *object = static_cast<IVexlonLinkCounts*>(this);
        else
            return E_NOINTERFACE;
        // Each interface handed out carries a reference of its own.
        AddRef();
        return S_OK;
    }
    // Both bases' AddRef and Release resolve to Object's, so the two interfaces share one
    // reference count.
    ULONG AddRef() override { return Object::AddRef(); }
    ULONG Release() override { return Object::Release(); }

    HRESULT GetUnitCounts(LONG unit, VexlonUnitCounts* counts) override {
        if (!counts)
            return E_POINTER;
        *counts = published(link_ ? link_->countsOf(unit) : UnitCounts{});
        return S_OK;
    }

    HRESULT ResetCounts() override {
        if (link_)
            link_->resetCounts();
        return S_OK;
    }

    HRESULT SetConnection(BSTR connection) override {
        // A null BSTR is read as empty text, since SysStringLen of null is 0.
        const std::u16string_view text(connection ? connection : u"", SysStringLen(connection));
        auto parsed = parseConnection(text);
        // The figures are of one connection: a text that is not taken ends them all the same.
        ResetCounts();
        // On text that does not parse, the previous link stays in place, though its figures were
        // just reset.
        if (!parsed)
            return fail(DriverError::BadConnectionText,
                        "The connection text " + quoted(text) + " is not understood",
                        parsed.problem() + "; the accepted forms are " +
                            std::string(kAcceptedConnectionForms));
        // The previous link, if any, is destroyed here; the new one stays set even when open
        // fails, so later calls and messages refer to it.
        link_ = std::make_unique<ModbusLink>(std::move(*parsed), address_, timeout_);
        if (const auto failure = link_->open())
            return fail(failure->error, "", failure->reason);
        return S_OK;
    }

    HRESULT SetAddress(LONG address) override {
        // A refused address changes neither address_ nor the link.
        if (const auto problem = modbus::busAddressProblem(address))
            return fail(DriverError::BadAddress, "Bus address " + std::to_string(address),
                        *problem);
        address_ = address;
        if (link_)
            link_->setAddress(address);
        return S_OK;
    }

    HRESULT SetTimeout(LONG milliseconds) override {
        // Both 0 and 60001 are refused, as is any negative value.
        if (milliseconds < 1 || milliseconds > kLongestTimeoutMilliseconds)
            return fail(DriverError::BadArgument,
                        "Answer timeout " + std::to_string(milliseconds) + " ms",
                        "it is 1 to " + std::to_string(kLongestTimeoutMilliseconds) + " ms");
        timeout_ = milliseconds;
        if (link_)
            link_->setTimeout(milliseconds);
        return S_OK;
    }

    HRESULT GetTimeout(LONG* milliseconds) override {
        if (!milliseconds)
            return E_POINTER;
        *milliseconds = timeout_;
        return S_OK;
    }

    HRESULT ReadBlock(LONG block, LONG offset, LONG length, VARIANT* result) override {
        if (!result)
            return E_POINTER;
        VariantInit(result);
        const Step what = Step::reading(block, offset, length);
        // Arguments are checked before the link, so a bad range reports BadArgument even when not
        // connected.
        if (const HRESULT hr = checkRange(what, block, offset, length); FAILED(hr))
            return hr;
        if (!link_)
            return fail(DriverError::NotConnected, what, "");
        // Made before the module is asked, so that no exchange is spent on an answer that
        // cannot be handed over.
        com::SafeArray array(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(length)));
        if (!array.get())
            return E_OUTOFMEMORY;
        {
            // The array's bytes are filled inside this scope, which ends before the array is
            // handed to result.
            const com::ArrayData data(array.get());
            if (FAILED(data.status()))
                return data.status();
            std::vector<std::uint8_t> bytes;
            if (const HRESULT hr = readBytes(what, block, offset, length, bytes); FAILED(hr))
                return hr;
            std::copy(bytes.begin(), bytes.end(), data.bytes().begin());
            // last_ is replaced only after a successful read; a failed read keeps the bytes of the
            // previous one.
            last_ = ReadBytes{offset, std::move(bytes)};
        }
        // result is filled only here, so every failure leaves it VT_EMPTY from VariantInit.
        result->vt = VT_ARRAY | VT_UI1;
        result->parray = array.release();
        return S_OK;
    }

    HRESULT GetValue(LONG offset, LONG kind, VARIANT* result) override {
        if (!result)
            return E_POINTER;
        VariantInit(result);
        const Step what = Step::gettingValue(offset, kind);
        const int width = valueWidth(kind);
        // A width of 0 is how valueWidth marks an unsupported kind.
        if (width == 0)
            return fail(DriverError::BadArgument, what,
                        "the value kind is not one of VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, "
                        "VT_UI4, VT_R4, VT_R8",
                        E_INVALIDARG);
        if (!last_)
            return fail(DriverError::BadArgument, what, "no block has been read yet", E_INVALIDARG);
        // The offset is made relative to the last read: after reading 8 bytes from offset 10,
        // GetValue(14, VT_R4) gives from 4 and 4 + 4 = 8 fits, while GetValue(15, VT_R4) gives 9 +
        // 4 past 8 and is refused.
        const long long from = static_cast<long long>(offset) - last_->offset;
        if (from < 0 || from + width > static_cast<long long>(last_->bytes.size()))
            return fail(DriverError::BadArgument, what,
                        "the value lies beyond the bytes read (" + std::to_string(last_->offset) +
                            " to " + std::to_string(last_->offset + last_->bytes.size() - 1) + ")",
                        E_INVALIDARG);
        *result =
            decodeValue(std::span(last_->bytes).subspan(static_cast<std::size_t>(from)), kind);
        return S_OK;
    }

    HRESULT WriteBlock(LONG block, LONG offset, VARIANT data) override {
        VARTYPE elementType = VT_EMPTY;
        // Only a one-dimensional array of VT_UI1 or VT_I1 is taken, and its element type must
        // match the VARIANT's own type.
        if ((data.vt != (VT_ARRAY | VT_UI1) && data.vt != (VT_ARRAY | VT_I1)) || !data.parray ||
            SafeArrayGetDim(data.parray) != 1 ||
            FAILED(SafeArrayGetVartype(data.parray, &elementType)) ||
            elementType != (data.vt & VT_TYPEMASK))
            return fail(DriverError::BadArgument, "WriteBlock",
                        "the data is a one-dimensional array of VT_UI1 or VT_I1",
                        DISP_E_TYPEMISMATCH);
        const LONG length = static_cast<LONG>(data.parray->rgsabound[0].cElements);
        // An empty array writes nothing and succeeds before any range or link check.
        if (length == 0)
            return S_OK;
        const Step what = Step::writing(block, offset, length);
        if (const HRESULT hr = checkRange(what, block, offset, length); FAILED(hr))
            return hr;
        const com::ArrayData elements(data.parray);
        if (FAILED(elements.status()))
            return elements.status();

        if (!link_)
            return fail(DriverError::NotConnected, what, "");
        // The span is every register holding a byte of the range, written in one request.
        const modbus::RegisterSpan span = modbus::registersCovering(block, offset, length);
        std::vector<std::uint16_t> registers(static_cast<std::size_t>(span.count));
        // A register the write fills only half is read first, so its other byte stays.
        const bool startsInside = offset % 2 != 0;
        // Writing 4 bytes from offset 3 covers bytes 3 to 6: 3 is odd and 7 is odd, so the
        // registers holding bytes 3 and 6 are both read first.
        const bool endsInside = (offset + length) % 2 != 0;
        if (startsInside)
            if (const HRESULT hr = readInto(what, span.first, 1, &registers.front()); FAILED(hr))
                return hr;
        if (endsInside && !(startsInside && span.count == 1))
            if (const HRESULT hr =
                    readInto(what, span.first + span.count - 1, 1, &registers.back());
                FAILED(hr))
                return hr;
        // The new bytes are laid over the registers read, leaving the other bytes of half-filled
        // registers as the module had them.
        modbus::bytesIntoRegisters(registers, offset, elements.bytes());
        if (const auto failure = link_->writeRegisters(span.first, span.count, registers.data()))
            return fail(failure->error, what, failure->reason);
        return S_OK;
    }

    HRESULT Close() override {
        // The link object stays, so its figures remain readable after Close.
        if (link_)
            link_->close();
        return S_OK;
    }

private:
    struct ReadBytes {
        LONG offset;
        std::vector<std::uint8_t> bytes;
    };

    std::string where() const {
        // Dereferences link_, so it is called only where fail has found a link.
        return "module " + std::to_string(address_) + " on " + link_->describe();
    }

    // Sets the error information and returns the status: the driver's own for the error,
    // unless a standard one fits better.
    HRESULT fail(DriverError error, const Step& what, const std::string& reason,
                 HRESULT status = 0) {
        return fail(error, what.words(), reason, status);
    }

    HRESULT fail(DriverError error, const std::string& what, const std::string& reason,
                 HRESULT status = 0) {
        // No place without a link; the link's description when the error concerns the whole link
        // for its framing; otherwise the module's address on that link.
        const std::string place = !link_                                    ? std::string()
                                  : ofTheWholeLink(error, link_->framing()) ? link_->describe()
                                                                            : where();
        // A status of 0 means the driver's own status for the error.
        return com::failWith(status ? status : statusOf(error),
                             com::utf16FromUtf8(describe(error, what, place, reason)));
    }

    HRESULT checkRange(const Step& what, LONG block, LONG offset, LONG length) {
        // The index of the last register touched: block 1, offset 0, length 4 gives
        // kRegistersPerBlock + 1; long long keeps the product and sum from overflowing.
        const long long last = static_cast<long long>(modbus::kRegistersPerBlock) * block +
                               (static_cast<long long>(offset) + length - 1) / 2;
        if (block < 0 || offset < 0 || length < 1 || last > modbus::kHighestRegister)
            return fail(DriverError::BadArgument, what, "that lies outside the module's registers",
                        E_INVALIDARG);
        return S_OK;
    }

    HRESULT readInto(const Step& what, int first, int count, std::uint16_t* values) {
        if (const auto failure = link_->readRegisters(first, count, values))
            return fail(failure->error, what, failure->reason);
        return S_OK;
    }

    HRESULT readBytes(const Step& what, LONG block, LONG offset, LONG length,
                      std::vector<std::uint8_t>& bytes) {
        const modbus::RegisterSpan span = modbus::registersCovering(block, offset, length);
        std::vector<std::uint16_t> registers(static_cast<std::size_t>(span.count));
        // All covering registers are read in one call, then only the asked bytes are taken from
        // them.
        if (const HRESULT hr = readInto(what, span.first, span.count, registers.data()); FAILED(hr))
            return hr;
        bytes = modbus::bytesFromRegisters(registers, offset, length);
        return S_OK;
    }

    std::unique_ptr<ModbusLink> link_;
    int address_ = 1;
    int timeout_ = kDefaultTimeoutMilliseconds;
    // Empty until the first successful ReadBlock, and only ReadBlock sets it.
    std::optional<ReadBytes> last_;
};

class VexlonDriverFactory final : public com::Object<IClassFactory> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        // Aggregation is not supported.
        if (outer)
            return CLASS_E_NOAGGREGATION;
        const auto driver = com::ComPtr<IVexlon>::attach(new VexlonDriver);
        // The interface comes from the driver's own QueryInterface, so an unknown riid gives
        // E_NOINTERFACE.
        return driver->QueryInterface(riid, object);
    }
    // Does nothing and always succeeds.
    HRESULT LockServer(BOOL) override { return S_OK; }
};

} // namespace

std::unique_ptr<com::ClassRegistration> registerVexlonDriver() {
    // The factory is registered under the prog id and CLSID of Vexlon.
    const auto factory = com::ComPtr<IClassFactory>::attach(new VexlonDriverFactory);
    return std::make_unique<com::ClassRegistration>(std::u16string(kVexlonProgId), CLSID_Vexlon,
                                                    factory.get());
}

IVexlon* createVexlonDriver() {
    // Makes a driver directly, without the factory or a QueryInterface.
    return new VexlonDriver;
}

} // namespace driver

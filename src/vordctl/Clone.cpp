/*
 * Writes one loaded image to several module addresses in turn, through a single reached Module,
 * and reads each image back, printing one row per address. An interrupt lets the current exchange
 * finish and then stops the loop. An address whose write may or may not have happened is reported
 * as in flight; the others are reported as verified, failed or not touched, so the operator knows
 * what each module holds.
 */
#include "vordctl/Clone.h"

#include "text/Failure.h"
#include "text/Utf8.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Reach.h"

#include <iomanip>
#include <ostream>
#include <sstream>

namespace vordctl {

using commission::Module;

namespace {

// Joins the addresses with commas, as "3, 7, 12", or gives "none" for an empty list.
std::string addressList(const std::vector<std::int32_t>& addresses) {
    std::string list;
    for (const std::int32_t address : addresses)
        list += (list.empty() ? "" : ", ") + std::to_string(address);
    return list.empty() ? "none" : list;
}

} // namespace

int cloneCommand(const GlobalOptions& global, const CloneOptions& options, Streams streams) {
    const LoadedFile loaded = loadFile(options.files[0], options.flash);
    // From here a stop lets the exchange in flight end, so that what each module holds is known.
    const InterruptWatch watch;
    // The module is reached at the first address. The loop then calls setAddress for every
    // address, the first included.
    Module module = reach(global, options.addresses[0], global.timeout);
    streams.out << "address  result  message" << std::endl;
    std::vector<std::int32_t> verified;
    std::vector<std::int32_t> failedAddresses;
    std::optional<std::int32_t> inFlight;
    std::size_t next = 0;
    // next lives outside the loop so that, after a break or a stop, it indexes the first address
    // not touched.
    for (; next < options.addresses.size() && !interrupted; ++next) {
        const std::int32_t address = options.addresses[next];
        std::string message;
        bool written = false;
        try {
            module.setAddress(address);
            module.writeImage(loaded.image);
            written = true;
            // When the stop came during writeImage, the read back is skipped. The image went out
            // but is unconfirmed, so the address counts as in flight.
            if (interrupted) {
                inFlight = address;
                message = "written, not read back: interrupted";
            } else {
                module.verifyImage(loaded.image);
            }
        } catch (const text::Failure& failure) {
            // When the write had already finished, a later failure such as a failed verify is an
            // ordinary failure even under a stop, because what the module holds is known.
            message = text::toUtf8(failure.message());
            // A write whose answer a stop cut short may still have been carried out.
            if (interrupted && !written)
                inFlight = address;
        }
        if (inFlight == address) {
            streams.out << std::setw(7) << address << "  unknown  " << message << std::endl;
            // The break skips the loop's own increment, so next is advanced here to keep the
            // in-flight address out of the untouched list.
            ++next;
            break;
        }
        (message.empty() ? verified : failedAddresses).push_back(address);
        streams.out << std::setw(7) << address << "  "
                    << (message.empty() ? "ok" : "failed  " + message) << std::endl;
    }
    if (interrupted) {
        // For example, with five addresses and the third in flight, next is 3, so the untouched
        // list holds the fourth and fifth.
        const std::vector<std::int32_t> untouched(
            options.addresses.begin() + static_cast<long>(next), options.addresses.end());
        streams.out << "interrupted:\n"
                    << "  verified, holding " << options.files[0] << ": " << addressList(verified)
                    << "\n"
                    << "  in flight, read back to be sure: "
                    << (inFlight ? std::to_string(*inFlight) : std::string("none")) << "\n"
                    << "  failed: " << addressList(failedAddresses) << "\n"
                    << "  not touched: " << addressList(untouched) << std::endl;
        streams.err << "vordctl clone: interrupted after " << verified.size() << " of "
                    << options.addresses.size() << " modules\n";
        return kInterruptedStatus;
    }
    // Some addresses failed and no stop came, so the command exits 1.
    if (!failedAddresses.empty()) {
        streams.err << "vordctl clone: " << failedAddresses.size() << " of "
                    << options.addresses.size() << " modules did not take " << options.files[0]
                    << "\n";
        return 1;
    }
    return 0;
}

} // namespace vordctl

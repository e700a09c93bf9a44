/*
 * Dispatches the parsed command to its handler and turns any exception that escapes into a message
 * on standard error and an exit status. Every message is prefixed "vordctl NAME: ". An error in
 * any command gives status 1, except in diff, where such an error gives 2.
 */
#include "vordctl/Commands.h"

#include "text/Failure.h"
#include "text/Utf8.h"
#include "vordctl/Apply.h"
#include "vordctl/Audit.h"
#include "vordctl/CabinetInit.h"
#include "vordctl/Clone.h"
#include "vordctl/Diff.h"
#include "vordctl/Find.h"
#include "vordctl/Health.h"
#include "vordctl/Inputs.h"
#include "vordctl/Listen.h"
#include "vordctl/Outputs.h"
#include "vordctl/Ports.h"
#include "vordctl/Read.h"
#include "vordctl/Record.h"
#include "vordctl/Scan.h"
#include "vordctl/Write.h"

#include <algorithm>
#include <exception>
#include <ostream>

namespace vordctl {

int runCommand(const Options& options, Streams streams) {
    // The prefix is built before the try so that every catch can use it. It dereferences
    // options.command, so that must be set.
    const std::string prefix = "vordctl " + commandName(*options.command) + ": ";
    // diff(1) keeps 1 for "different", so its trouble is 2.
    const int troubleStatus = options.command == Command::Diff ? 2 : 1;
    try {
        // Every case returns, so control leaves the switch only for a value no case names, and
        // then falls through to troubleStatus.
        switch (*options.command) {
        case Command::Read:
            return readCommand(options.global, options.read, streams);
        case Command::Write:
            return writeCommand(options.global, options.write, streams);
        case Command::Diff:
            return diffCommand(options.global, options.diff, streams);
        case Command::Clone:
            return cloneCommand(options.global, options.clone, streams);
        case Command::Scan:
            return scanCommand(options.global, options.scan, streams);
        case Command::Find:
            return findCommand(options.global, options.find, streams);
        case Command::Listen:
            return listenCommand(options.global, options.listen, streams);
        case Command::Cabinet:
            return cabinetInitCommand(options.global, options.cabinet, streams);
        case Command::Audit:
            return auditCommand(options.global, options.audit, streams);
        case Command::Inputs:
            return inputsCommand(options.global, options.inputs, streams);
        case Command::Outputs:
            return outputsCommand(options.global, options.outputs, streams);
        case Command::Ports:
            return portsCommand(streams);
        case Command::Apply:
            return applyCommand(options.global, options.apply, streams);
        case Command::Undo:
            return undoCommand(options.global, options.apply, streams);
        case Command::Record:
            return recordCommand(options.global, options.record, streams);
        case Command::Health:
            return healthCommand(options.global, options.health, streams);
        }
    } catch (const Failure& failure) {
        streams.err << prefix << failure.message << "\n";
        // max keeps a Failure's own status when it is higher but never lets it fall below the
        // command's error status. A status of 1 under diff becomes 2; a status of 2 under read
        // stays 2.
        return std::max(failure.status, troubleStatus);
    } catch (const text::Failure& failure) {
        // These two kinds of exception carry no status, so they fall through to troubleStatus.
        streams.err << prefix << text::toUtf8(failure.message()) << "\n";
    } catch (const std::exception& failure) {
        streams.err << prefix << failure.what() << "\n";
    }
    return troubleStatus;
}

} // namespace vordctl

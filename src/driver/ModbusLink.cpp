#include "driver/ModbusLink.h"

#include "driver/LinkTrace.h"
#include "driver/SerialTransport.h"
#include "driver/TcpTransport.h"
#include "modbus/Frame.h"
#include "modbus/Request.h"

#include <algorithm>

namespace driver {

namespace {

using Clock = Transport::Clock;

std::unique_ptr<Transport> transportOf(Link link) {
    if (auto* serial = std::get_if<SerialLink>(&link))
        return std::make_unique<SerialTransport>(std::move(*serial));
    return std::make_unique<TcpTransport>(std::get<TcpLink>(std::move(link)));
}

long long roundedUpMilliseconds(Clock::duration d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

std::string bytesText(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

} // namespace

ModbusLink::ModbusLink(Link link, int address, int timeoutMilliseconds)
    : ModbusLink(transportOf(std::move(link)), address, timeoutMilliseconds) {}

ModbusLink::ModbusLink(std::unique_ptr<Transport> transport, int address, int timeoutMilliseconds)
    : transport_(std::move(transport)), address_(address),
      timeoutMilliseconds_(timeoutMilliseconds) {}

std::optional<LinkFailure> ModbusLink::open() {
    return transport_->open(timeout());
}

std::optional<LinkFailure> ModbusLink::prepare() {
    for (int attempt = 0;; ++attempt) {
        bool hungUp = false;
        auto busy = transport_->drain(timeout(), hungUp);
        if (!hungUp)
            return busy;
        // Nothing is sent yet, so a restarted module or a replugged adapter costs no action.
        if (attempt > 0) {
            close();
            return LinkFailure{DriverError::LinkBroken, "it hung up"};
        }
        if (auto failure = open())
            return failure;
    }
}

std::optional<LinkFailure> ModbusLink::receive(const std::vector<std::uint8_t>& request,
                                               Clock::duration bound,
                                               std::vector<std::uint8_t>& answer) {
    const modbus::Framing framing = transport_->framing();
    const Clock::time_point deadline = Clock::now() + bound;
    Clock::time_point lastByte{};
    const auto read = [&](Clock::duration wait) {
        const long n = transport_->readSome(answer, wait);
        if (n > 0)
            lastByte = Clock::now();
        return n;
    };
    for (;;) {
        const modbus::FrameLength length =
            modbus::frameLength(framing, modbus::Direction::Answer, answer);
        const bool whole =
            length.state == modbus::FrameLength::State::Known && answer.size() >= length.bytes;
        // A late answer to an earlier request, where the frame tells.
        if (whole && transport_->passesOver(request, std::span(answer).first(length.bytes))) {
            answer.erase(answer.begin(), answer.begin() + static_cast<long>(length.bytes));
            continue;
        }
        if (length.state == modbus::FrameLength::State::Invalid)
            return std::nullopt; // the check names what is wrong with it
        // A header that is not this request's tells all: another function's frame may be of
        // any length, and the settle time absorbs its rest.
        if (!whole) {
            const modbus::FrameFault early = modbus::checkAnswer(framing, request, answer).fault;
            if (early == modbus::FrameFault::OtherUnit ||
                early == modbus::FrameFault::OtherFunction)
                return std::nullopt;
        }
        if (whole) {
            // Bytes that follow within a frame gap belong to no answer: a doubled answer, noise.
            for (;;) {
                const Clock::time_point quietFrom = lastByte + transport_->trailingQuiet();
                const long n = read(quietFrom - Clock::now());
                if (n < 0 || (n == 0 && Clock::now() >= quietFrom))
                    return std::nullopt;
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            if (answer.empty())
                return LinkFailure{DriverError::NoAnswer,
                                   std::to_string(timeoutMilliseconds_) + " ms"};
            return LinkFailure{
                DriverError::IncompleteAnswer,
                (length.state == modbus::FrameLength::State::Known
                     ? std::to_string(answer.size()) + " of " + bytesText(length.bytes)
                     : bytesText(answer.size())) +
                    " within " + std::to_string(roundedUpMilliseconds(bound)) + " ms"};
        }
        if (read(deadline - now) < 0)
            return transport_->hungUp();
    }
}

std::optional<LinkFailure> ModbusLink::failed(LinkFailure failure) {
    transport_->failed();
    return failure;
}

std::optional<LinkFailure> ModbusLink::exchange(std::span<const std::uint8_t> pdu,
                                                std::size_t answerPduBytes,
                                                std::vector<std::uint16_t>& registers) {
    if (!isOpen())
        if (auto failure = open())
            return failure;
    if (auto failure = prepare())
        return failure;
    const modbus::Framing framing = transport_->framing();
    const std::vector<std::uint8_t> request =
        modbus::frameAdu(framing, address_, pdu, ++transaction_);
    if (auto failure = transport_->send(request, timeout()))
        return failure;
    traceRequestSent(framing, request);
    // The answer's PDU is framed as the request's is.
    const std::size_t answerBytes =
        modbus::headerLength(framing) + answerPduBytes + modbus::checksumLength(framing);
    const Clock::duration bound = timeout() + transport_->allowance(request.size() + answerBytes);
    std::vector<std::uint8_t> answer;
    const auto failure = receive(request, bound, answer);
    if (!answer.empty())
        traceAnswerReceived(framing, request, answer);
    if (failure)
        return failed(*failure);

    const modbus::AnswerCheck check = modbus::checkAnswer(framing, request, answer);
    switch (check.outcome) {
    case modbus::AnswerCheck::Outcome::Registers:
        registers = check.registers;
        return std::nullopt;
    case modbus::AnswerCheck::Outcome::Exception:
        return LinkFailure{DriverError::Exception, modbus::exceptionName(check.exceptionCode)};
    case modbus::AnswerCheck::Outcome::Fault:
        break;
    }
    return failed({check.fault == modbus::FrameFault::BadChecksum ? DriverError::BadChecksum
                                                                  : DriverError::BadAnswer,
                   modbus::describeFrameFault(check.fault)});
}

std::optional<LinkFailure> ModbusLink::readRegisters(int first, int count, std::uint16_t* values) {
    for (int done = 0; done < count;) {
        const int chunk = std::min(count - done, modbus::kMostRegistersRead);
        std::vector<std::uint16_t> registers;
        // Function code, byte count, two bytes a register.
        if (auto failure = exchange(modbus::readRegistersPdu(first + done, chunk),
                                    2 + 2 * static_cast<std::size_t>(chunk), registers))
            return failure;
        std::copy(registers.begin(), registers.end(), values + done);
        done += chunk;
    }
    return std::nullopt;
}

std::optional<LinkFailure> ModbusLink::writeRegisters(int first, int count,
                                                      const std::uint16_t* values) {
    for (int done = 0; done < count;) {
        const int chunk = std::min(count - done, modbus::kMostRegistersWritten);
        std::vector<std::uint16_t> echoed;
        // Function code, start address, quantity.
        if (auto failure = exchange(
                modbus::writeRegistersPdu(
                    first + done, std::span(values + done, static_cast<std::size_t>(chunk))),
                5, echoed))
            return failure;
        done += chunk;
    }
    return std::nullopt;
}

} // namespace driver

#pragma once
// What every link over TCP shares, in Modbus TCP or RTU framing: opening the connection (every
// address the host has, each within the timeout, no delay for small frames, the peer in
// numbers), the key of its lock, and asking once in the other framing when the peer stays
// silent.

#include "driver/Connection.h"
#include "driver/Transport.h"

#include <optional>
#include <string>

namespace driver {

struct TcpConnection {
    int fd = -1;
    std::string peer; // "127.0.0.1:1502" as connected, whatever the host's name
};

// Opens `into`, which must be closed; the failure is CannotOpen.
std::optional<LinkFailure> connectTcp(const TcpLink& link, Transport::Timeout timeout,
                                      TcpConnection& into);

// What a link holds against other VORD programs: on Modbus TCP each unit it asks (a gateway
// serves several masters), on RTU framing the whole peer, whose serial line is one line.
std::string tcpLockKey(modbus::Framing framing, const std::string& peer, int unit);

// "HOST:PORT answers in RTU framing: use rtutcp:HOST:PORT" for a peer of `link` that answers
// in the framing `link` does not have; the fields that the other form takes are kept.
std::string otherFramingText(const TcpLink& link);

// Whether `bytes` are a whole frame of the framing `link` does not have that answers `pdu` to
// `unit` (an exception too): an RTU frame whose CRC fits, an MBAP header of protocol 0 whose
// length fits the bytes.
bool answersInOtherFraming(const TcpLink& link, int unit, Transport::Frame pdu,
                           Transport::Frame bytes);

// Reads on `fd` within `wait` while `bytes`, which came back for `request` on `link`, may still
// become a whole frame of the other framing: the text that names the form when they answer it.
std::optional<std::string> otherFramingAnswerOn(const TcpLink& link, int fd,
                                                Transport::Frame request,
                                                std::vector<std::uint8_t>& bytes,
                                                Transport::Clock::duration wait);

// Asks `pdu` (a read) of `unit` once, on a connection of its own, in the framing `link` does not
// have, within `wait`: the text that names the form to use when the peer answers in it. Nothing
// when another VORD program holds that form's lock, which its own link takes.
std::optional<std::string> askInOtherFraming(const TcpLink& link, int unit, Transport::Frame pdu,
                                             Transport::Timeout timeout,
                                             Transport::Clock::duration wait);

} // namespace driver

// The reflector's steps for test sessions in modes 2 and 4 (RFC 5357 section
// 4.2): a sender packet is decrypted and its HMAC checked before anything of
// it is used; the reflection goes out in the 112-octet format, its HMAC
// computed on the plaintext and then encrypted.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common/security/packet_auth.h"
#include "common/security/session_keys.h"
#include "common/twamp.h"
#include "server/reflection.h"
#include "server/reply_control.h"

// Opens the `length` octets of a received sender packet in place and gives
// its plaintext fields in the unauthenticated layout. False: too short or an
// HMAC that does not verify; the packet is dropped unanswered.
bool open_sender_view(TestSessionCipher &cipher, uint32_t mode, SenderUPacket *octets, std::size_t length,
                      SenderUPacket *view);

// Makes *packet the protected form of `reflection` (built as for mode 1), at
// least 112 octets (reflection->length), with T3 read as seal_stamp_and_send
// says. False when sealing fails.
bool seal_and_stamp(TestSessionCipher &cipher, uint32_t mode, Reflection *reflection, ReflectorAPacket *packet);

// Sends `reflection` (built as for mode 1) in the protected format, at least
// 112 octets: T3 is read right before the send in mode 2, where the
// timestamp travels in clear, and right before the sealing in mode 4, where
// it is encrypted (RFC 4656 section 4.1.2). The reflection keeps the T3 sent.
// It leaves from `source` as stamp_and_send's does. Returns the send's
// result, -1 when sealing fails.
int seal_stamp_and_send(int socket, TestSessionCipher &cipher, uint32_t mode, Reflection *reflection,
                        const sockaddr_storage &destination, const ReplyControl &source);
